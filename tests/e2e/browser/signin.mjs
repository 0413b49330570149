// Sign-in without and with a one-time code: the administrator signs in with the password alone,
// turns one-time codes on in the Security view, signs out, is refused without a code and let in
// with one.
import { scenario, env, check, checkEqual, waitForText, totp } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

scenario('sign-in with and without a one-time code', async ({ page, base }) => {
  const email = env('TARNWICK_OTP_EMAIL');
  const password = env('TARNWICK_PASSWORD');
  await signIn(page, base, email, password);
  checkEqual(await page.textContent('#who'), `${email} \u00b7 Administrator`, 'caller in the top bar');
  checkEqual(await page.inputValue('#signin-password'), '', 'password field after sign-in');

  await openFromNav(page, 'Security');
  await pageShows(page, 'Status: Not enabled');
  await page.click('#page button:has-text("Set up OTP")');
  const secretField = page.locator('#page label:has-text("Secret") input');
  await secretField.waitFor();
  const secret = await secretField.inputValue();
  check(/^[A-Z2-7]{16,}$/.test(secret), `secret shown: ${secret}`);
  await page.fill('#page label:has-text("Verification code") input', totp(secret));
  await page.click('#page button:has-text("Enable OTP")');
  await pageShows(page, 'Status: Enabled');

  await page.click('#sign-out');
  await page.locator('#signin-view').waitFor({ state: 'visible' });

  await page.fill('#signin-email', email);
  await page.fill('#signin-password', password);
  await page.press('#signin-password', 'Enter');
  await waitForText(page.locator('#auth-message'), 'verification code required');
  check((await page.getAttribute('#auth-message', 'class')).includes('error'), 'refusal styled as an error');
  check(await page.locator('#shell').isHidden(), 'the console opened without the code');

  await page.fill('#signin-otp', ` ${totp(secret)} `);
  await page.click('#signin-view button[type=submit]');
  await page.locator('#shell').waitFor({ state: 'visible' });
  checkEqual(await page.textContent('#who'), `${email} \u00b7 Administrator`, 'caller after the second sign-in');
});
