// The System pages beside the settings page: Plugins (server plugins,
// plugin pages, the ATAK plugin repository and device profile settings),
// Maintenance (background jobs and repeated objects), Logs (the live server
// log), Performance (load charts) and Updates and backup (version, update,
// backup, certificates and restart). p-system.js adds them to its PAGES
// with systemPages({ restart }), restart being the settings page's.
//
// Parts exported so that tests run them in the page:
//   logClass(line), logPasses(line, query, level)   a log line's colour and filter
//   logView(box, options)                           the held and shown log lines
//   drawChart(canvas, series, options)              a chart of the history
import {
  N_,
  ago,
  bytes,
  card,
  check,
  clear,
  confirmBox,
  day,
  del,
  dur,
  fail,
  field,
  get,
  h,
  icon,
  kv,
  list,
  modal,
  num,
  path,
  post,
  put,
  stat,
  t,
  table,
  tag,
  toast,
  when,
  wsURL,
} from './core.js';

// ----- shared parts -----

// The names and schedules of the server's background jobs, for the
// translation files; a job the server adds later shows as it is named.
const JOB_TEXTS = [
  N_('Delete old data'),
  N_('Archive inactive missions'),
  N_('Renew the server certificate'),
  N_('Repeat active emergencies'),
  N_('Send repeated objects'),
  N_('Save devices and missions, refresh voice channels'),
  N_('ADS-B aircraft'),
  N_('AIS ships'),
  N_('Check for and install updates'),
  N_("Let's Encrypt renewal"),
  N_('every hour'),
  N_('every minute'),
  N_('every 12 hours'),
  N_('every feed interval'),
  N_('every repeater interval'),
  N_('on the mission archive schedule'),
];

// The states a server plugin reports.
const PLUGIN_STATES = [N_('running'), N_('starting'), N_('stopped'), N_('disabled'), N_('restarting')];

const asList = (v) => (Array.isArray(v) ? v : []);

// A translated text of one of the lists above, else the text as it came.
const known = (texts, text) => (texts.includes(text) ? t(text) : String(text ?? ''));

// An address for a link from server data: same-site paths and http(s)
// addresses only, so that no "javascript:" address can become a link.
function safeHref(u) {
  if (typeof u !== 'string' || !u) return null;
  try {
    const parsed = new URL(u, location.href);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  } catch (e) {
    return null;
  }
}

// Timers and the life of one drawing of a page: later() runs only while
// the page is shown, end() stops everything.
function lifetime() {
  const timers = new Set();
  const cleanups = [];
  const life = {
    alive: true,
    later(fn, ms) {
      const id = setTimeout(() => {
        timers.delete(id);
        if (life.alive) fn();
      }, ms);
      timers.add(id);
    },
    every(fn, ms) {
      const id = setInterval(() => {
        if (life.alive) fn();
      }, ms);
      timers.add(id);
    },
    // Runs fn when the page is left.
    onEnd(fn) {
      cleanups.push(fn);
    },
    // The first read of a page: its result goes to then; a failure leaves
    // the page empty with the error toast.
    first(el, loading, then) {
      loading.then(
        (v) => life.alive && then(v),
        (e) => {
          if (!life.alive) return;
          clear(el);
          fail(e);
        },
      );
    },
    end() {
      life.alive = false;
      for (const id of timers) {
        clearTimeout(id);
        clearInterval(id);
      }
      timers.clear();
      for (const fn of cleanups.splice(0)) fn();
    },
  };
  return life;
}

const iconButton = (name, label, onclick, kind) =>
  h('button', { type: 'button', class: ['icon-btn', kind && 'icon-' + kind], title: label, 'aria-label': label, onclick }, icon(name));

const smallButton = (label, onclick, kind, iconName) =>
  h('button', { type: 'button', class: ['btn', 'btn-sm', kind && 'btn-' + kind], onclick }, iconName ? icon(iconName) : null, label);

// Brings the card named by the page's "c" parameter into view (palette
// entries lead there) and puts the focus on its first button.
function showCard(el, id) {
  if (!id) return;
  const c = el.querySelector(`[data-card="${CSS.escape(id)}"]`);
  if (!c) return;
  c.scrollIntoView?.({ block: 'start' });
  const b = c.querySelector('.card-actions button, .card-body button, .card-body a.btn');
  if (b) b.focus({ preventScroll: true });
}

// Follows the "c" parameter while the page stays shown.
function followCards(el, pageId, life) {
  const follow = () => {
    const m = new RegExp('^#/' + pageId + '\\?(.*)$', 'i').exec(location.hash);
    if (m && life.alive) showCard(el, new URLSearchParams(m[1]).get('c'));
  };
  window.addEventListener('hashchange', follow);
  life.onEnd(() => window.removeEventListener('hashchange', follow));
}

const named = (id, c) => {
  c.dataset.card = id;
  return c;
};

// ----- Plugins -----

const SETTING_TYPES = ['String', 'Boolean', 'Integer', 'Long', 'Float'];

