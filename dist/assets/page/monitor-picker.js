// Choosing the monitor: starting the stream on it or switching to it.

import { invoke } from '../bridge.js';
import { TEXT } from './texts.js';
import { isObject, make } from './helpers.js';
import { STALE, disconnectStreaming, startStreaming } from './stream-start.js';
import { session, ui } from './state.js';
import { setStatus, showFailure } from './status.js';
import { showStreamingActions, resetStreamingView } from './streaming-view.js';

export function fillMonitorPicker(monitors) {
  const list = Array.isArray(monitors) ? monitors : [];
  const cards = list.map((monitor, index) => {
    const m = isObject(monitor) ? monitor : {};
    const card = make('label', 'monitor-card');
    const radio = make('input');
    radio.type = 'radio';
    radio.name = 'monitor';
    radio.value = String(m.id);
    radio.checked = index === 0;
    let primary = TEXT.monitorOnly;
    if (list.length > 1) primary = index === 0 ? TEXT.monitorMain : TEXT.monitorNth(index + 1);
    const secondary =
      m.width > 0 && m.height > 0 ? TEXT.monitorSize(m.width, m.height) : TEXT.monitorSizeUnknown;
    const text = make('span', 'monitor-card-text');
    text.append(make('span', 'monitor-card-primary', primary), make('span', 'monitor-card-secondary', secondary));
    card.append(radio, text);
    return card;
  });
  ui.monitorList.replaceChildren(...cards);
}

export function openPicker(mode) {
  ui.monitorSelect.dataset.mode = mode;
  const switching = mode === 'switch';
  ui.streamBtn.textContent = switching ? TEXT.switchScreen : TEXT.startSharing;
  ui.monitorCancelBtn.style.display = switching ? 'block' : 'none';
  ui.monitorSelect.classList.add('visible');
}

export function closePicker() {
  ui.monitorSelect.classList.remove('visible');
  delete ui.monitorSelect.dataset.mode;
}

export async function onStreamButton() {
  const checked = ui.monitorList.querySelector('input[name="monitor"]:checked');
  if (!checked) {
    setStatus(TEXT.chooseMonitor, 'error');
    return;
  }
  const monitorId = Number.parseInt(checked.value, 10);
  const mode = ui.monitorSelect.dataset.mode === 'switch' ? 'switch' : 'start';
  closePicker();
  ui.streamBtn.disabled = true;

  const generation = session.generation;
  const current = () => session.generation === generation;

  if (mode === 'switch') {
    setStatus(TEXT.switching, 'waiting');
    try {
      await invoke('switch_monitor', { monitorId });
      if (current()) setStatus(TEXT.sharing, 'success');
    } catch (error) {
      if (current()) showFailure(TEXT.switchFailed, error);
    }
    if (current()) ui.streamBtn.disabled = false;
    return;
  }

  setStatus(TEXT.streamStarting, 'waiting');
  const started = await startStreaming({ monitorId, sessionCode: session.currentCode ?? '' }, current);
  if (started === STALE) return;
  if (started !== null) {
    showFailure(TEXT.startFailed, started.error);
    ui.streamBtn.disabled = false;
    openPicker('start');
    return;
  }
  // The stream runs from here on: "Bitir" is offered at once, not only after
  // the buffered candidates, which can take long on a loaded machine.
  showStreamingActions();
  await session.relay.ready();
  if (current()) setStatus(TEXT.sharing, 'success');
}

// The native side refused the offer. Once an offer of this stream was
// answered, the viewer's connection carries on and the failure is only shown;
// before, the viewer has no answer and never connects, so the stream ends
// (keeping the signalling, so the technician can join again) and the person
// chooses again, as after a failed start.
export function offerRefused(error) {
  showFailure(TEXT.offerFailed, error);
  if (session.offerAnswered) return;
  resetStreamingView();
  disconnectStreaming({ keepSignaling: true }).catch(() => {});
  ui.streamBtn.disabled = false;
  openPicker('start');
}

export async function onSwitchMonitor() {
  const generation = session.generation;
  const current = () => session.generation === generation;
  ui.switchMonitorBtn.disabled = true;
  try {
    await invoke('capture_backend_uses_portal');
    const monitors = current() ? await invoke('list_monitors') : null;
    if (!current()) return;
    fillMonitorPicker(monitors);
    openPicker('switch');
    ui.streamBtn.disabled = false;
  } catch (error) {
    if (current()) showFailure(TEXT.switchFailed, error);
  } finally {
    ui.switchMonitorBtn.disabled = false;
  }
}
