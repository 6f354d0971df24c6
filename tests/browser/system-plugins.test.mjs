// The Plugins page against the real server: two python3 server plugins
// (one with a page and a settings schema, one switched off without
// either), APKs built by aapt for the ATAK plugin repository, device
// profile settings, and the System group's registry and palette entries.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

import { suite } from './harness.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-plugins-page-'));
const script = path.join(work, 'radar.py');
fs.writeFileSync(
  script,
  `import sys, time
for i in range(40):
    print("radar line %d" % i, flush=True)
print("<b>radar up</b>", flush=True)
while True:
    time.sleep(1)
`,
);

const SCHEMA = [
  { key: 'on', label: 'Enabled', type: 'bool', default: 'true', help: 'Whether it <i>tracks</i>' },
  { key: 'n', label: 'Count', type: 'number', default: '3' },
  { key: 'mode', label: 'Mode', type: 'select', options: ['a', 'b'], default: 'b' },
  { key: 'who', label: 'Who', required: true },
  { key: 'pw', label: 'Password', type: 'secret' },
  { key: 'colour', label: 'Colour', type: 'textarea' },
];

// Each plugin's folder, with its plugin.json, outside the data folder.
function folder(name, manifest) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'plugin.json'), JSON.stringify(manifest));
  return dir;
}
const plugin = (name, enabled, manifest, more = {}) => ({ name, command: '/usr/bin/python3', args: [script], enabled, dir: folder(name, manifest), ...more });

const s = suite({
  config: {
    name: 'Plugins test',
    plugins: [
      plugin('Radar', true, { version: '1.2', description: 'Tracks <b>aircraft</b>', http: true, page: 'Radar map', settings: SCHEMA }, { settings: { pw: 'hunter2', who: 'me' } }),
      plugin('Quiet', false, { version: '0.9', description: 'Says nothing' }),
    ],
  },
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

// An APK made by aapt from a manifest, as the device profile tests build them.
function apk(name, pkg, label, version) {
  const dir = fs.mkdtempSync(path.join(work, 'apk-'));
  fs.writeFileSync(
    path.join(dir, 'AndroidManifest.xml'),
    `<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="${pkg}" android:versionCode="7" android:versionName="${version}">
  <uses-sdk android:minSdkVersion="21"/>
  <application android:label="${label}"/>
</manifest>
`,
  );
  const out = path.join(dir, name);
  execFileSync('aapt', ['package', '-f', '-M', path.join(dir, 'AndroidManifest.xml'), '-I', '/usr/share/android-framework-res/framework-res.apk', '-F', out]);
  return out;
}

const serverRows = (page) => page.locator('[data-card="server"] tbody tr');
const row = (page, name) => serverRows(page).filter({ has: page.locator('td:first-child b', { hasText: new RegExp('^' + name + '$') }) });
const toast = (page, text) => page.locator('.toast', { hasText: text });

async function open(page, fragment = '') {
  await page.goto(s.server.url('/#/plugins' + fragment));
  await serverRows(page).first().waitFor();
}

// Reloads until the plugin shows that state (the server starts it in the
// background).
async function untilState(page, name, state) {
  for (let i = 0; i < 60; i++) {
    const text = await row(page, name).locator('td').nth(1).textContent().catch(() => '');
    if (text === state) return;
    await page.waitForTimeout(250);
    await open(page);
  }
  assert.fail(`${name} never showed ${state}`);
}

s.test('the System group: its pages for administrators only, in order, and its palette entries', async ({ page, newContext }) => {
  await page.goto(s.server.url('/#/plugins'));
  await page.locator('.nav-group[data-group="system"]').waitFor();
  assert.deepEqual(await page.locator('.nav-group[data-group="system"] .nav-title').allTextContents(), [
    'Settings',
    'Plugins',
    'Maintenance',
    'Logs',
    'Performance',
    'Updates and backup',
  ]);
  assert.deepEqual(
    await page.locator('.nav-group[data-group="system"] .nav-link').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
    ['#/settings', '#/plugins', '#/jobs', '#/logs', '#/performance', '#/updates'],
  );
  await page.keyboard.press('Control+k');
  for (const [entry, hint] of [
    ['ATAK plugins', 'Plugins'],
    ['Device profiles', 'Plugins'],
    ['Backup', 'Updates and backup'],
    ['Renew server certificate', 'Updates and backup'],
    ['Restart server', 'Updates and backup'],
  ]) {
    await page.locator('.palette-input').fill(entry);
    const li = page.locator('.palette-list li').filter({ has: page.locator('span:first-child', { hasText: new RegExp('^' + entry + '$') }) });
    assert.equal(await li.locator('.palette-hint').textContent(), hint, entry);
  }
  await page.locator('.palette-input').fill('Device profiles');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.hash === '#/plugins?c=profiles');
  await page.locator('[data-card="profiles"]').waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('[data-card="profiles"]'));

  await s.server.addUser('plain', 'plain-pass-1');
  const other = await (await newContext({ user: 'plain', password: 'plain-pass-1' })).newPage();
  await other.goto(s.server.url('/#/plugins'));
  await other.locator('.nav').waitFor();
  assert.equal(await other.locator('.nav-group[data-group="system"]').count(), 0);
  assert.notEqual(await other.evaluate(() => location.hash), '#/plugins?');
  assert.equal(await other.locator('[data-card="server"]').count(), 0);
});