function pluginsPage(el, ctx) {
  const life = lifetime();
  followCards(el, 'plugins', life);

  async function act(p, action) {
    try {
      await post(path('/api/server-plugins', p.name, action));
      toast(t('Done'));
      life.later(reload, 800);
    } catch (e) {
      fail(e);
    }
  }

  async function remove(p) {
    const yes = await confirmBox(t('Remove plugin {n}?', { n: p.name }), t('It is stopped and removed from the configuration. Its folder is kept.'), t('Remove'));
    if (!yes) return;
    try {
      await del(path('/api/server-plugins', p.name));
      toast(t('Done'));
      life.later(reload, 800);
    } catch (e) {
      fail(e);
    }
  }

  function showLog(p) {
    const pre = h('pre', { class: 'sys-pluginlog' }, t('Loading…'));
    modal(t('Log of {n}', { n: p.name }), pre, [{ label: t('Close'), kind: 'ghost', value: false }], { wide: true });
    get(path('/api/server-plugins', p.name, 'logs')).then(
      (lines) => {
        const all = asList(lines);
        pre.textContent = all.length ? all.join('\n') : t('No output yet');
        pre.scrollTop = pre.scrollHeight;
      },
      (e) => {
        pre.textContent = e.message;
        pre.classList.add('bad-text');
      },
    );
  }

  function editSettings(p) {
    const current = p.settings && typeof p.settings === 'object' ? p.settings : {};
    const controls = [];
    const rows = asList(p.schema).map((s) => {
      const key = String(s.key ?? '');
      const start = Object.hasOwn(current, key) ? String(current[key]) : String(s.default ?? '');
      const type = String(s.type || '').toLowerCase();
      const options = asList(s.options).map(String);
      const label = String(s.label || key);
      let input;
      let read;
      if (type === 'bool' || type === 'boolean') {
        input = h('input', { type: 'checkbox', name: key, checked: start === 'true' });
        read = () => (input.checked ? 'true' : 'false');
        controls.push([key, read]);
        return check(label, input, s.help ? String(s.help) : null);
      }
      if (options.length) {
        const values = options.includes(start) ? options : [start, ...options];
        input = h('select', { name: key }, values.map((o) => h('option', { value: o, selected: o === start }, o)));
      } else if (type === 'secret') {
        input = h('input', { type: 'password', name: key, autocomplete: 'new-password' });
        input.value = start;
      } else if (type === 'number') {
        input = h('input', { type: 'number', name: key, step: 'any' });
        input.value = start;
      } else {
        input = h('input', { type: 'text', name: key, autocomplete: 'off', spellcheck: 'false' });
        input.value = start;
      }
      if (s.required) input.required = true;
      read = () => input.value;
      controls.push([key, read]);
      const row = field(s.required ? label + ' *' : label, input, s.help ? String(s.help) : null);
      row.dataset.setting = key;
      return row;
    });
    return modal(t('Settings of {n}', { n: p.name }), rows, [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Save and restart the plugin'),
        kind: 'primary',
        submit: true,
        run: async () => {
          const values = {};
          for (const [key, read] of controls) values[key] = String(read());
          await put(path('/api/server-plugins', p.name, 'settings'), values);
          toast(t('Done'));
          reload();
        },
      },
    ]);
  }

  function serverCard(plugins) {
    const cols = [
      {
        key: 'name',
        label: t('Plugin'),
        render: (p) =>
          h(
            'div',
            { class: 'sys-plugin' },
            h('b', {}, p.name),
            p.version ? h('span', { class: 'faint' }, ' ' + p.version) : null,
            p.description ? h('span', { class: 'hint' }, p.description) : null,
          ),
      },
      {
        key: 'state',
        label: t('State'),
        render: (p) => {
          const state = p.state || (p.enabled ? 'starting' : 'stopped');
          const kind = state === 'running' ? 'ok' : p.enabled ? 'warn' : null;
          return tag(known(PLUGIN_STATES, state), kind, true);
        },
      },
      { key: 'restarts', label: t('Restarts'), render: (p) => num(p.restarts) },
      { key: 'started', label: t('Started'), render: (p) => ago(p.started), sortValue: (p) => String(p.started || '') },
      {
        label: '',
        cls: 'sys-actions',
        render: (p) => {
          const href = safeHref(p.url);
          return h(
            'div',
            { class: 'sys-buttons' },
            href ? h('a', { class: 'btn btn-sm', href, target: '_blank', rel: 'noopener noreferrer' }, icon('external'), t('Open')) : null,
            asList(p.schema).length ? smallButton(t('Settings'), () => editSettings(p)) : null,
            smallButton(t('Log'), () => showLog(p)),
            smallButton(p.enabled ? t('Turn off') : t('Turn on'), () => act(p, p.enabled ? 'disable' : 'enable')),
            p.enabled ? smallButton(t('Restart'), () => act(p, 'restart')) : null,
            iconButton('trash', t('Remove'), () => remove(p), 'danger'),
          );
        },
      },
    ];
    return named(
      'server',
      card(
        t('Server plugins'),
        table(cols, plugins, {
          empty: t('No server plugins'),
          emptyText: t('Install one from a terminal: kelb-tak plugin install FOLDER, ZIP or URL'),
        }),
        { flush: true },
      ),
    );
  }

  // A table's delete column: asks first when ask is given (a promise of
  // yes or no), then deletes the row's address and reads the page again.
  const deleteColumn = (address, ask) => ({
    label: '',
    cls: 'sys-actions',
    render: (row) =>
      iconButton(
        'trash',
        t('Delete'),
        async () => {
          if (ask && !(await ask(row))) return;
          try {
            await del(address(row));
            reload();
          } catch (e) {
            fail(e);
          }
        },
        'danger',
      ),
  });

  function pagesCard(pages) {
    if (!pages.length) return null;
    return named(
      'pages',
      card(
        t('Plugin pages'),
        h(
          'div',
          { class: 'sys-buttons' },
          pages.map((p) => {
            const href = safeHref(p.url);
            return href ? h('a', { class: 'btn', href, target: '_blank', rel: 'noopener noreferrer' }, icon('external'), String(p.page ?? '')) : null;
          }),
        ),
      ),
    );
  }

  async function upload(files) {
    for (const f of files) {
      const form = new FormData();
      form.append('assetfile', f, f.name);
      try {
        await post('/api/plugins?file=' + encodeURIComponent(f.name), form);
        toast(t('Uploaded {n}', { n: f.name }));
      } catch (e) {
        fail(e);
      }
      if (!life.alive) return;
    }
    reload();
  }

  function atakCard(apks) {
    const chooser = h('input', { type: 'file', accept: '.apk', multiple: true, class: 'offscreen', tabindex: '-1', 'aria-hidden': 'true' });
    chooser.addEventListener('change', () => {
      const files = [...chooser.files];
      chooser.value = '';
      if (files.length) upload(files);
    });
    const cols = [
      { key: 'name', label: t('Name'), render: (p) => h('div', {}, h('b', {}, p.name), p.package ? h('span', { class: 'hint' }, p.package) : null) },
      { key: 'version', label: t('Version') },
      { key: 'platform', label: t('Platform') },
      { key: 'osRequired', label: t('Android') },
      { key: 'size', label: t('Size'), render: (p) => bytes(p.size) },
      deleteColumn(
        (p) => path('/api/plugins', p.id),
        (p) => confirmBox(t('Delete {n}?', { n: p.name || p.package || String(p.id) }), t('Devices stop seeing it in their update list.')),
      ),
    ];
    return named(
      'atak',
      card(
        t('ATAK plugins (update server)'),
        [
          chooser,
          table(cols, apks, {
            empty: t('No ATAK plugins'),
            emptyText: t('Upload APKs here. ATAK finds them under Plugins, Update server: {u}', { u: location.origin + '/api/packages' }),
          }),
        ],
        { flush: true, actions: smallButton(t('Upload APK'), () => chooser.click(), null, 'upload') },
      ),
    );
  }

  function addSetting() {
    const key = h('input', { name: 'key', required: true, placeholder: 'locationCallsign', autocomplete: 'off', spellcheck: 'false' });
    const type = h('select', { name: 'class' }, SETTING_TYPES.map((x) => h('option', { value: x }, x)));
    const value = h('input', { name: 'value', required: true, autocomplete: 'off' });
    const group = h('input', { name: 'group', placeholder: t('Every group'), autocomplete: 'off' });
    const enrollment = h('input', { type: 'checkbox', name: 'enrollment', checked: true });
    const connection = h('input', { type: 'checkbox', name: 'connection' });
    return modal(
      t('Add a device setting'),
      [
        h('p', { class: 'muted' }, t('An ATAK preference key and value, sent inside a profile package.')),
        field(t('Preference key'), key),
        field(t('Type'), type),
        field(t('Value'), value),
        field(t('Only for group'), group),
        check(t('Send at enrollment'), enrollment),
        check(t('Send on connect'), connection),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Add'),
          kind: 'primary',
          submit: true,
          run: async () => {
            await post('/api/profiles', {
              kind: 'pref',
              key: key.value.trim(),
              class: 'class java.lang.' + type.value,
              value: value.value,
              group: group.value.trim(),
              enrollment: enrollment.checked,
              connection: connection.checked,
            });
            reload();
          },
        },
      ],
    );
  }

  function profilesCard(items) {
    const sent = (p) =>
      [p.enrollment ? t('at enrollment') : null, p.connection ? t('on connect') : null, p.tool ? t('tool {n}', { n: p.tool }) : null]
        .filter(Boolean)
        .join(', ');
    const cols = [
      { key: 'kind', label: t('Kind') },
      { key: 'key', label: t('Setting or file'), render: (p) => h('code', {}, String(p.key || p.name || p.hash || '')), sortValue: (p) => p.key || p.name || p.hash || '' },
      { key: 'value', label: t('Value'), render: (p) => (p.value === undefined || p.value === null ? '' : String(p.value)) },
      { key: 'sent', label: t('Sent'), render: sent, sortable: false },
      { key: 'group', label: t('Group') },
      // Deleted without a question: a setting is quickly added again.
      deleteColumn((p) => path('/api/profiles', p.id)),
    ];
    return named(
      'profiles',
      card(
        t('Device profiles'),
        table(cols, items, { empty: t('No device profiles'), emptyText: t('Push ATAK settings to devices when they enroll or connect.') }),
        { flush: true, actions: smallButton(t('Add setting'), () => addSetting(), null, 'plus') },
      ),
    );
  }

  async function load() {
    const [servers, apks, pages, profiles] = await Promise.all([
      get('/api/server-plugins'),
      get('/api/plugins'),
      get('/api/plugin-pages').catch(() => []),
      get('/api/profiles').catch(() => []),
    ]);
    if (!life.alive) return;
    clear(el, h('div', { class: 'sys-stack' }, serverCard(asList(servers)), pagesCard(asList(pages)), atakCard(asList(apks)), profilesCard(asList(profiles))));
  }

  function reload() {
    if (!life.alive) return;
    load().catch((e) => life.alive && fail(e));
  }

  life.first(el, load(), () => showCard(el, ctx.params.get('c')));
  return () => life.end();
}

