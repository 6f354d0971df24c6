// The Operations pages: Overview (the server at a glance and how devices
// connect), Map (the live picture on map.js), Chat (GeoChat with the
// devices), Connected (the live client connections) and Devices (every
// device the server has seen). All are open to every signed-in user; what
// changes things for others is offered to administrators only.
//
// Everything that comes from devices goes in as text through h(); the
// image of an event is shown only through GET /api/cot/{uid}/image.
//
// Pure parts, exported so that tests run them in the page:
//   kindLabel(kind), hostPort(host, port)      connection texts
//   onMap(view), countItems(items), expired(view, now)
//                                              what the map shows, counts and drops
//   baseMapOptions(serverDefault, layers)      the base map choices
//   attribution(template)                      { text, href } or { host }
//   roomOf(message), ALL_ROOMS                 chat rooms
//   openStream(onMessage, { onOpen })          the live stream with back-off
//   shownMap()                                 the map page's TacMap while shown
import {
  N_,
  ago,
  bytes,
  card,
  clear,
  confirmBox,
  copyBox,
  copyText,
  day,
  del,
  dur,
  emptyState,
  fail,
  field,
  get,
  h,
  icon,
  kv,
  modal,
  num,
  path,
  plural,
  post,
  session,
  stat,
  store,
  t,
  table,
  tag,
  toast,
  when,
  wsURL,
} from './core.js';
import { TacMap, formatLatLon, isEmergency, mgrs, usableTemplate } from './map.js';
import { BASEMAPS, basemapFor } from './basemaps.js';

// ----- shared texts -----

// Labels of the connection kinds; product and protocol names, never
// translated. A kind not listed shows by its own name.
const KIND_LABELS = {
  tls: 'SSL',
  tcp: 'TCP',
  websocket: 'WebSocket',
  udp: 'UDP',
  mesh: 'Mesh',
  peer: 'Server link',
  federation: 'Federation',
  api: 'API',
  feed: 'Data feed',
  meshtastic: 'Meshtastic',
  server: 'Server',
};

export function kindLabel(kind) {
  const k = String(kind ?? '');
  return Object.hasOwn(KIND_LABELS, k) ? KIND_LABELS[k] : k;
}

// "host:port", an IPv6 literal in brackets.
export function hostPort(host, port) {
  const hs = String(host ?? '');
  return (hs.includes(':') && !hs.startsWith('[') ? '[' + hs + ']' : hs) + ':' + port;
}

// Times before this are the zero time of an absent value.
const Y2000 = Date.UTC(2000, 0, 1);

// Texts from devices are shown up to this length: the browser lays out a
// very long unbroken word slowly enough to stall the page.
const SHOWN_TEXT = 4000;
const shortened = (v) => {
  const text = String(v ?? '');
  return text.length > SHOWN_TEXT ? text.slice(0, SHOWN_TEXT) + '…' : text;
};

const nonZero = (v) => Number.isFinite(Number(v)) && Number(v) !== 0;
const hasPosition = (v) => nonZero(v.lat) || nonZero(v.lon);

// ----- the live stream -----

const RETRY_MAX = 15000;

// The WebSocket of /api/stream: every text that parses as a JSON object
// goes to onMessage, anything else is dropped. A closed socket is opened
// again after 1, 2, 4, 8 and then every 15 seconds, counted from the last
// successful opening; onOpen runs after every opening. stop() ends it.
export function openStream(onMessage, { onOpen } = {}) {
  let ws = null;
  let timer = null;
  let stopped = false;
  let failures = 0;
  const retry = () => {
    if (stopped) return;
    const delay = Math.min(RETRY_MAX, 1000 * 2 ** Math.min(failures, 4));
    failures++;
    timer = setTimeout(connect, delay);
  };
  function connect() {
    timer = null;
    if (stopped) return;
    try {
      ws = new WebSocket(wsURL('/api/stream'));
    } catch (e) {
      ws = null;
      retry();
      return;
    }
    ws.onopen = () => {
      failures = 0;
      if (onOpen) onOpen();
    };
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      let v;
      try {
        v = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (v && typeof v === 'object' && !Array.isArray(v)) onMessage(v);
    };
    // A failed opening and a lost socket both end in close.
    ws.onclose = () => {
      ws = null;
      retry();
    };
  }
  connect();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      timer = null;
      if (ws) {
        ws.onclose = null;
        ws.onmessage = null;
        ws.close();
        ws = null;
      }
    },
  };
}

// ----- Overview -----

const OVERVIEW_EVERY = 10000;

function overviewPage(el, ctx) {
  ctx.actions(h('a', { class: 'btn btn-primary', href: '#/connect' }, icon('connect'), t('Connect a device')));
  let timer = null;
  let left = false;
  const load = async (first) => {
    try {
      const [status, connect, emergencies] = await Promise.all([
        get('/api/status'),
        get('/api/connect'),
        get('/api/emergencies').catch(() => []),
      ]);
      if (left) return;
      clear(el, drawOverview(status || {}, connect || {}, Array.isArray(emergencies) ? emergencies : []));
    } catch (e) {
      if (first && !left) fail(e);
    }
  };
  load(true);
  timer = setInterval(() => load(false), OVERVIEW_EVERY);
  return () => {
    left = true;
    clearInterval(timer);
  };
}

