// Dashboard calls between browser contexts against the real server: the
// Calls page, ringing, answering and declining, two- and three-party calls
// with fake camera and microphone, the call client's own endings (cut off,
// no answer) and frames held back, added or broken through the socket route.
// ctest runs this file in a network namespace whose only interface is
// loopback, so WebRTC's host candidates stay on loopback.
import assert from 'node:assert/strict';

import { freePorts, pauseSoon, suite } from './harness.mjs';

const [turnPort] = await freePorts(1);
const ALIAS = 'kelb-calls.test';

const s = suite({
  config: { calls: { turnPort } },
  // The fake camera at 5 frames a second instead of its 20: the tests look
  // for media arriving, not for its rate, and every call encodes and
  // decodes 720p video on the processor.
  browserArgs: ['--use-fake-device-for-media-stream=fps=5', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection'],
  hosts: [ALIAS],
});

const PW = 'Calls-test-pass-4711';
const USERS = ['alice', 'bob', 'carol'];

// The users, made once, by the first test that needs them.
let made = null;
function makeUsers() {
  made ??= (async () => {
    for (const u of USERS) await s.server.addUser(u, PW, { groups: ['crew'] });
  })();
  return made;
}

// Records every track getUserMedia hands out and every peer connection, and
// counts the candidates added; failGum makes getUserMedia refuse.
function instrument(context, { failGum = false } = {}) {
  return context.addInitScript((fail) => {
    window.__tracks = [];
    window.__pcs = [];
    window.__added = { ok: 0, err: 0 };
    const md = navigator.mediaDevices;
    if (md && md.getUserMedia) {
      const gum = md.getUserMedia.bind(md);
      md.getUserMedia = async (c) => {
        if (fail) throw new DOMException('Permission denied', 'NotAllowedError');
        const stream = await gum(c);
        window.__tracks.push(...stream.getTracks());
        return stream;
      };
    }
    const PC = window.RTCPeerConnection;
    if (PC) {
      const add = PC.prototype.addIceCandidate;
      PC.prototype.addIceCandidate = function (...a) {
        return add.apply(this, a).then(
          (v) => {
            window.__added.ok++;
            return v;
          },
          (e) => {
            window.__added.err++;
            throw e;
          },
        );
      };
      window.RTCPeerConnection = class extends PC {
        constructor(...a) {
          super(...a);
          window.__pcs.push(this);
        }
      };
    }
  }, failGum);
}

// A page of one user on the Calls page; route: pass the signalling socket
// through a route first (see relay).
async function user(newContext, name, { route = false, failGum = false, clock = false } = {}) {
  await makeUsers();
  const context = await newContext({ user: name, password: PW });
  await instrument(context, { failGum });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const r = route ? await relay(page) : null;
  // The page's signalling sockets, each with a promise of its close.
  const sockets = [];
  page.on('websocket', (ws) => {
    if (ws.url().endsWith('/api/calls/ws')) sockets.push({ ws, closed: new Promise((resolve) => ws.on('close', resolve)) });
  });
  await page.goto(s.server.url('/#/calls'));
  await page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  // Frames can be added once the server has greeted the routed socket.
  if (r) await until(() => r.got('hello').length > 0, 'the greeting');
  return { name, context, page, r, sockets };
}

// Passes every frame between the page and the real server, keeping them in
// fromPage and fromServer (parsed where they parse); hold(msg) true keeps a
// server frame back in held; toPage(x) adds a frame; close() ends the socket.
async function relay(page) {
  const r = { fromPage: [], fromServer: [], held: [], hold: null, heldOut: [], holdOut: null, sockets: 0, ws: null };
  const parse = (m) => {
    try {
      return JSON.parse(m);
    } catch (e) {
      return m;
    }
  };
  await page.routeWebSocket(/\/api\/calls\/ws$/, (ws) => {
    r.sockets++;
    r.ws = ws;
    const server = ws.connectToServer();
    r.server = server;
    ws.onMessage((m) => {
      const msg = parse(m);
      r.fromPage.push(msg);
      if (r.holdOut && r.holdOut(msg)) r.heldOut.push(m);
      else server.send(m);
    });
    server.onMessage((m) => {
      const msg = parse(m);
      r.fromServer.push(msg);
      if (r.hold && r.hold(msg)) r.held.push(m);
      else ws.send(m);
    });
  });
  r.toPage = (x) => r.ws.send(typeof x === 'string' ? x : JSON.stringify(x));
  r.release = () => {
    for (const m of r.held.splice(0)) r.ws.send(m);
  };
  r.releaseOut = () => {
    for (const m of r.heldOut.splice(0)) r.server.send(m);
  };
  r.close = () => {
    r.ws.close();
    r.server.close();
  };
  r.sent = (t) => r.fromPage.filter((m) => m && m.t === t);
  r.got = (t) => r.fromServer.filter((m) => m && m.t === t);
  return r;
}

// Waits for a condition of the test's own side.
async function until(cond, what = 'the condition') {
  const end = Date.now() + 20000;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const person = (u, name) => u.page.locator('.call-person', { has: u.page.locator('b', { hasText: new RegExp(`^${name}$`) }) });

async function waitPerson(u, name) {
  await person(u, name).waitFor();
}

const toastText = (page, text) => page.locator('.toast', { hasText: text });
const dialog = (page) => page.locator('.dialog', { has: page.locator('h2', { hasText: 'Incoming call' }) });

// The tracks getUserMedia handed out: their states.
const trackStates = (page) => page.evaluate(() => window.__tracks.map((t) => t.readyState));

// Waits until the page's remote tiles all play video.
async function remoteVideoPlays(page, n = 1) {
  await page.waitForFunction(
    (n) => {
      const vids = [...document.querySelectorAll('.call-tile video')].slice(1);
      return vids.length === n && vids.every((v) => v.videoWidth > 0 && v.currentTime > 0);
    },
    n,
    { timeout: 30000 },
  );
}

// caller rings callee with video; callee answers. Returns the time from
// "Answer" to the first remote frame at the callee in milliseconds.
async function connect(caller, callee, { video = true } = {}) {
  await waitPerson(caller, callee.name);
  await person(caller, callee.name).getByRole('button', { name: video ? 'Video' : 'Voice' }).click();
  await caller.page.locator('.card h3', { hasText: 'In a call' }).waitFor();
  await dialog(callee.page).waitFor();
  const t0 = Date.now();
  await dialog(callee.page).getByRole('button', { name: 'Answer' }).click();
  await remoteVideoPlays(callee.page);
  const ms = Date.now() - t0;
  await remoteVideoPlays(caller.page);
  return ms;
}

const inCall = (u) => u.page.locator('.card h3', { hasText: 'In a call' });

s.test('the registry has Calls, and the page lists who can be called', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const entry = alice.page.locator('.rail a.nav-link[data-page="calls"]');
  await entry.waitFor();
  assert.match(await entry.innerText(), /Calls/);
  // Nobody else yet.
  await alice.page.getByText('Nobody else is on the dashboard').waitFor();
  await alice.page.getByText('People who share a group with you appear here while they have the dashboard open.').waitFor();
  await alice.page.getByText("Calls go directly between browsers when they can, otherwise through this server's relay. Up to eight people per call.").waitFor();
  // No HTTPS warning on 127.0.0.1.
  assert.equal(await alice.page.locator('.note').count(), 0);

  const bob = await user(newContext, 'bob');
  const carol = await user(newContext, 'carol');
  await waitPerson(alice, 'bob');
  await waitPerson(alice, 'carol');
  const row = person(alice, 'bob');
  assert.equal(await row.locator('input[type="checkbox"]').count(), 1);
  assert.equal(await row.locator('.call-dot').count(), 1);
  assert.equal(await row.getByRole('button', { name: 'Voice' }).count(), 1);
  assert.equal(await row.getByRole('button', { name: 'Video' }).count(), 1);
  // Group buttons with more than one ticked.
  await row.locator('input').check();
  assert.equal(await alice.page.getByRole('button', { name: /Group/ }).count(), 0);
  await person(alice, 'carol').locator('input').check();
  await alice.page.getByRole('button', { name: 'Group voice call (2)' }).waitFor();
  await alice.page.getByRole('button', { name: 'Group video call (2)' }).waitFor();
  // Leaving the dashboard takes one off the list.
  await carol.context.close();
  await person(alice, 'carol').waitFor({ state: 'detached' });
  await alice.page.getByRole('button', { name: /Group/ }).waitFor({ state: 'detached' });
  assert.ok(bob);
});

s.test('a video call: ring, answer, media both ways, mute and camera, hang up', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const bob = await user(newContext, 'bob');
  await bob.page.goto(s.server.url('/#/account'));
  await waitPerson(alice, 'bob');
  await person(alice, 'bob').getByRole('button', { name: 'Video' }).click();
  await inCall(alice).waitFor();
  await alice.page.getByText('Waiting for the others to answer…').waitFor();
  const d = dialog(bob.page);
  await d.waitFor();
  assert.equal(await d.locator('b').innerText(), 'alice');
  assert.match(await d.innerText(), /is calling you with video\./);
  const t0 = Date.now();
  await d.getByRole('button', { name: 'Answer' }).click();
  await bob.page.waitForURL(/#\/calls$/);
  await remoteVideoPlays(bob.page);
  console.log(`# from "Answer" to the first remote video frame: ${Date.now() - t0} ms`);
  await remoteVideoPlays(alice.page);

  for (const [u, other] of [
    [alice, 'bob'],
    [bob, 'alice'],
  ]) {
    const labels = await u.page.locator('.call-label').allInnerTexts();
    assert.equal(labels[0], 'You');
    await u.page.locator('.call-label').nth(1).filter({ hasText: new RegExp(`^${other}$`) }).waitFor();
    const self = u.page.locator('.call-tile video').first();
    assert.equal(await self.evaluate((v) => v.muted), true);
    assert.match(await self.evaluate((v) => getComputedStyle(v).transform), /matrix\(-1/);
    // The remote video moves on and bytes come in.
    const remote = u.page.locator('.call-tile video').nth(1);
    const t1 = await remote.evaluate((v) => v.currentTime);
    await u.page.waitForFunction((t1) => document.querySelectorAll('.call-tile video')[1].currentTime > t1, t1);
    const bytes = await u.page.evaluate(async () => {
      let n = 0;
      for (const pc of window.__pcs) (await pc.getStats()).forEach((r) => r.type === 'inbound-rtp' && (n += r.bytesReceived || 0));
      return n;
    });
    assert.ok(bytes > 0, `${u.name} received ${bytes} bytes`);
  }

  // Mute and camera switch the local tracks; without live video the tile shows initials.
  await alice.page.getByRole('button', { name: 'Mute' }).click();
  await alice.page.getByRole('button', { name: 'Unmute' }).waitFor();
  assert.deepEqual(await alice.page.evaluate(() => window.__tracks.filter((t) => t.kind === 'audio').map((t) => t.enabled)), [false]);
  const selfFace = alice.page.locator('.call-tile .call-initials').first();
  assert.equal(await selfFace.isVisible(), false);
  await alice.page.getByRole('button', { name: 'Camera off' }).click();
  await alice.page.getByRole('button', { name: 'Camera on' }).waitFor();
  assert.deepEqual(await alice.page.evaluate(() => window.__tracks.filter((t) => t.kind === 'video').map((t) => t.enabled)), [false]);
  await selfFace.waitFor();
  assert.equal(await selfFace.innerText(), 'YO');
  await alice.page.getByRole('button', { name: 'Camera on' }).click();
  await selfFace.waitFor({ state: 'hidden' });
  await alice.page.getByRole('button', { name: 'Unmute' }).click();
  await alice.page.getByRole('button', { name: 'Mute' }).waitFor();

  // Hanging up on one side ends the other.
  await bob.page.getByRole('button', { name: 'Hang up' }).click();
  await toastText(alice.page, 'bob ended the call').waitFor();
  await alice.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  for (const u of [alice, bob]) assert.deepEqual(await trackStates(u.page), ['ended', 'ended']);
});

s.test('declines: by the callee, by itself during a call and while ringing, and on a media failure', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const bob = await user(newContext, 'bob', { route: true });
  const carol = await user(newContext, 'carol', { route: true });
  // The server passes a decline on to the room's members only: bob's
  // automatic declines wait until carol's join has been taken (her "peers").
  const carolIn = () => {
    const ring = carol.r.sent('ring').at(-1);
    return !!ring && carol.r.got('peers').some((m) => m.room === ring.room);
  };
  bob.r.holdOut = (m) => m.t === 'decline' && m.room === carol.r.sent('ring').at(-1)?.room && !carolIn();
  const carolRings = async (button) => {
    await person(carol, 'bob').getByRole('button', { name: button }).click();
    await until(carolIn, "carol's join");
    bob.r.releaseOut();
  };

  // bob declines: the attempt ends at alice and her devices are released.
  await waitPerson(alice, 'bob');
  await person(alice, 'bob').getByRole('button', { name: 'Voice' }).click();
  await inCall(alice).waitFor();
  await dialog(bob.page).waitFor();
  assert.match(await dialog(bob.page).innerText(), /is calling you\./);
  await dialog(bob.page).getByRole('button', { name: 'Decline' }).click();
  await toastText(alice.page, 'bob declined').waitFor();
  await alice.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  const states = await trackStates(alice.page);
  assert.ok(states.length >= 1 && states.every((x) => x === 'ended'), states.join());

  // A ring while another one is shown is declined by itself.
  await person(alice, 'bob').getByRole('button', { name: 'Voice' }).click();
  await dialog(bob.page).waitFor();
  await waitPerson(carol, 'bob');
  await carolRings('Voice');
  await toastText(carol.page, 'bob declined').waitFor();
  await carol.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  assert.equal(await dialog(bob.page).count(), 1);

  // In a call, a ring is declined by itself, and a second call is refused.
  await dialog(bob.page).getByRole('button', { name: 'Answer' }).click();
  await alice.page.waitForFunction(() => window.__pcs.some((pc) => pc.connectionState === 'connected'));
  await carolRings('Video');
  await toastText(carol.page, 'bob declined').waitFor();
  assert.equal(await dialog(bob.page).count(), 0);
  const refused = await bob.page.evaluate(() => import('/assets/calls.js').then((m) => m.call(['carol'], false)).then(() => 'started', (e) => e.message));
  assert.equal(refused, 'You are already in a call');
  await alice.page.getByRole('button', { name: 'Hang up' }).click();
  await toastText(bob.page, 'alice ended the call').waitFor();

  // Answering fails to get the devices: the caller hears a decline.
  const dave = await user(newContext, 'carol', { failGum: true });
  await waitPerson(alice, 'carol');
  await person(alice, 'carol').getByRole('button', { name: 'Voice' }).click();
  // Both of carol's pages ring; the failing one answers.
  await dialog(dave.page).waitFor();
  await dialog(dave.page).getByRole('button', { name: 'Answer' }).click();
  await toastText(dave.page, 'Permission denied').waitFor();
  await toastText(alice.page, 'carol declined').waitFor();
});

s.test('an answer after the caller left shows the server error and ends the call', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const bob = await user(newContext, 'bob');
  await waitPerson(alice, 'bob');
  await person(alice, 'bob').getByRole('button', { name: 'Video' }).click();
  await dialog(bob.page).waitFor();
  await alice.page.getByRole('button', { name: 'Hang up' }).click();
  await dialog(bob.page).getByRole('button', { name: 'Answer' }).click();
  await bob.page.locator('.toast-bad', { hasText: 'the call has ended or you were not invited' }).waitFor();
  await bob.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  await bob.page.waitForFunction(() => window.__tracks.length > 0 && window.__tracks.every((t) => t.readyState === 'ended'));
});

