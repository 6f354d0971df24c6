// The Data pages' registry and the Files page: upload by drop and chooser,
// the table, the filter, send to devices, edit and delete, against the real
// server and TAK clients over TCP.
import assert from 'node:assert/strict';
import http from 'node:http';
import { suite } from './harness.mjs';
import { TakClient, clientListed, openPage, requestLog, until, uploadFile } from './datakit.mjs';

const s = suite({ config: { limits: { maxUploadMB: 1 } } });

const toast = (page, text) => page.locator('.toast', { hasText: text });
const row = (page, text) => page.locator('.table tbody tr', { hasText: text });

// Drops files made in the page on the drop zone, as a browser drop does.
async function drop(page, files) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    const zone = document.querySelector('.dropzone');
    zone.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__over = zone.classList.contains('over');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files);
}

async function files(server) {
  const r = await server.api('GET', '/api/files');
  assert.equal(r.status, 200, r.text);
  return r.json();
}

s.test('the Data pages register in the data group, Data feeds for administrators', async ({ page, server, newContext }) => {
  await openPage(page, server, 'files', 'Files');
  const pages = await page.evaluate(async () => {
    const { PAGES } = await import('/assets/kt.js');
    return Object.fromEntries(
      ['files', 'missions', 'video', 'voice', 'feeds'].map((id) => [id, PAGES[id] && { title: PAGES[id].title, group: PAGES[id].group, admin: !!PAGES[id].admin, search: PAGES[id].search || [] }]),
    );
  });
  assert.deepEqual(pages, {
    files: { title: 'Files', group: 'data', admin: false, search: [{ label: 'Upload a data package' }] },
    missions: { title: 'Missions', group: 'data', admin: false, search: [{ label: 'New mission' }] },
    video: {
      title: 'Video',
      group: 'data',
      admin: false,
      search: [
        { label: 'Recordings', query: 'tab=recordings' },
        { label: 'Video feeds', query: 'tab=feeds' },
      ],
    },
    voice: { title: 'Voice', group: 'data', admin: false, search: [] },
    feeds: { title: 'Data feeds', group: 'data', admin: true, search: [{ label: 'ADS-B' }, { label: 'AIS' }, { label: 'Meshtastic' }, { label: 'Traccar' }] },
  });
  const links = await page.locator('.nav-group[data-group="data"] .nav-link').evaluateAll((as) => as.map((a) => a.dataset.page));
  for (const id of ['files', 'missions', 'video', 'voice', 'feeds']) assert.ok(links.includes(id), `${id} in the rail: ${links}`);

  // The palette's "Recordings" opens the video page on its tab.
  await page.keyboard.press('Control+k');
  await page.locator('.palette-input').fill('Recordings');
  await page.locator('.palette-list li', { hasText: 'Recordings' }).first().click();
  await page.locator('.tabs button.current', { hasText: 'Recordings' }).waitFor();
  assert.match(page.url(), /#\/video\?tab=recordings$/);

  await server.addUser('plain', 'plain-pass-1');
  const user = await (await newContext({ user: 'plain', password: 'plain-pass-1' })).newPage();
  await openPage(user, server, 'files', 'Files');
  const userLinks = await user.locator('.nav-group[data-group="data"] .nav-link').evaluateAll((as) => as.map((a) => a.dataset.page));
  assert.deepEqual(userLinks, ['files', 'missions', 'video', 'voice']);
});

s.test('an empty list, then three dropped files upload in order and the list reloads once', async ({ page, server }) => {
  await openPage(page, server, 'files', 'Files');
  await page.locator('.empty', { hasText: 'No files yet' }).waitFor();
  assert.match(await page.locator('.empty').textContent(), /Files shared from devices appear here\./);
  const zone = page.locator('.dropzone');
  assert.equal(
    (await zone.textContent()).trim(),
    'Drop files here or click to upload. Data packages (.zip) reach ATAK, WinTAK and iTAK through Data Sync.',
  );
  const style = await zone.evaluate((el) => {
    const c = getComputedStyle(el);
    return { border: c.borderTopStyle, bg: c.backgroundColor };
  });
  const sunken = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.background = 'var(--sunken)';
    document.body.append(probe);
    const v = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return v;
  });
  assert.deepEqual(style, { border: 'dashed', bg: sunken });

  const log = requestLog(page, /^\/api\/files$/);
  const names = ['a&b #1?.txt', '50% ü ünï 日本 файл.txt', 'x'.repeat(296) + '.txt'];
  const before = log.length;
  await drop(page, names.map((name, i) => ({ name, text: 'content ' + i })));
  assert.equal(await page.evaluate(() => window.__over), true, 'the zone is highlighted while dragged over');
  for (const n of names) await toast(page, 'Uploaded ' + n).waitFor();
  await row(page, '50% ü').waitFor();
  await until(() => log.length >= before + 4, 'the reload');
  const sent = log.slice(before);
  assert.deepEqual(
    sent.slice(0, 4),
    [...names.map((n) => 'POST /api/files?name=' + encodeURIComponent(n)), 'GET /api/files'],
  );
  assert.equal(await page.locator('.dropzone.over').count(), 0);
  // The query carried each name exactly; the server keeps "&", "#", "%",
  // spaces and other scripts, and makes its own safe form of the rest ("?"
  // and names over its length limit).
  const stored = (await files(server)).map((f) => f.name);
  assert.equal(stored.length, 3);
  assert.ok(stored.includes('50% ü ünï 日本 файл.txt'), stored.join());
  assert.ok(stored.some((n) => n.startsWith('a&b #1')), stored.join());
  const shown = await page.locator('.table tbody tr td:first-child b').allTextContents();
  assert.deepEqual(shown.sort(), stored.sort());
});

