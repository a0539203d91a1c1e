// The ends of a session and what is still on its way when one comes: the grace
// timer, the open dialogs, answers to a start, a switch or an acceptance, the
// relayed candidates; and that the next session works afterwards.

import assert from 'node:assert/strict';
import { pageTest, withCode, startStream } from './harness.js';

const PREFIX = '203.0.113';
const STOP_TEXT = 'Paylaşım bitti. Yeni oturum için "Yeni kod" düğmesine basın.';
const relay = (message) => ({ payload: message });
const offer = (text) => relay({ kind: 'sdp', sdp: { type: 'offer', sdp: text } });
const candidate = (text) => relay({ kind: 'ice', candidate: { candidate: text, sdpMid: '0', sdpMLineIndex: 0 } });
const calls = async (page) => (await page.commands()).map((c) => [c.cmd, c.args]);

async function acceptRequest(page, prefix = PREFIX) {
  await page.emit('peer-joined', { ipPrefix: prefix, country: 'DE' });
  await page.page.click('#accept');
  await page.settled();
}

// Each end of a stream, applied while the ICE grace timer runs with the stop
// dialog and a file offer open, with the commands it sends and the status it
// leaves. Nothing may follow from the ended session: no teardown of the timer,
// no overwritten text, no dialog left to answer.
const ENDS = [
  {
    name: 'the technician\'s bye',
    apply: (page) => page.emit('relay', relay({ kind: 'bye' })),
    commands: [['disconnect_streaming', { keepSignaling: true }]],
    status: { text: 'Teknisyen bağlantıyı bitirdi.', state: 'idle' },
  },
  {
    name: 'the person\'s stop',
    apply: async (page) => {
      await page.page.click('#stop-confirm-yes');
      await page.settled();
    },
    commands: [['disconnect_streaming', {}]],
    status: { text: STOP_TEXT, state: 'idle' },
  },
  {
    name: '"streaming-stopped"',
    apply: (page) => page.emit('streaming-stopped', { keepSignaling: false }),
    commands: [],
    status: { text: 'Paylaşım bitti.', state: 'idle' },
  },
  {
    name: '"streaming-failed"',
    apply: (page) => page.emit('streaming-failed', { reason: 'capture' }),
    commands: [['disconnect_streaming', {}]],
    status: { text: 'Vodar yakalama kesildi — paylaşım bitti.', state: 'error' },
  },
  {
    name: 'a new "peer-joined"',
    apply: (page) => page.emit('peer-joined', { ipPrefix: '198.51.100', country: 'FR' }),
    commands: [['disconnect_streaming', { keepSignaling: true }]],
    status: { text: 'Bağlantı dengesiz…', state: 'waiting' },
  },
];

for (const end of ENDS) {
  pageTest(`${end.name} during the ICE grace ends everything of the stream`, async (page) => {
    // The stop event that answers the page's own first disconnect.
    await page.emit('streaming-stopped', { keepSignaling: false });
    await startStream(page);
    await page.page.click('#stop-streaming-btn');
    await page.emit('file-offer', { id: 'f1', name: 'a.txt', size: 1, mime: 'text/plain' });
    await page.emit('ice-state', 'disconnected');
    assert.equal((await page.status()).text, 'Bağlantı dengesiz…');
    await page.clearCalls();

    await end.apply(page);
    assert.deepEqual(await page.status(), end.status);
    assert.equal(await page.displayed('#streaming-actions'), false);

    // Long past the grace period: nothing more happens.
    await page.page.clock.runFor(20_000);
    await page.settled();
    assert.deepEqual(await calls(page), end.commands);
    assert.deepEqual(await page.status(), end.status);
    assert.equal(await page.displayed('#stop-confirm'), false, 'the stop dialog is closed');
    assert.equal(await page.displayed('#file-offer-dialog'), false, 'the file offer is closed');

    // The next session: a request (unless the end was one), its offer relayed
    // before the acceptance, more time than the grace period, then the start.
    await withCode(page);
    if (end.name !== 'a new "peer-joined"') await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
    await page.emit('relay', offer('next-offer'));
    await page.page.clock.runFor(20_000);
    await page.page.click('#accept');
    await page.settled();
    await page.clearCalls();
    await page.page.click('#stream-btn');
    await page.settled();
    assert.deepEqual((await calls(page)).map(([cmd]) => cmd), ['start_streaming', 'receive_offer']);
    assert.deepEqual((await page.commands('receive_offer'))[0].args, { sdp: 'next-offer' });
    assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
    assert.ok(await page.displayed('#streaming-actions'));
  });
}

