// The settings views, as an administrator, against a server whose service manager the test
// plays (it starts the server again whenever it ends):
//  - certificate authority settings with provider settings that are not JSON are refused in the
//    page, and nothing is sent;
//  - the identity settings open from Settings and lead back;
//  - the mail presets lock host, port and security to their service's values, and the custom
//    relay unlocks them keeping what they hold;
//  - the key picker refuses a JSON file without client_email and private_key, and fills both
//    fields from one that has them;
//  - after a key was picked for Google Workspace, switching to Custom SMTP saves only the relay's
//    fields: the key is neither sent nor stored, and does not block the save;
//  - "Save and restart" waits for the server, which ends and comes back, and reloads the page
//    into the same view, which then shows what was saved.
import { scenario, env, check, checkEqual, waitForText, waitUntil } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

const KEY_FILE = (json) => ({ name: 'service-account.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(json)) });

scenario('settings views', async ({ page, base }) => {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
  });
  page.on('dialog', (d) => d.accept());
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));

  // Certificate authority settings.
  await openFromNav(page, 'Settings');
  await pageShows(page, 'Certificate authority adapter');
  const ca = page.locator('#page section', { hasText: 'Certificate authority adapter' });
  await ca.locator('label', { hasText: 'Provider' }).locator('select').selectOption('generic');
  const json = ca.locator('label', { hasText: 'Provider settings (JSON)' }).locator('textarea');
  check((await json.inputValue()).includes('"request_url"'), 'example settings of the generic provider');
  await json.fill('{ "name": "lab", ');
  await ca.locator('button:has-text("Save and restart")').click();
  await waitForText(ca, 'Provider settings must be valid JSON');
  checkEqual(posts.filter((p) => p.path === '/api/admin/settings').length, 0, 'settings sent with invalid JSON');
  check(await ca.locator('button:has-text("Save and restart")').isEnabled(), 'Save and restart disabled after the refusal');

  // Identity settings and back.
  await page.locator('#page tr', { hasText: 'LDAP / Active Directory' }).locator('button:has-text("Configure")').click();
  await pageShows(page, 'OpenID Connect SSO and MFA');
  checkEqual(await page.textContent('#page-title'), 'Settings', 'title of the identity settings');
  await page.click('#page button:has-text("Back to settings")');
  await pageShows(page, 'Certificate authority adapter');

  // Notifications: presets.
  await openFromNav(page, 'Notifications');
  await pageShows(page, 'Email notifications');
  const mail = page.locator('#page section', { hasText: 'Mail delivery' });
  const control = (label) => mail.locator('label').filter({ has: page.locator(`span.label:text-is("${label}")`) }).locator('input, select, textarea');
  const provider = control('Provider');
  const smtp = async () => ({
    host: await control('SMTP host').inputValue(), port: await control('Port').inputValue(), security: await control('Transport security').inputValue(),
    locked: [await control('SMTP host').isDisabled(), await control('Port').isDisabled(), await control('Transport security').isDisabled()],
  });
  await provider.selectOption('custom_smtp');
  await control('SMTP host').fill('relay.example.test');
  await control('Port').fill('2525');
  await control('Transport security').selectOption('none');
  checkEqual(JSON.stringify((await smtp()).locked), '[false,false,false]', 'custom relay fields locked');
  for (const [preset, host, note] of [['gmail_legacy', 'smtp.gmail.com', 'App Password'], ['microsoft_legacy', 'smtp.office365.com', 'SMTP AUTH must be enabled']]) {
    await provider.selectOption(preset);
    const s = await smtp();
    checkEqual(JSON.stringify(s), JSON.stringify({ host, port: '587', security: 'starttls', locked: [true, true, true] }), `fields of ${preset}`);
    await waitForText(mail, note);
  }
  await provider.selectOption('custom_smtp');
  checkEqual(JSON.stringify(await smtp()), JSON.stringify({ host: 'smtp.office365.com', port: '587', security: 'starttls', locked: [false, false, false] }), 'custom relay after a preset');
  check(!(await mail.textContent()).includes('SMTP AUTH must be enabled'), 'the preset note stays for the custom relay');

  // The key picker.
  await provider.selectOption('google_workspace');
  const picker = mail.locator('input[type=file]');
  await picker.setInputFiles(KEY_FILE({ client_email: 'svc@project.iam.example.test' }));
  await pageShows(page, 'The selected JSON file does not contain client_email and private_key.');
  checkEqual(await picker.evaluate((i) => i.value), '', 'picker after a file without private_key');
  checkEqual(await control('Private key').inputValue(), '', 'private key from a file without one');
  const key = '-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n';
  await picker.setInputFiles(KEY_FILE({ type: 'service_account', client_email: 'svc@project.iam.example.test', private_key: key }));
  await waitUntil(async () => (await control('Private key').inputValue()) === key, 'the private key from the picked file');
  checkEqual(await control('Service account email').inputValue(), 'svc@project.iam.example.test', 'service account from the picked file');
  check(!(await page.locator('#page').textContent()).includes('does not contain client_email'), 'the picker\'s refusal stays after a good file');
  await control('Delegated sender mailbox').fill('alerts@example.test');

  // Switched to the custom relay, only its fields are saved.
  await provider.selectOption('custom_smtp');
  await mail.locator('label', { hasText: 'Enable email notifications' }).locator('input').check();
  await control('Recipients').fill('ops@example.test, security@example.test');
  await control('SMTP host').fill('127.0.0.1');
  await control('Port').fill('2525');
  await control('Transport security').selectOption('none');
  await control('From address').fill('tarnwick@example.test');
  await page.evaluate(() => { window.beforeTheSave = true; });
  const reloaded = page.waitForEvent('load', { timeout: 90000 });
  await page.click('#page button:has-text("Save and restart")');
  await pageShows(page, 'Saved. Waiting for Tarnwick to restart\u2026');
  const sent = JSON.parse(posts.find((p) => p.path === '/api/admin/notifications').body);
  checkEqual(sent.provider, 'custom_smtp', 'provider sent');
  checkEqual(sent.google_private_key, '', 'Google key sent with the custom relay');
  checkEqual(sent.google_service_account_email, '', 'Google service account sent with the custom relay');
  checkEqual(sent.host, '127.0.0.1', 'relay host sent');

  await reloaded;
  await page.locator('#shell').waitFor({ state: 'visible', timeout: 60000 });
  checkEqual(await page.evaluate(() => window.beforeTheSave), undefined, 'the page was not reloaded');
  checkEqual(new URL(page.url()).pathname, '/admin/notifications', 'path after the restart');
  await pageShows(page, 'Email notifications');
  checkEqual(await control('Provider').inputValue(), 'custom_smtp', 'provider after the restart');
  checkEqual(await control('SMTP host').inputValue(), '127.0.0.1', 'host after the restart');
  const stored = await page.evaluate(async () => (await fetch('/api/admin/notifications')).json());
  checkEqual(JSON.stringify(stored.recipients), JSON.stringify(['ops@example.test', 'security@example.test']), 'recipients stored');
  checkEqual(stored.enabled, true, 'notifications enabled');
  checkEqual(stored.google_private_key_configured, false, 'a Google key was stored');
});