function drawOverview(s, c, emergencies) {
  const out = [];
  if (emergencies.length) {
    out.push(
      h(
        'div',
        { class: 'note note-bad live-emergency', role: 'alert' },
        h('b', {}, t('Active emergency')),
        emergencies.map((e) =>
          h(
            'p',
            { class: 'live-emergency-line' },
            `${e.callsign || e.uid} · ${e.remarks || e.type} · ${ago(e.time)} `,
            h('a', { href: '#/map?uid=' + encodeURIComponent(String(e.uid ?? '')) }, t('Show on map')),
          ),
        ),
      ),
    );
  }
  // Files the upload limit keeps out of the packages devices get (administrators only).
  const leftOut = Array.isArray(s.profileFilesLeftOut) ? s.profileFilesLeftOut : [];
  if (leftOut.length) {
    out.push(
      h(
        'div',
        { class: 'note note-warn live-left-out' },
        h('b', {}, t('Files left out of device packages')),
        leftOut.map((f) =>
          h(
            'p',
            {},
            h('code', {}, String(f.name ?? '')),
            ` · ${f.package === 'enrollment' ? t('enrollment package') : t('connection package')} · ${bytes(f.size || 0)} · ${f.reason || ''}`,
          ),
        ),
      ),
    );
  }
  const byKind = s.clientsByKind && typeof s.clientsByKind === 'object' ? Object.entries(s.clientsByKind) : [];
  const kinds = byKind.filter(([, n]) => Number(n) > 0).map(([k, n]) => `${kindLabel(k)} ${n}`);
  out.push(
    h(
      'div',
      { class: 'grid g4 live-stats' },
      stat(t('Connected'), num(s.clients), kinds.length ? kinds.join(' · ') : t('No devices connected'), '#/clients'),
      stat(t('Users'), num(s.users), t('Devices seen: {n}', { n: num(s.devices) }), session.admin ? '#/users' : null),
      stat(t('Messages routed'), num(s.events), t('Delivered: {n}', { n: num(s.delivered) })),
      stat(t('Up for'), dur(s.uptimeSeconds), t('Version {v}', { v: s.version || '' })),
    ),
  );
  const ports = s.ports || {};
  const host = c.host || s.address || location.hostname;
  const beside = (box, text) => h('div', { class: 'live-addr' }, box, h('span', { class: 'muted' }, text));
  const connectCard = card(
    t('How devices connect'),
    kv([
      ['PELTORAN', ports.websocket && c.websocketUrl ? copyBox(c.websocketUrl) : t('Off')],
      ['ATAK, WinTAK, iTAK', ports.tls ? beside(copyBox(hostPort(host, ports.tls)), ' · SSL') : t('Off')],
      ports.tcp ? [t('Plain TCP'), beside(copyBox(hostPort(host, ports.tcp)), ' · TCP')] : null,
      [t('Packages and enrollment'), c.enrollUrl ? copyBox(c.enrollUrl) : ''],
      [t('CA fingerprint'), c.caFingerprint ? h('code', { class: 'live-wrap' }, c.caFingerprint) : ''],
    ]),
    { actions: h('a', { class: 'btn btn-sm', href: '#/connect' }, t('QR codes')) },
  );
  const expires = Date.parse(s.serverCertExpires);
  const serverCard = card(
    t('Server'),
    kv([
      [t('Name'), s.name],
      [t('Address'), s.address ? h('code', {}, s.address) : ''],
      [t('Version'), `${s.version || ''} · ${s.os || ''}/${s.arch || ''}`],
      [t('Started'), when(s.started)],
      [t('Memory'), bytes(s.memoryBytes)],
      [t('Files'), `${num(s.files)} · ${bytes(s.filesBytes || 0)}`],
      [
        t('History'),
        h(
          'span',
          {},
          `${bytes(s.historyBytes || 0)} · ${plural(s.historyDays || 0, N_('{n} day'), N_('{n} days'), { n: num(s.historyDays || 0) })}`,
          s.historyPaused ? [' ', tag(t('paused: the disk is short of free space'), 'warn', true)] : null,
        ),
      ],
      [t('Server certificate'), expires > Y2000 ? t('valid until {d}', { d: day(expires) }) : ''],
      session.admin ? [t('Data folder'), s.dataDir ? h('code', {}, s.dataDir) : ''] : null,
    ]),
  );
  out.push(h('div', { class: 'grid g2' }, connectCard, serverCard));
  if (session.admin) {
    const peers = Array.isArray(s.peers) ? s.peers : [];
    const linksCard = card(
      t('Server links'),
      table(
        [
          { key: 'name', label: t('Name') },
          {
            key: 'state',
            label: t('State'),
            render: (p) => tag(String(p.state || ''), p.state === 'connected' ? 'ok' : p.error ? 'bad' : 'warn', true),
          },
          { key: 'contacts', label: t('Contacts'), cls: 'num', render: (p) => num(p.contacts) },
        ],
        peers,
        { empty: t('No links'), emptyText: t('Link other TAK servers under Server links.') },
      ),
      { flush: true, actions: h('a', { class: 'btn btn-sm', href: '#/links' }, t('Manage')) },
    );
    const fed = s.federation || {};
    const feeds = (Array.isArray(s.feeds) ? s.feeds : []).filter((f) => f && f.enabled).map((f) => String(f.name || '').toUpperCase());
    const onOff = (on) => (on ? tag(t('On'), 'ok', true) : tag(t('Off')));
    const fedCard = card(
      t('Federation'),
      kv([
        [t('Status'), onOff(fed.enabled)],
        [t('Federates'), num(Array.isArray(fed.federates) ? fed.federates.length : 0)],
        [t('Data feeds'), feeds.length ? feeds.join(', ') : t('None')],
        ['Meshtastic', onOff(s.meshtastic && s.meshtastic.enabled)],
      ]),
      { actions: h('a', { class: 'btn btn-sm', href: '#/federation' }, t('Manage')) },
    );
    out.push(h('div', { class: 'grid g2' }, linksCard, fedCard));
  }
  return out;
}

