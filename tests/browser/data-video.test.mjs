// The Video page: its tabs, a live stream that ffmpeg publishes over RTSP
// to the real server (watched, copied, recorded and stopped from the page,
// under a nested path), the recording it leaves, and the video feed list
// with the announcement to TAK clients.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { suite } from './harness.mjs';
import { TakClient, clientListed, openPage, until } from './datakit.mjs';

const s = suite({ config: { videoServer: { enabled: true } } });

const row = (page, text) => page.locator('.table tbody tr', { hasText: text });
const toast = (page, text) => page.locator('.toast', { hasText: text });

// ffmpeg publishing a 320x240 H.264 test pattern to the server's RTSP port.
function publish(server, streamPath, seconds = 240) {
  const cfg = JSON.parse(fs.readFileSync(path.join(server.dir, 'config.json'), 'utf8'));
  const url = `rtsp://admin:${encodeURIComponent(server.adminPassword)}@127.0.0.1:${cfg.videoServer.rtspPort}/${streamPath}`;
  const args = ['-hide_banner', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30', '-t', String(seconds),
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '30', '-bf', '0', '-pix_fmt', 'yuv420p',
    '-f', 'rtsp', '-rtsp_transport', 'tcp', url];
  const proc = spawn('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  proc.on('error', (e) => {
    throw new Error('ffmpeg could not start (scripts/setup installs it): ' + e.message);
  });
  return proc;
}

async function streams(server) {
  return (await server.api('GET', '/api/video/streams')).json();
}

s.test('the tabs: the address selects one, anything else opens Live streams; the accent underline', async ({ page, server }) => {
  for (const [q, tab] of [['', 'Live streams'], ['?tab=recordings', 'Recordings'], ['?tab=feeds', 'Video feeds'], ['?tab=nonsense', 'Live streams']]) {
    await page.goto(server.url('/#/video' + q));
    await page.locator('.tabs button.current', { hasText: tab }).waitFor();
    assert.deepEqual(await page.locator('.tabs button').allTextContents(), ['Live streams', 'Recordings', 'Video feeds']);
  }
  await page.goto(server.url('/#/video?tab=recordings'));
  await page.locator('.empty', { hasText: 'No recordings' }).waitFor();
  const underline = await page.locator('.tabs button.current').evaluate((el) => getComputedStyle(el).borderBottomStyle);
  assert.equal(underline, 'solid');
  await page.locator('.tabs button', { hasText: 'Video feeds' }).click();
  await page.locator('.empty', { hasText: 'No video feeds' }).waitFor();
  await page.locator('.tabs button', { hasText: 'Live streams' }).click();
  await page.locator('.empty', { hasText: 'No live streams' }).waitFor();
  assert.match(await page.locator('.empty').textContent(), /Streams appear here while a camera or app publishes\./);
  const v = await streams(server);
  await page.locator('.card', { hasText: 'Publish a stream' }).waitFor();
  const card = page.locator('.card', { hasText: 'Publish a stream' });
  assert.deepEqual(await card.locator('.copybox code').allTextContents(), [v.publishURL, v.rtmpURL]);
  assert.match(await card.textContent(), /Use a KELB TAK user name and password, unless anonymous publishing is on\./);
});

