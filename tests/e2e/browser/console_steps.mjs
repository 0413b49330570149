// Steps that several console scenarios share.
import { waitForText } from './harness.mjs';

// Signs in through the form of the authentication screen and waits for the shell.
export async function signIn(page, base, email, password, otp = '') {
  await page.goto(`${base}/admin/`);
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  await page.fill('#signin-email', email);
  await page.fill('#signin-password', password);
  await page.fill('#signin-otp', otp);
  await page.click('#signin-view button[type=submit]');
  await page.locator('#shell').waitFor({ state: 'visible' });
}

// Clicks a sidebar button and waits until the view has replaced its "Loading…" text.
export async function openFromNav(page, label) {
  await page.locator('#nav button', { hasText: label }).first().click();
  await page.waitForFunction(() => !document.querySelector('#page > .loading'));
}

// The text of the page area once it holds `text`.
export function pageShows(page, text) {
  return waitForText(page.locator('#page'), text);
}