// ----- Map -----

const RESYNC_DELAY = 400;
const EXPIRE_EVERY = 10000;
const EXPIRE_GRACE = 5000;
const OSM_COPYRIGHT = 'https://www.openstreetmap.org/copyright';

// Whether an event view is drawn on the map: it has a UID, a position or a
// shape, and is neither a chat nor a control message.
export function onMap(v) {
  if (!v || typeof v !== 'object' || !v.uid) return false;
  const type = String(v.type || '');
  if (v.chat || type.startsWith('t-') || type.startsWith('b-t-f')) return false;
  return hasPosition(v) || !!v.shape;
}

// Whether an item's stale time lies more than 5 seconds before now. A
// missing or unreadable stale time (or the zero time) never expires.
export function expired(v, now = Date.now()) {
  const text = v && v.stale;
  if (typeof text !== 'string' || !/^\d{4}-\d\d-\d\dT/.test(text)) return false;
  const stale = Date.parse(text);
  return stale > Y2000 && stale < now - EXPIRE_GRACE;
}

// The counts bar's numbers of a list of items.
export function countItems(items) {
  const n = { units: 0, markers: 0, drawings: 0, emergencies: 0 };
  for (const v of items) {
    const emergency = isEmergency(v);
    if (emergency) n.emergencies++;
    if (v.shape) n.drawings++;
    else if (String(v.type || '').startsWith('a-') && !emergency) n.units++;
    else n.markers++;
  }
  return n;
}

// The base map choices: { name, url, group } for the server's default, the
// public base maps and the server's own map layers, without empty or
// repeated addresses. A layer's {$z}, {$x} and {$y} become {z}, {x} and
// {y}; a layer without a zoom is not offered.
export function baseMapOptions(serverDefault, layers = []) {
  const out = [];
  const seen = new Set();
  const add = (o) => {
    if (!o.url || seen.has(o.url)) return;
    seen.add(o.url);
    out.push(o);
  };
  add({ name: t('Server default'), url: String(serverDefault || ''), group: '' });
  for (const b of BASEMAPS) add({ name: b.name, url: b.url, group: t(b.group) });
  for (const l of Array.isArray(layers) ? layers : []) {
    if (!l || typeof l.url !== 'string') continue;
    const url = l.url.replaceAll('{$z}', '{z}').replaceAll('{$x}', '{x}').replaceAll('{$y}', '{y}');
    if (!url.includes('{z}')) continue;
    add({ name: String(l.name || url), url, group: t('This server') });
  }
  return out;
}

// The attribution of a template: the base map list's text and link, the
// OpenStreetMap credit for an OpenStreetMap template, else its host name.
export function attribution(template) {
  const b = basemapFor(template);
  if (b) return { text: b.attr.text, href: b.attr.href };
  const tpl = String(template || '');
  if (/openstreetmap/i.test(tpl)) return { osm: true, href: OSM_COPYRIGHT };
  try {
    return { host: new URL(tpl.replace(/\{[^}]*\}/g, '0'), location.href).hostname };
  } catch (e) {
    return { host: '' };
  }
}

function storedView() {
  try {
    const v = JSON.parse(store('map') || 'null');
    const ok = v && typeof v === 'object' && [v.lat, v.lon, v.z].every((x) => typeof x === 'number' && Number.isFinite(x));
    if (ok && Math.abs(v.lat) <= 90 && Math.abs(v.lon) <= 180 && v.z >= 1 && v.z <= 19) return v;
  } catch (e) {
    // Not JSON: the default view.
  }
  return null;
}

const MARKER_KINDS = [
  ['b-m-p-s-m', N_('Spot (point)')],
  ['a-f-G', N_('Friendly')],
  ['a-h-G', N_('Hostile')],
  ['a-n-G', N_('Neutral')],
  ['a-u-G', N_('Unknown')],
];

let mapShown = null;

export function shownMap() {
  return mapShown;
}

