// The "Connect a device" page and the People registry against the real
// server, over its HTTPS port (packages that carry a key are never sent in
// clear): the user and address choice, the enrollment QR code read by
// zbarimg, the iTAK PNG, the packages opened by Python's zipfile, the
// one-time download link fetched with curl, the CA fingerprint checked by
// openssl, and what a failed request leaves.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { suite } from './harness.mjs';
import { cardOf, curl, downloadOf, open, preparedTests, readQR, requestLog, toast, zbar, zipNames } from './peoplekit.mjs';

const s = suite({ config: { name: 'People TAK', extraNames: ['::1', 'tak.example.org'] } });
const server = s.server;

const https = () => `https://127.0.0.1:${server.ports.https}`;
const TLS = { ignoreHTTPSErrors: true, permissions: ['clipboard-read', 'clipboard-write'] };

const test = preparedTests(s, async () => {
  for (const n of ['zed', 'bob', 'dora']) await server.addUser(n, `${n}-password-1`);
  const r = await server.api('PUT', '/api/users/dora', { disabled: true });
  assert.equal(r.status, 200, r.text);
});

const options = (page, name) => page.locator(`.connect-bar select[name="${name}"] option`).allTextContents();
const selected = (page, name) => page.locator(`.connect-bar select[name="${name}"]`).inputValue();
const kvValue = (page, label) => cardOf(page, 'Manual setup').locator(`dt:text-is("${label}") + dd`);

