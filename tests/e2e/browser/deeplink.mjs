// Page paths: "/admin/reports" with a live session opens the reports view without a sign-in,
// back and forward move between views, and an unknown page key falls back to the overview.
import { scenario, env, checkEqual, waitForText } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

scenario('deep link', async ({ page, base }) => {
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));

  await page.goto(`${base}/admin/reports`);
  await page.locator('#shell').waitFor({ state: 'visible' });
  checkEqual(await page.textContent('#page-title'), 'Reports', 'title of the deep link');
  await pageShows(page, 'Saved reports');
  checkEqual(await page.locator('#nav button.active').textContent(), 'Reports', 'active navigation button');

  await openFromNav(page, 'Deployment targets');
  checkEqual(new URL(page.url()).pathname, '/admin/targets', 'path after navigation');
  await pageShows(page, 'Configured targets');
  await page.goBack();
  await waitForText(page.locator('#page-title'), 'Reports');
  checkEqual(new URL(page.url()).pathname, '/admin/reports', 'path after back');
  await pageShows(page, 'Saved reports');
  await page.goForward();
  await waitForText(page.locator('#page-title'), 'Deployment targets');
  await pageShows(page, 'Configured targets');

  await page.goto(`${base}/admin/no-such-page/deeper`);
  await page.locator('#shell').waitFor({ state: 'visible' });
  checkEqual(await page.textContent('#page-title'), 'Overview', 'title for an unknown page key');
});