s.test('the server plugins: name, version, description as text, state, and the actions each may have', async ({ page }) => {
  await open(page);
  await untilState(page, 'Radar', 'running');
  assert.deepEqual(await page.locator('[data-card="server"] thead th').allTextContents(), ['Plugin', 'State', 'Restarts', 'Started', '']);
  const radar = row(page, 'Radar');
  const first = radar.locator('td').first();
  assert.equal(await first.locator('b').textContent(), 'Radar');
  assert.equal(await first.locator('.faint').textContent(), ' 1.2');
  assert.equal(await first.locator('.hint').textContent(), 'Tracks <b>aircraft</b>');
  assert.equal(await radar.locator('.tag-ok .tag-dot').count(), 1, 'running is green, with a dot');
  assert.equal(await radar.locator('td').nth(2).textContent(), '0');
  assert.match(await radar.locator('td').nth(3).textContent(), /just now|ago/);
  const buttons = async (r) => r.locator('td:last-child').locator('a, button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label') || e.textContent));
  assert.deepEqual(await buttons(radar), ['Open', 'Settings', 'Log', 'Turn off', 'Restart', 'Remove']);
  const openLink = radar.locator('a', { hasText: 'Open' });
  assert.equal(await openLink.getAttribute('target'), '_blank');
  assert.equal(await openLink.getAttribute('href'), s.server.url('/plugins/Radar/'));

  const quiet = row(page, 'Quiet');
  assert.deepEqual(await buttons(quiet), ['Log', 'Turn on', 'Remove'], 'no page, no schema, not enabled');
  assert.equal(await quiet.locator('td').nth(1).textContent(), 'disabled');
  assert.equal(await quiet.locator('.tag-ok, .tag-warn').count(), 0, 'a plugin that is off is neither green nor amber');

  // The plugin pages: one link each, in a new tab.
  const pages = page.locator('[data-card="pages"] a');
  assert.deepEqual(await pages.allTextContents(), ['Radar map']);
  assert.equal(await pages.getAttribute('target'), '_blank');
  assert.equal(await pages.getAttribute('href'), s.server.url('/plugins/Radar/'));
});

