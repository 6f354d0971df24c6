// The dashboard's map (static/map.js) in the real dashboard page, with the
// harness's tile template naming a loopback port where nothing listens: no
// tile ever loads, and everything else must still draw on the sunken
// background. Symbols, shapes, tracks and the selection are checked by
// their pixels; input goes through real mouse, wheel, key and touch events.
import assert from 'node:assert/strict';
import net from 'node:net';

import { near, over, rgb, suite } from './harness.mjs';
import { mapShot, nextFrame, openMap, screenOf } from './mapkit.mjs';

const s = suite();

const SUNKEN_LIGHT = rgb('#e9ebee');
const SUNKEN_DARK = rgb('#0f1113');
const VEIL = [10, 12, 14];
const LABEL = rgb('#f4f5f6');

// Puts items at canvas pixel centres: each spec's at: [x, y] becomes lat, lon.
async function place(page, specs) {
  await page.evaluate((specs) => {
    for (const { at, ...item } of specs) {
      const ll = window.map.toLatLon(at[0] + 0.5, at[1] + 0.5);
      window.map.upsert({ ...item, lat: ll.lat, lon: ll.lon });
    }
  }, specs);
}

// Pixels of a box that differ from a colour by more than tolerance.
function countOff(px, colour, [x0, y0, x1, y1], tolerance) {
  let n = 0;
  for (let y = Math.max(0, y0); y <= Math.min(px.height - 1, y1); y++)
    for (let x = Math.max(0, x0); x <= Math.min(px.width - 1, x1); x++) if (!near(px.at(x, y).slice(0, 3), colour, tolerance)) n++;
  return n;
}

function closeTo(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

// Pixels of a box near a colour.
function countNear(px, colour, [x0, y0, x1, y1], tolerance = 3) {
  let n = 0;
  for (let y = Math.max(0, y0); y <= Math.min(px.height - 1, y1); y++)
    for (let x = Math.max(0, x0); x <= Math.min(px.width - 1, x1); x++) if (near(px.at(x, y).slice(0, 3), colour, tolerance)) n++;
  return n;
}

s.test('the modules, the defaults, the view operations and their reports', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server);
  const state = await page.evaluate(() => {
    const m = window.map;
    const c = m.canvas;
    // Without a template the first base map's is used; this map goes before
    // its first frame, so nothing is asked of that public service.
    const other = new window.M.TacMap(document.createElement('div'));
    const fallback = other.tileUrl;
    other.destroy();
    return {
      fallback: fallback === window.B.BASEMAPS[0].url && fallback.includes('openstreetmap'),
      exports: ['TacMap', 'isEmergency', 'formatLatLon', 'mgrs'].map((k) => typeof window.M[k]),
      w: m.w,
      h: m.h,
      zoom: m.zoom,
      center: m.center,
      tile: m.tileUrl === window.core.session.tileUrl,
      items: m.items.size,
      role: c.getAttribute('role'),
      label: c.getAttribute('aria-label'),
      tab: c.tabIndex,
    };
  });
  assert.deepEqual(state.exports, ['function', 'function', 'function', 'function']);
  assert.deepEqual([state.w, state.h, state.zoom, state.center], [400, 300, 3, { lat: 30, lon: 0 }]);
  assert.ok(state.tile);
  assert.ok(state.fallback);
  assert.deepEqual([state.items, state.role, state.label, state.tab], [0, 'img', 'Map', 0]);

  const steps = await page.evaluate(() => {
    const m = window.map;
    const out = [];
    const note = (what) => out.push([what, m.zoom, +m.center.lat.toFixed(6), +m.center.lon.toFixed(6), window.log.move.length]);
    m.setView(10, 20, 25);
    note('zoom clamped up');
    m.setView(10, 20, 0);
    note('zoom clamped down');
    m.setView(NaN, 20, 5);
    note('NaN latitude');
    m.setView(10, 20, NaN);
    note('NaN zoom');
    m.setView(200, 20);
    note('latitude 200');
    m.setView(0, 190);
    note('longitude 190');
    m.zoomAt(-1, 200, 150);
    note('zoomAt below 1');
    m.zoomAt(2.5, 200, 150);
    note('zoomAt');
    m.panBy(10, 0);
    note('panBy');
    m.panBy(0, 1e7);
    note('panBy far (content down: the centre goes north)');
    return out;
  });
  assert.deepEqual(steps, [
    ['zoom clamped up', 19, 10, 20, 1],
    ['zoom clamped down', 1, 10, 20, 2],
    ['NaN latitude', 1, 10, 20, 2],
    ['NaN zoom', 1, 10, 20, 2],
    ['latitude 200', 1, 85, 20, 3],
    ['longitude 190', 1, 0, -170, 4],
    ['zoomAt below 1', 1, 0, -170, 4],
    ['zoomAt', 3.5, 0, -170, 5],
    ['panBy', 3.5, 0, -170 - 10 / ((256 * 2 ** 3.5) / 360), 5],
    ['panBy far (content down: the centre goes north)', 3.5, 85, -170 - 10 / ((256 * 2 ** 3.5) / 360), 5],
  ].map(([w, z, lat, lon, n]) => [w, z, lat, +lon.toFixed(6), n]));

  const fns = await page.evaluate(() => {
    const { isEmergency, formatLatLon } = window.M;
    return {
      emergency: ['b-a-o-tbl', 'b-a-o-pan', 'b-a-o-opn', 'b-a-o-can', 'b-a-o', 'a-f-G', '', undefined].map((type) =>
        isEmergency({ type }),
      ),
      none: isEmergency(null),
      formats: [
        [-33.5, 151.25],
        [0, 0],
        [12.345678, -0.000001],
        [-0.5, -179.999999],
      ].map(([a, b]) => formatLatLon(a, b)),
    };
  });
  assert.deepEqual(fns.emergency, [true, true, true, false, false, false, false, false]);
  assert.equal(fns.none, false);
  assert.deepEqual(fns.formats, [
    '33.50000° S  151.25000° E',
    '0.00000° N  0.00000° E',
    '12.34568° N  0.00000° W',
    '0.50000° S  180.00000° W',
  ]);
});

