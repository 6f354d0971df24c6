// The People pages on a server without the WebSocket and TCP ports and
// with its own name for the anonymous group: the connect page leaves out
// what is off, and new users start in the configured group.
import assert from 'node:assert/strict';

import { suite } from './harness.mjs';
import { cardOf, dialog, open } from './peoplekit.mjs';

const s = suite({ config: { name: 'Quiet TAK', anonymousGroup: 'crowd', ports: { websocket: 0, tcp: 0, tcpAlt: 0 } } });
const server = s.server;

s.test('without WebSocket and TCP ports the connect page leaves them out', { context: { ignoreHTTPSErrors: true } }, async ({ page }) => {
  await open(page, `https://127.0.0.1:${server.ports.https}`, '#/connect', '.card');
  const peltoran = cardOf(page, 'PELTORAN');
  assert.equal(await peltoran.locator('.note-warn').textContent(), 'The WebSocket port is off.');
  assert.equal(await peltoran.locator('.copybox').count(), 0);
  const packages = cardOf(page, 'Connection packages');
  assert.deepEqual(await packages.getByRole('link').allTextContents(), ['With a certificate', 'Enroll with a password']);
  const labels = await cardOf(page, 'Manual setup').locator('dt').allTextContents();
  assert.ok(!labels.includes('TCP port'), labels.join());
  assert.ok(labels.includes('SSL port'));
});

s.test('a configured anonymous group is the one new users start in, shown as Everyone', async ({ page }) => {
  const me = (await server.api('GET', '/api/me')).json();
  assert.equal(me.anonymousGroup, 'crowd');
  await open(page, server.base, '#/users', '.page tbody tr');
  assert.equal(await page.locator('.page tbody tr', { hasText: 'admin' }).locator('td:nth-child(3)').textContent(), 'Everyone');
  await page.locator('.top-actions').getByRole('button', { name: 'Add user' }).click();
  const d = dialog(page, 'Add user');
  const checked = await d.locator('.receive-field label').evaluateAll((ls) => ls.filter((l) => l.querySelector('input').checked).map((l) => l.textContent));
  assert.deepEqual(checked, ['crowd']);
  await d.locator('input[name="name"]').fill('newbie');
  await d.getByRole('button', { name: 'Add user' }).click();
  await dialog(page, 'User newbie added').waitFor();
  const newbie = (await server.api('GET', '/api/users/newbie')).json();
  assert.deepEqual([newbie.in, newbie.out], [['crowd'], ['crowd']]);
});
