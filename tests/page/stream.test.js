// The running session: relayed offer and candidates, ICE health with its grace
// timer, lost signalling, failed and stopped streams, the person's stop and the
// monitor switch.

import assert from 'node:assert/strict';
import { pageTest, withCode, startStream } from './harness.js';

const PREFIX = '203.0.113';
const sdp = (text) => ({ payload: { kind: 'sdp', sdp: { type: 'offer', sdp: text } } });
const ice = (candidate) => ({ payload: { kind: 'ice', candidate } });

async function acceptRequest(page) {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
}

const relayDeliveries = async (page) =>
  (await page.commands())
    .filter((c) => c.cmd === 'receive_offer' || c.cmd === 'receive_ice_candidate')
    .map((c) => (c.cmd === 'receive_offer' ? ['offer', c.args.sdp] : ['ice', c.args.candidate]));

pageTest('relayed offer and candidates wait for the stream, latest offer first', async (page) => {
  await acceptRequest(page);
  await page.set('start_streaming', { defer: true });
  await page.page.click('#stream-btn');
  await page.settled();

  await page.emit('relay', sdp('offer-1'));
  await page.emit('relay', ice({ candidate: 'candidate:1', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' }));
  await page.emit('relay', ice({ candidate: 'candidate:2', sdpMid: '0', sdpMLineIndex: 0 }));
  await page.emit('relay', sdp('offer-2'));
  await page.emit('relay', ice({ sdpMid: '0' }));
  assert.deepEqual(await relayDeliveries(page), [], 'nothing reaches the native side before the start');

  await page.settle('start_streaming', { value: null });
  assert.deepEqual(await relayDeliveries(page), [
    ['offer', 'offer-2'],
    ['ice', 'candidate:1'],
    ['ice', 'candidate:2'],
    ['ice', ''],
  ]);
  const args = (await page.commands('receive_ice_candidate')).map((c) => c.args);
  assert.deepEqual(args, [
    { candidate: 'candidate:1', sdpMid: '0', sdpMlineIndex: 0, usernameFragment: 'u' },
    { candidate: 'candidate:2', sdpMid: '0', sdpMlineIndex: 0, usernameFragment: null },
    { candidate: '', sdpMid: '0', sdpMlineIndex: null, usernameFragment: null },
  ]);
  assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });

  // Once streaming, relayed messages go out at once.
  await page.emit('relay', ice({ candidate: 'candidate:3', sdpMLineIndex: 1 }));
  assert.deepEqual((await relayDeliveries(page)).at(-1), ['ice', 'candidate:3']);
});

pageTest('candidates relayed during delivery go out at once', async (page) => {
  await acceptRequest(page);
  await page.emit('relay', sdp('offer'));
  await page.emit('relay', ice({ candidate: 'candidate:old' }));
  await page.set('receive_offer', { defer: true });
  await page.page.click('#stream-btn');
  await page.settled();
  await page.emit('relay', ice({ candidate: 'candidate:new' }));
  await page.settle('receive_offer', { value: null });
  assert.deepEqual(await relayDeliveries(page), [
    ['offer', 'offer'],
    ['ice', 'candidate:new'],
    ['ice', 'candidate:old'],
  ]);
});

// Without an answer the viewer never connects: a refused offer ends the
// stream, keeps its text, and offers the start again. [how the offer comes,
// what the page does to have it delivered]
const REFUSED_OFFERS = [
  [
    'held until the start',
    async (page) => {
      await page.emit('relay', sdp('bad'));
      await page.emit('relay', ice({ candidate: 'candidate:held' }));
      await page.set('receive_offer', { defer: true });
      await page.page.click('#stream-btn');
      await page.settled();
      await watchStatus(page);
      await page.settle('receive_offer', { error: 'parse error' });
    },
  ],
  [
    'after the start',
    async (page) => {
      await page.page.click('#stream-btn');
      await page.settled();
      await watchStatus(page);
      await page.set('receive_offer', { error: 'parse error' });
      await page.emit('relay', sdp('bad'));
    },
  ],
];

// Records every text the status line shows from now on.
const watchStatus = (page) =>
  page.page.evaluate(() => {
    window.statusTexts = [];
    const status = document.getElementById('status');
    new MutationObserver(() => window.statusTexts.push(status.textContent)).observe(status, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });

for (const [how, deliver] of REFUSED_OFFERS) {
  pageTest(`a refused offer (${how}) ends the stream and offers the start again`, async (page) => {
    await acceptRequest(page);
    await page.clearCalls();
    await deliver(page);
    await page.page.clock.runFor(20_000);
    await page.settled();
    const failed = { text: 'Bağlantı kurulamadı. Lütfen yeniden deneyin.', state: 'error' };
    assert.deepEqual(await page.status(), failed);
    assert.ok(!(await page.page.evaluate(() => window.statusTexts)).includes('Ekranınız paylaşılıyor.'));
    assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]).filter(([cmd]) => cmd !== 'receive_offer'), [
      ['start_streaming', { monitorId: 0, sessionCode: '123 456 789' }],
      ['disconnect_streaming', { keepSignaling: true }],
    ]);
    assert.equal(await page.displayed('#streaming-actions'), false);
    assert.ok(await page.displayed('#monitor-select'), 'the picker, as after a failed start');
    assert.equal(await page.text('stream-btn'), 'Paylaşımı başlat');

    // The next start gets the next offer.
    await page.set('receive_offer', { value: null });
    await page.emit('relay', sdp('good'));
    await page.clearCalls();
    await page.page.click('#stream-btn');
    await page.settled();
    assert.deepEqual((await page.commands()).map((c) => c.cmd), ['start_streaming', 'receive_offer']);
    assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
    assert.ok(await page.displayed('#streaming-actions'));
  });
}