s.test('a group call of three forms a full mesh', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const bob = await user(newContext, 'bob');
  const carol = await user(newContext, 'carol');
  await waitPerson(alice, 'bob');
  await waitPerson(alice, 'carol');
  await person(alice, 'bob').locator('input').check();
  await person(alice, 'carol').locator('input').check();
  await alice.page.getByRole('button', { name: 'Group video call (2)' }).click();
  for (const u of [bob, carol]) {
    await dialog(u.page).waitFor();
    await dialog(u.page).getByRole('button', { name: 'Answer' }).click();
  }
  for (const u of [alice, bob, carol]) {
    await remoteVideoPlays(u.page, 2);
    await u.page.waitForFunction(() => window.__pcs.filter((pc) => pc.connectionState === 'connected').length === 2, null, { timeout: 30000 });
  }
});

s.test('signalling through the route: a candidate before its offer, "left" frames, junk', async ({ newContext }) => {
  const alice = await user(newContext, 'alice', { route: true });
  const bob = await user(newContext, 'bob');
  const room = () => alice.r.sent('ring')[0].room;

  // The answering side (alice) gets its first candidate before the offer.
  let sawCandidate = false;
  alice.r.hold = (m) => {
    if (m.t !== 'signal') return false;
    if (m.data.sdp && m.data.sdp.type === 'offer' && !sawCandidate) return true;
    if (m.data.candidate && alice.r.held.length && !sawCandidate) {
      sawCandidate = true;
      // After this candidate has been passed on.
      queueMicrotask(() => alice.r.release());
    }
    return false;
  };

  await waitPerson(alice, 'bob');
  await person(alice, 'bob').getByRole('button', { name: 'Video' }).click();
  await inCall(alice).waitFor();
  assert.match(room(), /^c[0-9a-f]{24}$/);

  // A "left" while nobody was ever connected leaves the call running.
  alice.r.toPage({ t: 'left', room: room(), peer: 'nobody000000', user: 'bob' });
  await dialog(bob.page).waitFor();
  assert.equal(await inCall(alice).count(), 1);
  await alice.page.getByText('Waiting for the others to answer…').waitFor();

  await dialog(bob.page).getByRole('button', { name: 'Answer' }).click();
  await remoteVideoPlays(alice.page);
  await remoteVideoPlays(bob.page);
  assert.ok(sawCandidate, 'a candidate came before the offer');
  const added = await alice.page.evaluate(() => window.__added);
  assert.ok(added.ok >= 1, JSON.stringify(added));

  // Junk keeps the call going.
  const bobId = alice.r.got('joined')[0].peer;
  for (const junk of [
    'not json',
    { t: 'nonsense' },
    { t: 'signal' },
    { t: 'joined', room: room() },
    { t: 'signal', from: bobId, user: 'bob', data: { sdp: { type: 'offer', sdp: 'this is no sdp' } } },
    { t: 'ring', room: 'bad room!', from: 'eve', video: true },
    { t: 'peers', room: '../..', peers: [{ id: 'x1', user: 'eve' }] },
  ]) {
    alice.r.toPage(junk);
  }
  // Ten peers injected: at most seven connections in all.
  alice.r.toPage({ t: 'peers', room: room(), peers: Array.from({ length: 10 }, (_, i) => ({ id: 'fake' + i, user: 'u' + i })) });
  await alice.page.waitForFunction(() => document.querySelectorAll('.call-tile').length === 8);
  assert.equal(await alice.page.evaluate(() => window.__pcs.length), 7);
  assert.equal(await dialog(alice.page).count(), 0);
  // A tile that is not connected shows its state.
  await alice.page.locator('.call-label', { hasText: /^u0 · / }).first().waitFor();
  assert.equal(await alice.page.evaluate(() => window.__pcs[0].connectionState), 'connected');
  await alice.page.locator('.call-label', { hasText: /^bob$/ }).waitFor();

  // A "left" that takes the last connected peer ends the call. The fake
  // peers go first.
  for (let i = 0; i < 6; i++) alice.r.toPage({ t: 'left', room: room(), peer: 'fake' + i, user: 'u' + i });
  await alice.page.waitForFunction(() => document.querySelectorAll('.call-tile').length === 2);
  alice.r.toPage({ t: 'left', room: room(), peer: bobId, user: 'bob' });
  await toastText(alice.page, 'bob ended the call').waitFor();
  await alice.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
});

