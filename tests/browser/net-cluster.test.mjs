// The Cluster page against two real servers: this node standalone, an
// invitation made on the first, the second joining with it and restarting,
// both listing each other, and leaving. GET /api/cluster is read with curl
// after each step.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { KelbServer, signIn, suite } from './harness.mjs';

const s = suite({ config: { name: 'First node' } });
const second = new KelbServer({ config: { name: 'Second node' } });
before(async () => {
  await second.start();
});
after(async () => {
  await second.remove();
});

const status = async (server) => (await server.api('GET', '/api/cluster')).json();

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

const cardOf = (page, title) => page.locator('section.card', { has: page.locator('.card-head h3', { hasText: new RegExp(`^${title}$`) }) });

async function openCluster(page, server) {
  await page.goto(server.url('/#/cluster'));
  await cardOf(page, 'This node').waitFor();
}

s.test('a standalone node and a reload every 10 seconds', async ({ page, server }) => {
  await watchIntervals(page);
  await openCluster(page, server);
  await page.getByText('A cluster runs several servers as one:', { exact: false }).waitFor();
  const me = cardOf(page, 'This node');
  await me.locator('.tag', { hasText: 'Standalone' }).waitFor();
  const st = await status(server);
  assert.equal(await me.locator('dd code').first().textContent(), st.node);
  await cardOf(page, 'Join or invite').getByText('Create an invitation on a node that is already running', { exact: false }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Leave the cluster' }).count(), 0);
  await cardOf(page, 'Nodes').locator('.empty', { hasText: 'No other nodes' }).waitFor();

  // One reload every 10 seconds beside the shell's status poll, and none
  // after the page is left.
  assert.deepEqual(await live(page), [10000, 15000]);
  await page.waitForRequest((r) => r.url().endsWith('/api/cluster'), { timeout: 20000 });
  await page.goto(server.url('/#/links'));
  await page.locator('.page .card').first().waitFor();
  assert.deepEqual(await live(page), [10000, 15000]);
  await page.goto(server.url('/#/federation'));
  await page.locator('.page .card').first().waitFor();
  assert.deepEqual(await live(page), [15000]);
});

s.test('two nodes: invite, join and restart, both list each other, then leave', { timeout: 300000 }, async ({ page, server, newContext }) => {
  await openCluster(page, server);
  await page.getByRole('button', { name: 'Create invitation' }).click();
  let d = await dialog(page, 'Cluster invitation');
  await d.getByText('Anyone with this code can join the cluster.').waitFor();
  const code = await d.locator('textarea').inputValue();
  assert.ok(code.length > 100);
  await d.getByRole('button', { name: 'Done' }).click();
  await d.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate((c) => document.body.innerHTML.includes(c.slice(10, 60)), code), false);
  await cardOf(page, 'This node').locator('.tag-ok', { hasText: 'In a cluster' }).waitFor();

  const ctx2 = await newContext();
  await signIn(ctx2, second, 'admin', second.adminPassword);
  const p2 = await ctx2.newPage();
  await openCluster(p2, second);
  // A pasted invitation of several megabytes gets the server's message.
  await p2.getByRole('button', { name: 'Join with an invitation' }).click();
  d = await dialog(p2, 'Join a cluster');
  await d.getByText("This node's users, certificates and data are replaced by the cluster's.").waitFor();
  await d.locator('textarea').evaluate((el) => (el.value = 'x'.repeat(4 * 1024 * 1024)));
  await d.getByRole('button', { name: 'Join and restart' }).click();
  await p2.locator('.toast-bad').waitFor();
  assert.equal(await d.count(), 1);
  await d.locator('textarea').fill(code);
  await d.getByRole('button', { name: 'Join and restart' }).click();
  await p2.locator('.toast-warn', { hasText: 'Joining; the server restarts' }).waitFor();
  await d.waitFor({ state: 'detached' });

  // After the restart the first node's administrator signs in to the second.
  const ctx3 = await newContext();
  for (let i = 0; ; i++) {
    try {
      await signIn(ctx3, second, 'admin', server.adminPassword);
      break;
    } catch (e) {
      if (i > 240) throw e;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
  // The second node's own administrator password is gone with its records.
  second.adminPassword = server.adminPassword;
  const p3 = await ctx3.newPage();
  await openCluster(p3, second);
  const nodes = cardOf(p3, 'Nodes');
  await nodes.locator('tbody tr', { hasText: 'First node' }).locator('.tag-ok').waitFor({ timeout: 60000 });
  assert.deepEqual((await nodes.locator('thead th').allTextContents()).map((x) => x.replace(/ [↑↓]$/, '')), ['Name', 'Address', 'State', 'Devices', 'In / out', 'Since']);
  await cardOf(p3, 'This node').locator('.tag-ok', { hasText: 'In a cluster' }).waitFor();
  await page.reload();
  await cardOf(page, 'Nodes').locator('tbody tr', { hasText: 'Second node' }).locator('.tag-ok').waitFor({ timeout: 60000 });

  // Leaving: only offered in a cluster; the other node drops the link.
  await p3.getByRole('button', { name: 'Leave the cluster' }).click();
  d = await dialog(p3, 'Leave the cluster?');
  await d.getByText('This node keeps its data and stops syncing.').waitFor();
  await d.getByRole('button', { name: 'Leave' }).click();
  await p3.locator('.toast', { hasText: 'Left the cluster' }).waitFor();
  await cardOf(p3, 'This node').locator('.tag', { hasText: 'Standalone' }).waitFor();
  assert.equal(await p3.getByRole('button', { name: 'Leave the cluster' }).count(), 0);
  assert.equal((await status(second)).enabled, false);
  await cardOf(page, 'Nodes').locator('tbody tr', { hasText: 'Second node' }).locator('.tag-ok').waitFor({ state: 'detached', timeout: 60000 });
});
