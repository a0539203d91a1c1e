// The hidden unattended card: pairing, password, start and stop, and the
// unattended sessions, which start their streams without a code.

import { invoke } from '../bridge.js';
import { TEXT } from './texts.js';
import { isSet, isObject, isNonBlankText, byId, make, svgIcon, isDisplayed, invokeOr, on } from './helpers.js';
import { RelayBuffer, relayedMessage, routeToBuffer } from './relay-buffer.js';
import { STALE, disconnectStreaming, startStreaming } from './stream-start.js';
import { openConfirmDialog, closeConfirmDialog } from './confirm-dialog.js';
import { closeFileOffer } from './files.js';

const MIN_PASSWORD_LENGTH = 8;

function unattendedErrorText(error) {
  console.warn(TEXT.unattendedFailureLog, error);
  return isNonBlankText(error) ? error : TEXT.unknownError;
}

const unattended = {
  active: false,
  pendingConfirmId: null,
  withdrawnConfirmId: null,
  relay: null,
  // Advanced whenever an unattended session ends or a new one joins.
  generation: 0,
  el: null,
};

// The end of an unattended session: its buffer and its open file offer go,
// and answers still on their way for it are not acted on.
function endUnattendedSession() {
  unattended.generation += 1;
  unattended.relay.reset();
  closeFileOffer();
}

export function setupUnattended() {
  const el = {
    card: byId('unattended-card'),
    modeSelect: byId('unattended-mode-select'),
    setup: byId('unattended-setup'),
    pairCode: byId('unattended-pair-code'),
    pairAlias: byId('unattended-pair-alias'),
    pairBtn: byId('unattended-pair-btn'),
    pairStatus: byId('unattended-pair-status'),
    password: byId('unattended-password'),
    pwInput: byId('unattended-pw-input'),
    pwBtn: byId('unattended-pw-btn'),
    pwStatus: byId('unattended-pw-status'),
    activeBlock: byId('unattended-active'),
    deviceId: byId('unattended-device-id'),
    status: byId('unattended-status'),
    autostartToggle: byId('unattended-autostart-toggle'),
    autostartStatus: byId('unattended-autostart-status'),
    startBtn: byId('unattended-start-btn'),
    stopBtn: byId('unattended-stop-btn'),
    unpairBtn: byId('unattended-unpair-btn'),
  };
  unattended.el = el;
  unattended.relay = new RelayBuffer({
    sendOffer: async (sdp) => {
      try {
        await invoke('receive_offer', { sdp });
      } catch (error) {
        el.status.textContent = TEXT.connectErrorPrefix + unattendedErrorText(error);
      }
    },
    sendIce: (init) => invoke('receive_ice_candidate', init).catch(() => {}),
  });

  wrapPasswordInput(el.pwInput);
  installUnattendedControls(el);
  on('unattended-event', onUnattendedEvent);
  on('streaming-failed', () => {
    endUnattendedSession();
    el.status.textContent = TEXT.cardStreamInterrupted;
  });
}

function showBlock(block) {
  const { setup, password, activeBlock } = unattended.el;
  for (const candidate of [setup, password, activeBlock]) {
    candidate.style.display = candidate === block ? 'block' : 'none';
  }
}

export async function refreshUnattended() {
  const el = unattended.el;
  window.dispatchEvent(new CustomEvent('tuvra-unattended-state-changed'));
  const mode = await invokeOr('unattended_get_mode', 'adhoc');
  el.modeSelect.value = mode;
  if (mode !== 'unattended') {
    showBlock(null);
    return;
  }
  const deviceId = await invokeOr('unattended_is_paired', null);
  if (!isSet(deviceId)) {
    showBlock(el.setup);
    return;
  }
  el.deviceId.textContent = String(deviceId);
  const passwordSet = await invokeOr('unattended_is_password_set', false);
  if (passwordSet !== true) {
    showBlock(el.password);
    return;
  }
  showBlock(el.activeBlock);
  try {
    unattended.active = (await invoke('unattended_is_active')) === true;
  } catch {
    // keep the last known state
  }
  el.status.textContent = unattended.active ? TEXT.cardConnected : TEXT.cardInactive;
  el.startBtn.style.display = unattended.active ? 'none' : 'block';
  el.stopBtn.style.display = unattended.active ? 'block' : 'none';
  try {
    el.autostartToggle.checked = (await invoke('is_autostart_enabled')) === true;
    el.autostartStatus.textContent = '';
  } catch (error) {
    el.autostartToggle.checked = false;
    el.autostartStatus.textContent = isNonBlankText(error) ? error : TEXT.autostartReadFailed;
  }
}