s.test('"Turn off", "Turn on" and "Restart" say "Done" and read the list again 800 ms later', async ({ page }) => {
  await open(page);
  await untilState(page, 'Radar', 'running');
  const act = async (label, action) => {
    const posted = page.waitForResponse((r) => r.url().endsWith('/api/server-plugins/Radar/' + action) && r.request().method() === 'POST');
    await row(page, 'Radar').locator('button', { hasText: label }).click();
    assert.equal((await posted).status(), 200);
    const at = Date.now();
    await toast(page, 'Done').first().waitFor();
    await page.waitForRequest((r) => r.url().endsWith('/api/server-plugins') && r.method() === 'GET');
    const waited = Date.now() - at;
    assert.ok(waited >= 650, `read again after ${waited} ms`);
  };
  await act('Turn off', 'disable');
  await row(page, 'Radar').locator('button', { hasText: 'Turn on' }).waitFor();
  assert.equal(await row(page, 'Radar').locator('button', { hasText: 'Restart' }).count(), 0);
  assert.equal(await page.locator('[data-card="pages"]').count(), 0, 'no plugin page while it is off');
  await act('Turn on', 'enable');
  await row(page, 'Radar').locator('button', { hasText: 'Turn off' }).waitFor();
  const state = await row(page, 'Radar').locator('td').nth(1).textContent();
  if (state !== 'running') assert.equal(await row(page, 'Radar').locator('.tag-warn').count(), 1, `${state} of an enabled plugin is amber`);
  await untilState(page, 'Radar', 'running');
  await act('Restart', 'restart');
  await untilState(page, 'Radar', 'running');
});

s.test('the log dialog: "Loading…", then the lines as text, scrolled to the end; "No output yet"', async ({ page }) => {
  await open(page);
  await untilState(page, 'Radar', 'running');
  // The answer is held until "Loading…" was seen.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/server-plugins/Radar/logs', async (route) => {
    await held;
    await route.continue();
  });
  await row(page, 'Radar').locator('button', { hasText: 'Log' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Log of Radar');
  assert.equal(await dialog.locator('pre').textContent(), 'Loading…');
  release();
  await dialog.locator('pre', { hasText: '<b>radar up</b>' }).waitFor();
  assert.equal(await dialog.locator('pre b').count(), 0);
  const text = await dialog.locator('pre').textContent();
  assert.match(text, /radar line 0\n.*radar line 1\n/);
  const atEnd = await dialog.locator('pre').evaluate((el) => el.scrollHeight > el.clientHeight && Math.abs(el.scrollTop + el.clientHeight - el.scrollHeight) <= 2);
  assert.ok(atEnd, 'scrolled to the end');
  await dialog.locator('button', { hasText: 'Close' }).click();
  await page.unroute('**/api/server-plugins/Radar/logs');

  await row(page, 'Quiet').locator('button', { hasText: 'Log' }).click();
  await page.locator('.dialog pre', { hasText: 'No output yet' }).waitFor();
  await page.keyboard.press('Escape');
});