s.test('conversions: round trips, latitude clamps and the world copy nearest the centre', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server);
  const worst = await page.evaluate(() => {
    const m = window.map;
    let worst = 0;
    for (const [lat, lon, z] of [
      [30, 0, 3],
      [-33.9, 151.2, 12.3],
      [84.9, -179.9, 9],
      [-84.9, 179.9, 19],
      [0, 0, 7.77],
      [51.4778, -0.0015, 16],
    ]) {
      m.setView(lat, lon, z);
      for (const [x, y] of [
        [0, 0],
        [200, 150],
        [399, 299],
        [13.25, 271.75],
      ]) {
        const ll = m.toLatLon(x, y);
        if (Math.abs(ll.lat) > 85.05) return NaN; // beyond what the projection draws
        const back = m.toScreen(ll.lat, ll.lon);
        const again = m.toLatLon(back.x, back.y);
        worst = Math.max(worst, Math.abs(again.lat - ll.lat), Math.abs(again.lon - ll.lon));
      }
    }
    return worst;
  });
  assert.ok(worst < 1e-9, `round trip off by ${worst} degrees`);

  const geo = await page.evaluate(() => {
    const m = window.map;
    m.setView(0, 170, 4);
    const W = 256 * 2 ** 4;
    const east = m.toScreen(0, -175);
    const top = m.toScreen(85.05, 0).y;
    const ll = m.toLatLon(200, 150);
    return {
      east: east.x - 200,
      expected: (15 / 360) * W,
      clamped: [m.toScreen(89, 0).y === top, m.toScreen(90, 0).y === top, m.toScreen(-89, 0).y === m.toScreen(-85.05, 0).y],
      lon: m.toLatLon(200 + (20 / 360) * W, 150).lon,
      centre: [ll.lat, ll.lon],
    };
  });
  closeTo(geo.east, geo.expected, 1e-6, 'longitude -175 seen from 170');
  assert.deepEqual(geo.clamped, [true, true, true]);
  closeTo(geo.lon, -170, 1e-9, 'longitudes are normalised');
  closeTo(geo.centre[0], 0, 1e-9, 'centre latitude');
  closeTo(geo.centre[1], 170, 1e-9, 'centre longitude');

  // Drawn there too: a neutral square 15 degrees east of the centre.
  await page.evaluate(() => window.map.upsert({ uid: 'e', type: 'a-n-G', lat: 0, lon: -175 }));
  const [x, y] = await screenOf(page, 0, -175);
  const px = await mapShot(page);
  assert.ok(near(px.at(x, y).slice(0, 3), rgb('#45c07f')), `the square at ${x},${y}: ${px.at(x, y)}`);
});

s.test('symbols by type: colour, form, heading, infantry cross, emergency', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 640, h: 240 });
  await page.evaluate(() => window.map.setView(20, 10, 5));
  await place(page, [
    { uid: 'dome', type: 'a-f-A-M-F', at: [40, 40] },
    { uid: 'rect', type: 'a-f-G', at: [100, 40], course: 90, speed: 0.6 },
    { uid: 'slow', type: 'a-f-G', at: [180, 40], course: 90, speed: 0.4 },
    { uid: 'diamond', type: 'a-h-G', at: [260, 40] },
    { uid: 'suspect', type: 'a-s-G', at: [320, 40] },
    { uid: 'square', type: 'a-n-G', at: [380, 40] },
    { uid: 'circle', type: 'a-x-G', at: [440, 40] },
    { uid: 'unknown', type: 'a-u-G', at: [500, 40] },
    { uid: 'infantry', type: 'a-f-G-U-C-I', at: [560, 40] },
    { uid: 'pin', type: 'b-m-p-s-m', at: [40, 150] },
    { uid: 'route-point', type: 'b-r-f-h-c', at: [100, 150] },
    { uid: 'other', type: 't-x-c', at: [160, 150] },
    { uid: 'cancel', type: 'b-a-o-can', at: [220, 150] },
    { uid: 'sos', type: 'b-a-o-tbl', at: [320, 150] },
    { uid: 'heading-up', type: 'a-h-G', at: [440, 150], course: 0, speed: 3 },
  ]);
  const px = await mapShot(page);
  const at = (x, y) => px.at(x, y).slice(0, 3);
  const bg = SUNKEN_LIGHT;
  const is = (x, y, colour, what, tol = 2) => assert.ok(near(at(x, y), colour, tol), `${what} at ${x},${y}: ${at(x, y)} not ${colour}`);
  const blue = rgb('#4f9cf0');
  const red = rgb('#ef5b51');
  const green = rgb('#45c07f');
  const yellow = rgb('#f0c64a');
  // A blue dome: its round top reaches 13 pixels above the centre, a ground
  // friend's rectangle only 7.
  is(40, 40, blue, 'dome');
  is(40, 30, blue, 'dome top');
  is(40, 49, bg, 'below the dome');
  is(100, 40, blue, 'rectangle');
  is(110, 40, blue, 'rectangle side');
  is(100, 31, bg, 'above the rectangle');
  // The heading line: course 90 at speed 0.6 points right; 0.4 has none.
  is(120, 40, blue, 'heading line');
  is(200, 40, bg, 'no heading line at 0.4 m/s');
  is(260, 40, red, 'diamond');
  is(268, 40, red, 'diamond corner side');
  is(268, 32, bg, 'outside the diamond');
  is(320, 40, red, 'suspect');
  is(380, 40, green, 'square');
  is(387, 33, green, 'square corner');
  is(440, 40, yellow, 'circle of an unlisted letter');
  is(448, 32, bg, 'outside the circle');
  is(500, 40, yellow, 'unknown');
  // The cross is drawn in the outline colour through the centre.
  const cross = at(560, 40);
  const dOutline = cross.reduce((a, v, i) => a + Math.abs(v - rgb('#0b2a4a')[i]), 0);
  const dFill = cross.reduce((a, v, i) => a + Math.abs(v - blue[i]), 0);
  assert.ok(dOutline < dFill, `infantry centre ${cross} is not the outline colour`);
  is(560, 44, blue, 'infantry fill off the cross');
  // Pins: the head 14 pixels above the tip.
  is(40, 136, rgb('#f26b1d'), 'b-m-p pin');
  is(100, 136, rgb('#e5534b'), 'b-r pin');
  is(40, 126, bg, 'above the pin');
  is(160, 150, rgb('#9da4ad'), 'other type');
  is(220, 150, rgb('#9da4ad'), 'a cancelled emergency is no emergency');
  is(228, 150, bg, 'beside the grey square');
  // The emergency: a red dot, a ring beyond it and its label.
  is(320, 150, rgb('#e5534b'), 'emergency dot');
  is(440, 130, red, 'heading up');
  // The ring (radius 14 to 33, fading as it grows) above the dot.
  const ring = countOff(px, bg, [286, 110, 354, 142], 5);
  assert.ok(ring > 10, `no ring around the emergency (${ring} pixels)`);
  assert.ok(countNear(px, LABEL, [280, 162, 360, 178], 6) > 10, 'the EMERGENCY label');
  assert.equal(countNear(px, LABEL, [440 - 40, 163, 440 + 40, 178], 6), 0, 'no label without a callsign');

  // The pulse: while an emergency is on the map the map redraws by itself;
  // once it is gone, it does not.
  const frames = await page.evaluate(async () => {
    let n = 0;
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => raf.call(window, (ts) => (n++, cb(ts)));
    // The pulse advances every 120 ms: three redraws within a second.
    const t0 = performance.now();
    while (n < 3 && performance.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 50));
    const withEmergency = n;
    window.map.remove('sos');
    await window.nextFrame();
    n = 0;
    await new Promise((r) => setTimeout(r, 800)); // watches for redraws that must not come
    const without = n;
    window.requestAnimationFrame = raf;
    return [withEmergency, without];
  });
  assert.ok(frames[0] >= 3, `${frames[0]} redraws with an emergency`);
  assert.equal(frames[1], 0, 'redraws without an emergency');
});