function mapPage(el, ctx) {
  const serverDefault = session.tileUrl || '';
  const view = storedView();
  const storedLayer = store('maplayer');
  let template = storedLayer && usableTemplate(storedLayer) ? storedLayer : serverDefault;
  if (template !== storedLayer) store('maplayer', null);
  let options = baseMapOptions(serverDefault);
  let left = false;
  let panelUid = null;
  let tracksOn = false;
  let resyncTimer = null;
  let countsPending = false;

  const box = h('div', { class: 'live-map-canvas' });
  const panel = h('aside', { class: 'live-map-panel', hidden: true });
  const counts = h('div', { class: 'live-map-counts', role: 'status' });
  const attr = h('div', { class: 'live-map-attr' });
  const menu = h('div', { class: 'live-map-menu', role: 'menu', hidden: true });
  const control = (name, label, run, extra = {}) =>
    h('button', { type: 'button', class: 'live-map-btn', title: label, 'aria-label': label, onclick: run, ...extra }, icon(name));
  const tracksBtn = control('track', t('Tracks of the last hour'), () => toggleTracks(), { 'aria-pressed': 'false' });
  const controls = h(
    'div',
    { class: 'live-map-controls' },
    control('plus', t('Zoom in'), () => map.zoomAt(1, map.w / 2, map.h / 2)),
    control('minus', t('Zoom out'), () => map.zoomAt(-1, map.w / 2, map.h / 2)),
    control('fit', t('Show everything'), () => {
      if (!map.fit()) toast(t('Nothing on the map yet'), 'warn');
    }),
    tracksBtn,
    control('layers', t('Base map'), () => baseMapDialog()),
    control('refresh', t('Next base map'), () => nextBaseMap()),
  );
  const wrap = h('div', { class: 'live-map' }, box, controls, panel, counts, attr, menu);
  el.append(wrap);

  const map = new TacMap(box, {
    tileUrl: template,
    center: view ? { lat: view.lat, lon: view.lon } : undefined,
    zoom: view ? view.z : 3,
    onSelect: (item) => (item ? showPanel(item) : closePanel()),
    onMove: (c, z) => store('map', JSON.stringify({ lat: c.lat, lon: c.lon, z })),
    onContext: (ll, pt) => openMenu(ll, pt),
    onDismiss: () => closeMenu(),
  });
  mapShown = map;

  // ----- counts and attribution -----

  const drawCounts = () => {
    countsPending = false;
    if (left) return;
    const n = countItems(map.items.values());
    clear(
      counts,
      h('span', {}, t('Units'), ' ', h('b', {}, num(n.units))),
      h('span', {}, t('Markers'), ' ', h('b', {}, num(n.markers))),
      h('span', {}, t('Drawings'), ' ', h('b', {}, num(n.drawings))),
      n.emergencies ? h('span', { class: 'bad' }, t('Emergencies'), ' ', h('b', {}, num(n.emergencies))) : null,
    );
  };
  // Many changes in one frame are counted once.
  const recount = () => {
    if (countsPending) return;
    countsPending = true;
    requestAnimationFrame(drawCounts);
  };

  const drawAttribution = () => {
    const a = attribution(template);
    const link = (text, href) => h('a', { href, target: '_blank', rel: 'noopener noreferrer' }, text);
    if (a.text) clear(attr, '© ', link(a.text, a.href));
    else if (a.osm) clear(attr, '© ', link('OpenStreetMap', a.href), t(' contributors'));
    else clear(attr, a.host);
  };

  // ----- items -----

  // The stream's changes are counted, so that a reload answered after them
  // never takes back what they brought.
  let changes = 0;
  const changedAt = new Map(); // uid -> changes when the stream last brought it

  const upsert = (v) => {
    map.upsert(v);
    if (panelUid === v.uid) showPanel(v);
  };
  const streamed = (v) => {
    changedAt.set(String(v.uid), ++changes);
    upsert(v);
  };

  // Sets the server's latest state, asked for when changes was asked:
  // adds or replaces, and removes what the answer lacks, except what the
  // stream brought after the question.
  const apply = (list, asked) => {
    const newer = (uid) => (changedAt.get(uid) || 0) > asked;
    const keep = new Set();
    for (const v of list) {
      if (!onMap(v)) continue;
      const uid = String(v.uid);
      keep.add(uid);
      if (!newer(uid)) upsert(v);
    }
    for (const uid of [...map.items.keys()]) {
      if (!keep.has(uid) && !newer(uid)) removeItem(uid);
    }
    // What the answer covers needs no mark any more.
    for (const [uid, at] of changedAt) if (at <= asked) changedAt.delete(uid);
    recount();
  };

  const resync = async () => {
    resyncTimer = null;
    const asked = changes;
    try {
      const list = await get('/api/cot/latest');
      if (!left && Array.isArray(list)) apply(list, asked);
    } catch (e) {
      // The next change or opening tries again.
    }
  };
  const scheduleResync = () => {
    clearTimeout(resyncTimer);
    resyncTimer = setTimeout(resync, RESYNC_DELAY);
  };

  const removeItem = (uid) => {
    map.remove(uid);
    if (panelUid === uid) closePanel();
  };

  const expire = () => {
    const now = Date.now();
    let gone = false;
    for (const [uid, v] of [...map.items]) {
      if (expired(v, now)) {
        removeItem(uid);
        gone = true;
      }
    }
    if (gone) recount();
  };
  const expireTimer = setInterval(expire, EXPIRE_EVERY);

  // The stream opens before the first load, and every opening (the first
  // one too) reloads the picture: what was published before the stream
  // listened, or while it was down, is settled by the server's latest state.
  const stream = openStream(
    (v) => {
      if (left) return;
      if (v.type === 't-x-d-d') return scheduleResync();
      if (!onMap(v)) return;
      streamed(v);
      recount();
    },
    { onOpen: scheduleResync },
  );

  // ----- selection panel -----

  function closePanel() {
    panelUid = null;
    panel.hidden = true;
    clear(panel);
    if (map.selected) map.select(null);
  }

  function showPanel(v) {
    panelUid = String(v.uid);
    const name = v.callsign || v.uid;
    const lat = Number(v.lat) || 0;
    const lon = Number(v.lon) || 0;
    const ref = mgrs(lat, lon);
    const medevac = v.medevac && typeof v.medevac === 'object' ? Object.entries(v.medevac).filter(([, x]) => x !== '' && x != null) : [];
    const rows = [
      [t('Type'), h('code', {}, String(v.type || ''))],
      [t('Position'), h('span', {}, formatLatLon(lat, lon), h('br'), ref ? h('code', {}, ref) : null)],
      nonZero(v.hae) ? [t('Altitude'), `${Math.round(Number(v.hae))} m`] : null,
      typeof v.speed === 'number' ? [t('Speed'), `${(v.speed * 3.6).toFixed(1)} km/h`] : null,
      typeof v.course === 'number' ? [t('Heading'), `${Math.round(v.course)}°`] : null,
      v.team ? [t('Team'), String(v.team)] : null,
      [t('Updated'), ago(v.time)],
      [t('Stale'), when(v.stale)],
      v.remarks ? [t('Remarks'), h('span', { class: 'live-remarks' }, shortened(v.remarks))] : null,
      [t('From'), String(v.source || '')],
      ...medevac.map(([k, x]) => [String(k), String(x)]),
    ];
    const buttons = [
      h('button', { type: 'button', class: 'btn btn-sm', onclick: () => map.setView(lat, lon, Math.max(map.zoom, 15)) }, t('Zoom to')),
      h('button', { type: 'button', class: 'btn btn-sm', onclick: () => copyText(`${lat.toFixed(6)}, ${lon.toFixed(6)}`) }, t('Copy position')),
    ];
    if (session.admin) {
      buttons.push(
        h(
          'button',
          {
            type: 'button',
            class: 'btn btn-sm',
            title: t('Send it to every device that connects, until you stop it under Maintenance'),
            onclick: async () => {
              try {
                await post(path('/api/repeated', v.uid), {});
                toast(t('Repeated to every device that connects'));
              } catch (e) {
                fail(e);
              }
            },
          },
          t('Repeat'),
        ),
        h(
          'button',
          {
            type: 'button',
            class: 'btn btn-sm btn-danger',
            onclick: async () => {
              const yes = await confirmBox(t('Remove from the map?'), t('A delete is sent to every connected device for {n}.', { n: name }), t('Remove'));
              if (!yes) return;
              try {
                await del(path('/api/cot', v.uid));
                removeItem(String(v.uid));
                recount();
              } catch (e) {
                fail(e);
              }
            },
          },
          t('Remove'),
        ),
      );
    }
    clear(
      panel,
      h(
        'header',
        { class: 'live-map-panel-head' },
        h('b', {}, String(name)),
        h('button', { type: 'button', class: 'icon-btn', title: t('Close'), 'aria-label': t('Close'), onclick: closePanel }, icon('close')),
      ),
      kv(rows),
      v.image ? h('img', { class: 'live-map-image', src: path('/api/cot', v.uid, 'image'), alt: '' }) : null,
      h('div', { class: 'live-map-panel-actions' }, buttons),
    );
    panel.hidden = false;
  }

  // ----- context menu and markers -----

  function closeMenu() {
    menu.hidden = true;
    clear(menu);
  }

  function openMenu(ll, pt) {
    const entry = (label, run) =>
      h(
        'button',
        {
          type: 'button',
          role: 'menuitem',
          onclick: () => {
            closeMenu();
            run();
          },
        },
        label,
      );
    clear(
      menu,
      h('div', { class: 'live-map-menu-caption' }, `${ll.lat.toFixed(5)}, ${ll.lon.toFixed(5)}`),
      entry(t('Drop a marker here'), () => markerDialog(ll)),
      entry(t('Copy coordinates'), () => copyText(`${ll.lat.toFixed(6)}, ${ll.lon.toFixed(6)}`)),
      entry(t('Show MGRS'), () => toast(mgrs(ll.lat, ll.lon) || '—')),
    );
    menu.style.left = Math.max(0, Math.min(pt.x, map.w - 200)) + 'px';
    menu.style.top = Math.max(0, Math.min(pt.y, map.h - 120)) + 'px';
    menu.hidden = false;
  }

  function markerDialog(ll) {
    const name = h('input', { name: 'name', required: true, maxLength: 200 });
    name.value = t('Marker');
    const kind = h(
      'select',
      { name: 'kind' },
      MARKER_KINDS.map(([type, label]) => h('option', { value: type }, t(label))),
    );
    const remarks = h('textarea', { name: 'remarks', rows: 3 });
    const minutes = h('input', { name: 'minutes', type: 'number', min: 1, step: 1 });
    minutes.value = '1440';
    return modal(
      t('Drop a marker'),
      [
        h('p', { class: 'muted' }, formatLatLon(ll.lat, ll.lon)),
        field(t('Name'), name),
        field(t('Kind'), kind),
        field(t('Remarks'), remarks),
        field(t('Keep for (minutes)'), minutes),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Send to everyone'),
          kind: 'primary',
          submit: true,
          run: async () => {
            const m = Math.floor(Number(minutes.value));
            await post('/api/markers', {
              name: name.value.trim(),
              type: kind.value,
              lat: ll.lat,
              lon: ll.lon,
              remarks: remarks.value,
              minutes: Number.isFinite(m) && m > 0 ? m : 1440,
            });
            toast(t('Marker sent'));
          },
        },
      ],
    );
  }

  // ----- tracks -----

  async function toggleTracks(on = !tracksOn) {
    tracksOn = on;
    tracksBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
    tracksBtn.classList.toggle('on', on);
    if (!on) {
      map.setTracks({});
      return;
    }
    const tracks = await get('/api/tracks?minutes=60').catch(() => ({}));
    if (left || !tracksOn) return;
    map.setTracks(tracks && typeof tracks === 'object' ? tracks : {});
    toast(t('Showing tracks of the last hour'));
  }

  // ----- base maps -----

  function useTemplate(url) {
    template = url;
    map.setTileURL(url);
    store('maplayer', url === serverDefault ? null : url);
    drawAttribution();
  }

  function nextBaseMap() {
    const i = options.findIndex((o) => o.url === template);
    const next = options[(i + 1) % options.length];
    if (!next) return;
    useTemplate(next.url);
    toast(next.name);
  }

  function baseMapDialog() {
    const body = h('div', { class: 'live-basemaps' });
    let group = null;
    for (const o of options) {
      if (o.group && o.group !== group) body.append(h('h4', { class: 'live-basemaps-group' }, o.group));
      group = o.group;
      body.append(
        h(
          'button',
          {
            type: 'button',
            class: ['btn', 'btn-block', o.url === template && 'btn-primary'],
            onclick: (e) => {
              useTemplate(o.url);
              // The dialog closes through its own close button.
              const closer = e.currentTarget.closest('.dialog')?.querySelector('.dialog-head .icon-btn');
              if (closer) closer.click();
            },
          },
          o.name,
        ),
      );
    }
    return modal(t('Base map'), body, []);
  }

  // ----- loading -----

  drawAttribution();
  recount();

  get('/Marti/api/maplayers/all')
    .then((r) => {
      if (left) return;
      options = baseMapOptions(serverDefault, r && Array.isArray(r.data) ? r.data : []);
      // A stored choice that is no longer offered gives way to the default.
      if (!options.some((o) => o.url === template)) useTemplate(serverDefault);
    })
    .catch(() => {});

  (async () => {
    try {
      const asked = changes;
      const list = await get('/api/cot/latest');
      if (left) return;
      apply(Array.isArray(list) ? list : [], asked);
      const uid = ctx.params.get('uid');
      const item = uid ? map.items.get(uid) : null;
      if (item) {
        if (hasPosition(item)) map.setView(Number(item.lat), Number(item.lon), 15);
        else map.fit([item]);
        map.select(item);
        showPanel(item);
      } else if (!view) map.fit();
    } catch (e) {
      if (!left) fail(e);
    }
    if (left) return;
    if (ctx.params.has('tracks')) toggleTracks(true);
    if (ctx.params.has('drop')) markerDialog(map.center);
  })();

  return () => {
    left = true;
    stream.stop();
    clearTimeout(resyncTimer);
    clearInterval(expireTimer);
    closeMenu();
    map.destroy();
    if (mapShown === map) mapShown = null;
  };
}