// ----- Maintenance -----

const JOBS_EVERY = 5000;

// A group as the group picker names it: the anonymous group says so.
const groupName = (g) => (g === '__ANON__' ? t('Everyone (__ANON__)') : String(g));

function jobsPage(el) {
  const life = lifetime();

  async function act(j, action) {
    try {
      await post(path('/api/jobs', j.id, action));
      life.later(loadJobs, 500);
    } catch (e) {
      fail(e);
    }
  }

  const jobName = (j) => known(JOB_TEXTS, j.name || j.id);
  const jobCols = [
    { key: 'name', label: t('Job'), render: (j) => h('b', {}, jobName(j)), sortValue: jobName },
    { key: 'every', label: t('Runs'), render: (j) => known(JOB_TEXTS, j.every) },
    { key: 'lastRun', label: t('Last run'), render: (j) => (j.running ? tag(t('Running'), 'info') : ago(j.lastRun)), sortValue: (j) => String(j.lastRun || '') },
    { key: 'durationMs', label: t('Took'), render: (j) => (Math.round(Number(j.durationMs) || 0) ? Math.round(Number(j.durationMs)) + ' ms' : '') },
    { key: 'runs', label: t('Runs so far'), render: (j) => num(j.runs) },
    {
      key: 'result',
      label: t('Result'),
      sortable: false,
      render: (j) =>
        j.error ? h('span', { class: 'bad-text' }, String(j.error)) : j.paused ? tag(t('Paused'), 'warn') : Number(j.runs) > 0 ? tag(t('OK'), 'ok') : '',
    },
    {
      label: '',
      cls: 'sys-actions',
      render: (j) =>
        h(
          'div',
          { class: 'sys-buttons' },
          smallButton(t('Run now'), () => act(j, 'run'), null, 'play'),
          j.paused ? smallButton(t('Resume'), () => act(j, 'resume')) : smallButton(t('Pause'), () => act(j, 'pause')),
        ),
    },
  ];
  const jobs = table(jobCols, [], { sort: 'name', empty: t('No background jobs') });

  const repeatedCols = [
    { key: 'callsign', label: t('Object'), render: (r) => h('b', {}, r.callsign || r.uid), sortValue: (r) => r.callsign || r.uid },
    { key: 'type', label: t('Type'), render: (r) => h('code', {}, String(r.type ?? '')) },
    { key: 'groups', label: t('Sent to'), render: (r) => (r.everyone ? t('Everyone') : list(r.groups).map(groupName).join(', ')), sortable: false },
    { key: 'creator', label: t('By') },
    { key: 'created', label: t('Since'), render: (r) => ago(r.created) },
    {
      label: '',
      cls: 'sys-actions',
      render: (r) =>
        smallButton(
          t('Stop'),
          async () => {
            try {
              await del(path('/api/repeated', r.uid));
            } catch (e) {
              fail(e);
            }
            loadRepeated();
          },
          'danger',
          'stop',
        ),
    },
  ];
  const repeated = table(repeatedCols, [], {
    empty: t('Nothing is repeated'),
    emptyText: t('Choose Repeat on a map object to send it to every device that connects.'),
  });

  async function loadJobs() {
    const rows = await get('/api/jobs').catch(() => null);
    if (life.alive && rows) jobs.update(asList(rows));
  }

  async function loadRepeated() {
    try {
      const rows = await get('/api/repeated');
      if (life.alive) repeated.update(asList(rows));
    } catch (e) {
      if (life.alive) fail(e);
    }
  }

  life.first(el, Promise.all([get('/api/jobs'), get('/api/repeated')]), ([j, r]) => {
    jobs.update(asList(j));
    repeated.update(asList(r));
    clear(el, h('div', { class: 'sys-stack' }, named('jobs', card(t('Background jobs'), jobs, { flush: true })), named('repeated', card(t('Repeated objects'), repeated, { flush: true }))));
    life.every(loadJobs, JOBS_EVERY);
  });
  return () => life.end();
}