// A lost server is not an end of the stream: the person can still stop it.
// Once the stream ends, nothing will come through the server any more: the
// page shows the lost server with the reconnect block, and that works.
const LOST_SERVER = { text: 'Sunucu bağlantısı koptu — sunucu yanıt vermiyor.', state: 'error' };
const ENDS_WITHOUT_SERVER = [
  {
    name: 'the grace runs out',
    apply: async (page) => {
      await page.emit('ice-state', 'disconnected');
      await page.page.clock.runFor(10_000);
      await page.settled();
    },
    commands: [['disconnect_streaming', { keepSignaling: true }]],
  },
  {
    name: 'the person\'s stop',
    apply: async (page) => {
      await page.page.click('#stop-confirm-yes');
      await page.settled();
      await page.emit('streaming-stopped', { keepSignaling: false });
    },
    commands: [['disconnect_streaming', {}]],
  },
  {
    name: 'the viewer\'s bye',
    apply: (page) => page.emit('relay', relay({ kind: 'bye' })),
    commands: [['disconnect_streaming', { keepSignaling: true }]],
  },
  {
    name: '"streaming-failed"',
    apply: async (page) => {
      await page.emit('streaming-failed', { reason: 'capture' });
      await page.emit('streaming-stopped', { keepSignaling: false });
    },
    commands: [['disconnect_streaming', {}]],
  },
];

for (const end of ENDS_WITHOUT_SERVER) {
  pageTest(`the server goes, then ${end.name}: the reconnect block is the way on`, async (page) => {
    await startStream(page);
    await page.page.click('#stop-streaming-btn');
    await page.emit('disconnected', { reason: 'no pong within 30 s' });
    assert.ok(await page.displayed('#streaming-actions'), 'the stream goes on without its server');
    assert.ok(await page.displayed('#stop-confirm'), 'the person may still stop');
    assert.equal(await page.displayed('#reconnect-btn'), false);
    await page.clearCalls();

    await end.apply(page);
    await page.page.clock.runFor(20_000);
    await page.settled();
    assert.deepEqual(await calls(page), end.commands);
    assert.deepEqual(await page.status(), LOST_SERVER);
    assert.ok(await page.displayed('#reconnect-btn'));
    assert.equal(await page.displayed('#streaming-actions'), false);
    assert.equal(await page.displayed('#stop-confirm'), false);
    assert.equal(await page.displayed('#new-code-btn'), false, 'no code to renew without a server');
    assert.equal(await page.text('code'), '— — —');

    await page.clearCalls();
    await page.page.click('#reconnect-btn');
    await page.settled();
    assert.deepEqual(await calls(page), [['disconnect_streaming', {}], ['start_signaling', {}]]);
    assert.deepEqual(await page.status(), { text: 'Yeniden bağlanıyor…', state: 'waiting' });
    await withCode(page, '555 666 777');
    assert.equal(await page.text('code'), '555 666 777');
    assert.equal(await page.displayed('#reconnect-btn'), false);

    // The next stream ends as usual: the server is back.
    await startStream(page);
    await page.emit('relay', relay({ kind: 'bye' }));
    assert.deepEqual(await page.status(), { text: 'Teknisyen bağlantıyı bitirdi.', state: 'idle' });
    assert.ok(await page.displayed('#new-code-btn'));
  });
}

// Before the stream runs, an offer held for it leads nowhere without the
// server that would carry its answer: the lost server shows at once.
pageTest('"disconnected" with an offer held before the start shows the lost server', async (page) => {
  await withCode(page);
  await acceptRequest(page);
  await page.emit('relay', offer('held'));
  await page.clearCalls();
  await page.emit('disconnected', { reason: 'no pong within 30 s' });
  assert.deepEqual(await page.status(), LOST_SERVER);
  assert.ok(await page.displayed('#reconnect-btn'));
  assert.equal(await page.displayed('#monitor-select'), false);
  assert.deepEqual(await calls(page), []);
  await page.page.click('#reconnect-btn');
  await page.settled();
  assert.deepEqual((await calls(page)).map(([cmd]) => cmd), ['disconnect_streaming', 'start_signaling']);
});

