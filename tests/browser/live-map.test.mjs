// The Map page of the Operations group against the real server: TAK-like
// clients over TCP publish positions, markers, shapes, emergencies, chats
// and deletions; the page shows them from GET /api/cot/latest and the live
// stream, keeps its view and base map in browser storage, and sends
// markers, repeats and deletions that the TCP clients receive. Tiles come
// from loopback tile servers only: no public base map is ever chosen.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { PNG } from 'pngjs';

import { suite } from './harness.mjs';
import { tileServer } from './mapkit.mjs';
import { cot, deletion, geoChat, httpRelay, takClient, until } from './takkit.mjs';

// The default template's path names OpenStreetMap (its tiles are 404s).
const tiles = await tileServer();
const layerTiles = await tileServer();
const TILE_URL = tiles.template('cors', '/openstreetmap/{z}/{x}/{y}.png');
const s = suite({ tileUrl: TILE_URL, config: { allowAnonymous: true } });

let client = null;
const clientOf = async () => (client ??= await takClient(s.server));

// The page's p-live.js as window.__live, for the checks that
// waitForFunction runs (synchronously) in the page.
async function mapReady(page) {
  await page.locator('.live-map canvas').waitFor();
  await page.evaluate(() => import('/assets/p-live.js').then((m) => void (window.__live = m)));
  await page.waitForFunction(() => !!window.__live.shownMap());
}

async function openMapPage(page, { hash = '#/map', base = s.server.url('/') } = {}) {
  await page.goto(base + hash);
  await mapReady(page);
}

const itemsOf = (page) => page.evaluate(() => import('/assets/p-live.js').then((m) => [...m.shownMap().items.keys()].sort()));
const itemOf = (page, uid) => page.evaluate((uid) => import('/assets/p-live.js').then((m) => m.shownMap().items.get(uid) || null), uid);
const viewOf = (page) =>
  page.evaluate(() =>
    import('/assets/p-live.js').then((m) => {
      const map = m.shownMap();
      return { ...map.center, z: map.zoom, tileUrl: map.tileUrl };
    }),
  );
const waitItem = (page, uid, present = true) =>
  page.waitForFunction(
    ([uid, present]) => !!window.__live.shownMap() && window.__live.shownMap().items.has(uid) === present,
    [uid, present],
    { timeout: 30000 },
  );
// Waits until the server holds uid in its latest events.
const serverHas = (uid) =>
  until(async () => (await s.server.api('GET', '/api/cot/latest')).json().some((v) => v.uid === uid), `${uid} on the server`);

