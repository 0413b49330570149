// A vendor's valid credentials do not open the staff console.
import { scenario, env, check, waitForText } from './harness.mjs';

scenario('vendor refused', async ({ page, base }) => {
  await page.goto(`${base}/admin/`);
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  await page.fill('#signin-email', env('TARNWICK_VENDOR_EMAIL'));
  await page.fill('#signin-password', env('TARNWICK_PASSWORD'));
  await page.click('#signin-view button[type=submit]');
  await waitForText(page.locator('#auth-message'), 'Tarnwick staff access is required');
  check(await page.locator('#shell').isHidden(), 'the shell is shown to a vendor');
  check(await page.locator('#signin-view').isVisible(), 'the sign-in view went away');
  await page.reload();
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  check(await page.locator('#shell').isHidden(), 'a reload lets the vendor in');
});
