'use strict';

// FNV-1a, 32 bits, over bytes.
function fnv1a(bytes, hash = 0x811c9dc5) {
  for (const b of bytes) hash = Math.imul(hash ^ b, 0x01000193) >>> 0;
  return hash;
}

// Byte i of the test files that travel on "files".
function filePattern(i) {
  return (i * 7 + (i >>> 10)) & 255;
}

// Everything the test reads back is plain data, so Runtime.evaluate can
// return it by value.
window.viewer = {
  pc: null,
  channels: {},
  candidates: [],
  iceStates: [],
  received: { input: [], files: [] },
  track: null,
  streamIds: [],
  dropNext: 0,
  framesSeen: 0,

  async start(options = {}) {
    // What an earlier connection gathered or went through is not this one's.
    this.candidates = [];
    this.iceStates = [];
    this.received = { input: [], files: [] };
    const config = { iceServers: options.iceServers || [] };
    if (options.relayOnly) config.iceTransportPolicy = 'relay';
    this.holdingCandidates = !!options.holdCandidates;
    if (options.insertable) config.encodedInsertableStreams = true;
    this.pc = new RTCPeerConnection(config);
    const transceiver = this.pc.addTransceiver('video', { direction: 'recvonly' });
    if (options.vp8Only) {
      const vp8 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8');
      transceiver.setCodecPreferences(vp8);
    }
    if (options.insertable) this.interceptFrames(transceiver.receiver);
    this.pc.ontrack = (e) => {
      this.track = { id: e.track.id, kind: e.track.kind };
      this.streamIds = e.streams.map((s) => s.id);
      const video = document.getElementById('video');
      video.srcObject = e.streams[0] || new MediaStream([e.track]);
      video.play().catch(() => {});
    };
    this.pc.onicecandidate = (e) => {
      if (e.candidate) this.candidates.push(e.candidate.toJSON());
    };
    this.pc.oniceconnectionstatechange = () => this.iceStates.push(this.pc.iceConnectionState);
    for (const label of options.channels || ['input', 'files']) {
      const ch = this.pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      ch.onmessage = (m) => {
        const list = this.received[label] || (this.received[label] = []);
        list.push(typeof m.data === 'string' ? { text: m.data } : { binary: Array.from(new Uint8Array(m.data)) });
      };
      this.channels[label] = ch;
    }
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    return offer.sdp;
  },

  // Drops encoded frames on request, so the decoder loses its reference and
  // asks the sender for a keyframe.
  interceptFrames(receiver) {
    const streams = receiver.createEncodedStreams();
    const self = this;
    streams.readable
      .pipeThrough(new TransformStream({
        transform(frame, controller) {
          self.framesSeen++;
          if (self.dropNext > 0 && frame.type === 'delta') {
            self.dropNext--;
            return;
          }
          controller.enqueue(frame);
        },
      }))
      .pipeTo(streams.writable);
  },

  async answer(sdp) {
    await this.pc.setRemoteDescription({ type: 'answer', sdp });
    return true;
  },

  async addCandidate(candidate) {
    await this.pc.addIceCandidate(candidate);
    return true;
  },

  // Candidates gathered while held stay here until releaseCandidates().
  takeCandidates() {
    if (this.holdingCandidates) return [];
    const out = this.candidates;
    this.candidates = [];
    return out;
  },

  releaseCandidates() {
    this.holdingCandidates = false;
    return true;
  },

  async waitOpen(label, ms = 10000) {
    const ch = this.channels[label];
    const start = Date.now();
    while (ch.readyState !== 'open') {
      if (Date.now() - start > ms) throw new Error(label + ' not open: ' + ch.readyState);
      await new Promise((r) => setTimeout(r, 20));
    }
    return true;
  },

  send(label, data) {
    this.channels[label].send(data);
    return true;
  },

  sendBytes(label, bytes) {
    this.channels[label].send(new Uint8Array(bytes));
    return true;
  },

  // Sends n binary messages of `size` bytes; byte i of message k is (k + i) & 255.
  async sendPattern(label, n, size) {
    const ch = this.channels[label];
    for (let k = 0; k < n; k++) {
      while (ch.bufferedAmount > 256 * 1024) await new Promise((r) => setTimeout(r, 5));
      const buf = new Uint8Array(size);
      for (let i = 0; i < size; i++) buf[i] = (k + i) & 255;
      ch.send(buf);
    }
    return true;
  },

  // Sends `total` bytes as binary messages of `size` bytes as fast as the
  // channel takes them, until all are sent or the channel is no longer open.
  async flood(label, total, size) {
    const ch = this.channels[label];
    const buf = new Uint8Array(size);
    let sent = 0;
    while (sent < total && ch.readyState === 'open') {
      while (ch.bufferedAmount > 1024 * 1024 && ch.readyState === 'open') {
        await new Promise((r) => setTimeout(r, 2));
      }
      try {
        ch.send(buf);
      } catch (e) {
        break;
      }
      sent += size;
    }
    return { sent, state: ch.readyState };
  },

  // n mouse moves in text messages, move i at x = (i + 0.5) / n, y = 0.5, as
  // fast as the channel takes them, and after every clickEvery moves (if
  // given) a left click; the number of moves sent.
  async floodMoves(label, n, clickEvery = 0) {
    const ch = this.channels[label];
    const button = (pressed) => JSON.stringify({ kind: 'mouse-button', button: 'left', pressed });
    let i = 0;
    for (; i < n && ch.readyState === 'open'; i++) {
      while (ch.bufferedAmount > 256 * 1024 && ch.readyState === 'open') {
        await new Promise((r) => setTimeout(r, 2));
      }
      try {
        ch.send(JSON.stringify({ kind: 'mouse-move', x: (i + 0.5) / n, y: 0.5 }));
        if (clickEvery && (i + 1) % clickEvery === 0) {
          ch.send(button(true));
          ch.send(button(false));
        }
      } catch (e) {
        break;
      }
    }
    return i;
  },

  // What arrived on a channel: its texts, and count, size and FNV-1a hash of
  // the binary messages in arrival order.
  summary(label) {
    const list = this.received[label] || [];
    let hash = 0x811c9dc5;
    let bytes = 0;
    let binary = 0;
    const texts = [];
    for (const m of list) {
      if (m.text !== undefined) {
        texts.push(m.text);
        continue;
      }
      binary++;
      bytes += m.binary.length;
      hash = fnv1a(m.binary, hash);
    }
    return { texts, binary, bytes, hash };
  },

  // A file's content as chunks, each with its 8-byte header (FNV-1a of the
  // transfer id, sequence number; little-endian); byte i is filePattern(i).
  async sendFileChunks(label, id, size, chunkSize) {
    const ch = this.channels[label];
    const idHash = fnv1a(new TextEncoder().encode(id));
    let seq = 0;
    for (let offset = 0; offset < size; offset += chunkSize, seq++) {
      while (ch.bufferedAmount > 256 * 1024) await new Promise((r) => setTimeout(r, 5));
      const n = Math.min(chunkSize, size - offset);
      const buf = new Uint8Array(8 + n);
      const header = new DataView(buf.buffer);
      header.setUint32(0, idHash, true);
      header.setUint32(4, seq, true);
      for (let i = 0; i < n; i++) buf[8 + i] = filePattern(offset + i);
      ch.send(buf);
    }
    return seq;
  },

  // The chunks received on a channel read as one file: their id hashes, whether
  // the sequence numbers ran 0, 1, 2, ..., the payload's length and FNV-1a hash.
  receivedFile(label) {
    const idHashes = new Set();
    let next = 0;
    let inOrder = true;
    let bytes = 0;
    let hash = 0x811c9dc5;
    for (const m of this.received[label] || []) {
      if (m.binary === undefined) continue;
      const header = new DataView(new Uint8Array(m.binary.slice(0, 8)).buffer);
      idHashes.add(header.getUint32(0, true));
      if (header.getUint32(4, true) !== next++) inOrder = false;
      const payload = m.binary.slice(8);
      bytes += payload.length;
      hash = fnv1a(payload, hash);
    }
    return { chunks: next, idHashes: Array.from(idHashes), inOrder, bytes, hash };
  },

  // Opens n more channels with random labels, waiting for a free stream id
  // whenever the browser has none left, then until none is connecting; how
  // many ended in each state.
  //
  // From the first one on, and until closeExtraChannels, a byte is written
  // now and then on the newest extra channel still open, as a viewer that
  // uses what it opens would. The session's SCTP finishes a stream reset of
  // ours that covers data lost on the way only when more data comes after
  // the resent data: a viewer that has run out of stream ids and sends
  // nothing else would wait for the session to close a channel, and the
  // session for that reset, for ever.
  async openExtraChannels(n, ms = 120000) {
    this.extra = this.extra || [];
    this.extraWrites =
      this.extraWrites ||
      setInterval(() => {
        const open = this.extra.findLast((ch) => ch.readyState === 'open');
        if (open) open.send('.');
      }, 250);
    const start = Date.now();
    const opened = [];
    while (opened.length < n) {
      if (Date.now() - start > ms) throw new Error('only ' + opened.length + ' of ' + n + ' channels opened');
      let ch;
      try {
        ch = this.pc.createDataChannel('x' + Math.random().toString(36).slice(2));
      } catch (e) {
        await new Promise((r) => setTimeout(r, 20));
        continue;
      }
      this.extra.push(ch);
      opened.push(ch);
    }
    while (opened.some((ch) => ch.readyState === 'connecting') && Date.now() - start < ms) {
      await new Promise((r) => setTimeout(r, 20));
    }
    const states = {};
    for (const ch of opened) states[ch.readyState] = (states[ch.readyState] || 0) + 1;
    return states;
  },

  // The states of the extra channels now, counted.
  extraStates() {
    const states = {};
    for (const ch of this.extra || []) states[ch.readyState] = (states[ch.readyState] || 0) + 1;
    return states;
  },

  closeExtraChannels() {
    clearInterval(this.extraWrites);
    this.extraWrites = undefined;
    for (const ch of this.extra || []) ch.close();
    return true;
  },

  // Where each channel stands, for a failing test to name: its state, what
  // its stack still holds to send, and what the stack's statistics count as
  // sent and received; with the association's and the connection's states.
  async channelRecord() {
    const record = {
      connection: this.pc.connectionState,
      ice: this.pc.iceConnectionState,
      sctp: this.pc.sctp ? this.pc.sctp.state : null,
      channels: {},
    };
    for (const [label, ch] of Object.entries(this.channels)) {
      record.channels[label] = { id: ch.id, state: ch.readyState, bufferedAmount: ch.bufferedAmount };
    }
    const report = await this.pc.getStats();
    report.forEach((s) => {
      if (s.type !== 'data-channel' || !record.channels[s.label]) return;
      Object.assign(record.channels[s.label], {
        messagesSent: s.messagesSent,
        bytesSent: s.bytesSent,
        messagesReceived: s.messagesReceived,
        bytesReceived: s.bytesReceived,
      });
    });
    return record;
  },

  bufferedAmount(label) {
    return this.channels[label].bufferedAmount;
  },

  close(label) {
    this.channels[label].close();
    return true;
  },

  // Packets sent on the transport, STUN's apart: DTLS, SCTP and RTCP.
  async packetsSent() {
    const report = await this.pc.getStats();
    let sent = 0;
    report.forEach((s) => {
      if (s.type === 'transport') sent += s.packetsSent || 0;
    });
    return sent;
  },

  async stats() {
    const report = await this.pc.getStats();
    const out = { inbound: null, codec: null, pair: null, local: null, remote: null, iceState: this.pc.iceConnectionState };
    let transport = null;
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out.inbound = s;
      if (s.type === 'transport') transport = s;
    });
    if (out.inbound && out.inbound.codecId) out.codec = report.get(out.inbound.codecId) || null;
    if (transport && transport.selectedCandidatePairId) {
      out.pair = report.get(transport.selectedCandidatePairId) || null;
      if (out.pair) {
        out.local = report.get(out.pair.localCandidateId) || null;
        out.remote = report.get(out.pair.remoteCandidateId) || null;
      }
    }
    return JSON.parse(JSON.stringify(out));
  },

  // The colour of the decoded picture at (x, y), as [r, g, b].
  pixel(x, y) {
    const video = document.getElementById('video');
    if (!video.videoWidth) return null;
    const canvas = document.getElementById('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(video, 0, 0);
    const d = ctx.getImageData(x, y, 1, 1).data;
    return [d[0], d[1], d[2]];
  },

  // Records in firstFrameAt the wall-clock time (ms since the epoch) at which
  // the current connection's first frame was decoded, polling in the page.
  firstFrameAt: null,
  watchFirstFrame() {
    this.firstFrameAt = null;
    this.firstDecodeMs = null;
    const pc = this.pc;
    const poll = async () => {
      if (this.pc !== pc || pc.signalingState === 'closed') return;
      const report = await pc.getStats();
      let decoded = 0;
      let decodeSeconds = 0;
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          decoded = s.framesDecoded || 0;
          decodeSeconds = s.totalDecodeTime || 0;
        }
      });
      if (decoded > 0) {
        this.firstFrameAt = performance.timeOrigin + performance.now();
        this.firstDecodeMs = decodeSeconds * 1000;
        return;
      }
      setTimeout(poll, 2);
    };
    poll();
    return true;
  },

  videoSize() {
    const video = document.getElementById('video');
    return [video.videoWidth, video.videoHeight];
  },

  stop() {
    if (this.pc) this.pc.close();
    return true;
  },
};
