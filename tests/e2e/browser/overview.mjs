// The overview's counters: each note sits on a line of its own under its label, never run into
// it ("Policy compliant0 require remediation").
import { scenario, env, checkEqual } from './harness.mjs';
import { signIn, pageShows } from './console_steps.mjs';

scenario('overview counters', async ({ page, base }) => {
  await signIn(page, base, env('TARNWICK_ADMIN_EMAIL'), env('TARNWICK_PASSWORD'));
  await pageShows(page, 'Estate');
  const lines = (label) => page.locator('#page .counter', { hasText: label }).first()
    .evaluate((b) => b.innerText.split('\n').map((l) => l.trim()).filter((l) => l !== ''));
  for (const [label, note] of [['Policy compliant', '0 require remediation'], ['Renewals due \u226430 days', '0 awaiting approval']]) {
    checkEqual(JSON.stringify(await lines(label)), JSON.stringify(['0', label, note]), `lines of the ${label} counter`);
  }
  checkEqual(JSON.stringify(await lines('Managed certificates')), JSON.stringify(['0', 'Managed certificates']), 'a counter without a note');
});