s.test('labels, hidden items, shapes, tracks and the selection', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 600, h: 300, context: { colorScheme: 'dark' } });
  const bg = over(VEIL, SUNKEN_DARK, 0.28);
  const shotAt = async () => {
    const px = await mapShot(page);
    return { px, at: (x, y) => px.at(x, y).slice(0, 3) };
  };
  // Labels: 20 units show callsigns at zoom 3; 40 only above zoom 6.
  const labelCount = async (n, zoom) => {
    await page.evaluate(
      ([n, zoom]) => {
        const m = window.map;
        m.setView(0, 0, zoom);
        const list = [];
        for (let i = 0; i < n; i++) {
          const ll = m.toLatLon(30 + (i % 10) * 55 + 0.5, 40 + Math.floor(i / 10) * 60 + 0.5);
          list.push({ uid: 'u' + i, type: 'a-n-G', callsign: 'MMMM', lat: ll.lat, lon: ll.lon });
        }
        m.setItems(list);
      },
      [n, zoom],
    );
    const { px } = await shotAt();
    let labelled = 0;
    for (let i = 0; i < Math.min(n, 20); i++) {
      const x = 30 + (i % 10) * 55;
      const y = 40 + Math.floor(i / 10) * 60;
      if (countNear(px, LABEL, [x - 20, y + 13, x + 20, y + 27]) > 5) labelled++;
    }
    return labelled;
  };
  assert.equal(await labelCount(20, 3), 20, '20 items at zoom 3');
  assert.equal(await labelCount(40, 3), 0, '40 items at zoom 3');
  assert.equal(await labelCount(40, 6), 0, '40 items at zoom 6');
  assert.equal(await labelCount(40, 6.5), 20, '40 items above zoom 6');

  // Pins are labelled above zoom 7, 4 pixels below the tip.
  const pinLabel = async (zoom) => {
    await page.evaluate((zoom) => {
      window.map.setItems([]);
      window.map.setView(0, 10, zoom);
    }, zoom);
    await place(page, [{ uid: 'p', type: 'b-m-p-s-m', callsign: 'MMMM', at: [300, 150] }]);
    const { px } = await shotAt();
    return countNear(px, LABEL, [280, 154, 320, 168]);
  };
  assert.equal(await pinLabel(7), 0, 'pin at zoom 7');
  assert.ok((await pinLabel(7.5)) > 5, 'pin above zoom 7');

  // Not drawn: 0,0 without a shape (kept, not fitted), the corner beyond
  // both ±89.9 and ±179.9, and anything more than 40 pixels outside.
  await page.evaluate(() => {
    const m = window.map;
    m.setItems([{ uid: 'zero', type: 'a-n-G', lat: 0, lon: 0 }]);
    m.setView(0, 0, 6);
  });
  let { at } = await shotAt();
  assert.ok(near(at(300, 150), bg), `nothing at 0,0: ${at(300, 150)}`);
  assert.deepEqual(
    await page.evaluate(() => [window.map.items.size, window.map.fit(), window.map.hitTest(300, 150)]),
    [1, false, null],
  );
  await page.evaluate(() => {
    const m = window.map;
    m.setItems([{ uid: 'corner', type: 'a-n-G', lat: 89.95, lon: 179.95 }]);
    m.setView(85, 179.95, 6);
  });
  const corner = await screenOf(page, 89.95, 179.95);
  ({ at } = await shotAt());
  assert.ok(near(at(corner[0], Math.max(0, corner[1])), bg), 'nothing at the corner');
  assert.equal(await page.evaluate(() => window.map.fit()), false, 'the corner is not fitted');
  // A wide label reaches into the canvas from a unit 35 pixels outside it,
  // but not from one 45 pixels outside.
  const wide = 'W'.repeat(20);
  for (const [dx, seen] of [
    [-35, true],
    [-45, false],
  ]) {
    await page.evaluate(() => {
      window.map.setItems([]);
      window.map.setView(0, 10, 7);
    });
    await place(page, [{ uid: 'out', type: 'a-n-G', callsign: wide, at: [dx, 150] }]);
    const { px } = await shotAt();
    assert.equal(countNear(px, LABEL, [0, 160, 60, 180]) > 3, seen, `label of a unit ${-dx} pixels outside`);
  }

  // Shapes: an ellipse of radius and minor in metres, a filled polygon, a
  // dashed route, a label above the first point above zoom 9.
  await page.evaluate(() => {
    const m = window.map;
    m.setItems([]);
    m.setView(40, 10, 10);
  });
  const geo = await page.evaluate(() => {
    const m = window.map;
    const ll = (x, y) => {
      const p = m.toLatLon(x + 0.5, y + 0.5);
      return [p.lat, p.lon];
    };
    const centre = ll(100, 150);
    const mpp = (156543.03392 * Math.cos((centre[0] * Math.PI) / 180)) / 2 ** 10;
    m.upsert({
      uid: 'ellipse',
      type: 'u-d-c-e',
      callsign: 'MMMM',
      lat: centre[0],
      lon: centre[1],
      shape: { radius: 60 * mpp, minor: 20 * mpp, angle: 0, stroke: 'rgba(255,0,0,1)', fill: 'rgba(0,0,255,1)', width: 40, closed: true },
    });
    m.upsert({
      uid: 'tiny',
      type: 'u-d-c-c',
      lat: ll(100, 260)[0],
      lon: ll(100, 260)[1],
      shape: { radius: 0.001, stroke: 'rgba(255,255,0,1)', width: 0.1 },
    });
    m.upsert({
      uid: 'poly',
      type: 'u-d-f',
      lat: 0,
      lon: 0,
      shape: { points: [ll(250, 100), ll(350, 100), ll(350, 200), ll(250, 200)], closed: true, fill: 'rgba(0,255,0,1)', stroke: 'not a colour' },
    });
    m.upsert({
      uid: 'route',
      type: 'b-m-r',
      lat: 0,
      lon: 0,
      shape: { points: [ll(400, 250), ll(590, 250)], route: true, stroke: 'rgba(255,0,255,1)', width: 4 },
    });
    return { mpp };
  });
  assert.ok(geo.mpp > 0);
  ({ at } = await shotAt());
  const { px } = await shotAt();
  // Ellipse: 60 by 20 pixels, stroke clamped to 6 (3 on each side).
  assert.ok(near(at(130, 150), [0, 0, 255]), `ellipse fill ${at(130, 150)}`);
  assert.ok(near(at(155, 150), [0, 0, 255]), 'ellipse fill along its major axis');
  assert.ok(near(at(160, 150), [255, 0, 0]), `ellipse stroke on the major axis ${at(160, 150)}`);
  assert.ok(near(at(164, 150), bg), 'width clamped to 6');
  assert.ok(near(at(100, 170), [255, 0, 0]), 'ellipse stroke on the minor axis');
  assert.ok(near(at(100, 176), bg), 'beyond the minor axis');
  // The label's top 10 pixels above the centre: nothing of it above that.
  assert.ok(countNear(px, LABEL, [80, 140, 120, 153]) > 5, 'label from 10 pixels above the ellipse centre');
  assert.equal(countNear(px, LABEL, [80, 125, 120, 138]), 0, 'nothing of the label higher up');
  // The tiny circle keeps 2 pixels; its width is at least 1.5.
  assert.ok(countOff(px, bg, [95, 255, 105, 265], 60) > 3, 'a tiny circle is still drawn');
  assert.ok(near(at(300, 150), [0, 255, 0]), `polygon fill ${at(300, 150)}`);
  assert.ok(near(at(250, 150), rgb('#f26b1d'), 12), `polygon stroke falls back to orange: ${at(250, 150)}`);
  let on = 0;
  let off = 0;
  for (let x = 405; x < 585; x++) {
    if (near(at(x, 250), [255, 0, 255], 40)) on++;
    else if (near(at(x, 250), bg, 3)) off++;
  }
  assert.ok(on > 80 && off > 40, `the route is dashed: ${on} on, ${off} off`);

  // Hit tests: shapes at their points, nearest within 18 pixels, the first
  // inserted on a tie.
  const hits = await page.evaluate(() => {
    const m = window.map;
    const ll = (x, y) => m.toLatLon(x + 0.5, y + 0.5);
    const put = (uid, x, y) => m.upsert({ uid, type: 'a-f-G', ...ll(x, y) });
    put('left', 480, 60);
    put('right', 500, 60);
    return [
      m.hitTest(490.5, 60.5),
      m.hitTest(482.5, 60.5),
      m.hitTest(498.5, 60.5),
      m.hitTest(480.5, 78.4),
      m.hitTest(480.5, 79),
      m.hitTest(300.5, 150.5), // inside the polygon, away from its points
      m.hitTest(351.5, 101.5), // a corner of it
      m.hitTest(100.5, 150.5), // the ellipse's position
    ].map((h) => (h ? h.uid : null));
  });
  assert.deepEqual(hits, ['left', 'left', 'right', 'left', null, null, 'poly', 'ellipse']);

  // Tracks: dashed orange lines of 2 pixels, points as objects or pairs.
  await page.evaluate(() => {
    const m = window.map;
    m.setItems([]);
    const a = m.toLatLon(20.5, 50.5);
    const b = m.toLatLon(580.5, 50.5);
    const c = m.toLatLon(20.5, 120.5);
    const d = m.toLatLon(580.5, 120.5);
    m.setTracks({ one: { points: [a, b] }, two: { points: [[c.lat, c.lon], [d.lat, d.lon]] }, short: { points: [a] } });
  });
  ({ at } = await shotAt());
  const track = over(rgb('#f26b1d'), bg, 0.85);
  for (const y of [50, 120]) {
    let lit = 0;
    let dark = 0;
    for (let x = 30; x < 570; x++) {
      if (near(at(x, y), track, 6)) lit++;
      else if (near(at(x, y), bg, 3)) dark++;
    }
    assert.ok(lit > 150 && dark > 100, `track at ${y}: ${lit} on, ${dark} off`);
    assert.ok(near(at(300, y - 2), bg, 3) && near(at(300, y + 2), bg, 3), 'two pixels wide');
  }

  // The selection: a 30-pixel square in the accent colour; upsert of the
  // selected UID moves it along, remove clears it.
  await page.evaluate(() => {
    const m = window.map;
    m.setTracks({});
    const ll = m.toLatLon(300.5, 150.5);
    m.upsert({ uid: 'sel', type: 'a-n-G', ...ll });
    m.select(m.items.get('sel'));
  });
  ({ at } = await shotAt());
  const accent = rgb('#f26b1d');
  assert.ok(near(at(285, 150), accent, 8) && near(at(315, 150), accent, 8) && near(at(300, 135), accent, 8), 'the square');
  assert.ok(near(at(300, 131), bg, 3) && near(at(300, 150), rgb('#45c07f')), 'inside and outside the square');
  const sel = await page.evaluate(() => {
    const m = window.map;
    const ll = m.toLatLon(100.5, 150.5);
    m.upsert({ uid: 'sel', type: 'a-n-G', callsign: 'moved', ...ll });
    const after = m.selected.callsign;
    m.remove('sel');
    return [after, m.selected];
  });
  assert.deepEqual(sel, ['moved', null]);
});

