// Browser benchmark of the dashboard's map (static/map.js) in headless
// chromium, printed by `make bench` (bench/summary.py) and never a test:
// the median frame time with 5,000 units, 500 shapes of 200 points and 100
// tracks of 720 points at 1280 by 800 and device pixel ratio 2, for frames
// whose view did not change (tiles, the pulse, a selection), frames while
// the map is dragged, and frames that draw everything afresh after the view
// moved; the frames drawn for a burst of 10,000 upserts; the redraws the
// pulse timer costs without an emergency. One JSON object per line:
// { name, time, result }.
//
//   KELB_TAK_BIN=build/kelb-tak node bench/browser/map_bench.mjs
import { KelbServer, launchBrowser, signIn } from '../../tests/browser/harness.mjs';

const server = new KelbServer();
let browser;
const print = (name, time, result) => console.log(JSON.stringify({ name, time, result }));
try {
  await server.start();
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 2 });
  // Only the server: the tile template names a port where nothing listens.
  await context.route('**/*', (route) =>
    /^https?:\/\/127\.0\.0\.1[:/]/.test(route.request().url()) ? route.fallback() : route.abort(),
  );
  await signIn(context, server);
  const page = await context.newPage();
  await page.goto(server.url('/'));
  await page.locator('.frame').first().waitFor();
  const r = await page.evaluate(async () => {
    const core = await import('/assets/core.js');
    const { TacMap } = await import('/assets/map.js');
    while (!core.session.tileUrl) await new Promise((res) => setTimeout(res, 20));
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;inset:0;z-index:100000';
    document.body.append(box);
    const map = new TacMap(box, { tileUrl: core.session.tileUrl });
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const types = ['a-f-G-U-C', 'a-h-G', 'a-n-G', 'a-u-G', 'a-f-A-M-F', 'a-f-G-U-C-I', 'b-m-p-s-m', 'b-r-f-h-c', 't-x-c'];
    const items = [];
    for (let i = 0; i < 5000; i++) {
      items.push({ uid: 'u' + i, type: types[i % types.length], callsign: 'Unit ' + i, lat: 35 + rnd() * 15, lon: -5 + rnd() * 30, course: rnd() * 360, speed: rnd() * 3 });
    }
    for (let i = 0; i < 500; i++) {
      const lat = 35 + rnd() * 15;
      const lon = -5 + rnd() * 30;
      const points = [];
      for (let k = 0; k < 200; k++) points.push([lat + Math.sin(k / 15) * 0.3 + k * 0.002, lon + Math.cos(k / 15) * 0.3 + k * 0.003]);
      items.push({ uid: 's' + i, type: i % 2 ? 'u-d-f' : 'b-m-r', lat, lon, shape: { points, closed: i % 2 === 1, fill: i % 2 ? 'rgba(0,128,255,0.2)' : undefined, stroke: 'rgba(255,80,0,0.9)', width: 2, route: i % 2 === 0 } });
    }
    const tracks = {};
    for (let i = 0; i < 100; i++) {
      let lat = 35 + rnd() * 15;
      let lon = -5 + rnd() * 30;
      const points = [];
      for (let k = 0; k < 720; k++) points.push({ lat: (lat += (rnd() - 0.5) * 0.01), lon: (lon += (rnd() - 0.5) * 0.01) });
      tracks['t' + i] = { points };
    }
    map.setItems(items);
    map.setTracks(tracks);
    map.fit();
    const raf0 = window.requestAnimationFrame;
    const frame = () => new Promise((res) => raf0.call(window, () => res()));
    await frame();
    await frame();
    // A frame: the map's drawing, then a read-back that makes the canvas
    // rasterise what it recorded, timed inside the animation frame.
    const ctx = map.canvas.getContext('2d');
    const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
    // The median of n frames, each after step() (which asks for a draw).
    const timed = async (n, step) => {
      const times = [];
      window.requestAnimationFrame = (cb) =>
        raf0.call(window, (ts) => {
          const t0 = performance.now();
          cb(ts);
          ctx.getImageData(0, 0, 1, 1);
          times.push(performance.now() - t0);
        });
      for (let i = 0; i < n; i++) {
        step(i);
        await frame();
      }
      window.requestAnimationFrame = raf0;
      return median(times);
    };
    const still = await timed(40, () => map.draw());
    const box0 = map.canvas.getBoundingClientRect();
    const pointer = (type, x) =>
      map.canvas.dispatchEvent(new PointerEvent(type, { pointerId: 7, pointerType: 'mouse', button: 0, buttons: 1, bubbles: true, clientX: box0.left + x, clientY: box0.top + 400 }));
    pointer('pointerdown', 600);
    const dragging = await timed(40, (i) => pointer('pointermove', 604 + 2 * i));
    pointer('pointerup', 684);
    await new Promise((res) => setTimeout(res, 400));
    const afresh = await timed(9, () => map.panBy(1, 0));
    // A burst of upserts in one task; draws counted by the background fill
    // that starts each, over the frames after it.
    let asked = 0;
    const fillRect = ctx.fillRect;
    ctx.fillRect = function (x, y, w, h) {
      if (x === 0 && y === 0 && w === map.w && h === map.h) asked++;
      return fillRect.call(this, x, y, w, h);
    };
    for (let i = 0; i < 10000; i++) map.upsert({ uid: 'u' + (i % 5000), type: 'a-f-G', lat: 40 + (i % 7) * 0.01, lon: 10 });
    for (let i = 0; i < 4; i++) await frame();
    ctx.fillRect = fillRect;
    const raf = window.requestAnimationFrame;
    // The pulse timer for 2 s without an emergency, then with one.
    const count = async (ms) => {
      let n = 0;
      window.requestAnimationFrame = (cb) => (n++, raf.call(window, cb));
      await new Promise((res) => setTimeout(res, ms));
      window.requestAnimationFrame = raf;
      return n;
    };
    const without = await count(2000);
    map.upsert({ uid: 'sos', type: 'b-a-o-tbl', lat: 40, lon: 10 });
    const withOne = await count(2000);
    map.destroy();
    return { still, dragging, afresh, zoom: map.zoom, asked, without, withOne };
  });
  const scene = '5,000 units, 500 shapes of 200 points, 100 tracks of 720 points, 1280x800 at ratio 2';
  print(`frame, view unchanged: ${scene}`, `${r.still.toFixed(2)} ms`,
    `median of 40 frames, drawing and rasterising (aim: below 12 ms); zoom ${r.zoom.toFixed(1)}`);
  print(`frame while dragging: ${scene}`, `${r.dragging.toFixed(2)} ms`, 'median of 40 frames, the drawn overlay moved with the view');
  print(`frame drawn afresh after the view moved: ${scene}`, `${r.afresh.toFixed(2)} ms`, 'median of 9 frames, everything drawn again');
  print('burst of 10,000 upserts in one task', '', `${r.asked} frame(s) drawn (expected: 1)`);
  print('pulse timer for 2 s', '', `${r.without} redraws without an emergency, ${r.withOne} with one`);
} catch (e) {
  print('map benchmark stopped', '', String(e.message || e).split('\n')[0].slice(0, 120));
} finally {
  if (browser) await browser.close();
  await server.remove();
}
