// Every way the shown session ends: the technician's bye, a failed ICE
// connection, the lost signalling server, the native side's stop or failure,
// and the person's own stop.

import { TEXT } from './texts.js';
import { TIMING } from './constants.js';
import { isObject } from './helpers.js';
import { relayedMessage, routeToBuffer } from './relay-buffer.js';
import { disconnectStreaming } from './stream-start.js';
import { session, ui } from './state.js';
import { setStatus, showFailure, showReconnect, showNewCodeButton } from './status.js';
import { resumeCountdown, clearCode } from './code.js';
import { closeRequest } from './join-request.js';
import { closePicker } from './monitor-picker.js';
import { resetStreamingView, stopGraceTimer } from './streaming-view.js';

// --------------------------------------------------------- relayed messages

export function onSessionRelay(payload) {
  const message = relayedMessage(payload);
  if (message === null) return;
  if (message.kind === 'bye') onBye();
  else routeToBuffer(message, session.relay);
}

function onBye() {
  const dismissConfirm = ui.confirm.classList.contains('visible');
  closeRequest();
  closePicker();
  resetStreamingView();
  if (!dismissConfirm) {
    ui.streamBtn.disabled = false;
    disconnectStreaming({ keepSignaling: true }).catch(() => {});
  }
  if (serverLost()) {
    showServerLost();
    return;
  }
  setStatus(dismissConfirm ? TEXT.requestCancelled : TEXT.technicianEnded, 'idle');
  if (session.currentCode !== null) {
    showNewCodeButton(true);
    resumeCountdown();
  }
}

// ---------------------------------------------------------------- ICE state

async function iceTeardown() {
  resetStreamingView();
  closePicker();
  ui.streamBtn.disabled = false;
  if (serverLost()) {
    showServerLost();
  } else {
    const showNewCode = session.adhocStarted && session.currentCode !== null;
    setStatus(showNewCode ? TEXT.lostCodeValid : TEXT.lost, 'error');
    if (showNewCode) {
      showNewCodeButton(true);
      resumeCountdown();
    }
  }
  await disconnectStreaming({ keepSignaling: true }).catch(() => {});
}

export function onIceState(state) {
  const graceRunning = session.graceTimer !== null;
  if (state === 'failed' || state === 'closed') {
    iceTeardown();
  } else if (state === 'disconnected') {
    if (graceRunning) return;
    setStatus(TEXT.unstable, 'waiting');
    session.graceTimer = setTimeout(() => {
      session.graceTimer = null;
      iceTeardown();
    }, TIMING.iceGraceMs);
  } else if ((state === 'connected' || state === 'completed') && graceRunning) {
    stopGraceTimer();
    setStatus(TEXT.sharing, 'success');
  }
}

// ---------------------------------------------------------- signalling lost

const UNREACHABLE_REASON_PREFIXES = [
  'connect:',
  'connect failed:',
  'invalid signaling url',
  'invalid ws url',
  'invalid origin',
];

function disconnectedReasonText(reason) {
  if (UNREACHABLE_REASON_PREFIXES.some((prefix) => reason.startsWith(prefix))) {
    return TEXT.serverUnreachable;
  }
  if (reason.startsWith('no pong')) return TEXT.serverNotResponding;
  if (/\brate-limit\b/.test(reason)) return TEXT.rateLimited;
  return TEXT.serverClosed;
}

const serverLost = () => session.lostServerReason !== null;

// The lost server as the page shows it without a stream: the reason's text,
// no code, and the reconnect block as the way on.
function showServerLost() {
  const reason = session.lostServerReason ?? '';
  closeRequest();
  closePicker();
  clearCode();
  resetStreamingView();
  showReconnect(true);
  showFailure(disconnectedReasonText(reason), reason);
}

// A stream goes on without its server until it ends; every end then shows the
// lost server (showServerLost), as nothing will come through it any more.
export function onDisconnected(payload) {
  session.lostServerReason = isObject(payload) && typeof payload.reason === 'string' ? payload.reason : '';
  // Only a stream that runs goes on: before it, an offer or candidates held
  // for it lead nowhere, as its answer would have to go through the server.
  if (!session.relay.streamingReady) {
    showServerLost();
    return;
  }
  closeRequest();
  closePicker();
  clearCode();
  showReconnect(false);
  showFailure(TEXT.serverLostWhileStreaming, session.lostServerReason);
}

// ------------------------------------------------------ stream end and stop

const STREAM_FAILED_TEXT = new Map([
  ['capture', TEXT.failedCapture],
  ['track-write', TEXT.failedTrackWrite],
  ['encode', TEXT.failedEncode],
]);

export function onStreamingStopped(payload) {
  if (isObject(payload) && payload.keepSignaling === true) return;
  const wasLocalStop = session.localStopInProgress;
  session.localStopInProgress = false;
  ui.streamBtn.disabled = false;
  if (serverLost()) {
    showServerLost();
    return;
  }
  if (!wasLocalStop) setStatus(TEXT.sharingEnded, 'idle');
  closeRequest();
  resetStreamingView();
  clearCode();
  if (session.adhocStarted) showNewCodeButton(true);
  session.relay.reset();
}

// Ends the stream and the signalling session from the page's side; the stop
// event that follows must not overwrite the page's own text.
function disconnectLocally() {
  session.localStopInProgress = true;
  disconnectStreaming().catch(() => {
    session.localStopInProgress = false;
  });
}

export function onStreamingFailed(payload) {
  const reason = isObject(payload) ? payload.reason : undefined;
  disconnectLocally();
  resetStreamingView();
  if (serverLost()) {
    showServerLost();
    return;
  }
  setStatus(STREAM_FAILED_TEXT.get(reason) ?? TEXT.failedInternal, 'error');
}

export function onStopConfirmed() {
  disconnectLocally();
  resetStreamingView();
  if (serverLost()) {
    showServerLost();
    return;
  }
  setStatus(TEXT.stoppedByPerson, 'idle');
  showNewCodeButton(true);
}
