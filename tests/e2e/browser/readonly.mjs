// The read-only rule: no administrator pages in the sidebar, every control of a view disabled
// with the "Read-only role" tooltip, while Refresh still loads the view again.
import { scenario, env, check, checkEqual } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

scenario('read-only rule', async ({ page, base }) => {
  await signIn(page, base, env('TARNWICK_READONLY_EMAIL'), env('TARNWICK_PASSWORD'));
  const nav = await page.locator('#nav button').allTextContents();
  for (const hidden of ['Organisation', 'Policies', 'Deployment plugins', 'Team access', 'Notifications', 'Settings']) {
    check(!nav.includes(hidden), `the read-only caller sees the ${hidden} button`);
  }
  check(nav.includes('Security') && nav.includes('Reports'), `staff pages missing: ${nav}`);

  await openFromNav(page, 'Deployment targets');
  await pageShows(page, 'Configured targets');
  const save = page.locator('#page button:has-text("Save target")');
  check(await save.isDisabled(), 'Save target is enabled');
  checkEqual(await save.getAttribute('title'), 'Read-only role', 'tooltip of a disabled button');
  const controls = await page.$$eval('#page input, #page select, #page textarea', (els) => els.map((e) => e.disabled));
  check(controls.length > 3 && controls.every(Boolean), `form controls not all disabled: ${controls}`);

  await openFromNav(page, 'Vendors');
  await pageShows(page, 'Vendor access');
  const refresh = page.locator('#page button:has-text("Refresh")');
  check(await refresh.isEnabled(), 'Refresh is disabled');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/admin/vendor-requests'),
    refresh.click(),
  ]);
  checkEqual(answer.status(), 200, 'vendor requests loaded again by Refresh');
  await pageShows(page, 'Certificate requests');
});