s.test('a socket cut mid-call hangs up with "The call was cut off", then reconnects', async ({ newContext }) => {
  const alice = await user(newContext, 'alice', { route: true });
  const bob = await user(newContext, 'bob');
  await connect(alice, bob);
  alice.r.close();
  await toastText(alice.page, 'The call was cut off').waitFor();
  await alice.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  assert.deepEqual(await trackStates(alice.page), ['ended', 'ended']);
  await toastText(bob.page, 'alice ended the call').waitFor();
  // Back after the first wait of a second, with bob listed again.
  await waitPerson(alice, 'bob');
  assert.equal(alice.r.sockets, 2);
});

s.test('ringing out ends after a minute without answer', async ({ newContext }) => {
  const alice = await user(newContext, 'alice', { clock: true });
  const bob = await user(newContext, 'bob');
  await waitPerson(alice, 'bob');
  // The page's time runs on while the call is set up; the minute counts
  // from a moment after this one.
  const before = await alice.page.evaluate(() => Date.now());
  await person(alice, 'bob').getByRole('button', { name: 'Video' }).click();
  await inCall(alice).waitFor();
  await dialog(bob.page).waitFor();
  // The toasts shown meanwhile (the jump in time also takes them away) say
  // what ended the call early, if something did.
  await alice.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) if (n.classList && n.classList.contains('toast')) window.__toasts.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  // From here the page's time moves only when the test moves it: the call
  // started between before and paused.
  await pauseSoon(alice.page);
  const paused = await alice.page.evaluate(() => Date.now());
  await alice.page.clock.runFor(Math.max(0, before + 59000 - paused));
  assert.equal(await inCall(alice).count(), 1, (await alice.page.evaluate(() => window.__toasts)).join(' | '));
  const now = await alice.page.evaluate(() => Date.now());
  await alice.page.clock.runFor(paused + 60500 - now);
  await alice.page.clock.resume();
  await toastText(alice.page, 'No answer').waitFor();
  await alice.page.locator('.card h3', { hasText: 'Who you can call' }).waitFor();
  assert.deepEqual(await trackStates(alice.page), ['ended', 'ended']);
});

