// The "My account" page against the real server: the password change, two-step
// sign-in with an authenticator (codes from oathtool, the QR code read by
// zbarimg, a recovery code that signs in once) and with e-mail codes from
// the SMTP sink, the e-mail address, language and theme, API tokens tried
// with curl, and the rule that no People page polls.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { suite } from './harness.mjs';
import { cardOf, curl, dialog, open, preparedTests, readQR, requestLog, smtpSink, toast, totp } from './peoplekit.mjs';

const sink = await smtpSink();
after(() => sink.stop());

const s = suite({
  config: { name: 'People TAK', email: { enabled: true, host: '127.0.0.1', port: sink.port, security: 'none', from: 'TAK <tak@example.org>' } },
});
const server = s.server;
const CLIP = { permissions: ['clipboard-read', 'clipboard-write'] };

// The accounts the tests sign in as.
const test = preparedTests(s, async () => {
  await server.addUser('kim', 'kim-password-1', { groups: ['Red'] });
  await server.addUser('lou', 'lou-password-1');
});

const post = (p, body) => curl(['-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body), server.url(p)]);

test('two-step sign-in with an authenticator app, its recovery codes and turning it off', { user: 'kim', password: 'kim-password-1', context: CLIP }, async ({ page }) => {
  await open(page, server.base, '#/account', '.card');
  const card = cardOf(page, 'Two-step sign-in');
  assert.ok(await card.getByText('Ask for a code from an authenticator app (or email) after the password.').isVisible());
  // No address yet: no e-mail codes.
  assert.equal(await card.getByRole('button', { name: 'Use email codes' }).count(), 0);
  await card.getByRole('button', { name: 'Use an authenticator app' }).click();
  const d = dialog(page, 'Authenticator app');
  await d.waitFor();
  assert.ok(await d.getByText('Scan this with an authenticator app, then enter the 6-digit code it shows.').isVisible());
  const uri = await readQR(d.locator('.qr'));
  assert.match(uri, /^otpauth:\/\//);
  const secret = await d.locator('.copybox code').textContent();
  assert.equal(new URL(uri).searchParams.get('secret'), secret);

  // A wrong code keeps the dialog; one with spaces around it is trimmed.
  await d.locator('input[name="code"]').fill(totp(secret, '2001-01-01 00:00:00 UTC'));
  await d.getByRole('button', { name: 'Turn on' }).click();
  await toast(page, 'that code is not correct').waitFor();
  assert.ok(await d.isVisible());
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/account/2fa/enable'));
  const code = totp(secret);
  await d.locator('input[name="code"]').fill(`  ${code}  `);
  await d.getByRole('button', { name: 'Turn on' }).click();
  assert.deepEqual((await sent).postDataJSON(), { method: 'totp', code });
  const rc = dialog(page, 'Recovery codes');
  await rc.waitFor();
  assert.equal(await d.count(), 0, 'the secret left the document');
  assert.ok(await rc.getByText('Each code works once if you lose your phone. Keep them somewhere safe.').isVisible());
  const codes = await rc.locator('.recovery-codes li').allTextContents();
  assert.equal(codes.length, 10);
  await rc.getByRole('button', { name: 'Copy all' }).click();
  await toast(page, 'Copied').first().waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), codes.join('\n'));
  await rc.getByRole('button', { name: 'Done' }).click();
  await rc.waitFor({ state: 'detached' });
  assert.equal(await page.getByText(codes[0]).count(), 0);
  assert.ok(await card.locator('.tag-ok', { hasText: 'On' }).isVisible());
  assert.ok(await card.getByText('Method: authenticator app').isVisible());
  assert.equal(await card.locator('p.faint').textContent(), '10 recovery codes left.');
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  for (const x of [secret, ...codes]) assert.ok(!stored.includes(x), 'a secret in browser storage');

  // One recovery code signs in once.
  const signIn = () => {
    const first = post('/api/login', { username: 'kim', password: 'kim-password-1' });
    assert.equal(first.status, 200, first.body.toString());
    const { challenge } = JSON.parse(first.body);
    assert.ok(challenge);
    return post('/api/login/verify', { challenge, code: codes[3] }).status;
  };
  assert.equal(signIn(), 200);
  assert.notEqual(signIn(), 200);

  // Turning it off: a wrong password leaves it on.
  await card.getByRole('button', { name: 'Turn off' }).click();
  const off = dialog(page, 'Turn off two-step sign-in?');
  assert.ok(await off.getByText('Signing in will only need your password.').isVisible());
  await off.locator('input[name="password"]').fill('not-the-password');
  await off.getByRole('button', { name: 'Turn off' }).click();
  await toast(page, 'the password is not correct').waitFor();
  assert.ok(await off.isVisible());
  assert.ok((await server.api('GET', '/api/users/kim')).json().twoFactor);
  await off.locator('input[name="password"]').fill('kim-password-1');
  await off.getByRole('button', { name: 'Turn off' }).click();
  await card.getByRole('button', { name: 'Use an authenticator app' }).waitFor();
  assert.ok(!(await server.api('GET', '/api/users/kim')).json().twoFactor);
});

test('the e-mail address and e-mail codes', { user: 'kim', password: 'kim-password-1' }, async ({ page }) => {
  await open(page, server.base, '#/account', '.card');
  const email = cardOf(page, 'Email');
  assert.equal(await email.locator('input[name="password"]').getAttribute('placeholder'), 'Your password');
  await email.locator('input[name="email"]').fill('  kim@example.org ');
  await email.locator('input[name="password"]').fill('kim-password-1');
  await email.getByRole('button', { name: 'Save email' }).click();
  await toast(page, 'Saved').waitFor();
  assert.equal(await email.locator('input[name="password"]').inputValue(), '');
  assert.equal(await email.locator('input[name="email"]').inputValue(), 'kim@example.org');
  assert.equal((await server.api('GET', '/api/users/kim')).json().email, 'kim@example.org');

  const card = cardOf(page, 'Two-step sign-in');
  const seen = sink.mails().length;
  await card.getByRole('button', { name: 'Use email codes' }).click();
  const d = dialog(page, 'Email codes');
  await d.waitFor();
  assert.ok(await d.getByText('We sent a code to kim@example.org.').isVisible());
  const [, mailed] = await sink.mailMatching(seen, /\b(\d{6})\b/);
  await d.locator('input[name="code"]').fill(mailed);
  await d.getByRole('button', { name: 'Turn on' }).click();
  const rc = dialog(page, 'Recovery codes');
  await rc.waitFor();
  await rc.getByRole('button', { name: 'Done' }).click();
  assert.ok(await card.getByText('Method: email').isVisible());
  assert.equal((await server.api('GET', '/api/users/kim')).json().twoFactor, 'email');
  // Off again, for the other tests.
  assert.equal((await server.api('DELETE', '/api/users/kim/2fa')).status, 204);
});

test('language and theme', { user: 'lou', password: 'lou-password-1' }, async ({ page }) => {
  await open(page, server.base, '#/account', '.card');
  const display = cardOf(page, 'Display');
  assert.deepEqual(await display.locator('select[name="lang"] option').allTextContents(), ['English', 'Español', 'Français', 'Deutsch', 'Português', 'Українська']);
  assert.deepEqual(await display.locator('select[name="theme"] option').allTextContents(), ['Follow the system', 'Dark', 'Light']);
  await display.locator('select[name="theme"]').selectOption('dark');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.theme')), 'dark');
  await display.locator('select[name="theme"]').selectOption('');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.theme')), null);

  await Promise.all([page.waitForEvent('load'), display.locator('select[name="lang"]').selectOption('de')]);
  await page.locator('.card-head h3', { hasText: 'Angemeldet als' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.lang')), 'de');
  assert.equal(await page.locator('html').getAttribute('lang'), 'de');
  assert.equal(await cardOf(page, 'Anzeige').locator('select[name="lang"]').inputValue(), 'de');
});

test('API tokens: made, listed, used with curl and revoked', { user: 'kim', password: 'kim-password-1' }, async ({ page }) => {
  const log = requestLog(page);
  await open(page, server.base, '#/account', '.card');
  const card = cardOf(page, 'API tokens');
  await card.locator('.empty').waitFor();
  assert.equal(await card.locator('.empty b').textContent(), 'No API tokens');
  assert.equal(await card.locator('.empty p').textContent(), 'Tokens let scripts and other software use the REST API.');

  const newToken = async () => {
    await card.getByRole('button', { name: 'New token' }).click();
    const d = dialog(page, 'New API token');
    await d.waitFor();
    return d;
  };
  let d = await newToken();
  assert.equal(await d.locator('input[name="days"]').inputValue(), '365');
  assert.ok(await d.getByText('Valid for (days, 0 = never expires)').isVisible());
  await d.locator('input[name="name"]').fill('<b>script</b>');
  await d.locator('input[name="days"]').fill('-5');
  await d.getByRole('button', { name: 'Create' }).click();
  assert.equal(await d.locator('input[name="days"]').evaluate((i) => i.validity.rangeUnderflow), true);
  assert.ok(!log.some((l) => l === 'POST /api/tokens'), 'a negative day count was sent');
  await d.locator('input[name="days"]').fill('');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/tokens') && r.method() === 'POST');
  await d.getByRole('button', { name: 'Create' }).click();
  assert.deepEqual((await sent).postDataJSON(), { name: '<b>script</b>', days: 0 });
  const made = dialog(page, 'Token created');
  await made.waitFor();
  assert.ok(await made.getByText('Copy it now. It is not shown again.').isVisible());
  assert.ok(await made.getByText('Send it as Authorization: Bearer TOKEN.').isVisible());
  const token = await made.locator('.copybox code').textContent();
  await made.getByRole('button', { name: 'Done' }).click();
  await made.waitFor({ state: 'detached' });
  assert.equal(await page.getByText(token).count(), 0);

  const heads = await card.locator('thead th').allTextContents();
  assert.deepEqual(heads, ['Name', 'User', 'Kind', 'Created', 'Expires', 'Last used', '']);
  const row = card.locator('tbody tr', { hasText: '<b>script</b>' });
  assert.equal(await row.locator('td:nth-child(1)').textContent(), '<b>script</b>');
  assert.equal(await card.locator('tbody b').count(), 0);
  assert.equal(await row.locator('td:nth-child(2)').textContent(), 'kim');
  assert.equal(await row.locator('td:nth-child(5)').textContent(), 'Never');

  const me = () => curl(['-H', `Authorization: Bearer ${token}`, server.url('/api/me')]);
  const answer = me();
  assert.equal(answer.status, 200);
  assert.equal(JSON.parse(answer.body).user, 'kim');
  await row.getByRole('button', { name: 'Revoke' }).click();
  await card.locator('.empty').waitFor();
  assert.equal(me().status, 401);

  // A token of 30 days shows its expiry.
  d = await newToken();
  await d.locator('input[name="name"]').fill('month');
  await d.locator('input[name="days"]').fill('30');
  await d.getByRole('button', { name: 'Create' }).click();
  await dialog(page, 'Token created').getByRole('button', { name: 'Done' }).click();
  const month = card.locator('tbody tr', { hasText: 'month' });
  assert.notEqual(await month.locator('td:nth-child(5)').textContent(), 'Never');

  // Signed in as.
  const me2 = cardOf(page, 'Signed in as');
  assert.deepEqual(await me2.locator('dt').allTextContents(), ['User', 'Role', 'Groups']);
  assert.deepEqual(await me2.locator('dd').allTextContents(), ['kim', 'User', 'Red']);
});

test('none of the People pages polls', async ({ page }) => {
  await page.clock.install();
  const log = requestLog(page);
  for (const id of ['connect', 'users', 'groups', 'account']) {
    await open(page, server.base, '#/' + id, '.card, .table-wrap');
    // Let the page finish its first reads.
    await page.waitForLoadState('networkidle');
    const from = log.length;
    await page.clock.runFor(31000);
    // The request events of those 31 s reach the log a moment later.
    for (let i = 0; i < 100 && !log.slice(from).includes('GET /api/status'); i++) await new Promise((r) => setTimeout(r, 50));
    const during = log.slice(from);
    // The shell's own status poll shows that the page's time went by.
    assert.ok(during.includes('GET /api/status'), `${id}: the clock did not run (${during.join()})`);
    assert.deepEqual(during.filter((l) => l !== 'GET /api/status'), [], id);
  }
});

test('the generated password: the note, a mismatch, a wrong current password and the change', async ({ page }) => {
  const log = requestLog(page);
  await open(page, server.base, '#/account', '.card');
  const first = page.locator('.page > *').first();
  assert.equal(await first.locator('b').textContent(), 'Change the generated password');
  assert.equal(await first.locator('p').textContent(), 'This account still uses the password the installer generated.');
  const card = cardOf(page, 'Password');
  const fill = async (current, next, again) => {
    await card.locator('input[name="current"]').fill(current);
    await card.locator('input[name="new"]').fill(next);
    await card.locator('input[name="repeat"]').fill(again);
    await card.getByRole('button', { name: 'Change password' }).click();
  };
  await fill(server.adminPassword, 'new-admin-password', 'other-admin-password');
  await toast(page, 'The passwords do not match.').waitFor();
  assert.ok(!log.some((l) => l.startsWith('PUT /api/me/password')), log.join());
  await fill('wrong-password', 'new-admin-password', 'new-admin-password');
  await toast(page, 'the current password is not correct').waitFor();
  await fill(server.adminPassword, 'new-admin-password', 'new-admin-password');
  await toast(page, 'Password changed').waitFor();
  server.adminPassword = 'new-admin-password';
  for (const n of ['current', 'new', 'repeat']) assert.equal(await card.locator(`input[name="${n}"]`).inputValue(), '', n);
  assert.equal(await page.locator('.initial-note').count(), 0);
  await open(page, server.base, '#/account', '.card');
  assert.equal(await page.locator('.initial-note').count(), 0);
  assert.equal(await page.locator('.note-warn', { hasText: 'Change the generated password' }).count(), 0);
});