s.test('input: drag, wheel, double click, context menu, keys and touch', async ({ newContext }) => {
  const { page, context } = await openMap(newContext, s.server, { w: 600, h: 400 });
  await page.evaluate(() => {
    window.map.setView(20, 30, 5);
    window.log.move.length = 0;
  });
  const view = () => page.evaluate(() => [window.map.center.lat, window.map.center.lon, window.map.zoom]);

  // A drag pans with the pointer and reports once, at release.
  const before = await page.evaluate(() => window.map.toLatLon(200, 200));
  await page.mouse.move(200, 200);
  await page.mouse.down();
  await page.mouse.move(260, 230, { steps: 6 });
  assert.equal(await page.evaluate(() => window.log.move.length), 0, 'no report while dragging');
  assert.equal(await page.evaluate(() => window.map.canvas.style.cursor), 'grabbing');
  await page.mouse.up();
  const dragged = await page.evaluate(() => [window.log.move.length, window.map.toLatLon(260, 230), window.log.select.length]);
  assert.equal(dragged[0], 1, 'one report at release');
  closeTo(dragged[1].lat, before.lat, 1e-9, 'dragged latitude');
  closeTo(dragged[1].lon, before.lon, 1e-9, 'dragged longitude');
  assert.equal(dragged[2], 0, 'a drag selects nothing');

  // The wheel zooms around the cursor; the page does not scroll.
  const under = await page.evaluate(() => window.map.toLatLon(150, 100));
  const z0 = (await view())[2];
  await page.mouse.move(150, 100);
  await page.mouse.wheel(0, -150);
  await page.waitForFunction((z0) => window.map.zoom !== z0, z0);
  const wheel = await page.evaluate(
    ([lat, lon]) => [window.map.zoom, window.map.toScreen(lat, lon), window.scrollY, document.scrollingElement.scrollTop],
    [under.lat, under.lon],
  );
  closeTo(wheel[0], z0 + 0.5, 1e-9, 'wheel zoom');
  closeTo(wheel[1].x, 150, 1, 'x under the cursor');
  closeTo(wheel[1].y, 100, 1, 'y under the cursor');
  assert.deepEqual(wheel.slice(2), [0, 0]);

  // A double click zooms in by one.
  const z1 = (await view())[2];
  await page.mouse.dblclick(300, 200);
  await page.waitForFunction((z1) => window.map.zoom !== z1, z1);
  closeTo((await view())[2], z1 + 1, 1e-9, 'double click');

  // A right click asks for the context menu; no browser menu opens
  // (the event's default is prevented).
  await page.evaluate(() => {
    window.__prevented = null;
    window.map.canvas.addEventListener('contextmenu', (e) => setTimeout(() => (window.__prevented = e.defaultPrevented)));
  });
  const dismissed = await page.evaluate(() => window.log.dismiss);
  await page.mouse.click(120, 80, { button: 'right' });
  await page.waitForFunction(() => window.log.context.length === 1 && window.__prevented !== null);
  const ctx = await page.evaluate(() => [window.log.context[0], window.map.toLatLon(120, 80), window.__prevented, window.log.dismiss]);
  closeTo(ctx[0][0], ctx[1].lat, 1e-9, 'context latitude');
  assert.deepEqual(ctx[0].slice(2), [120, 80]);
  assert.equal(ctx[2], true, 'the browser menu is prevented');
  assert.ok(ctx[3] > dismissed, 'onDismiss at the press');

  // A click selects the item hit, or none.
  await place(page, [{ uid: 'target', type: 'a-f-G', at: [400, 300] }]);
  await page.evaluate(() => (window.log.select.length = 0));
  await nextFrame(page);
  await page.mouse.click(405, 305);
  await page.mouse.click(50, 350);
  assert.deepEqual(await page.evaluate(() => window.log.select), ['target', null]);

  // Keys, with the focus reached through Tab.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'before-map';
    b.textContent = 'before';
    document.getElementById('mapbox').before(b);
    b.focus();
  });
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement === window.map.canvas), true, 'Tab reaches the canvas');
  const keys = [];
  for (const key of ['+', '=', '-', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown']) {
    const b = await page.evaluate(() => ({ z: window.map.zoom, p: window.map.toScreen(20, 30) }));
    await page.keyboard.press(key);
    const a = await page.evaluate(() => ({ z: window.map.zoom, p: window.map.toScreen(20, 30) }));
    keys.push([key, +(a.z - b.z).toFixed(9), Math.round(a.p.x - b.p.x), Math.round(a.p.y - b.p.y)]);
  }
  // Zooming keeps the canvas centre, so the point 20, 30 moves out from it.
  assert.deepEqual(
    keys.map((k) => k.slice(0, 2)),
    [['+', 1], ['=', 1], ['-', -1], ['ArrowLeft', 0], ['ArrowRight', 0], ['ArrowUp', 0], ['ArrowDown', 0]],
  );
  assert.deepEqual(keys.slice(3).map((k) => k.slice(2)), [
    [80, 0],
    [-80, 0],
    [0, 80],
    [0, -80],
  ]);

  // Touch: a tap selects, a held touch asks for the context menu, a pinch
  // zooms by log2 of the distance ratio around the midpoint.
  const touch = await newContext({ user: 'admin', hasTouch: true });
  const tp = await touch.newPage();
  await tp.goto(s.server.url('/'));
  await tp.locator('.frame').first().waitFor();
  await tp.evaluate(async () => {
    window.core = await import('/assets/core.js');
    const M = await import('/assets/map.js');
    await new Promise((r) => {
      const wait = () => (window.core.session.tileUrl ? r() : setTimeout(wait, 20));
      wait();
    });
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;width:600px;height:400px;z-index:100000';
    document.body.append(box);
    window.log = { select: [], context: [], move: [] };
    window.map = new M.TacMap(box, {
      tileUrl: window.core.session.tileUrl,
      center: { lat: 10, lon: 10 },
      zoom: 6,
      onSelect: (i) => window.log.select.push(i ? i.uid : null),
      onContext: (ll, pt) => window.log.context.push([pt.x, pt.y]),
      onMove: (c, z) => window.log.move.push(z),
    });
    const ll = window.map.toLatLon(100.5, 100.5);
    window.map.upsert({ uid: 'tapped', type: 'a-f-G', ...ll });
  });
  await tp.touchscreen.tap(101, 101);
  await tp.waitForFunction(() => window.log.select.length === 1);
  assert.deepEqual(await tp.evaluate(() => window.log.select), ['tapped']);

  const cdp = await touch.newCDPSession(tp);
  const touchAt = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
  await touchAt('touchStart', [[300, 200]]);
  await tp.waitForFunction(() => window.log.context.length === 1, null, { timeout: 5000 });
  await touchAt('touchEnd', []);
  assert.deepEqual(await tp.evaluate(() => [window.log.context, window.log.select.length]), [[[300, 200]], 1]);

  const pinch = await tp.evaluate(() => ({ z: window.map.zoom, mid: window.map.toLatLon(300, 200) }));
  await touchAt('touchStart', [
    [250, 200],
    [350, 200],
  ]);
  for (const d of [60, 80, 100]) {
    await touchAt('touchMove', [
      [300 - d, 200],
      [300 + d, 200],
    ]);
  }
  await touchAt('touchEnd', []);
  await tp.waitForFunction(() => window.log.move.length === 1);
  const pinched = await tp.evaluate((mid) => [window.map.zoom, window.map.toScreen(mid.lat, mid.lon)], pinch.mid);
  closeTo(pinched[0], pinch.z + Math.log2(200 / 100), 1e-6, 'pinch zoom');
  closeTo(pinched[1].x, 300, 1, 'midpoint x kept');
  closeTo(pinched[1].y, 200, 1, 'midpoint y kept');
  assert.equal(await tp.evaluate(() => window.log.select.length), 1, 'a pinch selects nothing');
  await context.close();
});

