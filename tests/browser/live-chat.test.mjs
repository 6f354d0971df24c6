// The Chat page against the real server: GeoChat from TAK-like TCP
// clients in the history and live, rooms and unread counts, sending that a
// TCP client receives, a gap in the stream that the history fills, the
// stream's back-off, and the session that a server restart ends.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { suite } from './harness.mjs';
import { cot, geoChat, httpRelay, takClient, until } from './takkit.mjs';

const s = suite({ config: { allowAnonymous: true } });

const clients = [];
async function device(uid, callsign) {
  const c = await takClient(s.server);
  clients.push(c);
  if (callsign) c.send(cot({ uid, callsign, lat: 1, lon: 1 }));
  return c;
}
after(() => clients.forEach((c) => c.close()));

async function openChat(page, base = s.server.url('/')) {
  await page.goto(base + '#/chat');
  await page.locator('.live-chat-form').waitFor();
}

const rooms = (page) => page.locator('.live-chat-room-name').allTextContents();
const texts = (page) => page.locator('.live-chat-msg .live-chat-text').allTextContents();
// Waits until the server holds n chat messages in its history.
const history = (n) =>
  until(async () => (await s.server.api('GET', '/api/cot/history?type=b-t-f&limit=500&secago=604800')).json().length >= n, `${n} chats stored`);

s.test('the empty state, the history, rooms and live messages with unread counts', async ({ page }) => {
  await openChat(page);
  await page.locator('.empty', { hasText: 'No messages yet' }).waitFor();
  assert.equal(await page.locator('.empty p').textContent(), 'Messages from ATAK, WinTAK, iTAK and PELTORAN appear here.');

  const bravo = await device('uid-bravo', 'Bravo');
  await until(async () => (await s.server.api('GET', '/api/clients')).json().some((c) => c.info && c.info.callsign === 'Bravo'), 'Bravo connected');
  const t0 = Date.now() - 60000;
  const first = geoChat({ from: 'uid-bravo', callsign: 'Bravo', text: 'first <b>words</b>', time: t0, id: 'm1' });
  bravo.send(geoChat({ from: 'uid-bravo', callsign: 'Bravo', text: 'second', time: t0 + 1000, id: 'm2' }));
  bravo.send(first);
  bravo.send(first); // the same UID again
  bravo.send(geoChat({ from: 'uid-bravo', callsign: 'Bravo', text: 'for ops', room: 'Ops <Room>', time: t0 + 2000, id: 'm3' }));
  await history(3);
  await page.reload();
  await page.locator('.live-chat-msg').first().waitFor();
  assert.deepEqual(await rooms(page), ['All Chat Rooms', 'Bravo', 'Ops <Room>']);
  assert.deepEqual(await texts(page), ['first <b>words</b>', 'second']);
  assert.equal(await page.locator('.live-chat-list b').count(), 2); // the two senders
  assert.equal(await page.locator('.live-chat-msg .live-chat-head b').first().textContent(), 'Bravo');

  // Live: one for the room shown, one for another room.
  bravo.send(geoChat({ from: 'uid-bravo', callsign: 'Bravo', text: 'live one' }));
  await page.locator('.live-chat-text', { hasText: 'live one' }).waitFor();
  bravo.send(geoChat({ from: 'uid-bravo', callsign: 'Bravo', text: 'live ops', room: 'Ops <Room>' }));
  const ops = page.locator('.live-chat-room', { hasText: 'Ops <Room>' });
  await ops.locator('.live-chat-unread', { hasText: '1' }).waitFor();
  bravo.send(geoChat({ from: 'uid-bravo', callsign: 'Bravo', text: 'live ops 2', room: 'Ops <Room>' }));
  await ops.locator('.live-chat-unread', { hasText: '2' }).waitFor();
  await ops.click();
  assert.equal(await ops.locator('.live-chat-unread').count(), 0);
  assert.equal(await ops.getAttribute('aria-current'), 'true');
  assert.deepEqual(await texts(page), ['for ops', 'live ops', 'live ops 2']);

  // A room named after a callsign also shows that device's messages.
  await page.locator('.live-chat-room', { hasText: 'Bravo' }).click();
  assert.ok((await texts(page)).includes('second'));
});

s.test('sending: the TCP client receives it, the page shows it from the stream; empty and failed sends', async ({ page }) => {
  const bravo = await device('uid-bravo-2', 'Bravo2');
  await openChat(page);
  const input = page.locator('.live-chat-input');
  assert.equal(await input.getAttribute('maxlength'), '4000');
  await input.fill('x'.repeat(5000));
  assert.equal((await input.inputValue()).length, 4000);

  // An empty text sends nothing.
  let posts = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/chat')) posts++;
  });
  await input.fill('   ');
  await page.getByRole('button', { name: 'Send' }).click();
  await input.fill('<i>hello</i> from the dashboard');
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/chat'));
  await input.press('Enter');
  const body = (await posted).postDataJSON();
  assert.deepEqual(body, { message: '<i>hello</i> from the dashboard', to: '', sender: 'admin' });
  assert.equal(posts, 1);
  await bravo.waitFor(/type="b-t-f"[^]*hello[^]*from the dashboard/);
  const mine = page.locator('.live-chat-msg.mine', { hasText: 'from the dashboard' });
  await mine.waitFor();
  assert.equal(await mine.count(), 1);
  assert.equal(await input.inputValue(), '');
  assert.ok(await input.evaluate((el) => el === document.activeElement));

  // A failure keeps the text.
  await page.route('**/api/chat', (route) => route.abort());
  await input.fill('kept');
  await input.press('Enter');
  await page.locator('.toast-bad').waitFor();
  assert.equal(await input.inputValue(), 'kept');
  await page.unroute('**/api/chat');

  // A long chat from a device shows whole.
  const long = 'L'.repeat(4500);
  bravo.send(geoChat({ from: 'uid-bravo-2', callsign: 'Bravo2', text: long }));
  await page.locator('.live-chat-text', { hasText: 'LLLL' }).waitFor();
  assert.equal((await page.locator('.live-chat-text', { hasText: 'LLLL' }).textContent()).length, 4500);
});

