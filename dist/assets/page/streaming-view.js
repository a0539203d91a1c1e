// What the page shows while a stream runs, and the one reset of the shown
// session that every end passes through.

import { TEXT } from './texts.js';
import { isObject } from './helpers.js';
import { session, ui } from './state.js';
import { closeFileOffer } from './files.js';

export function showStreamingActions() {
  ui.streamingActions.classList.add('visible');
  ui.howto.classList.add('hidden');
}

function hideStreamingActions() {
  ui.streamingActions.classList.remove('visible');
  ui.howto.classList.remove('hidden');
  ui.pauseBanner.classList.remove('visible');
  ui.connectionType.textContent = '';
  ui.connectionType.className = '';
}

// The one reset every end of the shown session passes through: nothing that
// belongs to the ended session (grace timer, open dialogs, buffered offer and
// candidates, answers still on their way) acts on the next one.
export function resetStreamingView() {
  session.generation += 1;
  session.offerAnswered = false;
  stopGraceTimer();
  closeStopConfirm();
  closeFileOffer();
  hideStreamingActions();
  session.relay.reset();
}

export function closeStopConfirm() {
  ui.stopConfirm.classList.remove('visible');
}

export function stopGraceTimer() {
  if (session.graceTimer !== null) {
    clearTimeout(session.graceTimer);
    session.graceTimer = null;
  }
}

export function onConnectionType(type) {
  const relayed = type === 'relay';
  ui.connectionType.textContent = relayed ? TEXT.connectionRelay : TEXT.connectionDirect;
  ui.connectionType.classList.add('visible');
  ui.connectionType.classList.toggle('relay', relayed);
  ui.connectionType.classList.toggle('direct', !relayed);
}

export function onInputPausedChanged(payload) {
  ui.pauseBanner.classList.toggle('visible', isObject(payload) && payload.paused === true);
}
