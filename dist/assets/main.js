// The page script: the person's side of a session (code, join request,
// monitor choice, stream, relayed offer and candidates, health and teardown),
// files, the pause banner, the keyboard rules of the dialogs, the settings,
// the trusted technicians and the hidden unattended card.
//
// Everything from outside the page (codes, prefixes, names, paths, error
// texts) is written with textContent or into created elements, never parsed
// as markup.
//
// This entry wires the parts under page/ together: the buttons, the native
// side's events and the order in which the page starts.

import { invoke, openUrl } from './bridge.js';
import { TEXT } from './page/texts.js';
import { on } from './page/helpers.js';
import { RelayBuffer } from './page/relay-buffer.js';
import { setupUnattended, refreshUnattended } from './page/unattended.js';
import { session, ui, setUi, lookUpElements } from './page/state.js';
import { showFailure } from './page/status.js';
import { onCodeAssigned, onCopy } from './page/code.js';
import { onNewCode, onReconnect, recheckMode, startFirstSession } from './page/new-session.js';
import { onPeerJoined, onAccept, onDecline } from './page/join-request.js';
import { closePicker, onStreamButton, offerRefused, onSwitchMonitor } from './page/monitor-picker.js';
import { closeStopConfirm, onConnectionType, onInputPausedChanged } from './page/streaming-view.js';
import {
  onSessionRelay,
  onIceState,
  onDisconnected,
  onStreamingStopped,
  onStreamingFailed,
  onStopConfirmed,
} from './page/session-end.js';
import { onFileOffer, answerFileOffer, onFileReceived, onFileFailed, onSendFile } from './page/files.js';
import { installDialogKeys } from './page/dialog-keys.js';
import { installTabs } from './page/tabs.js';
import { loadSettings, onLargeCodeChanged, onDebugLogChanged } from './page/settings.js';
import { renderTrustedPeers, closeRemoval, onRemoveConfirmed } from './page/trusted.js';

const VERSION = '1.1.0';
// Mirror the build settings TUVRA_WEB_HOST and TUVRA_SOURCE_URL; the page tests
// compare them with the values the build uses.
const VIEWER_URL = 'https://vodar.example/vodar';
const SOURCE_URL = 'https://code.example/morvik/vodar';

// ----------------------------------------------------------------- handlers

function installButtons() {
  ui.copyBtn.addEventListener('click', onCopy);
  ui.newCodeBtn.addEventListener('click', onNewCode);
  ui.reconnectBtn.addEventListener('click', onReconnect);
  ui.accept.addEventListener('click', onAccept);
  ui.decline.addEventListener('click', onDecline);
  ui.streamBtn.addEventListener('click', onStreamButton);
  ui.monitorCancelBtn.addEventListener('click', closePicker);
  ui.switchMonitorBtn.addEventListener('click', onSwitchMonitor);
  ui.stopStreamingBtn.addEventListener('click', () => {
    ui.stopConfirm.classList.add('visible');
    ui.stopNo.focus();
  });
  ui.stopNo.addEventListener('click', () => {
    closeStopConfirm();
    ui.stopStreamingBtn.focus();
  });
  ui.stopYes.addEventListener('click', onStopConfirmed);
  ui.sendFileBtn.addEventListener('click', onSendFile);
  ui.fileOfferAccept.addEventListener('click', () => answerFileOffer(true));
  ui.fileOfferReject.addEventListener('click', () => answerFileOffer(false));
  ui.peerRemoveYes.addEventListener('click', onRemoveConfirmed);
  ui.peerRemoveNo.addEventListener('click', closeRemoval);
  ui.largeCodeToggle.addEventListener('change', onLargeCodeChanged);
  ui.debugLogToggle.addEventListener('change', onDebugLogChanged);
  ui.openLogBtn.addEventListener('click', () => {
    invoke('open_debug_log').catch((error) => showFailure(TEXT.openLogFailed, error));
  });
  ui.linkVaro.addEventListener('click', () => openUrl(VIEWER_URL).catch(() => {}));
  ui.linkSource.addEventListener('click', () => openUrl(SOURCE_URL).catch(() => {}));
}

function installEventListeners() {
  on('code-assigned', onCodeAssigned);
  on('peer-joined', onPeerJoined);
  on('relay', onSessionRelay);
  on('disconnected', onDisconnected);
  on('streaming-stopped', onStreamingStopped);
  on('streaming-failed', onStreamingFailed);
  on('ice-state', onIceState);
  on('connection-type', onConnectionType);
  on('file-offer', onFileOffer);
  on('file-received', onFileReceived);
  on('file-failed', onFileFailed);
  on('input-paused-changed', onInputPausedChanged);
}

// --------------------------------------------------------------------- load

function main() {
  // The unattended part comes first, and its first refresh announces itself
  // before the session part listens for that announcement.
  setupUnattended();
  refreshUnattended();

  setUi(lookUpElements());
  session.relay = new RelayBuffer({
    sendOffer: async (sdp) => {
      const generation = session.generation;
      try {
        await invoke('receive_offer', { sdp });
        if (session.generation === generation) session.offerAnswered = true;
      } catch (error) {
        if (session.generation === generation) offerRefused(error);
      }
    },
    sendIce: (init) => invoke('receive_ice_candidate', init).catch(() => {}),
  });
  installDialogKeys();
  installTabs();
  installButtons();
  installEventListeners();
  ui.aboutVersion.textContent = TEXT.version(VERSION);
  window.addEventListener('tuvra-unattended-state-changed', () => {
    recheckMode();
  });
  loadSettings();
  renderTrustedPeers();
  startFirstSession();
}

main();