s.test('size, device pixel ratio, coalescing and destroy', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 320, h: 200, context: { deviceScaleFactor: 2 } });
  const size = await page.evaluate(() => [window.map.w, window.map.h, window.map.canvas.width, window.map.canvas.height]);
  assert.deepEqual(size, [320, 200, 640, 400]);
  await page.evaluate(() => {
    document.getElementById('mapbox').style.width = '500px';
    document.getElementById('mapbox').style.height = '0px';
  });
  await page.waitForFunction(() => window.map.w === 500);
  assert.deepEqual(await page.evaluate(() => [window.map.w, window.map.h, window.map.canvas.width, window.map.canvas.height]), [500, 1, 1000, 2]);

  // Draws counted by the background fill that starts each (light scheme:
  // no veil), over the frames after a burst of upserts in one task.
  const counted = await page.evaluate(async () => {
    const m = window.map;
    document.getElementById('mapbox').style.height = '300px';
    await new Promise((r) => setTimeout(r, 0));
    await window.nextFrame();
    await window.nextFrame();
    const ctx = m.canvas.getContext('2d');
    let draws = 0;
    const fillRect = ctx.fillRect;
    ctx.fillRect = function (x, y, w, h) {
      if (x === 0 && y === 0 && w === m.w && h === m.h) draws++;
      return fillRect.call(this, x, y, w, h);
    };
    for (let i = 0; i < 1000; i++) m.upsert({ uid: 'u' + (i % 300), type: 'a-f-G', lat: i / 100, lon: i / 50 });
    const during = draws;
    for (let i = 0; i < 4; i++) await window.nextFrame();
    ctx.fillRect = fillRect;
    return [during, draws, m.items.size];
  });
  assert.deepEqual(counted, [0, 1, 300]);

  const gone = await page.evaluate(async () => {
    const box = document.getElementById('mapbox');
    const m = window.map;
    const cleared = [];
    const ci = window.clearInterval;
    window.clearInterval = (id) => (cleared.push(id), ci(id));
    let disconnected = 0;
    const dc = ResizeObserver.prototype.disconnect;
    ResizeObserver.prototype.disconnect = function () {
      disconnected++;
      return dc.call(this);
    };
    m.upsert({ uid: 'sos', type: 'b-a-o-tbl', lat: 1, lon: 1 });
    m.destroy();
    window.clearInterval = ci;
    ResizeObserver.prototype.disconnect = dc;
    let frames = 0;
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => (frames++, raf.call(window, cb));
    box.style.width = '200px';
    await new Promise((r) => setTimeout(r, 400)); // a few pulse periods, for redraws that must not come
    window.requestAnimationFrame = raf;
    return [box.querySelector('canvas'), cleared.length, disconnected, frames];
  });
  assert.deepEqual(gone, [null, 1, 1, 0]);
});

