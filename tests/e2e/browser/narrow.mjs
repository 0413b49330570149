// Navigation at three widths, as an administrator: at 1440 px the sidebar shows its labels; at
// 800 px it keeps one icon per page, named and titled by the page's label; at 390 px it is gone
// and a menu button opens the same list over the page, stays clickable over it and closes it, and
// the keyboard cycles through the button and the list while it is open. Every page is reached
// through what each width shows, and no width makes the page wider than the window.
import { scenario, env, check, checkEqual } from './harness.mjs';
import { signIn, navigate } from './console_steps.mjs';

const PAGES = [
  ['Overview', 'Overview', '/admin/'],
  ['Organisation', 'Organisation', '/admin/organisation'],
  ['Certificates', 'Certificates', '/admin/certificates'],
  ['Deployment targets', 'Deployment targets', '/admin/targets'],
  ['Bulk operations', 'Bulk operations', '/admin/bulk'],
  ['Reports', 'Reports', '/admin/reports'],
  ['Policies', 'Policies', '/admin/policies'],
  ['Deployment plugins', 'Deployment plugins', '/admin/plugins'],
  ['Vendors', 'Vendor renewals', '/admin/vendors'],
  ['Team access', 'Team access', '/admin/administrators'],
  ['Activity & audit', 'Activity & audit', '/admin/activity'],
  ['Security', 'Security', '/admin/security'],
  ['Notifications', 'Notifications', '/admin/notifications'],
  ['Settings', 'Settings', '/admin/settings'],
];

// The navigation buttons as drawn: accessible name, tooltip, whether the label text and an
// icon take room on the screen.
const navButtons = (page) => page.$$eval('#nav button', (buttons) => buttons.map((b) => {
  const label = b.querySelector('.label');
  const icon = b.querySelector('svg');
  const box = (n) => (n ? n.getBoundingClientRect() : { width: 0, height: 0 });
  return {
    name: b.getAttribute('aria-label') || b.textContent,
    title: b.title,
    labelShown: !!label && box(label).width > 0,
    iconShown: box(icon).width >= 12 && box(icon).height >= 12,
    inside: box(b).width <= b.parentElement.getBoundingClientRect().width + 1,
  };
}));

// Whether a click at the middle of the menu button reaches the button, not what lies over it.
const menuOnTop = (page) => page.evaluate(() => {
  const b = document.getElementById('nav-toggle').getBoundingClientRect();
  const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
  return !!hit && !!hit.closest('#nav-toggle');
});

// The accessible name of the focused element.
const focusedName = (page) => page.evaluate(() => {
  const f = document.activeElement;
  return f ? f.getAttribute('aria-label') || f.textContent || f.tagName : '';
});

const fitsTheWindow = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

scenario('navigation at every width', async ({ page, base, log }) => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));

  for (const width of [1440, 800, 390]) {
    await page.setViewportSize({ width, height: 900 });
    const menu = page.locator('#nav-toggle');
    if (width === 1440) {
      check(await page.locator('#sidebar').isVisible() && !(await menu.isVisible()), 'the wide sidebar or no menu button at 1440 px');
      const buttons = await navButtons(page);
      check(buttons.every((b) => b.labelShown), `labels missing at 1440 px: ${JSON.stringify(buttons)}`);
    }
    if (width === 800) {
      check(await page.locator('#sidebar').isVisible() && !(await menu.isVisible()), 'the narrow sidebar or no menu button at 800 px');
      const buttons = await navButtons(page);
      checkEqual(buttons.map((b) => b.name).join('|'), PAGES.map((p) => p[0]).join('|'), 'accessible names of the narrow sidebar');
      for (const b of buttons) {
        check(b.iconShown, `no icon on the narrow button ${b.name}`);
        check(!b.labelShown, `the label of ${b.name} takes room in the narrow sidebar`);
        checkEqual(b.title, b.name, `tooltip of ${b.name}`);
        check(b.inside, `the button ${b.name} is wider than the narrow sidebar`);
      }
    }
    if (width === 390) {
      check(await page.locator('#sidebar').isHidden(), 'the sidebar takes room at 390 px');
      check(await menu.isVisible(), 'no menu button at 390 px');
      checkEqual(await menu.getAttribute('aria-expanded'), 'false', 'menu state at first');
      await menu.click();
      await page.locator('#nav').waitFor({ state: 'visible' });
      checkEqual(await menu.getAttribute('aria-expanded'), 'true', 'menu state when open');
      checkEqual((await page.locator('#nav button').allTextContents()).join('|'), PAGES.map((p) => p[0]).join('|'), 'the list of the menu');
      check(await menuOnTop(page), 'the open list covers the menu button');
      // The keyboard stays in the open list: the menu button first, then every page, round again.
      const cycle = ['Menu', ...PAGES.map((p) => p[0])];
      await page.locator('#nav-toggle').focus();
      for (let i = 1; i <= cycle.length; i++) {
        await page.keyboard.press('Tab');
        checkEqual(await focusedName(page), cycle[i % cycle.length], `focus after Tab ${i} in the open menu`);
      }
      for (let i = cycle.length - 1; i >= 0; i--) {
        await page.keyboard.press('Shift+Tab');
        checkEqual(await focusedName(page), cycle[i], `focus after Shift+Tab back to ${cycle[i]} in the open menu`);
      }
      await page.keyboard.press('Escape');
      await page.locator('#nav').waitFor({ state: 'hidden' });
      checkEqual(await focusedName(page), 'Menu', 'focus after Escape');
      // The button closes what it opened.
      await menu.click();
      await page.locator('#nav').waitFor({ state: 'visible' });
      await menu.click();
      await page.locator('#nav').waitFor({ state: 'hidden' });
      checkEqual(await menu.getAttribute('aria-expanded'), 'false', 'menu state after its button closed it');
      await menu.click();
      await page.locator('#nav').waitFor({ state: 'visible' });
      await page.mouse.click(380, 450);  // beside the open list
      await page.locator('#nav').waitFor({ state: 'hidden' });
    }

    for (const [label, title, path] of PAGES) {
      await navigate(page, label);
      checkEqual(await page.textContent('#page-title'), title, `title after ${label} at ${width} px`);
      checkEqual(new URL(page.url()).pathname, path, `path after ${label} at ${width} px`);
      checkEqual(await page.locator('#page > p.error').count(), 0, `${label} failed at ${width} px`);
      checkEqual(await page.locator('#nav button.active').textContent(), label, `active button after ${label}`);
      if (width === 390) check(await page.locator('#nav').isHidden(), `the menu stays open after ${label}`);
      check(await fitsTheWindow(page), `${label} is wider than the window at ${width} px`);
    }
    log(`every page reached at ${width} px`);
  }
});