// A start answered after its session ended: not acted on; one that succeeded
// is taken down again before the next start, which gets the new offer.
for (const answer of [{ value: null }, { error: 'capture: no monitor' }]) {
  pageTest(`a bye while start_streaming is pending (${'error' in answer ? 'failing' : 'succeeding'})`, async (page) => {
    await withCode(page);
    await acceptRequest(page);
    await page.set('start_streaming', { defer: true });
    await page.page.click('#stream-btn');
    await page.settled();
    await page.emit('relay', offer('old-offer'));
    await page.emit('relay', candidate('candidate:old'));
    await page.clearCalls();

    await page.emit('relay', relay({ kind: 'bye' }));
    assert.deepEqual(await calls(page), [['disconnect_streaming', { keepSignaling: true }]]);
    const ended = { text: 'Teknisyen bağlantıyı bitirdi.', state: 'idle' };
    assert.deepEqual(await page.status(), ended);

    // The technician joins again and relays a new offer before the old start answers.
    await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
    await page.emit('relay', offer('new-offer'));
    await page.clearCalls();
    await page.settle('start_streaming', answer);
    const followUp = 'error' in answer ? [] : [['disconnect_streaming', { keepSignaling: true }]];
    assert.deepEqual(await calls(page), followUp, 'nothing is delivered to the ended stream');
    assert.equal(await page.displayed('#streaming-actions'), false);
    assert.equal(await page.displayed('#monitor-select'), false, 'no picker of the ended start');
    assert.ok(await page.displayed('#confirm'), 'the new request stays');
    assert.equal((await page.status()).state, 'idle', 'no sharing or failure text');

    await page.set('start_streaming', { value: null });
    await page.page.click('#accept');
    await page.settled();
    await page.clearCalls();
    await page.page.click('#stream-btn');
    await page.settled();
    assert.deepEqual(await calls(page), [
      ['start_streaming', { monitorId: 0, sessionCode: '123 456 789' }],
      ['receive_offer', { sdp: 'new-offer' }],
    ]);
    assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
  });
}

pageTest('a new start waits for the answer to a start whose session ended', async (page) => {
  await withCode(page);
  await acceptRequest(page);
  await page.set('start_streaming', { defer: true });
  await page.page.click('#stream-btn');
  await page.settled();
  await page.emit('relay', relay({ kind: 'bye' }));
  await acceptRequest(page);
  await page.clearCalls();
  await page.page.click('#stream-btn');
  await page.settled();
  assert.deepEqual(await calls(page), [], 'the second start waits for the first one');
  assert.deepEqual(await page.status(), { text: 'Paylaşım başlıyor…', state: 'waiting' });

  await page.settle('start_streaming', { value: null });
  assert.deepEqual((await calls(page)).map(([cmd, args]) => [cmd, cmd === 'disconnect_streaming' ? args : null]), [
    ['disconnect_streaming', { keepSignaling: true }],
    ['start_streaming', null],
  ]);
  await page.settle('start_streaming', { value: null });
  assert.deepEqual(await page.status(), { text: 'Ekranınız paylaşılıyor.', state: 'success' });
  assert.ok(await page.displayed('#streaming-actions'));
});

pageTest('a second unattended join while the first start is pending', async (page) => {
  const card = () => page.text('unattended-status');
  const unattendedOffer = (text) => ({ kind: 'relay', payload: { kind: 'sdp', sdp: { type: 'offer', sdp: text } } });
  await page.untilCommand('start_signaling');
  await page.set('start_streaming', { defer: true });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  await page.emit('unattended-event', unattendedOffer('first'));
  await page.clearCalls();

  await page.emit('unattended-event', { kind: 'peer-joined' });
  await page.emit('unattended-event', unattendedOffer('second'));
  // The first join's buffered offer made it active: its stream is ended first.
  assert.deepEqual(await calls(page), [['disconnect_streaming', { keepSignaling: true }]]);

  await page.settle('start_streaming', { value: null });
  assert.deepEqual((await calls(page)).map(([cmd]) => cmd), [
    'disconnect_streaming',
    'disconnect_streaming',
    'start_streaming',
  ]);
  assert.equal((await page.commands('receive_offer')).length, 0, 'the first start gets nobody\'s offer');
  await page.settle('start_streaming', { value: null });
  assert.deepEqual((await page.commands('receive_offer')).map((c) => c.args), [{ sdp: 'second' }]);
  assert.equal(await card(), 'Teknisyen bağlandı');
});

pageTest('an unattended bye while the start is pending', async (page) => {
  await page.untilCommand('start_signaling');
  await page.set('start_streaming', { defer: true });
  await page.emit('unattended-event', { kind: 'peer-joined' });
  await page.emit('unattended-event', { kind: 'relay', payload: { kind: 'bye' } });
  await page.clearCalls();
  await page.settle('start_streaming', { error: 'ein Stream läuft bereits' });
  assert.deepEqual(await calls(page), []);
  assert.equal(await page.text('unattended-status'), 'Teknisyen bağlantıyı kesti.', 'no error of the ended session');
});