s.test('bad input is skipped or clamped and never stops the frame', async ({ newContext, problems }) => {
  const { page } = await openMap(newContext, s.server, { w: 400, h: 300 });
  const result = await page.evaluate(async () => {
    const m = window.map;
    m.setView(10, 10, 8);
    const ll = m.toLatLon(200.5, 150.5);
    const bad = [
      { type: 'a-f-G', lat: 1, lon: 1 },
      { uid: '', type: 'a-f-G', lat: 1, lon: 1 },
      null,
      'text',
      { uid: 'nan', type: 'a-f-G', lat: NaN, lon: 1 },
      { uid: 'inf', type: 'a-f-G', lat: 1, lon: Infinity },
      { uid: 'str', type: 'a-f-G', lat: '1', lon: '2' },
      { uid: 'far', type: 'a-f-G', lat: 91, lon: 500 },
      { uid: 'course', type: 'a-f-G', lat: ll.lat, lon: ll.lon, course: 'east', speed: Infinity },
      { uid: 'shape1', type: 'u-d-f', lat: 1, lon: 1, shape: { points: [[NaN, 1], [1, 'x'], 'p', null, [95, 1]], closed: true } },
      { uid: 'shape2', type: 'u-d-c-c', lat: 1, lon: 1, shape: { radius: -5, minor: NaN, angle: Infinity, width: 'wide' } },
      { uid: 'shape3', type: 'u-d-c-c', lat: 1, lon: 1, shape: { radius: 1e300, width: -1, stroke: 'url(javascript:x)', fill: 12 } },
      { uid: 'shape4', type: 'u-d-f', lat: 1, lon: 1, shape: 'not a shape' },
      { uid: 'callsign', type: 'a-n-G', callsign: 'X'.repeat(10000), lat: ll.lat + 0.01, lon: ll.lon },
      { uid: 42, type: { no: 1 }, callsign: 7, lat: 2, lon: 2 },
    ];
    const points = [];
    for (let i = 0; i < 2000; i++) points.push([10 + Math.sin(i / 50) * 0.2, 10.1 + i / 4000]);
    bad.push({ uid: 'big', type: 'u-d-f', lat: 10, lon: 10, shape: { points, closed: true, fill: 'rgba(0,0,255,0.3)' } });
    for (const item of bad) m.upsert(item);
    m.setTracks({ a: { points: [{ lat: 'x' }, [NaN, 2], null] }, b: null, c: { points: 'none' } });
    m.setTracks(null);
    m.setItems('not a list');
    m.setItems(bad);
    m.select({ uid: 'ghost', lat: NaN });
    const t0 = performance.now();
    await window.nextFrame();
    await window.nextFrame();
    return { ms: performance.now() - t0, size: m.items.size, hit: m.hitTest(200.5, 150.5)?.uid ?? null, z: m.zoom };
  });
  // Of the 16, those without a uid are ignored; the others are kept as
  // given and drawn as far as they can be.
  assert.equal(result.size, 12);
  assert.equal(result.hit, 'course');
  assert.ok(result.ms < 2000, `the frame took ${result.ms} ms`);
  assert.equal(result.z, 8);
  assert.deepEqual(problems, []);
});

