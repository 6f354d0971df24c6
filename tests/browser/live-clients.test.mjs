// The Connected and Devices pages against the real server: TAK-like
// clients over TCP (one of them speaking TAK protocol 1 after the
// negotiation), a WebSocket CoT client from python3-websockets, the
// administrator's disconnect and forget, what a plain user sees, and the
// KML download read by Python's xml.etree.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

import { suite } from './harness.mjs';
import { cot, takClient, until } from './takkit.mjs';

const s = suite({ config: { allowAnonymous: true } });
// Debian's Python, with python3-websockets (scripts/setup).
const PYTHON = '/usr/bin/python3';

const clients = [];
let wsClient = null;
after(() => {
  clients.forEach((c) => c.close());
  if (wsClient) wsClient.kill();
});

const TAKV = '<takv platform="ATAK-CIV" version="5.1" device="Pixel &lt;8&gt;" os="34"/>';

async function device(uid, callsign, { lat = 1, lon = 1, detail = TAKV + '<status battery="77"/><__group name="Cyan" role="Team Lead"/>' } = {}) {
  const c = await takClient(s.server);
  clients.push(c);
  c.send(cot({ uid, callsign, lat, lon, detail }));
  return c;
}

const apiClients = async () => (await s.server.api('GET', '/api/clients')).json();
const columnTexts = (page, i) => page.locator(`table tbody tr td:nth-child(${i})`).allTextContents();
const rowOf = (page, text) => page.locator('table tbody tr', { hasText: text });