s.test('names with markup stay text in the dialog and on the tiles', async ({ newContext }) => {
  const alice = await user(newContext, 'alice', { route: true });
  const evil = '<img src=x id=evil>';
  alice.r.toPage({ t: 'ring', room: 'c0123456789abcdef01234567', from: evil, video: false });
  await dialog(alice.page).waitFor();
  assert.equal(await dialog(alice.page).locator('b').innerText(), evil);
  assert.equal(await alice.page.locator('#evil').count(), 0);
  await dialog(alice.page).getByRole('button', { name: 'Decline' }).click();
  await alice.page.waitForFunction(() => true);
  assert.deepEqual(alice.r.sent('decline').map((m) => m.room), ['c0123456789abcdef01234567']);

  await alice.page.evaluate(() => import('/assets/calls.js').then((m) => m.call(['bob'], false)));
  const room = alice.r.sent('ring')[0].room;
  alice.r.toPage({ t: 'joined', room, peer: 'evilpeer0001', user: evil });
  await alice.page.locator('.call-label', { hasText: evil }).waitFor();
  assert.equal(await alice.page.locator('#evil').count(), 0);
  await alice.page.getByRole('button', { name: 'Hang up' }).click();
});

s.test('while idle the client sends nothing', async ({ newContext }) => {
  const alice = await user(newContext, 'alice', { route: true });
  const bob = await user(newContext, 'bob');
  await waitPerson(alice, 'bob');
  await bob.context.close();
  await person(alice, 'bob').waitFor({ state: 'detached' });
  assert.deepEqual(alice.r.fromPage, []);
});