export async function unattendedSummaryText() {
  const [deviceId, passwordSet, active] = await Promise.all([
    invokeOr('unattended_is_paired', null),
    invokeOr('unattended_is_password_set', false),
    invokeOr('unattended_is_active', false),
  ]);
  if (!isSet(deviceId)) return TEXT.unattendedUnpaired;
  if (passwordSet !== true) return TEXT.unattendedNoPassword;
  if (active !== true) return TEXT.unattendedInactive;
  return TEXT.unattendedActive;
}

async function askUnattendedConfirmation(confirmId) {
  unattended.pendingConfirmId = confirmId;
  const accepted = await openConfirmDialog({
    title: TEXT.confirmTitle,
    message: TEXT.confirmMessage,
    confirmLabel: TEXT.confirmAllow,
    cancelLabel: TEXT.confirmDeny,
  });
  if (unattended.pendingConfirmId === confirmId) unattended.pendingConfirmId = null;
  if (unattended.withdrawnConfirmId === confirmId) {
    unattended.withdrawnConfirmId = null;
    return;
  }
  invoke('unattended_confirm', { confirmId, accepted }).catch(() => {});
}

async function startUnattendedStream() {
  const relay = unattended.relay;
  const hadActivity = relay.hasActivity();
  // A technician who joins again ends the session of the earlier join.
  endUnattendedSession();
  const generation = unattended.generation;
  if (hadActivity) await disconnectStreaming({ keepSignaling: true }).catch(() => {});
  const started = await startStreaming({ monitorId: 0, sessionCode: '' }, () => unattended.generation === generation);
  if (started === STALE) return;
  if (started !== null) {
    relay.reset();
    unattended.el.status.textContent = TEXT.streamErrorPrefix + unattendedErrorText(started.error);
    return;
  }
  await relay.ready();
}

async function endUnattendedStream() {
  if (!unattended.relay.hasActivity()) return;
  endUnattendedSession();
  await disconnectStreaming({ keepSignaling: true, sendBye: true }).catch(() => {});
}

async function onUnattendedRelayBye() {
  const el = unattended.el;
  endUnattendedSession();
  const generation = unattended.generation;
  await disconnectStreaming({ keepSignaling: true }).catch(() => {});
  if (unattended.pendingConfirmId === null) {
    // Not over a technician who joined again meanwhile.
    if (unattended.generation === generation) el.status.textContent = TEXT.cardTechnicianLeft;
    return;
  }
  unattended.withdrawnConfirmId = unattended.pendingConfirmId;
  unattended.pendingConfirmId = null;
  closeConfirmDialog(false);
  el.status.textContent = TEXT.cardConfirmWithdrawn;
}

function onUnattendedEvent(payload) {
  if (!isObject(payload)) return;
  const el = unattended.el;
  switch (payload.kind) {
    case 'connected':
      unattended.active = true;
      el.status.textContent = isSet(payload.deviceId)
        ? TEXT.cardConnectedAs(payload.deviceId)
        : TEXT.cardConnected;
      refreshUnattended();
      break;
    case 'disconnected':
      el.status.textContent = TEXT.cardDisconnected;
      break;
    case 'reconnecting': {
      const seconds = typeof payload.after_ms === 'number' ? Math.round(payload.after_ms / 1000) : 0;
      const attempt = isSet(payload.attempt) ? payload.attempt : '?';
      el.status.textContent = TEXT.cardReconnecting(seconds, attempt);
      break;
    }
    case 'needs-confirm':
      if (isSet(payload.confirmId)) askUnattendedConfirmation(payload.confirmId);
      break;
    case 'confirm-expired':
      if (isSet(payload.confirmId) && payload.confirmId === unattended.pendingConfirmId) {
        unattended.pendingConfirmId = null;
        closeConfirmDialog(false);
        el.status.textContent = TEXT.cardConfirmExpired;
      }
      break;
    case 'peer-joined':
      el.status.textContent = TEXT.cardPeerJoined;
      startUnattendedStream();
      break;
    case 'revoked':
    case 'superseded': {
      const hadSession = unattended.relay.hasActivity();
      endUnattendedSession();
      if (hadSession) disconnectStreaming({ keepSignaling: true }).catch(() => {});
      unattended.active = false;
      if (payload.kind === 'revoked') {
        el.status.textContent = hadSession ? TEXT.cardRevokedSession : TEXT.cardRevoked;
      } else {
        el.status.textContent = hadSession ? TEXT.cardSupersededSession : TEXT.cardSuperseded;
      }
      refreshUnattended();
      break;
    }
    case 'locked-out':
      el.status.textContent = TEXT.cardLockedOut;
      break;
    case 'relay': {
      const message = relayedMessage(payload);
      if (message === null) break;
      if (message.kind === 'bye') onUnattendedRelayBye();
      else routeToBuffer(message, unattended.relay);
      break;
    }
    default:
      break;
  }
}

