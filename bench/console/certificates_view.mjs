// The browser side of bench_console: Debian's Chromium (through the browser tests' harness) signs
// in to the console served by the benchmark, opens the certificates view and types a search,
// several rounds, and prints one "BENCH {json}" line with the medians:
//   api_ms          the certificate list request as the page saw it (request start to last byte)
//   render_ms       from the last answer the view waited for to the first frame showing its table
//   key_frame_ms    median and maximum over the keystrokes: key down to the next frame
//   result_ms       from the last keystroke to the first frame showing the filtered table
//   longest_task_ms the longest task of the main thread while the view opened and while typing
// Settings: TARNWICK_URL, TARNWICK_ADMIN_EMAIL, TARNWICK_PASSWORD, TARNWICK_BENCH_QUERY (the text
// typed, default "host09"), TARNWICK_BENCH_ROUNDS (default 3).
import { scenario, env } from '../../tests/e2e/browser/harness.mjs';
import { signIn } from '../../tests/e2e/browser/console_steps.mjs';

const QUERY = process.env.TARNWICK_BENCH_QUERY || 'host09';
const ROUNDS = Number(process.env.TARNWICK_BENCH_ROUNDS || 3);
// A quick typist: one key every 250 ms, slower than any reasonable debounce of the search.
const KEY_GAP_MS = 250;
const WAIT_MS = 120000;

const median = (v) => {
  const s = v.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

// In the page before any of its own scripts: a record of long tasks and a "next frame" promise
// (a message posted from an animation frame callback runs once that frame has been produced).
function probes() {
  window.__bench = { tasks: [] };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.tasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) { /* no long task timing: the column stays empty */ }
  window.__bench.afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve(performance.now());
    ch.port2.postMessage(0);
  }));
  window.__bench.longest = (from, to) => window.__bench.tasks
    .filter(([s, d]) => s + d >= from && s <= to).reduce((m, [, d]) => Math.max(m, d), 0);
}

// Opens the certificates view from the sidebar; resolves once its table is on screen.
function openView(waitMs) {
  return new Promise((resolve, reject) => {
    performance.clearResourceTimings();
    const start = performance.now();
    const area = document.getElementById('page');
    const ready = () => area.querySelector('input[type=search]') && !area.querySelector(':scope > .loading') &&
      (area.querySelector('tbody tr') || area.querySelector('.empty'));
    const timer = setTimeout(() => { obs.disconnect(); reject(new Error('the certificates view did not appear')); }, waitMs);
    const obs = new MutationObserver(() => {
      if (!ready()) return;
      obs.disconnect();
      clearTimeout(timer);
      window.__bench.afterFrame().then((painted) => {
        const loads = performance.getEntriesByType('resource')
          .filter((e) => e.startTime >= start && /\/api\/admin\/(certificates|deployment-targets|jobs)/.test(e.name));
        const list = loads.find((e) => new URL(e.name).pathname === '/api/admin/certificates');
        const answered = Math.max(...loads.map((e) => e.responseEnd));
        resolve({
          api_ms: list ? list.responseEnd - list.requestStart : NaN,
          render_ms: painted - answered,
          longest_task_ms: window.__bench.longest(start, painted),
        });
      });
    });
    obs.observe(area, { childList: true, subtree: true });
    document.querySelector('#nav button[data-page="certificates"]').click();
  });
}

// Arms a probe for the next key: key down to the next frame.
function armKey() {
  window.__bench.key = new Promise((resolve) => {
    const onKey = (e) => {
      document.removeEventListener('keydown', onKey, true);
      const down = e.timeStamp;
      window.__bench.afterFrame().then((frame) => resolve({ down, frame }));
    };
    document.addEventListener('keydown', onKey, true);
  });
}

// After the last key: the first frame whose table shows only rows matching `query` (or the text
// for no match), measured from the last key's down time; and the longest task since the first.
function waitForResult([query, firstDown, down, waitMs]) {
  return new Promise((resolve, reject) => {
    const area = document.getElementById('page');
    const q = query.toLowerCase();
    const end = performance.now() + waitMs;
    const shows = () => {
      const rows = area.querySelectorAll('tbody tr');
      const visible = Array.from(rows).filter((r) => r.offsetParent !== null);
      if (!visible.length) return !!area.querySelector('.empty:not([hidden])');
      const cn = (r) => (r.cells[0] ? r.cells[0].textContent : '').toLowerCase();
      return cn(visible[0]).includes(q) && cn(visible[visible.length - 1]).includes(q);
    };
    const step = () => {
      window.__bench.afterFrame().then((frame) => {
        if (shows()) resolve({ result_ms: frame - down, longest_task_ms: window.__bench.longest(firstDown, frame) });
        else if (performance.now() > end) reject(new Error('the filtered table did not appear'));
        else step();
      });
    };
    step();
  });
}

scenario('console certificates view benchmark', async ({ page, base, log }) => {
  await page.addInitScript(probes);
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  const rounds = [];
  for (let round = 0; round < ROUNDS; round++) {
    // Start from another view, so that every round draws the certificates view anew.
    await page.locator('#nav button[data-page="overview"]').click();
    await page.waitForFunction(() => !document.querySelector('#page > .loading'), null, { timeout: WAIT_MS });
    const opened = await page.evaluate(openView, WAIT_MS);
    await page.locator('#page input[type=search]').focus();
    const keys = [];
    let firstDown = 0;
    let lastDown = 0;
    for (const ch of QUERY) {
      const started = Date.now();
      await page.evaluate(armKey);
      await page.keyboard.press(ch);
      const k = await page.evaluate(() => window.__bench.key);
      keys.push(k.frame - k.down);
      if (!firstDown) firstDown = k.down;
      lastDown = k.down;
      const rest = KEY_GAP_MS - (Date.now() - started);
      if (rest > 0) await new Promise((r) => setTimeout(r, rest));
    }
    const typed = await page.evaluate(waitForResult, [QUERY, firstDown, lastDown, WAIT_MS]);
    rounds.push({ ...opened, keys, result_ms: typed.result_ms, typing_task_ms: typed.longest_task_ms });
    log(`round ${round + 1}: api ${opened.api_ms.toFixed(1)} ms, render ${opened.render_ms.toFixed(1)} ms, ` +
      `keys ${keys.map((k) => k.toFixed(1)).join('/')} ms, result ${typed.result_ms.toFixed(1)} ms`);
  }
  const allKeys = rounds.flatMap((r) => r.keys);
  const figures = {
    api_ms: median(rounds.map((r) => r.api_ms)),
    render_ms: median(rounds.map((r) => r.render_ms)),
    key_frame_ms: median(allKeys),
    key_frame_max_ms: Math.max(...allKeys),
    result_ms: median(rounds.map((r) => r.result_ms)),
    open_task_ms: median(rounds.map((r) => r.longest_task_ms)),
    typing_task_ms: median(rounds.map((r) => r.typing_task_ms)),
  };
  console.log(`BENCH ${JSON.stringify(figures)}`);
}, { context: { viewport: { width: 1440, height: 900 } } });
