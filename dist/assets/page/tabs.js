// The three tabs and their panels.

import { ui } from './state.js';
import { renderTrustedPeers } from './trusted.js';

function activateTab(tab, moveFocus) {
  for (const other of ui.tabs) {
    const selected = other === tab;
    other.classList.toggle('active', selected);
    other.setAttribute('aria-selected', selected ? 'true' : 'false');
    other.tabIndex = selected ? 0 : -1;
  }
  for (const panel of ui.panels) panel.classList.remove('active');
  const key = tab.dataset.panel;
  ui.panelByKey.get(key).classList.add('active');
  if (moveFocus) tab.focus();
  onPanelActivated(key);
}

function onPanelActivated(key) {
  if (key === 'settings') renderTrustedPeers();
}

export function installTabs() {
  const tabs = ui.tabs;
  for (const tab of tabs) tab.tabIndex = tab.classList.contains('active') ? 0 : -1;
  tabs.forEach((tab, index) => {
    tab.addEventListener('click', () => activateTab(tab, false));
    tab.addEventListener('keydown', (event) => {
      let target = null;
      if (event.key === 'ArrowLeft') target = tabs[(index - 1 + tabs.length) % tabs.length];
      else if (event.key === 'ArrowRight') target = tabs[(index + 1) % tabs.length];
      else if (event.key === 'Home') target = tabs[0];
      else if (event.key === 'End') target = tabs[tabs.length - 1];
      if (!target) return;
      event.preventDefault();
      activateTab(target, true);
    });
  });
}
