// The Server links page against real servers: the registry and the rail,
// GET /api/peers, the table and its state tags (a second kelb-tak over TCP,
// a UDP socket of the test), the link form and its address rules, masked
// secrets, saving only the one change, link codes between two servers and
// the drawing time of a large table. The settings are read back with curl
// after each step.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { after, before } from 'node:test';

import { KelbServer, freePorts, signIn, suite } from './harness.mjs';

const s = suite({ config: { name: 'Link server' } });
const partner = new KelbServer({ config: { name: 'Partner', allowAnonymous: true } });
const third = new KelbServer({ config: { name: 'Third' } });
before(async () => {
  await partner.start();
  await third.start();
});
after(async () => {
  await partner.remove();
  await third.remove();
});

const settings = async (server = s.server) => (await server.api('GET', '/api/settings')).json();
const peersOf = async (server = s.server) => (await settings(server)).peers || [];
const peerStatus = async (server = s.server) => (await server.api('GET', '/api/peers')).json();
const setPeers = async (peers, server = s.server) => {
  const r = await server.api('PUT', '/api/settings', { peers });
  assert.equal(r.status, 200, r.text);
};

// The table row of a link.
const row = (page, name) => page.locator('.table tbody tr', { has: page.locator('td:first-child', { hasText: new RegExp(`^${name}$`) }) });

async function openLinks(page, server = s.server) {
  await page.goto(server.url('/#/links'));
  await page.locator('.page .card').first().waitFor();
}

// Records the page's intervals: window.__intervals lists { ms, live }.
async function watchIntervals(page) {
  await page.addInitScript(() => {
    const set = window.setInterval.bind(window);
    const stop = window.clearInterval.bind(window);
    const all = new Map();
    window.__intervals = () => [...all.values()];
    window.setInterval = (fn, ms, ...rest) => {
      const id = set(fn, ms, ...rest);
      all.set(id, { ms, live: true });
      return id;
    };
    window.clearInterval = (id) => {
      if (all.has(id)) all.get(id).live = false;
      return stop(id);
    };
  });
}
const live = (page) => page.evaluate(() => window.__intervals().filter((x) => x.live).map((x) => x.ms).sort((a, b) => a - b));

async function dialog(page, title) {
  const d = page.locator('.dialog', { has: page.locator('h2', { hasText: title }) });
  await d.waitFor();
  return d;
}

// The control of a labelled field in a dialog.
const control = (d, label) => d.locator('label.field', { has: d.page().locator('.field-label', { hasText: label }) }).locator('input, select, textarea').first();

s.test('registry: three administrator pages in the Network group, palette entries, none for a plain user', async ({ page, server, newContext }) => {
  await page.goto(server.url('/#/links'));
  await page.locator('.page .card, .page .empty').first().waitFor();
  const net = await page.locator('.nav-link').evaluateAll((as) => as.map((a) => a.dataset.page));
  const i = net.indexOf('links');
  assert.deepEqual(net.slice(i, i + 3), ['links', 'federation', 'cluster']);
  assert.ok((await page.locator('.nav-head').allTextContents()).includes('Network'));
  await page.keyboard.press('Control+k');
  await page.locator('.palette').waitFor();
  // The palette lists at most 40 entries: each is looked for by its name.
  for (const l of ['Server links', 'Federation', 'Cluster', 'Create a link code', 'Use a link code', 'Add link', 'Federation hub', 'Trusted CA']) {
    await page.locator('.palette-input').fill(l);
    const labels = await page.locator('.palette-list li').evaluateAll((lis) => lis.map((li) => li.children[0].textContent));
    assert.ok(labels.includes(l), `palette lacks ${l}`);
  }
  await page.keyboard.press('Escape');

  await server.addUser('plainnet', 'plain-pass-12345');
  const plain = await newContext({ user: 'plainnet', password: 'plain-pass-12345' });
  const p = await plain.newPage();
  await p.goto(server.url('/#/links'));
  await p.locator('.nav-link').first().waitFor();
  assert.ok(!(await p.locator('.nav-head').allTextContents()).includes('Network'));
  assert.equal(await p.locator('.nav-link[data-page="links"]').count(), 0);

  const r = await server.api('GET', '/api/peers', undefined, { user: 'plainnet', password: 'plain-pass-12345' });
  assert.equal(r.status, 403);
  assert.match(r.text, /administrator access required/);
});