s.test('an empty map: controls, the empty fit, zoom and the tracks toggle', async ({ page }) => {
  await openMapPage(page);
  assert.equal(await page.locator('.live-map-counts').textContent(), 'Units 0Markers 0Drawings 0');
  await page.getByRole('button', { name: 'Show everything' }).click();
  await page.locator('.toast', { hasText: 'Nothing on the map yet' }).waitFor();
  const z0 = (await viewOf(page)).z;
  await page.getByRole('button', { name: 'Zoom in' }).click();
  assert.equal((await viewOf(page)).z, z0 + 1);
  await page.getByRole('button', { name: 'Zoom out' }).click();
  await page.getByRole('button', { name: 'Zoom out' }).click();
  assert.equal((await viewOf(page)).z, z0 - 1);

  const asked = page.waitForRequest((r) => r.url().endsWith('/api/tracks?minutes=60'));
  await page.getByRole('button', { name: 'Tracks of the last hour' }).click();
  await asked;
  await page.locator('.toast', { hasText: 'Showing tracks of the last hour' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Tracks of the last hour' }).getAttribute('aria-pressed'), 'true');
  await page.getByRole('button', { name: 'Tracks of the last hour' }).click();
  assert.equal(await page.getByRole('button', { name: 'Tracks of the last hour' }).getAttribute('aria-pressed'), 'false');
  assert.equal(await page.evaluate(() => import('/assets/p-live.js').then((m) => Object.keys(m.shownMap().tracks).length)), 0);
});

s.test('what the map shows and counts, from the latest events and from the stream', async ({ page }) => {
  const c = await clientOf();
  const square = '<link point="1,1"/><link point="1,2"/><link point="2,2"/><link point="2,1"/><link point="1,1"/>';
  c.send(cot({ uid: 'unit-a', callsign: 'Alpha', lat: 10, lon: 20 }));
  c.send(cot({ uid: 'drawing-1', type: 'u-d-f', lat: 1, lon: 1, detail: square }));
  await serverHas('drawing-1');
  await openMapPage(page);
  assert.deepEqual(await itemsOf(page), ['drawing-1', 'unit-a']);

  // Live: a marker and an emergency are shown; an event without position,
  // a chat and a t- type are not; the last unit tells that all arrived.
  c.send(cot({ uid: 'marker-1', type: 'b-m-p-s-m', lat: 11, lon: 21, callsign: 'Spot' }));
  c.send(cot({ uid: 'alert-1', type: 'b-a-o-tbl', lat: 12, lon: 22, callsign: 'Alpha-Alert', detail: '<emergency type="911 Alert">Alpha</emergency>' }));
  c.send(cot({ uid: 'nowhere', type: 'a-f-G', lat: 0, lon: 0 }));
  c.send(geoChat({ from: 'unit-a', callsign: 'Alpha', text: 'hello' }));
  c.send(cot({ uid: 'task-1', type: 't-s', lat: 5, lon: 5 }));
  c.send(cot({ uid: 'unit-last', callsign: 'Last', lat: 13, lon: 23 }));
  await waitItem(page, 'unit-last');
  assert.deepEqual(await itemsOf(page), ['alert-1', 'drawing-1', 'marker-1', 'unit-a', 'unit-last']);
  await page.locator('.live-map-counts', { hasText: 'Emergencies 1' }).waitFor();
  assert.equal(await page.locator('.live-map-counts').textContent(), 'Units 2Markers 2Drawings 1Emergencies 1');
  const colours = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--bad)';
    document.body.append(probe);
    const bad = getComputedStyle(probe).color;
    probe.remove();
    return { bad, shown: getComputedStyle(document.querySelector('.live-map-counts .bad')).color };
  });
  assert.equal(colours.shown, colours.bad);

  // A stream update moves the unit.
  c.send(cot({ uid: 'unit-a', callsign: 'Alpha', lat: 10.5, lon: 20.5 }));
  await page.waitForFunction(() => window.__live.shownMap().items.get('unit-a').lat === 10.5);
});

s.test('the address names an item: zoom 15 on it with its panel, which follows the stream', async ({ page }) => {
  const c = await clientOf();
  c.send(cot({ uid: 'mover', callsign: 'Mover', lat: 40, lon: -70, remarks: 'first' }));
  await serverHas('mover');
  await openMapPage(page, { hash: '#/map?uid=mover' });
  await page.locator('.live-map-panel', { hasText: 'first' }).waitFor();
  const v = await viewOf(page);
  assert.deepEqual([v.lat, v.lon, v.z], [40, -70, 15]);
  assert.equal(await page.locator('.live-map-panel-head b').textContent(), 'Mover');
  c.send(cot({ uid: 'mover', callsign: 'Mover', lat: 40.001, lon: -70, remarks: 'second' }));
  await page.locator('.live-map-panel', { hasText: 'second' }).waitFor();
  assert.match(await page.locator('.live-map-panel').textContent(), /40\.00100° N/);
  await page.locator('.live-map-panel-head button').click();
  assert.equal(await page.locator('.live-map-panel').isHidden(), true);
});

