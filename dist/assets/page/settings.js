// The settings tab's switches and the settings store.

import { invoke, store } from '../bridge.js';
import { ui } from './state.js';

const LARGE_CODE_SIZE = '2.75rem';

async function storeGet(key) {
  try {
    return await store.get(key);
  } catch {
    return null;
  }
}

export async function storeSet(key, value) {
  await store.set(key, value);
  await store.save();
}

function applyLargeCode(on) {
  ui.code.style.fontSize = on ? LARGE_CODE_SIZE : '';
}

export async function loadSettings() {
  const largeCode = (await storeGet('largeCode')) === true;
  ui.largeCodeToggle.checked = largeCode;
  applyLargeCode(largeCode);
  const stored = (await storeGet('debugLogging')) === true;
  try {
    const gateOpen = (await invoke('get_debug_logging')) === true;
    const enabled = stored || gateOpen;
    await invoke('set_debug_logging', { enabled });
    ui.debugLogToggle.checked = enabled;
  } catch {
    // the switch keeps its markup state
  }
}

export async function onLargeCodeChanged() {
  const on = ui.largeCodeToggle.checked;
  applyLargeCode(on);
  await storeSet('largeCode', on).catch(() => {});
}

export async function onDebugLogChanged() {
  const enabled = ui.debugLogToggle.checked;
  try {
    await invoke('set_debug_logging', { enabled });
  } catch {
    return;
  }
  await storeSet('debugLogging', enabled).catch(() => {});
}