s.test('the table: empty state, a TCP link going green, its error when the partner stops, a UDP link sending', { timeout: 300000 }, async ({ page, server }) => {
  assert.deepEqual(await peerStatus(), []);
  await openLinks(page);
  await page.getByText('Every link carries traffic both ways, with loop protection.', { exact: false }).waitFor();
  await page.locator('.empty', { hasText: 'No server links' }).waitFor();
  await page.getByText('Link to other TAK servers, PELTORAN relays, radios and mesh gateways.').waitFor();

  const udp = dgram.createSocket('udp4');
  await new Promise((resolve) => udp.bind(0, '127.0.0.1', resolve));
  try {
    // Add link: a TCP link typed without a scheme, with a markup name in its groups.
    await page.getByRole('button', { name: 'Add link' }).click();
    let d = await dialog(page, 'Add link');
    assert.equal(await control(d, 'Address').getAttribute('placeholder'), 'tls://host:8089');
    await control(d, 'Kind').selectOption('tcp');
    assert.equal(await control(d, 'Address').getAttribute('placeholder'), 'tcp://host:8087');
    await d.getByText('The scheme picks the protocol: tls://, tcp://, ws://, wss://, udp://, fed://, fed2://').waitFor();
    await control(d, 'Name').fill('partner');
    await control(d, 'Address').fill(`127.0.0.1:${partner.ports.tcp}`);
    await d.getByRole('button', { name: 'Save' }).click();
    await d.waitFor({ state: 'detached' });
    const saved = (await peersOf()).find((p) => p.name === 'partner');
    assert.equal(saved.url, `tcp://127.0.0.1:${partner.ports.tcp}`);
    assert.equal(saved.enabled, true);
    assert.equal(saved.direction, 'both');

    // A UDP link whose address keeps its upper-case scheme.
    await page.getByRole('button', { name: 'Add link' }).click();
    d = await dialog(page, 'Add link');
    await control(d, 'Name').fill('radio');
    await control(d, 'Address').fill(`UDP://127.0.0.1:${udp.address().port}`);
    await control(d, 'Direction').selectOption('out');
    await d.getByRole('button', { name: 'Save' }).click();
    await d.waitFor({ state: 'detached' });
    assert.equal((await peersOf()).find((p) => p.name === 'radio').url, `UDP://127.0.0.1:${udp.address().port}`);

    // Green "connected" for TCP, amber "sending" for UDP, sorted by name.
    await row(page, 'partner').locator('.tag-ok', { hasText: 'connected' }).waitFor({ timeout: 30000 });
    await row(page, 'radio').locator('.tag-warn', { hasText: 'sending' }).waitFor({ timeout: 30000 });
    assert.deepEqual(await page.locator('.table tbody td:first-child').allTextContents(), ['partner', 'radio']);
    assert.equal(await row(page, 'radio').locator('td').nth(2).textContent(), 'Send only');
    assert.equal(await row(page, 'partner').locator('td').nth(2).textContent(), 'Both ways');
    assert.match(await row(page, 'partner').locator('td code').textContent(), new RegExp(`127\\.0\\.0\\.1:${partner.ports.tcp}`));

    const rows = await peerStatus();
    const tcp = rows.find((r) => r.name === 'partner');
    for (const k of ['name', 'url', 'direction', 'state', 'since', 'attempts', 'rx', 'tx', 'contacts']) assert.ok(k in tcp, k);
    assert.ok(!('error' in tcp));

    // The partner stops: the tag turns red, the error shows below it.
    await partner.stop();
    try {
      const bad = row(page, 'partner').locator('.tag-bad');
      await bad.waitFor({ timeout: 40000 });
      const title = await bad.getAttribute('title');
      assert.ok(title && title.length > 0);
      assert.equal(await row(page, 'partner').locator('.link-error').textContent(), title);
      const width = await row(page, 'partner').locator('.link-error').evaluate((e) => getComputedStyle(e).maxWidth);
      assert.equal(width, '260px');
      assert.ok((await peerStatus()).find((r) => r.name === 'partner').error);
    } finally {
      await partner.start();
    }
    // The link tries again after a wait that has grown while the partner was away.
    await row(page, 'partner').locator('.tag-ok', { hasText: 'connected' }).waitFor({ timeout: 150000 });
  } finally {
    udp.close();
  }
});