// ----- Chat -----

export const ALL_ROOMS = 'All Chat Rooms';
const HISTORY = '/api/cot/history?type=b-t-f&limit=500&secago=604800';
// Messages held by the page at most; the oldest go first.
const CHAT_HELD = 5000;
const CHAT_MAX = 4000;

export function roomOf(m) {
  const to = String((m && m.to) || '');
  return !to || to === ALL_ROOMS ? ALL_ROOMS : to;
}

const timeOf = (m) => {
  const ms = Date.parse(m.time);
  return Number.isFinite(ms) ? ms : 0;
};

function chatPage(el) {
  const messages = new Map(); // uid -> message
  let ordered = []; // by time, oldest first
  const rooms = [ALL_ROOMS];
  const unread = new Map();
  let selected = ALL_ROOMS;
  let left = false;
  let drawPending = false;

  const roomList = h('nav', { class: 'live-chat-rooms', 'aria-label': t('Rooms') });
  const list = h('div', { class: 'live-chat-list', role: 'log' });
  const input = h('input', { class: 'live-chat-input', type: 'text', placeholder: t('Message'), 'aria-label': t('Message'), maxLength: CHAT_MAX, autocomplete: 'off' });
  const send = h('button', { type: 'submit', class: 'btn btn-primary' }, t('Send'));
  const form = h('form', { class: 'live-chat-form', onsubmit: (e) => (e.preventDefault(), submit()) }, input, send);
  el.append(h('div', { class: 'live-chat' }, roomList, h('div', { class: 'live-chat-main' }, list, form)));

  // All Chat Rooms first, the others by name: the list does not depend on
  // whether the history or the connected devices answered first.
  const addRoom = (name) => {
    if (!name || rooms.includes(name)) return;
    rooms.push(name);
    const [all, ...named] = rooms;
    named.sort((a, b) => a.localeCompare(b));
    rooms.splice(0, rooms.length, all, ...named);
  };

  // Adds messages not held yet; true when one was.
  const add = (batch, live) => {
    let added = false;
    for (const m of batch) {
      if (!m || !m.uid || messages.has(m.uid)) continue;
      messages.set(m.uid, m);
      added = true;
      const room = roomOf(m);
      addRoom(room);
      if (live && room !== selected) unread.set(room, (unread.get(room) || 0) + 1);
    }
    if (!added) return false;
    ordered = [...messages.values()].sort((a, b) => timeOf(a) - timeOf(b));
    while (ordered.length > CHAT_HELD) messages.delete(ordered.shift().uid);
    return true;
  };

  const drawRooms = () => {
    clear(
      roomList,
      rooms.map((r) => {
        const n = unread.get(r) || 0;
        return h(
          'button',
          {
            type: 'button',
            class: ['live-chat-room', r === selected && 'current'],
            'aria-current': r === selected ? 'true' : null,
            onclick: () => {
              selected = r;
              unread.delete(r);
              draw();
            },
          },
          h('span', { class: 'live-chat-room-name' }, r === ALL_ROOMS ? t('All Chat Rooms') : r),
          n ? h('span', { class: 'badge live-chat-unread' }, String(n)) : null,
        );
      }),
    );
  };

  const drawMessages = () => {
    const shown = ordered.filter((m) => roomOf(m) === selected || (selected !== ALL_ROOMS && m.callsign === selected));
    if (!shown.length) {
      clear(list, emptyState(t('No messages yet'), t('Messages from ATAK, WinTAK, iTAK and PELTORAN appear here.')));
      return;
    }
    clear(
      list,
      shown.map((m) => {
        const mine = m.callsign && (m.callsign === session.user || m.callsign === session.server);
        return h(
          'div',
          { class: ['live-chat-msg', mine && 'mine'], 'data-uid': String(m.uid) },
          h('div', { class: 'live-chat-head' }, h('b', {}, String(m.callsign || t('Unknown'))), ' ', h('span', { class: 'faint' }, when(m.time))),
          h('div', { class: 'live-chat-text' }, String(m.chat || m.remarks || '')),
        );
      }),
    );
    list.scrollTop = list.scrollHeight;
  };

  const draw = () => {
    drawPending = false;
    if (left) return;
    drawRooms();
    drawMessages();
  };
  // Messages of one burst are drawn once.
  const later = () => {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(draw);
  };

  const loadHistory = async (first) => {
    try {
      const [history, clients] = await Promise.all([get(HISTORY), first ? get('/api/clients').catch(() => []) : Promise.resolve([])]);
      if (left) return;
      if (first) {
        for (const c of Array.isArray(clients) ? clients : []) addRoom(c && c.info && c.info.callsign ? String(c.info.callsign) : '');
      }
      const batch = (Array.isArray(history) ? history : []).slice().sort((a, b) => timeOf(a) - timeOf(b));
      add(batch, false);
      draw();
    } catch (e) {
      if (first && !left) fail(e);
    }
  };

  async function submit() {
    const text = input.value.trim();
    if (!text || input.disabled) return;
    input.disabled = true;
    send.disabled = true;
    try {
      await post('/api/chat', { message: text, to: selected === ALL_ROOMS ? '' : selected, sender: session.user });
      input.value = '';
    } catch (e) {
      fail(e);
    } finally {
      input.disabled = false;
      send.disabled = false;
      if (!left) input.focus();
    }
  }

  // The stream first; each opening (the first too) reads the history again
  // and merges it, so that nothing from before the subscription or from a
  // gap in the stream is missing.
  const stream = openStream(
    (v) => {
      if (left || !String(v.type || '').startsWith('b-t-f')) return;
      if (add([v], true)) later();
    },
    { onOpen: () => loadHistory(false) },
  );
  draw();
  loadHistory(true);

  return () => {
    left = true;
    stream.stop();
  };
}

