// Tiles of the dashboard's map from a tile server on 127.0.0.1, seen in
// its request log and in the map's pixels: which tiles a view asks for,
// the placeholders, the cache, the parent's quarter while a tile loads,
// the referrer, servers without CORS headers, failures and bad templates.
// The public base maps are checked as data and never requested.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { near, over, pauseSoon, suite } from './harness.mjs';
import { mapShot, openMap, tileColour, tileServer } from './mapkit.mjs';

const tiles = await tileServer();
const other = await tileServer(); // an origin the document's policy does not name
after(() => Promise.all([tiles.close(), other.close()]));

const s = suite({ tileUrl: tiles.template('cors') });

const VEIL = [10, 12, 14];

// The slippy-map tile of a position, by the usual formulas.
function tileOf(lat, lon, z) {
  const n = 2 ** z;
  const r = (lat * Math.PI) / 180;
  return [
    Math.floor(((lon + 180) / 360) * n) % n,
    Math.floor(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * n),
  ];
}

const keys = (entries) => [...new Set(entries.map((e) => `${e.z}/${e.x}/${e.y}`))].sort();

// Polls cond (a node-side check) between short pauses of the page, until
// it holds or ms have passed.
async function until(page, cond, ms = 15000) {
  const end = Date.now() + ms;
  while (!(await cond()) && Date.now() < end) await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
}

// The map's pixels once the pixel x, y shows colour (tiles arrive when they do).
async function shotWhen(page, x, y, colour) {
  let px;
  await until(page, async () => {
    px = await mapShot(page);
    return near(px.at(x, y).slice(0, 3), colour);
  });
  return px;
}

s.test('a view asks for exactly the tiles that cover it, wrapped sideways, scaled at fractional zooms', async ({ newContext }) => {
  for (const [w, h, lat, lon, zoom] of [
    [1100, 700, 0, 0, 1],
    [700, 500, 10, 170, 2.5],
    [500, 400, -60, -100, 5.25],
  ]) {
    tiles.clear();
    const { page, context } = await openMap(newContext, s.server, { w, h, options: { center: { lat, lon }, zoom } });
    // Every canvas pixel's tile, from its position by the usual formulas;
    // and sample pixels well inside a tile, with that tile.
    const zi = Math.floor(zoom);
    const { keys: want, samples } = await page.evaluate(
      ([w, h, zi, tileOfSource]) => {
        const tileOf = new Function(`return ${tileOfSource}`)();
        const n = 2 ** zi;
        const at = (x, y) => {
          const ll = window.map.toLatLon(x + 0.5, y + 0.5);
          return tileOf(ll.lat, ll.lon, zi);
        };
        const keys = new Set();
        for (let y = 0; y < h; y++)
          for (let x = 0; x < w; x++) {
            const [tx, ty] = at(x, y);
            if (ty >= 0 && ty < n) keys.add(`${zi}/${tx}/${ty}`);
          }
        const samples = [];
        for (let y = 3; y < h; y += 37)
          for (let x = 3; x < w; x += 41) {
            const [tx, ty] = at(x, y);
            if (ty < 0 || ty >= n) continue;
            const inside = [[-2, 0], [2, 0], [0, -2], [0, 2]].every(([dx, dy]) => {
              const t = at(Math.min(w - 1, Math.max(0, x + dx)), Math.min(h - 1, Math.max(0, y + dy)));
              return t[0] === tx && t[1] === ty;
            });
            if (inside) samples.push([x, y, tx, ty]);
          }
        return { keys: [...keys], samples };
      },
      [w, h, zi, tileOf.toString()],
    );
    const expected = new Set(want);
    await until(page, () => tiles.tiles('cors').length >= expected.size);
    const seen = tiles.tiles('cors');
    assert.deepEqual(keys(seen), [...expected].sort(), `tiles of ${w}x${h} at zoom ${zoom}`);
    assert.equal(seen.length, expected.size, 'each tile once');
    // Loaded tiles are drawn, scaled: pixels inside tiles show their colour,
    // once the last one (by the look of every sampled pixel) has come.
    let px;
    for (const sample of samples) sample[2] = tileColour(zi, sample[2], sample[3]);
    await until(page, async () => {
      px = await mapShot(page);
      return samples.every(([x, y, c]) => near(px.at(x, y).slice(0, 3), c));
    });
    for (const [x, y, c] of samples) assert.ok(near(px.at(x, y).slice(0, 3), c), `pixel ${x},${y} shows ${px.at(x, y)}, not ${c}`);
    assert.ok(samples.length > 50, `${samples.length} pixels checked`);
    // The tile server saw only the page's origin as the referrer.
    for (const e of seen) assert.equal(e.headers.referer, s.server.url('/'), 'referrer of a cross-origin tile');
    await context.close();
  }
});