s.test('over plain HTTP from another host the page warns, and a call fails', async ({ newContext }) => {
  const bob = await user(newContext, 'bob');
  const context = await newContext();
  await instrument(context);
  const page = await context.newPage();
  const origin = `http://${ALIAS}:${s.server.ports.http}`;
  await page.goto(origin + '/');
  const status = await page.evaluate(
    async (pw) =>
      (
        await fetch('/api/login', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'kelb-tak' },
          body: JSON.stringify({ username: 'alice', password: pw }),
        })
      ).status,
    PW,
  );
  assert.equal(status, 200);
  await page.goto(origin + '/#/calls');
  await page.reload();
  const first = page.locator('#page .note').first();
  await first.waitFor();
  assert.equal(await first.innerText(), 'Browsers only allow the camera and microphone on HTTPS. Open the dashboard on port 8446.');
  const row = page.locator('.call-person', { hasText: 'bob' });
  await row.waitFor();
  await row.getByRole('button', { name: 'Voice' }).click();
  await page.locator('.toast-bad', { hasText: 'This browser cannot use the microphone here. Open the dashboard over HTTPS (port 8446).' }).waitFor();
  assert.equal(await page.locator('.card h3', { hasText: 'In a call' }).count(), 0);
  assert.ok(bob);
});

