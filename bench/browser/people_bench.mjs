// Browser benchmark of the dashboard's Users page (static/p-people.js) in
// headless chromium, printed by `make bench` (bench/summary.py) and never a
// test: with 5,000 accounts, the median time of one full draw of the users
// table (a sort by name: every account sorted, the first page of rows
// drawn) and of one keystroke in the filter. One JSON object per line:
// { name, time, result }.
//
//   KELB_TAK_BIN=build/kelb-tak node bench/browser/people_bench.mjs
import { KelbServer, launchBrowser, signIn } from '../../tests/browser/harness.mjs';

const USERS = 5000;
const server = new KelbServer();
let browser;
const print = (name, time, result) => console.log(JSON.stringify({ name, time, result }));
try {
  await server.start();
  // The accounts, sixteen requests at a time.
  let next = 0;
  const worker = async () => {
    while (next < USERS) {
      const i = next++;
      const r = await server.api('POST', '/api/users', {
        name: `user${String(i).padStart(4, '0')}`,
        password: `password-${i}-long`,
        groups: [i % 3 ? 'Red' : 'Blue'],
        callsign: `Unit ${i}`,
      });
      if (r.status !== 200) throw new Error(`adding user ${i}: ${r.status} ${r.text}`);
    }
  };
  await Promise.all(Array.from({ length: 16 }, worker));
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route('**/*', (route) =>
    /^https?:\/\/127\.0\.0\.1[:/]/.test(route.request().url()) ? route.fallback() : route.abort(),
  );
  await signIn(context, server);
  const page = await context.newPage();
  await page.goto(server.url('/#/users'));
  // The table draws a page of rows and offers the rest.
  await page.locator('.page .table-more button').waitFor();
  const r = await page.evaluate(async () => {
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const th = [...document.querySelectorAll('.page thead th')].find((x) => x.textContent.startsWith('User'));
    const draws = [];
    for (let i = 0; i < 9; i++) {
      const t0 = performance.now();
      th.click();
      document.querySelector('.page tbody tr').getBoundingClientRect(); // layout included
      draws.push(performance.now() - t0);
      await frame();
    }
    const input = document.querySelector('.page input[type="search"]');
    const keys = [];
    // Typing "user1" and back: from 5,000 rows down to 1,000 and up again.
    for (const text of ['u', 'us', 'use', 'user', 'user1', 'user', 'use', 'us', 'u', '']) {
      const t0 = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input'));
      document.querySelector('.page tbody tr').getBoundingClientRect();
      keys.push(performance.now() - t0);
      await frame();
    }
    return { draw: median(draws), key: median(keys), worstKey: Math.max(...keys) };
  });
  print('users table, 5,000 users: full draw (median ms)', `${r.draw.toFixed(1)} ms`, r.draw < 200 ? 'under 200 ms' : 'over 200 ms');
  print('users filter, 5,000 users: one keystroke (median ms)', `${r.key.toFixed(1)} ms`, r.key < 50 ? 'under 50 ms' : 'over 50 ms');
  print('users filter, 5,000 users: slowest keystroke (ms)', `${r.worstKey.toFixed(1)} ms`, '');
} finally {
  if (browser) await browser.close();
  await server.remove();
}
