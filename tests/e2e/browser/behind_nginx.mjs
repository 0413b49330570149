// The console behind the packaged nginx site over TLS, from a client address of its own: sign-in
// through the form, a change made with the session cookie (setting up a one-time code), the
// caller's address as the server sees it, and sign-out.
import { scenario, env, check, checkEqual } from './harness.mjs';
import { signIn } from './console_steps.mjs';

scenario('console behind nginx', async ({ page, base, log }) => {
  await signIn(page, base, env('TARNWICK_EMAIL'), env('TARNWICK_PASSWORD'));
  checkEqual(new URL(page.url()).protocol, 'https:', 'scheme of the console');
  // The console's own request helper, as its views call it.
  const change = await page.evaluate(async () => {
    try {
      const m = await api('/api/admin/security/mfa/setup', { method: 'POST' });
      return { ok: true, secret: m.secret || '' };
    } catch (e) {
      return { ok: false, message: String(e && e.message) };
    }
  });
  check(change.ok, `the change was refused: ${change.message}`);
  check(/^[A-Z2-7]{16,}$/.test(change.secret), `secret of the change: ${change.secret}`);
  const who = await page.evaluate(() => api('/api/session/whoami'));
  checkEqual(who.source_ip, env('TARNWICK_CLIENT_IP'), 'address the server sees');
  log(`whoami: ${JSON.stringify(who)}`);

  await page.click('#sign-out');
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  const after = await page.evaluate(async () => (await fetch('/api/session/whoami')).status);
  checkEqual(after, 401, 'whoami after signing out');
}, { context: { ignoreHTTPSErrors: true } });
