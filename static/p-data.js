// The Data pages: Files (upload, edit, share and delete of the files offered
// to TAK clients), Missions (list, creation, detail and deletion), Video
// (live streams, recordings and the video feed list), Voice (the built-in
// voice server and who is in it) and, for administrators, Data feeds
// (receivers, trackers, extra inputs and the built-in online feeds).
//
// Pure parts, exported so that tests run them in the page:
//   minutes(seconds)        the Length column of a recording
//   feedAddress(feed)       a video feed's address text
//   streamAddress(prefix, streamPath, ...rest)
//                           a server address with a stream path in it
//   applyFeedChange(list, change)
//                           a configured data feed list with one change made
//   filterFiles(rows, text) the files the filter keeps
import {
  N_,
  ago,
  bytes,
  card,
  check,
  clear,
  confirmBox,
  copyBox,
  copyText,
  day,
  del,
  emptyState,
  fail,
  field,
  get,
  groupPicker,
  h,
  icon,
  kv,
  modal,
  num,
  path,
  post,
  put,
  session,
  stat,
  t,
  table,
  tag,
  toast,
  when,
} from './core.js';

// The page's own styles, beside it in static/.
if (!document.querySelector('link[data-kt="p-data"]')) {
  document.head.append(h('link', { rel: 'stylesheet', href: '/assets/p-data.css', 'data-kt': 'p-data' }));
}

const MASK = '********';
const VOICE_EVERY = 5000;

const asList = (v) => (Array.isArray(v) ? v : []);
const isAdmin = () => !!session.admin;

// The anonymous group's name: the server's when it names one.
function anonGroup() {
  return typeof session.anonymousGroup === 'string' && session.anonymousGroup ? session.anonymousGroup : '__ANON__';
}

// A group as lists show it.
function groupText(name) {
  return name === anonGroup() || name === '__ANON__' ? t('Everyone') : name;
}

const groupsText = (groups) => asList(groups).map(groupText).join(', ');

// The group names for pickers: every group of the server, else the
// session's own.
async function allGroups() {
  try {
    const list = asList(await get('/api/groups'))
      .map((g) => (g && typeof g === 'object' ? g.name : g))
      .filter((n) => typeof n === 'string' && n);
    if (list.length) return list;
  } catch (e) {
    // The session's own groups serve.
  }
  return asList(session.groups).slice();
}

// A picker over every group, with the anonymous group offered even when
// the server lists no such group.
function picker(all, selected) {
  const names = [...all];
  for (const s of selected) if (!names.includes(s)) names.push(s);
  return groupPicker(names, selected);
}

function btn(label, onclick, kind, extra = {}) {
  return h('button', { type: 'button', class: ['btn', 'btn-sm', kind && 'btn-' + kind], onclick, ...extra }, label);
}

function iconBtn(name, label, onclick, kind) {
  return h('button', { type: 'button', class: ['icon-btn', kind && 'icon-btn-' + kind], title: label, 'aria-label': label, onclick }, icon(name));
}

function note(kind, title, text, action) {
  return h('div', { class: 'note note-' + kind }, h('b', {}, title), h('p', {}, text), action ? h('p', {}, action) : null);
}

// The settings page opened at one section.
function settingsLink(section, label) {
  return h('a', { class: 'btn btn-sm', href: '#/settings?s=' + section }, label);
}

const code = (text) => h('code', {}, text);

function toolbar(...children) {
  return h('div', { class: 'toolbar' }, children);
}

// A text field for the page's filter toolbar.
function filterField(label, oninput) {
  return h('input', { type: 'search', class: 'filter', placeholder: label, 'aria-label': label, oninput });
}

// ----- addresses -----

// A server address with a stream path in it: each part of the path (split
// at "/") is one encoded segment, so "/" stays between them, and an empty,
// "." or ".." part throws before any request.
export function streamAddress(prefix, streamPath, ...rest) {
  return path(prefix, ...String(streamPath ?? '').split('/'), ...rest);
}

// The Length column of a recording: whole minutes, rounded.
export function minutes(seconds) {
  return t('{n} min', { n: Math.round((Number(seconds) || 0) / 60) });
}

// A video feed's address: protocol://address, the port when above 0, the path.
export function feedAddress(f) {
  const port = Number(f && f.port) || 0;
  return `${(f && f.protocol) || ''}://${(f && f.address) || ''}${port > 0 ? ':' + port : ''}${(f && f.path) || ''}`;
}

// ----- Files -----

// The files whose name, keywords and submitter hold the text, in any case.
export function filterFiles(rows, text) {
  const q = String(text || '').trim().toLowerCase();
  if (!q) return rows;
  return rows.filter((f) => [f.name || '', asList(f.keywords).join(' '), f.submitter || ''].join(' ').toLowerCase().includes(q));
}

// The files of a drop: folders are left out with a note, so that each
// upload is a file the browser can send.
function droppedFiles(dt) {
  const out = [];
  const items = dt.items ? [...dt.items] : [];
  const files = [...(dt.files || [])];
  files.forEach((f, i) => {
    const item = items[i];
    const entry = item && typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) toast(t('Folders cannot be uploaded: {n}', { n: f.name }), 'warn');
    else out.push(f);
  });
  return out;
}

