// Sign-out ends the session: the sign-in view comes back and stays after a reload.
import { scenario, env, check, checkEqual } from './harness.mjs';
import { signIn } from './console_steps.mjs';

scenario('sign-out', async ({ page, base }) => {
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  await page.goto(`${base}/admin/security`);
  await page.locator('#shell').waitFor({ state: 'visible' });
  await page.click('#sign-out');
  await page.waitForURL(`${base}/admin/`);
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  check(await page.locator('#shell').isHidden(), 'the shell stays after sign-out');
  const status = await page.evaluate(async () => (await fetch('/api/session/whoami')).status);
  checkEqual(status, 401, 'whoami after sign-out');
  await page.reload();
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  check(await page.locator('#shell').isHidden(), 'a reload signs the browser in again');
});
