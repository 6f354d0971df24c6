// The settings page's Inputs panel and the status cards and tests above
// some sections, against the real server and loopback stand-ins of the
// outside services: the Telegram Bot API (tests/data/telegram/bot_api.py),
// the AWS endpoint (tests/data/aws/standin.py) and an SMTP sink
// (tests/data/identity/smtp_sink.py); a CRL made by openssl.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { freePorts, suite } from './harness.mjs';

const DATA = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../data');
const TOKEN = '123456:SeCrEt-token_x';

// A helper process that prints its port on its first line and ends when its
// standard input closes.
async function helper(args) {
  const proc = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let buf = '';
  const port = await new Promise((resolve, reject) => {
    proc.once('exit', (code) => reject(new Error(`${args[0]} ended (${code})`)));
    proc.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(Number(buf.slice(0, nl)));
    });
  });
  return { port, stop: () => proc.stdin.end() };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-cards-'));
const mail = path.join(work, 'mail');
fs.mkdirSync(mail);
const bot = await helper([path.join(DATA, 'telegram/bot_api.py'), TOKEN]);
const aws = await helper([path.join(DATA, 'aws/standin.py'), 'serve']);
const smtp = await helper([path.join(DATA, 'identity/smtp_sink.py'), mail, '--plain']);
// The seeded directory of tests/ldap/slapd.hpp (KELB_SLAPD_BIN, built with the tests).
async function slapdHelper() {
  const bin = process.env.KELB_SLAPD_BIN;
  if (!bin || !fs.existsSync(bin)) throw new Error(`KELB_SLAPD_BIN does not name the built browser_slapd (${bin || 'unset'})`);
  const proc = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let buf = '';
  const port = await new Promise((resolve, reject) => {
    proc.once('exit', (code) => reject(new Error(`browser_slapd ended (${code})`)));
    proc.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(Number(buf.slice(0, buf.indexOf('\n'))));
    });
  });
  return { port, stop: () => proc.stdin.end() };
}
const slapd = await slapdHelper();
const SUFFIX = 'dc=example,dc=test';

// A CRL of a CA whose name holds markup, and a list file that cannot be read.
const crl = path.join(work, 'list.crl');
fs.writeFileSync(path.join(work, 'index.txt'), '');
fs.writeFileSync(path.join(work, 'crlnumber'), '01\n');
fs.writeFileSync(
  path.join(work, 'ca.cnf'),
  `[ca]\ndefault_ca = d\n[d]\ndatabase = ${work}/index.txt\ncrlnumber = ${work}/crlnumber\ndefault_md = sha256\ndefault_crl_days = 7\n`,
);
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(work, 'ca.key'), '-out', path.join(work, 'ca.pem'), '-subj', '/CN=Test <b>CA', '-days', '2'], { stdio: 'ignore' });
execFileSync('openssl', ['ca', '-config', path.join(work, 'ca.cnf'), '-gencrl', '-keyfile', path.join(work, 'ca.key'), '-cert', path.join(work, 'ca.pem'), '-out', crl], { stdio: 'ignore' });
const missing = path.join(work, 'missing.crl');

const s = suite({
  config: {
    name: 'Cards <i>server</i>',
    telegram: { enabled: true, token: TOKEN, chatId: '-100500', apiUrl: `http://127.0.0.1:${bot.port}` },
    metrics: { cloudwatch: { enabled: true, region: 'eu-west-1', endpoint: `http://127.0.0.1:${aws.port}/`, accessKeyId: 'AKID', secretAccessKey: 'test-secret', stepSeconds: 1 } },
    email: { enabled: true, host: '127.0.0.1', port: smtp.port, security: 'none', from: 'kelb@example.org' },
    certificates: { revocation: { crlFiles: [crl, missing] } },
    ldap: {
      enabled: true,
      url: `ldap://127.0.0.1:${slapd.port}`,
      bindDn: `cn=svc,${SUFFIX}`,
      bindPassword: 'svc-secret',
      baseDn: SUFFIX,
      adminGroup: `cn=admins,ou=groups,${SUFFIX}`,
      callsignAttribute: 'takCallSign',
    },
  },
});