// ----- records from the real server -----

function cot(uid, type, lat, lon, detail) {
  const now = new Date().toISOString();
  const stale = new Date(Date.now() + 600000).toISOString();
  return (
    `<event version="2.0" uid="${uid}" type="${type}" how="h-e" time="${now}" start="${now}" stale="${stale}">` +
    `<point lat="${lat}" lon="${lon}" hae="0" ce="9" le="9"/><detail>${detail}</detail></event>`
  );
}

s.test('records of TAK clients from GET /api/cot/latest draw as a unit, a filled shape and a dashed route', async ({ newContext, server }) => {
  const sock = net.connect(server.ports.tcp, '127.0.0.1');
  await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
  try {
    // ARGB numbers as ATAK writes them: opaque red stroke, half-green fill,
    // opaque blue route.
    sock.write(cot('map-unit', 'a-h-G-U-C', 40.0, -105.0, '<contact callsign="Rover"/>'));
    const poly = [
      [40.1, -105.2],
      [40.1, -105.1],
      [40.0, -105.1],
      [40.0, -105.2],
    ];
    sock.write(
      cot(
        'map-poly',
        'u-d-f',
        40.05,
        -105.15,
        poly.map(([a, b]) => `<link point="${a},${b}"/>`).join('') +
          '<strokeColor value="-65536"/><fillColor value="-2147418368"/><strokeWeight value="3"/><contact callsign="Area"/>',
      ),
    );
    sock.write(
      cot(
        'map-route',
        'b-m-r',
        39.9,
        -105.3,
        '<link uid="r1" point="39.9,-105.3"/><link uid="r2" point="39.9,-104.9"/><strokeColor value="-16776961"/><contact callsign="Road"/>',
      ),
    );
    const { page } = await openMap(newContext, server, { w: 600, h: 400 });
    await page.waitForFunction(async () => {
      const list = await window.core.get('/api/cot/latest');
      return ['map-unit', 'map-poly', 'map-route'].every((u) => list.some((v) => v.uid === u && (u === 'map-unit' || v.shape)));
    }, null, { polling: 200, timeout: 20000 });
    const shapes = await page.evaluate(async () => {
      const list = await window.core.get('/api/cot/latest');
      window.map.setItems(list);
      window.map.fit();
      return list.filter((v) => v.shape).map((v) => [v.uid, v.shape]);
    });
    const poly2 = Object.fromEntries(shapes)['map-poly'];
    assert.equal(poly2.closed, true);
    assert.match(poly2.fill, /^rgba\(/);
    assert.equal(Object.fromEntries(shapes)['map-route'].route, true);
    const px = await mapShot(page);
    const at = async (lat, lon) => {
      const [x, y] = await screenOf(page, lat, lon);
      return px.at(x, y).slice(0, 3);
    };
    const bg = SUNKEN_LIGHT;
    assert.ok(near(await at(40.0, -105.0), rgb('#ef5b51')), 'a hostile diamond');
    const inside = await at(40.05, -105.15);
    assert.ok(near(inside, over([0, 255, 0], bg, 128 / 255), 3), `the filled polygon: ${inside}`);
    assert.ok(near(await at(40.1, -105.15), [255, 0, 0], 30), 'the polygon stroke');
    // The route: blue dashes along its line.
    const [x0, y0] = await screenOf(page, 39.9, -105.25);
    const [x1] = await screenOf(page, 39.9, -104.95);
    let on = 0;
    let off = 0;
    for (let x = x0; x < x1; x++) {
      const c = px.at(x, y0).slice(0, 3);
      if (near(c, [0, 0, 255], 60)) on++;
      else if (near(c, bg, 4)) off++;
    }
    assert.ok(on > 10 && off > 5, `a dashed blue route: ${on} on, ${off} off`);
  } finally {
    sock.destroy();
  }
});

s.test('fit shows every position, crosses the antimeridian the short way and caps the zoom', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 400, h: 300 });
  const cases = await page.evaluate(() => {
    const m = window.map;
    const run = (items) => {
      m.setItems(items);
      const ok = m.fit();
      const pts = [];
      for (const it of items) {
        if (!(it.lat === 0 && it.lon === 0)) pts.push(m.toScreen(it.lat, it.lon));
        for (const p of (it.shape && it.shape.points) || []) pts.push(m.toScreen(p[0], p[1]));
      }
      const xs = pts.map((p) => p.x);
      const ys = pts.map((p) => p.y);
      return {
        ok,
        zoom: m.zoom,
        lon: m.center.lon,
        box: pts.length ? [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)].map((v) => Math.round(v)) : null,
      };
    };
    return {
      empty: run([]),
      one: run([{ uid: 'a', type: 'a-f-G', lat: 48.1, lon: 11.5 }]),
      spread: run([
        { uid: 'a', type: 'a-f-G', lat: 48, lon: 11 },
        { uid: 'b', type: 'a-f-G', lat: 49, lon: 13 },
        { uid: 'z', type: 'a-f-G', lat: 0, lon: 0 },
      ]),
      dateline: run([
        { uid: 'a', type: 'a-f-G', lat: -17, lon: 178 },
        { uid: 'b', type: 'a-f-G', lat: -18, lon: -179 },
      ]),
      shape: run([
        { uid: 's', type: 'u-d-f', lat: 0, lon: 0, shape: { points: [[10, 179], [11, -179], [10, -178]], closed: true } },
      ]),
    };
  });
  assert.deepEqual(cases.empty, { ok: false, zoom: cases.empty.zoom, lon: cases.empty.lon, box: null });
  assert.equal(cases.one.ok, true);
  assert.equal(cases.one.zoom, 15, 'one position: the zoom is capped at 15');
  for (const k of ['spread', 'dateline', 'shape']) {
    const c = cases[k];
    assert.equal(c.ok, true, k);
    const [x0, x1, y0, y1] = c.box;
    assert.ok(x1 - x0 < 0.75 * 400 && y1 - y0 < 0.75 * 300, `${k}: the box ${c.box} fits`);
    assert.ok(x1 - x0 >= 0.75 * 400 / 2 - 1 || y1 - y0 >= 0.75 * 300 / 2 - 1, `${k}: the zoom ${c.zoom} is the largest that fits`);
    closeTo((x0 + x1) / 2, 200, 1, `${k}: centred across`);
    closeTo((y0 + y1) / 2, 150, 1, `${k}: centred down`);
  }
  assert.ok(Math.abs(Math.abs(cases.dateline.lon) - 180) < 2, `the dateline pair is centred near 180: ${cases.dateline.lon}`);
  assert.ok(cases.dateline.zoom > 5, `the dateline pair is seen close up, not across the world: ${cases.dateline.zoom}`);

  // A line across the antimeridian is drawn the short way.
  await page.evaluate(() => {
    const m = window.map;
    m.setItems([{ uid: 'l', type: 'u-d-f', lat: 0, lon: 0, shape: { points: [[0, 179], [0, -179]], stroke: 'rgba(255,0,0,1)', width: 4 } }]);
    m.setView(0, 180, 7);
  });
  const px = await mapShot(page);
  assert.ok(near(px.at(200, 150).slice(0, 3), [255, 0, 0], 10), `the line passes the centre: ${px.at(200, 150)}`);
});

