// Unattended sessions on the page: the German confirmation, its expiry and
// withdrawal, the card texts, the stream on monitor 0 with its own relay
// buffer, and the mode re-check that moves the status line between the modes.

import assert from 'node:assert/strict';
import { pageTest } from './harness.js';

const card = (page) => page.text('unattended-status');
const modal = (page) =>
  page.page.evaluate(() => {
    const backdrop = document.querySelector('.sharer-confirm-backdrop');
    if (!backdrop) return null;
    return {
      role: backdrop.getAttribute('role'),
      modal: backdrop.getAttribute('aria-modal'),
      title: document.getElementById('sharer-confirm-title').textContent,
      message: document.getElementById('sharer-confirm-desc').textContent,
      buttons: [...backdrop.querySelectorAll('button')].map((b) => b.textContent),
      focused: document.activeElement.textContent,
      count: document.querySelectorAll('.sharer-confirm-backdrop').length,
    };
  });
const confirmCalls = async (page) => (await page.commands('unattended_confirm')).map((c) => c.args);
const clickModal = (page, label) => page.page.click(`.sharer-confirm-backdrop button:text-is("${label}")`);

pageTest('needs-confirm opens the German confirmation; both answers are sent', async (page) => {
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 7 });
  assert.deepEqual(await modal(page), {
    role: 'dialog',
    modal: 'true',
    title: 'Fernzugriff erlauben?',
    message:
      'Jemand möchte auf diesen Bildschirm zugreifen und hat das richtige Geräte-Passwort eingegeben. Wer es ist, kann Tuvra nicht feststellen. Ohne Antwort wird der Zugriff nach 60 Sekunden automatisch abgelehnt.',
    buttons: ['Ablehnen', 'Erlauben'],
    focused: 'Ablehnen',
    count: 1,
  });
  await clickModal(page, 'Erlauben');
  await page.settled();
  assert.equal(await modal(page), null);
  assert.deepEqual(await confirmCalls(page), [{ confirmId: 7, accepted: true }]);

  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 8 });
  await clickModal(page, 'Ablehnen');
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 9 });
  await page.page.mouse.click(5, 5); // on the backdrop, outside the card
  await page.settled();
  assert.deepEqual(await confirmCalls(page), [
    { confirmId: 7, accepted: true },
    { confirmId: 8, accepted: false },
    { confirmId: 9, accepted: false },
  ]);
  assert.equal(await page.text('unattended-status'), '', 'the card status is unchanged');
});

pageTest('a second needs-confirm refuses the first', async (page) => {
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 1 });
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 2 });
  assert.equal((await modal(page)).count, 1);
  assert.deepEqual(await confirmCalls(page), [{ confirmId: 1, accepted: false }]);
  await clickModal(page, 'Erlauben');
  await page.settled();
  assert.deepEqual(await confirmCalls(page), [
    { confirmId: 1, accepted: false },
    { confirmId: 2, accepted: true },
  ]);
});

pageTest('needs-confirm without an id does nothing', async (page) => {
  await page.emit('unattended-event', { kind: 'needs-confirm' });
  assert.equal(await modal(page), null);
});

pageTest('confirm-expired closes only the open confirmation', async (page) => {
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 5 });
  await page.emit('unattended-event', { kind: 'confirm-expired', confirmId: 6 });
  assert.ok(await modal(page), 'another id changes nothing');
  assert.equal(await card(page), '');
  assert.deepEqual(await confirmCalls(page), []);

  await page.emit('unattended-event', { kind: 'confirm-expired', confirmId: 5 });
  assert.equal(await modal(page), null);
  assert.equal(await card(page), 'Zugriffsanfrage abgelaufen — automatisch abgelehnt.');
  assert.deepEqual(await confirmCalls(page), [{ confirmId: 5, accepted: false }]);
});

