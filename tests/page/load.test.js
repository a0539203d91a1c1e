// Loading: the order of the first commands, the unattended summary at load,
// a failed first session, the markup's fixed texts and what the page may call.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { pageTest, DIST, ROOT } from './harness.js';

const order = (commands) =>
  commands
    .map((c) => c.cmd)
    .filter((name) => ['unattended_get_mode', 'disconnect_streaming', 'start_signaling'].includes(name));

pageTest('load: mode check, then disconnect, then signalling', async (page) => {
  await page.untilCommand('start_signaling');
  // The unattended refresh asks first; the session part asks again before its
  // first session. A third ask would mean the refresh's own notification was seen.
  assert.deepEqual(order(await page.commands()), [
    'unattended_get_mode',
    'unattended_get_mode',
    'disconnect_streaming',
    'start_signaling',
  ]);
  assert.deepEqual((await page.commands('disconnect_streaming'))[0].args, {});
  assert.deepEqual((await page.commands('start_signaling'))[0].args, {});
  assert.deepEqual(await page.status(), { text: 'Başlatılıyor…', state: 'idle' });
  const listened = (await page.calls()).filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event);
  for (const name of [
    'unattended-event',
    'code-assigned',
    'peer-joined',
    'relay',
    'disconnected',
    'streaming-stopped',
    'streaming-failed',
    'ice-state',
    'connection-type',
    'file-offer',
    'file-received',
    'file-failed',
    'input-paused-changed',
  ]) {
    assert.ok(listened.includes(name), `listens to ${name}`);
  }
  assert.equal(await page.text('about-version'), `Sürüm ${process.env.TUVRA_VERSION ?? '1.1.0'}`);
});

pageTest(
  'load: a failed first session shows the reconnect block and its text',
  { answers: { start_signaling: { error: 'connect failed: refused' } } },
  async (page) => {
    await page.untilCommand('start_signaling');
    await page.settled();
    assert.deepEqual(await page.status(), {
      text: 'Sunucuya ulaşılamıyor — internet bağlantınızı kontrol edip "Yeniden bağlan" düğmesine basın.',
      state: 'error',
    });
    assert.ok(await page.displayed('#reconnect-btn'));

    await page.set('start_signaling', { value: null });
    await page.page.click('#reconnect-btn');
    assert.deepEqual(await page.status(), { text: 'Yeniden bağlanıyor…', state: 'waiting' });
    assert.equal(await page.displayed('#reconnect-btn'), false);
    await page.untilCommand('start_signaling', 2);
  },
);

pageTest(
  'load: a failing mode query counts as ad-hoc',
  { answers: { unattended_get_mode: { error: 'mode file IO: denied' } } },
  async (page) => {
    await page.untilCommand('start_signaling');
  },
);

for (const [name, answers, summary] of [
  ['unpaired', {}, 'Unattended-Modus — Gerät noch nicht gekoppelt. Bitte in den Einstellungen koppeln.'],
  [
    'without password',
    { unattended_is_paired: { value: 'dev-1' } },
    'Unattended-Modus — Geräte-Passwort fehlt. Bitte in den Einstellungen setzen.',
  ],
  [
    'not active',
    { unattended_is_paired: { value: 'dev-1' }, unattended_is_password_set: { value: true } },
    'Unattended-Modus — noch nicht aktiviert.',
  ],
  [
    'active',
    {
      unattended_is_paired: { value: '' },
      unattended_is_password_set: { value: true },
      unattended_is_active: { value: true },
    },
    'Unattended-Modus aktiv — Helfer verbinden sich über das Dashboard.',
  ],
]) {
  pageTest(
    `load in unattended mode (${name}) shows the summary and starts no session`,
    { answers: { unattended_get_mode: { value: 'unattended' }, ...answers } },
    async (page) => {
      await page.until(() => document.getElementById('status').textContent !== 'Başlatılıyor…', null, 'a summary');
      assert.deepEqual(await page.status(), { text: summary, state: 'idle' });
      assert.equal(await page.text('code'), '— — —');
      assert.equal((await page.commands('start_signaling')).length, 0);
      assert.equal((await page.commands('disconnect_streaming')).length, 0);
      assert.equal(await page.displayed('#unattended-card'), false);
    },
  );
}

