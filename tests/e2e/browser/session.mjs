// A session that ends while the console is open: the next request's 401 brings back the sign-in
// screen (not "authentication required" inside the view), and signing in again opens the page
// that was open.
import { scenario, env, check, checkEqual, waitForText } from './harness.mjs';
import { signIn, signInHere, openFromNav, pageShows } from './console_steps.mjs';

scenario('session end returns to sign-in', async ({ page, base }) => {
  const email = env('TARNWICK_ADMIN_EMAIL');
  await signIn(page, base, email, env('TARNWICK_PASSWORD'));
  await openFromNav(page, 'Vendors');
  await pageShows(page, 'Vendor access');
  checkEqual(new URL(page.url()).pathname, '/admin/vendors', 'path of the open page');

  // The session ends behind the page's back, as when it expires or is revoked elsewhere.
  const status = await page.evaluate(async () => (await fetch('/api/session/logout', { method: 'POST' })).status);
  check(status >= 200 && status < 300, `logout answered ${status}`);

  await page.click('#page button:has-text("Refresh")');
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  check(await page.locator('#shell').isHidden(), 'the console stays open without a session');
  check((await page.getAttribute('#auth-message', 'class')).includes('error'), 'the sign-in screen does not say why');
  check((await page.textContent('#auth-message')).trim() !== '', 'no message on the sign-in screen');
  checkEqual(await page.locator('#page').textContent(), '', 'the last view stays in the page');
  checkEqual(new URL(page.url()).pathname, '/admin/vendors', 'path while signed out');

  await signInHere(page, email, env('TARNWICK_PASSWORD'));
  checkEqual(await page.textContent('#page-title'), 'Vendor renewals', 'page after signing in again');
  await pageShows(page, 'Vendor access');
  await waitForText(page.locator('#who'), email);
});