pageTest('a refused offer after an answered one keeps the stream', async (page) => {
  await startStream(page);
  await page.emit('relay', sdp('good'));
  await page.set('receive_offer', { error: 'parse error' });
  await page.clearCalls();
  await page.emit('relay', sdp('bad again'));
  assert.deepEqual(await page.status(), { text: 'Bağlantı kurulamadı. Lütfen yeniden deneyin.', state: 'error' });
  assert.deepEqual((await page.commands()).map((c) => c.cmd), ['receive_offer']);
  assert.ok(await page.displayed('#streaming-actions'));
});

pageTest('malformed relayed messages are ignored', async (page) => {
  await startStream(page);
  await page.clearCalls();
  for (const payload of [
    null,
    { payload: null },
    { payload: 'bye' },
    { payload: { kind: 'sdp', sdp: 'v=0' } },
    { payload: { kind: 'ice', candidate: 'candidate:1' } },
    { payload: { kind: 'unknown' } },
    { payload: [{ kind: 'bye' }] },
  ]) {
    await page.emit('relay', payload);
  }
  assert.deepEqual(await page.commands(), []);
  assert.equal((await page.status()).text, 'Ekranınız paylaşılıyor.');
});

pageTest('the technician\'s bye ends the stream and keeps the code', async (page) => {
  await startStream(page);
  await page.emit('connection-type', 'relay');
  await page.emit('input-paused-changed', { paused: true });
  await page.clearCalls();
  await page.emit('relay', { payload: { kind: 'bye' } });
  assert.deepEqual(await page.status(), { text: 'Teknisyen bağlantıyı bitirdi.', state: 'idle' });
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['disconnect_streaming', { keepSignaling: true }],
  ]);
  assert.equal(await page.displayed('#streaming-actions'), false);
  assert.ok(await page.displayed('#howto-card'));
  assert.equal(await page.displayed('#pause-banner'), false);
  assert.equal(await page.displayed('#connection-type-info'), false);
  assert.ok(await page.displayed('#new-code-btn'));
  assert.equal(await page.text('code-expiry'), 'Kalan süre 10:00');
});

pageTest('connection type line', async (page) => {
  await startStream(page);
  const line = () =>
    page.page.evaluate(() => {
      const el = document.getElementById('connection-type-info');
      return [el.textContent, el.className, el.getClientRects().length > 0];
    });
  await page.emit('connection-type', 'relay');
  assert.deepEqual(await line(), ['Bağlantı: sunucu üzerinden', 'visible relay', true]);
  await page.emit('connection-type', 'p2p');
  assert.deepEqual(await line(), ['Bağlantı: doğrudan', 'visible direct', true]);
  assert.equal(
    await page.page.evaluate(() => getComputedStyle(document.getElementById('connection-type-info')).color),
    'rgb(95, 102, 112)',
  );
  await page.emit('connection-type', 'relay');
  assert.equal(
    await page.page.evaluate(() => getComputedStyle(document.getElementById('connection-type-info')).color),
    'rgb(184, 110, 0)',
  );
});

pageTest('ICE grace: disconnected then connected within 10 s keeps the stream', async (page) => {
  await startStream(page);
  await page.clearCalls();
  await page.emit('ice-state', 'disconnected');
  assert.deepEqual(await page.status(), { text: 'Bağlantı dengesiz…', state: 'waiting' });
  await page.page.clock.runFor(6000);
  // A second disconnected does not restart the timer.
  await page.emit('ice-state', 'disconnected');
  await page.page.clock.runFor(3000);
  await page.emit('ice-state', 'connected');
  assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
  await page.page.clock.runFor(20_000);
  assert.deepEqual(await page.commands(), []);
  assert.ok(await page.displayed('#streaming-actions'));
  // Without a running timer, connected changes nothing.
  await page.page.evaluate(() => document.getElementById('status').classList.add('probe'));
  await page.emit('ice-state', 'completed');
  assert.ok(await page.hasClass('status', 'probe'));
});

