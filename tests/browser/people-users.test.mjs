// The Users and Groups pages against the real server: the users table, its
// filter and sort, adding and editing users (the generated password signs
// in with curl; the group directions are checked with TAK clients over
// TCP), the "More" dialog with certificates revoked and refused by openssl
// s_client, approvals, deleting, the groups table and what a failed first
// load shows.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

import { suite } from './harness.mjs';
import { curl, dialog, online, open, preparedTests, requestLog, smtpSink, takClient, toast, totp, unzipMember } from './peoplekit.mjs';

const sink = await smtpSink();
after(() => sink.stop());

const s = suite({
  config: {
    name: 'People TAK',
    email: { enabled: true, host: '127.0.0.1', port: sink.port, security: 'none', from: 'TAK <tak@example.org>', allowRegistration: true, approveRegistrations: true },
  },
});
const server = s.server;
const https = () => `https://127.0.0.1:${server.ports.https}`;

const api = async (method, p, body, opts) => {
  const r = await server.api(method, p, body, opts);
  assert.ok(r.status >= 200 && r.status < 300, `${method} ${p}: ${r.status} ${r.text}`);
  return r.text ? r.json() : null;
};

const test = preparedTests(s, async () => {
  for (const g of ['Red', 'Blue', 'Alpha', 'Bravo']) await api('POST', '/api/groups', { name: g, description: '' });
  await server.addUser('carol', 'carol-password-1', { groups: ['Red'] });
  await api('PUT', '/api/users/carol', { callsign: '<i>Cee</i>', note: '<b>note</b>', in: ['Blue'], out: ['Red', '__ANON__'] });
  await api('PUT', '/api/account/email', { email: 'carol@example.org', password: 'carol-password-1' }, { user: 'carol', password: 'carol-password-1' });
  await server.addUser('dave', 'dave-password-1', { admin: true });
  await server.addUser('erin', 'erin-password-1');
  await api('PUT', '/api/users/erin', { disabled: true });
  await server.addUser('frank', 'frank-password-1');
  await api('PUT', '/api/users/frank', { in: ['Bravo', 'Alpha'], out: ['Alpha', 'Bravo'] });
  // Two-step sign-in for frank, through his own account.
  const auth = { user: 'frank', password: 'frank-password-1' };
  const setup = await api('POST', '/api/account/2fa/totp', {}, auth);
  await api('POST', '/api/account/2fa/enable', { method: 'totp', code: totp(setup.secret) }, auth);
  // An account waiting for approval, from the sign-in page's registration.
  await api('POST', '/api/register', { username: 'pendy', email: 'pendy@example.org', password: 'pendy-password-1' }, { user: null });
});

const rowOf = (page, name) => page.locator('.page tbody tr', { has: page.locator('td:first-child b', { hasText: new RegExp(`^${name}$`) }) });
const names = (page) => page.locator('.page tbody tr td:first-child b').allTextContents();
const cells = (row) => row.locator('td').allTextContents();