s.test('the chooser opens on click, Enter and Space; a 0-byte file uploads, one over the limit shows the 413 and the next still goes', async ({ page, server }) => {
  await openPage(page, server, 'files', 'Files');
  const zone = page.locator('.dropzone');
  for (const open of [() => zone.click(), () => zone.press('Enter'), () => zone.press(' ')]) {
    const chooser = page.waitForEvent('filechooser');
    await open();
    const c = await chooser;
    assert.equal(c.isMultiple(), true);
    await c.setFiles([]);
  }
  const input = page.locator('input[type=file]');
  await input.setInputFiles([
    { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1024 * 1024 + 4096, 7) },
    { name: 'after.zip', mimeType: 'application/zip', buffer: Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'binary') },
  ]);
  await toast(page, 'Uploaded empty.txt').waitFor();
  const tooLarge = await server.api('POST', '/api/files?name=probe.bin', 'x'.repeat(1024 * 1024 + 4096), { headers: { 'Content-Type': 'application/octet-stream' } });
  assert.equal(tooLarge.status, 413);
  const message = JSON.parse(tooLarge.text).error;
  await page.locator('.toast-bad', { hasText: message }).waitFor();
  await toast(page, 'Uploaded after.zip').waitFor();
  await row(page, 'after.zip').waitFor();
  const stored = await files(server);
  assert.ok(stored.some((f) => f.name === 'empty.txt' && f.size === 0));
  assert.ok(!stored.some((f) => f.name === 'big.bin'));
  // The data package is tagged as one.
  assert.equal(await row(page, 'after.zip').locator('.tag', { hasText: 'Package' }).count(), 1);
});