test('the People pages in the rail and the palette, for an administrator and a plain user', { user: null }, async ({ newContext }) => {
  const navOf = async (who, password) => {
    const c = await newContext({ user: who, password });
    const page = await c.newPage();
    await open(page, server.base, '#/account', '.card');
    const rail = await page.locator('.nav-link').evaluateAll((as) => as.map((a) => a.dataset.page));
    await page.keyboard.press('Control+k');
    const input = page.locator('.palette-input');
    const entries = async (q) => {
      await input.fill(q);
      return page.locator('.palette-list li').evaluateAll((lis) => lis.map((li) => li.children[0].textContent));
    };
    const found = {};
    for (const q of ['qr code', 'connection package', 'truststore', 'add user', 'revoke certificate', 'change password', 'two-step', 'api tokens', 'language', 'users', 'groups']) {
      found[q] = await entries(q);
    }
    return { rail, found, page };
  };
  const admin = await navOf('admin');
  for (const id of ['connect', 'users', 'groups', 'account']) assert.ok(admin.rail.includes(id), id);
  const order = admin.rail.filter((id) => ['connect', 'users', 'groups', 'account'].includes(id));
  assert.deepEqual(order, ['connect', 'users', 'groups', 'account']);
  const expect = {
    'qr code': 'QR code',
    'connection package': 'Connection package',
    truststore: 'Truststore',
    'add user': 'Add user',
    'revoke certificate': 'Revoke certificate',
    'change password': 'Change password',
    'two-step': 'Two-step sign-in',
    'api tokens': 'API tokens',
    language: 'Language',
  };
  for (const [q, label] of Object.entries(expect)) assert.ok(admin.found[q].includes(label), `${q}: ${admin.found[q]}`);
  // The palette's "Two-step sign-in" opens My account at that card.
  await admin.page.locator('.palette-input').fill('two-step');
  await admin.page.keyboard.press('Enter');
  await admin.page.waitForURL(/#\/account\?card=two-step$/);

  const plain = await navOf('bob', 'bob-password-1');
  assert.ok(plain.rail.includes('connect') && plain.rail.includes('account'));
  assert.ok(!plain.rail.includes('users') && !plain.rail.includes('groups'), plain.rail.join());
  assert.deepEqual(plain.found['add user'], []);
  assert.deepEqual(plain.found['revoke certificate'], []);
  assert.ok(!plain.found.users.includes('Users'), plain.found.users.join());
  assert.ok(!plain.found.groups.includes('Groups'), plain.found.groups.join());
  assert.ok(plain.found['qr code'].includes('QR code'));
});

test('an administrator connects a device: users, addresses, QR codes, packages, link and manual setup', { user: null }, async ({ newContext }) => {
  const context = await newContext({ user: 'admin', ...TLS });
  const page = await context.newPage();
  // The order in which the two first reads leave and come back.
  const order = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/api/connect' || p === '/api/users') order.push('send ' + p);
  });
  page.on('response', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/api/connect' || p === '/api/users') order.push('answer ' + p);
  });
  await open(page, https(), '#/connect', '.card');
  assert.equal(order.length, 4, order.join());
  assert.deepEqual(order.slice(0, 2).sort(), ['send /api/connect', 'send /api/users'], 'both reads leave before either answer');

  // Users that are not disabled, sorted; the first is chosen.
  assert.deepEqual(await options(page, 'user'), ['admin', 'bob', 'zed']);
  assert.equal(await selected(page, 'user'), 'admin');
  const hosts = await options(page, 'host');
  for (const h of ['127.0.0.1', '::1', 'tak.example.org']) assert.ok(hosts.includes(h), hosts.join());
  assert.equal(await selected(page, 'host'), '127.0.0.1');

  await page.locator('.connect-bar select[name="user"]').selectOption('bob');
  const atak = cardOf(page, 'ATAK and WinTAK');
  await atak.getByText('Makes a one-time code for bob.', { exact: false }).waitFor();
  const warn = atak.locator('.note-warn');
  assert.equal(await warn.locator('b').textContent(), 'ATAK cannot verify this server yet');
  const note = await warn.locator('p').textContent();
  assert.ok(note.startsWith(`Port ${server.ports.enroll} uses the server's own certificate for 127.0.0.1,`), note);

  // The enrollment QR code holds the answer's atak text.
  const [enrolled] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connect/enroll'),
    atak.getByRole('button', { name: 'Make an enrollment QR code' }).click(),
  ]);
  const code = await enrolled.json();
  assert.match(code.atak, /bob/);
  assert.match(code.atak, /127\.0\.0\.1/);
  assert.equal(await readQR(atak.locator('.qr')), code.atak);
  assert.match(await atak.locator('p.faint').textContent(), /^Valid until .+\. Enrolls one device\.$/);
  await atak.getByRole('button', { name: 'Copy link' }).click();
  await toast(page, 'Copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code.atak);

  // iTAK: a 220 by 220 PNG of itak.
  const info = (await server.api('GET', '/api/connect')).json();
  const itak = cardOf(page, 'iTAK');
  const img = itak.locator('img');
  assert.equal(await img.getAttribute('width'), '220');
  assert.equal(await img.getAttribute('height'), '220');
  const png = await context.request.get(https() + (await img.getAttribute('src')));
  assert.equal(png.headers()['content-type'], 'image/png');
  assert.equal(zbar(await png.body()), info.itak);
  assert.ok(await itak.getByText('In iTAK choose Settings, Network, Servers, Connect with QR, then sign in as bob.').isVisible());

  // PELTORAN: the WebSocket address.
  const peltoran = cardOf(page, 'PELTORAN');
  assert.equal(await peltoran.locator('.copybox code').textContent(), `ws://127.0.0.1:${server.ports.websocket}/`);
  assert.equal(await peltoran.locator('p.faint').textContent(), "Behind a reverse proxy with TLS, use wss:// and the proxy's address instead.");

  // The three packages, each a zip that Python opens.
  const packages = cardOf(page, 'Connection packages');
  for (const label of ['With a certificate', 'Enroll with a password', 'Plain TCP']) {
    const file = await downloadOf(page, () => packages.getByRole('link', { name: label }).click());
    assert.ok(zipNames(file).length > 0, label);
  }
  const href = new URL(https() + (await packages.getByRole('link', { name: 'With a certificate' }).getAttribute('href')));
  assert.deepEqual(Object.fromEntries(href.searchParams), { user: 'bob', type: 'cert', host: '127.0.0.1' });

  // The download link works once.
  const [made] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/package/link'),
    packages.getByRole('button', { name: 'Make a download link' }).click(),
  ]);
  const link = await made.json();
  assert.equal(JSON.parse(made.request().postData()).minutes, 30);
  assert.equal(await packages.locator('.link-box .copybox code').textContent(), link.url);
  assert.match(await packages.locator('.link-box p.faint').textContent(), /^Expires \S/);
  assert.equal(await readQR(packages.locator('.link-box .qr')), link.import);
  const once = curl([link.url]);
  assert.equal(once.status, 200);
  assert.equal(once.body.subarray(0, 2).toString(), 'PK');
  assert.notEqual(curl([link.url]).status, 200);

  // Manual setup, the fingerprint as openssl reads the downloaded ca.pem.
  const labels = await cardOf(page, 'Manual setup').locator('dt').allTextContents();
  assert.deepEqual(labels, ['Address', 'SSL port', 'TCP port', 'Enrollment', 'Truststore', 'Truststore password', 'CA fingerprint', 'Phones without the app']);
  assert.equal(await kvValue(page, 'SSL port').textContent(), String(server.ports.tls));
  assert.equal(await kvValue(page, 'TCP port').textContent(), String(server.ports.tcp));
  const pem = await downloadOf(page, () => kvValue(page, 'Truststore').getByRole('link', { name: 'ca.pem' }).click());
  const printed = execFileSync('openssl', ['x509', '-noout', '-fingerprint', '-sha256', '-in', pem], { encoding: 'utf8' });
  const plain = (x) => x.replace(/^.*=/, '').replace(/[:\s]/g, '').toLowerCase();
  assert.equal(plain(await kvValue(page, 'CA fingerprint').textContent()), plain(printed));
  const p12 = await downloadOf(page, () => kvValue(page, 'Truststore').getByRole('link', { name: 'truststore.p12' }).click());
  const pass = await kvValue(page, 'Truststore password').textContent();
  execFileSync('openssl', ['pkcs12', '-in', p12, '-nokeys', '-passin', 'pass:' + pass, '-out', '/dev/null']);
  assert.equal(await kvValue(page, 'Phones without the app').textContent(), `https://127.0.0.1:${server.ports.enroll}/package`);

  // Another address is read first; an IPv6 one goes in brackets.
  const [asked] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connect' && new URL(r.url()).searchParams.get('host') === '::1'),
    page.locator('.connect-bar select[name="host"]').selectOption('::1'),
  ]);
  assert.equal(asked.status(), 200);
  await kvValue(page, 'Phones without the app').getByText(`https://[::1]:${server.ports.enroll}/package`).waitFor();
  assert.equal(await kvValue(page, 'Address').locator('code').textContent(), '::1');
  assert.equal(await cardOf(page, 'PELTORAN').locator('.copybox code').textContent(), (await asked.json()).websocketUrl);
});

