// The browser side of the console and portal tests: Debian's Chromium driven by playwright-core,
// headless, one fresh context per scenario. A scenario script imports `scenario`, receives a page
// and the settings the test passed in the environment, and fails by throwing; anything the page
// itself throws (uncaught errors, refused content-security rules) fails it as well.
import { createHmac } from 'node:crypto';
import { chromium } from 'playwright-core';

const STEP_TIMEOUT_MS = 30000;

// The value of an environment variable the test must set.
export function env(name) {
  const v = process.env[name];
  if (v === undefined || v === '') throw new Error(`environment variable ${name} is not set`);
  return v;
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function checkEqual(actual, expected, what) {
  if (actual !== expected) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Waits until `locator` (or the first of its matches) shows `text` somewhere in its content.
export async function waitForText(locator, text, timeout = STEP_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  let last = '';
  for (;;) {
    last = (await locator.first().textContent().catch(() => '')) || '';
    if (last.includes(text)) return last;
    if (Date.now() > end) {
      throw new Error(`waited for ${JSON.stringify(text)}; the element shows ${JSON.stringify(last.slice(0, 400))}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Polls `probe` (an async function) until it returns a truthy value.
export async function waitUntil(probe, what, timeout = STEP_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The current six-digit time-based one-time code (30 s steps, HMAC-SHA-1) of a base32 secret.
export function totp(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let acc = 0;
  const bytes = [];
  for (const ch of secret.replace(/[\s=]/g, '').toUpperCase()) {
    const v = alphabet.indexOf(ch);
    if (v < 0) throw new Error(`not base32: ${ch}`);
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push((acc >> bits) & 0xff);
    }
  }
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const mac = createHmac('sha1', Buffer.from(bytes)).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  const n = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  return String(n % 1000000).padStart(6, '0');
}

// Runs `body(ctx)` with ctx = { page, context, browser, base, log, problems } and exits with 0
// on success, 1 on any failure. `base` is TARNWICK_URL (the server's origin).
export function scenario(name, body, options = {}) {
  (async () => {
    const browser = await chromium.launch({
      executablePath: process.env.TARNWICK_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
    });
    const problems = [];
    let page;
    let code = 0;
    try {
      const context = await browser.newContext({ acceptDownloads: true, ...options.context });
      context.setDefaultTimeout(STEP_TIMEOUT_MS);
      page = await context.newPage();
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => {
        const text = m.text();
        if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(text)) {
          problems.push(`console: ${text}`);
        }
        if (process.env.TARNWICK_BROWSER_VERBOSE) console.log(`[console.${m.type()}] ${text}`);
      });
      const log = (...args) => console.log(`[${name}]`, ...args);
      await body({ page, context, browser, base: env('TARNWICK_URL'), log, problems });
      if (problems.length && !options.allowPageProblems) {
        throw new Error(`the page reported problems:\n  ${problems.join('\n  ')}`);
      }
      log('passed');
    } catch (e) {
      code = 1;
      console.error(`[${name}] FAILED: ${e && e.stack ? e.stack : e}`);
      if (problems.length) console.error(`[${name}] page problems:\n  ${problems.join('\n  ')}`);
      if (page) {
        const text = await page.evaluate(() => document.body && document.body.innerText).catch(() => '');
        console.error(`[${name}] page at ${page.url()} shows:\n${(text || '').slice(0, 3000)}`);
      }
    } finally {
      await browser.close().catch(() => {});
    }
    process.exit(code);
  })().catch((e) => {
    console.error(`[${name}] could not start the browser: ${e && e.stack ? e.stack : e}`);
    process.exit(1);
  });
}