// A WebSocket CoT client on the server's WebSocket port, in Python.
function startWebSocketClient(uid, callsign) {
  const script = `
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(sys.argv[2])
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass
asyncio.run(main())
`;
  const proc = spawn(PYTHON, ['-c', script, `ws://127.0.0.1:${s.server.ports.websocket}/`, cot({ uid, callsign, lat: 2, lon: 2 })], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  proc.on('exit', (code, signal) => {
    if (code && !signal) console.error(`the WebSocket client ended with ${code}: ${err}`);
  });
  return proc;
}

s.test('the empty lists', async ({ page }) => {
  await page.goto(s.server.url('/#/devices'));
  await page.locator('.empty', { hasText: 'No devices seen yet' }).waitFor();
  await page.goto(s.server.url('/#/clients'));
  await page.locator('.live-toolbar').waitFor();
  // The administrator sees the server's own connections, if any, but no device.
  const visible = (await apiClients()).filter((c) => !c.internal);
  assert.equal(visible.length, 0);
});

s.test('Connected: columns, kinds, TAK 1, filter, refresh and the 5-second reload', async ({ page }) => {
  await device('uid-alpha', '<b>Alpha</b>');
  const proto = await takClient(s.server);
  clients.push(proto);
  proto.send(cot({ uid: 'uid-proto', callsign: 'Proto', lat: 3, lon: 3, detail: TAKV }));
  proto.send(cot({ uid: 'uid-proto', type: 't-x-takp-q', lat: 0, lon: 0, detail: '<TakControl><TakRequest version="1"/></TakControl>' }));
  await proto.waitFor(/t-x-takp-r[^]*status="true"/);
  const quiet = await takClient(s.server);
  clients.push(quiet);
  wsClient = startWebSocketClient('uid-web', 'Webby');
  await until(async () => {
    const list = await apiClients();
    return ['<b>Alpha</b>', 'Proto', 'Webby'].every((n) => list.some((c) => c.info && c.info.callsign === n)) && list.filter((c) => c.kind === 'tcp').length === 3;
  }, 'the clients on the server');

  await page.goto(s.server.url('/#/clients'));
  await rowOf(page, 'Webby').waitFor();
  const heads = await page.locator('table thead th').allTextContents();
  assert.deepEqual(heads.map((x) => x.replace(/ [↑↓]$/, '')), ['Callsign', 'User', 'Connection', 'Address', 'Groups', 'Connected', 'In / out', 'Battery', '']);
  const alpha = rowOf(page, 'Alpha');
  assert.equal(await alpha.locator('td').first().locator('b').textContent(), '<b>Alpha</b>');
  assert.equal(await alpha.locator('td').first().locator('.faint').textContent(), 'ATAK-CIV 5.1');
  assert.equal(await alpha.locator('td:nth-child(3)').textContent(), 'TCP xml');
  assert.equal(await alpha.locator('td:nth-child(8)').textContent(), '77%');
  assert.match(await alpha.locator('td:nth-child(4) code').textContent(), /^127\.0\.0\.1:\d+$/);
  assert.match(await alpha.locator('td:nth-child(7)').textContent(), /^\d+ \/ \d+$/);
  assert.equal(await rowOf(page, 'Proto').locator('td:nth-child(3)').textContent(), 'TCP TAK 1');
  assert.match(await rowOf(page, 'Webby').locator('td:nth-child(3)').textContent(), /^WebSocket/);
  assert.equal(await rowOf(page, '(no position yet)').count(), 1);
  // Sorted by callsign.
  const names = (await columnTexts(page, 1)).map((x) => x.replace(/ATAK-CIV 5\.1$/, ''));
  const at = ['<b>Alpha</b>', 'Proto', 'Webby'].map((n) => names.indexOf(n));
  assert.ok(at[0] >= 0 && at[0] < at[1] && at[1] < at[2], names.join(', '));
  // Groups: anonymous devices are in the anonymous group.
  assert.match(await alpha.locator('td:nth-child(5)').textContent(), /__ANON__|—/);

  await page.locator('.live-filter').fill('  WEBBY ');
  await until(async () => (await page.locator('table tbody tr').count()) === 1, 'the filtered list');
  assert.equal(await page.locator('table tbody tr').count(), 1);
  await page.locator('.live-filter').fill('');

  const refreshed = page.waitForRequest((r) => r.url().endsWith('/api/clients'), { timeout: 3000 });
  await page.getByRole('button', { name: 'Refresh' }).click();
  await refreshed;
  // The periodic reload.
  await page.waitForRequest((r) => r.url().endsWith('/api/clients'), { timeout: 15000 });
});

s.test('Connected: an administrator disconnects; a plain user sees no Disconnect and no internal connection', async ({ page, newContext }) => {
  const victim = await device('uid-victim', 'Victim');
  await until(async () => (await apiClients()).some((c) => c.info && c.info.callsign === 'Victim'), 'Victim connected');
  const internal = (await apiClients()).filter((c) => c.internal);
  await page.goto(s.server.url('/#/clients'));
  await rowOf(page, 'Victim').waitFor();
  // Every connection for the administrator, internal ones without Disconnect.
  const all = await apiClients();
  assert.equal(await page.locator('table tbody tr').count(), all.length);
  assert.equal(await page.getByRole('button', { name: 'Disconnect' }).count(), all.length - internal.length);

  await s.server.addUser('plain', 'plain-pass-1', { groups: ['__ANON__'] });
  const ctx = await newContext({ user: 'plain', password: 'plain-pass-1' });
  const other = await ctx.newPage();
  await other.goto(s.server.url('/#/clients'));
  await rowOf(other, 'Victim').waitFor();
  assert.equal(await other.getByRole('button', { name: 'Disconnect' }).count(), 0);
  assert.equal((await other.locator('table thead th').allTextContents()).length, 8);
  const plainRows = await other.locator('table tbody tr').count();
  const seen = (await s.server.api('GET', '/api/clients', undefined, { user: 'plain', password: 'plain-pass-1' })).json();
  assert.equal(plainRows, seen.filter((c) => !c.internal).length);

  // A user who sees nobody gets the empty state.
  await s.server.addUser('lonely', 'lonely-pass-1', { groups: ['nobody-here'] });
  const lonely = await (await newContext({ user: 'lonely', password: 'lonely-pass-1' })).newPage();
  await lonely.goto(s.server.url('/#/clients'));
  await lonely.locator('.empty', { hasText: 'No devices connected' }).waitFor();
  assert.equal(await lonely.locator('.empty p').textContent(), 'Devices appear here as soon as they connect.');

  await rowOf(page, 'Victim').getByRole('button', { name: 'Disconnect' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Disconnect Victim?');
  assert.equal(await dialog.locator('.dialog-body').textContent(), 'The device can connect again unless you also remove its user.');
  await dialog.getByRole('button', { name: 'Disconnect' }).click();
  await victim.ended;
  await until(async () => (await rowOf(page, 'Victim').count()) === 0, 'the row gone');
});

s.test('Devices: columns, the map link, forget and the KML download', async ({ page, newContext }) => {
  await device('uid-dev-a', '<i>DevA</i>', { lat: 45, lon: 7 });
  const noPos = await takClient(s.server);
  clients.push(noPos);
  noPos.send(cot({ uid: 'uid-dev-b', callsign: 'DevB', lat: 0, lon: 0, detail: TAKV }));
  await until(async () => {
    const list = (await s.server.api('GET', '/api/devices')).json();
    return ['uid-dev-a', 'uid-dev-b'].every((u) => list.some((d) => d.uid === u));
  }, 'the devices on the server');
  await page.goto(s.server.url('/#/devices'));
  await rowOf(page, 'DevB').waitFor();
  const heads = (await page.locator('table thead th').allTextContents()).map((x) => x.replace(/ [↑↓]$/, ''));
  assert.deepEqual(heads, ['Callsign', 'User', 'App', 'Device', 'Team', 'Status', 'Last seen', '']);
  const a = rowOf(page, 'DevA');
  assert.equal(await a.locator('td b').first().textContent(), '<i>DevA</i>');
  assert.equal(await a.locator('td:nth-child(3)').textContent(), 'ATAK-CIV 5.1');
  assert.equal(await a.locator('td:nth-child(4)').textContent(), 'Pixel <8> · 34');
  assert.equal(await a.locator('td:nth-child(5)').textContent(), 'Cyan · Team Lead');
  assert.equal(await a.locator('td:nth-child(6)').textContent(), 'Connected');
  assert.equal(await a.locator('td:nth-child(6) .tag-ok').count(), 1);
  assert.equal(await a.getByRole('link', { name: 'Map' }).getAttribute('href'), '#/map?uid=uid-dev-a');
  assert.equal(await rowOf(page, 'DevB').getByRole('link', { name: 'Map' }).count(), 0);
  // Newest first.
  const seen = (await s.server.api('GET', '/api/devices')).json();
  const lastSeen = new Map(seen.map((d) => [d.callsign || d.uid, Date.parse(d.lastSeen)]));
  const shown = (await page.locator('table tbody tr td:first-child').allTextContents()).map((n) => lastSeen.get(n));
  assert.equal(shown.length, seen.length);
  assert.ok(shown.every((v, i) => i === 0 || shown[i - 1] >= v), 'newest first');

  // Disconnected once the device is gone.
  noPos.close();
  await until(async () => (await s.server.api('GET', '/api/devices')).json().some((d) => d.uid === 'uid-dev-b' && d.lastStatus === 'Disconnected'), 'DevB disconnected');
  await page.reload();
  await rowOf(page, 'DevB').locator('td:nth-child(6)', { hasText: 'Disconnected' }).waitFor();

  await page.locator('.live-filter').fill('pixel <8>');
  await until(async () => (await page.locator('table tbody tr').count()) === seen.filter((d) => JSON.stringify(d).toLowerCase().includes('pixel <8>')).length, 'filtered');
  await page.locator('.live-filter').fill('');

  // The KML of the last 24 hours parses.
  const link = page.getByRole('link', { name: 'Tracks as KML (24 h)' });
  assert.equal(await link.getAttribute('href'), '/api/kml?secago=86400');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kml-')), 'tracks.kml');
  await download.saveAs(file);
  const py = spawnSync(PYTHON, ['-c', 'import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); print(r.tag)', file], { encoding: 'utf8' });
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  assert.equal(py.status, 0, py.stderr);
  assert.equal(py.stdout.trim(), '{http://www.opengis.net/kml/2.2}kml');

  // A plain user has no Forget.
  const ctx = await newContext({ user: 'plain', password: 'plain-pass-1' });
  const other = await ctx.newPage();
  await other.goto(s.server.url('/#/devices'));
  await rowOf(other, 'DevA').waitFor();
  assert.equal(await other.getByRole('button', { name: 'Forget' }).count(), 0);

  // Forget: no question, the list reloads without it.
  const reloaded = page.waitForRequest((r) => r.url().endsWith('/api/devices') && r.method() === 'GET');
  await rowOf(page, 'DevB').getByRole('button', { name: 'Forget' }).click();
  await reloaded;
  await until(async () => (await rowOf(page, 'DevB').count()) === 0, 'DevB forgotten');
  assert.equal(await page.locator('.dialog').count(), 0);
  assert.ok(!(await s.server.api('GET', '/api/devices')).json().some((d) => d.uid === 'uid-dev-b'));
});
