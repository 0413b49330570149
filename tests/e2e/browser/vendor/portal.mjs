// The vendor's whole way through the portal page: activation with the token, sign-in, CSR and key
// generation, saving both, submission, following the request through staff approval and issuance,
// download of the certificate and confirmation of its installation; then the theme kept across a
// reload that loses the unsaved key, sign-out, a vendor offered its policy's domains as names, and
// the preview that an administrator sees.
import { join } from 'node:path';
import { scenario, env, check, checkEqual, waitForText, waitUntil } from '../harness.mjs';

const ISSUANCE_TIMEOUT_MS = 240000;

scenario('vendor portal', async ({ page, context, base, log }) => {
  const token = env('TARNWICK_ACTIVATION_TOKEN');
  const email = env('TARNWICK_VENDOR_EMAIL');
  const markup = env('TARNWICK_MARKUP');
  const saved = env('TARNWICK_SAVED');
  const password = 'a vendor password of some length';
  const admin = async (method, path) => {
    const r = await fetch(base + path, {
      method, headers: { Authorization: 'Bearer ' + env('TARNWICK_ADMIN_KEY') },
    });
    const body = await r.text();
    check(r.ok, `${method} ${path}: ${r.status} ${body}`);
    return JSON.parse(body);
  };
  const visible = (sel) => page.locator(sel).isVisible();
  const row = (id) => page.locator(`#history-rows tr[data-request-id="${id}"]`);
  const cellText = async (id, column) => ((await row(id).locator('td').nth(column).textContent()) || '').trim();

  // ---- activation ----
  await page.goto(base + '/vendor/');
  checkEqual(await page.title(), 'Tarnwick Vendor Portal', 'title');
  checkEqual(await page.locator('#identity').textContent(), 'Not signed in', 'identity line');
  check(await visible('#signin-card'), 'sign-in card shown at first');
  check(!(await visible('#activation-card')) && !(await visible('#workspace')), 'activation and workspace hidden');

  await page.click('#activate-open');
  check(await visible('#activation-card') && !(await visible('#signin-card')), 'activation card replaces sign-in');
  checkEqual(await page.locator('#activation-token').getAttribute('type'), 'password', 'token field hides its text');
  await page.fill('#activation-token', `  ${token}  `);
  await page.click('#activation-continue');
  await waitForText(page.locator('#activation-notice'), 'Email confirmed. Create your password.');
  checkEqual(await page.inputValue('#activation-email'), email, 'approved e-mail');
  await page.fill('#activation-password', password);
  await page.fill('#activation-confirm', password + 'x');
  await page.click('#activation-submit');
  await waitForText(page.locator('#activation-notice'), 'Passwords do not match.');
  await page.fill('#activation-confirm', password);
  await page.click('#activation-submit');
  await waitForText(page.locator('#signin-notice'), 'Account activated. Sign in with your new password.');
  check(await visible('#signin-card') && !(await visible('#activation-card')), 'back on the sign-in card');
  checkEqual(await page.inputValue('#signin-email'), email, 'e-mail copied into the sign-in form');
  log('activated');

  // ---- sign-in: the workspace, with markup from the server shown as text ----
  await page.fill('#signin-password', password);
  await page.click('#signin-button');
  await page.locator('#workspace').waitFor({ state: 'visible' });
  check(!(await visible('#signin-card')), 'sign-in card hidden once the account is open');
  checkEqual(await page.inputValue('#signin-password'), '', 'password field cleared');
  checkEqual(await page.locator('#identity').textContent(), `${email} · 127.0.0.1`, 'identity line');
  checkEqual(await page.inputValue('#registered-email'), email, 'registered e-mail');
  const choices = await page.locator('#name-choice option').allTextContents();
  checkEqual(JSON.stringify(choices), JSON.stringify(['portal.example.test', markup + '.example.test']), 'name choices');
  checkEqual(await page.inputValue('#common-name'), 'portal.example.test', 'common name of the first choice');
  checkEqual(await page.inputValue('#sans'), 'portal.example.test', 'SANs of the first choice');
  checkEqual(await page.inputValue('#renewal-policy'), '30 days before expiry', 'renewal policy');
  check(await page.locator('#submit-button').isDisabled(), 'submission disabled before generation');
  await waitForText(row('vreq-markup'), markup + '.example.test');
  checkEqual(await cellText('vreq-markup', 6), 'Certificate issuance failed ' + markup, 'status message as text');
  checkEqual(await page.locator('main img, #history-rows img, select img').count(), 0, 'no element made from server text');
  checkEqual(await page.evaluate(() => window.__injected), undefined, 'no handler from server text ran');
  log('signed in');

  // ---- generation; another name forgets it ----
  const generate = async () => {
    await page.click('#generate-button');
    await waitForText(page.locator('#certificate-notice'), 'CSR and private key generated. Save both before continuing.', 60000);
  };
  await generate();
  check((await page.inputValue('#csr-area')).includes('-----BEGIN CERTIFICATE REQUEST-----'), 'CSR shown');
  check((await page.inputValue('#key-area')).includes('-----BEGIN RSA PRIVATE KEY-----'), 'key shown');
  check(await page.locator('#submit-button').isEnabled(), 'submission enabled after generation');
  await page.selectOption('#name-choice', { index: 1 });
  checkEqual(await page.inputValue('#common-name'), markup + '.example.test', 'common name follows the choice');
  checkEqual(await page.inputValue('#csr-area'), '', 'CSR forgotten on another choice');
  checkEqual(await page.inputValue('#key-area'), '', 'key forgotten on another choice');
  check(await page.locator('#submit-button').isDisabled(), 'submission disabled again');
  await page.selectOption('#name-choice', { index: 0 });
  await generate();
  const csr = await page.inputValue('#csr-area');
  const key = await page.inputValue('#key-area');

  // ---- saving both: copy and download ----
  await page.locator('[data-copy="csr-area"]').click();
  await waitUntil(async () => (await page.evaluate(() => navigator.clipboard.readText())) === csr, 'the CSR on the clipboard');
  const download = async (selector, expectedName) => {
    const [d] = await Promise.all([page.waitForEvent('download'), page.locator(selector).click()]);
    checkEqual(d.suggestedFilename(), expectedName, 'download name');
    await d.saveAs(join(saved, expectedName));
    return d;
  };
  await download('[data-download="csr-area"]', 'portal.example.test.csr');
  await download('[data-download="key-area"]', 'portal.example.test.key');
  log('generated and saved');

  // ---- submission, then a second one the rate limit refuses ----
  await page.click('#submit-button');
  await waitForText(page.locator('#submit-notice'), 'CSR submitted for administrator approval.');
  check(await page.locator('#submit-button').isDisabled(), 'submit button stays disabled after success');
  const pending = (await admin('GET', '/api/admin/vendor-requests')).requests
    .filter((r) => r.status === 'pending_approval');
  checkEqual(pending.length, 1, 'one request waits for approval');
  const id = pending[0].id;
  await waitForText(row(id), 'pending_approval');
  checkEqual(await cellText(id, 2), '—', 'no expiry before issuance');
  check((await cellText(id, 1)) !== '—', 'creation time shown');

  await generate();
  await page.click('#submit-button');
  await waitForText(page.locator('#submit-notice'), 'Request failed');
  check(await page.locator('#submit-notice').evaluate((e) => e.classList.contains('error')), 'refusal shown as an error');
  check(await page.locator('#submit-button').isEnabled(), 'submit button enabled again after a refusal');
  log('submitted; a second submission refused');

  // ---- staff approve; the page follows the request by itself until it is issued ----
  await admin('POST', `/api/admin/vendor-requests/${encodeURIComponent(id)}/approve`);
  await waitUntil(async () => {
    const status = await cellText(id, 3);
    check(status !== 'failed', `issuance failed: ${await row(id).textContent()}`);
    return status === 'succeeded';
  }, 'the request to be issued', ISSUANCE_TIMEOUT_MS);
  checkEqual(await cellText(id, 4), 'Issued', 'hand-off step');
  checkEqual(await cellText(id, 5), '100%', 'progress');
  check((await cellText(id, 2)) !== '—', 'expiry shown once issued');
  checkEqual(JSON.stringify(await row(id).locator('button').allTextContents()),
             JSON.stringify(['View / download', 'Confirm installed']), 'actions of an issued request');
  log('issued');

  // ---- download of the certificate ----
  await row(id).getByRole('button', { name: 'View / download' }).click();
  await page.locator('#issued').waitFor({ state: 'visible' });
  const pem = await page.inputValue('#issued-area');
  check(pem.includes('-----BEGIN CERTIFICATE-----'), 'certificate shown');
  await waitForText(row(id).locator('td').nth(4), 'Retrieved');
  await download('[data-download="issued-area"]', 'portal.example.test.pem');

  // ---- confirmation of the installation ----
  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.accept(); });
  await row(id).getByRole('button', { name: 'Confirm installed' }).click();
  await waitForText(page.locator('#history-notice'), 'Installation confirmed.');
  checkEqual(question, 'Confirm that this certificate has been installed on the assigned service?', 'confirmation question');
  await waitForText(row(id).locator('td').nth(4), 'Installed');
  checkEqual(JSON.stringify(await row(id).locator('button').allTextContents()),
             JSON.stringify(['View / download']), 'only the download once installed');
  log('downloaded and confirmed');

  // ---- theme kept across a reload, which loses the unsaved key ----
  await page.click('#theme-toggle');
  checkEqual(await page.locator('#theme-toggle').textContent(), '☀ Light mode', 'switch label in dark mode');
  await page.reload();
  await page.locator('#workspace').waitFor({ state: 'visible' });
  checkEqual(await page.evaluate(() => document.documentElement.dataset.theme), 'dark', 'theme after reload');
  checkEqual(await page.evaluate(() => localStorage.getItem('tarnwick-theme')), 'dark', 'stored theme');
  checkEqual(await page.inputValue('#key-area'), '', 'the key is never filled again from the server');
  checkEqual(await page.evaluate(() => Object.keys(localStorage).join(',')), 'tarnwick-theme', 'nothing else stored');

  // ---- sign-out ----
  await Promise.all([page.waitForEvent('load'), page.click('#signout-button')]);
  await page.locator('#signin-card').waitFor({ state: 'visible' });
  checkEqual(await page.locator('#identity').textContent(), 'Not signed in', 'identity line after sign-out');
  check(!(await visible('#workspace')), 'workspace hidden after sign-out');
  log('signed out');

  // ---- a vendor whose policy lists domains and no names is offered the domains ----
  await page.fill('#signin-email', env('TARNWICK_SECOND_VENDOR_EMAIL'));
  await page.fill('#signin-password', env('TARNWICK_ADMIN_PASSWORD'));
  await page.click('#signin-button');
  await page.locator('#workspace').waitFor({ state: 'visible' });
  checkEqual(JSON.stringify(await page.locator('#name-choice option').allTextContents()),
             JSON.stringify(['alpha.example.test', 'beta.example.test']), 'domains offered as names');
  await waitForText(page.locator('#history-rows'), 'No certificate history yet.');
  await Promise.all([page.waitForEvent('load'), page.click('#signout-button')]);
  await page.locator('#signin-card').waitFor({ state: 'visible' });

  // ---- an administrator: no vendor account opens, here or in the preview ----
  await page.fill('#signin-email', env('TARNWICK_ADMIN_EMAIL'));
  await page.fill('#signin-password', env('TARNWICK_ADMIN_PASSWORD'));
  await page.click('#signin-button');
  await waitForText(page.locator('#signin-notice'), 'No active vendor assignment');
  const preview = await page.goto(base + '/admin/vendor-preview/');
  checkEqual(preview.status(), 200, 'preview status');
  await page.waitForLoadState('networkidle');
  checkEqual(await page.title(), 'Tarnwick Vendor Portal', 'preview title');
  check(await visible('#signin-card') && !(await visible('#workspace')), 'preview stays on the sign-in card');
  log('preview');
}, { context: { permissions: ['clipboard-read', 'clipboard-write'] } });
