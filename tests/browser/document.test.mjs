// The dashboard document at "/" in chromium, under its own policy, and the
// harness's guards themselves.
import assert from 'node:assert/strict';

import { freePorts, near, pixels, rgb, suite } from './harness.mjs';

const [tiles] = await freePorts(1);
const s = suite({ tileUrl: `http://127.0.0.1:${tiles}/{z}/{x}/{y}.png` });

async function until(check, what) {
  const deadline = Date.now() + 15000;
  while (!check()) {
    assert.ok(Date.now() < deadline, `never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

s.test('the document, its style sheet and its icons', { user: null }, async ({ newContext, server }) => {
  for (const [scheme, bg] of [
    ['dark', '#131518'],
    ['light', '#f2f3f5'],
  ]) {
    const context = await newContext({ colorScheme: scheme, viewport: { width: 800, height: 600 } });
    const page = await context.newPage();
    const answer = await page.goto(server.url('/'));
    assert.equal(answer.status(), 200);
    assert.match(answer.headers()['content-security-policy'], new RegExp(`img-src 'self' data: blob: http://127\\.0\\.0\\.1:${tiles} `));
    assert.equal(await page.title(), 'KELB TAK');
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    assert.equal(await page.locator('#app').getAttribute('aria-live'), 'polite');
    const shot = await pixels(await page.screenshot());
    assert.ok(near(shot.dominant(), rgb(bg)), `${scheme}: page ${shot.dominant()} is not ${bg}`);
    for (const [rel, size] of [
      ['icon', 32],
      ['apple-touch-icon', 192],
    ]) {
      const href = await page.locator(`link[rel="${rel}"]`).getAttribute('href');
      const img = await page.evaluate(
        (src) =>
          new Promise((resolve, reject) => {
            const i = new Image();
            i.onload = () => resolve([i.naturalWidth, i.naturalHeight]);
            i.onerror = () => reject(new Error('not loaded: ' + src));
            i.src = src;
          }),
        href,
      );
      assert.deepEqual(img, [size, size], rel);
    }
    // An image from the tile server is allowed; the tile server answers nothing here.
    await page.evaluate((src) => {
      const i = new Image();
      i.src = src;
      document.body.append(i);
    }, `http://127.0.0.1:${tiles}/1/0/0.png`);
    await context.close();
  }
});

s.test('the harness names requests to other hosts, policy violations and page errors', async ({ page, server, problems }) => {
  await page.goto(server.url('/'));
  await page.evaluate(() => {
    const blocked = new Image();
    blocked.src = 'http://10.1.2.3/blocked-by-policy.png';
    document.body.append(blocked);
    setTimeout(() => {
      throw new Error('thrown on purpose');
    });
  });
  // Not under the policy: the request itself is what the harness stops.
  const other = await page.context().newPage();
  await other.setContent('<img src="https://tiles.example.org/1/0/0.png">');
  await until(() => problems.length >= 3, 'three problems noted');
  const text = problems.join('\n');
  assert.match(text, /content security policy violation on http:\/\/127\.0\.0\.1:\d+\/: img-src refused http:\/\/10\.1\.2\.3\/blocked-by-policy\.png/);
  assert.match(text, /uncaught error on http:\/\/127\.0\.0\.1:\d+\/: Error: thrown on purpose/);
  assert.match(text, /request to another host: GET https:\/\/tiles\.example\.org\/1\/0\/0\.png/);
  // Noted as expected: this test passes.
  problems.length = 0;
});
