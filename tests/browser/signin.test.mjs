// Signing in to the dashboard in chromium against the real server: the
// sign-in view, passwords, two-step codes from oathtool and from mail, the
// test identity provider, the reset and registration flows with the links
// the SMTP sink receives, start-up, and the lock-out.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

import { suite } from './harness.mjs';

const DATA = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../data/identity');

// A helper program that prints its port on its first line and runs until
// its standard input closes.
async function helper(script, args = []) {
  // Debian's python3, with Debian's aiosmtpd, jwt and cryptography.
  const proc = spawn('/usr/bin/python3', [path.join(DATA, script), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    proc.once('exit', (code) => reject(new Error(`${script} ended (${code}) before naming its port`)));
  });
  return {
    port,
    stop: () => new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve();
      proc.once('exit', resolve);
      proc.stdin.end();
    }),
  };
}

const mailDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-mail-'));
const sink = await helper('smtp_sink.py', [mailDir, '--plain']);
const idp = await helper('oidc_provider.py');
const issuer = `http://127.0.0.1:${idp.port}`;

const s = suite({
  config: {
    name: 'Sign-in TAK',
    email: { enabled: true, host: '127.0.0.1', port: sink.port, security: 'none', from: 'TAK <tak@example.org>', allowRegistration: true },
    oauth: { enabled: true, issuer, clientId: 'kelb', clientSecret: 's3cret', insecure: true, loginButton: true, name: 'Test IdP' },
  },
});
const server = s.server;

// The mailed links and the provider's way back name the server's own
// address, known once its ports are: set it and start again. Run by every
// test first, once (hooks of one file may run side by side).
let prepared = null;
function ready() {
  prepared ??= (async () => {
    await server.stop();
    const file = path.join(server.dir, 'config.json');
    const config = JSON.parse(fs.readFileSync(file, 'utf8'));
    config.email.publicUrl = server.base;
    fs.writeFileSync(file, JSON.stringify(config, null, 2));
    await server.start();
    await server.addUser('alice', 'alice-password-1');
    const email = await server.api('PUT', '/api/account/email', { email: 'alice@example.org', password: 'alice-password-1' }, { user: 'alice', password: 'alice-password-1' });
    assert.equal(email.status, 200, email.text);
  })();
  return prepared;
}

// Every test of this file: the server prepared first.
function test(name, options, fn) {
  return s.test(name, options, async (args) => {
    await ready();
    await fn(args);
  });
}

after(async () => {
  await sink.stop();
  await idp.stop();
  fs.rmSync(mailDir, { recursive: true, force: true });
});

// The mails the sink has received so far, oldest first.
function mails() {
  return fs
    .readdirSync(mailDir)
    .filter((f) => f.endsWith('.eml'))
    .sort()
    .map((f) => fs.readFileSync(path.join(mailDir, f), 'utf8'));
}

