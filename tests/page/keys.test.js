// Keyboard: the Tab trap of the dialogs, Escape's order of precedence, the tab
// list with its roving tab index, and the keyboard focus outline.

import assert from 'node:assert/strict';
import { pageTest, withCode, startStream } from './harness.js';

const press = async (page, key) => {
  await page.page.keyboard.press(key);
  await page.settled();
};

pageTest('Tab is trapped in the file offer', async (page) => {
  await page.emit('file-offer', { id: 'f', name: 'f', size: 1, mime: 'x' });
  assert.equal(await page.focusedId(), 'file-offer-accept');
  await press(page, 'Tab');
  assert.equal(await page.focusedId(), 'file-offer-reject');
  await press(page, 'Tab');
  assert.equal(await page.focusedId(), 'file-offer-accept', 'Tab from "Reddet" returns to "Kabul et"');
  await press(page, 'Shift+Tab');
  assert.equal(await page.focusedId(), 'file-offer-reject', 'Shift+Tab from "Kabul et" goes to "Reddet"');

  // From outside the trap, Tab enters at the first and Shift+Tab at the last.
  await page.page.evaluate(() => document.getElementById('tab-main').focus());
  await press(page, 'Tab');
  assert.equal(await page.focusedId(), 'file-offer-accept');
  await page.page.evaluate(() => document.getElementById('tab-main').focus());
  await press(page, 'Shift+Tab');
  assert.equal(await page.focusedId(), 'file-offer-reject');
});

pageTest('the request dialog traps its checkbox and both buttons', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: '203.0.113', country: 'DE' });
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await press(page, 'Tab');
    seen.push(await page.focusedId());
  }
  assert.deepEqual(seen, ['remember-peer', 'accept', 'decline', 'remember-peer']);
});

pageTest('with the request dialog and the modal shown, Tab stays in the modal', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: '203.0.113', country: 'DE' });
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 4 });
  const labels = [];
  for (let i = 0; i < 4; i++) {
    labels.push(await page.page.evaluate(() => document.activeElement.textContent));
    await press(page, 'Tab');
  }
  assert.deepEqual(labels, ['Ablehnen', 'Erlauben', 'Ablehnen', 'Erlauben']);
  await press(page, 'Shift+Tab');
  assert.equal(await page.page.evaluate(() => document.activeElement.textContent), 'Erlauben');

  // Escape in the modal refuses it and leaves the request dialog alone.
  await page.clearCalls();
  await press(page, 'Escape');
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['unattended_confirm', { confirmId: 4, accepted: false }],
  ]);
  assert.ok(await page.displayed('#confirm'));
  assert.equal(await page.focusedId(), 'decline', 'the focus went back to where it was');
});

pageTest('Escape order: request, file offer, stop dialog', async (page) => {
  await startStream(page);
  await page.page.click('#stop-streaming-btn');
  await page.emit('file-offer', { id: 'f', name: 'f', size: 1, mime: 'x' });
  await page.clearCalls();

  await press(page, 'Escape');
  assert.equal(await page.displayed('#file-offer-dialog'), false);
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [['reject_file', { id: 'f' }]]);
  assert.ok(await page.displayed('#stop-confirm'), 'the stop dialog is untouched');

  await press(page, 'Escape');
  assert.equal(await page.displayed('#stop-confirm'), false);
  assert.ok(await page.displayed('#streaming-actions'));

  // A request ends the stream and closes its dialogs; Escape answers the
  // request before an offer that came after it (the declined request's new
  // session then closes the offer without an answer).
  await page.emit('peer-joined', { ipPrefix: '198.51.100', country: 'DE' });
  await page.emit('file-offer', { id: 'g', name: 'g', size: 1, mime: 'x' });
  await page.clearCalls();
  await press(page, 'Escape');
  assert.equal(await page.displayed('#confirm'), false);
  assert.deepEqual((await page.commands()).map((c) => c.cmd), ['confirm_peer', 'disconnect_streaming', 'start_signaling']);
  assert.deepEqual((await page.commands('confirm_peer')).map((c) => c.args), [{ accepted: false }]);
  assert.equal(await page.displayed('#file-offer-dialog'), false);

  await page.clearCalls();
  await press(page, 'Escape');
  assert.deepEqual(await page.commands(), [], 'nothing left to close');
});