s.test('the settings dialog: a control per schema type, the server\'s message, and a save of every value as text', async ({ page }) => {
  await open(page);
  await row(page, 'Radar').locator('button', { hasText: 'Settings' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Settings of Radar');
  const on = dialog.locator('input[name="on"]');
  assert.equal(await on.getAttribute('type'), 'checkbox');
  assert.equal(await on.isChecked(), true, 'the default "true"');
  assert.equal(await dialog.locator('.check .hint').textContent(), 'Whether it <i>tracks</i>');
  assert.equal(await dialog.locator('input[name="n"]').getAttribute('type'), 'number');
  assert.equal(await dialog.locator('input[name="n"]').inputValue(), '3');
  assert.equal(await dialog.locator('select[name="mode"]').inputValue(), 'b');
  assert.deepEqual(await dialog.locator('select[name="mode"] option').allTextContents(), ['a', 'b']);
  assert.equal(await dialog.locator('input[name="who"]').inputValue(), 'me', 'the stored value before the default');
  assert.equal(await dialog.locator('input[name="who"]').evaluate((el) => el.required), true);
  assert.equal(await dialog.locator('[data-setting="who"] .field-label').textContent(), 'Who *');
  assert.equal(await dialog.locator('input[name="pw"]').getAttribute('type'), 'password');
  assert.equal(await dialog.locator('input[name="colour"]').getAttribute('type'), 'text', 'any other type is text');

  // The server checks the values; its message shows and the dialog stays.
  // Blanks pass the browser's own check of a required field, not the server's.
  await dialog.locator('input[name="who"]').fill('   ');
  await dialog.locator('button', { hasText: 'Save and restart the plugin' }).click();
  await toast(page, 'Who is required').waitFor();
  assert.equal(await dialog.count(), 1);
  await dialog.locator('input[name="who"]').fill('me');

  await dialog.locator('input[name="n"]').fill('5');
  await on.uncheck();
  await dialog.locator('select[name="mode"]').selectOption('a');
  await dialog.locator('input[name="colour"]').fill('<red>');
  const saved = page.waitForRequest((r) => r.url().endsWith('/api/server-plugins/Radar/settings') && r.method() === 'PUT');
  await dialog.locator('button', { hasText: 'Save and restart the plugin' }).click();
  const body = (await saved).postDataJSON();
  assert.deepEqual(body, { on: 'false', n: '5', mode: 'a', who: 'me', pw: (await s.server.api('GET', '/api/server-plugins')).json().find((p) => p.name === 'Radar').settings.pw, colour: '<red>' });
  await dialog.waitFor({ state: 'detached' });
  const stored = (await s.server.api('GET', '/api/settings')).json().plugins.find((p) => p.name === 'Radar').settings;
  assert.equal(stored.n, '5');
  assert.equal(stored.on, 'false');
  assert.equal(stored.colour, '<red>');
  assert.notEqual(stored.pw, '', 'the secret is kept');
});

s.test('a schema entry of an unknown type is a text field', async ({ page }) => {
  // The server refuses a plugin.json with an unknown type, so it never
  // sends one: its real answer with one entry's type changed.
  await page.route('**/api/server-plugins', async (route) => {
    const r = await route.fetch();
    const json = await r.json();
    for (const p of json) for (const e of p.schema || []) if (e.key === 'mode') Object.assign(e, { type: 'paint', options: [] });
    await route.fulfill({ response: r, json });
  });
  await open(page);
  await row(page, 'Radar').locator('button', { hasText: 'Settings' }).click();
  assert.equal(await page.locator('.dialog input[name="mode"]').getAttribute('type'), 'text');
  await page.keyboard.press('Escape');
});

s.test('removing a plugin asks first and shows the server\'s refusal', async ({ page }) => {
  await open(page);
  await row(page, 'Quiet').locator('button[aria-label="Remove"]').click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Remove plugin Quiet?');
  assert.equal(await dialog.locator('.dialog-body p').textContent(), 'It is stopped and removed from the configuration. Its folder is kept.');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/server-plugins/Quiet') && r.request().method() === 'DELETE');
  await dialog.locator('button', { hasText: 'Remove' }).click();
  assert.equal((await answer).status(), 403);
  await toast(page, 'server plugins can only be added, changed or removed on the server itself, with the kelb-tak plugin command or by editing config.json').waitFor();
  assert.equal(await row(page, 'Quiet').count(), 1);
});

s.test('ATAK plugins: APKs uploaded in turn, a file that is no APK refused, the table, delete, the empty state', async ({ page }) => {
  const good = apk('radar-atak.apk', 'com.example.radar.plugin', 'Radar &lt;b&gt;ATAK&lt;/b&gt;', '2.5');
  const other = apk('second.apk', 'com.example.second', 'Second', '1.0');
  const bad = path.join(work, 'broken.apk');
  fs.writeFileSync(bad, 'this is not an APK');
  await open(page);
  const cardEl = page.locator('[data-card="atak"]');
  assert.equal(await cardEl.locator('.empty b').textContent(), 'No ATAK plugins');
  assert.equal(
    await cardEl.locator('.empty p').textContent(),
    `Upload APKs here. ATAK finds them under Plugins, Update server: ${s.server.url('/api/packages')}`,
  );
  assert.equal(await cardEl.locator('input[type="file"]').getAttribute('accept'), '.apk');

  const uploads = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/plugins?file=') && r.method() === 'POST') uploads.push(r);
  });
  const chooser = page.waitForEvent('filechooser');
  await cardEl.locator('button', { hasText: 'Upload APK' }).click();
  await (await chooser).setFiles([good, bad, other]);
  await toast(page, 'Uploaded radar-atak.apk').waitFor();
  await toast(page, 'Uploaded second.apk').waitFor();
  await page.locator('.toast-bad').first().waitFor();
  await cardEl.locator('tbody tr').nth(1).waitFor();
  assert.deepEqual(
    uploads.map((r) => decodeURIComponent(new URL(r.url()).searchParams.get('file'))),
    ['radar-atak.apk', 'broken.apk', 'second.apk'],
  );
  assert.match(uploads[0].headers()['content-type'], /^multipart\/form-data/);
  assert.match(uploads[0].postDataBuffer().toString('latin1'), /name="assetfile"; filename="radar-atak.apk"/);

  const first = cardEl.locator('tbody tr').filter({ hasText: 'com.example.radar.plugin' });
  const cells = await first.locator('td').allTextContents();
  assert.equal(await first.locator('td b').textContent(), 'Radar <b>ATAK</b>');
  assert.equal(await first.locator('td .hint').textContent(), 'com.example.radar.plugin');
  assert.equal(cells[1], '2.5');
  assert.ok(cells[2]);
  assert.equal(cells[3], '21');
  assert.match(cells[4], /^\d+(\.\d)? (B|KB)$/);

  // Delete asks first; the server then forgets it.
  await first.locator('button[aria-label="Delete"]').click();
  assert.equal(await page.locator('.dialog h2').textContent(), 'Delete Radar <b>ATAK</b>?');
  assert.equal(await page.locator('.dialog-body p').textContent(), 'Devices stop seeing it in their update list.');
  await page.locator('.dialog button', { hasText: 'Delete' }).click();
  await first.waitFor({ state: 'detached' });
  const second = cardEl.locator('tbody tr').filter({ hasText: 'com.example.second' });
  await second.locator('button[aria-label="Delete"]').click();
  await page.locator('.dialog button', { hasText: 'Delete' }).click();
  await cardEl.locator('.empty', { hasText: 'No ATAK plugins' }).waitFor();
  assert.deepEqual((await s.server.api('GET', '/api/plugins')).json() ?? [], []);
});

