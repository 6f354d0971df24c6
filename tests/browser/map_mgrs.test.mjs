// MGRS references of the dashboard's map (mgrs of static/map.js, run in the
// page), compared with GeographicLib's GeoConvert from Debian's
// geographiclib-tools at 1-metre precision: thousands of random points, the
// zone edges, the band limits, the Norway and Svalbard zones and both
// hemispheres.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

import { suite } from './harness.mjs';
import { openMap } from './mapkit.mjs';

const GEOCONVERT = '/usr/bin/GeoConvert';
const s = suite();

// GeoConvert -m over all points at once: one reference per line.
async function geoConvert(points, args = []) {
  const child = spawn(GEOCONVERT, ['-m', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const done = new Promise((resolve, reject) => {
    child.on('error', (e) => reject(new Error(`${GEOCONVERT} is missing (${e.message}): run scripts/setup`)));
    child.on('close', resolve);
  });
  child.stdin.end(points.map(([lat, lon]) => `${lat.toFixed(12)} ${lon.toFixed(12)}\n`).join(''));
  const code = await done;
  assert.equal(code, 0, `GeoConvert failed: ${err}`);
  const lines = out.trim().split('\n');
  assert.equal(lines.length, points.length, `GeoConvert gave ${lines.length} lines: ${err}`);
  return lines;
}

// "33X XG 15914 63320" and "33XXG1591463320" alike, zone in two digits.
const compact = (ref) => ref.replace(/\s+/g, '').replace(/^(\d)(?=[A-Z])/, '0$1');

// A reproducible sequence of numbers in 0..1.
function random(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 2 ** 32;
  };
}

s.test('mgrs agrees with GeoConvert on random points, zone edges, band limits and the Norway and Svalbard zones', async ({ newContext }) => {
  const { page } = await openMap(newContext, s.server, { w: 100, h: 100 });
  const next = random(89);
  const points = [];
  for (let i = 0; i < 4000; i++) points.push([-80 + next() * 164, -180 + next() * 360]);
  const eps = 1e-7;
  // Zone edges, at several latitudes of both hemispheres.
  for (let lon = -180; lon < 180; lon += 6) {
    for (const lat of [-79.5, -45.25, -0.5, 0, 0.5, 33.3, 60.1, 75.5, 83.9]) {
      points.push([lat, lon], [lat, lon + eps], [lat, lon - eps + (lon === -180 ? 360 : 0)]);
    }
  }
  // Band limits, at several longitudes.
  for (let lat = -80; lat <= 80; lat += 8) {
    for (const lon of [-177.5, -60.2, 0.3, 4.5, 10, 25, 38, 123.4, 179.99]) {
      points.push([lat, lon]);
      if (lat > -80) points.push([lat - eps, lon]);
      points.push([lat + eps, lon]);
    }
  }
  // South-western Norway and Svalbard, inside and at their edges.
  for (const lat of [56, 56 + eps, 60, 64 - eps, 64, 72 - eps, 72, 78, 83.99999]) {
    for (const lon of [0, 2.999999, 3, 5.5, 6, 8.999999, 9, 11.999999, 12, 20.999999, 21, 26, 32.999999, 33, 38, 41.999999, 42, 45]) {
      points.push([lat, lon]);
    }
  }
  const theirs = await geoConvert(points);
  const ours = await page.evaluate((pts) => pts.map(([a, b]) => window.M.mgrs(a, b)), points);
  const differ = [];
  for (let i = 0; i < points.length; i++) {
    assert.match(ours[i], /^\d{1,2}[C-X] [A-Z]{2} \d{5} \d{5}$/, `the form of ${ours[i]}`);
    if (compact(ours[i]) !== theirs[i]) differ.push(`${points[i].join(', ')}: ${ours[i]} but GeoConvert ${theirs[i]}`);
  }
  assert.deepEqual(differ.slice(0, 20), [], `${differ.length} of ${points.length} differ`);

  // Longitude 180 is the eastern edge of zone 60 (GeoConvert puts it into
  // zone 1 unless told the zone).
  const east = [
    [0, 180],
    [-45, 180],
    [70, 180],
    [83.5, 180],
    [-79.9, 180],
  ];
  const theirs60 = await geoConvert(east, ['-z', '60']);
  const ours60 = await page.evaluate((pts) => pts.map(([a, b]) => window.M.mgrs(a, b)), east);
  assert.deepEqual(ours60.map(compact), theirs60);

  // Outside the bands and no position at all.
  const edges = await page.evaluate(() =>
    [
      [85, 0],
      [84.0001, 10],
      [-80.0001, 10],
      [NaN, 0],
      [0, Infinity],
      [0, 181],
      ['10', '10'],
      [-80, 0],
      [84, 0],
    ].map(([a, b]) => window.M.mgrs(a, b)),
  );
  assert.deepEqual(edges.slice(0, 7), ['', '', '', '', '', '', '']);
  assert.match(edges[7], /^31C /, 'latitude -80 is band C');
  assert.match(edges[8], /^31X /, 'latitude 84 is still band X');
});
