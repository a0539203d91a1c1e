// The join request: its text (country names, trusted technicians), focus,
// acceptance with the monitor picker, refusal, and answers that come too late.

import assert from 'node:assert/strict';
import { pageTest, withCode, START_TIME } from './harness.js';

const PREFIX = '203.0.113';

const dialogState = (page) =>
  page.page.evaluate(() => ({
    shown: document.getElementById('confirm').classList.contains('visible'),
    text: document.getElementById('confirm-text').textContent,
    remember: document.getElementById('remember-peer').checked,
    focused: document.activeElement.id,
    acceptDisabled: document.getElementById('accept').disabled,
    declineDisabled: document.getElementById('decline').disabled,
  }));

pageTest('request text by country code', async (page) => {
  await withCode(page);
  for (const [country, expected] of [
    ['DE', `Bağlantı isteği: Almanya · ${PREFIX}`],
    ['de', `Bağlantı isteği: Almanya · ${PREFIX}`],
    ['TR', `Bağlantı isteği: Türkiye · ${PREFIX}`],
    ['ZZ', `Bağlantı isteği: ZZ · ${PREFIX}`],
    ['XX', `Bağlantı isteği: XX · ${PREFIX}`],
    ['', `Bağlantı isteği: ${PREFIX}`],
    ['DEU', `Bağlantı isteği: ${PREFIX}`],
    ['D1', `Bağlantı isteği: ${PREFIX}`],
    [null, `Bağlantı isteği: ${PREFIX}`],
  ]) {
    await page.emit('peer-joined', { ipPrefix: PREFIX, country });
    assert.equal((await dialogState(page)).text, expected, `country ${JSON.stringify(country)}`);
  }
});

pageTest('a request stops the countdown and focuses "Reddet"', async (page) => {
  await withCode(page, '100 200 300', 600);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  const state = await dialogState(page);
  assert.deepEqual(
    { shown: state.shown, remember: state.remember, focused: state.focused, disabled: state.acceptDisabled },
    { shown: true, remember: false, focused: 'decline', disabled: false },
  );
  assert.equal(await page.displayed('#new-code-btn'), false);
  assert.equal(await page.text('code-expiry'), '');
  await page.page.clock.runFor(3000);
  assert.equal(await page.text('code-expiry'), '', 'no countdown while the request is shown');
});

pageTest(
  'a trusted technician is named and the box is ticked',
  { store: { trustedPeers: [{ ipPrefix: PREFIX, label: 'Teknisyen', addedAt: 1 }] } },
  async (page) => {
    await withCode(page);
    await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'de' });
    const state = await dialogState(page);
    assert.equal(state.text, `Bağlantı isteği: Almanya · ${PREFIX} · tanınan teknisyen (önceki bağlantı)`);
    assert.equal(state.remember, true);

    // Only the exact same prefix is trusted.
    await page.emit('peer-joined', { ipPrefix: `${PREFIX}.0`, country: '' });
    assert.deepEqual(
      [(await dialogState(page)).text, (await dialogState(page)).remember],
      [`Bağlantı isteği: ${PREFIX}.0`, false],
    );
  },
);