test('the fragment parameter user preselects only an offered name', { user: null }, async ({ newContext }) => {
  const context = await newContext({ user: 'admin', ...TLS });
  const page = await context.newPage();
  const cases = [
    ['zed', 'zed'],
    ['dora', 'admin'], // disabled, not offered
    ['nobody', 'admin'],
    ['<b>zed</b>', 'admin'],
  ];
  for (const [param, chosen] of cases) {
    await open(page, https(), '#/connect?user=' + encodeURIComponent(param), '.card');
    assert.equal(await selected(page, 'user'), chosen, param);
    assert.equal(await page.locator('.card b', { hasText: 'zed' }).count(), 0);
  }
});

test('a plain user connects only their own device', { user: null }, async ({ newContext }) => {
  const context = await newContext({ user: 'bob', password: 'bob-password-1', ...TLS });
  const page = await context.newPage();
  const log = requestLog(page);
  await open(page, https(), '#/connect?user=zed', '.card');
  assert.deepEqual(await options(page, 'user'), ['bob']);
  assert.equal(await selected(page, 'user'), 'bob');
  assert.ok(!log.some((l) => l.startsWith('GET /api/users')), log.join());
  const atak = cardOf(page, 'ATAK and WinTAK');
  const [enrolled] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connect/enroll'),
    atak.getByRole('button', { name: 'Make an enrollment QR code' }).click(),
  ]);
  assert.equal(enrolled.status(), 200);
  assert.match((await enrolled.json()).atak, /bob/);
  const file = await downloadOf(page, () => cardOf(page, 'Connection packages').getByRole('link', { name: 'With a certificate' }).click());
  assert.ok(zipNames(file).length > 0);
});

test('failed enrollment and link requests leave their cards; a failed first read stops the page', { user: null }, async ({ newContext }) => {
  await server.addUser('gone', 'gone-password-1');
  const context = await newContext({ user: 'admin', ...TLS });
  const page = await context.newPage();
  await open(page, https(), '#/connect?user=gone', '.card');
  assert.equal(await selected(page, 'user'), 'gone');
  // The chosen user is deleted behind the page's back.
  assert.equal((await server.api('DELETE', '/api/users/gone')).status, 200);
  const atak = cardOf(page, 'ATAK and WinTAK');
  await atak.getByRole('button', { name: 'Make an enrollment QR code' }).click();
  await page.locator('.toast-bad').first().waitFor();
  assert.equal(await atak.locator('.qr').count(), 0);
  assert.ok(await atak.getByRole('button', { name: 'Make an enrollment QR code' }).isEnabled());

  // Every open download link zed may hold is taken.
  let r;
  do {
    r = await server.api('POST', '/api/package/link', { type: 'cert', user: 'zed', host: '127.0.0.1', minutes: 30 });
  } while (r.status === 200);
  assert.equal(r.status, 429, r.text);
  await open(page, https(), '#/connect?user=zed', '.card');
  const packages = cardOf(page, 'Connection packages');
  await packages.getByRole('button', { name: 'Make a download link' }).click();
  await toast(page, JSON.parse(r.text).error).waitFor();
  assert.equal(await packages.locator('.link-box .qr').count(), 0);
  assert.ok(await packages.getByRole('button', { name: 'Make a download link' }).isVisible());

  // The server goes away while the dashboard is open.
  await open(page, https(), '#/account', '.card');
  await server.stop();
  try {
    await page.evaluate(() => {
      location.hash = '#/connect';
    });
    await page.locator('.toast-bad').first().waitFor();
    assert.equal(await page.locator('.page .card').count(), 0);
  } finally {
    await server.start();
  }
});