s.test('placeholders: {-y}, {s}, none, and only the first of each', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 512, h: 512, options: { center: { lat: 0, lon: 0 }, zoom: 1 } });
  // The first template's four tiles, before the log starts.
  await until(page, () => tiles.tiles('cors').length >= 4);
  // The requests of one template, told apart by its marker k.
  const run = async (template, n = 4) => {
    const k = /[?&]k=(\w+)/.exec(template)[1];
    const mine = () => tiles.log.filter((e) => e.path.includes(`k=${k}`));
    await page.evaluate((t) => window.map.setTileURL(t), template);
    await until(page, () => mine().length >= n);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300))); // for requests that must not come
    return mine().map((e) => e.path).sort();
  };
  const p = tiles.template('cors', '').replace(/^http:\/\/[^/]+/, '');
  assert.deepEqual(await run(tiles.template('cors', '/{z}/{x}/{-y}.png?k=tms')), [
    `${p}/1/0/0.png?k=tms`,
    `${p}/1/0/1.png?k=tms`,
    `${p}/1/1/0.png?k=tms`,
    `${p}/1/1/1.png?k=tms`,
  ]);
  // Row 0 (the north) is asked for as TMS row 1: its colour is that tile's.
  const px = await shotWhen(page, 100, 100, tileColour(1, 0, 1));
  assert.ok(near(px.at(100, 100).slice(0, 3), tileColour(1, 0, 1)), `the north-west tile shows ${px.at(100, 100)}`);

  assert.deepEqual(await run(tiles.template('cors', '/{z}/{x}/{y}.png?s={s}&k=s')), [
    `${p}/1/0/0.png?s=a&k=s`,
    `${p}/1/0/1.png?s=b&k=s`,
    `${p}/1/1/0.png?s=b&k=s`,
    `${p}/1/1/1.png?s=c&k=s`,
  ]);
  assert.deepEqual(await run(tiles.template('cors', '/{z}/{x}/{y}.png?s={s}&k=first&again={z}{x}{y}{s}{-y}')), [
    `${p}/1/0/0.png?s=a&k=first&again={z}{x}{y}{s}1`,
    `${p}/1/0/1.png?s=b&k=first&again={z}{x}{y}{s}0`,
    `${p}/1/1/0.png?s=b&k=first&again={z}{x}{y}{s}1`,
    `${p}/1/1/1.png?s=c&k=first&again={z}{x}{y}{s}0`,
  ]);
});