pageTest('ICE grace: the timer runs out 10 s after the first disconnected', async (page) => {
  await startStream(page);
  await page.clearCalls();
  await page.emit('ice-state', 'disconnected');
  await page.page.clock.runFor(6000);
  await page.emit('ice-state', 'disconnected');
  await page.page.clock.runFor(3999);
  assert.deepEqual(await page.commands(), []);
  await page.page.clock.runFor(1);
  await page.settled();
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [
    ['disconnect_streaming', { keepSignaling: true }],
  ]);
  assert.deepEqual(await page.status(), {
    text: 'Bağlantı koptu — kod hâlâ geçerli, yeni bağlantı bekleniyor…',
    state: 'error',
  });
  assert.equal(await page.displayed('#streaming-actions'), false);
  assert.ok(await page.displayed('#new-code-btn'));
  assert.equal(await page.text('code-expiry'), 'Kalan süre 9:50');
});

pageTest('ICE failed during the grace period tears down at once', async (page) => {
  await startStream(page);
  await page.emit('ice-state', 'disconnected');
  await page.page.clock.runFor(2000);
  await page.clearCalls();
  await page.emit('ice-state', 'failed');
  assert.equal((await page.commands('disconnect_streaming')).length, 1);
  await page.page.clock.runFor(20_000);
  assert.equal((await page.commands('disconnect_streaming')).length, 1, 'the grace timer was stopped');
});

pageTest('ICE closed without a known code', async (page) => {
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
  await page.page.click('#stream-btn');
  await page.settled();
  await page.emit('ice-state', 'closed');
  assert.deepEqual(await page.status(), { text: 'Bağlantı koptu — yeni bağlantı bekleniyor…', state: 'error' });
  assert.equal(await page.displayed('#new-code-btn'), false);
  for (const ignored of ['new', 'checking', 'connected', 'bogus']) await page.emit('ice-state', ignored);
  assert.equal((await page.status()).text, 'Bağlantı koptu — yeni bağlantı bekleniyor…');
});

