// The modal yes/no dialog the unattended part asks its questions with.

import { TEXT } from './texts.js';
import { make } from './helpers.js';

let openModal = null;

export function openConfirmDialog({ title, message, confirmLabel, cancelLabel, danger = false }) {
  if (openModal) openModal.close(false);
  const returnFocus = document.activeElement;

  const backdrop = make('div', 'sharer-confirm-backdrop');
  backdrop.setAttribute('role', 'dialog');
  backdrop.setAttribute('aria-modal', 'true');
  backdrop.setAttribute('aria-labelledby', 'sharer-confirm-title');
  backdrop.setAttribute('aria-describedby', 'sharer-confirm-desc');
  const card = make('div', 'sharer-confirm-card');
  const heading = make('h2', 'sharer-confirm-title', title);
  heading.id = 'sharer-confirm-title';
  const description = make('p', 'sharer-confirm-desc', message);
  description.id = 'sharer-confirm-desc';
  const row = make('div', 'btn-row');
  const cancel = make('button', 'btn btn-secondary', cancelLabel ?? TEXT.modalCancel);
  const confirm = make('button', danger ? 'btn btn-danger' : 'btn btn-primary', confirmLabel);
  cancel.type = 'button';
  confirm.type = 'button';
  row.append(cancel, confirm);
  card.append(heading, description, row);
  backdrop.append(card);
  document.body.append(backdrop);
  cancel.focus();

  return new Promise((resolve) => {
    let answered = false;
    const close = (answer) => {
      if (answered) return;
      answered = true;
      backdrop.remove();
      if (openModal && openModal.close === close) openModal = null;
      if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus();
      resolve(answer);
    };
    openModal = { close };
    backdrop.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close(false);
      } else if (event.key === 'Tab') {
        event.preventDefault();
        event.stopPropagation();
        const buttons = [cancel, confirm].filter((b) => !b.disabled);
        if (buttons.length === 0) return;
        const at = buttons.indexOf(document.activeElement);
        const step = event.shiftKey ? -1 : 1;
        const next = at === -1 ? (event.shiftKey ? buttons.length - 1 : 0) : (at + step + buttons.length) % buttons.length;
        buttons[next].focus();
      }
    });
    confirm.addEventListener('click', () => close(true));
    cancel.addEventListener('click', () => close(false));
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop) close(false);
    });
  });
}

export function closeConfirmDialog(answer) {
  if (openModal) openModal.close(answer);
}
