// The organisation profile and team access, as an administrator: a saved profile shows its name
// in the top bar's banner at once and after a reload, a refused one says why and changes
// nothing; a team member is refused with a short password and added with a good one, and can
// then sign in with the role given.
import { scenario, env, check, checkEqual, waitForText } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

const NAME = 'Example Holdings <b>plc</b>';

scenario('organisation profile and team access', async ({ page, base, browser }) => {
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  await waitForText(page.locator('#banner'), 'Example Ltd');

  await openFromNav(page, 'Organisation');
  await pageShows(page, 'Organisation identity');
  const form = page.locator('#page section', { hasText: 'Certificate subject' });
  const input = (label) => form.locator('label', { hasText: label }).locator('input');
  checkEqual(await input('Legal organisation name').inputValue(), 'Example Ltd', 'stored name');
  checkEqual(await input('Organisation domain').inputValue(), 'example.test', 'stored domain');

  await input('Organisation domain').fill('not a domain');
  await form.locator('button:has-text("Save organisation profile")').click();
  await waitForText(form, 'master domains must be valid DNS names');
  checkEqual(await page.textContent('#banner'), 'Example Ltd', 'banner after a refused save');

  await input('Legal organisation name').fill(NAME);
  await input('Locality / city').fill('Leeds');
  await input('Organisation domain').fill('example.test');
  await form.locator('button:has-text("Save organisation profile")').click();
  await waitForText(form, 'Organisation profile saved.');
  checkEqual(await page.textContent('#banner'), NAME, 'banner after the save');
  checkEqual(await page.locator('#banner b').count(), 0, 'markup of the name became elements');
  await page.reload();
  await page.locator('#shell').waitFor({ state: 'visible' });
  await waitForText(page.locator('#banner'), NAME);
  await pageShows(page, 'Certificate subject');
  checkEqual(await input('Locality / city').inputValue(), 'Leeds', 'locality after a reload');

  await openFromNav(page, 'Team access');
  await pageShows(page, 'Team accounts');
  const add = page.locator('#page section', { hasText: 'Add team member' });
  const field = (label) => add.locator('label', { hasText: label }).locator('input, select');
  await field('Name').fill('Grace Hopper');
  await field('Email').fill('grace@example.test');
  await field('Role').selectOption('read_only');
  await field('Temporary password').fill('too short');
  await add.locator('button:has-text("Add team member")').click();
  await waitForText(add, 'password of at least 14 characters');
  checkEqual(await page.locator('#page tr', { hasText: 'grace@example.test' }).count(), 0, 'member added with a short password');

  await field('Temporary password').fill('a temporary password of length');
  await add.locator('button:has-text("Add team member")').click();
  const row = page.locator('#page tr', { hasText: 'grace@example.test' });
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  checkEqual(JSON.stringify(cells.slice(0, 4)), JSON.stringify(['Grace Hopper', 'grace@example.test', 'read only', 'enabled']), 'the new member\'s row');

  // The new member signs in with the temporary password and gets the role given.
  const other = await (await browser.newContext()).newPage();
  await signIn(other, base, 'grace@example.test', 'a temporary password of length');
  checkEqual(await other.textContent('#who'), 'grace@example.test \u00b7 Read-only', 'the new member in the top bar');
  check(!(await other.locator('#nav button').allTextContents()).includes('Team access'), 'a read-only member sees Team access');
});