s.test('stored views, garbage in storage and a uid naming nothing', async ({ context, page }) => {
  const c = await clientOf();
  c.send(cot({ uid: 'view-a', lat: -10, lon: 100 }));
  await serverHas('view-a');
  await context.addInitScript(() => {
    if (location.protocol !== 'http:' || sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('kt.map', JSON.stringify({ lat: 5, lon: 6, z: 7 }));
  });
  await openMapPage(page, { hash: '#/map?uid=nothing-by-that-name' });
  let v = await viewOf(page);
  assert.deepEqual([v.lat, v.lon, v.z], [5, 6, 7]);
  assert.equal(await page.locator('.live-map-panel').isHidden(), true);

  // Garbage: the map fits every item and the server's tiles are used.
  await page.evaluate(() => {
    localStorage.setItem('kt.map', '{"lat": "x"');
    localStorage.setItem('kt.maplayer', 'javascript:alert(1)');
  });
  await page.reload();
  await mapReady(page);
  await page.waitForFunction(() => window.__live.shownMap().items.size > 0);
  v = await viewOf(page);
  assert.equal(v.tileUrl, TILE_URL);
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.maplayer')), null);
  const fitted = await page.evaluate(() =>
    import('/assets/p-live.js').then((m) => {
      const map = m.shownMap();
      return [...map.items.values()].every((i) => {
        const p = map.toScreen(i.lat, i.lon);
        return p.x >= 0 && p.y >= 0 && p.x <= map.w && p.y <= map.h;
      });
    }),
  );
  assert.ok(fitted, 'every item is in view after the fit');
  // The fit was stored as the view.
  assert.ok(JSON.parse(await page.evaluate(() => localStorage.getItem('kt.map'))).z >= 1);
});

s.test('a burst of four deletions reloads the latest events once; a stale item goes', async ({ page }) => {
  const c = await clientOf();
  c.send(cot({ uid: 'doomed', lat: 30, lon: 30 }));
  await serverHas('doomed');
  const latest = [];
  page.on('requestfinished', (r) => {
    if (new URL(r.url()).pathname === '/api/cot/latest') latest.push(Date.now());
  });
  await openMapPage(page);
  // The first load and the resynchronisation after the stream opened, both
  // answered.
  await until(() => latest.length >= 2, 'the first loads');
  await waitItem(page, 'doomed');
  const before = latest.length;
  c.send(deletion('doomed') + deletion('doomed') + deletion('doomed') + deletion('doomed'));
  await waitItem(page, 'doomed', false);
  await until(() => latest.length > before, 'the reload');
  // A unit sent after the reload shows that the burst was handled whole.
  c.send(cot({ uid: 'after-burst', lat: 31, lon: 31 }));
  await waitItem(page, 'after-burst');
  assert.equal(latest.length - before, 1);

  // stale two seconds from now: gone within 5 + 10 seconds after that.
  c.send(cot({ uid: 'short-lived', lat: 32, lon: 32, stale: 2000 }));
  await waitItem(page, 'short-lived');
  await waitItem(page, 'short-lived', false);
  // An absent or unreadable stale time never expires.
  const kept = await page.evaluate(() => {
    const now = Date.parse('2026-06-01T12:00:00Z');
    const at = (ms) => new Date(now + ms).toISOString();
    return [undefined, '', '-5', 'soon', '0001-01-01T00:00:00Z', at(-4000), at(-6000)].map((stale) => window.__live.expired({ uid: 'x', stale }, now));
  });
  assert.deepEqual(kept, [false, false, false, false, false, false, true]);
});

function tinyPNG() {
  const png = new PNG({ width: 4, height: 3 });
  png.data.fill(200);
  return PNG.sync.write(png).toString('base64');
}

s.test('the selection panel: rows, literal markup, MEDEVAC, the image and copying', async ({ context, page }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.server.url('') });
  const c = await clientOf();
  const big = 'r'.repeat(100 * 1024);
  const markup = '<img src=x onerror=alert(1)><b>bold</b>';
  c.send(
    cot({
      uid: 'detail-1',
      callsign: markup,
      lat: 48.8584,
      lon: 2.2945,
      hae: 330.6,
      speed: 10,
      course: 90.4,
      remarks: markup + big,
      detail:
        `<__group name="&lt;i&gt;Cyan&lt;/i&gt;" role="Team Member"/>` +
        `<_medevac_ title="&lt;b&gt;casevac&lt;/b&gt;" urgent="1"/>` +
        `<image mime="image/png" type="EMBEDDED">${tinyPNG()}</image>`,
    }),
  );
  await serverHas('detail-1');
  await openMapPage(page, { hash: '#/map?uid=detail-1' });
  const panel = page.locator('.live-map-panel');
  await panel.locator('dt', { hasText: 'Speed' }).waitFor();
  const rows = await panel.locator('dl.kv').evaluate((dl) => {
    const out = {};
    const dts = [...dl.querySelectorAll('dt')];
    for (const dt of dts) out[dt.textContent] = dt.nextElementSibling.textContent;
    return out;
  });
  assert.equal(rows.Speed, '36.0 km/h');
  assert.equal(rows.Heading, '90°');
  assert.equal(rows.Altitude, '331 m');
  assert.equal(rows.Type, 'a-f-G-U-C');
  assert.match(rows.Position, /^48\.85840° N {2}2\.29450° E31U DQ \d{5} \d{5}$/);
  assert.equal(rows.Team, '<i>Cyan</i>');
  assert.equal(rows.title, '<b>casevac</b>');
  assert.equal(rows.urgent, '1');
  // The long remark is cut for the panel, its start shown as text.
  assert.equal(rows.Remarks, (markup + big).slice(0, 4000) + '…');
  assert.match(rows.From, /^tcp 127\.0\.0\.1/);
  for (const k of ['Updated', 'Stale']) assert.ok(rows[k], k);
  assert.equal(await page.locator('.live-map-panel-head b').textContent(), markup);
  assert.equal(await panel.locator('b, i, img:not(.live-map-image)').count(), 1); // the header's own <b>
  const img = panel.locator('img.live-map-image');
  assert.equal(await img.getAttribute('src'), '/api/cot/detail-1/image');
  await page.waitForFunction(() => document.querySelector('img.live-map-image').naturalWidth === 4);

  await panel.getByRole('button', { name: 'Copy position' }).click();
  await page.locator('.toast', { hasText: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '48.858400, 2.294500');
  const zoomed = page.evaluate(() => import('/assets/p-live.js').then((m) => m.shownMap().zoom));
  assert.equal(await zoomed, 15);

  // An item without image and with a stale time in the past: no image.
  await page.evaluate(() =>
    import('/assets/p-live.js').then((m) => {
      const map = m.shownMap();
      map.upsert({ uid: 'no-image', type: 'a-f-G', lat: 1, lon: 2, stale: '1999-01-01T00:00:00Z', time: '' });
    }),
  );
  await page.goto(s.server.url('/#/overview'));
  await openMapPage(page, { hash: '#/map?uid=unit-a' });
  await panel.locator('dt', { hasText: 'Type' }).waitFor();
  assert.equal(await panel.locator('img').count(), 0);
  for (const name of ['Repeat', 'Remove']) assert.equal(await panel.getByRole('button', { name }).count(), 1);
});

