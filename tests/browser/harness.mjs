// The browser test harness: the built kelb-tak on free loopback ports in a
// temporary data folder, Debian's chromium driven by playwright-core, and a
// test wrapper that fails a test for every request it made to another host,
// every content security policy violation and every uncaught page error.
// See README.md beside this file.
import { after, before, test as nodeTest } from 'node:test';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const CHROMIUM = '/usr/bin/chromium';
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

// ----- the server -----

// Ports for the servers these tests start, claimed across every process of
// the suite: a port that is free when one test picks it could otherwise be
// taken by another before the server binds it. The claim is a listening
// socket in the abstract Unix namespace named after the port, as the C++
// fixtures make it (kelb::testing::ClaimPort in tests/cmd/proc.hpp): binding
// it is atomic and the kernel lets go of it when this process ends. The
// ports lie below the kernel's ephemeral range, so no outgoing connection
// lands on one between the check and the server's bind.
const CLAIM_LOW = 20000;
const CLAIM_HIGH = 32000;
const claims = new Map();

function listenOn(server, options) {
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(options, () => resolve(true));
  });
}

async function claimPort(port) {
  if (claims.has(port)) return false;
  const holder = net.createServer();
  if (!(await listenOn(holder, { path: `\0kelb-test-port-${port}` }))) return false;
  holder.unref();
  claims.set(port, holder);
  return true;
}

async function udpFree(port) {
  const sock = dgram.createSocket('udp4');
  try {
    return await new Promise((resolve) => {
      sock.once('error', () => resolve(false));
      sock.bind(port, '127.0.0.1', () => resolve(true));
    });
  } finally {
    await new Promise((resolve) => {
      try {
        sock.close(resolve);
      } catch (e) {
        resolve();
      }
    });
  }
}

async function portFree(port) {
  return (await canListen(port)) && (await udpFree(port));
}

// n claimed loopback ports, free for TCP and UDP alike.
export async function freePorts(n) {
  const out = [];
  for (let tries = 0; out.length < n; tries++) {
    if (tries > 20000) throw new Error(`no free port left in ${CLAIM_LOW}-${CLAIM_HIGH}`);
    const port = CLAIM_LOW + Math.floor(Math.random() * (CLAIM_HIGH - CLAIM_LOW));
    if ((await claimPort(port)) && (await portFree(port))) out.push(port);
  }
  return out;
}

async function canListen(port) {
  const s = net.createServer();
  try {
    return await listenOn(s, { port, host: '127.0.0.1' });
  } finally {
    await new Promise((resolve) => (s.listening ? s.close(resolve) : resolve()));
  }
}

// A claimed even loopback port whose odd neighbour is claimed and free too:
// the video server's RTP port must be even, with RTCP on the next one.
export async function freeEvenPort() {
  for (let i = 0; i < 2000; i++) {
    const even = 2 * Math.floor((CLAIM_LOW + Math.random() * (CLAIM_HIGH - CLAIM_LOW - 2)) / 2);
    if (!(await claimPort(even))) continue;
    if (!(await claimPort(even + 1))) continue;
    if ((await portFree(even)) && (await portFree(even + 1))) return even;
  }
  throw new Error('no free even loopback port pair');
}

// 2048-bit RSA keys the build made once (KELB_TEST_KEYS, set by ctest):
// each server of this file gets a few of its own in its new data folder,
// which it takes instead of making new ones, so that no two servers of one
// file share a key. Without the pool the servers make their keys.
const SPARE_KEYS_PER_SERVER = 4;
let spareKeys = null;
function spareKeysFor() {
  if (spareKeys === null) {
    const file = process.env.KELB_TEST_KEYS;
    const text = file && fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    spareKeys = text.match(/-----BEGIN PRIVATE KEY-----[^-]+-----END PRIVATE KEY-----\n/g) || [];
  }
  return spareKeys.splice(0, SPARE_KEYS_PER_SERVER).join('');
}

function merge(into, from) {
  for (const [k, v] of Object.entries(from || {})) {
    if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object') merge(into[k], v);
    else into[k] = v;
  }
  return into;
}

