// The certificates view with more certificates than one slice of its table, as an administrator,
// with a connector that offers revocation (so that every row carries both selects):
//  - at every width from 1440 px down to 800 px (1245 px, where the nine columns stop fitting a
//    card beside the wide sidebar, 900 px, the last width with it, and 1200 and 1024 px between)
//    the table fits its card: nothing scrolls sideways and every control of a row's Action cell
//    lies whole inside the visible table and takes a click at its middle, also beside a very long
//    common name; at 1440 px it is a table, not a block per certificate;
//  - the table holds a first slice, and scrolling to its end brings every certificate, each once;
//  - a search finds a certificate beyond the first slice, and the group filter applies;
//  - a row filtered out and back in is the same row, not one built again, and its controls
//    still act on its certificate.
import { scenario, env, check, checkEqual, waitUntil } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

const COUNT = 240;
const LONG = 'payments-gateway-settlement-reconciliation-service.eu-west-1.internal.example.test';
const name = (i) => `bulk-${String(i).padStart(3, '0')}.example.test`;

scenario('certificate list at size', async ({ page, base, log }) => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  const made = await page.evaluate(async ([count, long]) => {
    const one = async (cn, groups) => (await fetch('/api/admin/certificates', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ common_name: cn, sans: [cn], provider: 'lab', groups, tags: ['pci'], metadata: { cost_centre: 'finance-operations-4711' } }),
    })).status;
    const statuses = [await one(long, ['payments-platform-engineering'])];
    for (let i = 0; i < count; i++) statuses.push(await one(`bulk-${String(i).padStart(3, '0')}.example.test`, [i % 2 ? 'odd' : 'even']));
    return statuses;
  }, [COUNT, LONG]);
  check(made.every((s) => s === 201), `creations: ${made.filter((s) => s !== 201)}`);
  const total = COUNT + 1;

  await openFromNav(page, 'Certificates');
  const table = page.locator('#page section', { hasText: 'Common name' }).last();
  const rows = table.locator('tbody tr');
  await rows.first().waitFor();
  const search = page.locator('#page input[type=search]');

  // Fits its card with every control of a row whole and clickable, at each width: for the first
  // rows, and for the row of the long name alone.
  const fits = async (what) => {
    // Once the frames after the resize or the filter have been drawn.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const layout = await table.evaluate((card) => {
      const wrap = card.querySelector('.table-wrap');
      const controls = Array.from(card.querySelectorAll('tbody tr')).slice(0, 20)
        .flatMap((r) => Array.from(r.cells[r.cells.length - 1].querySelectorAll('button, select')));
      const seen = controls.map((c) => {
        // Into view by scrolling the window only: the table itself must not be scrolled sideways.
        window.scrollBy(0, c.getBoundingClientRect().top - window.innerHeight / 2);
        const box = wrap.getBoundingClientRect();
        const r = c.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          label: c.getAttribute('aria-label') || c.textContent, left: r.left, right: r.right,
          inside: r.left >= box.left && r.right <= box.right + 0.5 && r.width > 0, hit: !!hit && c.contains(hit),
        };
      });
      return { scroll: wrap.scrollWidth, width: wrap.clientWidth, left: wrap.getBoundingClientRect().left, right: wrap.getBoundingClientRect().right, seen };
    });
    check(layout.scroll <= layout.width, `${what}: the table is wider than its card: ${layout.scroll} > ${layout.width}`);
    const labels = new Set(layout.seen.map((c) => c.label));
    for (const l of ['Classify', 'Deployment owner', 'Renewal policy', 'Request renewal', 'Revoke reason', 'Revoke']) check(labels.has(l), `${what}: no ${l} control in the rows: ${[...labels]}`);
    for (const c of layout.seen) {
      check(c.inside, `${what}: a ${c.label} control is cut off: ${JSON.stringify(c)} in ${layout.left}..${layout.right}`);
      check(c.hit, `${what}: a ${c.label} control is covered: ${JSON.stringify(c)}`);
    }
  };
  for (const width of [1440, 1366, 1280, 1245, 1200, 1024, 900, 800]) {
    await page.setViewportSize({ width, height: 900 });
    if (width === 1440) check(!(await table.locator('.table-wrap').evaluate((w) => w.classList.contains('stacked'))), 'the rows are blocks at 1440 px');
    await fits(`the first rows at ${width} px`);
    await search.fill(LONG);
    await waitUntil(async () => (await rows.count()) === 1 && (await rows.first().locator('td').first().textContent()) === LONG, 'the row of the long name');
    await fits(`the long name at ${width} px`);
    await search.fill('');
    await waitUntil(async () => (await rows.count()) > 1, 'the rows after clearing the search');
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.evaluate(() => window.scrollTo(0, 0));

  // A first slice, then the rest as the end of the table comes near.
  const first = await rows.count();
  check(first > 0 && first < total, `rows drawn at first: ${first} of ${total}`);
  await waitUntil(async () => {
    await page.mouse.wheel(0, 4000);
    return (await rows.count()) === total;
  }, 'every certificate after scrolling', 60000);
  const names = await rows.evaluateAll((rs) => rs.map((r) => r.cells[0].textContent));
  checkEqual(new Set(names).size, total, 'distinct rows');
  check(names.includes(name(COUNT - 1)) && names.includes(LONG), 'rows missing at the end');
  log(`${first} rows at first, ${total} after scrolling`);

  // Search beyond the first slice; a row filtered out and back in is the row drawn before.
  await page.locator('#page tbody tr', { hasText: name(1) }).evaluate((r) => { r.dataset.seen = 'yes'; });
  const only = async (cn) => {
    await search.fill(cn);
    await waitUntil(async () => (await rows.count()) === 1 && (await rows.first().locator('td').first().textContent()) === cn, `the one row of ${cn}`);
  };
  await only(name(COUNT - 3));
  await only(name(1));
  checkEqual(await rows.first().getAttribute('data-seen'), 'yes', 'the row was built again');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname.endsWith('/ownership')),
    rows.first().locator('select[aria-label="Deployment owner"]').selectOption('external_vendor'),
  ]);
  checkEqual(answer.status(), 200, 'ownership change of a row shown again');
  const list = await page.evaluate(async () => (await (await fetch('/api/admin/certificates')).json()).certificates);
  checkEqual(list.find((c) => c.common_name === name(1)).deployment_owner, 'external_vendor', 'owner stored for the row\'s certificate');

  // The view is drawn again from the new answer, with rows of its own; then the group filter.
  await waitUntil(async () => (await rows.count()) === 1 && (await rows.first().getAttribute('data-seen')) === null, 'the view drawn again');
  checkEqual(await rows.first().locator('td').nth(4).textContent(), 'External vendor', 'owner shown after the change');
  await search.fill('');
  await page.locator('#page label', { hasText: 'Group' }).locator('select').selectOption('odd');
  await waitUntil(async () => {
    const shown = await rows.evaluateAll((rs) => rs.map((r) => r.cells[0].textContent));
    return shown.length > 0 && shown.every((cn) => /^bulk-\d\d[13579]\./.test(cn));
  }, 'only the odd group');
});
