// Helpers of the map tests: a map of static/map.js in the real dashboard
// page, animation frames, screenshots of the map, and a tile server on
// 127.0.0.1 whose tiles say by their colour which tile they are.
//
//   const { page } = await openMap(newContext, s.server, { w: 400, h: 300 });
//   await page.evaluate(() => map.upsert({ uid: 'a', type: 'a-f-G', lat: 1, lon: 2 }));
//   const px = await mapShot(page);   // after the next frame
//
// In the page: window.M (map.js), window.B (basemaps.js), window.core,
// window.map and window.log ({ select, move, context, dismiss }).
import http from 'node:http';

import { pixels } from './harness.mjs';

// A signed-in page with a map of w by h CSS pixels at the page's top left.
// options go to TacMap; tileUrl defaults to the session's template. clock:
// the page's clock is playwright's, which runs as time does until a test
// moves it on (page.clock.runFor).
export async function openMap(newContext, server, { w = 400, h = 300, options = {}, context = {}, clock = false } = {}) {
  const ctx = await newContext({ user: 'admin', ...context });
  const page = await ctx.newPage();
  if (clock) await page.clock.install();
  await page.goto(server.url('/'));
  await page.locator('.frame').first().waitFor();
  await page.evaluate(
    async ({ w, h, options }) => {
      window.core = await import('/assets/core.js');
      window.M = await import('/assets/map.js');
      window.B = await import('/assets/basemaps.js');
      await new Promise((resolve) => {
        const wait = () => (window.core.session.tileUrl ? resolve() : setTimeout(wait, 20));
        wait();
      });
      // Frames the test waits for, apart from the map's own.
      window.__raf = window.requestAnimationFrame.bind(window);
      window.nextFrame = () => new Promise((resolve) => window.__raf(() => resolve()));
      const box = document.createElement('div');
      box.id = 'mapbox';
      box.style.cssText = `position:fixed;left:0;top:0;width:${w}px;height:${h}px;z-index:100000`;
      document.body.append(box);
      window.log = { select: [], move: [], context: [], dismiss: 0 };
      window.map = new window.M.TacMap(box, {
        tileUrl: window.core.session.tileUrl,
        ...options,
        onSelect: (item) => window.log.select.push(item ? item.uid : null),
        onMove: (c, z) => window.log.move.push([c.lat, c.lon, z]),
        onContext: (ll, pt) => window.log.context.push([ll.lat, ll.lon, pt.x, pt.y]),
        onDismiss: () => window.log.dismiss++,
      });
    },
    { w, h, options },
  );
  await nextFrame(page);
  return { page, context: ctx };
}

export async function nextFrame(page) {
  await page.evaluate(() => window.nextFrame());
}

// The map's pixels after the next frame (CSS pixels at ratio 1).
export async function mapShot(page) {
  await nextFrame(page);
  const { w, h } = await page.evaluate(() => ({ w: window.map.w, h: window.map.h }));
  return pixels(await page.screenshot({ clip: { x: 0, y: 0, width: w, height: h } }));
}

// The colour of tile z/x/y.
export function tileColour(z, x, y) {
  return [(z * 23 + 17) & 255, (x * 41 + 5) & 255, (y * 67 + 9) & 255];
}

// A 256-pixel PNG; colourAt(x, y) gives each pixel's [r, g, b]. Tiles are
// quarters of one colour each, so colourAt is asked once per quarter.
async function tilePNG(colourAt) {
  const { PNG } = await import('pngjs');
  const png = new PNG({ width: 256, height: 256 });
  const quarter = (qx, qy) => colourAt(qx * 128, qy * 128);
  for (let qy = 0; qy < 2; qy++) {
    const left = quarter(0, qy);
    const right = quarter(1, qy);
    const row = Buffer.alloc(256 * 4);
    for (let x = 0; x < 256; x++) row.set([...(x < 128 ? left : right), 255], x * 4);
    for (let y = qy * 128; y < (qy + 1) * 128; y++) row.copy(png.data, y * 256 * 4);
  }
  return PNG.sync.write(png);
}

// A tile server on a free 127.0.0.1 port. The first path segment chooses
// how it answers /MODE/{z}/{x}/{y}.png:
//   cors    the tile, with Access-Control-Allow-Origin *
//   plain   the tile, without CORS headers
//   hang    tiles of zoom 3 and more never answer; those below come in four
//           quarters, each in the colour of the child tile it covers
//   html    an HTML page;   missing   404
// Every request lands in log: { path, mode, z, x, y, headers }.
export async function tileServer() {
  const log = [];
  const hanging = new Set();
  const cache = new Map();
  const srv = http.createServer(async (req, res) => {
    const m = /^\/([a-z]+)\/(\d+)\/(\d+)\/(\d+)\.png$/.exec(req.url.split('?')[0]);
    const entry = { path: req.url, headers: req.headers, mode: m ? m[1] : '' };
    if (m) Object.assign(entry, { z: +m[2], x: +m[3], y: +m[4] });
    log.push(entry);
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    const [, mode] = m;
    const { z, x, y } = entry;
    if (mode === 'hang' && z >= 3) {
      hanging.add(res);
      res.on('close', () => hanging.delete(res));
      return;
    }
    if (mode === 'html') {
      res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' }).end('<!doctype html><p>no tile');
      return;
    }
    if (mode === 'missing') {
      res.writeHead(404, { 'Access-Control-Allow-Origin': '*' }).end();
      return;
    }
    const quarters = mode === 'hang';
    const key = `${quarters ? 'q' : ''}${z}/${x}/${y}`;
    if (!cache.has(key)) {
      const whole = tileColour(z, x, y);
      const colourAt = quarters ? (px, py) => tileColour(z + 1, 2 * x + (px >> 7), 2 * y + (py >> 7)) : () => whole;
      cache.set(key, await tilePNG(colourAt));
    }
    const headers = { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' };
    if (mode !== 'plain') headers['Access-Control-Allow-Origin'] = '*';
    res.writeHead(200, headers).end(cache.get(key));
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const port = srv.address().port;
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    template: (mode = 'cors', rest = '/{z}/{x}/{y}.png') => `http://127.0.0.1:${port}/${mode}${rest}`,
    log,
    tiles: (mode) => log.filter((e) => e.mode === mode && e.z !== undefined),
    clear: () => {
      log.length = 0;
    },
    close: async () => {
      for (const res of hanging) res.destroy();
      srv.closeAllConnections();
      await new Promise((resolve) => srv.close(resolve));
    },
  };
}

// The canvas pixel of a geographic position, rounded down.
export async function screenOf(page, lat, lon) {
  const p = await page.evaluate(([lat, lon]) => window.map.toScreen(lat, lon), [lat, lon]);
  return [Math.floor(p.x), Math.floor(p.y)];
}