s.test('a busy map reuses its drawn overlay, moves it with a drag and draws it afresh when the drag settles', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 400, h: 300 });
  // Enough items for the overlay to be kept: 450 far away, a hostile unit
  // at the centre, and a neutral one just beyond the left edge's margin.
  await page.evaluate(() => {
    const m = window.map;
    m.setView(0, 0, 6);
    const list = [];
    for (let i = 0; i < 450; i++) list.push({ uid: 'far' + i, type: 'a-f-G', lat: 60, lon: 100 + i / 10 });
    const c = m.toLatLon(200.5, 150.5);
    const l = m.toLatLon(-59.5, 150.5);
    list.push({ uid: 'centre', type: 'a-h-G', lat: c.lat, lon: c.lon });
    list.push({ uid: 'left', type: 'a-n-G', lat: l.lat, lon: l.lon });
    m.setItems(list);
    window.pixel = (x, y) => [...window.map.canvas.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)];
  });
  await nextFrame(page);
  const hostile = await page.evaluate(() => window.pixel(200, 150));
  assert.ok(hostile[0] > 200 && hostile[1] < 160, `the hostile unit is drawn at the centre: ${hostile}`);

  // A change of content shows on the next frame.
  const before = await page.evaluate(() => window.pixel(100, 100));
  await page.evaluate(() => {
    const ll = window.map.toLatLon(100.5, 100.5);
    window.map.upsert({ uid: 'new', type: 'a-h-G', lat: ll.lat, lon: ll.lon });
  });
  await nextFrame(page);
  assert.deepEqual(await page.evaluate(() => window.pixel(100, 100)), hostile, `the new unit shows (was ${before})`);

  // Dragged 100 pixels right: the centre unit follows at once; the one that
  // was beyond the edge appears once the drag settles.
  await page.mouse.move(150, 200);
  await page.mouse.down();
  await page.mouse.move(250, 200, { steps: 10 });
  await nextFrame(page);
  assert.deepEqual(await page.evaluate(() => window.pixel(300, 150)), hostile, 'the hostile unit moved with the drag');
  await page.mouse.up();
  await page.waitForFunction(() => {
    const [r, g, b] = window.pixel(40, 150);
    return g > 150 && r < 200 && b < 150; // the neutral unit's green
  });

  // What the map shows then is what a new map draws of the same items.
  const same = await page.evaluate(async () => {
    const m = window.map;
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:400px;width:400px;height:300px';
    document.body.append(box);
    const fresh = new window.M.TacMap(box, { tileUrl: window.core.session.tileUrl, center: m.center, zoom: m.zoom });
    fresh.setItems([...m.items.values()]);
    await window.nextFrame();
    await window.nextFrame();
    const a = m.canvas.getContext('2d').getImageData(0, 0, 400, 300).data;
    const b = fresh.canvas.getContext('2d').getImageData(0, 0, 400, 300).data;
    fresh.destroy();
    let off = 0;
    for (let i = 0; i < a.length; i++) if (Math.abs(a[i] - b[i]) > 2) off++;
    return off;
  });
  assert.equal(same, 0, 'the settled map matches a fresh one');

  // An emergency pulses over the kept overlay.
  const rings = await page.evaluate(async () => {
    const ll = window.map.toLatLon(120.5, 220.5);
    window.map.upsert({ uid: 'sos', type: 'b-a-o-tbl', lat: ll.lat, lon: ll.lon });
    const seen = new Set();
    for (let i = 0; i < 40 && seen.size < 3; i++) {
      await new Promise((r) => setTimeout(r, 60));
      seen.add(window.map.canvas.getContext('2d').getImageData(100, 200, 41, 41).data.join());
    }
    return seen.size;
  });
  assert.ok(rings >= 3, `the emergency's ring changes from frame to frame (${rings} looks)`);
});
