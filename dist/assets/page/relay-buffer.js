// The technician's offer and candidates, held until a stream can take them;
// the ad-hoc session and the unattended part each have a buffer of their own.

import { isObject } from './helpers.js';

// Candidates held before the stream starts; a flood beyond this is dropped.
const MAX_BUFFERED_CANDIDATES = 256;

// Holds the technician's offer (latest only) and candidates (in arrival order)
// until the native side has a peer to give them to.
export class RelayBuffer {
  constructor(sinks) {
    this.sinks = sinks;
    this.streamingReady = false;
    this.pendingOffer = null;
    this.pendingIce = [];
    this.overflowed = false;
    // Advanced by every reset, so that a delivery of a reset buffer stops.
    this.epoch = 0;
  }

  offer(sdp) {
    if (!this.streamingReady) {
      this.pendingOffer = sdp;
      return;
    }
    this.sinks.sendOffer(sdp);
  }

  ice(candidate) {
    const init = {
      candidate: candidate.candidate ?? '',
      sdpMid: candidate.sdpMid ?? null,
      sdpMlineIndex: candidate.sdpMLineIndex ?? null,
      usernameFragment: candidate.usernameFragment ?? null,
    };
    if (!this.streamingReady) {
      if (this.pendingIce.length >= MAX_BUFFERED_CANDIDATES) {
        if (!this.overflowed) {
          console.warn(`[relay] ${MAX_BUFFERED_CANDIDATES} candidates wait for the stream; further ones are dropped`);
        }
        this.overflowed = true;
        return;
      }
      this.pendingIce.push(init);
      return;
    }
    this.sinks.sendIce(init);
  }

  async ready() {
    const epoch = this.epoch;
    this.streamingReady = true;
    if (this.pendingOffer !== null) {
      const sdp = this.pendingOffer;
      this.pendingOffer = null;
      await this.sinks.sendOffer(sdp);
    }
    if (this.epoch !== epoch) return;
    const candidates = this.pendingIce;
    this.pendingIce = [];
    for (const init of candidates) {
      if (this.epoch !== epoch) return;
      await this.sinks.sendIce(init);
    }
  }

  reset() {
    this.epoch += 1;
    this.streamingReady = false;
    this.pendingOffer = null;
    this.pendingIce = [];
    this.overflowed = false;
  }

  hasActivity() {
    return this.streamingReady || this.pendingOffer !== null || this.pendingIce.length > 0;
  }
}

// The relayed message of a "relay" payload, when it is one the page knows.
export function relayedMessage(payload) {
  const message = isObject(payload) ? payload.payload : undefined;
  return isObject(message) && typeof message.kind === 'string' ? message : null;
}

export function routeToBuffer(message, buffer) {
  if (message.kind === 'sdp' && isObject(message.sdp) && typeof message.sdp.sdp === 'string') {
    buffer.offer(message.sdp.sdp);
  } else if (message.kind === 'ice' && isObject(message.candidate)) {
    buffer.ice(message.candidate);
  }
}
