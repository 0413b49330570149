// Certificates view against the real ACME server: a certificate is added through the form (the
// one configured CA adapter chosen at first; a name outside the organisation's domain refused
// saying where that domain is set; a blank adapter name and a bad metadata line refused in the
// form's words before anything is sent), server values containing markup are shown as text and
// never run, "Request renewal" issues it through Pebble, and a renewal parked for approval can
// still be approved from its row after the certificate was switched back to automatic renewal.
// A certificate added under the name of an adapter that is not configured is accepted, and the
// reason its renewal fails is shown in its row, in the certificates view and on the overview.
import { scenario, env, check, checkEqual, waitForText, waitUntil } from './harness.mjs';
import { signIn, openFromNav, pageShows, unnamedControls } from './console_steps.mjs';

const NAME = 'shop.example.test';
const LOST = 'lost.example.test';
const MARKUP = '<img src=x onerror="window.injected=1">';

scenario('certificates against pebble', async ({ page, base, log }) => {
  const answers = [];
  page.on('dialog', (d) => d.accept(answers.length ? answers.shift() : d.defaultValue()));
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  const row = () => page.locator('#page tr', { hasText: NAME });
  const apiGet = (path) => page.evaluate(async (p) => (await fetch(p)).json(), path);

  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  await openFromNav(page, 'Certificates');
  await pageShows(page, 'Add a certificate');
  const form = page.locator('#page section', { hasText: 'Add a certificate' });
  const input = (label) => form.locator('label', { hasText: label }).locator('input, textarea').first();
  const adapter = form.locator('label', { hasText: 'CA adapter name' }).locator('select');
  const otherAdapter = form.getByRole('textbox', { name: 'Other CA adapter name' });
  const creations = () => posts.filter((p) => p === '/api/admin/certificates').length;
  checkEqual(await adapter.inputValue(), 'pebble', 'CA adapter chosen at first');
  checkEqual(JSON.stringify(await adapter.locator('option').allTextContents()), JSON.stringify(['pebble', 'Another name\u2026']), 'CA adapters offered');
  check(await otherAdapter.isHidden(), 'the field for another adapter name is shown while a configured one is chosen');
  checkEqual(JSON.stringify(await unnamedControls(form)), '[]', 'controls of the Add form without an accessible name');

  await input('Common name').fill('shop.elsewhere.test');
  await form.locator('button:has-text("Add certificate")').click();
  await waitForText(form, 'master domain "example.test", its "Organisation domain" on the Organisation page');
  checkEqual(creations(), 1, 'creations sent for a name outside the domain');

  await input('Common name').fill(NAME);
  await input('SANs').fill(NAME);
  await adapter.selectOption({ label: 'Another name\u2026' });
  await otherAdapter.waitFor();
  await form.locator('button:has-text("Add certificate")').click();
  await waitForText(form, 'Enter the CA adapter name, or choose a configured one.');
  checkEqual(creations(), 1, 'creations sent without an adapter name');
  await adapter.selectOption('pebble');
  await input('Groups').fill(MARKUP);
  await input('Metadata').fill('not a pair');
  await form.locator('button:has-text("Add certificate")').click();
  await waitForText(form, 'Metadata must use key=value, one per line');
  checkEqual(creations(), 1, 'creations sent with bad metadata');

  await input('Metadata').fill(`note=${MARKUP}`);
  await form.locator('button:has-text("Add certificate")').click();
  await row().first().waitFor();
  await waitForText(row(), `note=${MARKUP}`);
  await waitForText(row(), 'pending');
  const groupPill = row().locator('.pill', { hasText: 'onerror' });
  checkEqual(await groupPill.textContent(), MARKUP, 'group shown as text');
  checkEqual(await page.locator('#page img').count(), 0, 'elements made from server values');
  checkEqual(await page.evaluate(() => window.injected), undefined, 'injected handler ran');

  await row().locator('button:has-text("Request renewal")').click();
  await waitUntil(async () => {
    await openFromNav(page, 'Certificates');
    const status = await row().first().locator('td').nth(1).textContent();
    check(status !== 'error', `issuance failed: ${await row().first().textContent()}`);
    return status === 'active';
  }, 'the certificate to turn active', 180000);
  const expires = await row().locator('td').nth(6).textContent();
  check(expires !== '\u2014', 'no expiry shown after issuance');
  log('issued; expires', expires);

  // Park a renewal for approval: approval mode, then a one-off schedule due now.
  answers.push('30', 'approval', '3', '60', '', '');
  await row().locator('button:has-text("Renewal policy")').click();
  await waitUntil(async () => (await row().locator('button:has-text("Approve renewal")').count()) > 0, 'approval mode');
  const list = await apiGet('/api/admin/certificates');
  const id = list.certificates.find((c) => c.common_name === NAME).id;
  const made = await page.evaluate(async (certificate) => {
    const r = await fetch('/api/admin/schedules', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ certificate_id: certificate, frequency: 'once' }) });
    return r.status;
  }, id);
  checkEqual(made, 201, 'schedule creation');
  const parked = await waitUntil(async () => (await apiGet('/api/admin/jobs')).jobs
    .find((j) => j.certificate_id === id && j.status === 'pending_approval'), 'a renewal waiting for approval', 60000);

  // Back to automatic renewal: the waiting renewal keeps its button.
  answers.push('30', 'automatic', '3', '60', '', '');
  await row().locator('button:has-text("Renewal policy")').click();
  await waitUntil(async () => {
    const c = (await apiGet('/api/admin/certificates')).certificates.find((x) => x.id === id);
    return c.renewal_mode === 'automatic';
  }, 'automatic mode');
  await openFromNav(page, 'Certificates');
  const approve = row().locator('button:has-text("Approve renewal")');
  checkEqual(await approve.count(), 1, 'Approve renewal offered for the waiting renewal');
  await approve.click();
  await waitUntil(async () => {
    const job = (await apiGet('/api/admin/jobs')).jobs.find((j) => j.id === parked.id);
    return job.status !== 'pending_approval';
  }, 'the approval to release the renewal');

  // An adapter name that is not configured: accepted, and why its renewal fails is in its row.
  await openFromNav(page, 'Certificates');
  await input('Common name').fill(LOST);
  await adapter.selectOption({ label: 'Another name\u2026' });
  await otherAdapter.fill('letsencrypt');
  await form.locator('button:has-text("Add certificate")').click();
  const lost = page.locator('#page tr', { hasText: LOST });
  await lost.waitFor();
  await lost.locator('button:has-text("Request renewal")').click();
  const reason = 'Last error: unknown CA provider "letsencrypt"';
  await waitUntil(async () => {
    await openFromNav(page, 'Certificates');
    return (await lost.locator('td').nth(1).textContent()).includes(reason);
  }, 'the reason of the failed renewal in the row', 60000);
  checkEqual(await lost.locator('td').nth(1).locator('.pill').textContent(), 'error', 'status of the failed certificate');
  check(!(await row().locator('td').nth(1).textContent()).includes('Last error'), 'a last error shown for the active certificate');
  await openFromNav(page, 'Overview');
  await waitForText(page.locator('#page section', { hasText: 'Certificates closest to expiry' }).locator('tr', { hasText: LOST }), reason);
});
