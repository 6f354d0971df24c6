// The Updates and backup page against the real server, which takes its
// releases from the stand-in download site on 127.0.0.1 and, told it runs
// in a container, never installs one: the update card, the two backups
// (opened with Python's zipfile), the certificates with a renewal that
// openssl s_client sees on the TLS port, and the restart.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after } from 'node:test';

import { suite } from './harness.mjs';
import { releaseSite } from './releasesite.mjs';

const site = await releaseSite();
after(() => site.close());

const s = suite({ config: { name: 'Updates test' }, env: { KELB_TAK_BASE: site.base, container: 'test' } });

const card = (page, id) => page.locator(`[data-card="${id}"]`);
const value = (page, id, label) => card(page, id).locator(`dt:text-is("${label}") + dd`);
const toast = (page, text) => page.locator('.toast', { hasText: text });

async function open(page, fragment = '') {
  await page.goto(s.server.url('/#/updates' + fragment));
  await card(page, 'server').waitFor();
}

s.test('before any check the newest version is the installed one; a check reads the site; a blocked install has no button', async ({ page }) => {
  await open(page);
  const u = (await s.server.api('GET', '/api/update')).json();
  assert.equal(u.latest, '', 'nothing checked yet');
  assert.equal(await value(page, 'updates', 'Installed').textContent(), u.current);
  assert.equal(await value(page, 'updates', 'Newest published').textContent(), u.current);
  assert.equal(await value(page, 'updates', 'Checked').textContent(), '—');
  assert.equal(await value(page, 'updates', 'Note').textContent(), 'running in a container: pull the new image and recreate the container instead');
  assert.equal(await value(page, 'updates', 'Automatic').textContent(), 'Off');
  assert.equal(await card(page, 'updates').locator('a', { hasText: 'Automatic updates' }).getAttribute('href'), '#/settings?s=updates');

  // Nothing published: the error, and no newest version.
  const checked = page.waitForResponse((r) => r.url().endsWith('/api/update/check') && r.request().method() === 'POST');
  await card(page, 'updates').locator('button', { hasText: 'Check now' }).click();
  assert.equal((await checked).status(), 200);
  await value(page, 'updates', 'Error').waitFor();
  assert.match(await value(page, 'updates', 'Error').textContent(), /404|not found|SHA256SUMS/i);
  assert.equal(await value(page, 'updates', 'Error').locator('.bad-text').count(), 1);
  assert.equal(await value(page, 'updates', 'Newest published').textContent(), '—');
  assert.equal(await value(page, 'updates', 'Checked').textContent(), 'just now');

  // A newer build: listed, but blocked, so not offered.
  site.publishNewer('9.9.9');
  await card(page, 'updates').locator('button', { hasText: 'Check now' }).click();
  await value(page, 'updates', 'Newest published').filter({ hasText: '9.9.9' }).waitFor();
  assert.equal(await value(page, 'updates', 'Error').count(), 0);
  assert.equal((await s.server.api('GET', '/api/update')).json().available, true);
  assert.equal(await card(page, 'updates').locator('button', { hasText: /^Install/ }).count(), 0, 'no install while blocked');

  // Automatic updates on: "On, at {h}:00".
  assert.equal((await s.server.api('PUT', '/api/settings', { updates: { auto: true, hour: 5 } })).status, 200);
  await page.reload();
  await card(page, 'server').waitFor();
  assert.equal(await value(page, 'updates', 'Automatic').textContent(), 'On, at 5:00');
  site.unpublish();
});

