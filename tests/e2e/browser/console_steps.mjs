// Steps that several console scenarios share.
import { waitForText } from './harness.mjs';

// Signs in through the form of the authentication screen and waits for the shell.
export async function signIn(page, base, email, password, otp = '') {
  await page.goto(`${base}/admin/`);
  await signInHere(page, email, password, otp);
}

// Signs in through the sign-in view that the page shows now, without loading the page.
export async function signInHere(page, email, password, otp = '') {
  await page.locator('#signin-view').waitFor({ state: 'visible' });
  await page.fill('#signin-email', email);
  await page.fill('#signin-password', password);
  await page.fill('#signin-otp', otp);
  await page.click('#signin-view button[type=submit]');
  await page.locator('#shell').waitFor({ state: 'visible' });
}

// Waits until the view has replaced its "Loading…" text.
export async function viewDrawn(page) {
  await page.waitForFunction(() => !document.querySelector('#page > .loading'));
}

// Clicks a sidebar button and waits until the view is drawn.
export async function openFromNav(page, label) {
  await page.locator('#nav button', { hasText: label }).first().click();
  await viewDrawn(page);
}

// Opens a page the way a user at the current window width does: through the menu button when
// the sidebar is folded away, else straight from the sidebar, choosing the button by its
// accessible name (all a narrow sidebar shows of it is an icon).
export async function navigate(page, label) {
  const menu = page.locator('#nav-toggle');
  if (await menu.isVisible()) {
    await menu.click();
    await page.locator('#nav').waitFor({ state: 'visible' });
  }
  await page.locator('#nav').getByRole('button', { name: label, exact: true }).click();
  await viewDrawn(page);
}

// The text of the page area once it holds `text`.
export function pageShows(page, text) {
  return waitForText(page.locator('#page'), text);
}

// The form controls inside `locator` that have no accessible name: neither a label of their own
// nor an aria-label (a label around two controls names only the first of them).
export function unnamedControls(locator) {
  return locator.evaluate((root) => Array.from(root.querySelectorAll('input, select, textarea'))
    .filter((c) => !(c.getAttribute('aria-label') || '').trim() && !Array.from(c.labels || []).some((l) => l.textContent.trim() !== ''))
    .map((c) => c.outerHTML.slice(0, 160)));
}