s.test('a live stream under a nested path: listed, watched, copied, recorded and stopped', { timeout: 240000 }, async ({ page, server, context }) => {
  await openPage(page, server, 'video', 'Video');
  const support = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"'));
  assert.notEqual(support, '', 'chromium cannot play H.264 in MP4 (canPlayType gave an empty answer)');
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });

  const ffmpeg = publish(server, 'team/cam-1');
  try {
    await until(async () => (await streams(server)).streams?.some((x) => x.path === 'team/cam-1' && x.browser), 'the published stream');
    await page.locator('.tabs button', { hasText: 'Recordings' }).click();
    await page.locator('.tabs button', { hasText: 'Live streams' }).click();
    const r = row(page, 'team/cam-1');
    await r.waitFor();
    const heads = (await page.locator('.card', { hasText: 'Live now' }).locator('thead th').allTextContents()).map((x) => x.replace(/[↑↓]/g, '').trim());
    assert.deepEqual(heads.slice(0, 6), ['Path', 'From', 'Codecs', 'Watching', 'Data', 'Started']);
    assert.match(await r.textContent(), /H264/i);

    // Watch: the player plays the live MP4 at the published size.
    const live = page.waitForRequest((q) => new URL(q.url()).pathname === '/api/video/live/team/cam-1/live.mp4');
    await r.getByRole('button', { name: 'Watch' }).click();
    await live;
    const player = page.locator('.dialog video.player');
    await player.waitFor();
    assert.equal(await page.locator('.dialog h2').textContent(), 'team/cam-1');
    await until(() => player.evaluate((v) => v.readyState >= 2), 'the player to have data', 30000);
    const t0 = await player.evaluate((v) => v.currentTime);
    await until(async () => (await player.evaluate((v) => v.currentTime)) > t0 + 0.5, 'the video to advance', 30000);
    assert.equal(await player.evaluate((v) => v.videoWidth), 320);
    const box = await player.evaluate((v) => {
      const d = v.closest('.dialog').getBoundingClientRect();
      const b = v.getBoundingClientRect();
      return { width: b.width, dialog: d.width, height: b.height, max: window.innerHeight * 0.6, bg: getComputedStyle(v).backgroundColor };
    });
    assert.ok(Math.abs(box.width - box.dialog) <= 2, `full dialog width: ${JSON.stringify(box)}`);
    assert.ok(box.height <= box.max + 1, `at most 60 % of the window: ${JSON.stringify(box)}`);
    assert.equal(box.bg, 'rgb(0, 0, 0)');
    await page.keyboard.press('Escape');
    await player.waitFor({ state: 'detached' });

    // RTSP copies the stream's address.
    const st = (await streams(server)).streams.find((x) => x.path === 'team/cam-1');
    await r.getByRole('button', { name: 'RTSP' }).click();
    await toast(page, 'Copied').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), st.rtsp);

    // Record, then stop recording.
    await r.getByRole('button', { name: 'Record' }).click();
    await toast(page, /^Recording$/).waitFor();
    await r.locator('.tag-bad', { hasText: 'Recording' }).waitFor();
    assert.equal(await r.locator('.tag-bad .tag-dot').count(), 1);
    // A few seconds of video in the file.
    await until(async () => ((await streams(server)).streams.find((x) => x.path === 'team/cam-1')?.bytes || 0) > 200000, 'some recorded data', 60000);
    await r.getByRole('button', { name: 'Stop recording' }).click();
    await toast(page, 'Recording stopped').waitFor();
    await r.getByRole('button', { name: 'Record' }).waitFor();

    // Stop ends the publisher.
    await r.getByRole('button', { name: 'Stop', exact: true }).click();
    const dialog = page.locator('.dialog');
    assert.equal(await dialog.locator('h2').textContent(), 'Stop team/cam-1?');
    assert.match(await dialog.textContent(), /The publisher is disconnected\./);
    await dialog.getByRole('button', { name: 'Stop', exact: true }).click();
    await row(page, 'team/cam-1').waitFor({ state: 'detached' });
    const gone = await Promise.race([ffmpeg.exited, new Promise((resolve) => setTimeout(() => resolve(null), 30000))]);
    assert.ok(gone, 'ffmpeg ended after its stream was stopped');
  } finally {
    ffmpeg.kill('SIGKILL');
  }

  // The recording just made.
  await page.locator('.tabs button', { hasText: 'Recordings' }).click();
  const rec = row(page, 'team/cam-1');
  await rec.waitFor();
  const list = (await server.api('GET', '/api/video/recordings')).json();
  const made = list.find((x) => x.path === 'team/cam-1');
  assert.ok(made, JSON.stringify(list));
  const heads = (await page.locator('thead th').allTextContents()).map((x) => x.replace(/[↑↓]/g, '').trim());
  assert.deepEqual(heads.slice(0, 5), ['Stream', 'Started', 'Length', 'Size', 'From']);
  assert.match(await rec.textContent(), new RegExp(Math.round(made.duration / 60) + ' min'));
  const address = `/api/video/recordings/team/cam-1/${encodeURIComponent(made.file)}`;
  await rec.getByRole('button', { name: 'Play' }).click();
  await page.locator('.dialog video.player').waitFor();
  const title = await page.locator('.dialog h2').textContent();
  assert.ok(title.startsWith('team/cam-1 · '), title);
  assert.equal(new URL(await page.locator('.dialog video').evaluate((v) => v.src)).pathname, address);
  await page.keyboard.press('Escape');
  const link = rec.locator('a[download]');
  assert.equal(await link.getAttribute('href'), address + '?download=1');
  const [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = path.join(server.dir, 'downloaded-recording');
  await dl.saveAs(file);
  const probe = execFileSync('ffprobe', ['-v', 'quiet', '-select_streams', 'v:0', '-show_entries', 'stream=codec_name,width', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  assert.equal(probe.trim(), 'h264,320');

  await rec.getByRole('button', { name: 'Delete' }).click();
  const confirm = page.locator('.dialog');
  assert.equal(await confirm.locator('h2').textContent(), 'Delete this recording?');
  assert.match(await confirm.textContent(), /team\/cam-1 · /);
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await page.locator('.empty', { hasText: 'No recordings' }).waitFor();
});

s.test('the Length column rounds minutes', async ({ page, server }) => {
  await openPage(page, server, 'video', 'Video');
  const got = await page.evaluate(async () => {
    const { minutes } = await import('/assets/p-data.js');
    return [90, 29, 0, 150, 3600].map((s) => minutes(s));
  });
  assert.deepEqual(got, ['2 min', '0 min', '0 min', '3 min', '60 min']);
});

s.test('stream paths: each part encoded, "/" kept, refused parts never requested', async ({ page, server }) => {
  await openPage(page, server, 'video', 'Video');
  const got = await page.evaluate(async () => {
    const { streamAddress } = await import('/assets/p-data.js');
    const out = [];
    for (const p of ['team/cam-1', 'a b/c?d', '', 'a//b', '../x', 'a/.']) {
      try {
        out.push(streamAddress('/api/video/live', p, 'live.mp4'));
      } catch (e) {
        out.push('refused');
      }
    }
    return out;
  });
  assert.deepEqual(got, ['/api/video/live/team/cam-1/live.mp4', '/api/video/live/a%20b/c%3Fd/live.mp4', 'refused', 'refused', 'refused', 'refused']);
});

s.test('video feeds: add, list without a port when 0, send to devices, delete; bad input refused', async ({ page, server }) => {
  await openPage(page, server, 'video', 'Video');
  await page.goto(server.url('/#/video?tab=feeds'));
  await page.locator('.empty', { hasText: 'No video feeds' }).waitFor();
  const open = async () => {
    await page.getByRole('button', { name: 'Add a video feed' }).click();
    return page.locator('.dialog');
  };
  let dialog = await open();
  assert.match(await dialog.textContent(), /Listed in every TAK client's video list\. Use any URL the clients can play: RTSP, RTMP, HLS, SRT or UDP\./);
  assert.deepEqual(await dialog.locator('.group-picker label:has(input:checked)').allTextContents(), ['Everyone (__ANON__)']);
  assert.equal(await dialog.getByLabel('Latitude').getAttribute('inputmode'), 'decimal');
  await dialog.getByLabel('Name').fill('Evil');
  await dialog.getByLabel('URL').fill('javascript:alert(1)');
  await dialog.getByRole('button', { name: 'Add' }).click();
  await page.locator('.toast-bad').first().waitFor();
  assert.equal(await dialog.count(), 1, 'the dialog stays open');
  await dialog.getByLabel('URL').fill('rtsp://cam.example:554/live');
  await dialog.getByLabel('Latitude').fill('abc');
  const refused = await server.api('POST', '/api/video', { alias: 'x', url: 'rtsp://a/b', latitude: 'abc', longitude: '' });
  await dialog.getByRole('button', { name: 'Add' }).click();
  await page.locator('.toast-bad', { hasText: JSON.parse(refused.text).error }).waitFor();
  await dialog.getByLabel('Name').fill('  Gate <cam>  ');
  await dialog.getByLabel('Latitude').fill('47.50');
  await dialog.getByLabel('Longitude').fill('-122.25');
  await dialog.getByRole('button', { name: 'Add' }).click();
  await dialog.waitFor({ state: 'detached' });
  dialog = await open();
  await dialog.getByLabel('Name').fill('Portless');
  await dialog.getByLabel('URL').fill('rtsp://10.1.2.3/path/x');
  await dialog.getByRole('button', { name: 'Add' }).click();
  await row(page, 'Portless').waitFor();

  const feeds = (await server.api('GET', '/api/video')).json();
  const gate = feeds.find((f) => f.alias === 'Gate <cam>');
  assert.ok(gate, JSON.stringify(feeds));
  assert.equal(String(gate.latitude ?? gate.lat), '47.50');
  assert.equal(String(gate.longitude ?? gate.lon), '-122.25');
  const portless = feeds.find((f) => f.alias === 'Portless');
  assert.equal(await row(page, 'Gate <cam>').locator('code').textContent(), 'rtsp://cam.example:554/live');
  assert.equal(await row(page, 'Portless').locator('code').textContent(), `${portless.protocol}://${portless.address}:${portless.port}${portless.path}`);
  // The server gives every URL scheme it takes a port; the rule for a
  // port of 0 (a feed from a TAK client without one) is a table of cases.
  const shown = await page.evaluate(async () => {
    const { feedAddress } = await import('/assets/p-data.js');
    return [
      feedAddress({ protocol: 'rtsp', address: '10.1.2.3', port: 0, path: '/x' }),
      feedAddress({ protocol: 'srt', address: 'h', port: 8890, path: '' }),
      feedAddress({ protocol: 'udp', address: '239.1.1.1', port: -1 }),
    ];
  });
  assert.deepEqual(shown, ['rtsp://10.1.2.3/x', 'srt://h:8890', 'udp://239.1.1.1']);
  assert.equal(await page.locator('.table tbody a[href^="rtsp"]').count(), 0, 'addresses are no links');

  const client = await new TakClient(server.ports.tcp, { uid: 'ANDROID-video', callsign: 'Viewer' }).connect();
  try {
    await clientListed(server, 'ANDROID-video');
    await row(page, 'Gate <cam>').getByRole('button', { name: 'Send to devices' }).click();
    await toast(page, 'Sent to every device').waitFor();
    await client.waitFor(/type="b-i-v"/, 'the video feed event');
  } finally {
    client.close();
  }

  await row(page, 'Portless').getByRole('button', { name: 'Delete' }).click();
  const confirm = page.locator('.dialog');
  assert.equal(await confirm.locator('h2').textContent(), 'Delete Portless?');
  assert.match(await confirm.textContent(), /It disappears from the video lists\./);
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await row(page, 'Portless').waitFor({ state: 'detached' });
  assert.ok(!(await server.api('GET', '/api/video')).json().some((f) => f.alias === 'Portless'));
});

s.test('with the video server off: the warning, and the settings button for administrators only', async ({ page, server, newContext }) => {
  const off = await server.api('PUT', '/api/settings', { videoServer: { enabled: false } });
  assert.equal(off.status, 200, off.text);
  try {
    await until(async () => (await streams(server)).enabled === false, 'the video server to be off');
    await openPage(page, server, 'video', 'Video');
    const note = page.locator('.note', { hasText: 'The video server is off' });
    await note.waitFor();
    assert.match(await note.textContent(), /Turn it on under Settings, Video to accept streams from cameras, drones, OBS and ATAK\./);
    assert.equal(await note.getByRole('link', { name: 'Open video settings' }).getAttribute('href'), '#/settings?s=video');
    await server.addUser('viewer', 'viewer-pass-1');
    const user = await (await newContext({ user: 'viewer', password: 'viewer-pass-1' })).newPage();
    await openPage(user, server, 'video', 'Video');
    await user.locator('.note', { hasText: 'The video server is off' }).waitFor();
    assert.equal(await user.getByRole('link', { name: 'Open video settings' }).count(), 0);
  } finally {
    await server.api('PUT', '/api/settings', { videoServer: { enabled: true } });
  }
});
