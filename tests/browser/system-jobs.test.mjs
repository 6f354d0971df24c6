// The Maintenance page against the real server: its background jobs with
// their actions and poll, the objects it repeats (made by a TAK client over
// TCP, which also receives the deletion), and what the System pages show
// when their first read fails.
import assert from 'node:assert/strict';

import { pauseSoon, suite } from './harness.mjs';
import { until } from './datakit.mjs';
import { cotEvent, takClient } from './takclient.mjs';

const s = suite({ config: { name: 'Maintenance test' } });

const JOB_NAMES = [
  'Delete old data',
  'Archive inactive missions',
  'Renew the server certificate',
  'Repeat active emergencies',
  'Send repeated objects',
  'Save devices and missions, refresh voice channels',
  'ADS-B aircraft',
  'AIS ships',
  'Check for and install updates',
  "Let's Encrypt renewal",
];

const jobRows = (page) => page.locator('[data-card="jobs"] tbody tr');
const jobRow = (page, name) => jobRows(page).filter({ has: page.locator('td:first-child', { hasText: name }) });

async function open(page, fragment = '#/jobs') {
  await page.goto(s.server.url('/' + fragment));
  await jobRows(page).first().waitFor();
}

s.test('the jobs of the server, sorted by their names, with their schedules and results', async ({ page }) => {
  await open(page);
  const names = await jobRows(page).locator('td:first-child').allTextContents();
  assert.deepEqual([...names].sort(), [...JOB_NAMES].sort(), 'every job the server registers, by its name');
  assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' })));
  assert.deepEqual(
    await page.locator('[data-card="jobs"] thead th').allTextContents(),
    ['Job ↑', 'Runs', 'Last run', 'Took', 'Runs so far', 'Result', ''],
  );
  const cleanup = jobRow(page, 'Delete old data');
  assert.equal(await cleanup.locator('td').nth(1).textContent(), 'every hour');
  // Took: empty (a dash) while 0, else whole milliseconds and " ms".
  const server = (await s.server.api('GET', '/api/jobs')).json();
  for (const j of server) {
    const took = await jobRow(page, JOB_NAMES.find((n) => n === j.name)).locator('td').nth(3).textContent();
    const ms = Math.round(j.durationMs);
    if (ms === 0) assert.equal(took, '—', j.name);
    else assert.match(took, /^\d+ ms$/, j.name);
  }
});

s.test('"Run now", "Pause" and "Resume" post their action and read the jobs again half a second later', async ({ page }) => {
  await page.clock.install();
  await open(page);
  // The page's time stands still from here but for runFor, so its 5-second
  // reads cannot come between an action and the read the action makes.
  await pauseSoon(page);
  const row = jobRow(page, 'Delete old data');
  const runsBefore = Number(await row.locator('td').nth(4).textContent());

  const act = async (label, action) => {
    const isRead = (r) => r.url().endsWith('/api/jobs') && r.method() === 'GET';
    const reads = [];
    const seen = (r) => isRead(r) && reads.push(r);
    page.on('request', seen);
    const posted = page.waitForResponse((r) => r.url().endsWith('/api/jobs/cleanup/' + action));
    await row.locator('button', { hasText: label }).click();
    const answer = await posted;
    assert.equal(answer.status(), 200);
    await answer.finished();
    // The page's time moves on in small steps until it reads again: not
    // before half a second, and well before its next 5-second read.
    let waited = 0;
    while (!reads.length && waited < 4500) {
      await page.clock.runFor(50);
      waited += 50;
      await page.evaluate(() => 0);
    }
    page.off('request', seen);
    assert.ok(reads.length > 0, 'the jobs were not read again');
    assert.ok(waited >= 500 && waited < 4500, `read again after ${waited} ms of the page's time`);
    await reads[0].response();
  };

  await act('Pause', 'pause');
  await row.locator('.tag', { hasText: 'Paused' }).waitFor();
  assert.equal(await row.locator('.tag-warn').count(), 1);
  assert.equal((await s.server.api('GET', '/api/jobs')).json().find((j) => j.id === 'cleanup').paused, true);

  await act('Resume', 'resume');
  await row.locator('button', { hasText: 'Pause' }).waitFor();
  assert.equal((await s.server.api('GET', '/api/jobs')).json().find((j) => j.id === 'cleanup').paused, false);

  await act('Run now', 'run');
  // The job's run ends on the server's time; the page's 5-second reads show it.
  await page.clock.resume();
  await page.waitForFunction(
    ([before]) => {
      const rows = [...document.querySelectorAll('[data-card="jobs"] tbody tr')];
      const r = rows.find((x) => x.cells[0].textContent === 'Delete old data');
      return r && Number(r.cells[4].textContent) > before;
    },
    [runsBefore],
    { timeout: 30000 },
  );
  await row.locator('.tag-ok', { hasText: 'OK' }).waitFor({ timeout: 10000 });
  assert.ok(await row.locator('td').nth(2).textContent(), 'a last run time');
});