pageTest('Escape on the stop dialog returns to "Bitir" and keeps the stream', async (page) => {
  await startStream(page);
  await page.page.click('#stop-streaming-btn');
  await page.clearCalls();
  await press(page, 'Escape');
  assert.equal(await page.displayed('#stop-confirm'), false);
  assert.equal(await page.focusedId(), 'stop-streaming-btn');
  assert.deepEqual(await page.commands(), []);
  assert.ok(await page.displayed('#streaming-actions'));
});

pageTest('Escape closes the removal dialog', { store: { trustedPeers: [{ ipPrefix: '10.0.0', label: 'A', addedAt: 1 }] } }, async (page) => {
  await page.page.click('#tab-settings');
  await page.settled();
  await page.page.click('.btn-remove-peer');
  assert.ok(await page.displayed('#peer-remove-confirm'));
  assert.equal(await page.focusedId(), 'peer-remove-confirm-no');
  await press(page, 'Escape');
  assert.equal(await page.displayed('#peer-remove-confirm'), false);
  assert.equal(await page.page.evaluate(() => document.activeElement.className), 'btn-remove-peer');
  assert.equal((await page.store('trustedPeers')).length, 1);
});

const tabState = (page) =>
  page.page.evaluate(() =>
    [...document.querySelectorAll('.tab-btn')].map((t) => [
      t.id,
      t.tabIndex,
      t.getAttribute('aria-selected'),
      t.classList.contains('active'),
      document.getElementById(t.getAttribute('aria-controls')).getClientRects().length > 0,
    ]),
  );

pageTest('tab list: roving tab index and arrow keys', async (page) => {
  assert.deepEqual(await tabState(page), [
    ['tab-main', 0, 'true', true, true],
    ['tab-settings', -1, 'false', false, false],
    ['tab-about', -1, 'false', false, false],
  ]);
  // From the top of the page Tab reaches only the selected tab.
  await page.page.evaluate(() => document.activeElement.blur());
  await press(page, 'Tab');
  assert.equal(await page.focusedId(), 'tab-main');
  await press(page, 'Tab');
  assert.equal(await page.focusedId(), 'copy-btn');

  await page.page.focus('#tab-main');
  await press(page, 'ArrowLeft');
  assert.equal(await page.focusedId(), 'tab-about', 'ArrowLeft wraps to the last');
  assert.deepEqual((await tabState(page))[2], ['tab-about', 0, 'true', true, true]);
  await press(page, 'ArrowRight');
  assert.equal(await page.focusedId(), 'tab-main', 'ArrowRight on "Hakkında" wraps to "Paylaş"');
  await press(page, 'End');
  assert.equal(await page.focusedId(), 'tab-about');
  await press(page, 'Home');
  assert.equal(await page.focusedId(), 'tab-main');
  await press(page, 'ArrowRight');
  assert.deepEqual(await tabState(page), [
    ['tab-main', -1, 'false', false, false],
    ['tab-settings', 0, 'true', true, true],
    ['tab-about', -1, 'false', false, false],
  ]);
  // Other keys are left alone.
  await press(page, 'ArrowDown');
  assert.equal(await page.focusedId(), 'tab-settings');
});

pageTest('keyboard focus shows the brand outline', async (page) => {
  await page.page.evaluate(() => document.activeElement.blur());
  await press(page, 'Tab');
  const outline = await page.page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
  });
  assert.deepEqual(outline, ['solid', '2px', 'rgb(255, 75, 48)', '2px']);
});