s.test('signing out hangs up and closes the socket', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const bob = await user(newContext, 'bob');
  await connect(bob, alice);
  await alice.page.locator('.rail-foot button[title="Sign out"]').click();
  await toastText(bob.page, 'alice ended the call').waitFor();
  await alice.page.waitForFunction(() => window.__tracks.length === 2 && window.__tracks.every((t) => t.readyState === 'ended'));
  assert.equal(await alice.page.evaluate(() => window.__pcs.every((pc) => pc.connectionState === 'closed')), true);
  await alice.sockets[0].closed;
  await person(bob, 'alice').waitFor({ state: 'detached' });
  assert.equal(alice.sockets.length, 1);
});

s.test('stopping the client while a call rings declines it and closes the dialog', async ({ newContext }) => {
  const alice = await user(newContext, 'alice');
  const bob = await user(newContext, 'bob');
  await waitPerson(alice, 'bob');
  await person(alice, 'bob').getByRole('button', { name: 'Voice' }).click();
  await dialog(bob.page).waitFor();
  // What the shell runs when it draws the sign-in view.
  await bob.page.evaluate(() => import('/assets/calls.js').then((m) => m.stopCalls()));
  await toastText(alice.page, 'bob declined').waitFor();
  await dialog(bob.page).waitFor({ state: 'detached' });
  await bob.sockets[0].closed;
  assert.equal(bob.sockets.length, 1);
});

// Last: it stops and starts the server.
s.test('with the server gone the socket retries after 1, 2, 4 ... at most 20 seconds', async ({ newContext }) => {
  const alice = await user(newContext, 'alice', { clock: true });
  await until(() => alice.sockets.length === 1, 'the first socket');
  // From here the page's time moves only when the test moves it, so each
  // wait counts from the moment its socket closed.
  await pauseSoon(alice.page);
  await s.server.stop();
  try {
    await alice.sockets[0].closed;
    await alice.page.getByText('Nobody else is on the dashboard').waitFor();
    for (const wait of [1000, 2000, 4000, 8000, 16000, 20000, 20000]) {
      const n = alice.sockets.length;
      await alice.page.clock.runFor(wait - 50);
      assert.equal(alice.sockets.length, n, `no attempt before ${wait} ms`);
      await alice.page.clock.runFor(50);
      await until(() => alice.sockets.length === n + 1, `the attempt after ${wait} ms`);
      await alice.sockets[n].closed;
    }
  } finally {
    await s.server.start();
  }
});
