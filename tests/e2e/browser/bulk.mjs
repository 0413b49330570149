// The bulk preview rule, as an operator: the view loads without the administrators' connector
// list, any change of the form after a preview disables "Execute", and an execution acts on
// exactly the certificates that were previewed.
import { scenario, env, check, checkEqual, waitForText, waitUntil } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

scenario('bulk preview rule', async ({ page, base }) => {
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  page.on('dialog', (d) => d.accept());
  await signIn(page, base, env('TARNWICK_OPERATOR_EMAIL'), env('TARNWICK_PASSWORD'));

  const create = (cn) => page.evaluate(async (name) => {
    const r = await fetch('/api/admin/certificates', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ common_name: name, sans: [name], provider: 'letsencrypt', groups: ['web'] }) });
    return { status: r.status, body: await r.json() };
  }, cn);
  const one = await create('one.example.test');
  const two = await create('two.example.test');
  checkEqual(one.status, 201, `creation: ${JSON.stringify(one.body)}`);
  checkEqual(two.status, 201, `creation: ${JSON.stringify(two.body)}`);

  await openFromNav(page, 'Bulk operations');
  await pageShows(page, 'Select certificates');
  check(!asked.includes('/api/admin/connectors'), 'an operator asked for the connector list');

  const field = (label) => page.locator('#page label', { hasText: label }).locator('input, select').first();
  await field('Action').selectOption('classify');
  await page.locator('#page label', { hasText: /^Groups/ }).last().locator('input').fill('moved');
  await field('Certificate IDs').fill(one.body.id);
  const execute = page.locator('#page button:has-text("Execute previewed operation")');
  check(await execute.isDisabled(), 'Execute enabled before any preview');

  await page.click('#page button:has-text("Preview")');
  await pageShows(page, 'Preview complete. Review every blocked item before execution.');
  await waitForText(page.locator('#page'), 'eligible 1');
  check(await execute.isEnabled(), 'Execute disabled after a preview with an eligible certificate');

  // Clearing the selection is a change of the form: the preview is forgotten.
  await field('Certificate IDs').fill('');
  check(await execute.isDisabled(), 'Execute still enabled after the selection was cleared');

  await field('Certificate IDs').fill(one.body.id);
  check(await execute.isDisabled(), 'Execute enabled again without a new preview');
  await page.click('#page button:has-text("Preview")');
  await waitUntil(async () => execute.isEnabled(), 'a second preview');
  await execute.click();
  await pageShows(page, 'Bulk operation submitted.');
  check(await execute.isDisabled(), 'Execute enabled after it ran');

  const certs = await page.evaluate(async () => (await (await fetch('/api/admin/certificates')).json()).certificates);
  const groups = Object.fromEntries(certs.map((c) => [c.common_name, (c.groups || []).join(',')]));
  checkEqual(groups['one.example.test'], 'moved', 'groups of the previewed certificate');
  checkEqual(groups['two.example.test'], 'web', 'groups of the certificate outside the preview');
});
