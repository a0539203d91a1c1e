// Settings: the diagnostic switch against the native gate, the large code, the
// log button, and the list of trusted technicians with removal and focus return.

import assert from 'node:assert/strict';
import { pageTest, withCode } from './harness.js';

const debugSwitch = (page) => page.page.evaluate(() => document.getElementById('debug-log-toggle').checked);
const setDebugCalls = async (page) => (await page.commands('set_debug_logging')).map((c) => c.args);

for (const [name, stored, gate, shown] of [
  ['nothing stored, gate closed', undefined, false, false],
  ['stored false, gate opened by the command line', false, true, true],
  ['stored true, gate closed', true, false, true],
]) {
  pageTest(
    `diagnostic switch at load: ${name}`,
    {
      store: stored === undefined ? {} : { debugLogging: stored },
      answers: { get_debug_logging: { value: gate } },
    },
    async (page) => {
      await page.untilCommand('set_debug_logging');
      assert.deepEqual(await setDebugCalls(page), [{ enabled: shown }]);
      assert.equal(await debugSwitch(page), shown);
      assert.equal(await page.store('debugLogging'), stored ?? null, 'loading never rewrites the stored value');
    },
  );
}

pageTest(
  'turning the switch off with the gate opened by the command line stores false',
  { store: { debugLogging: false }, answers: { get_debug_logging: { value: true } } },
  async (page) => {
    await page.untilCommand('set_debug_logging');
    await page.page.click('#tab-settings');
    await page.page.click('#debug-log-toggle');
    await page.settled();
    assert.deepEqual(await setDebugCalls(page), [{ enabled: true }, { enabled: false }]);
    assert.equal(await page.store('debugLogging'), false);
    assert.equal(await debugSwitch(page), false);

    await page.page.click('#debug-log-toggle');
    await page.settled();
    assert.equal(await page.store('debugLogging'), true);
    assert.ok((await page.calls()).some((c) => c.cmd === 'plugin:store|save'), 'the store is saved');
  },
);

pageTest('a refused change is not stored and the switch keeps its position', async (page) => {
  await page.untilCommand('set_debug_logging');
  await page.set('set_debug_logging', { error: 'log folder not writable' });
  await page.page.click('#tab-settings');
  await page.page.click('#debug-log-toggle');
  await page.settled();
  assert.equal(await debugSwitch(page), true);
  assert.equal(await page.store('debugLogging'), null);
});

pageTest(
  'a failing gate query skips the rest of the loading',
  { store: { debugLogging: true }, answers: { get_debug_logging: { error: 'x' } } },
  async (page) => {
    await page.untilCommand('start_signaling');
    assert.deepEqual(await setDebugCalls(page), []);
    assert.equal(await debugSwitch(page), false);
  },
);

pageTest('large code switch applies at once and is stored', async (page) => {
  await withCode(page);
  await page.page.click('#tab-settings');
  await page.page.click('#large-code-toggle');
  await page.settled();
  assert.equal(await page.page.evaluate(() => document.getElementById('code').style.fontSize), '2.75rem');
  assert.equal(await page.store('largeCode'), true);
  await page.page.click('#large-code-toggle');
  await page.settled();
  assert.equal(await page.page.evaluate(() => getComputedStyle(document.getElementById('code')).fontSize), '30px');
  assert.equal(await page.store('largeCode'), false);
});

pageTest('the log button opens the log, or says it could not', async (page) => {
  await page.page.click('#tab-settings');
  await page.page.click('#open-log-btn');
  await page.settled();
  assert.equal((await page.commands('open_debug_log')).length, 1);
  await page.set('open_debug_log', { error: 'no default program' });
  await page.page.click('#open-log-btn');
  await page.settled();
  assert.deepEqual(await page.status(), { text: 'Kayıt dosyası açılamadı.', state: 'error' });
});