pageTest('accepting opens the monitor picker and remembers the technician', async (page) => {
  await withCode(page, '321 654 987', 600);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.check('#remember-peer');
  await page.clearCalls();
  await page.page.click('#accept');
  await page.settled();

  assert.deepEqual(
    (await page.commands()).map((c) => [c.cmd, c.args]),
    [
      ['confirm_peer', { accepted: true }],
      ['capture_backend_uses_portal', {}],
      ['list_monitors', {}],
    ],
  );
  assert.equal((await dialogState(page)).shown, false);
  assert.equal((await dialogState(page)).remember, false);
  assert.deepEqual(await page.status(), {
    text: 'Bağlantı kabul edildi — paylaşılacak ekranı seçin…',
    state: 'waiting',
  });
  assert.deepEqual(await page.store('trustedPeers'), [{ ipPrefix: PREFIX, label: 'Teknisyen', addedAt: START_TIME }]);

  const picker = await page.page.evaluate(() => ({
    shown: document.getElementById('monitor-select').classList.contains('visible'),
    button: document.getElementById('stream-btn').textContent,
    cancelShown: document.getElementById('monitor-cancel-btn').getClientRects().length > 0,
    cards: [...document.querySelectorAll('#monitor-list .monitor-card')].map((card) => ({
      value: card.querySelector('input[name="monitor"]').value,
      checked: card.querySelector('input').checked,
      primary: card.querySelector('.monitor-card-primary').textContent,
      secondary: card.querySelector('.monitor-card-secondary').textContent,
    })),
  }));
  assert.deepEqual(picker, {
    shown: true,
    button: 'Paylaşımı başlat',
    cancelShown: false,
    cards: [
      { value: '0', checked: true, primary: 'Ana vodar', secondary: '1920 × 1080' },
      { value: '1', checked: false, primary: 'Vodar 2', secondary: '1280 × 1024' },
    ],
  });

  // Escape does nothing to the picker in start mode.
  await page.page.keyboard.press('Escape');
  assert.ok(await page.hasClass('monitor-select', 'visible'));

  await page.page.click('#monitor-list .monitor-card:nth-child(2)');
  await page.page.click('#stream-btn');
  await page.settled();
  assert.deepEqual((await page.commands('start_streaming'))[0].args, { monitorId: 1, sessionCode: '321 654 987' });
  assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
  assert.ok(await page.displayed('#stop-streaming-btn'));
  assert.equal(await page.displayed('#howto-card'), false);
  assert.equal(await page.displayed('#monitor-select'), false);
});

pageTest('accepting the same prefix twice keeps the first entry', async (page) => {
  await withCode(page);
  for (let round = 0; round < 2; round++) {
    await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
    assert.equal((await dialogState(page)).remember, round === 1, 'ticked when already trusted');
    await page.page.check('#remember-peer');
    await page.page.click('#accept');
    await page.settled();
    await page.page.clock.runFor(5000);
  }
  assert.deepEqual(await page.store('trustedPeers'), [{ ipPrefix: PREFIX, label: 'Teknisyen', addedAt: START_TIME }]);
});

pageTest('an empty prefix is never remembered but still counts as an open request', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: '', country: 'DE' });
  assert.equal((await dialogState(page)).text, 'Bağlantı isteği: Almanya · ');
  await page.page.check('#remember-peer');
  await page.page.click('#accept');
  await page.settled();
  assert.ok(await page.hasClass('monitor-select', 'visible'), 'the accepted request went on to the picker');
  assert.equal(await page.store('trustedPeers'), null);
});

pageTest('picker cards: one monitor, unknown sizes', async (page) => {
  await page.set('list_monitors', { value: [{ id: 7, title: 'X', x: 0, y: 0, width: 0, height: 900 }] });
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
  const cards = await page.page.evaluate(() =>
    [...document.querySelectorAll('.monitor-card')].map((c) => [
      c.querySelector('input').value,
      c.querySelector('.monitor-card-primary').textContent,
      c.querySelector('.monitor-card-secondary').textContent,
    ]),
  );
  assert.deepEqual(cards, [['7', 'Vodar', 'Bilinmeyen boyut']]);
});

pageTest('an empty monitor list asks for a choice', async (page) => {
  await page.set('list_monitors', { value: [] });
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
  await page.clearCalls();
  await page.page.click('#stream-btn');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Lütfen bir vodar seçin.', state: 'error' });
  assert.deepEqual(await page.commands(), []);
});

pageTest('a failed start reopens the picker; without a code the session code is empty', async (page) => {
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
  await page.once('start_streaming', { error: 'ein Stream läuft bereits' });
  await page.page.click('#stream-btn');
  await page.settled();
  assert.deepEqual((await page.commands('start_streaming'))[0].args, { monitorId: 0, sessionCode: '' });
  assert.deepEqual(await page.status(), { text: 'Paylaşım başlatılamadı. Lütfen yeniden deneyin.', state: 'error' });
  assert.ok(await page.hasClass('monitor-select', 'visible'));
  assert.equal(await page.page.evaluate(() => document.getElementById('stream-btn').disabled), false);
});