pageTest('the technician\'s bye withdraws an open confirmation without an answer', async (page) => {
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 11 });
  await page.clearCalls();
  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'bye' } });
  assert.equal(await modal(page), null);
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['disconnect_streaming', { keepSignaling: true }],
  ]);
  assert.equal(await card(page), 'Zugriffsanfrage zurückgezogen — der Helfer hat abgebrochen.');

  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'bye' } });
  assert.equal(await card(page), 'Teknisyen bağlantıyı kesti.');
});

pageTest('card texts of the connection events', async (page) => {
  for (const [payload, text] of [
    [{ kind: 'connected', deviceId: 'dev-9' }, 'Verbunden (dev-9)'],
    [{ kind: 'connected', deviceId: '' }, 'Verbunden ()'],
    [{ kind: 'disconnected' }, 'Getrennt — Verbindung wird neu aufgebaut…'],
    [{ kind: 'reconnecting', after_ms: 1500, attempt: 3 }, 'Neuer Verbindungsversuch in 2 s (Versuch 3)'],
    [{ kind: 'reconnecting', after_ms: 1499, attempt: 0 }, 'Neuer Verbindungsversuch in 1 s (Versuch 0)'],
    [{ kind: 'reconnecting' }, 'Neuer Verbindungsversuch in 0 s (Versuch ?)'],
    [{ kind: 'locked-out' }, 'Zu viele Fehlversuche — Zugriff für 1 Stunde gesperrt.'],
    [{ kind: 'revoked' }, 'Zugriff widerrufen — bitte Gerät erneut koppeln.'],
    [{ kind: 'superseded' }, 'Eine andere Instanz hat übernommen.'],
  ]) {
    await page.emit('unattended-event', payload);
    assert.equal(await card(page), text, JSON.stringify(payload));
  }
  await page.emit('unattended-event', { kind: 'something-new' });
  assert.equal(await card(page), 'Eine andere Instanz hat übernommen.');
});

pageTest('peer-joined streams monitor 0; the offer waits for the start', async (page) => {
  await page.untilCommand('start_signaling');
  await page.clearCalls();
  await page.set('start_streaming', { defer: true });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  assert.equal(await card(page), 'Teknisyen bağlandı');
  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'sdp', sdp: { type: 'offer', sdp: 'u-offer' } } });
  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'ice', candidate: { candidate: 'candidate:9' } } });
  // An ad-hoc relay message does not reach the unattended buffer.
  await page.emit('relay', { payload: { kind: 'sdp', sdp: { type: 'offer', sdp: 'adhoc-offer' } } });
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['start_streaming', { monitorId: 0, sessionCode: '' }],
  ]);
  assert.equal(await page.displayed('#monitor-select'), false, 'no picker');

  await page.settle('start_streaming', { value: null });
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['start_streaming', { monitorId: 0, sessionCode: '' }],
    ['receive_offer', { sdp: 'u-offer' }],
    ['receive_ice_candidate', { candidate: 'candidate:9', sdpMid: null, sdpMlineIndex: null, usernameFragment: null }],
  ]);

  // A second peer-joined while the buffer is active ends the old stream first.
  await page.clearCalls();
  await page.set('start_streaming', { value: null });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['disconnect_streaming', { keepSignaling: true }],
    ['start_streaming', { monitorId: 0, sessionCode: '' }],
  ]);

  // Revoked during a session ends it.
  await page.clearCalls();
  await page.emit('unattended-event', { kind: 'revoked' });
  assert.equal(await card(page), 'Zugriff widerrufen — Sitzung beendet, bitte Gerät erneut koppeln.');
  assert.deepEqual((await page.commands('disconnect_streaming')).map((c) => c.args), [{ keepSignaling: true }]);
});

