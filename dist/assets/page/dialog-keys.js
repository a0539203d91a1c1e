// The keyboard rules of the page's dialogs: Tab stays inside, Escape answers no.

import { isDisplayed } from './helpers.js';
import { ui } from './state.js';

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function trapTab(event) {
  const dialogs = [...document.querySelectorAll('[role="dialog"]')].filter(isDisplayed);
  const trap = dialogs.at(-1);
  if (!trap) return;
  const items = [...trap.querySelectorAll(FOCUSABLE)].filter(isDisplayed);
  if (items.length === 0) return;
  const first = items[0];
  const last = items.at(-1);
  const active = document.activeElement;
  const outside = !trap.contains(active);
  if (event.shiftKey) {
    if (active === first || outside) {
      event.preventDefault();
      last.focus();
    }
  } else if (active === last || outside) {
    event.preventDefault();
    first.focus();
  }
}

function escapeTarget() {
  if (isDisplayed(ui.confirm)) return ui.decline;
  if (isDisplayed(ui.monitorSelect) && ui.monitorSelect.dataset.mode === 'switch') return ui.monitorCancelBtn;
  if (isDisplayed(ui.fileOffer)) return ui.fileOfferReject;
  if (isDisplayed(ui.stopConfirm)) return ui.stopNo;
  if (isDisplayed(ui.peerRemove)) return ui.peerRemoveNo;
  return null;
}

export function installDialogKeys() {
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Tab') {
      trapTab(event);
    } else if (event.key === 'Escape') {
      const target = escapeTarget();
      if (target) {
        event.preventDefault();
        target.click();
      }
    }
  });
}