const listed = (page) =>
  page.page.evaluate(() =>
    [...document.querySelectorAll('#trusted-peers-list li')].map((li) =>
      li.classList.contains('trusted-empty')
        ? ['empty', li.textContent]
        : [
            li.querySelector('.trusted-peer-alias').textContent,
            li.querySelector('.trusted-peer-ip').textContent,
            li.querySelector('.btn-remove-peer').textContent,
            li.querySelector('.btn-remove-peer').getAttribute('aria-label'),
          ],
    ),
  );

pageTest('an empty store lists no technician', async (page) => {
  await page.page.click('#tab-settings');
  await page.settled();
  assert.deepEqual(await listed(page), [['empty', 'Kayıtlı teknisyen yok.']]);
});

pageTest(
  'trusted technicians are listed in stored order, labels as text',
  {
    store: {
      trustedPeers: [
        { ipPrefix: '10.0.0', label: 'Teknisyen', addedAt: 1 },
        { ipPrefix: '2001:db8:1', label: '', addedAt: 2 },
        { ipPrefix: '192.0.2', label: '<i>x</i>', addedAt: 3 },
      ],
    },
  },
  async (page) => {
    await page.page.click('#tab-settings');
    await page.settled();
    assert.deepEqual(await listed(page), [
      ['Teknisyen', '10.0.0', 'Çıkar', 'Teknisyen (10.0.0) entfernen'],
      ['Unbekannt', '2001:db8:1', 'Çıkar', 'Unbekannt (2001:db8:1) entfernen'],
      ['<i>x</i>', '192.0.2', 'Çıkar', '<i>x</i> (192.0.2) entfernen'],
    ]);
    assert.equal(await page.page.evaluate(() => document.querySelectorAll('#trusted-peers-list i').length), 0);
  },
);

pageTest('adding by acceptance and removing with focus return', async (page) => {
  await withCode(page);
  await page.emit('peer-joined', { ipPrefix: '198.51.100', country: 'DE' });
  await page.page.check('#remember-peer');
  await page.page.click('#accept');
  await page.settled();

  await page.page.click('#tab-settings');
  await page.settled();
  assert.deepEqual(await listed(page), [['Teknisyen', '198.51.100', 'Çıkar', 'Teknisyen (198.51.100) entfernen']]);

  await page.page.focus('.btn-remove-peer');
  await page.page.keyboard.press('Enter');
  assert.ok(await page.displayed('#peer-remove-confirm'));
  assert.equal(
    await page.text('peer-remove-confirm-text'),
    'Teknisyen (198.51.100) tanınan teknisyenler listesinden çıkarılacak. Sonraki bağlantıda yeniden onay vermeniz gerekir.',
  );
  assert.equal(await page.focusedId(), 'peer-remove-confirm-no');
  await page.page.click('#peer-remove-confirm-no');
  assert.equal(await page.displayed('#peer-remove-confirm'), false);
  assert.equal(await page.page.evaluate(() => document.activeElement.className), 'btn-remove-peer');
  assert.equal((await page.store('trustedPeers')).length, 1);

  await page.page.keyboard.press('Enter');
  await page.page.evaluate(() => {
    window.focusLog = [];
    document.addEventListener('focusin', (e) => window.focusLog.push(e.target.id || e.target.className));
  });
  await page.page.keyboard.press('Tab');
  await page.page.keyboard.press('Enter');
  await page.settled();
  // The focus went back to the remove button, which the redraw then took away.
  assert.deepEqual(await page.page.evaluate(() => window.focusLog), ['peer-remove-confirm-yes', 'btn-remove-peer']);
  assert.deepEqual(await page.store('trustedPeers'), []);
  assert.deepEqual(await listed(page), [['empty', 'Kayıtlı teknisyen yok.']]);
});

pageTest('activating Settings reads the list again', async (page) => {
  await page.page.evaluate(() =>
    window.__fake.settings.set('trustedPeers', [{ ipPrefix: '10.1.1', label: 'B', addedAt: 5 }]),
  );
  await page.page.click('#tab-settings');
  await page.settled();
  assert.deepEqual(await listed(page), [['B', '10.1.1', 'Çıkar', 'B (10.1.1) entfernen']]);
});