// ----- Connected -----

const CLIENTS_EVERY = 5000;

const callsignOf = (c) => (c.info && c.info.callsign) || c.name || '';

// The rows of a list page: load(first) reads address into the table
// (keep chooses the rows; only a first load reports a failure), filter is
// the field whose lower-cased text match(row, text) looks for, and
// removing(address) makes the handler of a delete button that reloads.
function listRows(address, keep, match) {
  const list = { rows: [], query: '', left: false, grid: null };
  const show = () => {
    if (list.grid) list.grid.update(list.rows.filter((r) => !list.query || match(r, list.query)));
  };
  list.load = async (first) => {
    try {
      const answer = await get(address);
      if (list.left) return;
      list.rows = (Array.isArray(answer) ? answer : []).filter((r) => r && keep(r));
      show();
    } catch (e) {
      if (first && !list.left) fail(e);
    }
  };
  list.filter = h('input', {
    type: 'search',
    class: 'live-filter',
    placeholder: t('Filter'),
    'aria-label': t('Filter'),
    oninput: (e) => {
      list.query = e.target.value.trim().toLowerCase();
      show();
    },
  });
  list.removing = (target) => async () => {
    try {
      await del(target);
      list.load(false);
    } catch (e) {
      fail(e);
    }
  };
  return list;
}