// A technician who leaves and joins again: the new stream starts only once
// the teardown of the old one has answered.
pageTest('an unattended start waits for the teardown of the bye before it', async (page) => {
  await page.untilCommand('start_signaling');
  await page.emit('unattended-event', { kind: 'peer-joined' });
  await page.set('disconnect_streaming', { defer: true });
  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'bye' } });
  await page.clearCalls();
  await page.emit('unattended-event', { kind: 'peer-joined' });
  assert.deepEqual((await page.commands()).map((c) => c.cmd), [], 'no start while the teardown runs');

  await page.settle('disconnect_streaming', { error: 'teardown ran out of time' });
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['start_streaming', { monitorId: 0, sessionCode: '' }],
  ]);
  assert.equal(await card(page), 'Teknisyen bağlandı');
});

pageTest('a failed unattended start writes its error into the card', async (page) => {
  await page.set('start_streaming', { error: 'capture: no monitor' });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  assert.equal(await card(page), 'Fehler beim Streamen: capture: no monitor');
  await page.set('start_streaming', { error: '  ' });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  assert.equal(await card(page), 'Fehler beim Streamen: Bilinmeyen hata');

  await page.set('start_streaming', { value: null });
  await page.set('receive_offer', { error: 'bad sdp' });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'sdp', sdp: { sdp: 'x' } } });
  assert.equal(await card(page), 'Fehler beim Verbindungsaufbau: bad sdp');
});

pageTest('"streaming-failed" also resets the unattended buffer', async (page) => {
  await page.emit('unattended-event', { kind: 'peer-joined' });
  await page.emit('streaming-failed', { reason: 'encode' });
  assert.equal(await card(page), 'Übertragung unterbrochen — bereit für neue Verbindung.');
  assert.equal((await page.status()).text, 'Vodar görüntüsü işlenemedi — paylaşım bitti. Lütfen yeniden paylaşın.');
  await page.clearCalls();
  await page.emit('unattended-event', { kind: 'peer-joined' });
  assert.deepEqual((await page.commands()).map((c) => c.cmd), ['start_streaming'], 'no activity left to end');
});

pageTest('switching to unattended mode ends the ad-hoc session and shows the summary', async (page) => {
  await page.untilCommand('start_signaling');
  await page.emit('code-assigned', { code: '1 2 3', expiresInSec: 600 });
  await page.set('unattended_get_mode', { value: 'unattended' });
  await page.clearCalls();
  await page.emit('unattended-event', { kind: 'connected' });
  await page.until(
    () => document.getElementById('status').textContent.startsWith('Unattended'),
    null,
    'the unattended summary',
  );
  assert.deepEqual(await page.status(), {
    text: 'Unattended-Modus — Gerät noch nicht gekoppelt. Bitte in den Einstellungen koppeln.',
    state: 'idle',
  });
  assert.equal(await page.text('code'), '— — —');
  assert.deepEqual((await page.commands('disconnect_streaming')).map((c) => c.args), [{}]);
  // The stop event of that disconnect does not speak over the summary.
  await page.emit('streaming-stopped', { keepSignaling: false });
  assert.equal((await page.status()).text.startsWith('Unattended'), true);
});

pageTest(
  'leaving unattended mode starts an ad-hoc session',
  { answers: { unattended_get_mode: { value: 'unattended' } } },
  async (page) => {
    await page.until(() => document.getElementById('status').textContent.startsWith('Unattended'), null, 'summary');
    await page.set('unattended_get_mode', { value: 'adhoc' });
    await page.set('start_signaling', { defer: true });
    await page.clearCalls();
    await page.emit('unattended-event', { kind: 'superseded' });
    assert.deepEqual(await page.status(), { text: 'Yeni kod alınıyor…', state: 'waiting' });
    assert.deepEqual(
      (await page.commands()).map((c) => c.cmd).filter((n) => n !== 'unattended_get_mode'),
      ['disconnect_streaming', 'start_signaling'],
    );
    await page.settle('start_signaling', { error: 'connect failed: x' });
    assert.deepEqual(await page.status(), { text: 'Yeni kod alınamadı. Lütfen yeniden deneyin.', state: 'error' });
    assert.ok(await page.displayed('#reconnect-btn'));
  },
);