test('the users table: columns, tags, groups, filter and sort', async ({ page }) => {
  const alice = await takClient(server.ports.tcp, 'carol', 'carol-password-1');
  try {
    await online(server, ['carol']);
    await open(page, server.base, '#/users', '.page tbody tr');
    const heads = await page.locator('.page thead th').allTextContents();
    assert.deepEqual(heads.map((x) => x.replace(/ [↑↓]$/, '')), ['User', 'Role', 'Groups', 'Certificates', 'Online', 'Last sign-in', '']);
    assert.deepEqual(await names(page), ['admin', 'carol', 'dave', 'erin', 'frank', 'pendy']);

    const carol = rowOf(page, 'carol');
    // Markup from users stays text.
    assert.equal(await carol.locator('td:first-child .faint').textContent(), '<i>Cee</i>');
    assert.equal(await page.locator('.page tbody td:first-child i').count(), 0);
    // Different directions: two lines, in (what carol sends with) and out (what she reads).
    assert.equal(await carol.locator('td:nth-child(3)').innerText(), 'in: Blue\nout: Red, Everyone');
    assert.equal(await carol.locator('td:nth-child(5) .tag-ok .tag-dot').count(), 1);
    assert.equal(await carol.locator('td:nth-child(5)').textContent(), '1');
    // The same groups in another order: one list.
    assert.equal(await rowOf(page, 'frank').locator('td:nth-child(3)').textContent(), 'Alpha, Bravo');
    assert.equal(await rowOf(page, 'frank').locator('td:nth-child(5)').textContent(), '0');
    const tags = async (n) => rowOf(page, n).locator('td:nth-child(2) .tag').allTextContents();
    assert.deepEqual(await tags('admin'), ['Admin']);
    assert.deepEqual(await tags('dave'), ['Admin']);
    assert.deepEqual(await tags('erin'), ['User', 'Disabled']);
    assert.deepEqual(await tags('frank'), ['User', '2-step']);
    assert.deepEqual(await tags('pendy'), ['User', 'Disabled', 'Waiting for approval']);
    const links = await carol.getByRole('link', { name: 'Connect' }).getAttribute('href');
    assert.equal(links, '#/connect?user=carol');

    // The filter: name, callsign, e-mail and receive groups, not send groups.
    const filter = page.getByPlaceholder('Filter users');
    const cases = [
      ['FRA', ['frank']],
      ['cee', ['carol']],
      ['pendy@example', ['pendy']],
      [' red ', ['carol']],
      ['blue', []],
      ['alpha', ['frank']],
      ['', ['admin', 'carol', 'dave', 'erin', 'frank', 'pendy']],
    ];
    for (const [q, want] of cases) {
      await filter.fill(q);
      if (want.length) assert.deepEqual(await names(page), want, q);
      else assert.equal(await page.locator('.page .empty b').textContent(), 'No users', q);
    }

    // Sorting: administrators first, by certificate count, by sign-in.
    await page.locator('.page thead th', { hasText: 'Role' }).click();
    assert.deepEqual((await names(page)).slice(0, 2).sort(), ['admin', 'dave']);
    await page.locator('.page thead th', { hasText: 'Online' }).click();
    await page.locator('.page thead th', { hasText: 'Online' }).click();
    assert.equal((await names(page))[0], 'carol');
    assert.doesNotMatch((await page.locator('.page thead th', { hasText: 'Groups' }).getAttribute('class')) || '', /sortable/);

    // A click on a row opens Edit.
    await carol.locator('td:nth-child(4)').click();
    await dialog(page, 'Edit carol').waitFor();
  } finally {
    alice.close();
  }
});