pageTest('late answers to a monitor switch are not acted on', async (page) => {
  // The switch itself, answered after a bye.
  for (const answer of [{ value: null }, { error: 'loop ended' }]) {
    await startStream(page);
    await page.page.click('#switch-monitor-btn');
    await page.settled();
    await page.set('switch_monitor', { defer: true });
    await page.page.click('#stream-btn');
    await page.settled();
    await page.emit('relay', relay({ kind: 'bye' }));
    await page.settle('switch_monitor', answer);
    assert.deepEqual(await page.status(), { text: 'Teknisyen bağlantıyı bitirdi.', state: 'idle' }, JSON.stringify(answer));
    assert.equal(await page.displayed('#streaming-actions'), false);
    await page.set('switch_monitor', { value: null });
  }

  // The monitor list for the picker, answered after the person's stop.
  for (const answer of [{ value: [{ id: 0, width: 800, height: 600 }] }, { error: 'no display' }]) {
    await startStream(page);
    await page.set('list_monitors', { defer: true });
    await page.page.click('#switch-monitor-btn');
    await page.settled();
    await page.page.click('#stop-streaming-btn');
    await page.page.click('#stop-confirm-yes');
    await page.settled();
    await page.settle('list_monitors', answer);
    assert.equal(await page.displayed('#monitor-select'), false, 'no picker after the end');
    assert.deepEqual(await page.status(), { text: STOP_TEXT, state: 'idle' });
    await page.set('list_monitors', { value: [{ id: 0, width: 800, height: 600 }] });
  }
});

pageTest('a failure after the accepted request offers a new code', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.check('#remember-peer');
  await page.set('plugin:store|set', { error: 'disk full' });
  await page.page.click('#accept');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Bağlantı kabul edilemedi. Lütfen yeniden deneyin.', state: 'error' });
  assert.equal(await page.displayed('#confirm'), false);
  assert.ok(await page.displayed('#new-code-btn'), 'the way on');
  assert.equal(await page.displayed('#monitor-select'), false);

  await page.clearCalls();
  await page.page.click('#new-code-btn');
  await page.settled();
  assert.deepEqual((await calls(page)).map(([cmd]) => cmd), ['disconnect_streaming', 'start_signaling']);
});

pageTest('"Bitir" is offered while buffered candidates are still delivered', async (page) => {
  await withCode(page);
  await acceptRequest(page);
  await page.emit('relay', offer('offer'));
  for (let i = 0; i < 3; i++) await page.emit('relay', candidate(`candidate:${i}`));
  await page.set('receive_ice_candidate', { defer: true });
  await page.page.click('#stream-btn');
  await page.settled();
  assert.equal((await page.commands('receive_ice_candidate')).length, 1, 'the first candidate is on its way');
  assert.ok(await page.displayed('#streaming-actions'));
  assert.deepEqual(await page.status(), { text: 'Paylaşım başlıyor…', state: 'waiting' });

  await page.page.click('#stop-streaming-btn');
  assert.ok(await page.displayed('#stop-confirm'));
  await page.page.click('#stop-confirm-yes');
  await page.settled();
  await page.settle('receive_ice_candidate', { value: null });
  assert.equal((await page.commands('receive_ice_candidate')).length, 1, 'no candidate of the ended stream follows');
  assert.deepEqual(await page.status(), { text: STOP_TEXT, state: 'idle' });
});

pageTest('candidates before the start are capped at 256 with one warning', async (page) => {
  const warnings = [];
  page.page.on('console', (m) => {
    if (m.type() === 'warning' && m.text().startsWith('[relay]')) warnings.push(m.text());
  });
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: PREFIX, country: 'DE' });
  await page.page.evaluate(() => {
    for (let i = 0; i < 1000; i++) {
      const payload = { payload: { kind: 'ice', candidate: { candidate: `candidate:${i}` } } };
      window.__tuvraEvent('relay', JSON.stringify(payload));
    }
  });
  await page.settled();
  await page.page.click('#accept');
  await page.settled();
  await page.page.click('#stream-btn');
  await page.untilCommand('receive_ice_candidate', 256);
  await page.settled();
  const delivered = (await page.commands('receive_ice_candidate')).map((c) => c.args.candidate);
  assert.deepEqual(delivered, Array.from({ length: 256 }, (_, i) => `candidate:${i}`), 'the first 256 in order');
  assert.equal(warnings.length, 1, warnings.join('\n'));

  // Once streaming, candidates are not held and so not capped.
  await page.page.evaluate(() => {
    for (let i = 0; i < 300; i++) {
      window.__tuvraEvent('relay', JSON.stringify({ payload: { kind: 'ice', candidate: { candidate: 'late' } } }));
    }
  });
  await page.untilCommand('receive_ice_candidate', 556);
  await page.settled();
  assert.equal((await page.commands('receive_ice_candidate')).length, 556);
  assert.equal(warnings.length, 1);
});
