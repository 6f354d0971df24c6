// Restarting from the settings page against the real server: the restart
// builds a new server object in the same process, which ends every
// dashboard session, so the page reports the server back and then draws
// the sign-in view; a server that stays away is given up after 90 seconds.
import assert from 'node:assert/strict';

import { pauseSoon, suite } from './harness.mjs';

const s = suite({ config: { name: 'Restart test' } });

async function open(page, fragment = '') {
  await page.goto(s.server.url('/#/settings' + fragment));
  await page.locator('.set-content .card').first().waitFor();
}

const toast = (page, text) => page.locator('.toast', { hasText: text });

s.test('a save that needs a restart, "Restart now", the server back and the sign-in view', async ({ page }) => {
  const before = (await s.server.api('GET', '/api/status')).json().started;
  await open(page, '?s=voice');
  await page.locator('.set-row[data-key="voice.welcome"] input').fill('Welcome after the restart');
  await page.locator('.set-bar button', { hasText: 'Save changes' }).click();
  await page.locator('.dialog h2', { hasText: 'Restart to apply' }).waitFor();
  const restarted = page.waitForResponse((r) => r.url().endsWith('/api/restart') && r.request().method() === 'POST');
  await page.locator('.dialog button', { hasText: 'Restart now' }).click();
  assert.equal((await restarted).status(), 200);
  await toast(page, 'Restarting…').waitFor();
  await toast(page, 'The server is back').waitFor({ timeout: 90000 });
  await page.locator('.login-form').waitFor();
  await toast(page, 'Your session ended. Sign in again.').waitFor();
  const status = (await s.server.api('GET', '/api/status')).json();
  assert.notEqual(status.started, undefined);
  assert.equal((await s.server.api('GET', '/api/settings')).json().voice.welcome, 'Welcome after the restart');
  console.log(`started ${before}, then ${status.started}`);
});

s.test('"Restart server" in the top bar restarts at once; a server that stays away is given up after 90 s', async ({ page }) => {
  await page.clock.install();
  await open(page, '?s=general');
  // Time stands still from here but for runFor.
  await pauseSoon(page);
  const posted = page.waitForResponse((r) => r.url().endsWith('/api/restart'));
  await page.locator('.top-actions button', { hasText: 'Restart server' }).click();
  assert.equal((await posted).status(), 200, 'no confirmation comes first');
  await toast(page, 'Restarting…').waitFor();
  const t0 = await page.evaluate(() => Date.now());
  await s.server.stop();
  // Time moves on in half seconds; each poll fails at once (nothing listens)
  // and gives up, if it does, at the time the clock stands at.
  const giveUp = toast(page, 'The server has not come back yet; check its log.');
  for (;;) {
    await page.clock.runFor(500);
    if (await giveUp.count()) break;
    assert.ok((await page.evaluate(() => Date.now())) - t0 < 100000, 'still waiting after 100 seconds');
  }
  const waited = (await page.evaluate(() => Date.now())) - t0;
  assert.ok(waited > 90000, `gave up after ${waited} ms`);
  assert.equal(await giveUp.evaluate((el) => el.classList.contains('toast-bad')), true);
  // Shown at most 500 ms before it was seen, for 9 seconds.
  await page.clock.runFor(8400);
  assert.equal(await giveUp.count(), 1, 'shown for 9 seconds');
  await page.clock.runFor(700);
  await giveUp.waitFor({ state: 'detached' });
  await s.server.start();
});
