// Browser voice and video calls between dashboard users. The shell starts
// the call client when its frame is drawn and stops it whenever the
// sign-in view is drawn. The client keeps one signalling socket to
// /api/calls/ws, knows whom one can call, rings and answers, and holds one
// peer connection per other person in the call (a full mesh of at most
// eight). The page "calls" shows the people one can call and the call.
import { N_, card, clear, emptyState, fail, get, h, icon, modal, t, toast, wsURL } from './core.js';

// Room ids the server accepts; ours are "c" and 24 hexadecimal digits.
const ROOM = /^[A-Za-z0-9_-]{4,64}$/;
// Other people in one call.
const MAX_PEERS = 7;
// Ringing out without anybody connected ends after this long.
const NO_ANSWER_MS = 60000;
const RETRY_CAP_MS = 20000;

const STATES = {
  new: N_('new'),
  connecting: N_('connecting'),
  connected: N_('connected'),
  disconnected: N_('disconnected'),
  failed: N_('failed'),
  closed: N_('closed'),
};

const S = {
  ws: null,
  me: '',
  user: '',
  ice: [],
  users: [],
  enabled: null, // null: not known yet
  stopped: true,
  retry: 0,
  timer: null,
  room: '',
  video: false,
  local: null,
  peers: new Map(),
  hadPeer: false,
  pending: 0,
  muted: false,
  camOff: false,
  ringing: null, // { room, from, video, close }
  noAnswer: null,
  listeners: new Set(),
};

function redraw() {
  for (const fn of [...S.listeners]) {
    try {
      fn();
    } catch (e) {
      console.error('calls page', e);
    }
  }
}

function send(msg) {
  if (S.ws && S.ws.readyState === WebSocket.OPEN) S.ws.send(JSON.stringify(msg));
}

