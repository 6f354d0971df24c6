// The Logs page against the real server: its log at the debug level, where
// every output line of a python3 server plugin becomes a server log line,
// so that the test says what the log holds (the plugin takes its orders
// from files in its data folder). The tail, the live WebSocket, the filter
// and levels, the colours, Pause and Follow, the bound of 5000 held lines
// with the download, the reconnection after a restart, and lines that
// would be markup, escape sequences or a megabyte long.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

import { near, pauseSoon, pixels, rgb, signIn, suite } from './harness.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-logs-page-'));
const script = path.join(work, 'chatter.py');
// Each order is a JSON file: { "lines": [...] } prints those lines;
// { "count": n, "rate": r, "prefix": p } prints n numbered lines at r per
// second.
fs.writeFileSync(
  script,
  `import json, os, sys, time
data = os.environ["KELB_TAK_PLUGIN_DATA"]
print("chatter ready", flush=True)
while True:
    names = sorted(n for n in os.listdir(data) if n.startswith("order-") and n.endswith(".json"))
    for n in names:
        p = os.path.join(data, n)
        try:
            order = json.load(open(p))
        except Exception:
            continue
        os.remove(p)
        for line in order.get("lines", []):
            sys.stdout.write(line + "\\n")
        sys.stdout.flush()
        count, rate = order.get("count", 0), order.get("rate", 1000)
        start = time.time()
        for i in range(count):
            sys.stdout.write("%s %d\\n" % (order.get("prefix", "bulk"), i))
            if i % 50 == 49:
                sys.stdout.flush()
                wait = start + (i + 1) / rate - time.time()
                if wait > 0:
                    time.sleep(wait)
        sys.stdout.flush()
    time.sleep(0.05)
`,
);

const s = suite({
  config: {
    name: 'Logs test',
    logLevel: 'debug',
    plugins: [{ name: 'Chatter', command: '/usr/bin/python3', args: [script], enabled: true }],
  },
});

let orders = 0;
function order(o) {
  const dir = path.join(s.server.dir, 'plugins', 'Chatter');
  const name = `order-${String(++orders).padStart(6, '0')}.json`;
  fs.writeFileSync(path.join(dir, name + '.tmp'), JSON.stringify(o));
  fs.renameSync(path.join(dir, name + '.tmp'), path.join(dir, name));
}
const say = (...lines) => order({ lines });

