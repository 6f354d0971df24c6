// Helpers of the People page tests: opening a page, reading QR codes with
// zbarimg, the request log of a page, TAK clients over TCP and the tools
// the tests compare against (curl, openssl, Python's zipfile).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// A fresh load of a dashboard page (a new fragment alone would not redraw
// the page already shown). base: the server's http or https origin.
export async function open(page, base, fragment, ready) {
  await page.goto('about:blank');
  await page.goto(base + '/' + fragment);
  await page.locator('.top-title', { hasText: /\S/ }).waitFor();
  if (ready) await page.locator(ready).first().waitFor();
}

export const toast = (page, text) => page.locator('.toast', { hasText: text });
export const dialog = (page, title) => page.locator('.dialog', { has: page.locator('.dialog-head h2', { hasText: title }) });
export const cardOf = (page, title) => page.locator('.card', { has: page.locator('.card-head h3', { hasText: title }) });

// Every API request the page sends from now on, as "METHOD /path?query".
export function requestLog(page) {
  const log = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) log.push(`${r.method()} ${u.pathname}${u.search}`);
  });
  return log;
}

const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-people-'));

// The text zbarimg reads from a PNG.
export function zbar(png) {
  const dir = tmp();
  try {
    const file = path.join(dir, 'qr.png');
    fs.writeFileSync(file, png);
    const r = spawnSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' });
    if (r.error) throw r.error;
    assert.equal(r.status, 0, `zbarimg read no code (${r.status}): ${r.stderr}`);
    return r.stdout.replace(/\n$/, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The QR code of an element, read from its screenshot.
export async function readQR(locator) {
  await locator.locator('img').evaluate((img) => (img.complete ? null : new Promise((resolve) => img.addEventListener('load', resolve, { once: true }))));
  return zbar(await locator.screenshot());
}

// The names in a zip file, as Python's zipfile reads it (and checks every
// member's CRC).
export function zipNames(file) {
  const out = execFileSync(
    'python3',
    ['-c', 'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint(json.dumps(z.namelist()))', file],
    { encoding: 'utf8' },
  );
  return JSON.parse(out);
}

// Extracts one member of a zip whose name matches re into dir; its path.
export function unzipMember(file, re, dir) {
  const names = zipNames(file);
  const name = names.find((n) => re.test(n));
  assert.ok(name, `no member matching ${re} in ${names.join(', ')}`);
  const out = path.join(dir, path.basename(name));
  execFileSync('python3', ['-c', 'import sys,zipfile\nopen(sys.argv[3],"wb").write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))', file, name, out]);
  return out;
}

// A download started by click(), saved to a temporary file; its path.
export async function downloadOf(page, click) {
  const [d] = await Promise.all([page.waitForEvent('download'), click()]);
  const failure = await d.failure();
  assert.equal(failure, null, `download of ${d.url()} failed`);
  const file = path.join(tmp(), d.suggestedFilename() || 'download');
  await d.saveAs(file);
  return file;
}

// curl: { status, body (Buffer) }.
export function curl(args) {
  const dir = tmp();
  try {
    const out = path.join(dir, 'body');
    const status = execFileSync('curl', ['-sS', '-k', '-o', out, '-w', '%{http_code}', ...args], { encoding: 'utf8' });
    return { status: Number(status), body: fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ----- TAK clients -----

let uids = 0;

// A CoT event of a client.
export function cot(uid, callsign, remarks = '') {
  const now = new Date();
  const stale = new Date(now.getTime() + 300000);
  return (
    `<event version="2.0" uid="${uid}" type="a-f-G-U-C" how="m-g" time="${now.toISOString()}" start="${now.toISOString()}" stale="${stale.toISOString()}">` +
    `<point lat="52.1" lon="4.3" hae="0" ce="10" le="10"/><detail><contact callsign="${callsign}"/>` +
    (remarks ? `<remarks>${remarks}</remarks>` : '') +
    '</detail></event>'
  );
}

// A TAK client on the plain TCP port, signed in with an auth element.
// received(text) waits for an event whose text holds text.
export async function takClient(port, user, password) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const uid = `people-${process.pid}-${++uids}`;
  let data = '';
  const waiters = [];
  socket.setEncoding('utf8');
  socket.on('data', (d) => {
    data += d;
    for (const w of waiters.slice()) {
      if (data.includes(w.text)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  });
  socket.on('error', () => {});
  socket.write(`<auth><cot username="${user}" password="${password}" uid="${uid}"/></auth>`);
  socket.write(cot(uid, user));
  return {
    uid,
    send: (remarks) => socket.write(cot(uid, user, remarks)),
    has: (text) => data.includes(text),
    received: (text, ms = 20000) =>
      data.includes(text)
        ? Promise.resolve()
        : new Promise((resolve, reject) => {
            const w = { text, resolve };
            waiters.push(w);
            setTimeout(() => reject(new Error(`${user} did not receive ${text}`)), ms).unref();
          }),
    close: () => socket.destroy(),
  };
}

// Waits until GET /api/users counts every one of names online.
export async function online(server, names) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const users = (await server.api('GET', '/api/users')).json();
    const on = new Set(users.filter((u) => u.online > 0).map((u) => u.name));
    if (names.every((n) => on.has(n))) return;
    assert.ok(Date.now() < deadline, `not online: ${names.filter((n) => !on.has(n)).join(', ')} (users: ${users.map((u) => u.name + '=' + u.online).join(' ')})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// ----- mail -----

// The SMTP sink of tests/data/identity (Debian's python3 with aiosmtpd) on
// a free loopback port: { port, mails(), mailMatching(seen, re), stop() }.
export async function smtpSink() {
  const dir = tmp();
  const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../data/identity/smtp_sink.py');
  const proc = spawn('/usr/bin/python3', [script, dir, '--plain'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    proc.once('exit', (code) => reject(new Error(`smtp_sink.py ended (${code}) before naming its port`)));
  });
  const mails = () =>
    fs
      .readdirSync(dir)
      .filter((f) => f.endsWith('.eml'))
      .sort((a, b) => parseInt(a, 10) - parseInt(b, 10))
      .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  return {
    port,
    mails,
    // The first match of re in a mail after the first `seen` ones.
    async mailMatching(seen, re) {
      const deadline = Date.now() + 20000;
      for (;;) {
        for (const m of mails().slice(seen)) {
          const hit = re.exec(m.replace(/=\r?\n/g, ''));
          if (hit) return hit;
        }
        assert.ok(Date.now() < deadline, `no mail matching ${re}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.once('exit', () => {
          fs.rmSync(dir, { recursive: true, force: true });
          resolve();
        });
        proc.stdin.end();
      }),
  };
}

// A TOTP code of a base32 secret, from oathtool.
export function totp(secret, at = 'now') {
  return execFileSync('oathtool', ['--totp', '-b', '-N', at, secret], { encoding: 'utf8' }).trim();
}

// The test function of a suite whose tests need prepare() to have run
// once first: each test's page is signed in (options user, 'admin' by
// default or null, and password, as the suite's own) only after it.
export function preparedTests(s, prepare) {
  let prepared = null;
  return function test(name, options, fn) {
    if (typeof options === 'function') [options, fn] = [{}, options];
    const { user = 'admin', password, context: contextOptions = {}, ...rest } = options;
    return s.test(name, { ...rest, user: null }, async (args) => {
      prepared ??= prepare();
      await prepared;
      const pw = user === 'admin' && password === undefined ? s.server.adminPassword : password;
      const context = await args.newContext({ user, password: pw, ...contextOptions });
      await fn({ ...args, context, page: await context.newPage() });
    });
  };
}
