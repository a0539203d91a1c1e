// Texts from outside of any length: a code no person could read or type is
// refused like a failed request for one, and the next code works; names,
// paths and prefixes are shown cut with "…". The longest texts are made in the
// page, as the native side would deliver them.

import assert from 'node:assert/strict';
import { pageTest, withCode } from './harness.js';

const MEGABYTES = 10 * 1024 * 1024;
const REFUSED = { text: 'Yeni kod alınamadı. Lütfen yeniden deneyin.', state: 'error' };
const WAITING = { text: 'Teknisyenin bağlanması bekleniyor…', state: 'waiting' };

// Sends the event with the payload's member `field` set to `count` times `unit`.
async function emitLong(page, name, payload, field, unit, count) {
  await page.page.evaluate(
    ([n, p, f, u, c]) => window.__tuvraEvent(n, JSON.stringify({ ...p, [f]: u.repeat(c) })),
    [name, payload, field, unit, count],
  );
  await page.settled();
}

const CODES = [
  // [what, unit, count, shown]
  ['32 characters', '7', 32, true],
  ['32 characters outside the BMP', '\u{1F600}', 32, true],
  ['33 characters', '7', 33, false],
  ['10 MB', '7', MEGABYTES, false],
];

pageTest('codes a person can read are shown; longer ones are refused and the next code works', async (page) => {
  await page.untilCommand('start_signaling');
  for (const [what, unit, count, shown] of CODES) {
    await withCode(page, '111 222 333', 600);
    await emitLong(page, 'code-assigned', { expiresInSec: 600 }, 'code', unit, count);
    if (shown) {
      assert.equal(await page.text('code'), unit.repeat(count), what);
      assert.deepEqual(await page.status(), WAITING, what);
      continue;
    }
    assert.deepEqual(await page.status(), REFUSED, what);
    assert.equal(await page.text('code'), '— — —', what);
    assert.equal(await page.text('code-expiry'), '', what);
    assert.ok(await page.displayed('#reconnect-btn'), `${what}: the way on`);
    assert.equal(await page.displayed('#new-code-btn'), false, what);

    // A code that comes next on the same connection is shown as usual.
    await withCode(page, '444 555 666', 600);
    assert.equal(await page.text('code'), '444 555 666', what);
    assert.deepEqual(await page.status(), WAITING, what);
    assert.equal(await page.displayed('#reconnect-btn'), false, what);
    assert.equal(await page.text('code-expiry'), 'Kalan süre 10:00', what);
  }

  // A code that is not a text at all, then the way on: a new session.
  await page.emit('code-assigned', { code: 123456789, expiresInSec: 600 });
  assert.deepEqual(await page.status(), REFUSED);
  await page.clearCalls();
  await page.page.click('#reconnect-btn');
  await page.settled();
  assert.deepEqual((await page.commands()).map((c) => c.cmd), ['disconnect_streaming', 'start_signaling']);
  await withCode(page, '777 888 999', 600);
  assert.equal(await page.text('code'), '777 888 999');
});

const cut = (unit, limit) => `${unit.repeat(limit - 1)}…`;
const PREFIX_SHOWN = cut('1', 64);
const NAME_SHOWN = cut('a', 120);

// [event, payload, long member, unit, where it shows, expected text]
const TEXTS = [
  [
    'file-offer',
    { id: 'f', size: 1, mime: 'text/plain' },
    'name',
    'a',
    '#file-offer-text',
    `Teknisyen size "${NAME_SHOWN}" (1 B) dosyasını göndermek istiyor.`,
  ],
  ['file-failed', { reason: 'checksum' }, 'name', 'a', '#status', `"${NAME_SHOWN}" dosyası alınamadı.`],
  ['file-received', {}, 'path', 'a', '#status', `Dosya alındı: ${NAME_SHOWN}`],
  ['peer-joined', { country: 'DE' }, 'ipPrefix', '1', '#confirm-text', `Bağlantı isteği: Almanya · ${PREFIX_SHOWN}`],
  ['peer-joined', { ipPrefix: '203.0.113' }, 'country', 'D', '#confirm-text', 'Bağlantı isteği: 203.0.113'],
];

pageTest('names, paths and prefixes of any length are shown cut with "…"', async (page) => {
  for (const [event, payload, field, unit, where, expected] of TEXTS) {
    for (const count of [MEGABYTES, 1000]) {
      await emitLong(page, event, payload, field, unit, count);
      assert.equal(await page.page.textContent(where), expected, `${event} ${field} of ${count}`);
    }
  }
  // At the limit a text is shown whole.
  await page.emit('file-offer', { id: 'g', name: 'b'.repeat(120), size: 1, mime: 'text/plain' });
  assert.equal(await page.text('file-offer-text'), `Teknisyen size "${'b'.repeat(120)}" (1 B) dosyasını göndermek istiyor.`);
});

pageTest('a remembered technician keeps the whole prefix and shows it cut', async (page) => {
  await withCode(page);
  await emitLong(page, 'peer-joined', { country: 'DE' }, 'ipPrefix', '1', 5000);
  await page.page.check('#remember-peer');
  await page.page.click('#accept');
  await page.settled();
  const stored = await page.store('trustedPeers');
  assert.equal(stored.length, 1);
  assert.equal(stored[0].ipPrefix, '1'.repeat(5000), 'the key is the prefix as it came');

  await page.page.click('#tab-settings');
  await page.settled();
  assert.equal(await page.page.textContent('.trusted-peer-ip'), PREFIX_SHOWN);
  assert.equal(
    await page.page.getAttribute('.btn-remove-peer', 'aria-label'),
    `Teknisyen (${PREFIX_SHOWN}) entfernen`,
  );
  await page.page.click('.btn-remove-peer');
  assert.equal(
    await page.text('peer-remove-confirm-text'),
    `Teknisyen (${PREFIX_SHOWN}) tanınan teknisyenler listesinden çıkarılacak. Sonraki bağlantıda yeniden onay vermeniz gerekir.`,
  );
  await page.page.click('#peer-remove-confirm-yes');
  await page.settled();
  assert.deepEqual(await page.store('trustedPeers'), [], 'the whole prefix is removed');
});
