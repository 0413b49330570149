// Vendor onboarding, as an administrator: every control of the form has an accessible name (the
// domain beside the approved certificate name too), the one configured CA adapter is chosen at
// first and a blank other name is refused in the form's words before anything is sent; "Create
// vendor and ACL" shows the one-time activation token (the one the portal accepts) and the
// registry beside it lists the vendor and its network at once, without Refresh; a refused
// onboarding afterwards shows its error and no longer shows the previous vendor's token. The
// request tables of the vendors view and the overview name the vendor, not its id.
import { scenario, env, check, checkEqual, waitForText } from './harness.mjs';
import { signIn, openFromNav, pageShows, unnamedControls } from './console_steps.mjs';

scenario('vendor onboarding', async ({ page, base }) => {
  const asked = [];
  page.on('request', (r) => asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  const vendorCell = (section) => page.locator('#page section', { hasText: section }).locator('tbody tr').first().locator('td').first();
  await pageShows(page, 'Vendor renewal position');
  checkEqual(await vendorCell('Vendor renewal position').textContent(), 'Acme Installers', 'vendor of the overview\'s request row');
  await openFromNav(page, 'Vendors');
  await pageShows(page, 'Vendor registry');
  checkEqual(await vendorCell('Certificate requests').textContent(), 'Acme Installers', 'vendor of the request row');
  const registry = page.locator('#page section', { hasText: 'Vendor registry' });
  await waitForText(registry, 'Active ACL networks: 127.0.0.1/32');

  const card = page.locator('#page section', { hasText: 'Onboard a vendor' });
  const input = (label) => card.locator('label', { hasText: label }).locator('input, select').first();
  checkEqual(JSON.stringify(await unnamedControls(card)), '[]', 'controls of the onboarding form without an accessible name');
  checkEqual(await card.getByRole('combobox', { name: 'Domain of the approved certificate name' }).inputValue(), 'example.test', 'domain chosen at first');
  const adapter = input('CA adapter');
  checkEqual(await adapter.inputValue(), 'lab', 'CA adapter chosen at first');
  checkEqual(JSON.stringify(await adapter.locator('option').allTextContents()), JSON.stringify(['lab', 'Another name\u2026']), 'CA adapters offered');
  await input('Vendor name').fill('Beta Services');
  await input('Vendor email').fill('tech@beta.test');
  await input('Allowed IP or CIDRs').fill('127.0.0.1/32, 198.51.100.0/24');
  await card.getByRole('textbox', { name: 'Approved certificate name' }).fill('portal');
  await adapter.selectOption({ label: 'Another name\u2026' });
  asked.length = 0;
  await card.locator('button:has-text("Create vendor and ACL")').click();
  await waitForText(card, 'Enter the CA adapter, or choose a configured one.');
  check(!asked.includes('POST /api/admin/vendors'), 'an onboarding without an adapter name was sent');
  await adapter.selectOption('lab');
  await card.locator('button:has-text("Create vendor and ACL")').click();
  await waitForText(card, 'Vendor created.');
  await waitForText(card, 'tech@beta.test');
  const token = (await card.locator('pre').textContent()).trim();
  check(token.length >= 20, `activation token shown: ${JSON.stringify(token)}`);

  // The registry follows without Refresh.
  await waitForText(registry, 'Active ACL networks: 127.0.0.1/32, 198.51.100.0/24');
  const row = registry.locator('tr', { hasText: 'Beta Services' });
  await row.waitFor();
  await waitForText(row, 'portal.example.test');
  check(!asked.includes('GET /api/admin/vendor-requests'), `the whole view was drawn again: ${asked}`);

  // The token shown is the one that opens the vendor's activation.
  const opened = await page.evaluate(async (t) => {
    const r = await fetch('/api/vendor/activation-identity', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token: t }) });
    return { status: r.status, body: await r.json() };
  }, token);
  checkEqual(opened.status, 200, `activation identity: ${JSON.stringify(opened.body)}`);
  checkEqual(opened.body.email, 'tech@beta.test', 'e-mail the token opens');
  const vendors = await page.evaluate(async () => (await (await fetch('/api/admin/vendors')).json()).vendors);
  checkEqual(vendors.find((v) => v.name === 'Beta Services').provider, 'lab', 'CA adapter stored for the vendor');

  // A refused onboarding: its error, and nothing of the previous vendor.
  await input('Vendor name').fill('Gamma Works');
  await input('Vendor email').fill('ops@gamma.test');
  await input('Allowed IP or CIDRs').fill('not-a-network');
  await card.locator('button:has-text("Create vendor and ACL")').click();
  await waitForText(card, 'not-a-network');
  const text = await card.textContent();
  check(!text.includes(token), 'the previous token stays beside the error');
  check(!text.includes('Vendor created.') && !text.includes('tech@beta.test'), `the previous vendor's text stays: ${text}`);
  checkEqual(await card.locator('pre').count(), 0, 'token area after the refusal');
});
