// The settings page against the real server: registry and palette, the
// sections and their choice, rows and controls, "Other", change tracking,
// saving, fields whose text does not read, the config.json editor and the
// leave guard. The settings are read back with curl after each save.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { suite } from './harness.mjs';

const s = suite({ config: { name: 'Test server' } });

const SECTION_TITLES = [
  'General', 'Ports', 'Inputs', 'Access', 'Mesh SA', 'Certificates', "Let's Encrypt", 'Video', 'Voice', 'Calls',
  'ADS-B and AIS', 'Meshtastic', 'Telegram', 'Sign-in and email', 'Single sign-on', 'Locate page',
  'Limits and retention', 'Message filters', 'Missions', 'Quality of service', 'Web and security',
  'TAK Server options', 'Updates', 'Other', 'config.json',
];

const NOTES = {
  ports: 'A port set to 0 is off. Changing a port needs a restart; open it in the firewall too.',
  inputs: 'More listeners, like the inputs of TAK Server: extra streaming ports with their own groups and sign-in, QUIC for newer ATAK versions, and UDP or multicast.',
  mesh: "Multicast situational awareness for devices on the same network, like ATAK's mesh mode.",
  letsencrypt: 'A browser-trusted certificate for the dashboard and enrollment port. The domain must point at this server and port 80 must be reachable.',
  video: 'Built-in RTSP, RTMP and HLS server for cameras, drones, OBS and ATAK.',
  voice: 'Built-in Mumble server. Every group gets its own channel.',
  calls: 'Voice and video calls between dashboard users, with a built-in STUN and TURN relay.',
  meshtastic: 'Mesh positions, names and chat appear in TAK, and TAK positions and chat go out to the mesh.',
  telegram: 'A Telegram group joins TAK chat in both directions.',
  signon: "Let people sign in with an OpenID Connect provider such as Keycloak, Microsoft Entra ID or Okta, and accept the provider's tokens from TAK clients and the API.",
  locate: 'A web page at /locate that people without a TAK client can open to put their position on the map.',
  filters: 'Rules applied to every message from devices, feeds and server links before it is shared. To limit a server link to a map area, edit the link under Server links.',
  missions: 'Rules for creating and changing missions (data sync).',
  qos: 'Slow down position reports when many devices are connected, like the quality of service rules of TAK Server. Each rule is clients=value, and the rule with the highest client count at or below the number of connected devices applies.',
  websec: 'Web server, TLS and logging options.',
  other: 'Everything else in config.json.',
};

// GET /api/settings as curl reads it.
function curl(method = 'GET', body) {
  const args = ['-sS', '-u', `admin:${s.server.adminPassword}`, '-X', method];
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
  return JSON.parse(execFileSync('curl', [...args, s.server.url('/api/settings')], { encoding: 'utf8' }));
}

// The stored configuration, secrets and all.
const stored = () => JSON.parse(fs.readFileSync(path.join(s.server.dir, 'config.json'), 'utf8'));

// A fresh load of the page (a new fragment alone would not reload it).
async function open(page, fragment = '') {
  await page.goto('about:blank');
  await page.goto(s.server.url('/#/settings' + fragment));
  await page.locator('.set-content .card').first().waitFor();
}

const row = (page, key) => page.locator(`.set-row[data-key="${key}"]`);
const input = (page, key) => row(page, key).locator('input:not([type="checkbox"]), select, textarea').first();
const section = (page, id) => page.locator(`.set-link[data-section="${id}"]`);
const bar = (page) => page.locator('.set-bar');

async function toastText(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor();
}