before(async () => {
  await s.ready;
  // The plugin has started once its first line is in the log.
  for (let i = 0; i < 200; i++) {
    const lines = (await s.server.api('GET', '/api/logs?n=2000')).json() || [];
    if (lines.some((l) => l.includes('chatter ready'))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the plugin did not start:\n' + s.server.outputTail());
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const lines = (page) => page.locator('.sys-log .sys-line');
const line = (page, text) => lines(page).filter({ hasText: text });

const isLogSocket = (ws) => ws.url().endsWith('/api/logs/stream');
let hellos = 0;

// Opens the page; resolves with its log socket once a line sent after it
// opened has arrived.
async function open(page) {
  const tail = page.waitForResponse((r) => r.url().endsWith('/api/logs?n=2000'));
  const socket = page.waitForEvent('websocket', isLogSocket);
  await page.goto(s.server.url('/#/logs'));
  assert.equal((await tail).status(), 200);
  const ws = await socket;
  assert.equal(ws.url(), `ws://127.0.0.1:${s.server.ports.http}/api/logs/stream`);
  for (let i = 0; i < 40; i++) {
    const mark = `hello ${++hellos}`;
    say(mark);
    const seen = await line(page, mark)
      .first()
      .waitFor({ timeout: 1000 })
      .then(() => true, () => false);
    if (seen) return ws;
  }
  assert.fail('no live line arrived');
}

s.test('the last lines, then live lines; the filter and the levels redraw from the held lines', async ({ page }) => {
  await open(page);
  assert.equal(await page.locator('.sys-filter').getAttribute('placeholder'), 'Filter');
  assert.deepEqual(await page.locator('.sys-toolbar select option').allTextContents(), ['All levels', 'Warnings and errors', 'Errors']);
  say('first live line', 'ERROR alpha went wrong', 'WARN beta is odd', 'gamma says Error in lower case', 'WARNING delta');
  await line(page, 'WARNING delta').waitFor();
  const shown = async () => (await lines(page).allTextContents()).filter((l) => / (alpha|beta|gamma|delta|first live)/.test(l));

  await page.locator('.sys-toolbar select').selectOption('error');
  const errors = await shown();
  assert.equal(errors.length, 1, errors.join('\n'));
  assert.match(errors[0], /ERROR alpha went wrong/);
  assert.ok((await lines(page).allTextContents()).every((l) => l.includes('ERROR')), 'under Errors only lines holding ERROR');

  await page.locator('.sys-toolbar select').selectOption('warn');
  assert.deepEqual((await shown()).map((l) => l.replace(/^.*line="|"$/g, '')), ['ERROR alpha went wrong', 'WARN beta is odd', 'WARNING delta']);

  await page.locator('.sys-toolbar select').selectOption('all');
  await page.locator('.sys-filter').fill('  BeTa ');
  assert.deepEqual((await lines(page).allTextContents()).length, 1);
  assert.match(await lines(page).first().textContent(), /WARN beta is odd/);
  // A line that arrives meanwhile is shown only when it passes.
  say('beta arrives later', 'omega does not pass');
  await line(page, 'beta arrives later').waitFor();
  assert.equal(await line(page, 'omega does not pass').count(), 0);
  await page.locator('.sys-filter').fill('');
  await line(page, 'omega does not pass').waitFor();
});

s.test('error, warning and debug lines in their colours', async ({ page }) => {
  await open(page);
  say('ERROR painted red', 'WARN painted amber');
  await line(page, 'WARN painted amber').waitFor();
  const colours = await page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    const v = (n) => css.getPropertyValue(n).trim();
    return { bad: v('--bad'), warn: v('--warn'), faint: v('--faint'), text: v('--text') };
  });
  // The colour most of a line's pixels have that are not its background:
  // the core of the glyphs.
  const ink = async (loc) => {
    const png = await loc.screenshot();
    const img = await pixels(png);
    const bg = img.at(0, 0);
    const counts = new Map();
    for (let y = 0; y < img.height; y++) {
      for (let x = 0; x < img.width; x++) {
        const [r, g, b] = img.at(x, y);
        if (near([r, g, b], bg.slice(0, 3), 40)) continue;
        const k = `${r},${g},${b}`;
        counts.set(k, (counts.get(k) || 0) + 1);
      }
    }
    const best = [...counts.entries()].sort((a, b) => b[1] - a[1])[0];
    return best ? best[0].split(',').map(Number) : null;
  };
  const info = lines(page).filter({ hasText: 'INFO' }).first();
  for (const [loc, want, name] of [
    [line(page, 'ERROR painted red').first(), colours.bad, 'error'],
    [line(page, 'WARN painted amber').first(), colours.warn, 'warning'],
    [line(page, 'chatter ready').first(), colours.faint, 'debug'],
    [info, colours.text, 'info'],
  ]) {
    await loc.scrollIntoViewIfNeeded();
    const got = await ink(loc);
    assert.ok(got && near(got, rgb(want), 12), `${name} line: ${got} is not near ${want}`);
  }
});

s.test('"Pause" stops the scrolling and becomes "Follow"; "Follow" scrolls to the end again', async ({ page }) => {
  await open(page);
  order({ count: 300, rate: 3000, prefix: 'filler' });
  await line(page, 'filler 299').waitFor();
  const box = page.locator('.sys-log');
  const atEnd = async () => {
    const [top, height, all] = await box.evaluate((el) => [el.scrollTop, el.clientHeight, el.scrollHeight]);
    if (Math.abs(top + height - all) <= 2) return true;
    console.log(`scrolled to ${top} of ${all} (view ${height})`);
    return false;
  };
  assert.ok(await atEnd(), 'following at first');
  await page.locator('.sys-toolbar button', { hasText: 'Pause' }).click();
  assert.equal(await page.locator('.sys-toolbar button', { hasText: 'Follow' }).count(), 1);
  await box.evaluate((el) => (el.scrollTop = 0));
  say('while paused');
  await line(page, 'while paused').waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await box.evaluate((el) => el.scrollTop), 0, 'stays where it was');
  await page.locator('.sys-toolbar button', { hasText: 'Follow' }).click();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.ok(await atEnd(), 'back at the end');
  say('after follow');
  await line(page, 'after follow').waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.ok(await atEnd(), 'following again');
  assert.equal(await page.locator('.sys-toolbar button', { hasText: 'Pause' }).count(), 1);
});

s.test('1000 lines a second: at most 5000 held, the oldest dropped, the frame rate, and "Download" of the held lines', async ({ page }) => {
  await page.addInitScript(() => {
    window.__revoked = [];
    window.__made = [];
    const make = URL.createObjectURL.bind(URL);
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.createObjectURL = (b) => {
      const u = make(b);
      window.__made.push(u);
      return u;
    };
    URL.revokeObjectURL = (u) => {
      window.__revoked.push(u);
      revoke(u);
    };
  });
  await open(page);
  // Frames counted while the lines come in.
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__frames.length < 100000) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  order({ count: 6500, rate: 1000, prefix: 'bulk' });
  await line(page, 'bulk 6499').waitFor({ timeout: 60000 });
  const { fps, gap } = await page.evaluate(() => {
    const f = window.__frames;
    // The last two seconds of the flood, when 5000 lines are held.
    const end = f[f.length - 1];
    const inside = f.filter((t) => t >= end - 2000);
    let gap = 0;
    for (let i = 1; i < f.length; i++) gap = Math.max(gap, f[i] - f[i - 1]);
    return { fps: (inside.length - 1) / ((end - inside[0]) / 1000), gap };
  });
  // Printed, not judged: the figure depends on what else the machine runs
  // (45 to 60 alone here, about 20 beside two other browser tests). The
  // page must not stall, though: a page that laid out all it holds for
  // each line would stand still for many seconds; a busy machine that
  // keeps the browser waiting for its turn, for a second or two.
  console.log(`logs page at 1000 lines a second with 5000 held: ${fps.toFixed(1)} frames per second, longest frame ${gap.toFixed(0)} ms`);
  assert.ok(gap < 4000, `a frame took ${gap} ms`);
  const count = await lines(page).count();
  assert.equal(count, 5000, 'the view holds the last 5000 lines');
  assert.equal(await line(page, 'chatter ready').count(), 0, 'the first lines are gone');

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.sys-toolbar button', { hasText: 'Download' }).click()]);
  assert.equal(download.suggestedFilename(), 'kelb-tak.log');
  const held = fs.readFileSync(await download.path(), 'utf8').split('\n');
  // The server logs lines of its own meanwhile (at the debug level): the
  // flood is most of what is held, and its end is there.
  assert.equal(held.length, 5000);
  assert.ok(held.some((l) => /bulk 6499"?$/.test(l)), 'the last line of the flood');
  assert.ok(held.some((l) => /bulk 1700"?$/.test(l)));
  assert.ok(!held.some((l) => l.includes('chatter ready')), 'not the first lines');
  await page.waitForFunction(() => window.__made.length === 1 && window.__revoked.includes(window.__made[0]), null, { timeout: 5000 });
});

s.test('after a restart the socket is opened again 3 seconds after it closed', async ({ page, context }) => {
  // The restart ends the dashboard session, which the shell's status poll
  // would notice before the test signs in again: the poll is held off.
  await page.route('**/api/status', (route) => route.abort());
  // The page counts its log socket's closes, in a listener that runs just
  // before the page's own close handler starts its timer.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__logCloses = 0;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        if (String(args[0]).endsWith('/api/logs/stream')) this.addEventListener('close', () => window.__logCloses++);
      }
    };
  });
  // The page's clock runs as usual until the restart; then it moves only
  // when the test moves it.
  await page.clock.install();
  await open(page);
  const before = (await s.server.api('GET', '/api/status')).json().started;
  let reopened = false;
  const next = page.waitForEvent('websocket', { predicate: isLogSocket, timeout: 60000 });
  next.then(() => (reopened = true), () => {});
  await pauseSoon(page);
  assert.equal((await s.server.api('POST', '/api/restart')).status, 200);
  for (let i = 0; (await page.evaluate(() => window.__logCloses)) === 0; i++) {
    assert.ok(i < 600, 'the log socket did not close');
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.clock.runFor(2900);
  // A round trip to the page: a socket it opened meanwhile has been reported.
  await page.evaluate(() => 0);
  assert.equal(reopened, false, 'opened again before 3 seconds');
  await page.clock.runFor(100);
  const opened = await next;
  assert.ok(isLogSocket(opened));
  await page.clock.resume();
  // The restart ended the dashboard session: sign in again, and a later
  // socket reads the new server's lines.
  for (let i = 0; i < 200; i++) {
    const r = await s.server.api('GET', '/api/status').catch(() => null);
    if (r && r.status === 200 && r.json().started !== before) break;
    await new Promise((res) => setTimeout(res, 100));
  }
  await signIn(context, s.server);
  // A line shows once a socket of the new session is open.
  for (let i = 0; i < 40; i++) {
    say(`after the restart ${i}`);
    const seen = await line(page, 'after the restart')
      .first()
      .waitFor({ timeout: 1000 })
      .then(() => true, () => false);
    if (seen) return;
  }
  assert.fail('no line of the new server arrived');
});

s.test('markup, escape sequences and a megabyte in one line show as text; 10,000 lines a second keep the last 5000', async ({ page }) => {
  await open(page);
  say('<img src=x onerror="window.__hacked=1"><b>bold</b>', '\u001b[31mred\u001b[0m and \u001b]0;title\u0007');
  await line(page, 'bold').waitFor();
  assert.equal(await page.locator('.sys-log img, .sys-log b').count(), 0);
  assert.match(await line(page, 'bold').textContent(), /<img src=x onerror=/);
  assert.equal(await page.evaluate(() => window.__hacked), undefined);
  await line(page, 'red').waitFor();

  const big = 'M'.repeat(1 << 20);
  say('big ' + big);
  const bigLine = lines(page).filter({ hasText: 'big MMMM' });
  await bigLine.waitFor({ timeout: 30000 });
  // Still answering: a frame comes soon.
  const frame = await page.evaluate(() => {
    const t0 = performance.now();
    return new Promise((r) => requestAnimationFrame(() => r(performance.now() - t0)));
  });
  assert.ok(frame < 2000, `a frame after ${frame} ms`);

  // The page's own log view, fed 10,000 lines a second for two seconds.
  const result = await page.evaluate(async () => {
    const { logView } = await import('/assets/system-pages.js');
    // A view of its own beside the page's, which goes on with the server's lines.
    const box = document.createElement('div');
    box.className = 'sys-log';
    box.style.cssText = 'position: fixed; inset: 0; height: auto; z-index: 100';
    document.body.append(box);
    const view = logView(box);
    let n = 0;
    const frames = [];
    const t0 = performance.now();
    await new Promise((resolve) => {
      const step = (t) => {
        frames.push(t);
        const due = Math.min(20000, Math.floor(((t - t0) / 1000) * 10000));
        const more = [];
        while (n < due) more.push(`2026/12/17 10:00:00 INFO  flood line ${n++}`);
        view.add(more);
        if (n >= 20000) resolve();
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const secs = (frames[frames.length - 1] - frames[0]) / 1000;
    let gap = 0;
    for (let i = 1; i < frames.length; i++) gap = Math.max(gap, frames[i] - frames[i - 1]);
    const shown = box.querySelectorAll('.sys-line');
    return { fps: (frames.length - 1) / secs, gap, held: view.held(), shown: shown.length, last: shown[shown.length - 1].textContent, first: shown[0].textContent };
  });
  console.log(`log view fed 10,000 lines a second: ${result.fps.toFixed(1)} frames per second, longest frame ${result.gap.toFixed(0)} ms`);
  assert.equal(result.held, 5000);
  assert.equal(result.shown, 5000);
  assert.match(result.last, /flood line 19999$/);
  assert.match(result.first, /flood line 15000$/);
  assert.ok(result.gap < 4000, `a frame took ${result.gap} ms`);
});