after(() => {
  bot.stop();
  aws.stop();
  smtp.stop();
  slapd.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

function curl(method, p, body) {
  const args = ['-sS', '-u', `admin:${s.server.adminPassword}`, '-X', method];
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
  const out = execFileSync('curl', [...args, s.server.url(p)], { encoding: 'utf8' });
  return out ? JSON.parse(out) : null;
}
const settings = () => curl('GET', '/api/settings');
const inputsOf = () => settings().inputs || [];

async function open(page, section) {
  await page.goto('about:blank');
  await page.goto(s.server.url('/#/settings?s=' + section));
  await page.locator('.set-content .card').first().waitFor();
}

// A TCP client that sends one event; resolves once connected.
function tcpClient(port) {
  return new Promise((resolve, reject) => {
    const c = net.connect(port, '127.0.0.1', () => {
      c.write('<event version="2.0" uid="cards-tcp" type="a-f-G" how="m-g" time="2026-01-01T00:00:00Z" start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="1" lon="2" hae="0" ce="9" le="9"/><detail/></event>');
      resolve(c);
    });
    c.once('error', reject);
  });
}
async function refused(port) {
  try {
    const c = await tcpClient(port);
    c.destroy();
    return false;
  } catch (e) {
    return true;
  }
}

// Waits for a condition of the server's state.
async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) assert.fail(what);
    await sleep(100);
  }
}

const panel = (page) => page.locator('.set-panel');
const rowOf = (page, name) => panel(page).locator('tbody tr', { hasText: name });
const dialog = (page) => page.locator('.dialog');

s.test('inputs panel: the list, a TCP input added, used, edited and deleted, other changes kept', async ({ page }) => {
  const [port] = await freePorts(1);
  await open(page, 'inputs');
  await panel(page).getByText('No extra inputs').waitFor();
  await panel(page).getByText('The ports under Ports are always on.').waitFor();

  // Ports the form refuses, then a TCP input.
  await panel(page).getByRole('button', { name: 'Add input' }).click();
  const d = dialog(page);
  await d.getByRole('heading', { name: 'Add input' }).waitFor();
  assert.equal(await d.locator('[name=protocol]').inputValue(), 'tls');
  assert.equal(await d.locator('[name=name]').getAttribute('placeholder'), 'stdquic');
  await d.locator('[name=name]').fill('cardtcp');
  await d.locator('[name=protocol]').selectOption('tcp');
  for (const bad of ['0', '70000']) {
    await d.locator('[name=port]').fill(bad);
    await d.getByRole('button', { name: 'Save' }).click();
    assert.equal(await d.locator('[name=port]').evaluate((el) => el.validity.valid), false);
    assert.equal(inputsOf().length, 0);
  }
  // A port another listener uses: the server's message, the dialog stays.
  await d.locator('[name=port]').fill(String(s.server.ports.tcp));
  await d.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-bad', { hasText: 'both use' }).waitFor();
  assert.equal(await d.count(), 1);
  await d.locator('[name=port]').fill(String(port));
  await d.getByRole('button', { name: 'Save' }).click();
  await until(() => inputsOf().length === 1, 'the input was not saved');
  // The server stores before it answers, so the dialog closes a moment later.
  await d.waitFor({ state: 'detached' });
  assert.deepEqual(inputsOf().map((x) => [x.name, x.protocol, x.port]), [['cardtcp', 'tcp', port]]);

  // It listens: a client connects and the panel shows it.
  const client = await tcpClient(port);
  let shown = false;
  for (let i = 0; i < 40 && !shown; i++) {
    await open(page, 'inputs');
    await rowOf(page, 'cardtcp').waitFor();
    shown = (await rowOf(page, 'cardtcp').textContent()).includes('1 clients');
    if (!shown) await sleep(250);
  }
  assert.ok(shown, 'the panel never showed the client');
  const cells = await rowOf(page, 'cardtcp').locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 5), ['cardtcp', 'TCP', String(port), 'Anonymous', '—']);
  assert.match(cells[5], /Running/);

  // Changed meanwhile with curl: a field of the entry the form does not
  // show, and a new input through the TAK input API. The page's edit keeps both.
  const withVersion = inputsOf().map((x) => (x.name === 'cardtcp' ? { ...x, coreVersion: 2 } : x));
  curl('PUT', '/api/settings', { inputs: withVersion });
  const [other] = await freePorts(1);
  execFileSync('curl', ['-sS', '-u', `admin:${s.server.adminPassword}`, '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify({ name: 'viacurl', protocol: '', port: other }), s.server.url('/Marti/api/inputs')], { encoding: 'utf8' });
  assert.ok(inputsOf().some((x) => x.name === 'viacurl'), 'the TAK input API did not add the input');
  await rowOf(page, 'cardtcp').getByRole('button', { name: 'Edit' }).click();
  await d.getByRole('heading', { name: 'Edit cardtcp' }).waitFor();
  await d.locator('[name=filterGroups]').fill('A, B');
  await d.getByRole('button', { name: 'Save' }).click();
  await until(() => (inputsOf().find((x) => x.name === 'cardtcp') || {}).filterGroups, 'the edit was not saved');
  const after1 = inputsOf();
  const edited = after1.find((x) => x.name === 'cardtcp');
  assert.deepEqual(edited.filterGroups, ['A', 'B']);
  assert.equal(edited.coreVersion, 2);
  assert.ok(after1.some((x) => x.name === 'viacurl'), 'the edit reverted an input added meanwhile');

  // A new input under a taken name.
  await open(page, 'inputs');
  await panel(page).getByRole('button', { name: 'Add input' }).click();
  await d.locator('[name=name]').fill('cardtcp');
  await d.locator('[name=port]').fill(String(other + 1));
  await d.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-bad', { hasText: 'An input with that name already exists' }).waitFor();
  await d.getByRole('button', { name: 'Cancel' }).click();

  // The input whose protocol is empty: TLS with a client certificate.
  const viaCells = await rowOf(page, 'viacurl').locator('td').allTextContents();
  assert.deepEqual(viaCells.slice(1, 4), ['TLS', String(other), 'Client certificate']);

  // Deleting closes the port.
  client.destroy();
  await rowOf(page, 'cardtcp').getByRole('button', { name: 'Delete input cardtcp?' }).click();
  await d.getByText('Devices connected to it are disconnected.').waitFor();
  await d.getByRole('button', { name: 'Delete' }).click();
  await until(() => !inputsOf().some((x) => x.name === 'cardtcp'), 'the input was not deleted');
  let closed = false;
  for (let i = 0; i < 40 && !closed; i++) {
    closed = await refused(port);
    if (!closed) await sleep(100);
  }
  assert.ok(closed, 'the deleted input still accepts connections');
});

