// Installing an update from the Updates and backup page: a copy of the
// built server, run outside the container (the test data's
// outside_container.sh under `unshare --mount`, as the update tests run
// it) so that it may replace itself, takes a newer build from the
// stand-in download site. A build whose digest is not the published one
// is refused with 409 and its message; the right one is installed, the
// page says the server restarts, and the copy is the new build.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

import { suite } from './harness.mjs';
import { OUTSIDE_CONTAINER, newerBuild, releaseSite } from './releasesite.mjs';

const site = await releaseSite();
const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-install-bin-'));
const copy = path.join(bin, 'kelb-tak');
fs.copyFileSync(process.env.KELB_TAK_BIN, copy);
fs.chmodSync(copy, 0o755);
after(() => {
  site.close();
  fs.rmSync(bin, { recursive: true, force: true });
});

const s = suite({
  config: { name: 'Install test' },
  env: { KELB_TAK_BASE: site.base },
  bin: copy,
  wrap: ['/usr/bin/unshare', '--mount', '/bin/sh', OUTSIDE_CONTAINER, path.join(bin, 'newroot')],
});

const card = (page) => page.locator('[data-card="updates"]');
const toast = (page, text) => page.locator('.toast', { hasText: text });
const installButton = (page) => card(page).locator('button', { hasText: 'Install 9.9.9' });

s.test('"Install {v}" asks first; a refusal shows its message; an install says the server restarts', async ({ page }) => {
  site.publishNewer('9.9.9', { wrongSum: true });
  await page.goto(s.server.url('/#/updates'));
  await card(page).waitFor();
  assert.equal(await card(page).locator('dt:text-is("Note")').count(), 0, 'not blocked outside a container');
  await card(page).locator('button', { hasText: 'Check now' }).click();
  await installButton(page).waitFor();

  await installButton(page).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Install 9.9.9?');
  assert.equal(
    await dialog.locator('.dialog-body p').textContent(),
    'The download is checked against SHA256SUMS-kelb-tak.txt, then the server restarts. Devices reconnect on their own.',
  );
  // Cancel sends nothing.
  let posts = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/update/install')) posts++;
  });
  await dialog.locator('button', { hasText: 'Cancel' }).click();
  assert.equal(posts, 0);

  const refused = page.waitForResponse((r) => r.url().endsWith('/api/update/install'));
  await installButton(page).click();
  await dialog.locator('button', { hasText: /^Install$/ }).click();
  assert.equal((await refused).status(), 409);
  await page.locator('.toast-bad', { hasText: 'checksum mismatch' }).waitFor();
  const before = fs.readFileSync(copy);

  site.publishNewer('9.9.9');
  const installed = page.waitForResponse((r) => r.url().endsWith('/api/update/install'));
  await installButton(page).click();
  await dialog.locator('button', { hasText: /^Install$/ }).click();
  assert.equal((await installed).status(), 200);
  const note = toast(page, 'Installing; the server restarts');
  await note.waitFor();
  const shown = Date.now();
  assert.equal(await note.evaluate((el) => el.classList.contains('toast-warn')), true);
  await note.waitFor({ state: 'detached', timeout: 15000 });
  const held = Date.now() - shown;
  assert.ok(held > 7000 && held < 10000, `shown for ${held} ms`);
  const now = fs.readFileSync(copy);
  assert.notDeepEqual(now, before);
  assert.equal(crypto.createHash('sha256').update(now).digest('hex'), crypto.createHash('sha256').update(newerBuild('9.9.9')).digest('hex'));
  // The server ends to be started again by its service manager.
  await s.server.exited;
});
