// The colour theme is kept in local storage across reloads, on both screens.
import { scenario, env, checkEqual } from './harness.mjs';
import { signIn } from './console_steps.mjs';

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

scenario('theme kept across reload', async ({ page, base }) => {
  await page.goto(`${base}/admin/`);
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  checkEqual(await theme(page), 'light', 'theme at first');
  checkEqual(await page.textContent('#auth-theme'), '\u263E Dark mode', 'toggle before first use');
  await page.click('#auth-theme');
  checkEqual(await theme(page), 'dark', 'theme after the toggle');
  checkEqual(await page.textContent('#auth-theme'), '\u2600 Light', 'toggle in the dark theme');
  checkEqual(await page.evaluate(() => localStorage.getItem('tarnwick-theme')), 'dark', 'stored theme');
  await page.reload();
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  checkEqual(await theme(page), 'dark', 'theme after reload');

  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  checkEqual(await theme(page), 'dark', 'theme in the console');
  checkEqual(await page.textContent('#shell-theme'), '\u2600 Light', 'console toggle in the dark theme');
  await page.click('#shell-theme');
  checkEqual(await page.textContent('#shell-theme'), '\u263E Dark', 'console toggle in the light theme');
  await page.reload();
  await page.locator('#shell').waitFor({ state: 'visible' });
  checkEqual(await theme(page), 'light', 'theme after the second reload');
});