s.test('the page: registry, one read, two columns, every section with its note, the palette', async ({ page }) => {
  const reads = [];
  page.on('request', (r) => r.url().endsWith('/api/settings') && reads.push(r.method()));
  await page.setViewportSize({ width: 1400, height: 900 });
  await open(page);
  assert.deepEqual(reads, ['GET']);
  const link = page.locator('.nav-group[data-group="system"] .nav-link[data-page="settings"]');
  assert.equal((await link.textContent()).trim(), 'Settings');
  assert.equal(await page.locator('.top-title').textContent(), 'Settings');
  const nav = await page.locator('.set-nav').boundingBox();
  const content = await page.locator('.set-content').boundingBox();
  assert.ok(nav.x + nav.width <= content.x && Math.abs(nav.y - content.y) < 2, 'navigation and content side by side');
  assert.equal(await bar(page).isVisible(), false);
  assert.deepEqual((await page.locator('.set-link').allTextContents()).map((x) => x.trim()), SECTION_TITLES);

  const timings = [];
  for (const id of await page.locator('.set-link').evaluateAll((as) => as.map((a) => a.dataset.section))) {
    const ms = await page.evaluate((sid) => {
      const t0 = performance.now();
      document.querySelector(`.set-link[data-section="${sid}"]`).click();
      return performance.now() - t0;
    }, id);
    timings.push(ms);
    assert.equal(await page.locator('.set-link.current').getAttribute('data-section'), id);
    assert.equal(await page.evaluate(() => localStorage.getItem('kt.settings.s')), id, 'every draw stores the section');
    const note = await page.locator('.set-content > .note').allTextContents();
    assert.deepEqual(note, NOTES[id] ? [NOTES[id]] : [], `note of ${id}`);
  }
  console.log(`switching sections: at most ${Math.max(...timings).toFixed(1)} ms, ${(timings.reduce((a, b) => a + b) / timings.length).toFixed(1)} ms on average`);

  // Opening with the whole configuration, drawn from its answer.
  const opened = await page.evaluate(async () => {
    const { PAGES } = await import('/assets/p-system.js');
    const el = document.createElement('div');
    const t0 = performance.now();
    const done = PAGES.settings.render(el, { actions() {}, params: new URLSearchParams('s=signin') });
    while (!el.querySelector('.set-row')) await new Promise((r) => setTimeout(r, 1));
    done();
    return performance.now() - t0;
  });
  console.log(`opening the page with the full configuration: ${opened.toFixed(1)} ms, its read included`);

  // One palette entry per section; it switches the page it is on.
  await page.keyboard.press('Control+k');
  await page.locator('.palette-input').fill('quality of service');
  const entry = page.locator('.palette-list li').first();
  assert.equal(await entry.locator('.palette-hint').textContent(), 'Settings');
  await entry.dispatchEvent('mousedown');
  await page.locator('.set-link.current[data-section="qos"]').waitFor();
  assert.match(page.url(), /#\/settings\?s=qos$/);
  assert.equal(await page.locator('.set-content .card-head h3').textContent(), 'Quality of service');
});

s.test('the section comes from the address, then the stored one, then General', async ({ page }) => {
  await open(page, '?s=video');
  assert.equal(await page.locator('.set-link.current').getAttribute('data-section'), 'video');
  await page.evaluate(() => localStorage.setItem('kt.settings.s', 'calls'));
  await open(page);
  assert.equal(await page.locator('.set-link.current').getAttribute('data-section'), 'calls');
  for (const wrong of ['?s=nope', '?s=__proto__']) {
    await open(page, wrong);
    assert.equal(await page.locator('.set-link.current').getAttribute('data-section'), 'general', wrong);
  }
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.settings.s')), 'general');
});

s.test('rows: labels, hints, key paths, placeholders and secrets', async ({ page }) => {
  await open(page, '?s=ports');
  const tls = row(page, 'ports.tls');
  assert.equal(await tls.locator('b').textContent(), 'TAK SSL');
  assert.equal(await tls.locator('.hint').textContent(), 'ATAK, WinTAK and iTAK with certificates or passwords. Usually 8089.');
  assert.equal(await tls.locator('code').textContent(), 'ports.tls');
  assert.equal(await input(page, 'ports.tls').getAttribute('type'), 'number');
  const cases = [
    ['general', 'tileUrl', 'Map tiles', /^Address of the base map tiles, with \{z\}\/\{x\}\/\{y\} in it\. An http:\/\/ tile server is blocked on the HTTPS dashboard \(mixed content\)\.$/],
    ['websec', 'web.disableDashboard', 'Turn the dashboard off', /^The API, \/package and the TAK services keep running\. Turn it back on with: kelb-tak config set web\.disableDashboard false$/],
    ['calls', 'calls.turnPort', 'TURN port (UDP)', /^-1 turns the relay off; 0 uses 3478\.$/],
    ['signin', 'email.whitelist', 'Registration whitelist', /^Like the whitelist of TAK Server/],
    ['updates', 'updates.auto', 'Install updates automatically', /SHA256SUMS-kelb-tak\.txt/],
  ];
  for (const [sid, key, label, hint] of cases) {
    await section(page, sid).click();
    assert.equal(await row(page, key).locator('b').textContent(), label, key);
    assert.match(await row(page, key).locator('.hint').textContent(), hint, key);
  }
  const placeholders = [
    ['signon', 'oauth.redirectUri', s.server.url('/login/redirect')],
    ['signon', 'oauth.scope', 'openid profile email'],
    ['signin', 'ldap.readGroupSuffix', '_READ'],
    ['certificates', 'certificates.revocation.crlFiles', 'certs/ca.crl'],
    ['qos', 'qos.dosRules', '0=6000, 1000=3000, 5000=1500'],
    ['websec', 'web.contentAccess', '/secure: Red, Blue\n/members'],
    ['limits', 'retention.schedule', '0 3 * * *'],
  ];
  for (const [sid, key, ph] of placeholders) {
    await section(page, sid).click();
    assert.equal(await input(page, key).getAttribute('placeholder'), ph, key);
  }
  // Choices with their display labels, "Off" for the empty value.
  await section(page, 'signin').click();
  assert.deepEqual(await input(page, 'ldap.style').locator('option').allTextContents(), ['Generic LDAP', 'Directory server (OpenLDAP, 389)', 'Active Directory']);
  await section(page, 'certificates').click();
  assert.deepEqual(await input(page, 'certificates.external.mode').locator('option').allTextContents(), ['Off', 'certsrv', 'command']);
  // Secrets in password fields, never filled in by the browser.
  for (const key of ['certificates.password', 'certificates.external.password']) {
    assert.equal(await input(page, key).getAttribute('type'), 'password', key);
    assert.equal(await input(page, key).getAttribute('autocomplete'), 'new-password', key);
  }
});

s.test('Other: the keys beyond the sections, one set with curl joining them', async ({ page }) => {
  await open(page, '?s=other');
  const keys = () => page.locator('.set-row').evaluateAll((rs) => rs.map((r) => [r.dataset.key, r.querySelector('b').textContent]));
  assert.deepEqual(await keys(), [
    ['ports.federation', 'Federation'],
    ['ports.federationV2', 'Federation V2'],
    ['networkThreads', 'Network Threads'],
    ['ldap.userDn', 'User Dn'],
    ['meshtastic.nodeNum', 'Node Num'],
    ['missionPolicy.maxRecordMB', 'Max Record MB'],
  ]);
  curl('PUT', { telegram: { apiUrl: 'http://127.0.0.1:9/bot' } });
  await open(page, '?s=other');
  assert.ok((await keys()).some(([k, l]) => k === 'telegram.apiUrl' && l === 'Api Url'));
  assert.equal(await input(page, 'telegram.apiUrl').inputValue(), 'http://127.0.0.1:9/bot');
  curl('PUT', { telegram: { apiUrl: '' } });
});

s.test('change tracking: marks, the save bar, switching sections and Discard', async ({ page }) => {
  await open(page, '?s=general');
  const name = input(page, 'name');
  await name.fill('Renamed');
  assert.equal(await row(page, 'name').evaluate((r) => r.classList.contains('changed')), true);
  assert.equal(await section(page, 'general').textContent(), 'General •');
  assert.equal(await page.locator('.set-count').textContent(), '1 unsaved changes');
  await name.fill('Test server');
  assert.equal(await row(page, 'name').evaluate((r) => r.classList.contains('changed')), false);
  assert.equal(await section(page, 'general').textContent(), 'General');
  assert.equal(await bar(page).isVisible(), false);
  // A switch whose key the server leaves out: on and off again is no change.
  await section(page, 'websec').click();
  const hsts = row(page, 'web.hsts').locator('.toggle');
  await hsts.click();
  assert.equal(await page.locator('.set-count').textContent(), '1 unsaved changes');
  await hsts.click();
  assert.equal(await bar(page).isVisible(), false);
  // Changes live on across sections; Discard restores the page.
  await hsts.click();
  await section(page, 'general').click();
  await input(page, 'name').fill('Elsewhere');
  await section(page, 'websec').click();
  assert.equal(await row(page, 'web.hsts').locator('input').isChecked(), true);
  await section(page, 'general').click();
  assert.equal(await input(page, 'name').inputValue(), 'Elsewhere');
  assert.equal(await page.locator('.set-count').textContent(), '2 unsaved changes');
  assert.equal(await section(page, 'websec').textContent(), 'Web and security •');
  await page.locator('.set-bar button', { hasText: 'Discard' }).click();
  assert.equal(await input(page, 'name').inputValue(), 'Test server');
  assert.equal(await bar(page).isVisible(), false);
  assert.equal(await page.locator('.set-link .set-dot:not(:empty)').count(), 0);
});

s.test('saving: only the changed paths, secrets left out, the restart offer and a refused save', async ({ page }) => {
  curl('PUT', { email: { host: '127.0.0.1', password: 'mail-secret' } });
  await open(page, '?s=general');
  await input(page, 'name').fill('<b>x</b>');
  await section(page, 'signin').click();
  assert.equal(await input(page, 'email.password').inputValue(), '********');
  await input(page, 'email.host').fill('localhost');
  const reads = [];
  page.on('request', (r) => r.method() === 'GET' && r.url().endsWith('/api/settings') && reads.push(1));
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/settings')),
    page.locator('.set-bar button', { hasText: 'Save changes' }).click(),
  ]);
  assert.deepEqual(JSON.parse(request.postData()), { name: '<b>x</b>', email: { host: 'localhost' } });
  await toastText(page, 'Saved');
  assert.equal(reads.length, 1, 'read again after saving');
  assert.equal(await bar(page).isVisible(), false);
  const after = curl();
  assert.equal(after.name, '<b>x</b>');
  assert.equal(after.email.host, 'localhost');
  assert.equal(stored().email.password, 'mail-secret');
  await section(page, 'general').click();
  assert.equal(await input(page, 'name').inputValue(), '<b>x</b>');
  assert.equal(await page.locator('.set-content b:text-is("x")').count(), 0);

  // A port change needs a restart: the dialog offers it.
  await section(page, 'ports').click();
  const api = curl().ports.api;
  await input(page, 'ports.api').fill(String(api + 1));
  await page.locator('.set-bar button', { hasText: 'Save changes' }).click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), 'Restart to apply');
  assert.equal(await dialog.locator('.dialog-body').textContent(), 'Ports and some services change only after a restart. Devices reconnect on their own.');
  assert.deepEqual(await dialog.locator('.dialog-foot button').allTextContents(), ['Later', 'Restart now']);
  await dialog.locator('button', { hasText: 'Later' }).click();
  assert.equal(curl().ports.api, api + 1);
  curl('PUT', { ports: { api }, name: 'Test server' });

  // A refused save shows the server's text and keeps every change.
  await open(page, '?s=general');
  await input(page, 'name').fill('');
  await input(page, 'address').fill('127.0.0.2');
  await page.locator('.set-bar button', { hasText: 'Save changes' }).click();
  await toastText(page, 'server name cannot be empty');
  assert.equal(await page.locator('.set-count').textContent(), '2 unsaved changes');
  assert.equal(await input(page, 'name').inputValue(), '');
  assert.equal(curl().name, 'Test server');
});

