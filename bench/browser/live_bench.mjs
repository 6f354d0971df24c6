// Browser benchmark of the dashboard's Operations pages (static/p-live.js)
// in headless chromium, printed by `make bench` (bench/summary.py) and never
// a test. One JSON object per line: { name, time, result }.
//
// - The Map page while TCP publishers on loopback send 2,000 events a second
//   for 30 seconds (KELB_LIVE_BENCH_SECONDS): the share of the main thread's
//   time the page's tasks took (aim: below 50 %) and the events the stream
//   did not deliver to the page.
// - The drawing of the Connected page with 2,000 clients (aim: below 150 ms)
//   and of the Chat page with 500 messages (both lists answered in the page,
//   so that only the drawing is timed).
// - GET /api/cot/history?type=b-t-f&limit=500&secago=604800 over a stored
//   history of KELB_LIVE_BENCH_HISTORY_MB megabytes (default 64; the goal of
//   1 GB takes long to fill, set it to 1024 for that).
//
//   KELB_TAK_BIN=build/kelb-tak node bench/browser/live_bench.mjs
import { KelbServer, launchBrowser, signIn } from '../../tests/browser/harness.mjs';
import { cot, geoChat, takClient } from '../../tests/browser/takkit.mjs';

const SECONDS = Number(process.env.KELB_LIVE_BENCH_SECONDS || 30);
const HISTORY_MB = Number(process.env.KELB_LIVE_BENCH_HISTORY_MB || 64);
const RATE = 2000;