// ----- Logs -----

export const LOG_HELD = 5000;
const LOG_TAIL = 2000;
const LOG_REOPEN = 3000;

// The colour of a log line: "error", "warn", "debug" or "".
export function logClass(line) {
  if (/\bERROR\b/.test(line)) return 'error';
  if (/\bWARN\b/.test(line)) return 'warn';
  if (/\bDEBUG\b/.test(line)) return 'debug';
  return '';
}

// Whether a line passes the filter: query is the trimmed, lower-cased
// search text; level "all", "warn" (warnings and errors) or "error".
export function logPasses(line, query, level) {
  if (level === 'error' && !line.includes('ERROR')) return false;
  if (level === 'warn' && !line.includes('WARN') && !line.includes('ERROR')) return false;
  return !query || line.toLowerCase().includes(query);
}

// Shown lines go in blocks of this many, so that a change at either end
// lays out one block and the blocks out of view are skipped.
const LOG_BLOCK = 100;

// The lines of the log in box: at most LOG_HELD held, those that pass the
// filter shown, one text element each, in blocks. Added lines wait for the
// next animation frame and go in together, so that a flood of lines costs
// one layout per frame.
//   add(lines)           holds lines (texts) and shows those that pass
//   filter(query, level) redraws from the held lines
//   follow(on)           whether the view keeps to its end
//   text()               the held lines joined by line breaks
export function logView(box, { held = LOG_HELD } = {}) {
  let lines = []; // { text, node }
  let pending = [];
  let query = '';
  let level = 'all';
  let following = true;
  let frame = 0;

  const nodeOf = (text) => {
    const cls = logClass(text);
    return h('div', { class: ['sys-line', cls && 'sys-' + cls] }, text);
  };
  // Blocks drawn for the first time may differ from their estimated
  // height: the end is sought again after the next frame.
  let settle = 0;
  const end = () => {
    if (!following) return;
    box.scrollTop = box.scrollHeight;
    if (!settle) {
      settle = requestAnimationFrame(() => {
        settle = 0;
        if (following) box.scrollTop = box.scrollHeight;
      });
    }
  };
  // Appends a line's element to the last block, opening a new one when full.
  const show = (node) => {
    let block = box.lastElementChild;
    if (!block || block.childElementCount >= LOG_BLOCK) {
      // Only full blocks may be skipped: the open one is always laid out.
      if (block) block.classList.add('sys-full');
      block = h('div', { class: 'sys-block' });
      box.append(block);
    }
    block.append(node);
  };
  const hide = (node) => {
    const block = node.parentNode;
    node.remove();
    if (block && !block.firstChild) block.remove();
  };

  function flush() {
    frame = 0;
    let batch = pending;
    pending = [];
    if (batch.length > held) batch = batch.slice(batch.length - held);
    const drop = lines.length + batch.length - held;
    if (drop > 0) {
      for (let i = 0; i < drop; i++) if (lines[i].node) hide(lines[i].node);
      lines = lines.slice(drop);
    }
    for (const text of batch) {
      const entry = { text, node: null };
      if (logPasses(text, query, level)) {
        entry.node = nodeOf(text);
        show(entry.node);
      }
      lines.push(entry);
    }
    end();
  }

  return {
    add(more) {
      for (const l of more) pending.push(String(l));
      // Never more waiting than can be held.
      if (pending.length > 2 * held) pending = pending.slice(pending.length - held);
      if (!frame) frame = requestAnimationFrame(flush);
    },
    filter(q, l) {
      query = String(q || '')
        .trim()
        .toLowerCase();
      level = l || 'all';
      box.replaceChildren();
      for (const entry of lines) {
        entry.node = logPasses(entry.text, query, level) ? nodeOf(entry.text) : null;
        if (entry.node) show(entry.node);
      }
      end();
    },
    follow(on) {
      following = !!on;
      end();
    },
    flush() {
      if (frame) cancelAnimationFrame(frame);
      flush();
    },
    held: () => lines.length + pending.length,
    text: () => lines.map((e) => e.text).join('\n'),
    stop() {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      pending = [];
    },
  };
}