s.test('fields whose text does not read keep the save away and are named', async ({ page }) => {
  await open(page, '?s=voice');
  const users = input(page, 'voice.maxUsers');
  const save = page.locator('.set-bar button', { hasText: 'Save changes' });
  await users.fill('250');
  assert.equal(await save.isEnabled(), true);
  for (const text of ['1e999', '-', '']) {
    await users.fill('');
    if (text) await users.pressSequentially(text);
    assert.equal(await save.isEnabled(), false, JSON.stringify(text));
    assert.equal(await page.locator('.set-problem').textContent(), 'Not saved while this field cannot be read: Most users');
  }
  await users.fill('200');
  assert.equal(await bar(page).isVisible(), false);

  // JSON: a valid edit, then text that does not parse.
  await section(page, 'video').click();
  const sources = input(page, 'videoServer.sources');
  await sources.fill('[]');
  assert.equal(await page.locator('.set-count').textContent(), '1 unsaved changes');
  await sources.fill('[{');
  assert.equal(await sources.evaluate((el) => el.classList.contains('bad')), true);
  assert.equal(await save.isEnabled(), false);
  assert.match(await page.locator('.set-problem').textContent(), /Pulled cameras$/);
  // Five megabytes of JSON: the page answers, and the server's limit shows.
  const big = JSON.stringify([{ name: 'cam', url: 'rtsp://127.0.0.1:1/x', path: 'x'.repeat(5 << 20) }]);
  await sources.fill(big);
  await page.locator('.set-problem:empty').waitFor({ state: 'attached' });
  const t0 = Date.now();
  assert.equal(await page.evaluate(() => 1 + 1), 2);
  console.log(`a 5 MB JSON field: the page answered in ${Date.now() - t0} ms`);
  await save.click();
  await toastText(page, 'request body too large');
  assert.equal(await page.locator('.set-count').textContent(), '1 unsaved changes');
});