s.test('the link form: kinds from schemes, refused ports and names, masked passwords kept', async ({ page, server }) => {
  const [free] = await freePorts(1);
  await setPeers([
    ...(await peersOf()),
    { name: 'secured', url: `wss://127.0.0.1:${free}/`, username: 'linker', password: 'the-secret-1', certPassword: 'cert-secret-2', enabled: false },
    { name: 'odd', url: `ssl://127.0.0.1:${free}`, enabled: false },
  ]);
  await openLinks(page);
  await row(page, 'secured').locator('.tag', { hasText: 'Off' }).waitFor();

  const cases = [
    ['secured', 'ws'],
    ['odd', 'tls'],
    ['radio', 'udp'],
  ];
  for (const [name, kind] of cases) {
    await row(page, name).getByRole('button', { name: 'Edit' }).click();
    const d = await dialog(page, `Edit ${name}`);
    assert.equal(await control(d, 'Kind').inputValue(), kind, name);
    assert.equal(await control(d, 'Name').getAttribute('readonly'), '');
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.waitFor({ state: 'detached' });
  }

  // Saved back unchanged: the masked secrets stay the stored ones.
  await row(page, 'secured').getByRole('button', { name: 'Edit' }).click();
  let d = await dialog(page, 'Edit secured');
  assert.equal(await control(d, 'Password').inputValue(), '********');
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  const fs = await import('node:fs');
  const stored = JSON.parse(fs.readFileSync(`${server.dir}/config.json`, 'utf8')).peers.find((p) => p.name === 'secured');
  assert.equal(stored.password, 'the-secret-1');
  assert.equal(stored.certPassword, 'cert-secret-2');
  assert.equal(stored.enabled, false);

  // A taken name and a port over 65535 keep the dialog open and save nothing.
  const before = JSON.stringify(await peersOf());
  await page.getByRole('button', { name: 'Add link' }).click();
  d = await dialog(page, 'Add link');
  await control(d, 'Name').fill('odd');
  await control(d, 'Address').fill('tcp://127.0.0.1:4242');
  await d.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-bad', { hasText: 'A link with that name already exists' }).waitFor();
  await control(d, 'Name').fill('bigport');
  await control(d, 'Address').fill('tcp://127.0.0.1:70000');
  await d.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-bad', { hasText: 'The port of the address must be between 1 and 65535.' }).waitFor();
  assert.equal(await d.count(), 1);
  await d.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(JSON.stringify(await peersOf()), before);
});

s.test('turn off, turn on and delete change only that link, also after a change made elsewhere', async ({ page, server }) => {
  await openLinks(page);
  await row(page, 'odd').waitFor();
  // Added behind the page's back: a save from the page must keep it.
  await setPeers([...(await peersOf()), { name: '<b>elsewhere</b>', url: 'tcp://127.0.0.1:1', enabled: false }]);

  await row(page, 'odd').getByRole('button', { name: 'Turn on' }).click();
  await row(page, 'odd').getByRole('button', { name: 'Turn off' }).waitFor();
  let peers = await peersOf();
  assert.equal(peers.find((p) => p.name === 'odd').enabled, true);
  assert.ok(peers.some((p) => p.name === '<b>elsewhere</b>'));
  // A markup name is text.
  await row(page, '<b>elsewhere</b>').waitFor();
  assert.equal(await page.locator('.table tbody b b').count(), 0);

  await row(page, 'odd').getByRole('button', { name: 'Turn off' }).click();
  await row(page, 'odd').getByRole('button', { name: 'Turn on' }).waitFor();
  assert.equal((await peersOf()).find((p) => p.name === 'odd').enabled, false);

  await row(page, 'odd').getByRole('button', { name: 'Delete' }).click();
  const d = await dialog(page, 'Delete link odd?');
  await d.getByText('The connection closes right away.').waitFor();
  await d.getByRole('button', { name: 'Delete' }).click();
  await row(page, 'odd').waitFor({ state: 'detached' });
  peers = await peersOf();
  assert.ok(!peers.some((p) => p.name === 'odd'));
  assert.ok(peers.some((p) => p.name === '<b>elsewhere</b>'));
  assert.ok(peers.some((p) => p.name === 'secured'));
});

s.test('the page reloads every 10 seconds until it is left', async ({ page, server }) => {
  await watchIntervals(page);
  await openLinks(page);
  // One reload every 10 seconds beside the shell's status poll.
  assert.deepEqual(await live(page), [10000, 15000]);
  await page.waitForRequest((r) => r.url().endsWith('/api/peers'), { timeout: 20000 });
  await page.goto(server.url('/#/federation'));
  await page.locator('.page .card').first().waitFor();
  assert.deepEqual(await live(page), [15000]);
});

