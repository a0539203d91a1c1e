// The trusted technicians: the stored list, its rendering and removing one.

import { store } from '../bridge.js';
import { TEXT } from './texts.js';
import { SHOWN_LENGTH } from './constants.js';
import { isObject, isNonBlankText, shortened, make } from './helpers.js';
import { ui } from './state.js';
import { storeSet } from './settings.js';

async function readTrustedPeers() {
  const list = await store.get('trustedPeers');
  return Array.isArray(list) ? list : [];
}

const hasPrefix = (entry, prefix) => isObject(entry) && entry.ipPrefix === prefix;

export async function isTrustedPeer(prefix) {
  try {
    return (await readTrustedPeers()).some((entry) => hasPrefix(entry, prefix));
  } catch {
    return false;
  }
}

// Throws on store failures so that an acceptance can show its own failure.
export async function addTrustedPeer(prefix, label) {
  const list = await readTrustedPeers();
  if (!list.some((entry) => hasPrefix(entry, prefix))) {
    list.push({ ipPrefix: prefix, label, addedAt: Date.now() });
  }
  await storeSet('trustedPeers', list);
  await renderTrustedPeers();
}

async function removeTrustedPeer(prefix) {
  const list = (await readTrustedPeers()).filter((entry) => !hasPrefix(entry, prefix));
  await storeSet('trustedPeers', list);
  await renderTrustedPeers();
}

export async function renderTrustedPeers() {
  let list;
  try {
    list = await readTrustedPeers();
  } catch {
    list = [];
  }
  const entries = list.filter(isObject);
  if (entries.length === 0) {
    ui.trustedList.replaceChildren(make('li', 'trusted-empty', TEXT.trustedEmpty));
    return;
  }
  ui.trustedList.replaceChildren(
    ...entries.map((entry) => {
      const prefix = String(entry.ipPrefix ?? '');
      const shownPrefix = shortened(prefix, SHOWN_LENGTH.prefix);
      const label = isNonBlankText(entry.label) ? entry.label : TEXT.trustedUnknownLabel;
      const item = make('li', 'trusted-peer-item');
      const text = make('div', 'trusted-peer-label');
      text.append(make('span', 'trusted-peer-alias', label), make('span', 'trusted-peer-ip', shownPrefix));
      const remove = make('button', 'btn-remove-peer', TEXT.trustedRemove);
      remove.type = 'button';
      remove.setAttribute('aria-label', TEXT.trustedRemoveLabel(label, shownPrefix));
      remove.addEventListener('click', () => askRemoveTrustedPeer(prefix, label, shownPrefix));
      item.append(text, remove);
      return item;
    }),
  );
}

const removal = { prefix: null, returnFocus: null };

function askRemoveTrustedPeer(prefix, label, shownPrefix) {
  removal.prefix = prefix;
  removal.returnFocus = document.activeElement;
  ui.peerRemoveText.textContent = TEXT.trustedRemoveQuestion(label, shownPrefix);
  ui.peerRemove.classList.add('visible');
  ui.peerRemoveNo.focus();
}

export function closeRemoval() {
  ui.peerRemove.classList.remove('visible');
  const target = removal.returnFocus;
  removal.returnFocus = null;
  if (target instanceof HTMLElement && target.isConnected) target.focus();
}

export function onRemoveConfirmed() {
  const prefix = removal.prefix;
  removal.prefix = null;
  closeRemoval();
  if (prefix !== null) removeTrustedPeer(prefix).catch(() => {});
}