pageTest('the unattended card and its controls are never displayed nor act', async (page) => {
  await page.untilCommand('start_signaling');
  await page.clearCalls();
  const shown = await page.page.evaluate(() => {
    document.getElementById('unattended-active').style.display = 'block';
    document.getElementById('unattended-start-btn').click();
    return ['unattended-card', 'unattended-active', 'unattended-start-btn'].map(
      (id) => document.getElementById(id).getClientRects().length > 0,
    );
  });
  await page.settled();
  assert.deepEqual(shown, [false, false, false]);
  assert.deepEqual(await page.commands(), []);
});

pageTest('About links open the two allowed addresses', async (page) => {
  await page.page.click('#tab-about');
  assert.equal(await page.text('link-varo'), `${process.env.TUVRA_WEB_HOST ?? 'vodar.example'}/vodar`);
  await page.page.click('#link-varo');
  await page.page.click('#link-source');
  await page.settled();
  const opened = (await page.calls()).filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args.path);
  assert.deepEqual(opened, [
    `https://${process.env.TUVRA_WEB_HOST ?? 'vodar.example'}/vodar`,
    process.env.TUVRA_SOURCE_URL ?? 'https://code.example/morvik/vodar',
  ]);
});

pageTest('the how-to card names the viewer page of the build setting', async (page) => {
  const steps = await page.page.evaluate(() =>
    [...document.querySelectorAll('#howto-card li')].map((li) => li.textContent.replace(/^\d/, '')),
  );
  assert.deepEqual(steps, [
    'Kodu teknisyene iletin — telefonda okuyun veya yazışmada gönderin.',
    `Teknisyen ${process.env.TUVRA_WEB_HOST ?? 'vodar.example'}/vodar sayfasında kodu girer.`,
    'Gelen isteği onaylayıp paylaşılacak ekranı seçin — hepsi bu.',
  ]);
});

async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await filesUnder(full)));
    else out.push(full);
  }
  return out;
}

test('no markup is ever built from text, and no script is inline', async () => {
  const files = (await filesUnder(DIST)).filter((f) => /\.(js|html)$/.test(f));
  assert.ok(files.length >= 3, `page files found: ${files}`);
  for (const file of files) {
    const text = await readFile(file, 'utf8');
    for (const forbidden of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function']) {
      assert.ok(!text.includes(forbidden), `${path.relative(ROOT, file)} uses ${forbidden}`);
    }
  }
  const html = await readFile(path.join(DIST, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
  assert.ok(scripts.length >= 1);
  for (const [, body] of scripts) assert.equal(body.trim(), '', 'inline script');
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'inline event handler attribute');
  const src = html.match(/<script type="module" src="\/assets\/([^"]+)"/);
  assert.ok(src, 'index.html loads one module script from /assets/');
  await readFile(path.join(DIST, 'assets', src[1]));
});

test('the page commands and events go only through the bridge module', async () => {
  const assets = path.join(DIST, 'assets');
  const bridge = path.join(assets, 'bridge.js');
  const modules = (await filesUnder(assets)).filter((f) => f.endsWith('.js') && f !== bridge);
  assert.ok(modules.includes(path.join(assets, 'main.js')), `modules found: ${modules}`);
  assert.ok(modules.some((f) => path.dirname(f) === path.join(assets, 'page')), `modules found: ${modules}`);
  for (const file of modules) {
    const text = await readFile(file, 'utf8');
    assert.doesNotMatch(
      text,
      /messageHandlers|__tuvraEvent|fetch\(|XMLHttpRequest|WebSocket/,
      `${path.relative(ROOT, file)} goes around the bridge`,
    );
  }
  const main = await readFile(path.join(assets, 'main.js'), 'utf8');
  assert.match(main, /from '\.\/bridge\.js'/);
});
