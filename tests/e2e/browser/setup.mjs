// First-run setup: without the setup link only the notice is shown; the link opens the form,
// and Enter in it creates the workspace and enters the console as its administrator.
import { scenario, env, check, checkEqual, waitForText } from './harness.mjs';

scenario('first-run setup', async ({ page, base }) => {
  await page.goto(`${base}/admin/`);
  await page.locator('#link-view').waitFor({ state: 'visible' });
  await waitForText(page.locator('#link-view'), 'sudo tarnwick-admin setup-link');
  check(await page.locator('#setup-view').isHidden(), 'the first-run form is shown without the setup link');
  check(await page.locator('#signin-view').isHidden(), 'the sign-in form is shown before any administrator exists');

  await page.goto(`${base}/setup/${env('TARNWICK_SETUP_TOKEN')}`);
  checkEqual(new URL(page.url()).pathname, '/admin/', 'page after the setup link');
  await page.locator('#setup-view').waitFor({ state: 'visible' });
  await waitForText(page.locator('#setup-view'), 'Set up Tarnwick');
  const eula = page.locator('#setup-view a');
  checkEqual(await eula.getAttribute('href'), '/docs/EULA.md', 'agreement link');
  checkEqual(await eula.getAttribute('target'), '_blank', 'agreement link window');

  await page.fill('#setup-organisation', 'Example Ltd');
  await page.fill('#setup-name', 'Ada Lovelace');
  await page.fill('#setup-email', 'ada@example.test');
  await page.fill('#setup-password', 'a first password of some length');
  await page.check('#setup-eula');
  await page.press('#setup-password', 'Enter');

  await page.locator('#shell').waitFor({ state: 'visible' });
  checkEqual(await page.textContent('#who'), 'ada@example.test \u00b7 Administrator', 'caller in the top bar');
  await waitForText(page.locator('#banner'), 'Example Ltd');
  const version = await page.evaluate(async () => (await (await fetch('/api/version')).json()).version);
  check(typeof version === 'string' && version !== '', `version answered: ${version}`);
  await waitForText(page.locator('#version'), `v${version}`);
  checkEqual(await page.textContent('#version'), `v${version}`, 'version in the footer');
  checkEqual(await page.textContent('#page-title'), 'Overview', 'first page');
  check(await page.locator('#auth').isHidden(), 'the authentication screen stays after setup');
});
