// The Performance page against the real GET /api/performance, with TAK
// clients sending traffic over TCP: the tiles, the charts at the device
// pixel ratio, the details, the 5-second poll, and the server's answer
// before its first sample.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { near, pauseSoon, rgb, suite } from './harness.mjs';
import { cotEvent, takClient } from './takclient.mjs';

const s = suite({ config: { name: 'Performance test' } });

let clients = [];
let traffic = null;
before(async () => {
  await s.ready;
  clients = [await takClient(s.server.ports.tcp), await takClient(s.server.ports.tcp)];
  let n = 0;
  traffic = setInterval(() => {
    for (const [i, c] of clients.entries()) c.send(cotEvent(`perf-${i}`, 'a-f-G-U-C', 40 + (n % 10) / 100, -105, '<contact callsign="Perf"/>'));
    n++;
  }, 50);
  // Samples come every 2 seconds: wait for a few that saw the clients.
  for (let i = 0; i < 300; i++) {
    const p = (await s.server.api('GET', '/api/performance')).json();
    const h = p.history || [];
    if (h.length >= 3 && h[h.length - 1].clients >= 2 && h[h.length - 1].messages > 0) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('no samples with the clients');
});
after(() => {
  clearInterval(traffic);
  for (const c of clients) c.close();
});

async function open(page) {
  await page.goto(s.server.url('/#/performance'));
  await page.locator('.stat').first().waitFor();
}

const tile = (page, label) => page.locator('.stat').filter({ has: page.locator('.stat-label', { hasText: new RegExp('^' + label + '$') }) });

s.test('the tiles and the details from the server\'s answer', async ({ page }) => {
  await open(page);
  const p = (await s.server.api('GET', '/api/performance')).json();
  assert.deepEqual(await page.locator('.stat-label').allTextContents(), ['CPU', 'Memory', 'Connected', 'Disk free']);
  assert.match(await tile(page, 'CPU').locator('.stat-value').textContent(), /^\d+\.\d%$/);
  const cpuDetail = await tile(page, 'CPU').locator('.stat-detail').textContent();
  if (p.system.cpuMeasured) assert.match(cpuDetail, /^system \d+\.\d%$/);
  else assert.equal(cpuDetail, `${p.system.cpus} cores`);
  assert.match(await tile(page, 'Memory').locator('.stat-value').textContent(), /^\d+(\.\d)? (KB|MB|GB)$/);
  if (p.system.memoryTotal) assert.match(await tile(page, 'Memory').locator('.stat-detail').textContent(), /^of \d+(\.\d)? (MB|GB|TB)$/);
  assert.equal(await tile(page, 'Connected').locator('.stat-value').textContent(), '2');
  assert.match(await tile(page, 'Connected').locator('.stat-detail').textContent(), /^\d+ tasks$/);
  assert.ok(p.system.disk, 'the data folder has a disk');
  assert.match(await tile(page, 'Disk free').locator('.stat-value').textContent(), /^\d+(\.\d)? (MB|GB|TB)$/);
  assert.match(await tile(page, 'Disk free').locator('.stat-detail').textContent(), /^of \d+(\.\d)? (GB|TB)$/);

  const details = page.locator('[data-card="details"] .kv');
  const labels = await details.locator('dt').allTextContents();
  assert.deepEqual(labels, ['Host', ...(p.system.load ? ['Load'] : []), 'Runtime', 'Heap', 'Garbage collection', 'Messages', 'Rate limited', 'Process']);
  const value = (l) => details.locator(`dt:text-is("${l}") + dd`).textContent();
  assert.equal(await value('Host'), `${p.system.hostname} · ${p.system.os}/${p.system.arch}`);
  if (p.system.load) assert.match(await value('Load'), /^\d+\.\d\d \d+\.\d\d \d+\.\d\d$/);
  assert.equal(await value('Runtime'), p.runtime.version);
  assert.match(await value('Heap'), /^\d+(\.\d)? (B|KB|MB|GB) · [\d,]+ objects$/);
  assert.match(await value('Garbage collection'), /^[\d,]+ cycles · \d+\.\d ms$/);
  assert.match(await value('Messages'), /^[\d,]+ in · [\d,]+ delivered · \d+(\.\d)? (B|KB|MB) sent$/);
  assert.match(await value('Rate limited'), /^[\d,]+ dropped · [\d,]+ refused$/);
  assert.match(await value('Process'), new RegExp(`^PID ${s.server.proc.pid} · up \\d+(s|m|h \\d+m)$`));
});

s.test('four charts at the device pixel ratio, in the accent and info colours, with their legends', async ({ newContext }) => {
  const context = await newContext({ user: 'admin', deviceScaleFactor: 2 });
  const page = await context.newPage();
  await open(page);
  assert.deepEqual(await page.locator('.card-head h3').allTextContents(), ['CPU, last ten minutes', 'Memory', 'Messages per second', 'Connected devices', 'Details']);
  assert.deepEqual(await page.locator('.sys-legend').first().locator('span').allTextContents(), ['Server', 'Whole system']);
  assert.deepEqual(await page.locator('.sys-legend').nth(1).locator('span').allTextContents(), ['Server']);
  // Per chart: its size, and how many of its pixels (all, and in the top
  // 14 device pixels) have the accent and the info colour.
  const facts = await page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    const hex = (n) => {
      const v = parseInt(css.getPropertyValue(n).trim().slice(1), 16);
      return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
    };
    const accent = hex('--accent');
    const info = hex('--info');
    const near = (d, i, c) => d[i + 3] > 200 && Math.abs(d[i] - c[0]) <= 8 && Math.abs(d[i + 1] - c[1]) <= 8 && Math.abs(d[i + 2] - c[2]) <= 8;
    return [...document.querySelectorAll('canvas.sys-chart')].map((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const out = { w: c.width, h: c.height, cw: c.clientWidth, ch: c.clientHeight, accent: 0, info: 0, accentTop: 0 };
      for (let i = 0; i < d.length; i += 4) {
        if (near(d, i, accent)) {
          out.accent++;
          if (i / 4 / c.width < 14) out.accentTop++;
        }
        if (near(d, i, info)) out.info++;
      }
      return out;
    });
  });
  assert.equal(facts.length, 4);
  for (const c of facts) {
    assert.equal(c.w, Math.round(c.cw * 2), 'canvas pixels at the device pixel ratio');
    assert.equal(c.h, Math.round(c.ch * 2));
  }
  const [cpu, memory, messages, connected] = facts;
  assert.ok(cpu.accent > 50, 'the server CPU line in the accent colour');
  assert.ok(cpu.info > 50, 'the whole-system CPU line in the info colour');
  // Memory's scale is its own largest value: its line reaches up to 4 px
  // below the top (8 device pixels).
  assert.ok(memory.accentTop > 0, 'the memory line reaches the top');
  assert.ok(messages.accent > 50);
  // Two clients, the most there were: the line reaches the top.
  assert.ok(connected.accentTop > 0, 'the connected line reaches the top');
});