s.test('the cache keeps 600 tiles, first in first out; a new template empties it', { timeout: 300000 }, async ({ newContext }) => {
  // A strip of 4 tiles at zoom 6, views aligned to tile edges.
  const { page } = await openMap(newContext, s.server, { w: 1024, h: 256, options: { zoom: 6 } });
  // Every tile of the first view has been asked for before the log starts,
  // so none of them arrives late among the views' own.
  const first = await page.evaluate((tileOfSource) => {
    const tileOf = new Function(`return ${tileOfSource}`)();
    const keys = new Set();
    for (let y = 0; y < 256; y++)
      for (let x = 0; x < 1024; x++) {
        const ll = window.map.toLatLon(x + 0.5, y + 0.5);
        const [tx, ty] = tileOf(ll.lat, ll.lon, 6);
        if (ty >= 0 && ty < 64) keys.add(`6/${tx}/${ty}`);
      }
    return [...keys];
  }, tileOf.toString());
  await until(page, () => first.every((k) => tiles.tiles('cors').some((e) => `${e.z}/${e.x}/${e.y}` === k)));
  tiles.clear();
  // fresh: empty the cache first, in the same task as the first view.
  const visit = (views, fresh = false) =>
    page.evaluate(async ([views, fresh]) => {
      if (fresh) window.map.setTileURL(window.map.tileUrl);
      for (const [col, row] of views) {
        // The centre of a 4 by 1 block of zoom 6 tiles starting at col, row.
        const W = 256 * 64;
        const x = (col + 2) * 256;
        const y = (row + 0.5) * 256;
        const lat = (Math.atan(Math.sinh(Math.PI - (2 * Math.PI * y) / W)) * 180) / Math.PI;
        window.map.setView(lat, (x / W) * 360 - 180);
        await window.nextFrame();
      }
    }, [views, fresh]);
  const views = [];
  for (let j = 0; j < 150; j++) views.push([4 * (j % 16), Math.floor(j / 16)]);
  const asked = () => tiles.tiles('cors').map((e) => `${e.x}/${e.y}`);
  // Requests reach the server when they do: wait for the count expected,
  // then a moment for any that must not come.
  const settled = async (n) => {
    await until(page, () => asked().length >= n, 60000);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    return asked().length;
  };
  await visit(views, true);
  const n600 = await settled(600);
  assert.equal(n600, 600);
  assert.equal(new Set(asked()).size, 600);
  await visit([[0, 0]]);
  assert.equal(await settled(600), 600, 'all 600 are still cached');
  // One more tile (21..24 of row 9: three cached, one new) drops the first, 0/0.
  await visit([[21, 9]]);
  assert.equal(await settled(601), 601);
  await visit([[1, 0]]);
  assert.equal(await settled(601), 601, 'tiles 1..4 of row 0 are still cached');
  await visit([[0, 0]]);
  await settled(602);
  assert.equal(asked().filter((k) => k === '0/0').length, 2, 'the first tile is asked for again');
  // A template, even the same one again, empties the cache.
  const n0 = asked().length;
  await visit([[40, 20]]);
  const before = await settled(n0 + 4);
  await visit([[40, 20]]);
  assert.equal(await settled(before), before, 'cached');
  await visit([[40, 20]], true);
  assert.equal(await settled(before + 4), before + 4, 'asked for again after setTileURL');
});

s.test("while a tile loads, its loaded parent's quarter stands in; parents are never asked for", async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, {
    w: 512,
    h: 512,
    options: { tileUrl: tiles.template('hang'), center: { lat: 0, lon: 0 }, zoom: 3 },
  });
  const first = () => tiles.tiles('hang');
  await until(page, () => first().length >= 4);
  assert.deepEqual([...new Set(first().map((e) => e.z))], [3], 'a fresh view at zoom 3 asks for no parents');

  // Zoom 2 loads (its tiles in quarters coloured as their children); then
  // zoom 3, whose tiles never come, shows the matching quarters.
  tiles.clear();
  await page.evaluate(() => window.map.setView(0, 0, 2));
  // At zoom 2 the pixel 60, 60 lies in the upper left quarter of 2/1/1, and
  // 400, 400 in the lower right of 2/2/2.
  let px = await shotWhen(page, 60, 60, tileColour(3, 2, 2));
  assert.ok(near(px.at(60, 60).slice(0, 3), tileColour(3, 2, 2)), 'zoom 2 loaded');
  px = await shotWhen(page, 400, 400, tileColour(3, 5, 5));
  assert.ok(near(px.at(400, 400).slice(0, 3), tileColour(3, 5, 5)), 'zoom 2 loaded');
  tiles.clear();
  await page.evaluate(() => window.map.setView(0, 0, 3));
  px = await mapShot(page);
  // At zoom 3 the pixel 60, 60 lies in tile 3/3/3 (the lower right quarter
  // of 2/1/1, a whole parent scaled would show its upper left), 400, 400 in
  // 3/4/4 (the upper left quarter of 2/2/2).
  assert.ok(near(px.at(60, 60).slice(0, 3), tileColour(3, 3, 3)), `parent quarter: ${px.at(60, 60)}`);
  assert.ok(near(px.at(400, 400).slice(0, 3), tileColour(3, 4, 4)), `parent quarter: ${px.at(400, 400)}`);
  assert.ok(tiles.log.every((e) => e.z === 3), `only zoom 3 asked for: ${tiles.log.map((e) => e.path)}`);
});