export function newRoom() {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return 'c' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const text = (v) => (typeof v === 'string' ? v : '');
const validRoom = (v) => typeof v === 'string' && ROOM.test(v);
const anyConnected = () => [...S.peers.values()].some((p) => p.state === 'connected');

// ----- the socket -----

function open() {
  if (S.stopped || S.ws) return;
  const ws = new WebSocket(wsURL('/api/calls/ws'));
  S.ws = ws;
  ws.onopen = () => {
    S.retry = 0;
  };
  ws.onmessage = (e) => {
    if (ws !== S.ws) return;
    let m;
    try {
      m = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    try {
      if (handle(m)) redraw();
    } catch (err) {
      console.warn('calls: message', m.t, err);
    }
  };
  ws.onclose = () => {
    if (ws !== S.ws) return;
    S.ws = null;
    S.users = [];
    if (S.room) {
      // The server has already taken this connection out of the room and
      // told the others; the call cannot go on.
      hangup();
      toast(t('The call was cut off'), 'warn');
    }
    redraw();
    if (!S.stopped) {
      const wait = Math.min(RETRY_CAP_MS, 1000 * 2 ** S.retry);
      S.retry++;
      S.timer = setTimeout(() => {
        S.timer = null;
        open();
      }, wait);
    }
  };
}

// Handles one message; true when the page should redraw.
function handle(m) {
  switch (m.t) {
    case 'hello':
      S.me = text(m.id);
      S.user = text(m.user);
      S.ice = Array.isArray(m.ice) ? m.ice : [];
      return true;
    case 'presence':
      S.users = Array.isArray(m.users) ? m.users.filter((u) => typeof u === 'string') : [];
      return true;
    case 'ring':
      onRing(m);
      return false;
    case 'peers':
      if (!validRoom(m.room) || m.room !== S.room || !Array.isArray(m.peers)) return false;
      for (const p of m.peers) {
        if (S.peers.size >= MAX_PEERS) break;
        if (p && typeof p.id === 'string' && p.id) connectPeer(p.id, text(p.user), true);
      }
      return true;
    case 'joined':
      if (!validRoom(m.room) || m.room !== S.room || typeof m.peer !== 'string' || !m.peer) return false;
      if (S.peers.size < MAX_PEERS) connectPeer(m.peer, text(m.user), false);
      return true;
    case 'left': {
      if (!validRoom(m.room) || m.room !== S.room) return false;
      const p = S.peers.get(m.peer);
      if (p) {
        p.pc.close();
        S.peers.delete(m.peer);
      }
      if (!S.peers.size && S.room && S.hadPeer) {
        hangup();
        toast(t('{u} ended the call', { u: text(m.user) }), 'ok');
      }
      return true;
    }
    case 'declined':
      if (!validRoom(m.room) || m.room !== S.room) return false;
      toast(t('{u} declined', { u: text(m.user) }), 'warn');
      S.pending = Math.max(0, S.pending - 1);
      if (S.pending === 0 && !S.peers.size && S.room) hangup();
      return true;
    case 'signal':
      if (typeof m.from !== 'string' || !m.from || !m.data || typeof m.data !== 'object') return false;
      onSignal(m.from, text(m.user), m.data);
      return true;
    case 'error':
      if (text(m.error)) toast(text(m.error), 'bad', 6000);
      if (S.room && m.room === S.room && !S.peers.size) hangup();
      return true;
    default:
      return false;
  }
}

// ----- ringing -----

function onRing(m) {
  if (!validRoom(m.room)) return;
  // Busy, or already showing a ring: the caller hears a decline rather
  // than waiting for ever.
  if (S.room || S.ringing) {
    if (m.room !== S.room) send({ t: 'decline', room: m.room });
    return;
  }
  const body = h('p', {}, h('b', {}, text(m.from)), ' ', m.video === true ? t('is calling you with video.') : t('is calling you.'));
  const ring = { room: m.room, from: text(m.from), video: m.video === true, body, over: false };
  S.ringing = ring;
  modal(t('Incoming call'), body, [
    { label: t('Decline'), kind: 'danger', value: 'decline' },
    { label: t('Answer'), kind: 'primary', value: 'answer' },
  ]).then((v) => {
    if (S.ringing === ring) S.ringing = null;
    if (ring.over) return;
    if (v !== 'answer') {
      send({ t: 'decline', room: ring.room });
      return;
    }
    location.hash = '#/calls';
    join(ring.room, ring.video).catch((e) => {
      send({ t: 'decline', room: ring.room });
      fail(e);
    });
  });
}

// ----- media and peers -----

async function media(video) {
  if (S.local) return S.local;
  if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== 'function') {
    throw new Error(t('This browser cannot use the microphone here. Open the dashboard over HTTPS (port 8446).'));
  }
  S.local = await navigator.mediaDevices.getUserMedia({
    audio: true,
    video: video ? { width: { ideal: 1280 }, height: { ideal: 720 } } : false,
  });
  return S.local;
}

function armNoAnswer() {
  clearTimeout(S.noAnswer);
  S.noAnswer = setTimeout(() => {
    S.noAnswer = null;
    if (S.room && !anyConnected()) {
      hangup();
      toast(t('No answer'), 'warn');
    }
  }, NO_ANSWER_MS);
}

// Starts a call to the given user names.
export async function call(users, video) {
  if (S.room) throw new Error(t('You are already in a call'));
  const to = [...new Set(users)].filter((u) => typeof u === 'string' && u);
  const room = newRoom();
  await media(video);
  if (S.room) throw new Error(t('You are already in a call'));
  S.room = room;
  S.video = !!video;
  S.pending = to.length;
  send({ t: 'ring', room, to, video: !!video });
  send({ t: 'join', room });
  armNoAnswer();
  redraw();
}

async function join(room, video) {
  if (S.room) throw new Error(t('You are already in a call'));
  await media(video);
  S.room = room;
  S.video = !!video;
  send({ t: 'join', room });
  armNoAnswer();
  redraw();
}

function connectPeer(id, user, offering) {
  if (S.peers.has(id)) return S.peers.get(id);
  const pc = new RTCPeerConnection({ iceServers: S.ice });
  const peer = { id, user, pc, stream: new MediaStream(), state: 'connecting', queued: [], chain: Promise.resolve() };
  S.peers.set(id, peer);
  S.hadPeer = true;
  if (S.local) for (const track of S.local.getTracks()) pc.addTrack(track, S.local);
  pc.onicecandidate = (e) => {
    if (e.candidate) send({ t: 'signal', to: id, data: { candidate: e.candidate.toJSON() } });
  };
  pc.ontrack = (e) => {
    const tracks = e.streams && e.streams[0] ? e.streams[0].getTracks() : [e.track];
    for (const tr of tracks) if (!peer.stream.getTracks().includes(tr)) peer.stream.addTrack(tr);
    redraw();
  };
  pc.onconnectionstatechange = () => {
    if (S.peers.get(id) !== peer) return;
    peer.state = pc.connectionState;
    if (peer.state === 'connected') {
      clearTimeout(S.noAnswer);
      S.noAnswer = null;
    }
    if (peer.state === 'failed') toast(t('Could not reach {u}. Check that the call relay port is open.', { u: user }), 'bad', 8000);
    redraw();
  };
  if (offering) {
    peer.chain = peer.chain.then(async () => {
      await pc.setLocalDescription(await pc.createOffer());
      send({ t: 'signal', to: id, data: { sdp: pc.localDescription.toJSON() } });
    }).catch((e) => console.warn('calls: offer', e));
  }
  return peer;
}

function onSignal(from, user, data) {
  if (!S.room) return;
  let peer = S.peers.get(from);
  if (!peer) {
    if (S.peers.size >= MAX_PEERS) return;
    peer = connectPeer(from, user, false);
  }
  const { pc } = peer;
  // One signal after the other, so that a candidate waits for the offer
  // that came before it.
  peer.chain = peer.chain.then(async () => {
    if (data.sdp && typeof data.sdp === 'object') {
      await pc.setRemoteDescription(data.sdp);
      if (data.sdp.type === 'offer') {
        await pc.setLocalDescription(await pc.createAnswer());
        send({ t: 'signal', to: from, data: { sdp: pc.localDescription.toJSON() } });
      }
      const queued = peer.queued.splice(0);
      for (const c of queued) await pc.addIceCandidate(c).catch(() => {});
    } else if (data.candidate && typeof data.candidate === 'object') {
      if (pc.remoteDescription) await pc.addIceCandidate(data.candidate).catch(() => {});
      else if (peer.queued.length < 256) peer.queued.push(data.candidate);
    }
  }).catch((e) => console.warn('calls: signal', e));
}

// Ends the current call.
export function hangup() {
  if (S.room) send({ t: 'leave' });
  for (const p of S.peers.values()) p.pc.close();
  S.peers.clear();
  if (S.local) for (const tr of S.local.getTracks()) tr.stop();
  clearTimeout(S.noAnswer);
  S.noAnswer = null;
  S.local = null;
  S.room = '';
  S.muted = false;
  S.camOff = false;
  S.hadPeer = false;
  S.pending = 0;
  redraw();
}

// ----- start and stop -----

export async function startCalls() {
  S.stopped = false;
  let info;
  try {
    info = await get('/api/calls');
  } catch (e) {
    return;
  }
  S.enabled = !!(info && info.enabled === true);
  redraw();
  if (S.enabled && !S.stopped) open();
}

export function stopCalls() {
  S.stopped = true;
  hangup();
  const ring = S.ringing;
  if (ring) {
    // Signing out while a call rings declines it and takes the dialog away.
    S.ringing = null;
    ring.over = true;
    send({ t: 'decline', room: ring.room });
    const close = ring.body.closest('form')?.querySelector('.dialog-head button');
    if (close) close.click();
  }
  clearTimeout(S.timer);
  S.timer = null;
  const ws = S.ws;
  S.ws = null;
  S.users = [];
  if (ws) ws.close();
}

// ----- the page -----

function initials(label) {
  return Array.from(String(label)).slice(0, 2).join('').toUpperCase();
}

function hasVideo(stream) {
  return !!stream && stream.getVideoTracks().some((tr) => tr.readyState === 'live' && tr.enabled);
}

// One tile, kept across redraws so that its video does not restart.
function makeTile() {
  const video = h('video', { autoplay: true, playsinline: true });
  const face = h('div', { class: 'call-initials' });
  const label = h('div', { class: 'call-label' });
  const el = h('div', { class: 'call-tile' }, video, face, label);
  return {
    el,
    update(stream, text, self) {
      if (video.srcObject !== stream) video.srcObject = stream;
      video.muted = !!self;
      video.classList.toggle('mirror', !!self);
      face.textContent = initials(text.label);
      face.hidden = hasVideo(stream);
      label.textContent = text.line;
    },
  };
}

export function callsPage(el) {
  const picked = new Set();
  const tiles = new Map();
  let alive = true;

  const tile = (key, stream, label, line, self) => {
    let x = tiles.get(key);
    if (!x) tiles.set(key, (x = makeTile()));
    x.update(stream, { label, line }, self);
    return x.el;
  };

  const start = (users, video) => call(users, video).catch(fail);

  const inCall = () => {
    const keys = new Set(['self']);
    const grid = h('div', { class: 'call-grid' }, tile('self', S.local, t('You'), t('You'), true));
    for (const p of S.peers.values()) {
      keys.add(p.id);
      const line = p.state === 'connected' ? p.user : p.user + ' · ' + t(STATES[p.state] || p.state);
      grid.append(tile(p.id, p.stream, p.user, line, false));
    }
    for (const k of [...tiles.keys()]) if (!keys.has(k)) tiles.delete(k);
    const hasCam = !!S.local && S.local.getVideoTracks().length > 0;
    const buttons = h(
      'div',
      { class: 'call-buttons' },
      h('button', { type: 'button', class: 'btn', onclick: toggleMute }, S.muted ? t('Unmute') : t('Mute')),
      hasCam ? h('button', { type: 'button', class: 'btn', onclick: toggleCam }, S.camOff ? t('Camera on') : t('Camera off')) : null,
      h('button', { type: 'button', class: 'btn btn-danger', onclick: () => hangup() }, t('Hang up')),
    );
    return card(t('In a call'), [grid, S.peers.size ? null : h('p', { class: 'faint' }, t('Waiting for the others to answer…')), buttons]);
  };

  const people = () => {
    for (const u of [...picked]) if (!S.users.includes(u)) picked.delete(u);
    let body;
    if (!S.users.length) {
      body = emptyState(t('Nobody else is on the dashboard'), t('People who share a group with you appear here while they have the dashboard open.'));
    } else {
      const rows = S.users.map((u) =>
        h(
          'li',
          { class: 'call-person' },
          h('input', {
            type: 'checkbox',
            checked: picked.has(u),
            'aria-label': u,
            onchange: (e) => {
              if (e.target.checked) picked.add(u);
              else picked.delete(u);
              draw();
            },
          }),
          h('i', { class: 'call-dot', 'aria-hidden': 'true' }),
          h('b', {}, u),
          h('span', { class: 'call-person-actions' },
            h('button', { type: 'button', class: 'btn btn-sm', onclick: () => start([u], false) }, icon('phone'), t('Voice')),
            h('button', { type: 'button', class: 'btn btn-sm', onclick: () => start([u], true) }, t('Video')),
          ),
        ),
      );
      const group = [...picked];
      body = [
        h('ul', { class: 'call-people' }, rows),
        group.length > 1
          ? h(
              'div',
              { class: 'call-buttons' },
              h('button', { type: 'button', class: 'btn', onclick: () => start(group, false) }, t('Group voice call ({n})', { n: group.length })),
              h('button', { type: 'button', class: 'btn btn-primary', onclick: () => start(group, true) }, t('Group video call ({n})', { n: group.length })),
            )
          : null,
      ];
    }
    return [
      card(t('Who you can call'), body),
      h('p', { class: 'faint' }, t("Calls go directly between browsers when they can, otherwise through this server's relay. Up to eight people per call.")),
    ];
  };

  function draw() {
    if (!alive) return;
    if (S.enabled === false) {
      clear(el, h('div', { class: 'note note-warn' }, h('b', {}, t('Calls are off')), h('p', {}, t('Turn them on under Settings, Calls.'))));
      return;
    }
    const insecure =
      location.protocol !== 'https:' && location.hostname !== 'localhost' && location.hostname !== '127.0.0.1'
        ? h('div', { class: 'note note-warn' }, t('Browsers only allow the camera and microphone on HTTPS. Open the dashboard on port 8446.'))
        : null;
    clear(el, insecure, S.room ? inCall() : people());
  }

  S.listeners.add(draw);
  if (S.enabled === null) {
    get('/api/calls')
      .then((info) => {
        if (S.enabled === null) S.enabled = !!(info && info.enabled === true);
        draw();
      })
      .catch(() => {});
  }
  draw();
  return () => {
    alive = false;
    S.listeners.delete(draw);
  };
}

function toggleMute() {
  S.muted = !S.muted;
  if (S.local) for (const tr of S.local.getAudioTracks()) tr.enabled = !S.muted;
  redraw();
}

function toggleCam() {
  S.camOff = !S.camOff;
  if (S.local) for (const tr of S.local.getVideoTracks()) tr.enabled = !S.camOff;
  redraw();
}

export const PAGES = {
  calls: { title: N_('Calls'), icon: 'phone', group: 'live', render: (el) => callsPage(el) },
};
