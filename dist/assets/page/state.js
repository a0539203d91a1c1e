// The shown session's state and the page's elements, shared by the parts
// of the ad-hoc session.

import { byId } from './helpers.js';

export const session = {
  currentCode: null,
  codeDeadline: null,
  remainingSeconds: 0,
  countdownTimer: null,
  pendingRequestPrefix: null,
  adhocStarted: false,
  localStopInProgress: false,
  graceTimer: null,
  copyTimer: null,
  relay: null,
  // The reason of the last "disconnected" while no new session or code came
  // since: the signalling is gone, so a stream that ends leaves only a new
  // connection as the way on.
  lostServerReason: null,
  // Whether the native side took an offer of the current stream; until it has,
  // the viewer has no answer and no connection can come.
  offerAnswered: false,
  // Advanced by every end of the shown session (resetStreamingView); an answer
  // that comes back to an older generation is not acted on.
  generation: 0,
};

export let ui = null;

// Set once by the entry, after the unattended part is set up; every part
// reads the elements through this binding.
export function setUi(found) {
  ui = found;
}

export function lookUpElements() {
  const ids = {
    code: 'code',
    copyBtn: 'copy-btn',
    expiry: 'code-expiry',
    newCodeBtn: 'new-code-btn',
    status: 'status',
    connectionType: 'connection-type-info',
    confirm: 'confirm',
    confirmText: 'confirm-text',
    rememberPeer: 'remember-peer',
    accept: 'accept',
    decline: 'decline',
    fileOffer: 'file-offer-dialog',
    fileOfferText: 'file-offer-text',
    fileOfferAccept: 'file-offer-accept',
    fileOfferReject: 'file-offer-reject',
    stopConfirm: 'stop-confirm',
    stopYes: 'stop-confirm-yes',
    stopNo: 'stop-confirm-no',
    monitorSelect: 'monitor-select',
    monitorList: 'monitor-list',
    streamBtn: 'stream-btn',
    monitorCancelBtn: 'monitor-cancel-btn',
    streamingActions: 'streaming-actions',
    stopStreamingBtn: 'stop-streaming-btn',
    switchMonitorBtn: 'switch-monitor-btn',
    sendFileBtn: 'send-file-btn',
    reconnectWrap: 'reconnect-btn-wrap',
    reconnectBtn: 'reconnect-btn',
    howto: 'howto-card',
    pauseBanner: 'pause-banner',
    trustedList: 'trusted-peers-list',
    peerRemove: 'peer-remove-confirm',
    peerRemoveText: 'peer-remove-confirm-text',
    peerRemoveYes: 'peer-remove-confirm-yes',
    peerRemoveNo: 'peer-remove-confirm-no',
    largeCodeToggle: 'large-code-toggle',
    debugLogToggle: 'debug-log-toggle',
    openLogBtn: 'open-log-btn',
    linkVaro: 'link-varo',
    linkSource: 'link-source',
    aboutVersion: 'about-version',
  };
  const found = {};
  for (const [key, id] of Object.entries(ids)) found[key] = byId(id);
  found.tabs = [...document.querySelectorAll('.tab-btn')];
  found.panels = [...document.querySelectorAll('.panel')];
  found.panelByKey = new Map(found.tabs.map((tab) => [tab.dataset.panel, byId(`panel-${tab.dataset.panel}`)]));
  return found;
}
