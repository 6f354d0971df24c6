// The Voice page against the built-in voice server: a Mumble client
// library signs in as a user, shows up, mutes itself and is disconnected
// from the page; the page polls every 5 seconds only while it is shown.
import assert from 'node:assert/strict';
import { Client } from '@tf2pickup-org/mumble-client';
import { suite } from './harness.mjs';
import { openPage, requestLog, until } from './datakit.mjs';

const s = suite({ config: { voice: { enabled: true } } });

const row = (page, text) => page.locator('.table tbody tr', { hasText: text });

async function voice(server) {
  return (await server.api('GET', '/api/voice')).json();
}

async function mumble(server, username, password) {
  const v = await voice(server);
  const client = new Client({
    host: '127.0.0.1',
    port: Number(v.port),
    username,
    password,
    // The server's certificate comes from its own CA; the test checks the
    // page, not the chain.
    rejectUnauthorized: false,
    pingInterval: 1000,
  });
  await client.connect();
  return client;
}

s.test('the join card, a user in voice with channel, address and mute, and Disconnect', async ({ page, server }) => {
  await openPage(page, server, 'voice', 'Voice');
  const join = page.locator('.card', { hasText: 'Join a voice channel' });
  await join.waitFor();
  const v = await voice(server);
  assert.match(await join.textContent(), /Use Mumble, Mumla or a TAK voice plugin\. Sign in with your KELB TAK user name and password\. Every group has its own channel\./);
  assert.deepEqual(await join.locator('.copybox code').allTextContents(), [v.address, v.url]);
  assert.deepEqual(await join.locator('dt').allTextContents(), ['Server', 'Port', 'Link']);
  assert.match(await join.textContent(), new RegExp(String(v.port)));
  assert.equal(await page.locator('.note', { hasText: 'Voice is off' }).count(), 0);
  await page.locator('.empty', { hasText: 'Nobody is in voice' }).waitFor();
  const tile = (label) => page.locator('.stat', { hasText: label }).locator('.stat-value');
  assert.equal(await tile('In voice').textContent(), '0');
  await page.locator('.stat', { hasText: 'Voice packets' }).waitFor();

  await server.addUser('talker', 'talker-pass-1');
  // A voice user whose name holds markup; the library signs in as talker.
  const client = await mumble(server, 'talker', 'talker-pass-1');
  try {
    const r = row(page, 'talker');
    await r.waitFor({ timeout: 15000 });
    const heads = (await page.locator('.card', { hasText: 'In voice now' }).locator('thead th').allTextContents()).map((x) => x.replace(/[↑↓]/g, '').trim());
    assert.deepEqual(heads.slice(0, 5), ['User', 'Channel', 'Address', 'State', 'Since']);
    const me = (await voice(server)).users.find((u) => u.name === 'talker');
    assert.equal((await r.locator('td').nth(1).textContent()).trim(), me.channel || '—');
    assert.equal(await r.locator('code').textContent(), me.remote);
    assert.equal(await tile('In voice').textContent(), '1');

    await client.user.setSelfMute(true);
    await r.locator('.tag', { hasText: 'Muted' }).waitFor({ timeout: 15000 });

    await r.getByRole('button', { name: 'Disconnect' }).click();
    assert.equal(await page.locator('.dialog').count(), 0, 'no confirmation');
    await page.locator('.empty', { hasText: 'Nobody is in voice' }).waitFor();
    await until(async () => !(await voice(server)).users.some((u) => u.name === 'talker'), 'the session to end');
  } finally {
    client.disconnect();
  }
});

s.test('it reloads every 5 seconds, ignores a failed reload and stops when left', async ({ page, server }) => {
  await page.clock.install();
  const log = requestLog(page, /^\/api\/voice$/);
  await openPage(page, server, 'voice', 'Voice');
  await page.locator('.card', { hasText: 'Join a voice channel' }).waitFor();
  assert.equal(log.length, 1);
  await page.clock.runFor(5000);
  await until(() => log.length === 2, 'the first reload');
  // A failed reload shows nothing and keeps the view.
  await page.route('**/api/voice', (route) => route.abort(), { times: 1 });
  await page.clock.runFor(5000);
  await until(() => log.length === 3, 'the failing reload');
  await page.clock.runFor(5000);
  await until(() => log.length === 4, 'the next reload');
  assert.equal(await page.locator('.toast-bad').count(), 0);
  assert.equal(await page.locator('.card', { hasText: 'Join a voice channel' }).count(), 1);
  // Other pages do not poll.
  await page.goto(server.url('/#/files'));
  await page.locator('.top-title', { hasText: 'Files' }).waitFor();
  const left = log.length;
  await page.clock.runFor(30000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(log.length, left, 'no reload after leaving');
});

s.test('with voice off: the warning, the settings link for administrators only', async ({ page, server, newContext }) => {
  const off = await server.api('PUT', '/api/settings', { voice: { enabled: false } });
  assert.equal(off.status, 200, off.text);
  try {
    await openPage(page, server, 'voice', 'Voice');
    const note = page.locator('.note', { hasText: 'Voice is off' });
    await note.waitFor();
    assert.match(await note.textContent(), /Turn on the built-in Mumble server under Settings, Voice\./);
    assert.equal(await note.getByRole('link', { name: 'Open voice settings' }).getAttribute('href'), '#/settings?s=voice');
    await server.addUser('quiet', 'quiet-pass-1');
    const user = await (await newContext({ user: 'quiet', password: 'quiet-pass-1' })).newPage();
    await openPage(user, server, 'voice', 'Voice');
    await user.locator('.note', { hasText: 'Voice is off' }).waitFor();
    assert.equal(await user.getByRole('link', { name: 'Open voice settings' }).count(), 0);
  } finally {
    await server.api('PUT', '/api/settings', { voice: { enabled: true } });
  }
});