// Saves text as a file; the object address is released once the download
// has started.
function saveText(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = h('a', { href: url, download: name, class: 'offscreen' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function logsPage(el) {
  const life = lifetime();
  const box = h('div', { class: 'sys-log', role: 'log', 'aria-live': 'off', tabindex: '0' });
  const view = logView(box);
  const search = h('input', { type: 'search', class: 'sys-filter', placeholder: t('Filter'), 'aria-label': t('Filter'), autocomplete: 'off', spellcheck: 'false' });
  const level = h(
    'select',
    { 'aria-label': t('Level') },
    h('option', { value: 'all' }, t('All levels')),
    h('option', { value: 'warn' }, t('Warnings and errors')),
    h('option', { value: 'error' }, t('Errors')),
  );
  let following = true;
  const followButton = h('button', { type: 'button', class: 'btn', onclick: () => setFollow(!following) }, t('Pause'));
  const setFollow = (on) => {
    following = on;
    followButton.textContent = on ? t('Pause') : t('Follow');
    view.follow(on);
  };
  const refilter = () => view.filter(search.value, level.value);
  search.addEventListener('input', refilter);
  level.addEventListener('change', refilter);
  const downloadButton = h(
    'button',
    {
      type: 'button',
      class: 'btn',
      onclick: () => {
        view.flush();
        saveText(view.text(), 'kelb-tak.log');
      },
    },
    icon('download'),
    t('Download'),
  );
  clear(el, h('div', { class: 'sys-logs' }, h('div', { class: 'sys-toolbar' }, search, level, h('div', { class: 'spacer' }), followButton, downloadButton), box));

  let socket = null;
  function open() {
    if (!life.alive) return;
    const ws = new WebSocket(wsURL('/api/logs/stream'));
    socket = ws;
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') view.add([e.data.replace(/\r?\n$/, '')]);
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      life.later(open, LOG_REOPEN);
    };
  }

  get('/api/logs?n=' + LOG_TAIL)
    .then(
      (lines) => {
        if (life.alive) view.add(asList(lines).map((l) => String(l).replace(/\r?\n$/, '')));
      },
      (e) => life.alive && fail(e),
    )
    .finally(open);

  return () => {
    life.end();
    view.stop();
    if (socket) {
      const ws = socket;
      socket = null;
      ws.onclose = null;
      ws.close();
    }
  };
}

// ----- Performance -----

const PERF_EVERY = 5000;
const CHART_TOP = 4;
const CHART_BOTTOM = 22;

const cssColour = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

// Draws series ([{ values, colour }]) on a canvas sized to its box at the
// device pixel ratio: four grid lines a quarter of the height apart with
// their values at the left (options.format, else one decimal below a
// maximum of 6 and whole numbers otherwise), and each series of two values
// or more as a line across the full width, 4 pixels below the top with 22
// pixels of room at the bottom. options.max fixes the maximum, else it is
// the largest value, else 1.
export function drawChart(canvas, series, options = {}) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const ht = canvas.clientHeight;
  const pw = Math.round(w * ratio);
  const ph = Math.round(ht * ratio);
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, ht);
  let max = options.max;
  if (!(max > 0)) {
    max = 0;
    for (const s of series) for (const v of s.values) if (Number.isFinite(v) && v > max) max = v;
    if (!(max > 0)) max = 1;
  }
  const format = options.format || ((v) => (max < 6 ? v.toFixed(1) : String(Math.round(v))));
  const room = ht - CHART_TOP - CHART_BOTTOM;
  const y = (v) => CHART_TOP + (1 - v / max) * room;
  const faint = cssColour('--faint');
  g.font = '11px ' + (cssColour('--mono') || 'monospace');
  g.lineWidth = 1;
  g.strokeStyle = cssColour('--line');
  g.fillStyle = faint;
  g.textBaseline = 'bottom';
  for (let i = 1; i <= 4; i++) {
    const v = (max * i) / 4;
    const yy = Math.round(y(v)) + 0.5;
    g.beginPath();
    g.moveTo(0, yy);
    g.lineTo(w, yy);
    g.stroke();
    g.fillText(format(v), 4, yy - 2);
  }
  g.lineWidth = 1.75;
  g.lineJoin = 'round';
  for (const s of series) {
    const values = s.values;
    if (values.length < 2) continue;
    g.strokeStyle = s.colour;
    g.beginPath();
    values.forEach((v, i) => {
      const x = (i / (values.length - 1)) * w;
      const yy = y(Number.isFinite(v) ? Math.min(v, max) : 0);
      if (i) g.lineTo(x, yy);
      else g.moveTo(x, yy);
    });
    g.stroke();
  }
}

