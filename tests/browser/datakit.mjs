// Helpers of the Data pages' browser tests: TAK-like clients over TCP, CoT
// text, uploads from outside the browser and waiting for a condition.
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

// Polls fn until it gives a true value (returned), or fails after ms with
// what.
export async function until(fn, what, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last && last.message ? last.message : last})`);
    await sleep(100);
  }
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');

// A CoT event; detail is XML text inside <detail>.
export function cot(uid, type, lat = 40, lon = -105, detail = '') {
  const now = new Date();
  const stale = new Date(now.getTime() + 10 * 60000);
  return (
    `<event version="2.0" uid="${esc(uid)}" type="${esc(type)}" how="m-g" time="${now.toISOString()}" start="${now.toISOString()}" stale="${stale.toISOString()}">` +
    `<point lat="${lat}" lon="${lon}" hae="0" ce="9999999" le="9999999"/><detail>${detail}</detail></event>`
  );
}

// A TAK client on the server's plain TCP port: it announces itself with a
// position report (callsign, group), keeps what it receives and waits for
// text in it.
export class TakClient {
  constructor(port, { uid, callsign }) {
    this.port = port;
    this.uid = uid;
    this.callsign = callsign;
    this.received = '';
    this.sock = null;
  }

  async connect() {
    this.sock = net.connect(this.port, '127.0.0.1');
    this.sock.setEncoding('utf8');
    this.sock.on('data', (d) => {
      this.received += d;
    });
    this.sock.on('error', () => {});
    await new Promise((resolve, reject) => this.sock.once('connect', resolve).once('error', reject));
    this.announce();
    return this;
  }

  announce() {
    this.send(cot(this.uid, 'a-f-G-U-C', 40, -105, `<contact callsign="${esc(this.callsign)}" endpoint="*:-1:stcp"/><__group name="Cyan" role="Team Member"/>`));
  }

  send(text) {
    this.sock.write(text);
  }

  // The received text once it matches re.
  async waitFor(re, what, ms = 20000) {
    return until(() => re.test(this.received) && this.received, what || String(re), ms);
  }

  close() {
    if (this.sock) this.sock.destroy();
  }
}

// Waits until GET /api/clients lists a client of that UID.
export async function clientListed(server, uid) {
  await until(async () => {
    const r = await server.api('GET', '/api/clients');
    return r.status === 200 && (r.json() || []).some((c) => c && c.info && c.info.uid === uid);
  }, `client ${uid} in /api/clients`);
}

// Uploads a file through POST /api/files as user (the administrator by
// default); returns the stored record.
export async function uploadFile(server, name, content, { user = 'admin', password, query = '' } = {}) {
  const form = new FormData();
  form.append('assetfile', new Blob([content]), name);
  const auth = 'Basic ' + Buffer.from(`${user}:${password ?? server.adminPassword}`).toString('base64');
  const r = await fetch(server.url('/api/files?name=' + encodeURIComponent(name) + query), {
    method: 'POST',
    headers: { Authorization: auth },
    body: form,
  });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`upload of ${name}: ${r.status} ${text}`);
  return JSON.parse(text);
}

// The requests of a page whose address matches re, as "METHOD path?query".
export function requestLog(page, re) {
  const log = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (re.test(u.pathname)) log.push(`${r.method()} ${u.pathname}${u.search}`);
  });
  return log;
}

// Opens a dashboard page of the signed-in context and waits for its title.
export async function openPage(page, server, hash, title) {
  await page.goto(server.url('/#/' + hash));
  await page.locator('.top-title', { hasText: title }).waitFor();
}
