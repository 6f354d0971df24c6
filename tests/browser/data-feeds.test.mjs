// The Data feeds page: the built-in online feed cards against a loopback
// stand-in of the ADS-B service, the Meshtastic card, the catalogue table,
// the add and edit dialog and what a saved feed then does: a TCP input
// takes CoT, an OsmAnd receiver keeps its password through a rename, and a
// feed added meanwhile through the TAK API survives an edit on the page.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after } from 'node:test';
import { freePorts, suite } from './harness.mjs';
import { TakClient, clientListed, cot, openPage, until } from './datakit.mjs';

// The ADS-B service played on loopback: aircraft JSON, or 500 in mode "fail".
const adsb = { mode: 'ok', hits: 0 };
const adsbServer = http.createServer((req, res) => {
  adsb.hits++;
  if (adsb.mode === 'fail') {
    res.writeHead(500, { 'Content-Type': 'text/plain' });
    return res.end('stand-in failure');
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(
    JSON.stringify({
      ac: [
        { hex: 'abc123', flight: 'TEST1   ', lat: 52.11, lon: 5.21, alt_baro: 12000, gs: 300, track: 90, category: 'A3' },
        { hex: 'def456', flight: 'TEST2   ', lat: 52.12, lon: 5.22, alt_baro: 8000, gs: 250, track: 180, category: 'A1' },
      ],
      now: Date.now() / 1000,
    }),
  );
});
await new Promise((resolve) => adsbServer.listen(0, '127.0.0.1', resolve));
after(() => {
  adsbServer.closeAllConnections();
  adsbServer.close();
});

const s = suite({
  config: {
    feeds: { adsb: { enabled: true, url: `http://127.0.0.1:${adsbServer.address().port}/v2/point`, lat: 52.1, lon: 5.2, intervalSec: 5 } },
  },
});

const row = (page, text) => page.locator('.card', { hasText: 'Add a data feed' }).locator('.table tbody tr', { hasText: text });
const toast = (page, text) => page.locator('.toast', { hasText: text });

async function settings(server) {
  return (await server.api('GET', '/api/settings')).json();
}

const refuses = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(false);
    });
    c.once('error', () => resolve(true));
  });

s.test('the four loads go together; the ADS-B card goes On with objects, then Error on a 500', async ({ page, server }) => {
  const loads = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (['/api/settings', '/api/feeds', '/api/datafeeds', '/api/meshtastic'].includes(p)) loads.push(p);
  });
  // Each of the four is asked before any one is answered.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/datafeeds', async (route) => {
    await held;
    await route.fallback();
  });
  await openPage(page, server, 'feeds', 'Data feeds');
  await until(() => loads.length >= 4, 'the four loads');
  assert.deepEqual([...loads].sort(), ['/api/datafeeds', '/api/feeds', '/api/meshtastic', '/api/settings']);
  release();
  await page.unroute('**/api/datafeeds');

  await until(async () => ((await server.api('GET', '/api/feeds')).json().find((f) => f.name === 'adsb') || {}).items >= 2, 'the ADS-B poll');
  await page.reload();
  const card = page.locator('.card', { hasText: 'Aircraft (ADS-B exchange)' });
  await card.waitFor();
  await card.locator('.tag-ok', { hasText: 'On' }).waitFor();
  assert.deepEqual(await card.locator('dt').allTextContents(), ['State', 'Objects', 'Last update']);
  assert.match(await card.locator('dd').nth(1).textContent(), /^2$/);
  assert.equal(await card.getByRole('link', { name: 'Settings' }).getAttribute('href'), '#/settings?s=feeds');
  const ais = page.locator('.card', { hasText: 'Ships (AISHub)' });
  await ais.locator('.tag', { hasText: 'Off' }).waitFor();

  adsb.mode = 'fail';
  try {
    await until(async () => ((await server.api('GET', '/api/feeds')).json().find((f) => f.name === 'adsb') || {}).error, 'the failing poll', 40000);
    const err = (await server.api('GET', '/api/feeds')).json().find((f) => f.name === 'adsb').error;
    await page.reload();
    await card.locator('.tag-bad', { hasText: 'Error' }).waitFor();
    assert.equal(await card.locator('.tag-bad .tag-dot').count(), 1);
    assert.equal((await card.locator('dd .bad').textContent()).trim(), err);
  } finally {
    adsb.mode = 'ok';
  }
});