async function filesPage(el, ctx) {
  let rows = [];
  let alive = true;
  const filter = filterField(t('Filter files'), () => grid.update(filterFiles(rows, filter.value)));
  const chooser = h('input', {
    type: 'file',
    multiple: true,
    class: 'offscreen',
    tabindex: '-1',
    'aria-hidden': 'true',
    onchange: () => {
      const list = [...chooser.files];
      chooser.value = '';
      upload(list);
    },
  });
  const zone = h(
    'div',
    {
      class: 'dropzone',
      role: 'button',
      tabindex: '0',
      onclick: () => chooser.click(),
      onkeydown: (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        chooser.click();
      },
      ondragenter: (e) => {
        e.preventDefault();
        zone.classList.add('over');
      },
      ondragover: (e) => {
        e.preventDefault();
        zone.classList.add('over');
      },
      ondragleave: (e) => {
        if (!zone.contains(e.relatedTarget)) zone.classList.remove('over');
      },
      ondrop: (e) => {
        e.preventDefault();
        zone.classList.remove('over');
        upload(droppedFiles(e.dataTransfer));
      },
    },
    icon('upload'),
    h('span', {}, t('Drop files here or click to upload. Data packages (.zip) reach ATAK, WinTAK and iTAK through Data Sync.')),
  );

  const grid = table(
    [
      {
        key: 'name',
        label: t('Name'),
        render: (f) =>
          h(
            'span',
            { class: 'cell-name' },
            h('b', {}, f.name || ''),
            f.package ? tag(t('Package'), 'info') : null,
            f.enrollment ? tag(t('Enrollment'), 'accent') : null,
          ),
      },
      { key: 'size', label: t('Size'), cls: 'num', render: (f) => bytes(f.size) },
      { key: 'submitter', label: t('From') },
      { key: 'groups', label: t('Groups'), sortable: false, render: (f) => groupsText(f.groups) },
      {
        key: 'submitted',
        label: t('Uploaded'),
        render: (f) => ago(f.submitted),
        // Newest first when sorted by this column; the time is read once
        // per load, not in every comparison.
        sortValue: (f) => -f.at,
      },
      {
        label: '',
        cls: 'act',
        render: (f) => {
          let href = '';
          try {
            href = path('/api/files', f.uid, 'download');
          } catch (e) {
            href = '';
          }
          return h(
            'span',
            { class: 'actions' },
            href ? h('a', { class: 'btn btn-sm', href, download: f.name || '' }, icon('download'), t('Download')) : null,
            btn(t('Send'), () => sendFile(f)),
            btn(t('Edit'), () => editFile(f)),
            iconBtn('trash', t('Delete'), () => deleteFile(f), 'danger'),
          );
        },
      },
    ],
    [],
    { sort: 'submitted', empty: t('No files yet'), emptyText: t('Files shared from devices appear here.'), limit: 200 },
  );

  async function reload() {
    try {
      const list = asList(await get('/api/files'));
      if (!alive) return;
      rows = list.map((f) => ({ ...f, at: Date.parse(f.submitted) || 0 }));
      grid.update(filterFiles(rows, filter.value));
    } catch (e) {
      if (alive) fail(e);
    }
    ctx.refreshNav();
  }

  // One request per file, in order; a failure does not stop the next.
  async function upload(files) {
    if (!files.length) return;
    for (const f of files) {
      const form = new FormData();
      form.append('assetfile', f, f.name);
      try {
        await post('/api/files?name=' + encodeURIComponent(f.name), form);
        toast(t('Uploaded {n}', { n: f.name }));
      } catch (e) {
        fail(e);
      }
    }
    await reload();
  }

  async function deleteFile(f) {
    if (!(await confirmBox(t('Delete {n}?', { n: f.name }), t('Devices can no longer download it.')))) return;
    try {
      await del(['/api/files', f.uid]);
    } catch (e) {
      fail(e);
    }
    await reload();
  }

  async function sendFile(f) {
    let clients = [];
    try {
      clients = asList(await get('/api/clients'));
    } catch (e) {
      clients = [];
    }
    clients = clients.filter((c) => c && c.info && c.info.uid && c.info.callsign);
    if (!clients.length) return toast(t('No devices connected'), 'warn');
    const boxes = clients.map((c) => {
      const input = h('input', { type: 'checkbox', value: c.info.uid });
      return { input, row: check(c.info.callsign, input, c.user || c.remote || '') };
    });
    await modal(
      t('Send {n}', { n: f.name }),
      [h('p', {}, t('The package is offered to these devices right away.')), h('div', { class: 'checks' }, boxes.map((b) => b.row))],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Send'),
          kind: 'primary',
          submit: true,
          run: async () => {
            const to = boxes.filter((b) => b.input.checked).map((b) => b.input.value);
            if (!to.length) {
              toast(t('Pick at least one device'), 'bad');
              return false;
            }
            await post(['/api/files', f.uid, 'share'], { to });
            toast(t('Sent'));
          },
        },
      ],
    );
  }

  async function editFile(f) {
    const all = await allGroups();
    const name = h('input', { type: 'text', required: true, value: f.name || '' });
    const keywords = h('input', { type: 'text', value: asList(f.keywords).join(', ') });
    const groups = picker(all, asList(f.groups));
    const enrollment = h('input', { type: 'checkbox', checked: !!f.enrollment });
    const connection = h('input', { type: 'checkbox', checked: !!f.connection });
    const saved = await modal(
      t('Edit {n}', { n: f.name }),
      [
        field(t('Name'), name),
        field(t('Keywords'), keywords, t('Separated by commas')),
        field(t('Groups'), groups),
        check(t('Send at enrollment'), enrollment, t('Devices receive it when they enroll for a certificate.')),
        check(t('Send on connect'), connection, t('Devices receive it every time they connect.')),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Save'),
          kind: 'primary',
          submit: true,
          run: async () => {
            await put(['/api/files', f.uid], {
              name: name.value.trim(),
              keywords: keywords.value
                .split(',')
                .map((s) => s.trim())
                .filter(Boolean),
              groups: groups.value(),
              enrollment: enrollment.checked,
              connection: connection.checked,
            });
          },
        },
      ],
    );
    if (saved === true) await reload();
  }

  clear(el, toolbar(filter), zone, chooser, card(null, grid, { flush: true }));
  await reload();
  return () => {
    alive = false;
  };
}