s.test('the jobs are read every 5 seconds while shown, the repeated objects once, and nothing after leaving', async ({ page }) => {
  await page.clock.install();
  const reads = { jobs: 0, repeated: 0, sent: 0, done: 0 };
  const api = (r) => r.method() === 'GET' && /\/api\/(jobs|repeated)$/.test(r.url());
  page.on('request', (r) => {
    if (!api(r)) return;
    reads.sent++;
    if (r.url().endsWith('/api/jobs')) reads.jobs++;
    else reads.repeated++;
  });
  page.on('requestfinished', (r) => api(r) && reads.done++);
  const settled = async () => {
    for (let i = 0; i < 100 && reads.done < reads.sent; i++) await new Promise((r) => setTimeout(r, 20));
  };
  await open(page);
  // Time stands still from here but for runFor.
  await pauseSoon(page);
  await settled();
  const first = reads.jobs;
  // Any 30 seconds hold six reads of a 5-second poll.
  for (let i = 0; i < 6; i++) {
    const next = page.waitForResponse((r) => r.url().endsWith('/api/jobs'));
    await page.clock.runFor(5000);
    await next;
  }
  await settled();
  assert.equal(reads.jobs - first, 6);
  assert.equal(reads.repeated, 1, 'the repeated objects are read once');
  const before = reads.jobs;
  await page.evaluate(() => (location.hash = '#/settings'));
  await page.locator('.set-content .card').first().waitFor();
  await page.clock.runFor(20000);
  await settled();
  assert.equal(reads.jobs, before, 'no read after the page was left');
});

s.test('the job names are translated', async ({ newContext }) => {
  const context = await newContext({ user: 'admin' });
  await context.addInitScript(() => {
    if (location.protocol.startsWith('http')) localStorage.setItem('kt.lang', 'de');
  });
  const page = await context.newPage();
  await open(page);
  await jobRow(page, 'Alte Daten löschen').waitFor();
  await jobRow(page, 'Let\'s-Encrypt-Erneuerung').waitFor();
  assert.equal(await jobRow(page, 'Alte Daten löschen').locator('td').nth(1).textContent(), 'stündlich');
  assert.equal(await page.locator('[data-card="jobs"] h3').textContent(), 'Hintergrundaufgaben');
});

s.test('a repeated marker of a TAK client is listed, as text, and "Stop" deletes it for the clients', async ({ page }) => {
  await open(page);
  await page.locator('[data-card="repeated"] .empty', { hasText: 'Nothing is repeated' }).waitFor();
  assert.match(await page.locator('[data-card="repeated"] .empty').textContent(), /Choose Repeat on a map object to send it to every device that connects\./);

  const sender = await takClient(s.server.ports.tcp);
  const watcher = await takClient(s.server.ports.tcp);
  try {
    const callsign = '<img src=x onerror=alert(1)>Rover';
    sender.send(cotEvent('rep-marker-1', 'a-h-G-U-C', 40.1, -105.1, `<contact callsign="${callsign.replace(/</g, '&lt;').replace(/>/g, '&gt;')}"/>`));
    // The server holds it once its hub has it.
    let added;
    for (let i = 0; i < 100; i++) {
      added = await s.server.api('POST', '/api/repeated/rep-marker-1');
      if (added.status === 200) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(added.status, 200, added.text);

    // The table was read once: it shows the object after the page is drawn again.
    await page.reload();
    const row = page.locator('[data-card="repeated"] tbody tr');
    await row.waitFor();
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[0], callsign);
    assert.equal(await row.locator('td img').count(), 0, 'the callsign is text');
    assert.equal(cells[1], 'a-h-G-U-C');
    // A client that did not sign in sends as the anonymous group.
    assert.equal(cells[2], 'Everyone (__ANON__)');
    assert.equal(cells[3], 'admin');
    assert.equal(cells[4], 'just now');

    const deleted = page.waitForResponse((r) => r.url().endsWith('/api/repeated/rep-marker-1') && r.request().method() === 'DELETE');
    await row.locator('button', { hasText: 'Stop' }).click();
    assert.equal((await deleted).status(), 204);
    await page.locator('[data-card="repeated"] .empty', { hasText: 'Nothing is repeated' }).waitFor();
    await watcher.waitFor((text) => /type="t-x-d-d"[\s\S]*uid="rep-marker-1"/.test(text));
    assert.deepEqual((await s.server.api('GET', '/api/repeated')).json() ?? [], []);
  } finally {
    sender.close();
    watcher.close();
  }
});

s.test('a failed first read leaves Plugins, Maintenance, Performance and Updates empty with the error toast', async ({ page }) => {
  await page.goto(s.server.url('/#/settings'));
  await page.locator('.set-content .card').first().waitFor();
  await s.server.stop();
  try {
    for (const id of ['plugins', 'jobs', 'performance', 'updates']) {
      await page.evaluate((to) => (location.hash = '#/' + to), id);
      await page.locator('.toast-bad').first().waitFor();
      assert.equal(await page.locator('#page').evaluate((el) => el.childElementCount), 0, `${id} stays empty`);
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    }
  } finally {
    await s.server.start();
  }
});

s.test('the Plugins page of a server without plugins: the empty states and no plugin pages', async ({ page }) => {
  await page.goto(s.server.url('/#/plugins'));
  const empty = page.locator('[data-card="server"] .empty');
  await empty.waitFor();
  assert.equal(await empty.locator('b').textContent(), 'No server plugins');
  assert.equal(await empty.locator('p').textContent(), 'Install one from a terminal: kelb-tak plugin install FOLDER, ZIP or URL');
  assert.equal(await page.locator('[data-card="pages"]').count(), 0);
  await page.locator('[data-card="atak"] .empty').waitFor();
  await page.locator('[data-card="profiles"] .empty').waitFor();
});
