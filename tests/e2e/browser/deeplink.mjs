// Page paths: "/admin/reports" with a live session opens the reports view without a sign-in,
// back and forward move between views, and an unknown page key falls back to the overview. The
// administrators' pages opened by their path show staff of the other roles a refusal in place of
// the page, as the navigation, which has no button for them, implies.
import { scenario, env, check, checkEqual, waitForText } from './harness.mjs';
import { signIn, openFromNav, pageShows, viewDrawn } from './console_steps.mjs';

const ADMIN_PAGES = [
  ['/admin/organisation', 'Organisation'],
  ['/admin/policies', 'Policies'],
  ['/admin/plugins', 'Deployment plugins'],
  ['/admin/administrators', 'Team access'],
  ['/admin/notifications', 'Notifications'],
  ['/admin/settings', 'Settings'],
];
const REFUSAL = 'Administrator access is required for this page.';

scenario('deep link', async ({ page, context, base }) => {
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

  // An administrator's page by its path, for an operator and for a read-only caller: the refusal
  // and nothing of the page's forms.
  for (const who of ['TARNWICK_OPERATOR_EMAIL', 'TARNWICK_READONLY_EMAIL']) {
    await context.clearCookies();
    await signIn(page, base, env(who), env('TARNWICK_PASSWORD'));
    for (const [path, title] of ADMIN_PAGES) {
      await page.goto(`${base}${path}`);
      await page.locator('#shell').waitFor({ state: 'visible' });
      await viewDrawn(page);
      const what = `${path} for ${env(who)}`;
      checkEqual(await page.textContent('#page-title'), title, `title of ${what}`);
      checkEqual((await page.textContent('#page')).trim(), REFUSAL, `page area of ${what}`);
      check(await page.locator('#page > p.error').isVisible(), `refusal of ${what} not styled as an error`);
      checkEqual(await page.locator('#page :is(input, select, textarea, button)').count(), 0, `controls drawn on ${what}`);
      checkEqual(await page.locator('#nav button.active').count(), 0, `an active navigation button on ${what}`);
    }
    // Moving back through the history onto such a page refuses it again.
    await openFromNav(page, 'Overview');
    await page.goBack();
    await waitForText(page.locator('#page-title'), 'Settings');
    await viewDrawn(page);
    checkEqual((await page.textContent('#page')).trim(), REFUSAL, `page area after back to /admin/settings for ${env(who)}`);
  }
});