s.test('link codes: created on one server, used on another, the link connects and deleting its user cuts it', { timeout: 300000 }, async ({ page, server, newContext }) => {
  await openLinks(page);
  await page.getByRole('button', { name: 'Create a link code' }).click();
  let d = await dialog(page, 'Create a link code');
  await control(d, 'Name for the other server').fill('third-team');
  await d.getByRole('button', { name: 'Create' }).click();
  d = await dialog(page, 'Link code');
  await d.getByText('Send it privately. Anyone with the code can link to this server until', { exact: false }).waitFor();
  await d.getByText('To cut the link later, delete the user', { exact: false }).waitFor();
  const area = d.locator('textarea');
  assert.equal(await area.getAttribute('rows'), '6');
  assert.equal(await area.getAttribute('readonly'), '');
  const code = await area.inputValue();
  assert.match(code, /^kelb-tak-link:/);
  const user = /delete the user (.+)\.$/.exec(await d.locator('.faint').textContent())[1];
  await d.getByRole('button', { name: 'Done' }).click();
  await d.waitFor({ state: 'detached' });
  // Gone from the document, and never stored.
  assert.equal(await page.evaluate((c) => document.body.innerHTML.includes(c.slice(20, 60)), code), false);
  assert.equal(await page.evaluate(() => JSON.stringify(Object.entries(localStorage)) + JSON.stringify(Object.entries(sessionStorage))).then((x) => x.includes('kelb-tak-link')), false);

  // A pasted code of several megabytes gets the server's message.
  const ctx = await newContext();
  await signIn(ctx, third, 'admin', third.adminPassword);
  const other = await ctx.newPage();
  await openLinks(other, third);
  await other.getByRole('button', { name: 'Use a link code' }).click();
  d = await dialog(other, 'Use a link code');
  await control(d, 'Link code').evaluate((el) => (el.value = 'kelb-tak-link:' + ('A'.repeat(63) + '\n').repeat(48 * 1024)));
  await d.getByRole('button', { name: 'Link', exact: true }).click({ timeout: 90000 });
  await other.locator('.toast-bad').waitFor();
  assert.equal(await d.count(), 1);

  await control(d, 'Link code').fill(code);
  await d.getByRole('button', { name: 'Link', exact: true }).click();
  await other.locator('.toast', { hasText: /^Linked to / }).waitFor();
  await d.waitFor({ state: 'detached' });
  const linked = (await peersOf(third))[0];
  assert.ok(linked);
  await row(other, linked.name).locator('.tag-ok', { hasText: 'connected' }).waitFor({ timeout: 40000 });
  const clients = (await server.api('GET', '/api/clients')).json();
  assert.ok(JSON.stringify(clients).includes(user), `no client of ${user}`);

  const r = await server.api('DELETE', `/api/users/${encodeURIComponent(user)}`);
  assert.equal(r.status, 200, r.text);
  await row(other, linked.name).locator('.tag-ok').waitFor({ state: 'detached', timeout: 40000 });
});

s.test('the drawing time of a table of 200 links', async ({ page, server }) => {
  await openLinks(page);
  const ms = await page.evaluate(async () => {
    const { linksTable } = await import('/assets/p-net.js');
    const peers = [];
    const statuses = [];
    for (let i = 0; i < 200; i++) {
      peers.push({ name: 'link-' + i, url: 'tcp://127.0.0.1:' + (1000 + i), groups: ['a', 'b'], enabled: i % 10 !== 0 });
      statuses.push({ name: 'link-' + i, url: 'tcp://127.0.0.1:' + (1000 + i), state: i % 3 ? 'connected' : 'waiting', error: i % 3 ? '' : 'refused', contacts: i });
    }
    const noop = () => {};
    const t0 = performance.now();
    const el = linksTable(peers, statuses, { toggle: noop, edit: noop, remove: noop });
    document.body.append(el);
    el.getBoundingClientRect();
    const took = performance.now() - t0;
    el.remove();
    return took;
  });
  // A figure to read, not a verdict: the machine may be busy.
  console.log(`links table of 200 links drawn in ${ms.toFixed(1)} ms (goal: under 100 ms)`);
  assert.ok(Number.isFinite(ms));
});