s.test('certificate revocation: the loaded list, the one that could not be read', async ({ page }) => {
  const report = curl('GET', '/api/certs/revocation');
  assert.ok(report.crls.some((c) => c.loaded), JSON.stringify(report));
  await open(page, 'certificates');
  const c = page.locator('.set-cards .card', { hasText: 'Certificate revocation' });
  await c.waitFor();
  await c.locator('th', { hasText: 'Issuer' }).waitFor();
  await c.locator('th', { hasText: 'Revoked' }).waitFor();
  await c.locator('th', { hasText: 'Next update' }).waitFor();
  // The issuer's markup shows as text.
  const issuer = report.crls.find((x) => x.loaded).issuer;
  assert.match(issuer, /Test .*<b.*>CA/);
  await c.getByText(issuer, { exact: true }).waitFor();
  assert.equal(await c.locator('b', { hasText: 'CA' }).count(), 0);
  const bad = c.locator('tr', { hasText: missing });
  await bad.getByText('Could not be loaded').waitFor();
  // The fields follow below the card.
  await page.locator('.set-row').first().waitFor();

  // OCSP without a list: the sub-title and the empty state; neither: no card.
  curl('PUT', '/api/settings', { certificates: { revocation: { crlFiles: [], ocsp: true } } });
  await open(page, 'certificates');
  const o = page.locator('.set-cards .card', { hasText: 'Certificate revocation' });
  await o.getByText('OCSP on').waitFor();
  await o.getByText('No revocation lists loaded').waitFor();
  await o.getByText('Certificates are checked over OCSP.').waitFor();
  curl('PUT', '/api/settings', { certificates: { revocation: { ocsp: false } } });
  await open(page, 'certificates');
  await page.locator('.set-row').first().waitFor();
  await cardsSettled(page);
  assert.equal(await page.locator('.set-cards .card').count(), 0);
});

s.test('Telegram bridge: state, bot, counters and the test message', async ({ page }) => {
  await open(page, 'telegram');
  const c = page.locator('.set-cards .card', { hasText: 'Bridge' });
  await c.waitFor();
  await c.getByText('@kelb_test_bot').waitFor();
  await c.getByText('Running').waitFor();
  await c.getByText('Messages in / out').waitFor();
  await c.getByText('0 / 0').waitFor();
  await c.getByRole('button', { name: 'Send a test message' }).click();
  await page.locator('.toast', { hasText: 'Test message sent' }).waitFor();
  const log = await (await fetch(`http://127.0.0.1:${bot.port}/_log`)).json();
  assert.deepEqual(log.sendMessage.map((m) => m.text), ['Test message from Cards <i>server</i>']);
});