// A kelb-tak server of its own data folder. start() writes config.json (on
// the first start), runs `kelb-tak run --data <folder>` and waits until the
// HTTP port answers; stop() ends it. Both may be called again mid-test.
export class KelbServer {
  // config: merged over the harness's own; tileUrl: a tile server on
  // 127.0.0.1, by default a loopback port where nothing listens; env: more
  // variables for the server; bin: another program than KELB_TAK_BIN (a
  // copy that may replace itself); wrap: a command line the program and
  // its arguments are appended to.
  constructor({ config = {}, tileUrl, env = {}, bin, wrap = [] } = {}) {
    this.extra = config;
    this.tileUrl = tileUrl;
    this.env = env;
    this.bin = bin;
    this.wrap = wrap;
    this.proc = null;
    this.dir = null;
    this.ports = null;
    this.adminPassword = '';
    this.started = false;
  }

  get base() {
    return `http://127.0.0.1:${this.ports.http}`;
  }

  url(p = '/') {
    return this.base + p;
  }

  // The claimed ports keep other tests of the suite off them; a program
  // from outside the suite may still hold one. A first start that fails on
  // that begins again in a fresh folder on fresh ports, a few times.
  async start() {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.startOnce();
      } catch (e) {
        if (!e.portInUse || this.started || attempt >= 5) throw e;
        fs.rmSync(this.dir, { recursive: true, force: true });
        this.dir = null;
      }
    }
  }

  async startOnce() {
    const bin = this.bin || process.env.KELB_TAK_BIN;
    if (!bin || !fs.existsSync(bin)) throw new Error(`KELB_TAK_BIN does not name the built kelb-tak (${bin || 'unset'})`);
    if (!this.dir) await this.prepare();
    const env = { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('KELB_TAK_'))), ...this.env };
    const log = fs.openSync(path.join(this.dir, 'server-output.log'), 'a');
    const argv = [...this.wrap, bin, 'run', '--data', this.dir, '--quiet'];
    this.proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    const proc = this.proc;
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    this.exited = exited;
    const deadline = Date.now() + 60000;
    for (;;) {
      const gone = await Promise.race([exited, sleep(100).then(() => null)]);
      if (gone) {
        const tail = this.outputTail();
        const e = new Error(`kelb-tak ended while starting (${gone.code ?? gone.signal}):\n${tail}`);
        e.portInUse = /is already in use by another program/.test(tail);
        throw e;
      }
      try {
        const r = await fetch(this.url('/Marti/api/version'), { signal: AbortSignal.timeout(2000) });
        if (r.ok) break;
      } catch (e) {
        // not listening yet
      }
      if (Date.now() > deadline) {
        await this.stop();
        throw new Error(`kelb-tak did not answer within 60 s:\n${this.outputTail()}`);
      }
    }
    this.started = true;
    if (!this.adminPassword) {
      const text = fs.readFileSync(path.join(this.dir, 'admin-password.txt'), 'utf8');
      const m = /^password:\s*(\S+)/m.exec(text);
      if (!m) throw new Error('admin-password.txt holds no password');
      this.adminPassword = m[1];
    }
    return this;
  }

  async prepare() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-browser-'));
    const [tcp, tcpAlt, tls, udp, http, https, enroll, websocket, api, rtsp, rtmp, voice, deadTiles] =
      await freePorts(13);
    const rtp = await freeEvenPort();
    this.ports = { tcp, tcpAlt, tls, udp, http, https, enroll, websocket, api };
    const config = merge(
      {
        address: '127.0.0.1',
        bind: '127.0.0.1',
        websocketBind: '127.0.0.1',
        ports: { ...this.ports },
        mesh: { enabled: false },
        videoServer: { rtspPort: rtsp, rtmpPort: rtmp, rtpPort: rtp },
        voice: { port: voice },
        tileUrl: this.tileUrl || `http://127.0.0.1:${deadTiles}/{z}/{x}/{y}.png`,
      },
      this.extra,
    );
    this.ports = { ...config.ports };
    fs.writeFileSync(path.join(this.dir, 'config.json'), JSON.stringify(config, null, 2));
    const keys = spareKeysFor();
    if (keys) fs.writeFileSync(path.join(this.dir, 'spare-keys.pem'), keys, { mode: 0o600 });
  }

  outputTail() {
    try {
      return fs.readFileSync(path.join(this.dir, 'server-output.log'), 'utf8').split('\n').slice(-30).join('\n');
    } catch (e) {
      return '(no output)';
    }
  }

  async stop() {
    const proc = this.proc;
    this.proc = null;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    const done = await Promise.race([this.exited, sleep(20000).then(() => null)]);
    if (!done) {
      proc.kill('SIGKILL');
      await this.exited;
    }
  }

  async remove() {
    await this.stop();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
    this.dir = null;
  }

  // A request from outside the browser, as the administrator by default:
  // { status, headers, text, json() }.
  async api(method, p, body, { user = 'admin', password, headers = {} } = {}) {
    const h = { ...headers };
    if (user) h.Authorization = 'Basic ' + Buffer.from(`${user}:${password ?? this.adminPassword}`).toString('base64');
    let data;
    if (body !== undefined) {
      data = typeof body === 'string' ? body : JSON.stringify(body);
      h['Content-Type'] ??= 'application/json';
    }
    const r = await fetch(this.url(p), { method, headers: h, body: data });
    const text = await r.text();
    return { status: r.status, headers: r.headers, text, json: () => JSON.parse(text) };
  }

  async addUser(username, password, { admin = false, groups = [] } = {}) {
    const r = await this.api('POST', '/api/users', { name: username, password, admin, groups });
    if (r.status !== 200) throw new Error(`adding user ${username}: ${r.status} ${r.text}`);
  }
}

