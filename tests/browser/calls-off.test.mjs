// With calls switched off the server says so, the client opens no
// signalling socket, and the Calls page shows only that calls are off.
import assert from 'node:assert/strict';

import { suite } from './harness.mjs';

const s = suite({ config: { calls: { disabled: true } } });

s.test('calls off: GET /api/calls says so, no socket, the page says only that', async ({ page, server }) => {
  const info = await server.api('GET', '/api/calls');
  assert.equal(info.status, 200);
  assert.equal(info.json().enabled, false);
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.goto(server.url('/#/calls'));
  const note = page.locator('#page .note');
  await note.waitFor();
  assert.equal(await note.locator('b').innerText(), 'Calls are off');
  assert.equal(await note.locator('p').innerText(), 'Turn them on under Settings, Calls.');
  assert.equal(await page.locator('#page').evaluate((el) => el.children.length), 1);
  assert.equal(await page.locator('#page .card').count(), 0);
  // The note shows once the client knows calls are off, which is when it
  // would have opened the socket.
  assert.deepEqual(sockets.filter((u) => u.includes('/api/calls/ws')), []);
});