s.test('device profiles: "Add setting" stores a preference, listed as text, deleted without a question', async ({ page }) => {
  await open(page);
  const cardEl = page.locator('[data-card="profiles"]');
  assert.equal(await cardEl.locator('.empty b').textContent(), 'No device profiles');
  assert.equal(await cardEl.locator('.empty p').textContent(), 'Push ATAK settings to devices when they enroll or connect.');
  await cardEl.locator('button', { hasText: 'Add setting' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Add a device setting');
  assert.equal(await dialog.locator('input[name="key"]').getAttribute('placeholder'), 'locationCallsign');
  assert.equal(await dialog.locator('input[name="group"]').getAttribute('placeholder'), 'Every group');
  assert.deepEqual(await dialog.locator('select[name="class"] option').allTextContents(), ['String', 'Boolean', 'Integer', 'Long', 'Float']);
  assert.equal(await dialog.locator('input[name="enrollment"]').isChecked(), true);
  assert.equal(await dialog.locator('input[name="connection"]').isChecked(), false);
  await dialog.locator('input[name="key"]').fill('  locationCallsign  ');
  await dialog.locator('select[name="class"]').selectOption('Integer');
  await dialog.locator('input[name="value"]').fill('<b>7</b>');
  await dialog.locator('input[name="connection"]').check();
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/profiles') && r.method() === 'POST');
  await dialog.locator('button', { hasText: 'Add' }).click();
  assert.deepEqual((await posted).postDataJSON(), {
    kind: 'pref',
    key: 'locationCallsign',
    class: 'class java.lang.Integer',
    value: '<b>7</b>',
    group: '',
    enrollment: true,
    connection: true,
  });
  const r = cardEl.locator('tbody tr');
  await r.waitFor();
  const cells = await r.locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 5), ['pref', 'locationCallsign', '<b>7</b>', 'at enrollment, on connect', '—']);
  assert.equal(await r.locator('td code').textContent(), 'locationCallsign');
  assert.equal(await r.locator('td b').count(), 0);
  const deleted = page.waitForResponse((x) => x.url().includes('/api/profiles/') && x.request().method() === 'DELETE');
  await r.locator('button[aria-label="Delete"]').click();
  assert.equal((await deleted).ok(), true);
  await cardEl.locator('.empty', { hasText: 'No device profiles' }).waitFor();
  assert.equal(await page.locator('.dialog').count(), 0, 'no question asked');
});
