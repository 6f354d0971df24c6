// The Overview page against the real server: a server link to a loopback
// port where nothing listens, the ADS-B feed pointed at a loopback
// stand-in, an emergency from a TAK-like TCP client, the tiles and cards
// for an administrator and a plain user, and the 10-second reload on the
// page's own clock.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { after } from 'node:test';

import { freePorts, suite } from './harness.mjs';
import { cot, takClient, until } from './takkit.mjs';

// The outside ADS-B service, on loopback: no aircraft.
const adsb = http.createServer((req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ac":[],"total":0}'));
await new Promise((resolve) => adsb.listen(0, '127.0.0.1', resolve));
const [nowhere] = await freePorts(1);

const s = suite({
  config: {
    name: 'Ops <Server>',
    allowAnonymous: true,
    peers: [{ name: 'far <link>', url: `tcp://127.0.0.1:${nowhere}`, enabled: true }],
    feeds: { adsb: { enabled: true, url: `http://127.0.0.1:${adsb.address().port}/v2/point`, lat: 1, lon: 1, intervalSec: 3600 } },
  },
});

let client = null;
after(async () => {
  if (client) client.close();
  adsb.closeAllConnections();
  await new Promise((resolve) => adsb.close(resolve));
});

// Label and value pairs of a card's kv list.
async function rowsOf(card) {
  return card.locator('dl.kv').evaluate((dl) => {
    const out = {};
    for (const dt of dl.querySelectorAll('dt')) out[dt.textContent] = dt.nextElementSibling.textContent;
    return out;
  });
}
const cardOf = (page, title) => page.locator('section.card', { has: page.locator('.card-head h3').getByText(title, { exact: true }) });

s.test('an administrator: emergency, tiles, connection help, server, links and federation', async ({ page }) => {
  client = await takClient(s.server);
  client.send(cot({ uid: 'unit-1', callsign: 'Alpha', lat: 1, lon: 2 }));
  client.send(
    cot({ uid: 'unit-1-9-1-1', type: 'b-a-o-tbl', callsign: 'Alpha <Alert>', lat: 1, lon: 2, detail: '<emergency type="911 Alert">Alpha</emergency>' }),
  );
  await until(async () => (await s.server.api('GET', '/api/emergencies')).json().length === 1, 'the emergency');
  await until(async () => (await s.server.api('GET', '/api/status')).json().clients === 1, 'the client counted');

  await page.goto(s.server.url('/#/overview'));
  const note = page.locator('.live-emergency');
  await note.waitFor();
  assert.equal(await note.locator('b').first().textContent(), 'Active emergency');
  assert.match(await note.locator('p').textContent(), /^Alpha <Alert> · b-a-o-tbl · just now Show on map$/);
  assert.equal(await note.getByRole('link', { name: 'Show on map' }).getAttribute('href'), '#/map?uid=unit-1-9-1-1');
  assert.equal(await page.locator('.top-actions a.btn-primary').textContent(), 'Connect a device');
  assert.equal(await page.locator('.top-actions a.btn-primary').getAttribute('href'), '#/connect');

  const status = (await s.server.api('GET', '/api/status')).json();
  const tiles = await page.locator('.live-stats .stat').evaluateAll((els) =>
    els.map((e) => [e.tagName, e.getAttribute('href'), ...[...e.children].map((c) => c.textContent)]),
  );
  assert.deepEqual(tiles[0], ['A', '#/clients', 'Connected', '1', 'TCP 1']);
  assert.deepEqual(tiles[1].slice(0, 3), ['A', '#/users', 'Users']);
  assert.match(tiles[1][4], /^Devices seen: \d+$/);
  assert.deepEqual(tiles[2].slice(0, 3), ['DIV', null, 'Messages routed']);
  assert.match(tiles[2][4], /^Delivered: [\d,]+$/);
  assert.deepEqual([tiles[3][2], tiles[3][4]], ['Up for', `Version ${status.version}`]);

  const connect = (await s.server.api('GET', '/api/connect')).json();
  const help = cardOf(page, 'How devices connect');
  assert.equal(await help.locator('.card-head a').textContent(), 'QR codes');
  const rows = await rowsOf(help);
  const { ports } = s.server;
  assert.deepEqual(Object.keys(rows), ['PELTORAN', 'ATAK, WinTAK, iTAK', 'Plain TCP', 'Packages and enrollment', 'CA fingerprint']);
  assert.equal(rows.PELTORAN, connect.websocketUrl + 'Copy');
  assert.equal(rows['ATAK, WinTAK, iTAK'], `127.0.0.1:${ports.tls}Copy · SSL`);
  assert.equal(rows['Plain TCP'], `127.0.0.1:${ports.tcp}Copy · TCP`);
  assert.equal(rows['Packages and enrollment'], connect.enrollUrl + 'Copy');
  assert.equal(rows['CA fingerprint'], connect.caFingerprint);
  assert.deepEqual(await help.locator('.copybox code').allTextContents(), [
    connect.websocketUrl,
    `127.0.0.1:${ports.tls}`,
    `127.0.0.1:${ports.tcp}`,
    connect.enrollUrl,
  ]);
  assert.equal(await help.locator('dd > code').count(), 1);
  // An IPv6 host goes in brackets.
  assert.deepEqual(
    await page.evaluate(() => import('/assets/p-live.js').then((m) => [m.hostPort('::1', 8089), m.hostPort('[::1]', 8089), m.hostPort('a.b', 1)])),
    ['[::1]:8089', '[::1]:8089', 'a.b:1'],
  );

  const server = await rowsOf(cardOf(page, 'Server'));
  assert.equal(server.Name, 'Ops <Server>');
  assert.equal(server.Address, '127.0.0.1');
  assert.equal(server.Version, `${status.version} · ${status.os}/${status.arch}`);
  assert.ok(server.History.endsWith(status.historyDays === 1 ? ' · 1 day' : ` · ${status.historyDays} days`), server.History);
  assert.match(server['Server certificate'], /^valid until /);
  assert.equal(server['Data folder'], status.dataDir);
  for (const k of ['Started', 'Memory', 'Files']) assert.ok(server[k] && server[k] !== '—', k);

  const links = cardOf(page, 'Server links');
  assert.equal(await links.locator('.card-head a').getAttribute('href'), '#/links');
  const row = links.locator('tbody tr');
  await until(async () => (await row.count()) === 1, 'the link row');
  assert.equal(await row.locator('td').first().textContent(), 'far <link>');
  const peer = (await s.server.api('GET', '/api/status')).json().peers[0];
  const tagClass = await row.locator('td:nth-child(2) .tag').getAttribute('class');
  assert.match(tagClass, peer.state === 'connected' ? /tag-ok/ : peer.error ? /tag-(bad|warn)/ : /tag-warn/);
  assert.equal(await row.locator('td:nth-child(2) .tag-dot').count(), 1);

  const fed = cardOf(page, 'Federation');
  assert.equal(await fed.locator('.card-head a').getAttribute('href'), '#/federation');
  assert.deepEqual(await rowsOf(fed), { Status: 'Off', Federates: '0', 'Data feeds': 'ADSB', Meshtastic: 'Off' });
});

s.test('a plain user: no link to users, no data folder, no links or federation cards', async ({ newContext }) => {
  await s.server.addUser('plain', 'plain-pass-1', { groups: ['__ANON__'] });
  const page = await (await newContext({ user: 'plain', password: 'plain-pass-1' })).newPage();
  await page.goto(s.server.url('/#/overview'));
  await cardOf(page, 'Server').waitFor();
  assert.equal(await page.locator('.live-stats .stat').nth(1).evaluate((e) => e.tagName), 'DIV');
  assert.equal((await rowsOf(cardOf(page, 'Server')))['Data folder'], undefined);
  assert.equal(await cardOf(page, 'Server links').count(), 0);
  assert.equal(await cardOf(page, 'Federation').count(), 0);
});

s.test('the reload every 10 s, errors of the first load only, a failed emergency list, and leaving', async ({ page }) => {
  await page.clock.install();
  let connects = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/connect')) connects++;
  });
  // The emergency list fails: it counts as empty.
  await page.route('**/api/emergencies', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"broken"}' }));
  await page.goto(s.server.url('/#/overview'));
  await cardOf(page, 'Server').waitFor();
  assert.equal(await page.locator('.live-emergency').count(), 0);
  assert.equal(await page.locator('.toast-bad').count(), 0);
  assert.equal(connects, 1);
  await page.clock.runFor(10000);
  await until(() => connects === 2, 'the reload');

  // Later failures say nothing.
  await page.route('**/api/status', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"status broke"}' }));
  await page.clock.runFor(10000);
  await until(() => connects === 3, 'the second reload');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await page.locator('.toast-bad', { hasText: 'status broke' }).count(), 0);
  // A first load that fails does.
  await page.evaluate(() => (location.hash = '#/devices'));
  await page.evaluate(() => (location.hash = '#/overview'));
  await page.locator('.toast-bad', { hasText: 'status broke' }).waitFor();

  const count = connects;
  await page.evaluate(() => (location.hash = '#/devices'));
  await page.locator('.live-toolbar').waitFor();
  await page.clock.runFor(60000);
  await page.evaluate(() => fetch('/api/me').then((r) => r.ok));
  assert.equal(connects, count, 'no reload after leaving');
});