s.test('the Meshtastic card, and a failed Meshtastic status leaves it out while the rest shows', async ({ page, server }) => {
  const r = await server.api('GET', '/api/meshtastic');
  assert.equal(r.status, 200, r.text);
  const mesh = r.json();
  await openPage(page, server, 'feeds', 'Data feeds');
  const card = page.locator('.card', { hasText: 'Meshtastic' }).filter({ has: page.locator('dt', { hasText: 'Nodes' }) });
  await card.waitFor();
  assert.deepEqual(await card.locator('dt').allTextContents(), ['State', 'Nodes', 'MQTT', 'Packets']);
  await card.locator('.tag', { hasText: mesh.enabled ? 'On' : 'Off' }).waitFor();
  assert.equal((await card.locator('dd').nth(3).textContent()).trim(), `${mesh.packetsIn || 0} / ${mesh.packetsOut || 0}`);
  assert.equal(await card.getByRole('link', { name: 'Settings' }).getAttribute('href'), '#/settings?s=meshtastic');

  await page.route('**/api/meshtastic', (route) => route.abort(), { times: 1 });
  await page.reload();
  await page.locator('.card', { hasText: 'Aircraft (ADS-B exchange)' }).waitFor();
  await page.locator('.card', { hasText: 'Add a data feed' }).waitFor();
  assert.equal(await card.count(), 0);
  assert.equal(await page.locator('.card', { hasText: 'Mesh nodes' }).count(), 0);
  assert.equal(await page.locator('.toast-bad').count(), 0);
});