s.test('a tile server without CORS headers still shows its tiles, remembered per host', async ({ newContext }) => {
  tiles.clear();
  const { page } = await openMap(newContext, s.server, {
    w: 512,
    h: 512,
    options: { tileUrl: tiles.template('plain'), center: { lat: 0, lon: 0 }, zoom: 1 },
  });
  const px = await shotWhen(page, 100, 100, tileColour(1, 0, 0));
  assert.ok(near(px.at(100, 100).slice(0, 3), tileColour(1, 0, 0)), `the tile shows: ${px.at(100, 100)}`);
  const first = tiles.tiles('plain');
  for (const k of ['0/0', '1/0', '0/1', '1/1']) {
    const of = first.filter((e) => `${e.x}/${e.y}` === k);
    assert.deepEqual(of.map((e) => !!e.headers.origin), [true, false], `tile ${k}: anonymous CORS first, then once without`);
  }
  // Later tiles of that host go without CORS at once.
  tiles.clear();
  await page.evaluate(() => window.map.setView(0, 0, 2));
  await until(page, () => tiles.tiles('plain').length >= 4);
  const later = tiles.tiles('plain');
  assert.ok(later.length >= 4);
  assert.ok(later.every((e) => !e.headers.origin), 'no anonymous request for a host that needs none');
  assert.equal(new Set(later.map((e) => e.path)).size, later.length, 'each once');
});

s.test('failed tiles and bad templates: the map stays usable and nothing retries in a tight loop', async ({ newContext, problems }) => {
  tiles.clear();
  // The first failures come while the map opens.
  const failedAt = Date.now();
  const { page, context } = await openMap(newContext, s.server, {
    w: 300,
    h: 300,
    options: { tileUrl: tiles.template('missing'), center: { lat: 0, lon: 0 }, zoom: 1 },
    clock: true,
  });
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:320px;top:0;width:300px;height:300px;z-index:100000';
    document.body.append(box);
    window.html = new window.M.TacMap(box, { tileUrl: window.core.session.tileUrl.replace('/cors/', '/html/'), center: { lat: 0, lon: 0 }, zoom: 1 });
    // A unit in the middle of each: they draw whatever the tiles do.
    window.map.upsert({ uid: 'u', type: 'a-n-G', lat: 1, lon: 1 });
    window.html.upsert({ uid: 'u', type: 'a-n-G', lat: 1, lon: 1 });
  });
  await until(page, () => tiles.tiles('missing').length >= 8 && tiles.tiles('html').length >= 8);
  const lastFailedAt = Date.now();
  const counts = () => [tiles.tiles('missing').length, tiles.tiles('html').length];
  assert.deepEqual(counts(), [8, 8], 'each tile: once anonymous, once without');
  const px = await mapShot(page);
  const [ux, uy] = await page.evaluate(() => {
    const p = window.map.toScreen(1, 1);
    return [Math.floor(p.x), Math.floor(p.y)];
  });
  assert.ok(near(px.at(ux, uy).slice(0, 3), [0x45, 0xc0, 0x7f]), 'the unit draws over the sunken background');

  // Bad templates ask for nothing and leave the map drawing.
  tiles.clear();
  const bad = await page.evaluate(async (port) => {
    const out = [];
    for (const t of [
      `http://127.0.0.1:${port}/cors/tile.png`,
      `ftp://127.0.0.1:${port}/cors/{z}/{x}/{y}.png`,
      'javascript:alert(1)//{z}/{x}/{y}',
      `data:image/png;base64,{z}{x}{y}`,
      '',
      null,
      42,
    ]) {
      window.html.setTileURL(t);
      await window.nextFrame();
      out.push(window.html.hitTest(...Object.values(window.html.toScreen(1, 1)))?.uid ?? null);
    }
    return out;
  }, tiles.port);
  assert.deepEqual(bad, ['u', 'u', 'u', 'u', 'u', 'u', 'u']);
  await page.evaluate(() => window.nextFrame());
  assert.equal(tiles.log.length, 0, 'no requests for templates the map cannot use');

  // An origin the document's policy does not allow: refused by the browser,
  // and not asked for again at once.
  await page.evaluate((t) => window.html.setTileURL(t), other.template('cors'));
  // Each of the four tiles is refused twice (anonymous, then without).
  const refused = () => problems.filter((p) => p.startsWith('content security policy violation') && p.includes(`:${other.port}/`));
  await until(page, () => refused().length >= 8, 10000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500))); // for refusals that must not come
  assert.equal(refused().length, 8, 'each tile is refused twice, then left');
  assert.equal(other.log.length, 0, 'the refused origin is never reached');

  // Failed tiles in view are asked for again after 30 seconds, not before.
  // The page's clock stops here and is moved on: to 29.7 s after the first
  // failure at most (a moment later nothing has been asked for), then to
  // 31 s after the last one at least.
  await pauseSoon(page);
  const pausedAt = Date.now();
  const early = Math.max(0, 29700 - 500 - (pausedAt - failedAt));
  await page.clock.runFor(early);
  await sleep(300); // for requests that must not come
  assert.equal(tiles.tiles('missing').length, 0, 'asked again before 30 seconds had passed');
  await page.clock.runFor(Math.max(0, 31000 - (pausedAt - lastFailedAt) - early));
  await page.clock.resume();
  await until(page, () => tiles.tiles('missing').length > 0, 15000);
  assert.ok(tiles.tiles('missing').length > 0, 'the failed tiles were asked for again');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 2000))); // watches for retries that must not come
  assert.ok(tiles.tiles('missing').length <= 8, `one retry of each tile: ${tiles.tiles('missing').length} requests`);
  // The refused tiles were retried as rarely; then the expected refusals
  // are taken off the browser's list of problems.
  await page.evaluate(() => window.html.destroy());
  assert.ok(refused().length <= 16, `${refused().length} refusals`);
  problems.splice(0, problems.length, ...problems.filter((p) => !p.includes(`127.0.0.1:${other.port}/`)));
  await context.close();
});