test('adding users: generated and typed passwords, bad and taken names, separate send groups', async ({ page }) => {
  const log = requestLog(page);
  await open(page, server.base, '#/users', '.page tbody tr');
  const add = async () => {
    await page.locator('.top-actions').getByRole('button', { name: 'Add user' }).click();
    const d = dialog(page, 'Add user');
    await d.waitFor();
    return d;
  };
  let d = await add();
  assert.equal(await d.locator('input[name="password"]').getAttribute('placeholder'), 'Leave empty to generate one');
  // A new user starts in the anonymous group, sending to the same.
  assert.ok(await d.locator('.receive-field input[type="checkbox"]').first().isChecked());
  assert.equal(await d.locator('.receive-field .field-label').textContent(), 'Groups');
  assert.ok(await d.locator('input[name="same"]').isChecked());
  assert.ok(await d.locator('.send-field').isHidden());
  assert.deepEqual(await d.locator('select[name="team"] option').allTextContents(), [
    'Not set', 'White', 'Yellow', 'Orange', 'Magenta', 'Red', 'Maroon', 'Purple', 'Dark Blue', 'Blue', 'Cyan', 'Teal', 'Green', 'Dark Green', 'Brown',
  ]);
  assert.deepEqual(await d.locator('select[name="teamRole"] option').allTextContents(), [
    'Not set', 'Team Member', 'Team Lead', 'HQ', 'Sniper', 'Medic', 'Forward Observer', 'RTO', 'K9',
  ]);

  // Names the browser refuses before anything is sent.
  for (const bad of ['with space', 'ümlaut', 'a/b', '']) {
    await d.locator('input[name="name"]').fill(bad);
    await d.getByRole('button', { name: 'Add user' }).click();
    assert.equal(await d.locator('input[name="name"]').evaluate((i) => i.validity.valid), false, bad);
  }
  // More than 64 characters cannot be entered.
  await d.locator('input[name="name"]').fill('x'.repeat(70));
  assert.equal((await d.locator('input[name="name"]').inputValue()).length, 64);
  assert.ok(!log.some((l) => l.startsWith('POST /api/users')), log.join());
  await d.locator('input[name="name"]').fill('carol');
  await d.getByRole('button', { name: 'Add user' }).click();
  await toast(page, 'user already exists').waitFor();
  assert.ok(await d.isVisible());

  // A generated password, shown once, that signs in.
  await d.locator('input[name="name"]').fill('gina.g@x-1');
  await d.locator('input[name="callsign"]').fill('  Gee  ');
  await d.getByRole('button', { name: 'Add user' }).click();
  const done = dialog(page, 'User gina.g@x-1 added');
  await done.waitFor();
  const note = done.locator('.note-ok');
  assert.equal(await note.locator('b').textContent(), 'Password');
  assert.equal(await note.locator('.faint').textContent(), 'Shown once. Give it to the user.');
  assert.ok(await done.getByText('Next, connect their device with a QR code or a package.').isVisible());
  const password = await note.locator('.copybox code').textContent();
  assert.ok(password.length >= 8);
  const login = curl(['-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify({ username: 'gina.g@x-1', password }), server.url('/api/login')]);
  assert.equal(login.status, 200, login.body.toString());
  const gina = (await server.api('GET', '/api/users/gina.g@x-1')).json();
  assert.equal(gina.callsign, 'Gee');
  assert.deepEqual(gina.in, ['__ANON__']);
  assert.deepEqual(gina.out, ['__ANON__']);
  await done.locator('.dialog-foot').getByRole('button', { name: 'Close' }).click();
  await done.waitFor({ state: 'detached' });
  assert.equal(await page.getByText(password).count(), 0);
  await rowOf(page, 'gina.g@x-1').waitFor();

  // A typed password and separate send groups, then on to the connect page.
  d = await add();
  await d.locator('input[name="name"]').fill('hank');
  await d.locator('input[name="password"]').fill('hank-password-1');
  await d.locator('.receive-field label', { hasText: 'Red' }).click();
  await d.locator('input[name="same"]').uncheck();
  assert.equal(await d.locator('.receive-field .field-label').textContent(), 'Receives from');
  await d.locator('.send-field label', { hasText: /^Everyone/ }).click();
  await d.locator('.send-field label', { hasText: 'Blue' }).click();
  await d.getByRole('button', { name: 'Add user' }).click();
  const typed = dialog(page, 'User hank added');
  await typed.waitFor();
  assert.ok(await typed.getByText('The user can sign in with the password you set.').isVisible());
  const hank = (await server.api('GET', '/api/users/hank')).json();
  assert.deepEqual(hank.out.sort(), ['Red', '__ANON__']);
  assert.deepEqual(hank.in, ['Blue']);
  const post = log.findIndex((l) => l === 'POST /api/users');
  assert.ok(post >= 0 && log.slice(post).includes('PUT /api/users/hank'), log.join());
  await typed.getByRole('button', { name: 'Connect a device' }).click();
  await page.waitForURL(/#\/connect\?user=hank$/);
  assert.equal(await page.locator('.connect-bar select[name="user"]').inputValue(), 'hank');
});

test('editing a user sets the directions that TAK clients then follow', async ({ page }) => {
  await server.addUser('ivy', 'ivy-password-1');
  await server.addUser('red1', 'red1-password-1', { groups: ['Red'] });
  await server.addUser('red2', 'red2-password-1', { groups: ['Red'] });
  await server.addUser('blue1', 'blue1-password-1', { groups: ['Blue'] });
  await open(page, server.base, '#/users', '.page tbody tr');

  // Same groups in another order open with the check on.
  await rowOf(page, 'frank').getByRole('button', { name: 'Edit' }).click();
  let d = dialog(page, 'Edit frank');
  assert.ok(await d.locator('input[name="same"]').isChecked());
  assert.ok(await d.locator('input[name="name"]').isDisabled());
  assert.equal(await d.locator('input[name="password"]').getAttribute('placeholder'), 'Leave empty to keep it');
  await d.getByRole('button', { name: 'Cancel' }).click();

  await rowOf(page, 'ivy').getByRole('button', { name: 'Edit' }).click();
  d = dialog(page, 'Edit ivy');
  await d.locator('input[name="same"]').uncheck();
  await d.locator('.receive-field label', { hasText: /^Everyone/ }).click();
  await d.locator('.receive-field label', { hasText: 'Red' }).click();
  await d.locator('.send-field label', { hasText: /^Everyone/ }).click();
  await d.locator('.send-field label', { hasText: 'Blue' }).click();
  await d.locator('input[name="note"]').fill('<script>x</script>');
  await d.locator('select[name="team"]').selectOption('Cyan');
  await d.getByRole('button', { name: 'Save' }).click();
  await toast(page, 'Saved').waitFor();
  await rowOf(page, 'ivy').locator('td:nth-child(3)', { hasText: 'in: Blue' }).waitFor();
  assert.equal(await rowOf(page, 'ivy').locator('td:nth-child(3)').innerText(), 'in: Blue\nout: Red');
  const ivy = (await server.api('GET', '/api/users/ivy')).json();
  assert.deepEqual([ivy.in, ivy.out, ivy.note, ivy.team], [['Blue'], ['Red'], '<script>x</script>', 'Cyan']);

  // "Receives from Red, sends to Blue", as TAK clients see it.
  const port = server.ports.tcp;
  const clients = {};
  try {
    for (const n of ['ivy', 'red1', 'red2', 'blue1']) clients[n] = await takClient(port, n, `${n}-password-1`);
    await online(server, Object.keys(clients));
    clients.red1.send('from-red');
    await clients.ivy.received('from-red');
    clients.ivy.send('from-ivy');
    await clients.blue1.received('from-ivy');
    clients.red2.send('red-marker');
    await clients.red1.received('red-marker');
    assert.ok(!clients.red1.has('from-ivy'), 'a Red-only client got what ivy sent');
  } finally {
    for (const c of Object.values(clients)) c.close();
  }
});

test('the More dialog: details, certificates, revocation, two-step, approval and deleting', async ({ page }) => {
  await server.addUser('jack', 'jack-password-1');
  // Two certificates for jack, from his packages.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-people-'));
  const pkg = () => {
    const file = path.join(dir, `p${Math.random()}.zip`);
    const r = curl(['-u', `admin:${server.adminPassword}`, `${https()}/api/package?user=jack&type=cert&host=127.0.0.1`]);
    assert.equal(r.status, 200, r.body.toString());
    fs.writeFileSync(file, r.body);
    return file;
  };
  pkg();
  const second = pkg();
  const log = requestLog(page);
  await open(page, server.base, '#/users', '.page tbody tr');
  await rowOf(page, 'jack').getByRole('button', { name: 'More' }).click();
  const d = dialog(page, 'jack');
  await d.waitFor();
  assert.deepEqual(await d.locator('dl dt').allTextContents(), ['Created', 'Email', 'Two-step sign-in', 'Receives from', 'Sends to']);
  assert.equal(await d.locator('dt:text-is("Two-step sign-in") + dd').textContent(), 'Off');
  assert.equal(await d.locator('dt:text-is("Receives from") + dd').textContent(), 'Everyone');
  assert.equal(await d.getByRole('button', { name: 'Turn off two-step sign-in' }).count(), 0);
  assert.equal(await d.getByRole('button', { name: 'Approve' }).count(), 0);
  const jack = (await server.api('GET', '/api/users/jack')).json();
  const newest = jack.certs.slice().sort((a, b) => Date.parse(b.created) - Date.parse(a.created));
  assert.deepEqual(await d.locator('tbody tr td:first-child code').allTextContents(), newest.map((c) => c.serial.slice(0, 16)));
  assert.deepEqual(await d.locator('tbody tr .tag').allTextContents(), ['Valid', 'Valid']);

  // "Package" downloads jack's package with a certificate.
  const [download] = await Promise.all([page.waitForEvent('download'), d.getByRole('button', { name: 'Package' }).click()]);
  assert.deepEqual(Object.fromEntries(new URL(download.url()).searchParams), { user: 'jack', type: 'cert' });
  await download.cancel();

  // One certificate, then all of them.
  // The older one alone (the newer one is in the second package).
  await d.locator('tbody tr').last().getByRole('button', { name: 'Revoke' }).click();
  await toast(page, 'Certificate revoked').waitFor();
  assert.ok((await server.api('GET', '/api/users/jack')).json().certs.find((c) => c.serial === newest[1].serial).revoked);
  await rowOf(page, 'jack').locator('td:nth-child(4)', { hasText: /^1$/ }).waitFor();
  assert.ok(await d.isVisible(), 'the dialog stays');

  // With the second package's .p12 the TLS port still admits jack.
  const storePass = (await server.api('GET', '/api/connect')).json().truststorePassword;
  const p12 = unzipMember(second, /certs\/jack-[^/]*\.p12$/, dir);
  const pem = path.join(dir, 'jack.pem');
  const conv = spawnSync('openssl', ['pkcs12', '-in', p12, '-out', pem, '-nodes', '-passin', 'pass:' + storePass], { encoding: 'utf8' });
  assert.equal(conv.status, 0, conv.stderr);
  // openssl s_client with jack's certificate on the TLS port: its status and what it printed.
  // A refusal comes as an alert after the client's side of a TLS 1.3
  // handshake is done: -ign_eof keeps s_client reading until the server
  // answers or closes, instead of ending at its input's end first.
  const handshake = (...more) =>
    spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${server.ports.tls}`, '-cert', pem, '-key', pem, '-brief', ...more], {
      // A whole ping, which the server takes without closing, so that only a
      // refusal ends the connection before s_client ends it at its input's end.
      input:
        '<event version="2.0" uid="jack-ping" type="t-x-c-t" how="h-g-i-g-o" time="2026-01-01T00:00:00Z" ' +
        'start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="0" lon="0" hae="0" ce="9999999" ' +
        'le="9999999"/><detail/></event>',
      encoding: 'utf8',
      timeout: 20000,
    });
  const valid = handshake();
  assert.equal(valid.status, 0, valid.stderr);
  assert.doesNotMatch(valid.stderr, /alert/);
  await d.getByRole('button', { name: 'Revoke all certificates' }).click();
  const confirm = dialog(page, 'Revoke all certificates of jack?');
  assert.ok(await confirm.getByText('Their devices are disconnected and need a new package or enrollment.').isVisible());
  await confirm.getByRole('button', { name: 'Revoke all' }).click();
  await toast(page, '1 revoked').waitFor();
  const refused = handshake('-ign_eof');
  assert.notEqual(refused.status, 0);
  assert.match(refused.stderr, /alert certificate revoked/);

  // Two-step sign-in and approval only where they apply.
  await d.getByRole('button', { name: 'Close' }).first().click();
  await rowOf(page, 'frank').getByRole('button', { name: 'More' }).click();
  const frank = dialog(page, 'frank');
  assert.equal(await frank.locator('dt:text-is("Two-step sign-in") + dd').textContent(), 'authenticator app');
  await frank.getByRole('button', { name: 'Turn off two-step sign-in' }).click();
  await toast(page, 'Two-step sign-in turned off').waitFor();
  assert.equal((await server.api('GET', '/api/users/frank')).json().twoFactor ?? '', '');
  await page.keyboard.press('Escape');
  await rowOf(page, 'pendy').getByRole('button', { name: 'More' }).click();
  const pendy = dialog(page, 'pendy');
  await pendy.getByRole('button', { name: 'Approve' }).click();
  await toast(page, 'Approved').waitFor();
  await rowOf(page, 'pendy').locator('td:nth-child(2)', { hasNotText: 'Waiting' }).waitFor();
  await page.keyboard.press('Escape');

  // One's own account, in any letter case, sends nothing.
  await rowOf(page, 'admin').getByRole('button', { name: 'More' }).click();
  const self = dialog(page, 'admin');
  for (const name of ['admin', 'ADMIN']) {
    await page.evaluate((n) => import('/assets/core.js').then(({ session }) => (session.user = n)), name);
    await self.getByRole('button', { name: 'Delete user' }).click();
    await toast(page, 'You cannot delete your own account here.').first().waitFor();
  }
  assert.ok(!log.some((l) => l.startsWith('DELETE /api/users/admin')), log.join());
  await page.keyboard.press('Escape');

  // Another account: confirmed, deleted, its certificates counted.
  const again = pkg();
  assert.ok(fs.existsSync(again));
  await rowOf(page, 'jack').getByRole('button', { name: 'More' }).click();
  await dialog(page, 'jack').getByRole('button', { name: 'Delete user' }).click();
  const sure = dialog(page, 'Delete jack?');
  assert.ok(await sure.getByText('Their certificates are revoked and their devices disconnected. This cannot be undone.').isVisible());
  await sure.getByRole('button', { name: 'Delete' }).click();
  await toast(page, 'Deleted; 1 certificates revoked').waitFor();
  await rowOf(page, 'jack').waitFor({ state: 'detached' });
  assert.equal((await server.api('GET', '/api/users/jack')).status, 404);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the groups page: note, table, adding and deleting', async ({ page }) => {
  const log = requestLog(page);
  await open(page, server.base, '#/groups', '.page tbody tr');
  assert.equal(
    await page.locator('.page .note').textContent(),
    'Groups are TAK channels. A user receives traffic from the groups they are in and sends to the groups in their send list. Everyone (__ANON__) is the group of anonymous and new users.',
  );
  const heads = await page.locator('.page thead th').allTextContents();
  assert.deepEqual(heads.map((x) => x.replace(/ [↑↓]$/, '')), ['Group', 'Description', 'Users', 'Created', '']);
  const groups = (await server.api('GET', '/api/groups')).json();
  const shown = await page.locator('.page tbody tr td:first-child b').allTextContents();
  const want = groups
    .map((g) => g.name)
    .sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' }))
    .map((n) => (n === '__ANON__' ? 'Everyone (__ANON__)' : n));
  assert.deepEqual(shown, want);
  const anon = page.locator('.page tbody tr', { hasText: 'Everyone (__ANON__)' });
  const system = groups.find((g) => g.name === '__ANON__').system;
  assert.equal(await anon.locator('.tag', { hasText: 'Built in' }).count(), system ? 1 : 0);
  const red = page.locator('.page tbody tr', { has: page.locator('b', { hasText: /^Red$/ }) });
  assert.equal(await red.locator('td:nth-child(3)').textContent(), String(groups.find((g) => g.name === 'Red').members));

  // Adding: the name is cut at 64 characters while typing; the description goes as typed.
  await page.locator('.top-actions').getByRole('button', { name: 'Add group' }).click();
  const d = dialog(page, 'Add group');
  await d.locator('input[name="name"]').pressSequentially('g'.repeat(70));
  assert.equal((await d.locator('input[name="name"]').inputValue()).length, 64);
  await d.locator('input[name="name"]').fill('  Charlie  ');
  await d.locator('input[name="description"]').fill(' <b>third</b> ');
  await d.getByRole('button', { name: 'Add group' }).click();
  await d.waitFor({ state: 'detached' });
  const charlie = page.locator('.page tbody tr', { has: page.locator('b', { hasText: /^Charlie$/ }) });
  await charlie.waitFor();
  assert.equal(await charlie.locator('td:nth-child(2)').textContent(), ' <b>third</b> ');
  assert.equal((await server.api('GET', '/api/groups')).json().find((g) => g.name === 'Charlie').description, ' <b>third</b> ');

  // An empty name is refused by the browser.
  await page.locator('.top-actions').getByRole('button', { name: 'Add group' }).click();
  const empty = dialog(page, 'Add group');
  const before = log.length;
  await empty.getByRole('button', { name: 'Add group' }).click();
  assert.equal(await empty.locator('input[name="name"]').evaluate((i) => i.validity.valueMissing), true);
  assert.equal(log.slice(before).filter((l) => l.startsWith('POST')).length, 0);
  await page.keyboard.press('Escape');

  await charlie.getByRole('button', { name: 'Delete' }).click();
  const sure = dialog(page, 'Delete group Charlie?');
  assert.ok(await sure.getByText('Users lose this group. Devices already connected keep it until they reconnect.').isVisible());
  await sure.getByRole('button', { name: 'Delete' }).click();
  await charlie.waitFor({ state: 'detached' });
  assert.ok(!(await server.api('GET', '/api/groups')).json().some((g) => g.name === 'Charlie'));
});

test('failures: the send groups of a new user, and a first load of Users or Groups', async ({ page: first, newContext }) => {
  let page = first;
  // The server goes away between the new account and its send groups.
  await open(page, server.base, '#/users', '.page tbody tr');
  await page.route('**/api/users/sendfail', async (route) => {
    if (route.request().method() === 'PUT') await server.stop();
    await route.continue();
  });
  await page.locator('.top-actions').getByRole('button', { name: 'Add user' }).click();
  const d = dialog(page, 'Add user');
  await d.locator('input[name="name"]').fill('sendfail');
  await d.locator('input[name="same"]').uncheck();
  await d.locator('.send-field label', { hasText: 'Blue' }).click();
  try {
    await d.getByRole('button', { name: 'Add user' }).click();
    const added = dialog(page, 'User sendfail added');
    await added.waitFor();
    assert.match(await added.locator('.note-bad').textContent(), /^The user was added, but the send groups could not be set: \S/);
    assert.equal(await added.locator('.note-ok b').textContent(), 'Password');
  } finally {
    await server.start();
  }
  // A restart ends every session.
  page = await (await newContext({ user: 'admin', password: server.adminPassword })).newPage();
  await open(page, server.base, '#/account', '.card');
  await server.stop();
  try {
    for (const id of ['users', 'groups']) {
      await page.evaluate((to) => {
        location.hash = '#/' + to;
      }, id);
      await page.locator('.page .empty').waitFor();
      await page.locator('.toast-bad').first().waitFor();
      assert.equal(await page.locator('.page tbody tr').count(), 0, id);
    }
  } finally {
    await server.start();
  }
});