s.test('an administrator repeats and removes; a plain user sees neither button', async ({ page, newContext }) => {
  const c = await clientOf();
  c.send(cot({ uid: 'victim', callsign: 'Victim', lat: 20, lon: 20 }));
  await serverHas('victim');
  await openMapPage(page, { hash: '#/map?uid=victim' });
  const panel = page.locator('.live-map-panel');
  assert.equal(
    await panel.getByRole('button', { name: 'Repeat' }).getAttribute('title'),
    'Send it to every device that connects, until you stop it under Maintenance',
  );
  await panel.getByRole('button', { name: 'Repeat' }).click();
  await page.locator('.toast', { hasText: 'Repeated to every device that connects' }).waitFor();

  await s.server.addUser('plain', 'plain-password-1', { groups: ['__ANON__'] });
  const plain = await newContext({ user: 'plain', password: 'plain-password-1' });
  const other = await plain.newPage();
  await openMapPage(other, { hash: '#/map?uid=victim' });
  // The plain user sees the anonymous device's unit in its own groups.
  await other.locator('.live-map-panel dt', { hasText: 'Type' }).waitFor();
  assert.equal(await other.locator('.live-map-panel').getByRole('button', { name: 'Repeat' }).count(), 0);
  assert.equal(await other.locator('.live-map-panel').getByRole('button', { name: 'Remove' }).count(), 0);

  c.received = '';
  await panel.getByRole('button', { name: 'Remove' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Remove from the map?');
  assert.equal(await dialog.locator('.dialog-body').textContent(), 'A delete is sent to every connected device for Victim.');
  await dialog.getByRole('button', { name: 'Remove' }).click();
  await waitItem(page, 'victim', false);
  assert.equal(await panel.isHidden(), true);
  await c.waitFor(/type="t-x-d-d"[^]*uid="victim"/);
});

s.test('the context menu and dropping a marker that a TCP client receives', async ({ context, page }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.server.url('') });
  const c = await clientOf();
  await page.setViewportSize({ width: 1000, height: 700 });
  await openMapPage(page);
  const box = await page.locator('.live-map-canvas canvas').boundingBox();
  // The sign-in's toasts would take the clicks.
  await page.evaluate(() => document.querySelector('.toasts')?.remove());
  // Near the bottom right: the menu keeps 200 and 120 pixels from the edges.
  await page.mouse.click(box.x + box.width - 20, box.y + box.height - 40, { button: 'right' });
  const menu = page.locator('.live-map-menu');
  await menu.waitFor();
  const at = await menu.evaluate((m) => [parseFloat(m.style.left), parseFloat(m.style.top)]);
  const size = await page.evaluate(() => import('/assets/p-live.js').then((m) => [m.shownMap().w, m.shownMap().h]));
  assert.deepEqual(at, [size[0] - 200, size[1] - 120]);
  const caption = await menu.locator('.live-map-menu-caption').textContent();
  assert.match(caption, /^-?\d+\.\d{5}, -?\d+\.\d{5}$/);
  assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Drop a marker here', 'Copy coordinates', 'Show MGRS']);
  await menu.getByRole('menuitem', { name: 'Copy coordinates' }).click();
  assert.equal(await menu.isHidden(), true);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^-?\d+\.\d{6}, -?\d+\.\d{6}$/);
  assert.equal(Number(copied.split(', ')[0]).toFixed(5), caption.split(', ')[0]);

  // Pressing on the map closes the menu.
  await page.mouse.click(box.x + 300, box.y + 300, { button: 'right' });
  await menu.waitFor();
  await page.mouse.click(box.x + 200, box.y + 200);
  assert.equal(await menu.isHidden(), true);

  await page.mouse.click(box.x + 300, box.y + 300, { button: 'right' });
  const [lat, lon] = (await menu.locator('.live-map-menu-caption').textContent()).split(', ').map(Number);
  await menu.getByRole('menuitem', { name: 'Drop a marker here' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Drop a marker');
  assert.equal(await dialog.locator('input[name=name]').inputValue(), 'Marker');
  assert.deepEqual(await dialog.locator('select[name=kind] option').allTextContents(), ['Spot (point)', 'Friendly', 'Hostile', 'Neutral', 'Unknown']);
  assert.equal(await dialog.locator('input[name=minutes]').inputValue(), '1440');
  await dialog.locator('input[name=name]').fill('  <b>Rally</b>  ');
  await dialog.locator('select[name=kind]').selectOption('a-h-G');
  await dialog.locator('textarea[name=remarks]').fill('meet here');
  await dialog.locator('input[name=minutes]').fill('');
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/markers') && r.method() === 'POST');
  await dialog.getByRole('button', { name: 'Send to everyone' }).click();
  const body = (await posted).postDataJSON();
  assert.deepEqual(Object.keys(body).sort(), ['lat', 'lon', 'minutes', 'name', 'remarks', 'type']);
  assert.deepEqual([body.name, body.type, body.remarks, body.minutes], ['<b>Rally</b>', 'a-h-G', 'meet here', 1440]);
  assert.equal(body.lat.toFixed(5), lat.toFixed(5));
  assert.equal(body.lon.toFixed(5), lon.toFixed(5));
  await page.locator('.toast', { hasText: 'Marker sent' }).waitFor();
  await c.waitFor(/type="a-h-G"[^]*Rally/);
  // ... and it arrives on the map through the stream.
  await page.waitForFunction(() => [...window.__live.shownMap().items.values()].some((i) => i.callsign === '<b>Rally</b>'));

  // Show MGRS gives a toast with the reference.
  await page.mouse.click(box.x + 300, box.y + 300, { button: 'right' });
  await menu.getByRole('menuitem', { name: 'Show MGRS' }).click();
  await page.locator('.toast', { hasText: /^\d{1,2}[C-X] [A-Z]{2} \d{5} \d{5}$/ }).waitFor();

  // The palette's "Drop a marker" opens the map with the dialog.
  await page.goto(s.server.url('/#/overview'));
  await page.locator('.frame').waitFor();
  await page.keyboard.press('Control+k');
  await page.locator('.palette-input').fill('Drop a marker');
  await page.keyboard.press('Enter');
  await page.locator('.dialog h2', { hasText: 'Drop a marker' }).waitFor();
  assert.match(page.url(), /#\/map\?drop=1$/);
});

s.test('base maps: the options, the dialog, a server layer that survives a reload, and the wrap to the default', async ({ page }) => {
  const layer = layerTiles.template('cors', '/{$z}/{$x}/{$y}.png');
  const r = await s.server.api('POST', '/Marti/api/maplayers', { name: '<b>Local layer</b>', url: layer, type: 'MapTile', enabled: true });
  assert.ok(r.status < 300, `${r.status} ${r.text}`);
  // Neither is offered: one has no zoom, the other repeats the default.
  for (const [name, url] of [
    ['No zoom', layerTiles.origin + '/cors/tile.png'],
    ['Same as default', TILE_URL],
  ]) {
    await s.server.api('POST', '/Marti/api/maplayers', { name, url, type: 'MapTile', enabled: true });
  }
  const expected = layerTiles.template('cors');
  await openMapPage(page);
  assert.equal(await page.locator('.live-map-attr').textContent(), '© OpenStreetMap contributors');
  assert.equal(await page.locator('.live-map-attr a').getAttribute('rel'), 'noopener noreferrer');

  await page.getByRole('button', { name: 'Base map', exact: true }).click();
  const dialog = page.locator('.dialog');
  await dialog.locator('button', { hasText: 'Local layer' }).waitFor();
  const shown = await dialog.locator('.live-basemaps').evaluate((b) =>
    [...b.children].map((e) => (e.tagName === 'H4' ? '# ' + e.textContent : e.textContent + (e.classList.contains('btn-primary') ? ' *' : ''))),
  );
  const names = await page.evaluate(() => import('/assets/basemaps.js').then((b) => b.BASEMAPS.map((e) => [e.group, e.name])));
  const want = ['Server default *'];
  let group = null;
  for (const [g, n] of names) {
    if (g !== group) want.push('# ' + g);
    group = g;
    want.push(n);
  }
  want.push('# This server', '<b>Local layer</b>');
  assert.equal(names.length, 19);
  assert.deepEqual(shown, want);
  assert.equal(await dialog.locator('.dialog-foot').count(), 0);

  await dialog.locator('button', { hasText: 'Local layer' }).click();
  assert.equal(await dialog.count(), 0);
  assert.equal((await viewOf(page)).tileUrl, expected);
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.maplayer')), expected);
  assert.equal(await page.locator('.live-map-attr').textContent(), '127.0.0.1');
  await until(() => layerTiles.tiles('cors').length > 0, 'tiles of the server layer');

  await page.reload();
  await mapReady(page);
  assert.equal((await viewOf(page)).tileUrl, expected);

  // The last option wraps to the first.
  await page.getByRole('button', { name: 'Next base map' }).click();
  await page.locator('.toast', { hasText: 'Server default' }).waitFor();
  assert.equal((await viewOf(page)).tileUrl, TILE_URL);
  assert.equal(await page.evaluate(() => localStorage.getItem('kt.maplayer')), null);

  // The list's own attributions, and a host name for anything else.
  const attrs = await page.evaluate(() =>
    Promise.all([import('/assets/p-live.js'), import('/assets/basemaps.js')]).then(([m, b]) => ({
      list: b.BASEMAPS.every((e) => m.attribution(e.url).text === e.attr.text && m.attribution(e.url).href === e.attr.href),
      other: m.attribution('http://tiles.example.org:8080/{z}/{x}/{y}.png').host,
      options: m.baseMapOptions('', [{ name: 'x', url: '' }, { name: 'y', url: 'http://a/{$z}/{$x}/{$y}' }]).map((o) => o.url).slice(-1),
    })),
  );
  assert.deepEqual(attrs, { list: true, other: 'tiles.example.org', options: ['http://a/{z}/{x}/{y}'] });
});

s.test('a gap in the stream: the map matches the server again after it reopens', async ({ page }) => {
  const c = await clientOf();
  c.send(cot({ uid: 'gap-move', lat: 50, lon: 50 }) + cot({ uid: 'gap-gone', lat: 51, lon: 51 }));
  await serverHas('gap-gone');
  const relay = await httpRelay(s.server);
  try {
    const opened = [];
    page.on('websocket', (ws) => ws.url().endsWith('/api/stream') && opened.push(ws));
    await openMapPage(page, { base: relay.url('/') });
    await waitItem(page, 'gap-gone');
    await until(() => opened.length === 1, 'the stream');
    relay.cut();
    await opened[0].waitForEvent('close');
    c.send(cot({ uid: 'gap-move', lat: 50.5, lon: 50.5 }) + deletion('gap-gone') + cot({ uid: 'gap-new', lat: 52, lon: 52 }));
    await until(async () => !(await s.server.api('GET', '/api/cot/latest')).json().some((v) => v.uid === 'gap-gone'), 'the deletion on the server');
    await serverHas('gap-new');
    await relay.restore();
    await waitItem(page, 'gap-gone', false);
    await waitItem(page, 'gap-new');
    const latest = (await s.server.api('GET', '/api/cot/latest')).json().find((v) => v.uid === 'gap-move');
    await page.waitForFunction(() => window.__live.shownMap().items.get('gap-move').lat === 50.5, null, { timeout: 30000 });
    assert.equal((await itemOf(page, 'gap-move')).lat, 50.5, JSON.stringify(latest));
  } finally {
    await relay.close();
  }
});

s.test('a flood of 5,000 events in a second leaves the page responsive', async ({ page }) => {
  const c = await clientOf();
  await openMapPage(page);
  await page.evaluate(() => {
    window.__gaps = { last: performance.now(), max: 0 };
    const tick = () => {
      const now = performance.now();
      window.__gaps.max = Math.max(window.__gaps.max, now - window.__gaps.last);
      window.__gaps.last = now;
      window.__gaps.raf = requestAnimationFrame(tick);
    };
    tick();
  });
  let burst = '';
  for (let i = 0; i < 5000; i++) burst += cot({ uid: `flood-${i}`, lat: 10 + (i % 100) / 10, lon: 10 + Math.floor(i / 100) / 10 });
  c.send(burst);
  // The stream may drop events of the flood; the last one is sent until
  // it arrives.
  await until(async () => {
    c.send(cot({ uid: 'flood-end', lat: 9, lon: 9 }));
    return (await itemsOf(page)).includes('flood-end');
  }, 'the end of the flood', 60000);
  const gap = await page.evaluate(() => (cancelAnimationFrame(window.__gaps.raf), window.__gaps.max));
  // No frame waited more than a few seconds on the page's own work.
  assert.ok(gap < 5000, `the longest frame gap was ${gap} ms`);
  assert.ok((await itemsOf(page)).filter((u) => u.startsWith('flood-')).length > 100);
});

s.test('leaving the page closes the stream and destroys the map', async ({ page }) => {
  const sockets = [];
  page.on('websocket', (ws) => ws.url().endsWith('/api/stream') && sockets.push(ws));
  await openMapPage(page);
  await until(() => sockets.length === 1, 'the stream');
  const closed = sockets[0].waitForEvent('close');
  await page.evaluate(() => (location.hash = '#/devices'));
  await closed;
  assert.equal(await page.evaluate(() => import('/assets/p-live.js').then((m) => m.shownMap())), null);
});

after(async () => {
  if (client) client.close();
  await tiles.close();
  await layerTiles.close();
});