// ----- the browser -----

// extraArgs: more chromium switches; hosts: names resolved to 127.0.0.1
// (and let through the guard of every context).
export async function launchBrowser({ extraArgs = [], hosts = [] } = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`chromium is missing (${CHROMIUM}): run scripts/setup`);
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is not installed (${e.message}): run scripts/setup`);
  }
  // playwright-core gives every launch a fresh profile folder of its own
  // (the user data dir) and removes it when the browser closes.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', // the tests run as root
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=' +
        [...hosts.map((n) => `MAP ${n} 127.0.0.1`), 'MAP * ~NOTFOUND', 'EXCLUDE localhost', 'EXCLUDE 127.0.0.1', 'EXCLUDE [::1]'].join(', '),
      ...extraArgs,
    ],
  });
}

function loopbackURL(u, hosts = []) {
  if (!/^(https?|wss?):$/.test(u.protocol)) return true; // data:, blob:, about:
  return LOOPBACK.has(u.hostname) || hosts.includes(u.hostname);
}

// A context whose problems land in problems: requests to other hosts are
// aborted, policy violations and uncaught errors are noted.
async function guardedContext(browser, problems, options, hosts = []) {
  const context = await browser.newContext(options);
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (loopbackURL(u, hosts)) return route.fallback();
    problems.push(`request to another host: ${route.request().method()} ${u.href}`);
    return route.abort('blockedbyclient');
  });
  await context.exposeBinding('__ktPolicyViolation', ({ page }, text) => {
    problems.push(`content security policy violation on ${page.url()}: ${text}`);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__ktPolicyViolation(
        `${e.effectiveDirective} refused ${e.blockedURI || '(inline)'} at ${e.sourceFile || e.documentURI}:${e.lineNumber}`,
      );
    });
  });
  const watch = (page) => {
    page.on('pageerror', (err) => problems.push(`uncaught error on ${page.url()}: ${err.stack || err.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) {
        problems.push(`content security policy message on ${page.url()}: ${m.text()}`);
      }
    });
  };
  context.on('page', watch);
  return context;
}

// Signs a context in through POST /api/login; its cookie session is then
// the context's. Returns the answer (user, admin, csrf ...).
export async function signIn(context, server, username = 'admin', password) {
  const r = await context.request.post(server.url('/api/login'), {
    data: { username, password: password ?? (username === 'admin' ? server.adminPassword : undefined) },
  });
  if (!r.ok()) throw new Error(`sign-in of ${username}: ${r.status()} ${await r.text()}`);
  return r.json();
}

// ----- clocks -----