const fixed = (v, digits) => (Number.isFinite(Number(v)) ? Number(v).toFixed(digits) : '');

function performancePage(el) {
  const life = lifetime();
  const tiles = h('div', { class: 'grid g4' });
  const details = h('div');
  const charts = [];
  const chartCard = (title, legend, draw) => {
    const canvas = h('canvas', { class: 'sys-chart' });
    charts.push({ canvas, draw });
    return card(
      title,
      [
        canvas,
        legend.length
          ? h(
              'div',
              { class: 'sys-legend' },
              legend.map(([label, colour]) => h('span', {}, h('i', { style: { background: `var(${colour})` } }), label)),
            )
          : null,
      ],
    );
  };
  let last = null;
  const history = () => asList(last && last.history);
  const series = (k) => history().map((s) => Number(s && s[k]) || 0);
  const redraw = () => {
    for (const c of charts) if (c.canvas.isConnected) c.draw(c.canvas);
  };
  const chartGrid = h(
    'div',
    { class: 'grid g2' },
    chartCard(t('CPU, last ten minutes'), [[t('Server'), '--accent'], [t('Whole system'), '--info']], (c) =>
      drawChart(
        c,
        [
          { values: series('cpu'), colour: cssColour('--accent') },
          { values: series('systemCpu'), colour: cssColour('--info') },
        ],
        { max: 100, format: (v) => Math.round(v) + '%' },
      ),
    ),
    chartCard(t('Memory'), [[t('Server'), '--accent']], (c) => drawChart(c, [{ values: series('memory'), colour: cssColour('--accent') }], { format: (v) => bytes(Math.round(v)) })),
    chartCard(t('Messages per second'), [], (c) => drawChart(c, [{ values: series('messages'), colour: cssColour('--accent') }], { format: (v) => v.toFixed(1) })),
    chartCard(t('Connected devices'), [], (c) => drawChart(c, [{ values: series('clients'), colour: cssColour('--accent') }])),
  );

  function draw(p) {
    last = p;
    const cur = p.current || null;
    const sys = p.system || {};
    const proc = p.process || {};
    const rt = p.runtime || {};
    const tr = p.traffic || {};
    const disk = sys.disk || null;
    clear(
      tiles,
      stat(
        t('CPU'),
        cur ? fixed(cur.cpu, 1) + '%' : '—',
        sys.cpuMeasured && cur ? t('system {v}%', { v: fixed(cur.systemCpu, 1) }) : t('{n} cores', { n: num(sys.cpus) }),
      ),
      stat(t('Memory'), proc.memory ? bytes(proc.memory) : '—', sys.memoryTotal ? t('of {v}', { v: bytes(sys.memoryTotal) }) : null),
      stat(t('Connected'), num(tr.clients), t('{n} tasks', { n: num(rt.tasks) })),
      stat(t('Disk free'), disk ? bytes(disk.free) : '—', disk ? t('of {v}', { v: bytes(disk.total) }) : null),
    );
    const load = asList(sys.load);
    clear(
      details,
      kv([
        [t('Host'), `${sys.hostname || ''} · ${sys.os || ''}/${sys.arch || ''}`],
        load.length ? [t('Load'), load.map((v) => fixed(v, 2)).join(' ')] : null,
        [t('Runtime'), rt.version || ''],
        [t('Heap'), `${bytes(rt.heapInUse || 0)} · ${num(rt.heapObjects)} ${t('objects')}`],
        [t('Garbage collection'), `${num(rt.gcCycles)} ${t('cycles')} · ${fixed(rt.gcPauseTotalMs || 0, 1)} ms`],
        [t('Messages'), `${num(tr.events)} ${t('in')} · ${num(tr.delivered)} ${t('delivered')} · ${bytes(tr.bytesOut || 0)} ${t('sent')}`],
        [t('Rate limited'), `${num(tr.rateDropped)} ${t('dropped')} · ${num(tr.rateRefused)} ${t('refused')}`],
        [t('Process'), `${t('PID')} ${proc.pid ?? ''} · ${t('up {d}', { d: dur(proc.uptimeSeconds) })}`],
      ]),
    );
    redraw();
  }

  const resize = new ResizeObserver(() => life.alive && redraw());
  life.onEnd(() => resize.disconnect());
  life.first(el, get('/api/performance'), (p) => {
    clear(el, h('div', { class: 'sys-stack' }, tiles, chartGrid, named('details', card(t('Details'), details))));
    for (const c of charts) resize.observe(c.canvas);
    draw(p || {});
    life.every(async () => {
      const next = await get('/api/performance').catch(() => null);
      if (life.alive && next) draw(next);
    }, PERF_EVERY);
  });
  return () => life.end();
}

