// The session code: its countdown on the test's clock, copying, a new code and
// the recomputation from the deadline after the machine slept.

import assert from 'node:assert/strict';
import { pageTest, withCode } from './harness.js';

const expiry = (page) =>
  page.page.evaluate(() => {
    const line = document.getElementById('code-expiry');
    const code = document.getElementById('code');
    return {
      text: line.textContent,
      expiring: line.classList.contains('expiring'),
      expired: line.classList.contains('expired'),
      codeExpired: code.classList.contains('expired'),
    };
  });

pageTest('countdown at 61 s, 60 s and 0 s', async (page) => {
  await withCode(page, '482 913 075', 61);
  assert.equal(await page.text('code'), '482 913 075');
  assert.equal(await page.hasClass('code', 'placeholder'), false);
  assert.ok(await page.displayed('#new-code-btn'));
  assert.deepEqual(await page.status(), { text: 'Teknisyenin bağlanması bekleniyor…', state: 'waiting' });
  assert.deepEqual(await expiry(page), { text: 'Kalan süre 1:01', expiring: false, expired: false, codeExpired: false });

  await page.page.clock.runFor(1000);
  assert.deepEqual(await expiry(page), { text: 'Kalan süre 1:00', expiring: true, expired: false, codeExpired: false });

  await page.page.clock.runFor(51_000);
  assert.equal((await expiry(page)).text, 'Kalan süre 0:09');

  await page.page.clock.runFor(9000);
  const end = await expiry(page);
  assert.equal(end.text, 'Kodun süresi doldu');
  assert.ok(end.expired && end.codeExpired, 'the line and the code are marked expired');
  assert.deepEqual(await page.status(), { text: 'Kodun süresi doldu — lütfen yeni kod alın.', state: 'error' });
  assert.equal(await page.text('code'), '482 913 075', 'the code stays on screen, struck through');

  // The countdown has stopped: nothing changes later.
  await page.page.evaluate(() => document.getElementById('status').classList.add('probe'));
  await page.page.clock.runFor(5000);
  assert.ok(await page.hasClass('status', 'probe'));
});

pageTest('the countdown follows the deadline after the machine slept', async (page) => {
  await withCode(page, '111 222 333', 600);
  await page.page.clock.runFor(2000);
  assert.equal((await expiry(page)).text, 'Kalan süre 9:58');
  // A jump of the wall clock with at most one timer firing, as after a suspend.
  await page.page.clock.fastForward(300_000);
  assert.equal((await expiry(page)).text, 'Kalan süre 4:58');
  await page.page.clock.runFor(1000);
  assert.equal((await expiry(page)).text, 'Kalan süre 4:57');
});

pageTest('a code without a numeric lifetime has no countdown', async (page) => {
  await withCode(page, '123', 61);
  await page.emit('code-assigned', { code: '987 654 321', expiresInSec: '61' });
  assert.equal(await page.text('code'), '987 654 321');
  assert.deepEqual(await expiry(page), { text: '', expiring: false, expired: false, codeExpired: false });
  await page.page.clock.runFor(5000);
  assert.equal((await expiry(page)).text, '');
});

pageTest('a code is shown as text, never as markup', async (page) => {
  await withCode(page, '<b id="injected">1</b>', 30);
  assert.equal(await page.text('code'), '<b id="injected">1</b>');
  assert.equal(await page.page.evaluate(() => document.getElementById('injected')), null);
});

pageTest('copy writes the code and reverts its label after 1.5 s', async (page) => {
  await page.page.click('#copy-btn');
  await page.settled();
  assert.equal(await page.text('copy-btn'), 'Kopyala', 'nothing to copy without a code');

  await withCode(page, '555 666 777', 600);
  await page.page.click('#copy-btn');
  await page.until(() => document.getElementById('copy-btn').textContent === 'Kopyalandı!', null, 'the copied label');
  assert.equal(await page.page.evaluate(() => navigator.clipboard.readText()), '555 666 777');
  await page.page.clock.runFor(1499);
  assert.equal(await page.text('copy-btn'), 'Kopyalandı!');
  await page.page.clock.runFor(1);
  assert.equal(await page.text('copy-btn'), 'Kopyala');
});

pageTest('copy without a clipboard interface is ignored', async (page) => {
  await withCode(page, '555 666 777', 600);
  for (const missing of ['writeText', 'clipboard']) {
    await page.page.evaluate((what) => {
      if (what === 'writeText') {
        Object.defineProperty(navigator.clipboard, 'writeText', { value: undefined, configurable: true });
      } else {
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
      }
    }, missing);
    await page.page.click('#copy-btn');
    await page.settled();
    assert.equal(await page.text('copy-btn'), 'Kopyala', `without ${missing}`);
  }
  // The page's health check at the end fails on the uncaught error of an unguarded call.
});

pageTest('"Yeni kod" clears the code and asks for a new session', async (page) => {
  await page.untilCommand('start_signaling');
  await withCode(page, '123 123 123', 600);
  await page.clearCalls();
  await page.set('start_signaling', { defer: true });
  await page.page.click('#new-code-btn');
  assert.equal(await page.text('code'), '— — —');
  assert.ok(await page.hasClass('code', 'placeholder'));
  assert.equal(await page.displayed('#new-code-btn'), false);
  assert.equal(await page.text('code-expiry'), '');
  assert.deepEqual(await page.status(), { text: 'Yeni kod alınıyor…', state: 'waiting' });
  assert.deepEqual(
    (await page.commands()).map((c) => c.cmd),
    ['disconnect_streaming', 'start_signaling'],
  );
  await page.settle('start_signaling', { error: 'no pong' });
  assert.deepEqual(await page.status(), { text: 'Yeni kod alınamadı. Lütfen yeniden deneyin.', state: 'error' });
  assert.ok(await page.displayed('#reconnect-btn'));
});

pageTest('large code setting sizes the code', { store: { largeCode: true } }, async (page) => {
  assert.equal(await page.page.evaluate(() => document.getElementById('code').style.fontSize), '2.75rem');
  assert.equal(await page.page.evaluate(() => getComputedStyle(document.getElementById('code')).fontSize), '44px');
});