s.test('dark scheme: the veil lies over the tiles', async ({ newContext }) => {
  for (const scheme of ['light', 'dark']) {
    const { page, context } = await openMap(newContext, s.server, {
      w: 256,
      h: 256,
      options: { center: { lat: 0, lon: 0 }, zoom: 1 },
      context: { colorScheme: scheme },
    });
    const want = scheme === 'dark' ? over(VEIL, tileColour(1, 0, 0), 0.28) : tileColour(1, 0, 0);
    const px = await shotWhen(page, 10, 10, want);
    assert.ok(near(px.at(10, 10).slice(0, 3), want), `${scheme}: ${px.at(10, 10)} not ${want}`);
    await context.close();
  }
});

s.test('the base map list: 19 entries in order and groups, each origin allowed by the policy', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server);
  const policy = await page.evaluate(async () => (await fetch('/')).headers.get('content-security-policy'));
  const data = await page.evaluate(() => ({
    list: window.B.BASEMAPS.map((b) => ({ ...b, attr: { ...b.attr } })),
    found: window.B.basemapFor(window.B.BASEMAPS[3].url)?.name,
    none: [window.B.basemapFor(window.B.BASEMAPS[3].url + ' '), window.B.basemapFor('')],
    frozen: Object.isFrozen(window.B.BASEMAPS),
  }));
  assert.deepEqual(
    data.list.map((b) => [b.group, b.name]),
    [
      ['Street', 'OpenStreetMap'],
      ['Street', 'Humanitarian'],
      ['Street', 'CyclOSM'],
      ['Street', 'Esri Streets'],
      ['Street', 'National Geographic'],
      ['Topographic', 'OpenTopoMap'],
      ['Topographic', 'Esri Topographic'],
      ['Topographic', 'USA Topo Maps'],
      ['Topographic', 'USGS Topo'],
      ['Topographic', 'USGS Shaded Relief'],
      ['Topographic', 'USGS Hydrography'],
      ['Imagery', 'Esri World Imagery'],
      ['Imagery', 'Esri Imagery Firefly'],
      ['Imagery', 'USGS Imagery'],
      ['Imagery', 'USGS Imagery Topo'],
      ['Imagery', 'Sentinel-2 Cloudless'],
      ['Marine and aviation', 'Esri Ocean'],
      ['Marine and aviation', 'EMODnet Bathymetry'],
      ['Marine and aviation', 'FAA VFR Sectional'],
    ],
  );
  assert.equal(data.found, 'Esri Streets');
  assert.deepEqual(data.none, [null, null].map(() => undefined));
  assert.ok(data.frozen);
  const esri = 'Esri, Maxar, Earthstar Geographics, and the GIS user community';
  const img = / img-src ([^;]*)/.exec(policy)[1].split(' ');
  const services = {
    'Esri Streets': 'World_Street_Map',
    'National Geographic': 'NatGeo_World_Map',
    'Esri Topographic': 'World_Topo_Map',
    'USA Topo Maps': 'USA_Topo_Maps',
    'USGS Topo': 'USGSTopo',
    'USGS Shaded Relief': 'USGSShadedReliefOnly',
    'USGS Hydrography': 'USGSHydroCached',
    'Esri World Imagery': 'World_Imagery',
    'Esri Imagery Firefly': 'World_Imagery_Firefly',
    'USGS Imagery': 'USGSImageryOnly',
    'USGS Imagery Topo': 'USGSImageryTopo',
    'Esri Ocean': 'Ocean/World_Ocean_Base',
    'FAA VFR Sectional': 'VFR_Sectional',
  };
  for (const b of data.list) {
    assert.match(b.url, /^https:\/\/[^/]+\/.*\{z\}.*\{x\}|\{y\}/, b.name);
    assert.ok(b.attr.text && /^https:\/\//.test(b.attr.href), `${b.name}: attribution`);
    if (services[b.name]) {
      assert.ok(b.url.endsWith(`/rest/services/${services[b.name]}/MapServer/tile/{z}/{y}/{x}`), `${b.name}: ${b.url}`);
      assert.match(b.url, /\/(ArcGIS|arcgis)\/rest\/services\//);
    }
    if (['Esri Streets', 'Esri Topographic', 'Esri World Imagery', 'Esri Imagery Firefly', 'Esri Ocean'].includes(b.name)) {
      assert.equal(b.attr.text, esri, b.name);
    }
    const host = new URL(b.url.replace('{s}', 'a').replace(/\{[-a-z]+\}/g, '0')).host;
    const allowed = img.some((src) => {
      const m = /^https:\/\/(\*\.)?(.+)$/.exec(src);
      return m && (m[1] ? host.endsWith('.' + m[2]) : host === m[2]);
    });
    assert.ok(allowed, `${b.name}: ${host} is not in the policy's img-src ${img.join(' ')}`);
  }
  assert.ok(data.list.find((b) => b.name === 'Humanitarian').url.includes('{s}'));
  assert.ok(data.list.find((b) => b.name === 'Sentinel-2 Cloudless').url.endsWith('/GoogleMapsCompatible/{z}/{y}/{x}.jpg'));
});

s.test("a tile server of the server's own map layers shows its tiles", async ({ newContext, server }) => {
  // Stored as a TAK map layer, with the layer's own placeholders; the
  // document's policy then names its origin.
  const r = await server.api('POST', '/Marti/api/maplayers', {
    name: 'Local tiles',
    url: other.template('plain', '/{$z}/{$x}/{$y}.png'),
    type: 'XYZ',
  });
  assert.ok(r.status >= 200 && r.status < 300, `${r.status} ${r.text}`);
  other.clear();
  const { page } = await openMap(newContext, server, {
    w: 256,
    h: 256,
    options: { tileUrl: other.template('plain'), center: { lat: 0, lon: 0 }, zoom: 1 },
  });
  const px = await shotWhen(page, 10, 10, tileColour(1, 0, 0));
  assert.ok(near(px.at(10, 10).slice(0, 3), tileColour(1, 0, 0)), `the layer's tile: ${px.at(10, 10)}`);
  assert.ok(other.tiles('plain').length > 0);
});