// The first mail after the count `seen` that matches re; its match.
async function mailMatching(seen, re) {
  const deadline = Date.now() + 20000;
  for (;;) {
    for (const m of mails().slice(seen)) {
      const hit = re.exec(m.replace(/=\r?\n/g, ''));
      if (hit) return hit;
    }
    assert.ok(Date.now() < deadline, `no mail matching ${re}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function totp(secret, at = 'now') {
  return execFileSync('oathtool', ['--totp', '-b', '-N', at, secret], { encoding: 'utf8' }).trim();
}

async function signInView(page, fragment = '') {
  await page.goto(server.url('/' + fragment));
  await page.locator('.login-card h1', { hasText: /^(Sign in|Iniciar sesión|Anmelden)$/ }).waitFor();
}

async function submit(page, user, password) {
  await page.locator('input[name="username"]').fill(user);
  await page.locator('input[name="password"]').fill(password);
  await page.locator('.login-form button[type="submit"]').click();
}

// The history length of a new tab after its first load.
async function firstLoad(page) {
  const tab = await page.context().newPage();
  await tab.goto(server.url('/'));
  const n = await tab.evaluate(() => history.length);
  await tab.close();
  return n;
}

const me = (page) => page.evaluate(() => fetch('/api/me', { headers: { 'X-Requested-With': 'kelb-tak' } }).then((r) => (r.ok ? r.json() : r.status)));

test('the sign-in view, its alternatives and its languages', { user: null }, async ({ page }) => {
  await signInView(page, '#/files');
  const card = page.locator('.login-card');
  assert.equal(await card.locator('p.muted').textContent(), 'Use the user name and password your server administrator gave you.');
  assert.deepEqual(await card.locator('.field-label').allTextContents(), ['User name', 'Password', 'Sign-in code']);
  assert.equal(await card.locator('.field:has(input[name="code"])').isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'username');
  assert.equal(await card.locator('input[name="username"]').getAttribute('autocapitalize'), 'none');
  assert.equal(await card.locator('button[type="submit"]').textContent(), 'Sign in');
  const version = (await server.api('GET', '/Marti/api/version')).text.trim();
  await page.locator('.login-server', { hasText: version }).waitFor();
  const sso = card.locator('a', { hasText: 'Sign in with Test IdP' });
  await sso.waitFor();
  assert.equal(await sso.getAttribute('href'), '/login/auth?next=' + encodeURIComponent('/#/files'));
  assert.equal(await card.locator('a', { hasText: 'Download the TAK package for ATAK, WinTAK or iTAK' }).getAttribute('href'), '/package');
  await card.locator('a', { hasText: 'Forgot your password?' }).waitFor();
  await card.locator('a', { hasText: 'Create an account' }).waitFor();
  assert.deepEqual(await card.locator('select option').allTextContents(), ['English', 'Español', 'Français', 'Deutsch', 'Português', 'Українська']);

  await card.locator('select').selectOption('es');
  await page.locator('.login-card h1', { hasText: 'Iniciar sesión' }).waitFor();
  assert.equal(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('kt.lang')].join()), 'es,es');
  assert.deepEqual(await page.locator('.field-label').allTextContents(), ['Usuario', 'Contraseña', 'Código de acceso']);
  // Server texts stay as the server wrote them.
  await submit(page, 'alice', 'wrong-password');
  await page.locator('.note-bad', { hasText: 'invalid user name or password' }).waitFor();
  // The stored language is used at the next start.
  await page.reload();
  await page.locator('.login-card h1', { hasText: 'Iniciar sesión' }).waitFor();
  await page.locator('.login-card select').selectOption('en');
  await page.locator('.login-card h1', { hasText: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
});

test('the browser language picks the first supported one', { user: null }, async ({ newContext }) => {
  const context = await newContext({ locale: 'de-AT' });
  const page = await context.newPage();
  await signInView(page);
  assert.equal(await page.locator('.login-card h1').textContent(), 'Anmelden');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await page.locator('.login-card select').inputValue(), 'de');
});

test('the footer: short version text, else the product name, always as text', { user: null }, async ({ page }) => {
  // Stand-in answers: the server's version text is always short and plain.
  for (const [answer, shown] of [
    ['  <b>x</b> 1.2  \n', '<b>x</b> 1.2'],
    ['K'.repeat(80), 'KELB TAK'],
    ['', 'KELB TAK'],
  ]) {
    await page.route('**/Marti/api/version', (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: answer }));
    await signInView(page);
    await page.locator('.login-alt a').first().waitFor();
    assert.equal(await page.locator('.login-server').textContent(), shown);
    assert.equal(await page.locator('.login-server b').count(), 0);
    await page.unroute('**/Marti/api/version');
  }
});

test('a password signs in and draws the frame', { user: null }, async ({ page }) => {
  await signInView(page);
  await submit(page, 'alice', 'wrong-password');
  await page.locator('.note-bad', { hasText: 'invalid user name or password' }).waitFor();
  await submit(page, '  alice ', 'alice-password-1');
  await page.locator('.frame .rail-user', { hasText: 'alice' }).waitFor();
  const who = await me(page);
  assert.equal(who.user, 'alice');
  assert.ok(who.csrf);
  // The frame's title is the first page a user may open, then the server's name.
  assert.match(await page.title(), /(^| · )Sign-in TAK$/);
  // No generated password for alice.
  assert.equal(await page.locator('.toast', { hasText: 'generated administrator password' }).count(), 0);
});

test('a TOTP account signs in with the code, and the code step sticks', { user: null }, async ({ page }) => {
  await server.addUser('tess', 'tess-password-1');
  const as = { user: 'tess', password: 'tess-password-1' };
  const setup = await server.api('POST', '/api/account/2fa/totp', {}, as);
  assert.equal(setup.status, 200, setup.text);
  const { secret } = setup.json();
  const on = await server.api('POST', '/api/account/2fa/enable', { method: 'totp', code: totp(secret) }, as);
  assert.equal(on.status, 200, on.text);

  await signInView(page);
  await submit(page, 'tess', 'tess-password-1');
  const code = page.locator('input[name="code"]');
  await code.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'code');
  assert.equal(await page.locator('.field:has(input[name="code"]) .hint').textContent(), 'From your authenticator app or email, or a recovery code.');
  assert.equal(await code.getAttribute('inputmode'), 'numeric');
  assert.equal(await code.getAttribute('autocomplete'), 'one-time-code');
  await page.locator('.toast-ok', { hasText: 'Enter the code from your authenticator app.' }).waitFor();

  // An edited user name changes nothing: the code goes to the verify step.
  await page.locator('input[name="username"]').fill('someone-else');
  await code.fill('000000');
  const wrong = page.waitForRequest((r) => r.url().endsWith('/api/login/verify'));
  await page.locator('.login-form button[type="submit"]').click();
  const body = (await wrong).postDataJSON();
  assert.equal(body.code, '000000');
  assert.ok(body.challenge);
  await page.locator('.note-bad', { hasText: 'that code is not correct' }).waitFor();
  assert.equal(await code.isVisible(), true, 'a wrong code keeps the challenge');

  // The next 30-second step: the enabling code's own step is used up.
  await code.fill(totp(secret, 'now + 30 seconds'));
  const right = page.waitForRequest((r) => r.url().endsWith('/api/login/verify'));
  await page.locator('.login-form button[type="submit"]').click();
  assert.equal((await right).postDataJSON().challenge, body.challenge);
  await page.locator('.frame .rail-user', { hasText: 'tess' }).waitFor();
  assert.equal((await me(page)).user, 'tess');
});

test('a challenge the server forgot is dropped, and sign-in starts again', { user: null }, async ({ page }) => {
  await signInView(page);
  await submit(page, 'tess', 'tess-password-1');
  await page.locator('input[name="code"]').waitFor();
  // A restart forgets every challenge.
  await server.stop();
  await server.start();
  await page.locator('input[name="code"]').fill('123456');
  await page.locator('.login-form button[type="submit"]').click();
  await page.locator('.note-bad', { hasText: 'the sign-in expired; start again' }).waitFor();
  assert.equal(await page.locator('input[name="code"]').isVisible(), false);
  const again = page.waitForRequest((r) => r.url().endsWith('/api/login'));
  await page.locator('.login-form button[type="submit"]').click();
  assert.equal((await again).postDataJSON().username, 'tess');
  await page.locator('input[name="code"]').waitFor();
});

test('an account with mailed codes signs in with the code from the mail', { user: null }, async ({ page }) => {
  await server.addUser('emil', 'emil-password-1');
  const as = { user: 'emil', password: 'emil-password-1' };
  assert.equal((await server.api('PUT', '/api/account/email', { email: 'emil@example.org', password: 'emil-password-1' }, as)).status, 200);
  let seen = mails().length;
  assert.equal((await server.api('POST', '/api/account/2fa/enable', { method: 'email' }, as)).status, 200);
  const [, confirm] = await mailMatching(seen, /code is (\d{6})/);
  assert.equal((await server.api('POST', '/api/account/2fa/enable', { method: 'email', code: confirm }, as)).status, 200);

  seen = mails().length;
  await signInView(page);
  await submit(page, 'emil', 'emil-password-1');
  await page.locator('.toast-ok', { hasText: 'We emailed you a sign-in code.' }).waitFor();
  const [, code] = await mailMatching(seen, /sign-in code is (\d{6})/);
  await page.locator('input[name="code"]').fill(` ${code} `);
  await page.locator('.login-form button[type="submit"]').click();
  await page.locator('.frame .rail-user', { hasText: 'emil' }).waitFor();
});

test('the identity provider signs in to the dashboard', { user: null }, async ({ page }) => {
  const r = await fetch(issuer + '/control', { method: 'POST', body: JSON.stringify({ next_claims: { preferred_username: 'carol' } }) });
  assert.equal(r.status, 200);
  await signInView(page, '#/files');
  await page.locator('.login-card a', { hasText: 'Sign in with Test IdP' }).click();
  await page.locator('.frame .rail-user', { hasText: 'carol' }).waitFor();
  assert.match(page.url(), new RegExp(`^${server.base}/#/files$`));
  const who = await me(page);
  assert.equal(who.user, 'carol');
  assert.ok(who.csrf, 'a cookie session');
});

test('a forgotten password: the dialog, the mailed link and the new password', { user: null }, async ({ page }) => {
  await signInView(page);
  await page.locator('.login-card a', { hasText: 'Forgot your password?' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Reset your password');
  assert.equal(await dialog.locator('.dialog-body p').textContent(), 'We will email a reset link to the address on your account.');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'login');
  const seen = mails().length;
  await dialog.locator('input[name="login"]').fill('  alice ');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/password/forgot'));
  await dialog.locator('button', { hasText: 'Send link' }).click();
  assert.deepEqual((await sent).postDataJSON(), { login: 'alice' });
  await page.locator('.toast-ok', { hasText: 'If the account exists, a link is on its way.' }).waitFor();
  await dialog.waitFor({ state: 'detached' });

  const [link] = await mailMatching(seen, new RegExp(`${server.base.replace(/\./g, '\\.')}/#/reset/[A-Za-z0-9_-]+`));
  // The link opens in a tab of its own, as from a mail program.
  const tab = await page.context().newPage();
  await tab.goto(link);
  await tab.locator('.login-card h1', { hasText: 'Choose a new password' }).waitFor();
  assert.deepEqual(await tab.locator('.field-label').allTextContents(), ['New password', 'Repeat it']);
  assert.equal(await tab.locator('button[type="submit"]').textContent(), 'Change password');
  let posted = 0;
  tab.on('request', (q) => {
    if (q.url().endsWith('/api/password/reset')) posted++;
  });
  await tab.locator('input[name="password"]').fill('alice-password-2');
  await tab.locator('input[name="repeat"]').fill('alice-password-3');
  await tab.locator('button[type="submit"]').click();
  await tab.locator('.note-bad', { hasText: 'The passwords do not match.' }).waitFor();
  assert.equal(posted, 0);
  await tab.locator('input[name="repeat"]').fill('alice-password-2');
  await tab.locator('button[type="submit"]').click();
  await tab.locator('.toast-ok', { hasText: 'Password changed. Sign in with the new password.' }).waitFor();
  await tab.locator('.login-card h1', { hasText: 'Sign in' }).waitFor();
  assert.deepEqual(await tab.evaluate(() => [location.hash, history.length]), ['', await firstLoad(page)], 'the fragment left without a new entry');
  await submit(tab, 'alice', 'alice-password-2');
  await tab.locator('.frame .rail-user', { hasText: 'alice' }).waitFor();

  // A used link fails in the form's note.
  const again = await page.context().newPage();
  await again.goto(link);
  await again.locator('input[name="password"]').fill('alice-password-4');
  await again.locator('input[name="repeat"]').fill('alice-password-4');
  await again.locator('button[type="submit"]').click();
  await again.locator('.note-bad:not([hidden])').waitFor();
  assert.equal(await again.locator('.login-card h1').textContent(), 'Choose a new password');
});

test('registration: the dialog, the browser checks and the mailed confirmation', { user: null }, async ({ page }) => {
  await signInView(page);
  await page.locator('.login-card a', { hasText: 'Create an account' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Create an account');
  assert.deepEqual(await dialog.locator('.field-label').allTextContents(), ['User name', 'Email', 'Password', 'Registration code']);
  assert.deepEqual(await dialog.locator('.hint').allTextContents(), ['At least 8 characters.', 'Only if you were given one.']);
  let posted = 0;
  page.on('request', (q) => {
    if (q.url().endsWith('/api/register')) posted++;
  });
  await dialog.locator('input[name="username"]').fill('rita');
  await dialog.locator('input[name="email"]').fill('rita@example.org');
  await dialog.locator('input[name="password"]').fill('short');
  await dialog.locator('button', { hasText: 'Create account' }).click();
  assert.equal(await dialog.locator('input[name="password"]').evaluate((i) => i.validity.tooShort), true);
  assert.equal(posted, 0, 'the browser refused before sending');
  const seen = mails().length;
  await dialog.locator('input[name="password"]').fill('rita-password-1');
  await dialog.locator('button', { hasText: 'Create account' }).click();
  await page.locator('.toast-ok', { hasText: 'Check your email to confirm the account.' }).waitFor();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(posted, 1);

  const [link] = await mailMatching(seen, /http:\S+\/#\/verify\/[A-Za-z0-9_-]+/);
  // In a tab of its own; characters after the token that are not in its
  // alphabet end it.
  const tab = await page.context().newPage();
  await tab.goto(link + '.?x=1');
  await tab.locator('.toast-ok').first().waitFor();
  await tab.locator('.login-card h1', { hasText: 'Sign in' }).waitFor();
  assert.deepEqual(await tab.evaluate(() => [location.hash, history.length]), ['', await firstLoad(page)], 'the fragment left without a new entry');
  await submit(tab, 'rita', 'rita-password-1');
  await tab.locator('.frame .rail-user', { hasText: 'rita' }).waitFor();
});

test('token fragments without a token and failed start-ups', { user: null }, async ({ page, context }) => {
  await signInView(page, '#/reset/');
  assert.equal(await page.locator('input[name="repeat"]').count(), 0);
  // Any failure but 401 and 403: the note, with the message.
  await context.route('**/api/me', async (route) => {
    await server.stop();
    await route.continue();
  });
  try {
    await page.goto(server.url('/'));
    await page.locator('.note-bad b', { hasText: 'The server did not answer' }).waitFor();
    assert.ok((await page.locator('.note-bad p').textContent()).length > 0);
    assert.equal(await page.locator('.login-card, .frame').count(), 0);
  } finally {
    await context.unroute('**/api/me');
    await server.start();
  }
});

// Last: it locks this address out of signing in.
test('the lock-out message shows in the note', { user: null }, async ({ page }) => {
  await signInView(page);
  const deadline = Date.now() + 60000;
  for (let i = 0; ; i++) {
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/login'));
    await submit(page, 'alice', 'wrong-password-' + i);
    if ((await answer).status() === 429) break;
    assert.ok(Date.now() < deadline && i < 100, 'never locked out');
  }
  await page.locator('.note-bad', { hasText: 'too many failed sign-in attempts; try again later' }).waitFor();
});