function clientsPage(el, ctx) {
  const list = listRows(
    '/api/clients',
    (c) => session.admin || !c.internal,
    (c, q) => JSON.stringify([callsignOf(c), c.user, c.remote, c.kind, c.groups]).toLowerCase().includes(q),
  );
  const columns = [
    {
      key: 'callsign',
      label: t('Callsign'),
      sortValue: (c) => callsignOf(c).toLowerCase(),
      render: (c) => {
        const info = c.info || {};
        return h(
          'div',
          {},
          callsignOf(c) ? h('b', {}, callsignOf(c)) : h('span', { class: 'muted' }, t('(no position yet)')),
          info.platform ? h('div', { class: 'faint' }, `${info.platform} ${info.version || ''}`.trim()) : null,
        );
      },
    },
    { key: 'user', label: t('User') },
    {
      key: 'kind',
      label: t('Connection'),
      sortValue: (c) => kindLabel(c.kind),
      render: (c) =>
        h('span', {}, kindLabel(c.kind), c.protocol ? h('span', { class: 'faint' }, ' ' + (c.protocol === 'protobuf' ? 'TAK 1' : c.protocol)) : null),
    },
    { key: 'remote', label: t('Address'), render: (c) => (c.remote ? h('code', {}, String(c.remote)) : '') },
    { key: 'groups', label: t('Groups'), sortable: false, render: (c) => (Array.isArray(c.groups) ? c.groups.join(', ') : '') },
    { key: 'connected', label: t('Connected'), sortValue: (c) => -(Date.parse(c.connected) || 0), render: (c) => ago(c.connected) },
    { key: 'rx', label: t('In / out'), cls: 'num', render: (c) => `${num(c.rx)} / ${num(c.tx)}` },
    { key: 'battery', label: t('Battery'), sortable: false, render: (c) => (c.info && c.info.battery != null && c.info.battery !== '' ? `${c.info.battery}%` : '') },
  ];
  if (session.admin) {
    columns.push({
      key: '',
      label: '',
      cls: 'act',
      render: (c) =>
        c.internal
          ? ''
          : h(
              'button',
              {
                type: 'button',
                class: 'btn btn-sm btn-danger',
                onclick: async () => {
                  const yes = await confirmBox(
                    t('Disconnect {n}?', { n: callsignOf(c) || c.remote }),
                    t('The device can connect again unless you also remove its user.'),
                    t('Disconnect'),
                  );
                  if (yes) await list.removing(path('/api/clients', c.id))();
                },
              },
              t('Disconnect'),
            ),
    });
  }
  list.grid = table(columns, [], { sort: 'callsign', empty: t('No devices connected'), emptyText: t('Devices appear here as soon as they connect.') });
  ctx.actions(h('button', { type: 'button', class: 'btn', onclick: () => list.load(true) }, icon('refresh'), t('Refresh')));
  el.append(h('div', { class: 'live-toolbar' }, list.filter), card(null, list.grid, { flush: true }));
  list.load(true);
  const timer = setInterval(() => list.load(false), CLIENTS_EVERY);
  return () => {
    list.left = true;
    clearInterval(timer);
  };
}

