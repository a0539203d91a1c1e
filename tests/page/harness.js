// Shared fixture of the page tests: the page served from a loopback server with
// the shell's security-policy header, headless Chromium driven by
// playwright-core, and a fake native bridge installed before the page's own
// scripts run. The fake records every call, answers from a table (answers can
// be held back and settled by the test) and keeps an in-memory settings store.
// Events enter through window.__tuvraEvent, the entry the native side uses.
//
// Every test fails on a console error, an uncaught page error, a security-policy
// violation or a browser dialog.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST = path.join(ROOT, 'dist');
export const ARTIFACTS = path.join(ROOT, 'test-artifacts', 'page');
export const NONCE_PLACEHOLDER = '__TUVRA_STYLE_NONCE__';
export const START_TIME = Date.parse('2025-03-01T09:00:00Z');

if (!existsSync(path.join(ROOT, 'node_modules', 'playwright-core'))) {
  throw new Error('node_modules/playwright-core is missing: run ./dev build (it runs npm ci) first');
}
const { chromium } = await import('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// The page's font paths, served from the npm packages the build embeds.
// Each weight comes as Basic Latin with Latin-1 and as Latin Extended.
export const FONT_FILES = {};
for (const [name, pkg, weight] of [
  ['IBMPlexSans-Regular', 'ibm-plex-sans', 400],
  ['IBMPlexSans-SemiBold', 'ibm-plex-sans', 600],
  ['IBMPlexMono-Regular', 'ibm-plex-mono', 400],
  ['IBMPlexMono-Medium', 'ibm-plex-mono', 500],
]) {
  FONT_FILES[`/fonts/${name}.woff2`] = `@fontsource/${pkg}/files/${pkg}-latin-${weight}-normal.woff2`;
  FONT_FILES[`/fonts/${name}-LatinExt.woff2`] = `@fontsource/${pkg}/files/${pkg}-latin-ext-${weight}-normal.woff2`;
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// The policy the shell sends with the page, with the per-load style nonce.
export function securityPolicy(nonce) {
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    "style-src-attr 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'self'",
    "frame-ancestors 'none'",
    "base-uri 'self'",
    "form-action 'none'",
    "object-src 'none'",
    "worker-src 'self'",
    "media-src 'self'",
  ].join('; ');
}

async function resolveFile(urlPath) {
  if (FONT_FILES[urlPath]) return path.join(ROOT, 'node_modules', FONT_FILES[urlPath]);
  const relative = urlPath === '/' ? 'index.html' : decodeURIComponent(urlPath.slice(1));
  const file = path.resolve(DIST, relative);
  return file.startsWith(DIST + path.sep) ? file : null;
}

let serverPromise = null;
function startServer() {
  serverPromise ??= new Promise((resolve, reject) => {
    const server = createServer(async (req, res) => {
      const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
      const file = await resolveFile(urlPath);
      let body;
      try {
        body = file && (await readFile(file));
      } catch {
        body = null;
      }
      if (!body) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      const headers = { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' };
      if (file.endsWith('.html')) {
        const nonce = randomBytes(16).toString('base64');
        body = Buffer.from(body.toString('utf8').replaceAll(NONCE_PLACEHOLDER, nonce));
        headers['Content-Security-Policy'] = securityPolicy(nonce);
      }
      res.writeHead(200, headers).end(body);
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
  return serverPromise;
}

let browserPromise = null;
function getBrowser() {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  return browserPromise;
}

after(async () => {
  if (browserPromise) await (await browserPromise).close();
  if (serverPromise) (await serverPromise).close();
});

// Answers of the fake bridge unless a test says otherwise.
export const DEFAULT_ANSWERS = {
  unattended_get_mode: { value: 'adhoc' },
  unattended_is_paired: { value: null },
  unattended_is_password_set: { value: false },
  unattended_is_active: { value: false },
  is_autostart_enabled: { value: false },
  get_debug_logging: { value: false },
  capture_backend_uses_portal: { value: false },
  list_monitors: {
    value: [
      { id: 0, title: 'Primary', x: 0, y: 0, width: 1920, height: 1080 },
      { id: 1, title: 'Second', x: 1920, y: 0, width: 1280, height: 1024 },
    ],
  },
};

// Runs in the page before its scripts. Answers are {value}, {error} or {defer:
// true}; a deferred call waits until the test settles it.
function installFakeBridge({ answers, store }) {
  const standing = new Map(Object.entries(answers));
  const queued = new Map();
  const calls = [];
  const pending = [];
  const settings = new Map(Object.entries(store));
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
  });

  const reply = (answer, value) => {
    if (answer && 'error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(JSON.stringify(value === undefined ? null : value));
  };

  function answerFor(cmd, args) {
    const queue = queued.get(cmd);
    const answer = queue && queue.length ? queue.shift() : standing.get(cmd);
    if (answer && answer.defer) {
      return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
    }
    if (answer && 'error' in answer) return reply(answer);
    if (answer && 'value' in answer) return reply(answer, answer.value);
    switch (cmd) {
      case 'plugin:store|get':
        return reply(null, settings.has(args.key) ? settings.get(args.key) : null);
      case 'plugin:store|set':
        settings.set(args.key, args.value);
        return reply(null, null);
      default:
        return reply(null, null);
    }
  }

  window.webkit = {
    messageHandlers: {
      tuvra: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          calls.push({ cmd, args: structuredClone(args) });
          return answerFor(cmd, args);
        },
      },
    },
  };

  window.__fake = {
    calls,
    pending,
    violations,
    settings,
    set(cmd, answer) {
      standing.set(cmd, answer);
    },
    once(cmd, answer) {
      if (!queued.has(cmd)) queued.set(cmd, []);
      queued.get(cmd).push(answer);
    },
    settle(cmd, answer) {
      const at = pending.findIndex((p) => p.cmd === cmd);
      if (at === -1) throw new Error(`no held call of ${cmd}`);
      const [held] = pending.splice(at, 1);
      if ('error' in answer) held.reject(answer.error);
      else held.resolve(JSON.stringify(answer.value === undefined ? null : answer.value));
    },
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class PageDriver {
  constructor(page, context, problems) {
    this.page = page;
    this.context = context;
    this.problems = problems;
  }

  // Every call the page made, plug-in calls included.
  async calls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  // The program's own commands, in call order.
  async commands(name) {
    const all = (await this.calls()).filter((c) => !c.cmd.startsWith('plugin:'));
    return name ? all.filter((c) => c.cmd === name) : all;
  }

  async clearCalls() {
    await this.page.evaluate(() => window.__fake.calls.splice(0));
  }

  async set(cmd, answer) {
    await this.page.evaluate(([c, s]) => window.__fake.set(c, s), [cmd, answer]);
  }

  async once(cmd, answer) {
    await this.page.evaluate(([c, s]) => window.__fake.once(c, s), [cmd, answer]);
  }

  async settle(cmd, answer = { value: null }) {
    await this.until(
      (c) => window.__fake.pending.some((p) => p.cmd === c),
      cmd,
      `a held call of ${cmd}`,
    );
    await this.page.evaluate(([c, s]) => window.__fake.settle(c, s), [cmd, answer]);
    await this.settled();
  }

  async store(key) {
    return this.page.evaluate((k) => (window.__fake.settings.has(k) ? window.__fake.settings.get(k) : null), key);
  }

  // Delivers an event as the native side does: name and JSON text.
  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__tuvraEvent(n, p), [name, JSON.stringify(payload ?? null)]);
    await this.settled();
  }

  // Lets chains of promise reactions run out (the fake answers at once).
  async settled() {
    for (let round = 0; round < 3; round++) {
      await this.page.evaluate(async () => {
        for (let i = 0; i < 100; i++) await Promise.resolve();
      });
      await sleep(5);
    }
  }

  // Polls fn in the page until it returns something truthy; fails with what it saw.
  async until(fn, arg, what, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    let seen;
    for (;;) {
      seen = await this.page.evaluate(fn, arg);
      if (seen) return seen;
      if (Date.now() > deadline) break;
      await sleep(10);
    }
    assert.fail(`waited for ${what}; it did not happen (last value: ${JSON.stringify(seen)})`);
  }

  async untilCommand(name, count = 1) {
    await this.until(
      ([n, k]) => window.__fake.calls.filter((c) => c.cmd === n).length >= k,
      [name, count],
      `${count} call(s) of ${name}`,
    );
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async status() {
    return this.page.evaluate(() => {
      const s = document.getElementById('status');
      return { text: s.textContent, state: s.className };
    });
  }

  async hasClass(id, cls) {
    return this.page.evaluate(([i, c]) => document.getElementById(i).classList.contains(c), [id, cls]);
  }

  async displayed(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      return !!el && el.getClientRects().length > 0;
    }, selector);
  }

  async focusedId() {
    return this.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
  }

  async screenshot(name) {
    await mkdir(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    await this.page.screenshot({ path: file, fullPage: true });
    return file;
  }

  async close() {
    const violations = await this.page.evaluate(() => window.__fake.violations).catch(() => []);
    await this.context.close();
    const problems = [...this.problems, ...violations.map((v) => `security policy: ${v}`)];
    // The problems go into the message itself: not every Node.js prints the
    // difference of a failed comparison that carries a message of its own.
    assert.deepEqual(problems, [], `the page reported problems: ${problems.join(' | ')}`);
  }
}

export async function openPage({
  answers = {},
  store = {},
  colorScheme = 'light',
  reducedMotion = 'no-preference',
  fakeClock = true,
  waitForStart = true,
} = {}) {
  const server = await startServer();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await getBrowser();
  const context = await browser.newContext({
    colorScheme,
    reducedMotion,
    viewport: { width: 540, height: 660 },
    locale: 'tr-TR',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => {
    problems.push(`browser dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(installFakeBridge, { answers: { ...DEFAULT_ANSWERS, ...answers }, store });
  // The clock runs freely while the page loads and stands still from then on:
  // only the test moves it.
  if (fakeClock) await page.clock.install({ time: START_TIME - 10_000 });
  await page.goto(`${origin}/`);
  if (fakeClock) await page.clock.pauseAt(START_TIME);
  const driver = new PageDriver(page, context, problems);
  if (waitForStart) await driver.settled();
  return driver;
}

// One test with its own browser context; the page's health is checked at the end.
export function pageTest(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  test(name, async () => {
    const driver = await openPage(options);
    let failed = true;
    try {
      await fn(driver);
      failed = false;
    } finally {
      if (failed) await driver.context.close().catch(() => {});
    }
    await driver.close();
  });
}

// A page with a code shown and its countdown running.
export async function withCode(driver, code = '123 456 789', expiresInSec = 600) {
  await driver.emit('code-assigned', { code, expiresInSec });
}

// A running stream: code, accepted request, started on the first monitor.
export async function startStream(driver) {
  await withCode(driver);
  await driver.emit('peer-joined', { ipPrefix: '203.0.113', country: 'DE' });
  await driver.page.click('#accept');
  await driver.settled();
  await driver.page.click('#stream-btn');
  await driver.settled();
  assert.equal((await driver.status()).text, 'Ekranınız paylaşılıyor.');
}