pageTest('a failed acceptance shows its text and enables both buttons', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.once('confirm_peer', { error: 'no pending viewer' });
  await page.page.click('#accept');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Bağlantı kabul edilemedi. Lütfen yeniden deneyin.', state: 'error' });
  const state = await dialogState(page);
  assert.deepEqual([state.shown, state.acceptDisabled, state.declineDisabled], [true, false, false]);
  assert.equal((await page.commands('list_monitors')).length, 0);
});

pageTest('declining answers false and starts a new session', async (page) => {
  await page.untilCommand('start_signaling');
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.clearCalls();
  await page.set('start_signaling', { defer: true });
  await page.page.click('#decline');
  await page.settled();
  assert.equal((await dialogState(page)).shown, false);
  assert.deepEqual(await page.status(), { text: 'Reddedildi. Yeni kod alınıyor…', state: 'waiting' });
  assert.deepEqual(
    (await page.commands()).map((c) => [c.cmd, c.args]),
    [
      ['confirm_peer', { accepted: false }],
      ['disconnect_streaming', {}],
      ['start_signaling', {}],
    ],
  );
  await page.settle('start_signaling', { error: 'connect failed: x' });
  assert.deepEqual(await page.status(), { text: 'Yeni kod alınamadı. Lütfen yeniden deneyin.', state: 'error' });
  assert.ok(await page.displayed('#reconnect-btn'));
});

pageTest('a bye while the request is shown keeps the code and resumes the countdown', async (page) => {
  await withCode(page, '700 800 900', 120);
  await page.page.clock.runFor(10_000);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.clock.runFor(20_000);
  await page.clearCalls();
  await page.emit('relay', { payload: { kind: 'bye' } });
  assert.equal((await dialogState(page)).shown, false);
  assert.deepEqual(await page.status(), { text: 'Teknisyen isteği iptal etti — kod hâlâ geçerli.', state: 'idle' });
  assert.equal(await page.text('code'), '700 800 900');
  assert.ok(await page.displayed('#new-code-btn'));
  assert.equal(await page.text('code-expiry'), 'Kalan süre 1:30', 'resumed from the deadline set on arrival');
  assert.deepEqual(await page.commands(), [], 'no disconnect for a request that was never accepted');
});

pageTest('an acceptance answered after a bye is not acted on', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.set('confirm_peer', { defer: true });
  await page.page.click('#accept');
  await page.settled();
  await page.emit('relay', { payload: { kind: 'bye' } });
  await page.settle('confirm_peer', { value: null });
  assert.deepEqual(await page.status(), { text: 'Teknisyen isteği iptal etti — kod hâlâ geçerli.', state: 'idle' });
  assert.equal((await page.commands('capture_backend_uses_portal')).length, 0);
  assert.equal((await page.commands('list_monitors')).length, 0);
  assert.equal(await page.hasClass('monitor-select', 'visible'), false);

  // A refusal that arrives late is not shown either.
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
  await page.emit('disconnected', { reason: 'no pong for 30 s' });
  await page.settle('confirm_peer', { error: 'signaling closed' });
  assert.equal((await page.status()).text, 'Sunucu bağlantısı koptu — sunucu yanıt vermiyor.');
});

pageTest('a request arriving during a stream ends the old stream first', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
  await page.page.click('#stream-btn');
  await page.settled();
  await page.clearCalls();
  await page.emit('peer-joined', { ipPrefix: '198.51.100', country: 'FR' });
  assert.deepEqual(
    (await page.commands()).map((c) => [c.cmd, c.args]),
    [['disconnect_streaming', { keepSignaling: true }]],
  );
  assert.equal(await page.displayed('#streaming-actions'), false);
  assert.equal((await dialogState(page)).text, 'Bağlantı isteği: Fransa · 198.51.100');
});
