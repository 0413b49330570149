// The activity view: the outcome filter is applied and kept, and "Export CSV" downloads the
// filtered log as a file.
import { readFile } from 'node:fs/promises';
import { scenario, env, check, checkEqual, waitForText } from './harness.mjs';
import { signIn, openFromNav, pageShows } from './console_steps.mjs';

scenario('activity CSV download', async ({ page, base }) => {
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  // One refused change, so that the audit log holds a failed event.
  const refused = await page.evaluate(async () => (await fetch('/api/admin/certificates', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"nonsense":1}' })).status);
  checkEqual(refused, 400, 'refused creation');

  await openFromNav(page, 'Activity & audit');
  await pageShows(page, 'Operational audit');
  const outcome = page.locator('#page label', { hasText: 'Outcome' }).locator('select');
  await outcome.selectOption('failed');
  const [listed] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/admin/activity'),
    page.click('#page button:has-text("Apply filters")'),
  ]);
  checkEqual(new URL(listed.url()).searchParams.get('outcome'), 'failed', 'outcome sent');
  await pageShows(page, '/api/admin/certificates');
  checkEqual(await page.locator('#page label', { hasText: 'Outcome' }).locator('select').inputValue(), 'failed', 'outcome kept');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('#page button:has-text("Export CSV")'),
  ]);
  checkEqual(download.suggestedFilename(), 'tarnwick-audit.csv', 'file name');
  checkEqual(new URL(download.url()).searchParams.get('outcome'), 'failed', 'outcome of the export');
  const text = await readFile(await download.path(), 'utf8');
  const lines = text.trimEnd().split('\n');
  checkEqual(lines[0], 'record_type,time,actor,role,event,outcome,resource,request_id,source_ip,detail', 'header row');
  check(lines.some((l) => l.startsWith('audit,') && l.includes('admin@example.test') && l.includes(',failed,/api/admin/certificates,')),
    `no failed audit row for the refused creation:\n${text}`);
  check(lines.slice(1).every((l) => l.includes(',failed,')), `rows of other outcomes exported:\n${text}`);
});