// ----- Updates and backup -----

const INSTALL_NOTE = 8000;

function updatesPage(el, ctx, restart) {
  const life = lifetime();
  followCards(el, 'updates', life);

  async function install(v) {
    const go = await modal(t('Install {v}?', { v }), h('p', {}, t('The download is checked against SHA256SUMS-kelb-tak.txt, then the server restarts. Devices reconnect on their own.')), [
      { label: t('Cancel'), kind: 'ghost', value: false },
      { label: t('Install'), kind: 'primary', submit: true, value: true },
    ]);
    if (go !== true) return;
    try {
      await post('/api/update/install');
      toast(t('Installing; the server restarts'), 'warn', INSTALL_NOTE);
    } catch (e) {
      fail(e);
    }
  }

  async function renew(button) {
    button.disabled = true;
    try {
      await post('/api/certs/server/renew', {});
      toast(t('Server certificate renewed'));
      await load();
    } catch (e) {
      fail(e);
    } finally {
      button.disabled = false;
    }
  }

  async function askRestart() {
    const go = await modal(t('Restart the server?'), h('p', {}, t('Every device is disconnected for a few seconds and reconnects.')), [
      { label: t('Cancel'), kind: 'ghost', value: false },
      { label: t('Restart'), kind: 'primary', submit: true, value: true },
    ]);
    if (go === true) await restart();
  }

  function draw(u, s) {
    const current = String(u.current || '');
    const latest = String(u.latest || '') || (u.error ? '' : current);
    const settings = u.settings || {};
    const checkButton = h('button', { type: 'button', class: 'btn', onclick: () => check(checkButton) }, icon('refresh'), t('Check now'));
    const updates = named(
      'updates',
      card(t('Updates'), [
        kv([
          [t('Installed'), current],
          [t('Newest published'), latest],
          [t('Checked'), ago(u.checked)],
          u.error ? [t('Error'), h('span', { class: 'bad-text' }, String(u.error))] : null,
          u.blocked ? [t('Note'), String(u.blocked)] : null,
          [t('Automatic'), settings.auto ? t('On, at {h}:00', { h: settings.hour ?? 0 }) : t('Off')],
        ]),
        h(
          'div',
          { class: 'sys-buttons sys-under' },
          checkButton,
          u.available && !u.blocked ? h('button', { type: 'button', class: 'btn btn-primary', onclick: () => install(String(u.latest)) }, icon('updates'), t('Install {v}', { v: String(u.latest) })) : null,
          h('a', { class: 'btn btn-ghost', href: '#/settings?s=updates' }, t('Automatic updates')),
        ),
      ]),
    );
    const backup = named(
      'backup',
      card(t('Backup'), [
        h('p', {}, t('Settings, users, certificates and missions in one zip. Keep it safe: it holds the certificate authority every device trusts.')),
        h(
          'div',
          { class: 'sys-buttons' },
          h('a', { class: 'btn btn-primary', href: '/api/backup', download: '' }, icon('download'), t('Download backup')),
          h('a', { class: 'btn', href: '/api/backup?files=1', download: '' }, icon('download'), t('With files')),
        ),
        h('p', { class: 'faint sys-under' }, t('Restore by stopping the server and unpacking the zip into {d}.', { d: s.dataDir || '' })),
      ]),
    );
    const renewButton = h('button', { type: 'button', class: 'btn', onclick: () => renew(renewButton) }, icon('key'), t('Renew server certificate'));
    const certs = named(
      'certs',
      card(t('Certificates'), [
        kv([
          [t('Certificate authority'), s.caSubject || ''],
          [t('Fingerprint'), s.caFingerprint ? h('code', {}, String(s.caFingerprint)) : ''],
          [t('CA valid until'), day(s.caExpires)],
          [t('Server certificate until'), day(s.serverCertExpires)],
          [t('Server names'), asList(s.serverNames).join(', ')],
        ]),
        h('div', { class: 'sys-buttons sys-under' }, renewButton, h('a', { class: 'btn btn-ghost', href: '/api/ca.pem', download: 'ca.pem' }, icon('download'), 'ca.pem')),
      ]),
    );
    const server = named(
      'server',
      card(t('Server'), [
        kv([
          [t('Version'), s.version || ''],
          [t('Started'), when(s.started)],
          [t('Data folder'), s.dataDir ? h('code', {}, String(s.dataDir)) : ''],
        ]),
        h('div', { class: 'sys-buttons sys-under' }, h('button', { type: 'button', class: 'btn btn-danger', onclick: askRestart }, icon('refresh'), t('Restart server'))),
      ]),
    );
    clear(el, h('div', { class: 'grid g2' }, updates, backup, certs, server));
  }

  async function load(checking = false) {
    const [u, s] = await Promise.all([checking ? post('/api/update/check') : get('/api/update'), get('/api/status')]);
    if (life.alive) draw(u || {}, s || {});
  }

  async function check(button) {
    button.disabled = true;
    try {
      await load(true);
    } catch (e) {
      if (life.alive) fail(e);
    } finally {
      button.disabled = false;
    }
  }

  life.first(el, load(), () => showCard(el, ctx.params.get('c')));
  return () => life.end();
}

// ----- the records -----

export function systemPages({ restart }) {
  return {
    plugins: {
      title: N_('Plugins'),
      icon: 'plugins',
      group: 'system',
      admin: true,
      search: [
        { label: N_('ATAK plugins'), query: 'c=atak' },
        { label: N_('Device profiles'), query: 'c=profiles' },
      ],
      render: pluginsPage,
    },
    jobs: { title: N_('Maintenance'), icon: 'jobs', group: 'system', admin: true, render: jobsPage },
    logs: { title: N_('Logs'), icon: 'logs', group: 'system', admin: true, render: logsPage },
    performance: { title: N_('Performance'), icon: 'performance', group: 'system', admin: true, render: performancePage },
    updates: {
      title: N_('Updates and backup'),
      icon: 'updates',
      group: 'system',
      admin: true,
      search: [
        { label: N_('Backup'), query: 'c=backup' },
        { label: N_('Renew server certificate'), query: 'c=certs' },
        { label: N_('Restart server'), query: 'c=server' },
      ],
      render: (el, ctx) => updatesPage(el, ctx, restart),
    },
  };
}