// Stops the page's clock a moment from its now. Its time runs meanwhile, so
// on a busy machine the moment may have passed on arrival: then again.
export async function pauseSoon(page) {
  for (let ahead = 200; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (!/to the past/.test(e.message) || ahead > 60000) throw e;
    }
  }
}

// ----- the tests -----

// One server and one browser for a test file: started before its first
// test, stopped after its last.
//
//   const s = suite({ config: { name: 'Test' } });
//   s.test('lists the operations', async ({ page, server, context, newContext }) => { ... });
//
// Each test gets a signed-in context (option user: a user name, 'admin' by
// default, or null for none; password for another user) and a page in it;
// newContext(opts) makes more, with the same guards and the same options.
// The test fails for every problem any of its contexts noted, after its own
// checks ran; its contexts are closed at its end.
//
// browserArgs: more chromium switches (fake media devices ...); hosts:
// names the browser resolves to 127.0.0.1, reachable like loopback.
export function suite({ config, tileUrl, env, bin, wrap, browserArgs = [], hosts = [] } = {}) {
  const server = new KelbServer({ config, tileUrl, env, bin, wrap });
  let browser = null;
  let started;
  // The file's own before hooks run beside this one: they await ready.
  const ready = new Promise((resolve) => (started = resolve));
  before(async () => {
    try {
      await server.start();
      browser = await launchBrowser({ extraArgs: browserArgs, hosts });
    } finally {
      started();
    }
  });
  after(async () => {
    if (browser) await browser.close();
    await server.remove();
  });

  function test(name, opts, fn) {
    if (typeof opts === 'function') [opts, fn] = [{}, opts];
    const { user = 'admin', password, timeout = 120000, context: contextOptions = {}, ...rest } = opts;
    return nodeTest(name, { timeout, ...rest }, async (t) => {
      const problems = [];
      const contexts = [];
      const newContext = async ({ user: who = null, password: pw, ...options } = {}) => {
        const c = await guardedContext(browser, problems, { ...contextOptions, ...options }, hosts);
        contexts.push(c);
        if (who) await signIn(c, server, who, pw);
        return c;
      };
      let failure = null;
      try {
        const context = await newContext({ user, password });
        const page = await context.newPage();
        await fn({ t, server, browser, context, page, newContext, problems });
      } catch (err) {
        failure = err;
      }
      for (const c of contexts) await c.close().catch(() => {});
      if (problems.length) {
        const list = problems.map((p) => '  ' + p).join('\n');
        if (failure) failure.message += `\nand the browser noted:\n${list}`;
        else failure = new Error(`the browser noted:\n${list}`);
      }
      if (failure) throw failure;
    });
  }

  return { server, test, browser: () => browser, ready };
}

// ----- images -----

// The pixels of a PNG screenshot: { width, height, at(x, y) -> [r, g, b, a] }.
export async function pixels(png) {
  const { PNG } = await import('pngjs');
  const img = PNG.sync.read(png);
  return {
    width: img.width,
    height: img.height,
    at(x, y) {
      const i = (img.width * y + x) * 4;
      return [img.data[i], img.data[i + 1], img.data[i + 2], img.data[i + 3]];
    },
    // The colour most pixels have, as [r, g, b].
    dominant() {
      const counts = new Map();
      let best = null;
      let most = 0;
      for (let i = 0; i < img.data.length; i += 4) {
        const key = (img.data[i] << 16) | (img.data[i + 1] << 8) | img.data[i + 2];
        const n = (counts.get(key) || 0) + 1;
        counts.set(key, n);
        if (n > most) [most, best] = [n, key];
      }
      return [(best >> 16) & 255, (best >> 8) & 255, best & 255];
    },
  };
}

// "#rrggbb" as [r, g, b].
export function rgb(hex) {
  const v = parseInt(hex.replace('#', ''), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

// colour laid over background at alpha, as the browser composes it.
export function over(colour, background, alpha) {
  return colour.map((c, i) => Math.round(c * alpha + background[i] * (1 - alpha)));
}

// Whether two colours differ by at most tolerance in every channel.
export function near(a, b, tolerance = 2) {
  return a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}