// The slot a card waits in goes once its load has answered.
const cardsSettled = (page) => page.waitForFunction(() => !document.querySelector('.set-card-slot'));

s.test('a card whose load fails is left out and the fields are drawn', async ({ page }) => {
  let aborted = false;
  await page.route('**/api/telegram', (route) => {
    aborted = true;
    return route.abort();
  });
  await open(page, 'telegram');
  await page.locator('.set-row').first().waitFor();
  await cardsSettled(page);
  assert.ok(aborted);
  assert.equal(await page.locator('.set-cards .card').count(), 0);
});

s.test('test email: the address the server refuses, then one the sink receives', async ({ page }) => {
  await open(page, 'signin');
  await page.getByRole('button', { name: 'Send a test email' }).click();
  const d = dialog(page);
  await d.locator('[name=to]').fill('   ');
  await d.locator('[name=to]').evaluate((el) => (el.required = false));
  await d.getByRole('button', { name: 'Send' }).click();
  await page.locator('.toast-bad', { hasText: 'enter an address to send the test to' }).waitFor();
  await d.locator('[name=to]').fill('ops@example.org');
  await d.getByRole('button', { name: 'Send' }).click();
  await page.locator('.toast', { hasText: 'Test email sent' }).waitFor();
  const got = fs.readdirSync(mail).map((f) => fs.readFileSync(path.join(mail, f), 'utf8'));
  assert.equal(got.length, 1);
  assert.match(got[0], /KELB TAK test message/);
});

s.test('Amazon CloudWatch: the state of the push', async ({ page }) => {
  // The first push goes out a step after the start.
  for (let i = 0; i < 100 && !curl('GET', '/api/metrics/cloudwatch').lastPush; i++) await sleep(100);
  await open(page, 'tak');
  const c = page.locator('.set-cards .card', { hasText: 'Amazon CloudWatch' });
  await c.waitFor();
  await c.getByText('Sending').waitFor();
  await c.getByText('eu-west-1').waitFor();
  await c.getByText('Values sent').waitFor();
  await c.getByText('Namespace').waitFor();
});

s.test('directory sign-in test: the unsaved settings of the page, the service password asked for, a wrong password', async ({ page }) => {
  await open(page, 'signin');
  const d = dialog(page);
  const run = async (user, password, bind) => {
    await page.getByRole('button', { name: 'Test directory sign-in' }).click();
    await d.getByText('Uses the directory settings on this page, including unsaved changes.').waitFor();
    assert.equal(await d.locator('[name=bindPassword]').count(), bind === undefined ? 0 : 1);
    await d.locator('[name=username]').fill(user);
    await d.locator('[name=password]').fill(password);
    if (bind !== undefined) await d.locator('[name=bindPassword]').fill(bind);
    await d.getByRole('button', { name: 'Test' }).click();
  };
  await run('alice', 'alice-pw');
  const ok = page.locator('.dialog', { hasText: 'Directory sign-in works' });
  await ok.waitFor();
  const text = await ok.locator('.kv').textContent();
  assert.match(text, /Groups/);
  assert.match(text, /AdministratorYes/);
  assert.match(text, /Callsign/);
  await ok.getByRole('button', { name: 'Done' }).click();
  await page.locator('.dialog', { hasText: 'Directory sign-in works' }).waitFor({ state: 'detached' });

  // A wrong password: the server's message, the dialog stays.
  await run('alice', 'wrong');
  await page.locator('.toast-bad').first().waitFor();
  assert.equal(await d.count(), 1);
  await d.getByRole('button', { name: 'Cancel' }).click();

  // An unsaved other service account: its password is asked for and sent
  // in place of the mask; nothing was saved.
  const dn = page.locator('.set-row[data-key="ldap.bindDn"] input');
  await dn.fill(`cn=root,${SUFFIX}`);
  await run('bob', 'bob-pw', 'root-secret');
  await page.locator('.dialog', { hasText: 'Directory sign-in works' }).waitFor();
  assert.equal(settings().ldap.bindDn, `cn=svc,${SUFFIX}`);
});
