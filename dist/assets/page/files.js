// Files from the technician (the offer, its answer, the result) and to them.

import { invoke } from '../bridge.js';
import { TEXT } from './texts.js';
import { SHOWN_LENGTH } from './constants.js';
import { isSet, isObject, shortened } from './helpers.js';
import { ui } from './state.js';
import { setStatus, showFailure } from './status.js';

let pendingFileOfferId = null;

function sizeText(n) {
  if (!Number.isFinite(n) || n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

// Bidirectional controls in a file name reorder what follows them, so that
// "report\u202Efdp.exe" reads as a PDF; they are shown as their code points.
const BIDI_CONTROLS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
// The name is cut before its controls are spelled out: the spelling is ours.
const visibleName = (text) =>
  shortened(String(text), SHOWN_LENGTH.name).replace(
    BIDI_CONTROLS,
    (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase()}]`,
  );

export function onFileOffer(payload) {
  const p = isObject(payload) ? payload : {};
  pendingFileOfferId = isSet(p.id) ? p.id : null;
  ui.fileOfferText.textContent = TEXT.fileOffer(visibleName(p.name ?? ''), sizeText(p.size));
  ui.fileOffer.classList.add('visible');
  ui.fileOfferAccept.focus();
}

// Hides the offer and forgets it; answers the id it held, or null.
export function closeFileOffer() {
  const id = pendingFileOfferId;
  pendingFileOfferId = null;
  ui.fileOffer.classList.remove('visible');
  return id;
}

export function answerFileOffer(accept) {
  const id = closeFileOffer();
  if (id === null) return;
  if (accept) {
    invoke('accept_file', { id }).catch((error) => showFailure(TEXT.fileAcceptFailed, error));
  } else {
    invoke('reject_file', { id }).catch(() => {});
  }
}

export function onFileReceived(payload) {
  const path = isObject(payload) ? visibleName(payload.path ?? '') : '';
  setStatus(TEXT.fileReceived(path), 'success');
}

export function onFileFailed(payload) {
  const name = isObject(payload) ? visibleName(payload.name ?? '') : '';
  setStatus(TEXT.fileFailed(name), 'error');
}

export function onSendFile() {
  invoke('pick_and_send_file').catch((error) => showFailure(TEXT.sendFileFailed, error));
}
