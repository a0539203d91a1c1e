// Asking for a new code or reconnecting, and what the page shows first,
// depending on the mode.

import { invoke } from '../bridge.js';
import { TEXT } from './texts.js';
import { invokeOr } from './helpers.js';
import { disconnectStreaming } from './stream-start.js';
import { unattendedSummaryText } from './unattended.js';
import { session } from './state.js';
import { setStatus, showFailure, showReconnect, showNewCodeButton } from './status.js';
import { clearCode } from './code.js';
import { resetStreamingView } from './streaming-view.js';

// Ends the stream and the signalling as the page's own step, so their end is
// not shown as a lost connection.
async function disconnectOwnSession() {
  session.localStopInProgress = true;
  session.lostServerReason = null;
  try {
    await disconnectStreaming();
  } catch {
    session.localStopInProgress = false;
  }
}

async function startNewSession() {
  session.adhocStarted = true;
  await disconnectOwnSession();
  resetStreamingView();
  await invoke('start_signaling');
}

export async function newSessionOrReconnect(failureText) {
  try {
    await startNewSession();
  } catch (error) {
    showFailure(failureText, error);
    showReconnect(true);
  }
}

export function onNewCode() {
  showNewCodeButton(false);
  clearCode();
  setStatus(TEXT.requestingCode, 'waiting');
  newSessionOrReconnect(TEXT.newCodeFailed);
}

export function onReconnect() {
  showReconnect(false);
  clearCode();
  setStatus(TEXT.reconnecting, 'waiting');
  newSessionOrReconnect(TEXT.reconnectFailed);
}

async function showUnattendedSummary() {
  clearCode();
  setStatus(await unattendedSummaryText(), 'idle');
}

export async function recheckMode() {
  const mode = await invokeOr('unattended_get_mode', 'adhoc');
  if (mode === 'unattended') {
    if (session.adhocStarted) {
      session.adhocStarted = false;
      await disconnectOwnSession();
    }
    clearCode();
    showReconnect(false);
    setStatus(await unattendedSummaryText(), 'idle');
  } else if (!session.adhocStarted) {
    setStatus(TEXT.requestingCode, 'waiting');
    await newSessionOrReconnect(TEXT.newCodeFailed);
  }
}

export async function startFirstSession() {
  const mode = await invokeOr('unattended_get_mode', 'adhoc');
  if (mode === 'unattended') {
    await showUnattendedSummary();
    return;
  }
  await newSessionOrReconnect(TEXT.serverUnreachableAtLoad);
}