// ----- Devices -----

const STATUS_TEXT = { Connected: N_('Connected'), Disconnected: N_('Disconnected') };
const joined = (...parts) => parts.filter((p) => p !== undefined && p !== null && p !== '').join(' · ');

function devicesPage(el) {
  const list = listRows(
    '/api/devices',
    (d) => !!d.uid,
    (d, q) => JSON.stringify(d).toLowerCase().includes(q),
  );
  const columns = [
    { key: 'callsign', label: t('Callsign'), sortValue: (d) => String(d.callsign || d.uid || '').toLowerCase(), render: (d) => h('b', {}, String(d.callsign || d.uid || '')) },
    { key: 'user', label: t('User') },
    { key: 'platform', label: t('App'), render: (d) => `${d.platform || ''} ${d.version || ''}`.trim() },
    { key: 'device', label: t('Device'), render: (d) => joined(d.device, d.os) },
    { key: 'team', label: t('Team'), render: (d) => joined(d.team, d.role) },
    {
      key: 'lastStatus',
      label: t('Status'),
      render: (d) => tag(Object.hasOwn(STATUS_TEXT, d.lastStatus) ? t(STATUS_TEXT[d.lastStatus]) : t('Unknown'), d.lastStatus === 'Connected' ? 'ok' : null, true),
    },
    { key: 'lastSeen', label: t('Last seen'), sortValue: (d) => -(Date.parse(d.lastSeen) || 0), render: (d) => ago(d.lastSeen) },
    {
      key: '',
      label: '',
      render: (d) =>
        h(
          'div',
          { class: 'live-row-actions' },
          hasPosition(d) ? h('a', { class: 'btn btn-sm', href: '#/map?uid=' + encodeURIComponent(String(d.uid)) }, t('Map')) : null,
          session.admin
            ? h(
                'button',
                {
                  type: 'button',
                  class: 'icon-btn',
                  title: t('Forget'),
                  'aria-label': t('Forget'),
                  onclick: list.removing(path('/api/devices', d.uid)),
                },
                icon('trash'),
              )
            : null,
        ),
    },
  ];
  list.grid = table(columns, [], { sort: 'lastSeen', empty: t('No devices seen yet') });
  el.append(
    h(
      'div',
      { class: 'live-toolbar' },
      list.filter,
      h('a', { class: 'btn', href: '/api/kml?secago=86400', download: '' }, icon('download'), t('Tracks as KML (24 h)')),
    ),
    card(null, list.grid, { flush: true }),
  );
  list.load(true);
  return () => {
    list.left = true;
  };
}

// ----- registry -----

export const PAGES = {
  overview: { title: N_('Overview'), icon: 'overview', group: 'live', render: overviewPage },
  map: {
    title: N_('Map'),
    icon: 'map',
    group: 'live',
    full: true,
    render: mapPage,
    search: [
      { label: N_('Drop a marker'), query: 'drop=1' },
      { label: N_('Tracks'), query: 'tracks=1' },
    ],
  },
  chat: { title: N_('Chat'), icon: 'chat', group: 'live', render: chatPage },
  clients: { title: N_('Connected'), icon: 'clients', group: 'live', render: clientsPage },
  devices: { title: N_('Devices'), icon: 'devices', group: 'live', render: devicesPage },
};
