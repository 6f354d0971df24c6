// A first load that fails: the Server links and Cluster pages show the
// error toast and stay empty while the server is away, and their polls
// keep running.
import assert from 'node:assert/strict';

import { suite } from './harness.mjs';

const s = suite({ config: { name: 'Failing server' } });

for (const [id, drawn] of [
  ['links', 'Every link carries traffic both ways, with loop protection.'],
  ['cluster', 'A cluster runs several servers as one:'],
]) {
  s.test(`${id}: a failed first load shows the error and leaves the page empty`, { timeout: 180000 }, async ({ page, server }) => {
    await page.addInitScript(() => {
      const set = window.setInterval.bind(window);
      const stop = window.clearInterval.bind(window);
      const live = new Map();
      window.__live = () => [...live.values()].sort((a, b) => a - b);
      window.setInterval = (fn, ms, ...rest) => {
        const id = set(fn, ms, ...rest);
        live.set(id, ms);
        return id;
      };
      window.clearInterval = (id) => {
        live.delete(id);
        return stop(id);
      };
    });
    await page.goto(server.url('/#/federation'));
    await page.locator('.page .card').first().waitFor();
    await server.stop();
    try {
      await page.evaluate((to) => (location.hash = '#/' + to), id);
      await page.locator('.toast-bad').first().waitFor();
      assert.equal(await page.locator('.page').evaluate((el) => el.children.length), 0);
      assert.equal(await page.getByText(drawn, { exact: false }).count(), 0);
      // The page's 10 s poll is still there, beside the shell's.
      assert.deepEqual(await page.evaluate(() => window.__live()), [10000, 15000]);
    } finally {
      await server.start();
    }
  });
}
