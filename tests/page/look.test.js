// The look: colours of both schemes, reduced motion, the embedded fonts, and
// screenshots saved as test artefacts; plus a check that the fixture's health
// gate really fails on a policy violation and on a console error.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, pageTest, startStream } from './harness.js';

const colours = (page) =>
  page.page.evaluate(() => {
    const css = (selector, prop) => getComputedStyle(document.querySelector(selector))[prop];
    return {
      background: css('body', 'backgroundColor'),
      text: css('body', 'color'),
      card: css('.code-card', 'backgroundColor'),
      line: css('.code-card', 'borderTopColor'),
      secondary: css('#code-hint', 'color'),
      primaryButton: css('#stream-btn', 'backgroundColor'),
    };
  });

async function fillScreen(page) {
  await page.emit('code-assigned', { code: '482 913 075', expiresInSec: 45 });
}

pageTest('light scheme colours and screenshot', async (page) => {
  await fillScreen(page);
  assert.deepEqual(await colours(page), {
    background: 'rgb(247, 247, 248)',
    text: 'rgb(20, 22, 26)',
    card: 'rgb(255, 255, 255)',
    line: 'rgb(230, 231, 234)',
    secondary: 'rgb(95, 102, 112)',
    primaryButton: 'rgb(194, 50, 28)',
  });
  assert.equal(
    await page.page.evaluate(() => getComputedStyle(document.getElementById('code-expiry')).color),
    'rgb(184, 110, 0)',
    'the expiring countdown in the warning colour',
  );
  await page.screenshot('light-share');
  await page.page.click('#tab-settings');
  await page.screenshot('light-settings');
  await page.page.click('#tab-about');
  await page.screenshot('light-about');
});

pageTest('dark scheme colours and screenshot', { colorScheme: 'dark' }, async (page) => {
  await fillScreen(page);
  assert.deepEqual(await colours(page), {
    background: 'rgb(15, 17, 21)',
    text: 'rgb(238, 240, 243)',
    card: 'rgb(23, 26, 33)',
    line: 'rgb(38, 42, 51)',
    secondary: 'rgb(163, 169, 179)',
    primaryButton: 'rgb(194, 50, 28)',
  });
  // State colours stay the same in the dark scheme.
  assert.equal(
    await page.page.evaluate(() => getComputedStyle(document.getElementById('code-expiry')).color),
    'rgb(184, 110, 0)',
  );
  await page.page.clock.runFor(45_000);
  const expired = await page.page.evaluate(() => ({
    line: getComputedStyle(document.getElementById('code-expiry')).color,
    status: getComputedStyle(document.getElementById('status')).color,
    code: getComputedStyle(document.getElementById('code')).textDecorationLine,
  }));
  assert.deepEqual(expired, { line: 'rgb(168, 59, 59)', status: 'rgb(168, 59, 59)', code: 'line-through' });
  await page.screenshot('dark-share-expired');
  await page.page.click('#tab-settings');
  await page.page.click('#debug-log-toggle');
  await page.until(
    () => getComputedStyle(document.getElementById('debug-log-toggle')).backgroundColor === 'rgb(46, 125, 50)',
    null,
    'the switch drawn on in the success colour',
  );
  await page.screenshot('dark-settings');
});

pageTest('reduced motion: transitions take no time', { reducedMotion: 'reduce' }, async (page) => {
  const duration = () =>
    page.page.evaluate(() => parseFloat(getComputedStyle(document.getElementById('copy-btn')).transitionDuration));
  assert.ok((await duration()) <= 0.0001, `transition ${await duration()} s`);
  await startStream(page);
  await page.emit('connection-type', 'relay');
  await page.screenshot('reduced-motion-streaming');
});

pageTest('without reduced motion, buttons do animate', async (page) => {
  const duration = await page.page.evaluate(() =>
    parseFloat(getComputedStyle(document.getElementById('copy-btn')).transitionDuration),
  );
  assert.ok(duration > 0.01, `transition ${duration} s`);
});

pageTest('disabled buttons are faded and refuse the pointer', async (page) => {
  await fillScreen(page);
  await page.emit('peer-joined', { ipPrefix: '203.0.113', country: 'DE' });
  await page.set('confirm_peer', { defer: true });
  await page.page.click('#accept');
  const look = await page.page.evaluate(() =>
    ['accept', 'decline'].map((id) => {
      const s = getComputedStyle(document.getElementById(id));
      return [s.opacity, s.cursor];
    }),
  );
  assert.deepEqual(look, [
    ['0.45', 'not-allowed'],
    ['0.45', 'not-allowed'],
  ]);
  await page.settle('confirm_peer');
});

pageTest('the embedded fonts load under the policy', async (page) => {
  const loaded = await page.page.evaluate(async () => {
    // Turkish text needs both files of a weight.
    for (const font of ['400 16px "Plex Sans"', '600 16px "Plex Sans"', '400 16px "Plex Mono"', '500 16px "Plex Mono"']) {
      await document.fonts.load(font, 'Paylaşım değiştir');
    }
    return [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort();
  });
  assert.deepEqual(loaded, [
    'Plex Mono 400 loaded',
    'Plex Mono 400 loaded',
    'Plex Mono 500 loaded',
    'Plex Mono 500 loaded',
    'Plex Sans 400 loaded',
    'Plex Sans 400 loaded',
    'Plex Sans 600 loaded',
    'Plex Sans 600 loaded',
  ]);
});

pageTest('the request and the modal in the screenshot set', async (page) => {
  await fillScreen(page);
  await page.emit('peer-joined', { ipPrefix: '203.0.113', country: 'TR' });
  await page.screenshot('light-request');
  await page.emit('unattended-event', { kind: 'needs-confirm', confirmId: 1 });
  await page.screenshot('light-modal');
});

test('the health gate fails on an inline script and on a console error', async () => {
  const page = await openPage();
  await page.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.ranInline = true';
    document.body.append(script);
  });
  assert.equal(await page.page.evaluate(() => window.ranInline), undefined, 'the policy blocked the script');
  await assert.rejects(page.close(), /security policy|Refused to execute inline script/);

  const second = await openPage();
  await second.page.evaluate(() => console.error('boom'));
  await assert.rejects(second.close(), /console error: boom/);
});