s.test('config.json: the text, invalid JSON, plugins never sent, masks keep the stored secrets', async ({ page }) => {
  curl('PUT', {
    peers: [{ name: 'hq', url: 'tcp://127.0.0.1:1', enabled: false, password: 'link-secret' }],
    email: { host: '127.0.0.1', password: 'mail-secret' },
  });
  await open(page, '?s=raw');
  const card = page.locator('.set-content .card');
  assert.equal(await card.locator('h3').textContent(), 'config.json');
  assert.equal(
    await card.locator('p').textContent(),
    'The whole configuration. Secrets show as ********; leave them so to keep them. Links, plugins and data feeds are managed on their own pages.',
  );
  const area = card.locator('textarea');
  const text = await area.inputValue();
  assert.equal(text, JSON.stringify(curl(), null, 2));
  const puts = [];
  page.on('request', (r) => r.method() === 'PUT' && puts.push(JSON.parse(r.postData())));

  await area.fill(text.slice(0, -3));
  await card.locator('button', { hasText: 'Save config.json' }).click();
  await page.locator('.toast-bad', { hasText: /^Not valid JSON: / }).waitFor();
  assert.equal(puts.length, 0);

  const edited = JSON.parse(text);
  edited.plugins = [{ name: 'sneaky', command: '/bin/true', enabled: true }];
  edited.peers[0].groups = ['Blue'];
  edited.email.port = 2525;
  await area.fill(JSON.stringify(edited, null, 2));
  await card.locator('button', { hasText: 'Save config.json' }).click();
  await toastText(page, 'Saved');
  assert.deepEqual(Object.keys(puts[0]).sort(), ['email', 'peers']);
  assert.equal(puts[0].peers[0].password, '********');
  assert.equal(puts[0].email.password, '********');
  const file = stored();
  assert.equal(file.peers[0].password, 'link-secret');
  assert.deepEqual(file.peers[0].groups, ['Blue']);
  assert.equal(file.email.password, 'mail-secret');
  assert.equal(file.email.port, 2525);
  assert.ok(!(file.plugins || []).some((p) => p.name === 'sneaky'));

  // A refusal that quotes a name with markup in it shows it as text.
  const next = JSON.parse(await area.inputValue());
  next.peers = [{ name: '<b>x</b>', url: 'tcp://127.0.0.1:1', area: '1,2' }];
  await area.fill(JSON.stringify(next));
  await card.locator('button', { hasText: 'Save config.json' }).click();
  await page.locator('.toast-bad', { hasText: 'link <b>x</b>:' }).waitFor();
  assert.equal(await page.locator('.toast b').count(), 0);
  curl('PUT', { peers: [] });
});

s.test('leaving with unsaved changes warns; leaving the dashboard page removes the guard', async ({ page }) => {
  await open(page, '?s=general');
  await input(page, 'name').fill('Unsaved');
  const warned = page.waitForEvent('dialog');
  await page.close({ runBeforeUnload: true });
  const dialog = await warned;
  assert.equal(dialog.type(), 'beforeunload');
  await dialog.dismiss();
  assert.equal(page.isClosed(), false, 'the dismissed warning keeps the page');
  await page.locator('.rail-foot button[title="Sign out"]').click();
  await page.locator('.login-form').waitFor();
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(d.type()) && d.dismiss());
  const closed = page.waitForEvent('close');
  await page.close({ runBeforeUnload: true });
  await closed;
  assert.deepEqual(dialogs, []);
});