s.test('a plain user with a callsign sends under it', async ({ newContext }) => {
  const r = await s.server.api('POST', '/api/users', { name: 'charlie', password: 'charlie-pass-1', groups: ['__ANON__'], callsign: 'Charlie' });
  assert.equal(r.status, 200, r.text);
  const bravo = await device('uid-bravo-3', 'Bravo3');
  const ctx = await newContext({ user: 'charlie', password: 'charlie-pass-1' });
  const page = await ctx.newPage();
  await openChat(page);
  await page.locator('.live-chat-input').fill('from charlie');
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/chat'));
  await page.locator('.live-chat-input').press('Enter');
  assert.equal((await posted).postDataJSON().sender, 'charlie');
  const msg = page.locator('.live-chat-msg', { hasText: 'from charlie' });
  await msg.waitFor();
  assert.equal(await msg.locator('.live-chat-head b').textContent(), 'Charlie');
  await bravo.waitFor(/senderCallsign="Charlie"/);
});

s.test('chats from a gap in the stream show once it opens again', async ({ page }) => {
  const bravo = await device('uid-bravo-4', 'Bravo4');
  const relay = await httpRelay(s.server);
  try {
    const sockets = [];
    page.on('websocket', (ws) => ws.url().endsWith('/api/stream') && sockets.push(ws));
    await openChat(page, relay.url('/'));
    await until(() => sockets.length === 1, 'the stream');
    await page.locator('.live-chat-msg').first().waitFor();
    relay.cut();
    await sockets[0].waitForEvent('close');
    const before = (await s.server.api('GET', '/api/cot/history?type=b-t-f&limit=500&secago=604800')).json().length;
    bravo.send(geoChat({ from: 'uid-bravo-4', callsign: 'Bravo4', text: 'said in the gap' }));
    await history(before + 1);
    await relay.restore();
    await page.locator('.live-chat-text', { hasText: 'said in the gap' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('.live-chat-text', { hasText: 'said in the gap' }).count(), 1);
  } finally {
    await relay.close();
  }
});

s.test('the stream: frames that are not JSON are dropped; closed sockets retry after 1, 2, 4, 8, then 15 s', async ({ page, problems }) => {
  // The server never sends anything but JSON: a stand-in stream says so.
  await page.routeWebSocket(/\/api\/stream$/, (ws) => {
    ws.send('not json {');
    ws.send('[1, 2]');
    ws.send(JSON.stringify({ uid: 'stand-in-1', type: 'b-t-f', callsign: 'Echo', chat: 'after the garbage', time: new Date().toISOString() }));
  });
  await openChat(page);
  await page.locator('.live-chat-text', { hasText: 'after the garbage' }).waitFor();
  assert.deepEqual(problems, []);

  // Back-off, on the page's own clock with a socket that never opens.
  await page.clock.install();
  const times = await page.evaluate(async () => {
    const { openStream } = await import('/assets/p-live.js');
    const opened = [];
    const Real = window.WebSocket;
    window.WebSocket = class {
      constructor() {
        opened.push(Date.now());
        queueMicrotask(() => this.onclose && this.onclose());
      }
      close() {}
    };
    const stream = openStream(() => {});
    window.__stream = stream;
    window.__opened = opened;
    window.__Real = Real;
    return opened.length;
  });
  assert.equal(times, 1);
  await page.clock.runFor(1000 + 2000 + 4000 + 8000 + 15000 + 15000 + 10);
  const gaps = await page.evaluate(() => {
    window.__stream.stop();
    window.WebSocket = window.__Real;
    const o = window.__opened;
    return o.slice(1).map((t, i) => t - o[i]);
  });
  assert.deepEqual(gaps, [1000, 2000, 4000, 8000, 15000, 15000]);
  await page.clock.runFor(60000);
  assert.equal(await page.evaluate(() => window.__opened.length), 7, 'stop() ends the retries');
});

s.test('a server restart: the stream retries silently and the next call shows the sign-in view', async ({ page }) => {
  await openChat(page);
  const toasts = [];
  await page.exposeFunction('__toast', (t) => toasts.push(t));
  await page.evaluate(() => {
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('toast')) window.__toast(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await s.server.stop();
  await s.server.start();
  await page.locator('.login-form').waitFor({ timeout: 60000 });
  assert.deepEqual(toasts, ['Your session ended. Sign in again.']);
});