s.test('the chart drawing: its grid, the scale, the series, and the time one redraw takes', async ({ page }) => {
  await open(page);
  const r = await page.evaluate(async () => {
    const { drawChart } = await import('/assets/system-pages.js');
    const c = document.createElement('canvas');
    c.style.cssText = 'width: 200px; height: 100px; display: block';
    document.body.append(c);
    const css = getComputedStyle(document.documentElement);
    const line = css.getPropertyValue('--line').trim();
    drawChart(c, [{ values: [0, 10], colour: '#ff0000' }], {});
    const g = c.getContext('2d');
    const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
    // The plot runs from y 4 to 78 (100 - 22): grid lines at a quarter of
    // it, 4 + 74 * (1 - i / 4) for i 1..4.
    const grid = [4, 22.5, 41, 59.5].map((y) => px(40, Math.round(y)));
    const start = px(1, 77);
    const end = px(198, 4);
    drawChart(c, [{ values: [5], colour: '#00ff00' }], {});
    const all = g.getImageData(0, 0, c.width, c.height).data;
    let single = false;
    for (let i = 0; i < all.length; i += 4) if (all[i + 1] > 200 && all[i] < 50 && all[i + 3] > 200) single = true;
    // 300 samples, as ten minutes of history hold.
    const long = Array.from({ length: 300 }, (_, i) => 50 + 40 * Math.sin(i / 10));
    const t0 = performance.now();
    for (let i = 0; i < 200; i++) drawChart(c, [{ values: long, colour: '#00ff00' }, { values: long.map((v) => v / 2), colour: '#0000ff' }], { max: 100 });
    const each = (performance.now() - t0) / 200;
    c.remove();
    return { line, grid, start, end, single, each };
  });
  for (const p of r.grid) assert.ok(near(p.slice(0, 3), rgb(r.line), 30) && p[3] > 0, `grid pixel ${p}`);
  assert.ok(r.start[0] > 150 && r.start[3] > 150, `the line starts at the bottom left: ${r.start}`);
  assert.ok(r.end[0] > 150 && r.end[3] > 150, `and ends at the top right: ${r.end}`);
  assert.equal(r.single, false, 'a series of one value draws no line');
  console.log(`one chart redraw with two series of 300 samples: ${r.each.toFixed(3)} ms`);
  assert.ok(r.each < 5, `${r.each} ms`);
});

s.test('the page reads the server every 5 seconds while shown, and not after it is left', async ({ page }) => {
  await page.clock.install();
  const reads = { sent: 0, done: 0 };
  page.on('request', (r) => r.url().endsWith('/api/performance') && reads.sent++);
  page.on('requestfinished', (r) => r.url().endsWith('/api/performance') && reads.done++);
  const settled = async () => {
    for (let i = 0; i < 100 && reads.done < reads.sent; i++) await new Promise((r) => setTimeout(r, 20));
  };
  await open(page);
  // Time stands still from here but for runFor.
  await pauseSoon(page);
  await settled();
  const first = reads.sent;
  // Any 30 seconds hold six reads of a 5-second poll.
  for (let i = 0; i < 6; i++) {
    const next = page.waitForResponse((r) => r.url().endsWith('/api/performance'));
    await page.clock.runFor(5000);
    await next;
  }
  await settled();
  assert.equal(reads.sent - first, 6);
  const before = reads.sent;
  await page.evaluate(() => (location.hash = '#/settings'));
  await page.locator('.set-content .card').first().waitFor();
  await page.clock.runFor(20000);
  await settled();
  assert.equal(reads.sent, before, 'no read after the page was left');
});

s.test('an answer without samples yet shows dashes, not an error', async ({ page, problems }) => {
  // The server answers so only in the 2 seconds before its first sample,
  // too short to catch: its real answer with those two members emptied.
  await page.route('**/api/performance', async (route) => {
    const r = await route.fetch();
    const json = await r.json();
    json.current = null;
    json.history = null;
    await route.fulfill({ response: r, json });
  });
  await open(page);
  assert.equal(await tile(page, 'CPU').locator('.stat-value').textContent(), '—');
  assert.equal(await page.locator('canvas.sys-chart').count(), 4);
  assert.equal(await page.locator('.toast-bad').count(), 0);
  assert.deepEqual(problems, []);
});