// The German dashboard in a browser whose own locale is American English,
// on a phone-sized screen: counted texts take their singular, dates the
// page's language, addresses stay whole with their labels above them, and
// the Disconnect button of the Connected table stays in view.
s.test('German on a 390-pixel screen: texts, dates and layout', async ({ newContext }) => {
  const de = JSON.parse(fs.readFileSync(new URL('../../static/i18n/de.json', import.meta.url), 'utf8'));
  const context = await newContext({ user: 'admin', locale: 'en-US', viewport: { width: 390, height: 844 } });
  await context.addInitScript(() => {
    if (location.protocol === 'http:') localStorage.setItem('kt.lang', 'de');
  });
  const page = await context.newPage();
  const tak = await takClient(s.server);
  try {
    tak.send(cot({ uid: 'narrow-1', callsign: 'Narrow', lat: 1, lon: 2 }));
    await until(async () => (await s.server.api('GET', '/api/clients')).json().some((c) => (c.info && c.info.callsign) === 'Narrow' || c.name === 'Narrow'), 'the client');
    await page.goto(s.server.url('/#/overview'));
    const server = cardOf(page, de.Server);
    await server.waitFor();
    const status = (await s.server.api('GET', '/api/status')).json();
    const rows = await rowsOf(server);
    const days = status.historyDays === 1 ? '1 Tag' : `${status.historyDays} Tage`;
    assert.ok(rows[de.History].endsWith(` · ${days}`), rows[de.History]);
    const date = await page.evaluate(
      (at) => new Intl.DateTimeFormat('de', { year: 'numeric', month: 'short', day: 'numeric' }).format(Date.parse(at)),
      status.serverCertExpires,
    );
    assert.equal(rows[de['Server certificate']], `gültig bis ${date}`);

    // The counted forms of every language, Ukrainian's "few" included.
    const forms = await page.evaluate(async () => {
      const c = await import('/assets/core.js');
      const out = {};
      for (const code of ['en', 'de', 'es', 'fr', 'pt', 'uk']) {
        await c.loadLanguage(code);
        out[code] = [0, 1, 2, 5, 21, 22].map((n) => c.plural(n, c.N_('{n} day'), c.N_('{n} days'), { n }));
      }
      await c.loadLanguage('de');
      return out;
    });
    assert.deepEqual(forms, {
      en: ['0 days', '1 day', '2 days', '5 days', '21 days', '22 days'],
      de: ['0 Tage', '1 Tag', '2 Tage', '5 Tage', '21 Tage', '22 Tage'],
      es: ['0 días', '1 día', '2 días', '5 días', '21 días', '22 días'],
      fr: ['0 jour', '1 jour', '2 jours', '5 jours', '21 jours', '22 jours'],
      pt: ['0 dia', '1 dia', '2 dias', '5 dias', '21 dias', '22 dias'],
      uk: ['0 днів', '1 день', '2 дні', '5 днів', '21 день', '22 дні'],
    });

    // How devices connect: every label above its value, every address on one line.
    const help = cardOf(page, de['How devices connect']);
    const layout = await help.locator('dl.kv').evaluate((dl) =>
      [...dl.querySelectorAll('dt')].map((dt) => {
        const dd = dt.nextElementSibling;
        const code = dd.querySelector('.copybox code');
        let lines = 0;
        if (code) {
          const r = document.createRange();
          r.selectNodeContents(code);
          lines = new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;
        }
        return { label: dt.textContent, above: dt.getBoundingClientRect().bottom <= dd.getBoundingClientRect().top, lines, text: code ? code.textContent : '' };
      }),
    );
    for (const row of layout) {
      assert.ok(row.above, `${row.label}: the label is beside its value`);
      if (/^127\.0\.0\.1:\d+$/.test(row.text)) assert.equal(row.lines, 1, `${row.label}: ${row.text} breaks`);
    }
    assert.ok(layout.some((r) => /^127\.0\.0\.1:\d+$/.test(r.text)), 'an address was checked');

    // The Connected table is wider than the screen; its button is not.
    await page.goto(s.server.url('/#/clients'));
    const button = page.locator('.table tbody tr', { hasText: 'Narrow' }).locator('button.btn-danger');
    await button.waitFor();
    const wrap = await page.locator('.table-wrap').evaluate((w) => [w.scrollWidth, w.clientWidth]);
    assert.ok(wrap[0] > wrap[1], `the table fits (${wrap}): the check shows nothing`);
    const box = await button.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `the button is at ${box.x}..${box.x + box.width}`);
    assert.equal(await button.textContent(), de.Disconnect);
  } finally {
    tak.close();
  }
});