s.test('the table: columns, Everyone, tags, newest first, the download link, the filter, markup as text and the rail count', async ({ page, server }) => {
  await uploadFile(server, 'alpha &amp; bold.txt', 'a', { query: '&keywords=' + encodeURIComponent('north,<i>x</i>') });
  await uploadFile(server, 'enroll.zip', 'PK', { query: '&enrollment=true' });
  await server.addUser('carol', 'carol-pass-1', { groups: ['Blue'] });
  await uploadFile(server, 'carol.txt', 'c', { user: 'carol', password: 'carol-pass-1' });
  await openPage(page, server, 'files', 'Files');
  await row(page, 'carol.txt').waitFor();
  const heads = await page.locator('.table thead th').allTextContents();
  assert.deepEqual(heads.slice(0, 5).map((x) => x.replace(/[↑↓]/g, '').trim()), ['Name', 'Size', 'From', 'Groups', 'Uploaded']);
  const names = await page.locator('.table tbody tr td:first-child b').allTextContents();
  assert.equal(names[0], 'carol.txt', 'newest first');
  assert.equal(names[1], 'enroll.zip');
  assert.equal(names[2], 'alpha &amp; bold.txt', 'the name shows as text, not as markup');
  const enroll = row(page, 'enroll.zip');
  assert.equal(await enroll.locator('.tag-info', { hasText: 'Package' }).count(), 1);
  assert.equal(await enroll.locator('.tag-accent', { hasText: 'Enrollment' }).count(), 1);
  assert.equal((await row(page, 'carol.txt').locator('td').nth(3).textContent()).trim(), 'Blue');
  assert.equal((await row(page, 'carol.txt').locator('td').nth(2).textContent()).trim(), 'carol');
  // The administrator is in the anonymous group only.
  assert.equal((await enroll.locator('td').nth(3).textContent()).trim(), 'Everyone');

  const link = enroll.locator('a[download]');
  assert.equal(await link.getAttribute('download'), 'enroll.zip');
  const rec = (await files(server)).find((f) => f.name === 'enroll.zip');
  assert.equal(await link.getAttribute('href'), '/api/files/' + encodeURIComponent(rec.uid) + '/download');
  const [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(dl.suggestedFilename(), 'enroll.zip');

  const filter = page.locator('.toolbar input.filter');
  assert.equal(await filter.getAttribute('placeholder'), 'Filter files');
  assert.ok((await filter.evaluate((el) => el.getBoundingClientRect().width)) <= 300);
  const shown = async () => (await page.locator('.table tbody tr td:first-child b').allTextContents()).sort();
  await filter.fill('NORTH');
  assert.deepEqual(await shown(), ['alpha &amp; bold.txt']);
  await filter.fill('carol');
  assert.deepEqual(await shown(), ['carol.txt']);
  await filter.fill('ENROLL');
  assert.deepEqual(await shown(), ['enroll.zip']);
  await filter.fill('');

  // Every reload asks for the rail counts right after the list.
  const log = requestLog(page, /^\/api\/(files|status)$/);
  await page.locator('input[type=file]').setInputFiles([{ name: 'count.txt', mimeType: 'text/plain', buffer: Buffer.from('n') }]);
  await until(() => log.includes('GET /api/status'), 'the rail counts');
  const at = log.indexOf('GET /api/files');
  assert.ok(at >= 0 && log.indexOf('GET /api/status', at) > at, log.join(', '));
});

s.test('Send: no devices, then a TAK client receives the file share', async ({ page, server }) => {
  await uploadFile(server, 'share-me.zip', 'PK');
  await openPage(page, server, 'files', 'Files');
  const r = row(page, 'share-me.zip');
  await r.getByRole('button', { name: 'Send' }).click();
  await page.locator('.toast-warn', { hasText: 'No devices connected' }).waitFor();
  assert.equal(await page.locator('.dialog').count(), 0);

  const alpha = await new TakClient(server.ports.tcp, { uid: 'ANDROID-alpha', callsign: 'Alpha <1>' }).connect();
  const bravo = await new TakClient(server.ports.tcp, { uid: 'ANDROID-bravo', callsign: 'Bravo' }).connect();
  try {
    await clientListed(server, 'ANDROID-alpha');
    await clientListed(server, 'ANDROID-bravo');
    await r.getByRole('button', { name: 'Send' }).click();
    const dialog = page.locator('.dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Send share-me.zip');
    assert.match(await dialog.textContent(), /The package is offered to these devices right away\./);
    const alphaBox = dialog.locator('label.check', { hasText: 'Alpha <1>' });
    assert.match(await alphaBox.textContent(), /127\.0\.0\.1/);
    await dialog.locator('.dialog-foot').getByRole('button', { name: 'Send' }).click();
    await page.locator('.toast-bad', { hasText: 'Pick at least one device' }).waitFor();
    assert.equal(await dialog.count(), 1);
    await alphaBox.locator('input').check();
    await dialog.locator('.dialog-foot').getByRole('button', { name: 'Send' }).click();
    await toast(page, /^Sent$/).waitFor();
    await dialog.waitFor({ state: 'detached' });
    const got = await alpha.waitFor(/type="b-f-t-r"/, 'the share at Alpha');
    assert.match(got, /filename="share-me\.zip"/);
    assert.ok(!/b-f-t-r/.test(bravo.received), 'Bravo was not ticked');
  } finally {
    alpha.close();
    bravo.close();
  }
});

s.test('Edit stores the trimmed name, keywords, groups and both flags', async ({ page, server }) => {
  const rec = await uploadFile(server, 'edit-me.txt', 'e');
  await openPage(page, server, 'files', 'Files');
  await row(page, 'edit-me.txt').getByRole('button', { name: 'Edit' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Edit edit-me.txt');
  await dialog.getByLabel('Name').fill('  renamed.txt  ');
  await dialog.getByLabel('Keywords').fill(' one, two ,, three ');
  const groups = await dialog.locator('.group-picker label').allTextContents();
  assert.ok(groups.includes('Everyone (__ANON__)'), groups.join());
  await dialog.locator('.group-picker label', { hasText: 'Blue' }).locator('input').check();
  await dialog.locator('label.check', { hasText: 'Send at enrollment' }).locator('input').check();
  await dialog.locator('label.check', { hasText: 'Send on connect' }).locator('input').check();
  assert.match(await dialog.textContent(), /Devices receive it when they enroll for a certificate\./);
  assert.match(await dialog.textContent(), /Devices receive it every time they connect\./);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await row(page, 'renamed.txt').waitFor();
  const back = (await files(server)).find((f) => f.uid === rec.uid);
  assert.equal(back.name, 'renamed.txt');
  assert.deepEqual(back.keywords, ['one', 'two', 'three']);
  assert.deepEqual(back.groups, ['__ANON__', 'Blue']);
  assert.equal(back.enrollment, true);
  assert.equal(back.connection, true);
});

s.test("Delete asks first; another user's file shows the server's refusal", async ({ page, server, newContext }) => {
  const mine = await uploadFile(server, 'gone.txt', 'g');
  await openPage(page, server, 'files', 'Files');
  await row(page, 'gone.txt').getByRole('button', { name: 'Delete' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'Delete gone.txt?');
  assert.match(await dialog.textContent(), /Devices can no longer download it\./);
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await row(page, 'gone.txt').waitFor({ state: 'detached' });
  assert.ok(!(await files(server)).some((f) => f.uid === mine.uid));

  await server.addUser('dave', 'dave-pass-1');
  await server.addUser('erin', 'erin-pass-1');
  await uploadFile(server, 'dave.txt', 'd', { user: 'dave', password: 'dave-pass-1' });
  const erin = await (await newContext({ user: 'erin', password: 'erin-pass-1' })).newPage();
  await openPage(erin, server, 'files', 'Files');
  await row(erin, 'dave.txt').getByRole('button', { name: 'Delete' }).click();
  await erin.locator('.dialog').getByRole('button', { name: 'Delete' }).click();
  await erin.locator('.toast-bad', { hasText: 'only the submitter or an administrator can delete this file' }).waitFor();
  await row(erin, 'dave.txt').waitFor();
});

s.test('a table of 10,000 files draws its first 200 rows, then 200 more on "Show more"', { timeout: 300000 }, async ({ page, server }) => {
  const have = (await files(server)).length;
  const want = 10000 - have;
  // Many small uploads at once, so that the server holds 10,000 files: the
  // same multipart request as uploadFile's, written by hand on kept-alive
  // connections, since fetch and FormData cost the test more than the
  // server's whole work on a small machine.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 12 });
  const auth = 'Basic ' + Buffer.from(`admin:${server.adminPassword}`).toString('base64');
  const upload = (name) =>
    new Promise((resolve, reject) => {
      const body = Buffer.from(
        `--kelb-bulk\r\nContent-Disposition: form-data; name="assetfile"; filename="${name}"\r\n` +
          'Content-Type: application/octet-stream\r\n\r\nb\r\n--kelb-bulk--\r\n',
      );
      const req = http.request(
        server.url('/api/files?name=' + encodeURIComponent(name)),
        {
          method: 'POST',
          agent,
          headers: { Authorization: auth, 'Content-Type': 'multipart/form-data; boundary=kelb-bulk', 'Content-Length': body.length },
        },
        (res) => {
          const parts = [];
          res.on('data', (d) => parts.push(d));
          res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`upload of ${name}: ${res.statusCode} ${Buffer.concat(parts)}`))));
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  let next = 0;
  const worker = async () => {
    for (;;) {
      const i = next++;
      if (i >= want) return;
      const name = `bulk-${String(i).padStart(5, '0')}.txt`;
      // A kept-alive connection that the server closed as this request went
      // out fails before the server has it: that one goes again.
      for (let tries = 1; ; tries++) {
        try {
          await upload(name);
          break;
        } catch (e) {
          if (tries >= 3 || !['EPIPE', 'ECONNRESET'].includes(e.code)) throw e;
        }
      }
    }
  };
  await Promise.all(Array.from({ length: 12 }, worker));
  agent.destroy();
  assert.equal((await files(server)).length, 10000);
  await openPage(page, server, 'files', 'Files');
  // The rows come in pages of 200, the rest on "Show more".
  await page.waitForFunction(() => document.querySelectorAll('.table tbody tr').length === 200, null, { timeout: 60000 });
  // The same drawing the filter does: every row again.
  const ms = await page.evaluate(async () => {
    const filter = document.querySelector('.toolbar input.filter');
    filter.value = 'x';
    filter.dispatchEvent(new Event('input'));
    const t0 = performance.now();
    filter.value = '';
    filter.dispatchEvent(new Event('input'));
    const drawn = performance.now() - t0;
    await new Promise((r) => requestAnimationFrame(() => r()));
    return { drawn, rows: document.querySelectorAll('.table tbody tr').length };
  });
  // The time is printed, never judged: the benchmark's business.
  console.log(`files table of 10000 rows (${ms.rows} drawn at first) drawn in ${ms.drawn.toFixed(1)} ms`);
  assert.equal(ms.rows, 200);
  const more = page.getByRole('button', { name: 'Show more (200 of 10,000 shown)' });
  await more.click();
  await page.waitForFunction(() => document.querySelectorAll('.table tbody tr').length === 400);
  assert.equal(await page.getByRole('button', { name: 'Show more (400 of 10,000 shown)' }).count(), 1);
});