s.test('the catalogue table, the dialog defaults, and a TCP feed saved on the page takes CoT', async ({ page, server }) => {
  await openPage(page, server, 'feeds', 'Data feeds');
  const feedsCard = page.locator('.card', { hasText: 'Add a data feed' });
  await feedsCard.waitFor();
  const catalogue = (await server.api('GET', '/api/datafeeds')).json();
  if (!catalogue.length) {
    await feedsCard.locator('.empty', { hasText: 'No data feeds' }).waitFor();
    assert.match(await feedsCard.textContent(), /Add receivers, trackers and CoT inputs here\./);
  } else {
    // The built-in entries: no configured match, no Edit or Delete.
    for (const c of catalogue) {
      const r = row(page, c.name);
      await r.locator('.tag', { hasText: 'Built in' }).waitFor();
      assert.equal(await r.getByRole('button', { name: 'Edit' }).count(), 0);
    }
  }

  await feedsCard.getByRole('button', { name: 'Add a data feed' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Add a data feed');
  const options = await dialog.getByLabel('Source').locator('option').evaluateAll((os) => os.map((o) => `${o.value}=${o.textContent}`));
  assert.deepEqual(options, [
    'tcp=TCP input (CoT)',
    'tls=TLS input (CoT, client certificates)',
    'udp=UDP input (CoT)',
    'mcast=Multicast input (CoT)',
    'sbs=ADS-B receiver, BaseStation port 30003',
    'dump1090=ADS-B receiver, aircraft.json URL',
    'ais=AIS receiver (NMEA over UDP or TCP)',
    'osmand=Traccar Client phones (OsmAnd protocol)',
    'traccar=Traccar server',
  ]);
  assert.equal(await dialog.getByLabel('Source').inputValue(), 'tcp');
  assert.equal(await dialog.locator('label.check', { hasText: /^On/ }).locator('input').isChecked(), true);
  assert.equal(await dialog.locator('label.check', { hasText: 'Keep in history' }).locator('input').isChecked(), true);
  assert.equal(await dialog.locator('label.check', { hasText: 'Send to clients that sync data feeds' }).locator('input').isChecked(), false);
  assert.deepEqual(await dialog.locator('.group-picker label:has(input:checked)').allTextContents(), ['Everyone (__ANON__)']);

  // A port out of range is refused by the form.
  const [port] = await freePorts(1);
  await dialog.getByLabel('Name', { exact: true }).fill('  Rover <in>  ');
  await dialog.getByRole('spinbutton', { name: /^Port/ }).fill('70000');
  await dialog.getByRole('button', { name: 'Save' }).click();
  assert.equal(await dialog.getByRole('spinbutton', { name: /^Port/ }).evaluate((el) => el.validity.rangeOverflow), true);
  assert.equal(await dialog.count(), 1);
  await dialog.getByRole('spinbutton', { name: /^Port/ }).fill(String(port));
  await dialog.getByRole('button', { name: 'Save' }).click();
  await toast(page, /^Saved/).waitFor();
  await dialog.waitFor({ state: 'detached' });

  const stored = (await settings(server)).dataFeeds.find((f) => f.name === 'Rover <in>');
  assert.ok(stored && stored.uuid, JSON.stringify((await settings(server)).dataFeeds));
  assert.equal(stored.protocol, 'tcp');
  assert.equal(stored.port, port);
  assert.equal(stored.enabled, true);
  assert.equal(stored.archive, true);
  assert.equal(stored.sync, false);
  assert.deepEqual(stored.groups, ['__ANON__']);
  const r = row(page, 'Rover <in>');
  await r.waitFor();
  assert.equal(await r.locator('b').textContent(), 'Rover <in>');
  await r.getByRole('button', { name: 'Edit' }).waitFor();
  assert.match(await r.textContent(), /Yes/);

  // CoT sent to the feed's port reaches a connected client.
  const watcher = await new TakClient(server.ports.tcp, { uid: 'ANDROID-watch', callsign: 'Watcher' }).connect();
  try {
    await clientListed(server, 'ANDROID-watch');
    await until(async () => !(await refuses(port)), 'the feed port to listen');
    const input = net.connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => input.once('connect', resolve).once('error', reject));
    input.write(cot('feed-unit-1', 'a-h-G', 40.5, -104.5, '<contact callsign="FeedUnit"/>'));
    await watcher.waitFor(/uid="feed-unit-1"/, 'the feed event at the watcher');
    input.destroy();
  } finally {
    watcher.close();
  }

  // Delete asks, then the port closes.
  await r.getByRole('button', { name: 'Delete' }).click();
  const confirm = page.locator('.dialog');
  assert.equal(await confirm.locator('h2').textContent(), 'Delete Rover <in>?');
  assert.match(await confirm.textContent(), /Its port closes after a restart\./);
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await r.waitFor({ state: 'detached' });
  assert.ok(!(await settings(server)).dataFeeds.some((f) => f.name === 'Rover <in>'));
  await until(() => refuses(port), 'the feed port to close');
});

s.test('an edit keeps uuid and uncontrolled fields, the masked password, and a feed added meanwhile', async ({ page, server }) => {
  const [port] = await freePorts(1);
  const cfg = await settings(server);
  const list = [...(cfg.dataFeeds || []), { uuid: 'phones-feed-1', name: 'phones', protocol: 'osmand', port, password: 'ph0ne-key', iface: '127.0.0.1', groups: ['__ANON__'], enabled: true, archive: true, tags: ['t1'] }];
  const put = await server.api('PUT', '/api/settings', { dataFeeds: list });
  assert.equal(put.status, 200, put.text);
  const before = (await settings(server)).dataFeeds.find((f) => f.name === 'phones');
  assert.equal(before.password, '********');

  await openPage(page, server, 'feeds', 'Data feeds');
  const r = row(page, 'phones');
  await r.waitFor();
  // Meanwhile a feed arrives through the TAK data feed API.
  const api = await server.api('POST', '/Marti/api/datafeeds', { name: 'from-api', type: 'Streaming', protocol: 'tcp', port: 0, groups: ['__ANON__'] });
  assert.equal(api.status, 200, api.text);

  await r.getByRole('button', { name: 'Edit' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Edit phones');
  assert.equal(await dialog.getByLabel('Password or key').inputValue(), '********');
  assert.equal(await dialog.getByLabel('Source').inputValue(), 'osmand');
  await dialog.getByLabel('Name', { exact: true }).fill('phones renamed');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await toast(page, /^Saved/).waitFor();
  await row(page, 'phones renamed').waitFor();

  const after = (await settings(server)).dataFeeds;
  const edited = after.find((f) => f.uuid === before.uuid);
  assert.equal(edited.name, 'phones renamed');
  assert.equal(edited.iface, '127.0.0.1');
  assert.deepEqual(edited.tags, ['t1']);
  assert.ok(after.some((f) => f.name === 'from-api'), 'the feed added through the TAK API survives');
  await row(page, 'from-api').waitFor();

  // The stored key still opens the receiver.
  await until(async () => !(await refuses(port)), 'the OsmAnd port to listen');
  const wrong = await fetch(`http://127.0.0.1:${port}/?id=dev9&lat=52.1&lon=5.2&key=nope`);
  assert.notEqual(wrong.status, 200);
  // The rename restarts the receiver; once it answers, it takes the key.
  // Beside other browser tests the restart can take long: a minute at most.
  await until(async () => (await fetch(`http://127.0.0.1:${port}/?id=dev9&lat=52.1&lon=5.2&key=ph0ne-key`)).status === 200, 'the stored key to be taken', 60000);
});

s.test('saving says when a restart is needed', async ({ page, server }) => {
  // The answer the server gives for a change it applies only on a restart.
  await openPage(page, server, 'feeds', 'Data feeds');
  await page.route('**/api/settings', async (route) => {
    if (route.request().method() !== 'PUT') return route.fallback();
    const res = await route.fetch();
    const body = await res.json();
    // The server asks for a restart only for changes outside the data feeds:
    // this answer is the one it gives then.
    await route.fulfill({ response: res, json: { ...body, restartRequired: true } });
  });
  await page.locator('.card', { hasText: 'Add a data feed' }).getByRole('button', { name: 'Add a data feed' }).click();
  const dialog = page.locator('.dialog');
  await dialog.getByLabel('Name', { exact: true }).fill('restart-one');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-warn', { hasText: 'Saved. Restart the server to apply.' }).waitFor();
});