const server = new KelbServer({ config: { allowAnonymous: true } });
let browser;
const clients = [];
const print = (name, time, result) => console.log(JSON.stringify({ name, time, result }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Milliseconds from the answer of the list (to requests matching pattern,
// answered in the page with list) until count elements of selector are
// drawn, after switching to the page of hash.
async function drawTime(context, pattern, list, hash, selector, count) {
  const page = await context.newPage();
  await page.route(pattern, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(list) }));
  await page.goto(server.url('/#/overview'));
  await page.locator('.frame').first().waitFor();
  const ms = await page.evaluate(
    ({ source, hash, selector, count }) =>
      new Promise((resolve) => {
        const re = new RegExp(source);
        let t0 = 0;
        const Real = window.fetch;
        window.fetch = (...a) =>
          Real(...a).then((r) => {
            if (!t0 && re.test(String(a[0]))) t0 = performance.now();
            return r;
          });
        const check = () => {
          if (document.querySelectorAll(selector).length >= count) return resolve(performance.now() - t0);
          requestAnimationFrame(check);
        };
        location.hash = hash;
        check();
      }),
    { source: pattern.source, hash, selector, count },
  );
  await page.close();
  return ms;
}

try {
  await server.start();
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route('**/*', (route) => (/^(https?|wss?):\/\/127\.0\.0\.1[:/]/.test(route.request().url()) ? route.fallback() : route.abort()));
  await signIn(context, server);

  // ----- the map under 2,000 events a second -----
  {
    const page = await context.newPage();
    // Counts the stream's messages beside the page's own handler.
    await page.addInitScript(() => {
      const Real = window.WebSocket;
      window.__events = 0;
      window.WebSocket = class extends Real {
        constructor(...a) {
          super(...a);
          this.addEventListener('message', () => window.__events++);
        }
      };
    });
    await page.goto(server.url('/#/map'));
    await page.waitForFunction(() => import('/assets/p-live.js').then((m) => !!m.shownMap()));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const publishers = [];
    for (let i = 0; i < 4; i++) publishers.push(await takClient(server));
    clients.push(...publishers);
    await sleep(500);
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const m0 = await metric();
    const start = Date.now();
    let sent = 0;
    const per = RATE / 10; // every 100 ms
    for (let tick = 0; tick < SECONDS * 10; tick++) {
      let burst = '';
      for (let k = 0; k < per; k++, sent++) {
        const unit = sent % 1000;
        burst += cot({ uid: 'bench-' + unit, callsign: 'Unit ' + unit, lat: 40 + (unit % 40) * 0.01 + Math.sin(sent) * 0.001, lon: -3 + Math.floor(unit / 40) * 0.01, speed: 3, course: sent % 360 });
      }
      publishers[tick % publishers.length].send(burst);
      const next = start + (tick + 1) * 100;
      await sleep(Math.max(0, next - Date.now()));
    }
    await sleep(1000);
    const m1 = await metric();
    const wall = m1.Timestamp - m0.Timestamp;
    const busy = m1.TaskDuration - m0.TaskDuration;
    const received = await page.evaluate(() => window.__events);
    print('live map: main-thread share at 2,000 events/s', wall, `${((busy / wall) * 100).toFixed(1)} % of ${wall.toFixed(1)} s (aim < 50 %)`);
    print('live map: events not delivered to the page', wall, `${Math.max(0, sent - received)} of ${sent}`);
    await page.close();
  }

  // ----- Connected with 2,000 clients -----
  {
    const list = [];
    for (let i = 0; i < 2000; i++) {
      list.push({
        id: i + 1, kind: i % 3 ? 'tls' : 'tcp', remote: `10.0.${i >> 8}.${i & 255}:4${i}`, user: 'user' + (i % 50), groups: ['Blue', 'Ops'],
        protocol: i % 2 ? 'protobuf' : 'xml', connected: new Date(Date.now() - i * 1000).toISOString(), rx: i * 10, tx: i * 20,
        info: { uid: 'u' + i, callsign: 'Callsign ' + i, platform: 'ATAK-CIV', version: '5.1', battery: i % 100 },
      });
    }
    const ms = await drawTime(context, /\/api\/clients$/, list, '#/clients', 'table tbody tr', 2000);
    print('live connected: drawing 2,000 clients', ms / 1000, `${ms.toFixed(0)} ms (aim < 150 ms)`);
  }

  // ----- Chat with 500 messages -----
  {
    const list = [];
    for (let i = 0; i < 500; i++) {
      list.push({ uid: 'GeoChat.m' + i, type: 'b-t-f', callsign: 'Sender ' + (i % 20), chat: 'message number ' + i + ' '.repeat(i % 7) + 'text', to: i % 5 ? '' : 'Ops', time: new Date(Date.now() - (500 - i) * 1000).toISOString() });
    }
    const ms = await drawTime(context, /\/api\/cot\/history\?/, list, '#/chat', '.live-chat-msg', 400);
    print('live chat: drawing 500 messages', ms / 1000, `${ms.toFixed(0)} ms`);
  }

  // ----- the chat history request over a stored history -----
  {
    const filler = await takClient(server);
    clients.push(filler);
    const pad = 'x'.repeat(900);
    const target = HISTORY_MB * 1024 * 1024;
    let bytes = 0;
    let n = 0;
    const t0 = Date.now();
    while (bytes < target) {
      let burst = '';
      for (let k = 0; k < 500; k++, n++) {
        const e = n % 50 === 0 ? geoChat({ from: 'filler', callsign: 'Filler', text: 'chat ' + n }) : cot({ uid: 'fill-' + (n % 5000), lat: 1, lon: 1, remarks: pad });
        burst += e;
        bytes += e.length;
      }
      if (!filler.sock.write(burst)) await new Promise((r) => filler.sock.once('drain', r));
    }
    // Until the server stored what was sent (the last chat is in the history).
    const last = 'chat ' + (n - (n % 50 || 50));
    for (let i = 0; i < 600; i++) {
      const r = await server.api('GET', '/api/cot/history?type=b-t-f&limit=1&secago=604800');
      if (r.text.includes(last)) break;
      await sleep(500);
    }
    const fill = (Date.now() - t0) / 1000;
    const times = [];
    for (let i = 0; i < 5; i++) {
      const s0 = performance.now();
      const r = await server.api('GET', '/api/cot/history?type=b-t-f&limit=500&secago=604800');
      times.push(performance.now() - s0);
      if (r.status !== 200) throw new Error('history: ' + r.status);
    }
    const median = times.sort((a, b) => a - b)[2];
    const status = (await server.api('GET', '/api/status')).json();
    print(
      `live chat: history request over ${HISTORY_MB} MB sent`,
      median / 1000,
      `${median.toFixed(1)} ms (history ${(Number(status.historyBytes || 0) / 1048576).toFixed(0)} MB, filled in ${fill.toFixed(0)} s)`,
    );
  }
} catch (e) {
  print('live pages benchmark failed', 0, String(e && e.message ? e.message : e).slice(0, 200));
} finally {
  for (const c of clients) c.close();
  if (browser) await browser.close();
  await server.remove();
}
