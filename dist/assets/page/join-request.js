// A technician's request to join: the question, accepting and declining.

import { invoke } from '../bridge.js';
import { TEXT } from './texts.js';
import { SHOWN_LENGTH } from './constants.js';
import { isObject, shortened } from './helpers.js';
import { disconnectStreaming } from './stream-start.js';
import { session, ui } from './state.js';
import { setStatus, showFailure, showNewCodeButton } from './status.js';
import { stopCountdown, emptyCountdownLine } from './code.js';
import { newSessionOrReconnect } from './new-session.js';
import { fillMonitorPicker, openPicker } from './monitor-picker.js';
import { resetStreamingView } from './streaming-view.js';
import { isTrustedPeer, addTrustedPeer } from './trusted.js';

function countryName(country) {
  if (typeof country !== 'string' || !/^[A-Za-z]{2}$/.test(country)) return null;
  const region = country.toUpperCase();
  try {
    const english = new Intl.DisplayNames(['en'], { type: 'region' }).of(region);
    if (!english || english === 'Unknown Region') return region;
    return new Intl.DisplayNames(['tr'], { type: 'region' }).of(region) || region;
  } catch {
    return region;
  }
}

export function closeRequest() {
  ui.confirm.classList.remove('visible');
  ui.rememberPeer.checked = false;
  session.pendingRequestPrefix = null;
}

function setRequestButtonsDisabled(disabled) {
  ui.accept.disabled = disabled;
  ui.decline.disabled = disabled;
}

export async function onPeerJoined(payload) {
  const p = isObject(payload) ? payload : {};
  // A join ends whatever the page still holds of an earlier one, a start on
  // its way included.
  const hadActivity = session.relay.hasActivity();
  resetStreamingView();
  if (hadActivity) await disconnectStreaming({ keepSignaling: true }).catch(() => {});
  const prefix = typeof p.ipPrefix === 'string' ? p.ipPrefix : String(p.ipPrefix ?? '');
  session.pendingRequestPrefix = prefix;
  showNewCodeButton(false);
  stopCountdown();
  emptyCountdownLine();

  const trusted = await isTrustedPeer(prefix);
  // A bye or a lost connection may have closed the request during the lookup.
  if (session.pendingRequestPrefix !== prefix) return;
  ui.confirmText.textContent = TEXT.request(countryName(p.country), shortened(prefix, SHOWN_LENGTH.prefix), trusted);
  ui.rememberPeer.checked = trusted;
  setRequestButtonsDisabled(false);
  ui.confirm.classList.add('visible');
  ui.decline.focus();
}

export async function onAccept() {
  const prefix = session.pendingRequestPrefix;
  const remember = ui.rememberPeer.checked;
  setRequestButtonsDisabled(true);
  try {
    await invoke('confirm_peer', { accepted: true });
  } catch (error) {
    // An answer to a request that was closed meanwhile is not acted on.
    if (session.pendingRequestPrefix !== null) {
      showFailure(TEXT.acceptFailed, error);
      setRequestButtonsDisabled(false);
    }
    return;
  }
  if (session.pendingRequestPrefix === null) return;
  const generation = session.generation;
  const current = () => session.generation === generation;
  try {
    ui.confirm.classList.remove('visible');
    if (remember && prefix !== null && prefix !== '') await addTrustedPeer(prefix, TEXT.trustedLabel);
    if (!current()) return;
    ui.rememberPeer.checked = false;
    await invoke('capture_backend_uses_portal');
    if (!current()) return;
    setStatus(TEXT.acceptedChooseScreen, 'waiting');
    const monitors = await invoke('list_monitors');
    if (!current()) return;
    fillMonitorPicker(monitors);
    ui.streamBtn.disabled = false;
    openPicker('start');
  } catch (error) {
    if (!current()) return;
    // The request is accepted and its dialog gone: the way on is a new code.
    showFailure(TEXT.acceptFailed, error);
    closeRequest();
    showNewCodeButton(true);
  }
}

export async function onDecline() {
  closeRequest();
  setStatus(TEXT.declined, 'waiting');
  await invoke('confirm_peer', { accepted: false }).catch(() => {});
  await newSessionOrReconnect(TEXT.newCodeFailed);
}