// ----- Missions -----

const ROLES = [
  { value: 'MISSION_SUBSCRIBER', label: N_('Subscriber (can add)') },
  { value: 'MISSION_READONLY_SUBSCRIBER', label: N_('Read only') },
  { value: 'MISSION_OWNER', label: N_('Owner') },
];

function miniTable(columns, rows, empty) {
  if (!rows.length) return h('p', { class: 'faint' }, empty);
  return table(columns, rows, {});
}

async function missionsPage(el, ctx) {
  let alive = true;
  const grid = table(
    [
      {
        key: 'name',
        label: t('Mission'),
        render: (m) => h('span', { class: 'cell-name cell-stack' }, h('b', {}, m.name || ''), m.description ? h('span', { class: 'faint' }, m.description) : null),
      },
      { key: 'tool', label: t('Kind') },
      { key: 'subscribers', label: t('Subscribers'), cls: 'num' },
      { key: 'items', label: t('Items'), cls: 'num' },
      { key: 'files', label: t('Files'), cls: 'num' },
      { key: 'groups', label: t('Groups'), sortable: false, render: (m) => groupsText(m.groups) },
      { key: 'createTime', label: t('Created'), render: (m) => day(m.createTime) },
      {
        label: '',
        cls: 'act',
        render: (m) => h('span', { class: 'actions' }, m.passwordProtected ? tag(t('Password')) : null, btn(t('Open'), () => openMission(m.name))),
      },
    ],
    [],
    { sort: 'name', empty: t('No missions'), emptyText: t('Missions created in ATAK or here show up in this list.'), onclick: (m) => openMission(m.name) },
  );

  async function reload() {
    try {
      const list = asList(await get('/api/missions')).filter((m) => isAdmin() || m.tool !== 'ExCheck');
      if (alive) grid.update(list);
    } catch (e) {
      if (alive) fail(e);
    }
    ctx.refreshNav();
  }

  async function create() {
    const all = await allGroups();
    const own = asList(session.groups);
    const name = h('input', { type: 'text', required: true, maxlength: 255 });
    const description = h('textarea', { rows: 2 });
    const groups = picker(all, own.length ? own : [anonGroup()]);
    const role = h(
      'select',
      {},
      ROLES.map((r, i) => h('option', { value: r.value, selected: i === 0 }, t(r.label))),
    );
    const password = h('input', { type: 'password', autocomplete: 'new-password' });
    const invite = h('input', { type: 'checkbox' });
    const done = await modal(
      t('New mission'),
      [
        field(t('Name'), name),
        field(t('Description'), description),
        field(t('Groups'), groups),
        h('div', { class: 'pair' }, field(t('Default role'), role), field(t('Password (optional)'), password)),
        check(t('Invite only'), invite),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Create'),
          kind: 'primary',
          submit: true,
          run: async () => {
            await post('/api/missions', {
              name: name.value.trim(),
              description: description.value,
              groups: groups.value(),
              password: password.value,
              defaultRole: role.value,
              inviteOnly: invite.checked,
            });
          },
        },
      ],
    );
    password.value = '';
    if (done === true) await reload();
  }

  async function openMission(name) {
    let m;
    try {
      m = await get(['/api/missions', name]);
    } catch (e) {
      return fail(e);
    }
    m = m || {};
    const contents = asList(m.contents);
    const uids = asList(m.uids);
    const subs = asList(m.subscriptions);
    const role = m.defaultRole && typeof m.defaultRole === 'object' ? m.defaultRole.type : m.defaultRole;
    let closeIt = null;
    const remove = btn(t('Delete mission'), async () => {
      if (!(await confirmBox(t('Delete mission {n}?', { n: m.name || name }), t('Subscribers are told it was deleted.')))) return;
      try {
        await del(['/api/missions', m.name || name]);
      } catch (e) {
        return fail(e);
      }
      if (closeIt) closeIt();
      await reload();
    }, 'danger');
    const body = h(
      'div',
      { class: 'mission' },
      kv([
        [t('Description'), m.description || ''],
        [t('Groups'), groupsText(m.groups)],
        [t('Created'), when(m.createTime)],
        [t('Creator'), m.creatorUid || ''],
        [t('Default role'), role || ''],
        [t('Keywords'), asList(m.keywords).join(', ')],
      ]),
      h('h3', {}, t('Files')),
      miniTable(
        [
          { key: 'name', label: t('Name'), render: (c) => (c.data && c.data.name) || '' },
          { key: 'size', label: t('Size'), cls: 'num', render: (c) => bytes(c.data && c.data.size) },
          { key: 'timestamp', label: t('Added'), render: (c) => when(c.timestamp) },
          {
            label: '',
            cls: 'act',
            render: (c) =>
              c.data && c.data.hash
                ? h(
                    'a',
                    { class: 'btn btn-sm', href: '/Marti/sync/content?hash=' + encodeURIComponent(c.data.hash), download: c.data.name || '' },
                    icon('download'),
                    t('Download'),
                  )
                : null,
          },
        ],
        contents,
        t('No files'),
      ),
      h('h3', {}, t('Map items')),
      miniTable(
        [
          { key: 'callsign', label: t('Callsign'), render: (u) => (u.details && u.details.callsign) || u.data || '' },
          { key: 'type', label: t('Type'), render: (u) => (u.details && u.details.type ? code(u.details.type) : '') },
          { key: 'timestamp', label: t('Added'), render: (u) => when(u.timestamp) },
        ],
        uids,
        t('No map items'),
      ),
      h('h3', {}, t('Subscribers')),
      miniTable(
        [
          { key: 'callsign', label: t('Callsign'), render: (s) => s.callsign || s.clientUid || '' },
          { key: 'username', label: t('User') },
          { key: 'role', label: t('Role'), render: (s) => (s.role && typeof s.role === 'object' ? s.role.type : s.role) || '' },
        ],
        subs,
        t('No subscribers'),
      ),
      h('p', { class: 'danger-row' }, remove),
    );
    const shown = modal(m.name || name, body, [], { wide: true });
    // The dialog closes through its own close button; a deletion closes it
    // the same way.
    closeIt = () => {
      const back = body.closest('.dialog');
      const x = back && back.querySelector('.dialog-head .icon-btn');
      if (x) x.click();
    };
    await shown;
  }

  ctx.actions(h('button', { type: 'button', class: 'btn btn-primary', onclick: () => create() }, icon('plus'), t('New mission')));
  clear(el, card(null, grid, { flush: true }));
  await reload();
  return () => {
    alive = false;
  };
}