// The card is never shown; its controls only act while it is.
function whileCardShown(handler) {
  return (event) => {
    const card = unattended.el.card;
    if (card.hidden || !isDisplayed(card)) return;
    handler(event);
  };
}

// Disables the button while the step runs; a failure is written into the line.
async function cardStep(button, line, step) {
  button.disabled = true;
  try {
    await step();
  } catch (error) {
    line.textContent = TEXT.errorPrefix + unattendedErrorText(error);
  } finally {
    button.disabled = false;
  }
}

function installUnattendedControls(el) {
  el.modeSelect.addEventListener(
    'change',
    whileCardShown(async () => {
      const mode = el.modeSelect.value;
      await invoke('unattended_set_mode', { mode }).catch(() => {});
      if (mode !== 'unattended' && unattended.active) {
        await endUnattendedStream();
        await invoke('unattended_stop').catch(() => {});
        unattended.active = false;
      }
      await refreshUnattended();
    }),
  );

  el.pairBtn.addEventListener(
    'click',
    whileCardShown(async () => {
      const code = el.pairCode.value.trim();
      const alias = el.pairAlias.value.trim() || TEXT.pairDefaultAlias;
      if (code === '') {
        el.pairStatus.textContent = TEXT.pairCodeMissing;
        return;
      }
      el.pairStatus.textContent = TEXT.pairing;
      await cardStep(el.pairBtn, el.pairStatus, async () => {
        const deviceId = await invoke('unattended_pair', { code, alias });
        el.pairStatus.textContent = TEXT.pairedAs(deviceId);
        await refreshUnattended();
      });
    }),
  );

  el.pwBtn.addEventListener(
    'click',
    whileCardShown(async () => {
      const password = el.pwInput.value;
      if ([...password].length < MIN_PASSWORD_LENGTH) {
        el.pwStatus.textContent = TEXT.passwordTooShort;
        return;
      }
      el.pwStatus.textContent = TEXT.passwordSaving;
      await cardStep(el.pwBtn, el.pwStatus, async () => {
        await invoke('unattended_set_password', { password });
        el.pwInput.value = '';
        el.pwStatus.textContent = TEXT.passwordSaved;
        await refreshUnattended();
      });
    }),
  );

  const cardAction = (button, step) =>
    button.addEventListener(
      'click',
      whileCardShown(() => cardStep(button, el.status, step)),
    );

  cardAction(el.startBtn, async () => {
    await invoke('unattended_start');
    unattended.active = true;
    await refreshUnattended();
  });
  cardAction(el.stopBtn, async () => {
    await endUnattendedStream();
    await invoke('unattended_stop');
    unattended.active = false;
    await refreshUnattended();
  });
  el.unpairBtn.addEventListener(
    'click',
    whileCardShown(async () => {
      const confirmed = await openConfirmDialog({
        title: TEXT.unpairTitle,
        message: TEXT.unpairMessage,
        confirmLabel: TEXT.unpairConfirm,
        danger: true,
      });
      if (!confirmed) return;
      await cardStep(el.unpairBtn, el.status, async () => {
        await endUnattendedStream();
        await invoke('unattended_stop').catch(() => {});
        unattended.active = false;
        await invoke('unattended_unpair');
        await refreshUnattended();
      });
    }),
  );

  el.autostartToggle.addEventListener(
    'change',
    whileCardShown(async () => {
      const wanted = el.autostartToggle.checked;
      try {
        await invoke(wanted ? 'enable_autostart' : 'disable_autostart');
        el.autostartStatus.textContent = '';
      } catch (error) {
        el.autostartToggle.checked = !wanted;
        el.autostartStatus.textContent = isNonBlankText(error) ? error : TEXT.autostartChangeFailed;
      }
    }),
  );
}

const EYE = ['M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z', 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z'];
const EYE_STRUCK = [...EYE, 'M3 3l18 18'];

function wrapPasswordInput(input) {
  const wrap = make('span', 'pw-wrap');
  const toggle = make('button', 'pw-toggle');
  toggle.type = 'button';
  const draw = (shown) => {
    toggle.setAttribute('aria-label', shown ? TEXT.passwordHide : TEXT.passwordShow);
    toggle.setAttribute('aria-pressed', shown ? 'true' : 'false');
    toggle.replaceChildren(svgIcon(shown ? EYE_STRUCK : EYE));
  };
  draw(false);
  input.replaceWith(wrap);
  wrap.append(input, toggle);
  toggle.addEventListener('click', () => {
    const shown = input.type === 'password';
    input.type = shown ? 'text' : 'password';
    draw(shown);
  });
}