s.test('both backups download as zips holding config.json; the second holds the stored files too', async ({ page }) => {
  // A stored file, uploaded as a person would.
  const form = new FormData();
  form.append('assetfile', new Blob(['backup me']), 'kept-note.txt');
  const up = await fetch(s.server.url('/api/files?name=kept-note.txt'), {
    method: 'POST',
    headers: { Authorization: 'Basic ' + Buffer.from('admin:' + s.server.adminPassword).toString('base64') },
    body: form,
  });
  assert.ok(up.ok, await up.text());
  await open(page);
  const backup = card(page, 'backup');
  assert.equal(
    await backup.locator('p').first().textContent(),
    'Settings, users, certificates and missions in one zip. Keep it safe: it holds the certificate authority every device trusts.',
  );
  assert.equal(await backup.locator('p.faint').textContent(), `Restore by stopping the server and unpacking the zip into ${s.server.dir}.`);
  const names = async (label) => {
    const [download] = await Promise.all([page.waitForEvent('download'), backup.locator('a', { hasText: label }).click()]);
    const file = await download.path();
    const out = execFileSync('python3', ['-c', 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint("\\n".join(z.namelist()))', file], { encoding: 'utf8' });
    return out.trim().split('\n');
  };
  assert.equal(await backup.locator('a', { hasText: 'Download backup' }).getAttribute('href'), '/api/backup');
  assert.equal(await backup.locator('a', { hasText: 'With files' }).getAttribute('href'), '/api/backup?files=1');
  const plain = await names('Download backup');
  const full = await names('With files');
  assert.ok(plain.includes('config.json'), plain.join(', '));
  assert.ok(full.includes('config.json'), full.join(', '));
  const stored = full.filter((n) => !plain.includes(n));
  assert.ok(stored.length > 0, 'the second holds more');
  const holds = execFileSync('grep', ['-rl', 'backup me', s.server.dir], { encoding: 'utf8' }).trim().split('\n');
  assert.ok(holds.some((p) => full.includes(p.slice(s.server.dir.length + 1))), `the stored file is in it: ${holds}`);
  assert.ok(!holds.some((p) => plain.includes(p.slice(s.server.dir.length + 1))), 'and not in the first');
});

const tlsSerial = () =>
  execFileSync('sh', ['-c', `openssl s_client -connect 127.0.0.1:${s.server.ports.tls} </dev/null 2>/dev/null | openssl x509 -noout -serial`], { encoding: 'utf8' }).trim();

s.test('the certificates, and a renewal that the TLS port shows', async ({ page }) => {
  await open(page);
  const st = (await s.server.api('GET', '/api/status')).json();
  assert.equal(await value(page, 'certs', 'Certificate authority').textContent(), st.caSubject);
  assert.equal(await value(page, 'certs', 'Fingerprint').locator('code').textContent(), st.caFingerprint);
  assert.match(await value(page, 'certs', 'CA valid until').textContent(), /\d{4}/);
  assert.match(await value(page, 'certs', 'Server certificate until').textContent(), /\d{4}/);
  assert.equal(await value(page, 'certs', 'Server names').textContent(), st.serverNames.join(', '));
  const ca = card(page, 'certs').locator('a', { hasText: 'ca.pem' });
  assert.equal(await ca.getAttribute('href'), '/api/ca.pem');
  const [download] = await Promise.all([page.waitForEvent('download'), ca.click()]);
  assert.match(fs.readFileSync(await download.path(), 'utf8'), /-----BEGIN CERTIFICATE-----/);

  const before = tlsSerial();
  assert.match(before, /^serial=/);
  const renewed = page.waitForResponse((r) => r.url().endsWith('/api/certs/server/renew'));
  await card(page, 'certs').locator('button', { hasText: 'Renew server certificate' }).click();
  assert.equal((await renewed).status(), 200);
  await toast(page, 'Server certificate renewed').waitFor();
  let after = before;
  for (let i = 0; i < 50 && after === before; i++) {
    after = tlsSerial();
    if (after === before) await new Promise((r) => setTimeout(r, 100));
  }
  assert.notEqual(after, before, 'a new serial on the TLS port');
});

s.test('the palette leads to a card of the page', async ({ page }) => {
  await open(page, '?c=certs');
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent.includes('Renew server certificate'));
  await page.keyboard.press('Control+k');
  await page.locator('.palette-input').fill('Backup');
  // "Updates and backup" itself comes first; the entry is chosen by its label.
  await page.locator('.palette-list li').filter({ has: page.locator('span:first-child', { hasText: /^Backup$/ }) }).dispatchEvent('mousedown');
  await page.waitForFunction(() => location.hash === '#/updates?c=backup');
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent.includes('Download backup'));
});

s.test('"Restart server" asks first, restarts, reports the server back and shows the sign-in view', async ({ page }) => {
  await open(page);
  const st = (await s.server.api('GET', '/api/status')).json();
  assert.equal(await value(page, 'server', 'Version').textContent(), st.version);
  assert.match(await value(page, 'server', 'Started').textContent(), /\d{4}/);
  assert.equal(await value(page, 'server', 'Data folder').locator('code').textContent(), s.server.dir);
  await card(page, 'server').locator('button', { hasText: 'Restart server' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Restart the server?');
  assert.equal(await dialog.locator('.dialog-body p').textContent(), 'Every device is disconnected for a few seconds and reconnects.');
  const restarted = page.waitForResponse((r) => r.url().endsWith('/api/restart') && r.request().method() === 'POST');
  await dialog.locator('button', { hasText: 'Restart' }).click();
  assert.equal((await restarted).status(), 200);
  await toast(page, 'The server is back').waitFor({ timeout: 90000 });
  await page.locator('.login-form').waitFor();
  assert.notEqual((await s.server.api('GET', '/api/status')).json().started, st.started);
});