// ----- Video -----

const TABS = [
  { id: 'live', label: N_('Live streams') },
  { id: 'recordings', label: N_('Recordings') },
  { id: 'feeds', label: N_('Video feeds') },
];

// The player: the video at the address, muted so that it may start by itself.
function player(address, title) {
  const video = h('video', { class: 'player', src: address, controls: true, autoplay: true, muted: true, playsinline: true });
  video.muted = true;
  const shown = modal(title, video, [], { wide: true });
  shown.then(() => {
    video.pause();
    video.removeAttribute('src');
    video.load();
  });
  return shown;
}

async function videoPage(el, ctx) {
  let alive = true;
  let tab = TABS.some((x) => x.id === ctx.params.get('tab')) ? ctx.params.get('tab') : 'live';
  const content = h('div', { class: 'tab-content' });
  const buttons = TABS.map((x) =>
    h('button', { type: 'button', role: 'tab', 'data-tab': x.id, onclick: () => show(x.id) }, t(x.label)),
  );
  const bar = h('div', { class: 'tabs', role: 'tablist' }, buttons);
  let drawing = 0;

  async function show(id) {
    tab = id;
    for (const b of buttons) {
      const on = b.dataset.tab === id;
      b.classList.toggle('current', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    const mine = ++drawing;
    const still = () => alive && mine === drawing;
    try {
      if (id === 'recordings') await drawRecordings(still);
      else if (id === 'feeds') await drawFeeds(still);
      else await drawLive(still);
    } catch (e) {
      if (still()) {
        clear(content);
        fail(e);
      }
    }
  }
  const redraw = () => show(tab);

  async function act(run, message) {
    try {
      await run();
      if (message) toast(message);
    } catch (e) {
      fail(e);
    }
    await redraw();
  }

  async function drawLive(still) {
    const v = (await get('/api/video/streams')) || {};
    if (!still()) return;
    if (!v.enabled) {
      clear(
        content,
        note(
          'warn',
          t('The video server is off'),
          t('Turn it on under Settings, Video to accept streams from cameras, drones, OBS and ATAK.'),
          isAdmin() ? settingsLink('video', t('Open video settings')) : null,
        ),
      );
      return;
    }
    const streams = asList(v.streams);
    const rows = table(
      [
        { key: 'path', label: t('Path'), render: (s) => h('b', {}, s.path || '') },
        { key: 'publisher', label: t('From') },
        { key: 'codecs', label: t('Codecs'), sortable: false, render: (s) => asList(s.codecs).join(', ') },
        { key: 'readers', label: t('Watching'), cls: 'num' },
        { key: 'bytes', label: t('Data'), cls: 'num', render: (s) => bytes(s.bytes) },
        { key: 'started', label: t('Started'), render: (s) => ago(s.started), sortValue: (s) => -(Date.parse(s.started) || 0) },
        {
          label: '',
          cls: 'act',
          render: (s) =>
            h(
              'span',
              { class: 'actions' },
              s.recording ? tag(t('Recording'), 'bad', true) : null,
              s.browser ? btn(t('Watch'), () => watch(s), 'primary') : null,
              s.rtsp ? btn(t('RTSP'), () => copyText(s.rtsp)) : null,
              isAdmin()
                ? s.recording
                  ? btn(t('Stop recording'), () => act(() => del(streamAddress('/api/video-record', s.path)), t('Recording stopped')))
                  : btn(t('Record'), () => act(() => post(streamAddress('/api/video-record', s.path), {}), t('Recording')))
                : null,
              isAdmin() ? btn(t('Stop'), () => stopStream(s), 'danger') : null,
            ),
        },
      ],
      streams,
      { sort: 'path', empty: t('No live streams'), emptyText: t('Streams appear here while a camera or app publishes.') },
    );
    clear(
      content,
      card(
        t('Publish a stream'),
        kv([
          [t('RTSP'), v.publishURL ? copyBox(v.publishURL) : ''],
          [t('RTMP'), v.rtmpURL ? copyBox(v.rtmpURL) : ''],
          [t('Sign-in'), t('Use a KELB TAK user name and password, unless anonymous publishing is on.')],
        ]),
      ),
      card(t('Live now'), rows, { flush: true }),
    );
  }

  function watch(s) {
    let address;
    try {
      address = streamAddress('/api/video/live', s.path, 'live.mp4');
    } catch (e) {
      return fail(e);
    }
    player(address, s.path);
  }

  async function stopStream(s) {
    if (!(await confirmBox(t('Stop {n}?', { n: s.path }), t('The publisher is disconnected.'), t('Stop')))) return;
    await act(() => del(streamAddress('/api/video/streams', s.path)));
  }

  async function drawRecordings(still) {
    const list = asList(await get('/api/video/recordings'));
    if (!still()) return;
    const label = (r) => `${r.path || ''} · ${when(r.start)}`;
    const address = (r) => streamAddress('/api/video/recordings', r.path, r.file);
    const rows = table(
      [
        { key: 'path', label: t('Stream'), render: (r) => h('b', {}, r.path || '') },
        { key: 'start', label: t('Started'), render: (r) => when(r.start), sortValue: (r) => -(Date.parse(r.start) || 0) },
        { key: 'duration', label: t('Length'), cls: 'num', render: (r) => minutes(r.duration) },
        { key: 'size', label: t('Size'), cls: 'num', render: (r) => bytes(r.size) },
        { key: 'publisher', label: t('From') },
        {
          label: '',
          cls: 'act',
          render: (r) => {
            let href;
            try {
              href = address(r);
            } catch (e) {
              return null;
            }
            return h(
              'span',
              { class: 'actions' },
              iconBtn('play', t('Play'), () => player(href, label(r))),
              h('a', { class: 'icon-btn', href: href + '?download=1', download: r.file || '', title: t('Download'), 'aria-label': t('Download') }, icon('download')),
              isAdmin()
                ? iconBtn('trash', t('Delete'), async () => {
                    if (!(await confirmBox(t('Delete this recording?'), label(r)))) return;
                    await act(() => del(href));
                  }, 'danger')
                : null,
            );
          },
        },
      ],
      list,
      { sort: 'start', empty: t('No recordings') },
    );
    clear(content, card(null, rows, { flush: true }));
  }

  async function drawFeeds(still) {
    const list = asList(await get('/api/video'));
    if (!still()) return;
    const rows = table(
      [
        { key: 'alias', label: t('Name'), render: (f) => h('b', {}, f.alias || '') },
        { key: 'protocol', label: t('Protocol') },
        { key: 'address', label: t('Address'), sortable: false, render: (f) => code(feedAddress(f)) },
        {
          label: '',
          cls: 'act',
          render: (f) =>
            h(
              'span',
              { class: 'actions' },
              btn(t('Send to devices'), async () => {
                try {
                  await post(['/api/video', f.uid, 'share'], {});
                  toast(t('Sent to every device'));
                } catch (e) {
                  fail(e);
                }
              }),
              iconBtn('trash', t('Delete'), async () => {
                if (!(await confirmBox(t('Delete {n}?', { n: f.alias || '' }), t('It disappears from the video lists.')))) return;
                await act(() => del(['/api/video', f.uid]));
              }, 'danger'),
            ),
        },
      ],
      list,
      { sort: 'alias', empty: t('No video feeds') },
    );
    clear(content, toolbar(h('button', { type: 'button', class: 'btn btn-primary', onclick: () => addFeed() }, icon('plus'), t('Add a video feed'))), card(null, rows, { flush: true }));
  }

  async function addFeed() {
    const all = await allGroups();
    const alias = h('input', { type: 'text', required: true });
    const url = h('input', { type: 'text', required: true, placeholder: 'rtsp://192.168.1.20:554/stream1' });
    const lat = h('input', { type: 'text', inputmode: 'decimal' });
    const lon = h('input', { type: 'text', inputmode: 'decimal' });
    const groups = picker(all, [anonGroup()]);
    const done = await modal(
      t('Add a video feed'),
      [
        h('p', {}, t("Listed in every TAK client's video list. Use any URL the clients can play: RTSP, RTMP, HLS, SRT or UDP.")),
        field(t('Name'), alias),
        field(t('URL'), url),
        h('div', { class: 'pair' }, field(t('Latitude'), lat), field(t('Longitude'), lon)),
        field(t('Groups'), groups),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Add'),
          kind: 'primary',
          submit: true,
          run: async () => {
            await post('/api/video', { alias: alias.value.trim(), url: url.value.trim(), latitude: lat.value, longitude: lon.value, groups: groups.value() });
          },
        },
      ],
    );
    if (done === true) await redraw();
  }

  // The palette and links change the tab while the page is shown.
  const onHash = () => {
    const raw = location.hash.replace(/^#\/?/, '');
    const q = raw.indexOf('?');
    if (!alive || (q < 0 ? raw : raw.slice(0, q)).toLowerCase() !== 'video') return;
    const want = new URLSearchParams(q < 0 ? '' : raw.slice(q + 1)).get('tab');
    const id = TABS.some((x) => x.id === want) ? want : 'live';
    if (id !== tab) show(id);
  };
  window.addEventListener('hashchange', onHash);
  clear(el, bar, content);
  await show(tab);
  return () => {
    alive = false;
    window.removeEventListener('hashchange', onHash);
  };
}

// ----- Voice -----

async function voicePage(el) {
  let alive = true;
  let timer = null;
  let first = true;

  async function load() {
    let v;
    try {
      v = (await get('/api/voice')) || {};
    } catch (e) {
      // Only the first load's failure is shown; the reloads keep the last view.
      if (alive && first) fail(e);
      return;
    } finally {
      first = false;
    }
    if (!alive) return;
    draw(v);
  }

  function draw(v) {
    const users = asList(v.users);
    const parts = [];
    if (!v.enabled) {
      parts.push(
        note('warn', t('Voice is off'), t('Turn on the built-in Mumble server under Settings, Voice.'), isAdmin() ? settingsLink('voice', t('Open voice settings')) : null),
      );
    }
    parts.push(
      h(
        'div',
        { class: 'grid side' },
        card(
          t('Join a voice channel'),
          [
            h('p', {}, t('Use Mumble, Mumla or a TAK voice plugin. Sign in with your KELB TAK user name and password. Every group has its own channel.')),
            kv([
              [t('Server'), v.address ? copyBox(v.address) : ''],
              [t('Port'), v.port ? String(v.port) : ''],
              [t('Link'), v.url ? copyBox(v.url) : ''],
            ]),
          ],
        ),
        h('div', { class: 'grid' }, stat(t('In voice'), num(users.length)), stat(t('Voice packets'), num(v.packets))),
      ),
      card(
        t('In voice now'),
        table(
          [
            { key: 'name', label: t('User'), render: (u) => h('b', {}, u.name || '') },
            { key: 'channel', label: t('Channel') },
            { key: 'remote', label: t('Address'), render: (u) => (u.remote ? code(u.remote) : '') },
            {
              key: 'state',
              label: t('State'),
              sortable: false,
              render: (u) => (u.muted || u.deafened ? h('span', { class: 'actions' }, u.muted ? tag(t('Muted'), 'warn') : null, u.deafened ? tag(t('Deafened'), 'warn') : null) : ''),
            },
            { key: 'since', label: t('Since'), render: (u) => ago(u.since), sortValue: (u) => -(Date.parse(u.since) || 0) },
            {
              label: '',
              cls: 'act',
              render: (u) =>
                isAdmin()
                  ? btn(t('Disconnect'), async () => {
                      try {
                        await del(['/api/voice/users', u.session]);
                      } catch (e) {
                        fail(e);
                      }
                      await load();
                    }, 'danger')
                  : null,
            },
          ],
          users,
          { sort: 'name', empty: t('Nobody is in voice') },
        ),
        { flush: true },
      ),
    );
    clear(el, parts);
  }

  await load();
  if (alive) {
    timer = setInterval(() => {
      if (alive) load();
    }, VOICE_EVERY);
  }
  return () => {
    alive = false;
    clearInterval(timer);
  };
}

// ----- Data feeds -----

const SOURCES = [
  { value: 'tcp', label: N_('TCP input (CoT)') },
  { value: 'tls', label: N_('TLS input (CoT, client certificates)') },
  { value: 'udp', label: N_('UDP input (CoT)') },
  { value: 'mcast', label: N_('Multicast input (CoT)') },
  { value: 'sbs', label: N_('ADS-B receiver, BaseStation port 30003') },
  { value: 'dump1090', label: N_('ADS-B receiver, aircraft.json URL') },
  { value: 'ais', label: N_('AIS receiver (NMEA over UDP or TCP)') },
  { value: 'osmand', label: N_('Traccar Client phones (OsmAnd protocol)') },
  { value: 'traccar', label: N_('Traccar server') },
];

// A random UUID for a new data feed, so that it has its identity from the
// first save on (crypto.randomUUID needs a secure context; this does not).
function newUUID() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = [...b].map((v) => v.toString(16).padStart(2, '0')).join('');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

// The configured list with one change: { add: entry }, { edit: uuid,
// values } (set onto the entry as it is in the list, so that its fields
// without a control, and its tags, stay) or { remove: uuid }. An edited or
// removed entry that is no longer in the list throws, so that nothing is
// saved then.
export function applyFeedChange(list, change) {
  const out = asList(list).slice();
  if (change.add) {
    out.push({ uuid: newUUID(), tags: [], ...change.add });
    return out;
  }
  const uuid = change.edit || change.remove;
  const i = uuid ? out.findIndex((f) => f && f.uuid === uuid) : -1;
  if (i < 0) throw new Error(t('This data feed was removed meanwhile. Reload the page.'));
  if (change.edit) out[i] = { ...out[i], ...change.values, tags: asList(out[i].tags) };
  else out.splice(i, 1);
  return out;
}

function onlineCard(f) {
  const state = !f.enabled ? tag(t('Off')) : f.error ? tag(t('Error'), 'bad', true) : tag(t('On'), 'ok');
  return card(
    f.name === 'adsb' ? t('Aircraft (ADS-B exchange)') : t('Ships (AISHub)'),
    kv([
      [t('State'), state],
      [t('Objects'), num(f.items)],
      [t('Last update'), ago(f.lastOk)],
      f.error ? [t('Error'), h('span', { class: 'bad' }, f.error)] : null,
    ]),
    { actions: settingsLink('feeds', t('Settings')) },
  );
}

function meshCard(m) {
  let mqtt = '';
  if (m.upstream) mqtt = `${m.upstream} · ${m.upstreamState || ''}`;
  else if (Number(m.brokerPort) > 0) mqtt = t('Built-in broker on port {p}, {n} gateways', { p: m.brokerPort, n: Number(m.brokerClients) || 0 });
  return card(
    t('Meshtastic'),
    kv([
      [t('State'), m.enabled ? tag(t('On'), 'ok') : tag(t('Off'))],
      [t('Nodes'), num(asList(m.nodes).length)],
      [t('MQTT'), mqtt],
      [t('Packets'), `${num(m.packetsIn)} / ${num(m.packetsOut)}`],
    ]),
    { actions: settingsLink('meshtastic', t('Settings')) },
  );
}

async function feedsPage(el) {
  let alive = true;

  async function load() {
    const [settings, online, catalogue, mesh] = await Promise.all([
      get('/api/settings'),
      get('/api/feeds'),
      get('/api/datafeeds'),
      get('/api/meshtastic').catch(() => null),
    ]);
    return { configured: asList(settings && settings.dataFeeds), online: asList(online), catalogue: asList(catalogue), mesh };
  }

  async function reload() {
    let d;
    try {
      d = await load();
    } catch (e) {
      if (alive) fail(e);
      return;
    }
    if (alive) draw(d);
  }

  // Saves one change on a fresh read of the configured list, so that a
  // feed added or changed meanwhile elsewhere is kept.
  async function save(change) {
    const fresh = await get('/api/settings');
    const next = applyFeedChange(asList(fresh && fresh.dataFeeds), change);
    const r = await put('/api/settings', { dataFeeds: next });
    if (r && r.restartRequired) toast(t('Saved. Restart the server to apply.'), 'warn');
    else toast(t('Saved'));
  }

  function draw(d) {
    const byUUID = new Map(d.configured.filter((f) => f && f.uuid).map((f) => [f.uuid, f]));
    const cards = d.online.map(onlineCard);
    if (d.mesh && typeof d.mesh === 'object') cards.push(meshCard(d.mesh));
    const grid = table(
      [
        { key: 'name', label: t('Name'), render: (f) => h('b', {}, f.name || '') },
        { key: 'kind', label: t('Kind'), sortValue: (f) => f.protocol || f.type || '', render: (f) => f.protocol || f.type || '' },
        { key: 'port', label: t('Port'), cls: 'num' },
        {
          key: 'groups',
          label: t('Groups'),
          sortable: false,
          render: (f) => (asList(f.filterGroups).length ? groupsText(f.filterGroups) : f.group ? groupText(f.group) : ''),
        },
        { key: 'archive', label: t('History'), render: (f) => (f.archive ? t('Yes') : t('No')) },
        {
          label: '',
          cls: 'act',
          render: (f) => {
            const mine = f.uuid && byUUID.get(f.uuid);
            if (!mine) return tag(t('Built in'), 'info');
            return h(
              'span',
              { class: 'actions' },
              btn(t('Edit'), () => edit(mine)),
              iconBtn('trash', t('Delete'), () => remove(mine), 'danger'),
            );
          },
        },
      ],
      d.catalogue,
      { sort: 'name', empty: t('No data feeds'), emptyText: t('Add receivers, trackers and CoT inputs here.') },
    );
    const nodes = d.mesh && asList(d.mesh.nodes);
    clear(
      el,
      cards.length ? h('div', { class: 'grid g3' }, cards) : null,
      card(t('Data feeds'), grid, { flush: true, actions: btn(t('Add a data feed'), () => edit(null), 'primary') }),
      nodes && nodes.length
        ? card(
            t('Mesh nodes'),
            table(
              [
                { key: 'name', label: t('Name'), render: (n) => n.name || n.short || n.id || '', sortValue: (n) => n.name || n.short || n.id || '' },
                { key: 'id', label: t('ID'), render: (n) => (n.id ? code(n.id) : '') },
                { key: 'battery', label: t('Battery'), cls: 'num', render: (n) => (n.battery === undefined || n.battery === null ? '' : n.battery + ' %') },
                { key: 'lastSeen', label: t('Last heard'), render: (n) => ago(n.lastSeen), sortValue: (n) => -(Date.parse(n.lastSeen) || 0) },
              ],
              nodes,
              { sort: 'name' },
            ),
            { flush: true },
          )
        : null,
    );
  }

  async function remove(f) {
    if (!(await confirmBox(t('Delete {n}?', { n: f.name || '' }), t('Its port closes after a restart.')))) return;
    try {
      await save({ remove: f.uuid });
    } catch (e) {
      fail(e);
    }
    await reload();
  }

  async function edit(stored) {
    const all = await allGroups();
    const f = stored || { protocol: 'tcp', enabled: true, groups: [anonGroup()], archive: true, sync: false };
    const name = h('input', { type: 'text', required: true, value: f.name || '' });
    const source = h(
      'select',
      {},
      SOURCES.map((s) => h('option', { value: s.value, selected: s.value === f.protocol }, t(s.label))),
    );
    // A stored source this page has no label for stays selectable.
    if (f.protocol && !SOURCES.some((s) => s.value === f.protocol)) source.append(h('option', { value: f.protocol, selected: true }, f.protocol));
    const port = h('input', { type: 'number', min: 0, max: 65535, step: 1, value: f.port ? String(f.port) : '' });
    const address = h('input', { type: 'text', value: f.address || '', placeholder: t('host:port, multicast group or receiver address') });
    const url = h('input', { type: 'text', value: f.url || '' });
    const username = h('input', { type: 'text', value: f.username || '', autocomplete: 'off' });
    const password = h('input', { type: 'password', value: f.password || '', autocomplete: 'new-password' });
    const interval = h('input', { type: 'number', min: 0, step: 1, value: f.intervalSec ? String(f.intervalSec) : '' });
    const groups = picker(all, asList(f.groups));
    const enabled = h('input', { type: 'checkbox', checked: !!f.enabled });
    const archive = h('input', { type: 'checkbox', checked: !!f.archive });
    const sync = h('input', { type: 'checkbox', checked: !!f.sync });
    const done = await modal(
      stored ? t('Edit {n}', { n: stored.name || '' }) : t('Add a data feed'),
      [
        field(t('Name'), name),
        field(t('Source'), source),
        h('div', { class: 'pair' }, field(t('Port'), port, t('Listening port for inputs')), field(t('Address'), address)),
        field(t('URL'), url, t('For aircraft.json and Traccar')),
        h('div', { class: 'triple' }, field(t('User name'), username), field(t('Password or key'), password), field(t('Interval (s)'), interval)),
        field(t('Groups'), groups),
        check(t('On'), enabled),
        check(t('Keep in history'), archive),
        check(t('Send to clients that sync data feeds'), sync),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Save'),
          kind: 'primary',
          submit: true,
          run: async () => {
            const values = {
              name: name.value.trim(),
              protocol: source.value,
              port: Number(port.value) || 0,
              address: address.value.trim(),
              url: url.value.trim(),
              username: username.value.trim(),
              password: password.value,
              intervalSec: Number(interval.value) || 0,
              groups: groups.value(),
              enabled: enabled.checked,
              archive: archive.checked,
              sync: sync.checked,
            };
            await save(stored ? { edit: stored.uuid, values } : { add: values });
          },
        },
      ],
      { wide: true },
    );
    password.value = '';
    if (done === true) await reload();
  }

  await reload();
  return () => {
    alive = false;
  };
}

export const PAGES = {
  files: {
    title: N_('Files'),
    icon: 'files',
    group: 'data',
    search: [{ label: N_('Upload a data package') }],
    render: filesPage,
  },
  missions: {
    title: N_('Missions'),
    icon: 'missions',
    group: 'data',
    search: [{ label: N_('New mission') }],
    render: missionsPage,
  },
  video: {
    title: N_('Video'),
    icon: 'video',
    group: 'data',
    search: [
      { label: N_('Recordings'), query: 'tab=recordings' },
      { label: N_('Video feeds'), query: 'tab=feeds' },
    ],
    render: videoPage,
  },
  voice: {
    title: N_('Voice'),
    icon: 'voice',
    group: 'data',
    render: voicePage,
  },
  feeds: {
    title: N_('Data feeds'),
    icon: 'feeds',
    group: 'data',
    admin: true,
    search: [{ label: N_('ADS-B') }, { label: N_('AIS') }, { label: N_('Meshtastic') }, { label: N_('Traccar') }],
    render: feedsPage,
  },
};