const DISCONNECTED_REASONS = [
  ['connect: timed out', 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edin.'],
  ['connect failed: refused', 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edin.'],
  ['invalid signaling url: x', 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edin.'],
  ['invalid ws url', 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edin.'],
  ['invalid origin', 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edin.'],
  ['no pong within 30 s', 'Sunucu bağlantısı koptu — sunucu yanıt vermiyor.'],
  ['server error: rate-limit exceeded', 'Çok fazla bağlantı — lütfen biraz bekleyin.'],
  ['rate-limited', 'Sunucu bağlantısı kesildi.'],
  ['error: connect failed: x', 'Sunucu bağlantısı kesildi.'],
  ['closed by server', 'Sunucu bağlantısı kesildi.'],
  ['', 'Sunucu bağlantısı kesildi.'],
];

pageTest('"disconnected" without a stream: reason table, reconnect block', async (page) => {
  for (const [reason, text] of DISCONNECTED_REASONS) {
    await withCode(page);
    await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
    await page.emit('disconnected', { reason });
    assert.deepEqual(await page.status(), { text, state: 'error' }, `reason ${JSON.stringify(reason)}`);
    assert.ok(await page.displayed('#reconnect-btn'));
    assert.equal(await page.text('code'), '— — —');
    assert.equal(await page.displayed('#confirm'), false);
  }
});

pageTest('"disconnected" during a stream keeps the streaming actions', async (page) => {
  await startStream(page);
  await page.clearCalls();
  await page.emit('disconnected', { reason: 'no pong within 30 s' });
  assert.deepEqual(await page.status(), {
    text: 'Sunucu bağlantısı koptu — paylaşım sürüyor. Durdurmak için "Bitir" düğmesine basın.',
    state: 'error',
  });
  assert.ok(await page.displayed('#streaming-actions'));
  assert.equal(await page.displayed('#reconnect-btn'), false);
  assert.equal(await page.text('code'), '— — —');
  assert.deepEqual(await page.commands(), []);
});

const FAILED_REASONS = [
  ['capture', 'Vodar yakalama kesildi — paylaşım bitti.'],
  ['track-write', 'Teknisyenle bağlantı koptu — paylaşım bitti.'],
  ['encode', 'Vodar görüntüsü işlenemedi — paylaşım bitti. Lütfen yeniden paylaşın.'],
  ['internal', 'İç hata — paylaşım bitti.'],
  ['constructor', 'İç hata — paylaşım bitti.'],
  [undefined, 'İç hata — paylaşım bitti.'],
];

pageTest('"streaming-failed": reason table, own stop not overwritten', async (page) => {
  for (const [reason, text] of FAILED_REASONS) {
    await startStream(page);
    await page.clearCalls();
    await page.emit('streaming-failed', { reason });
    assert.deepEqual(await page.status(), { text, state: 'error' }, `reason ${reason}`);
    assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [['disconnect_streaming', {}]]);
    assert.equal(await page.displayed('#streaming-actions'), false);
    // The stop event of the page's own disconnect keeps the failure text.
    await page.emit('streaming-stopped', { keepSignaling: false });
    assert.deepEqual(await page.status(), { text, state: 'error' });
    assert.ok(await page.displayed('#new-code-btn'));
  }
});

pageTest('the person\'s stop', async (page) => {
  await startStream(page);
  await page.page.click('#stop-streaming-btn');
  assert.ok(await page.displayed('#stop-confirm'));
  assert.equal(await page.focusedId(), 'stop-confirm-no');
  await page.page.click('#stop-confirm-no');
  assert.equal(await page.displayed('#stop-confirm'), false);
  assert.equal(await page.focusedId(), 'stop-streaming-btn');

  await page.page.click('#stop-streaming-btn');
  await page.clearCalls();
  await page.page.click('#stop-confirm-yes');
  await page.settled();
  assert.deepEqual((await page.commands()).map((c) => [c.cmd, c.args]), [['disconnect_streaming', {}]]);
  const stopText = 'Paylaşım bitti. Yeni oturum için "Yeni kod" düğmesine basın.';
  assert.deepEqual(await page.status(), { text: stopText, state: 'idle' });
  assert.equal(await page.displayed('#stop-confirm'), false);
  assert.equal(await page.displayed('#streaming-actions'), false);
  assert.ok(await page.displayed('#new-code-btn'));

  await page.emit('streaming-stopped', { keepSignaling: false });
  assert.deepEqual(await page.status(), { text: stopText, state: 'idle' }, 'the stop event keeps the text');
  assert.equal(await page.text('code'), '— — —');
  assert.ok(await page.displayed('#new-code-btn'));

  // A later stop that the page did not ask for shows the generic text.
  await page.emit('streaming-stopped', { keepSignaling: false });
  assert.deepEqual(await page.status(), { text: 'Paylaşım bitti.', state: 'idle' });
});

pageTest('a failing stop lets the next stop event speak', async (page) => {
  await startStream(page);
  await page.set('disconnect_streaming', { error: 'x' });
  await page.page.click('#stop-streaming-btn');
  await page.page.click('#stop-confirm-yes');
  await page.settled();
  await page.emit('streaming-stopped', { keepSignaling: false });
  assert.deepEqual(await page.status(), { text: 'Paylaşım bitti.', state: 'idle' });
});

pageTest('"streaming-stopped" keeping signalling changes nothing', async (page) => {
  await startStream(page);
  await page.emit('streaming-stopped', { keepSignaling: true });
  assert.ok(await page.displayed('#streaming-actions'));
  assert.equal((await page.status()).text, 'Ekranınız paylaşılıyor.');
});

pageTest('switching monitors', async (page) => {
  await startStream(page);
  await page.clearCalls();
  await page.page.click('#switch-monitor-btn');
  await page.settled();
  assert.deepEqual((await page.commands()).map((c) => c.cmd), ['capture_backend_uses_portal', 'list_monitors']);
  assert.equal(await page.text('stream-btn'), 'Ekranı değiştir');
  assert.ok(await page.displayed('#monitor-cancel-btn'));

  // Escape closes the picker in switch mode.
  await page.page.keyboard.press('Escape');
  assert.equal(await page.displayed('#monitor-select'), false);

  await page.page.click('#switch-monitor-btn');
  await page.settled();
  await page.page.click('#monitor-list .monitor-card:nth-child(2)');
  await page.page.click('#stream-btn');
  await page.settled();
  assert.deepEqual((await page.commands('switch_monitor')).map((c) => c.args), [{ monitorId: 1 }]);
  assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
  assert.equal(await page.page.evaluate(() => document.getElementById('stream-btn').disabled), false);

  await page.set('switch_monitor', { error: 'loop ended' });
  await page.page.click('#switch-monitor-btn');
  await page.settled();
  await page.page.click('#stream-btn');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Vodar değiştirilemedi. Lütfen yeniden deneyin.', state: 'error' });

  await page.set('list_monitors', { error: 'x' });
  await page.page.click('#switch-monitor-btn');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Vodar değiştirilemedi. Lütfen yeniden deneyin.', state: 'error' });
  assert.equal(await page.page.evaluate(() => document.getElementById('switch-monitor-btn').disabled), false);
});
