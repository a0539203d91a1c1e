// The status line and the two ways on it offers: a new code and reconnecting.

import { TEXT } from './texts.js';
import { ui } from './state.js';

const STATUS_STATES = ['idle', 'waiting', 'success', 'error'];

export function setStatus(text, state) {
  ui.status.textContent = text;
  ui.status.classList.remove(...STATUS_STATES);
  ui.status.classList.add(state);
}

export function showFailure(text, detail) {
  console.warn(TEXT.failureDetail(text), detail);
  setStatus(text, 'error');
}

export const showReconnect = (shown) => {
  ui.reconnectWrap.style.display = shown ? 'block' : 'none';
};
export const showNewCodeButton = (shown) => ui.newCodeBtn.classList.toggle('visible', shown);
