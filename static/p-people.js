// The People pages: connecting a device (QR codes, packages, manual
// settings), the users and groups of the directory (administrators) and
// the signed-in person's own account (password, two-step sign-in, e-mail,
// display, API tokens).
//
// Group directions: a user's `out` list holds the groups they read
// (receive from), `in` the groups what they send is stamped with. The
// pages show and edit them under those meanings.
//
// Secrets shown once (a generated password, an API token, recovery codes,
// a TOTP secret, enrollment and download links) live only in the dialog or
// card that shows them: never in storage or the console, and gone with
// the dialog or the page.
import {
  LANGS,
  N_,
  ago,
  api,
  card,
  check,
  clear,
  confirmBox,
  copyBox,
  copyText,
  day,
  del,
  download,
  fail,
  field,
  get,
  groupPicker,
  h,
  kv,
  lang,
  modal,
  path,
  post,
  put,
  session,
  store,
  svgNode,
  t,
  table,
  tag,
  toast,
  when,
} from './core.js';

// ----- shared parts -----

const ANON = '__ANON__';

// The name of the group of anonymous and new users: the server's, or the
// built-in name while the server does not say.
export function anonGroup() {
  return typeof session.anonymousGroup === 'string' && session.anonymousGroup ? session.anonymousGroup : ANON;
}

const isAnon = (name) => name === ANON || name === anonGroup();

// A list the server may send as null.
const arr = (v) => (Array.isArray(v) ? v : []);

// Whether two lists hold the same names, in any order.
export function sameSet(a, b) {
  const x = new Set(arr(a));
  const y = new Set(arr(b));
  if (x.size !== y.size) return false;
  for (const v of x) if (!y.has(v)) return false;
  return true;
}

// User names compared as the server compares them: ASCII letters without
// regard to case.
export function sameName(a, b) {
  const fold = (s) => String(s ?? '').replace(/[A-Z]/g, (c) => c.toLowerCase());
  return fold(a) === fold(b);
}

// A host as it goes into a URL: an IPv6 literal in brackets.
export function hostForURL(host) {
  const s = String(host ?? '');
  return s.includes(':') && !s.startsWith('[') ? `[${s}]` : s;
}

const groupLabel = (name) => (isAnon(name) ? t('Everyone') : name);
const groupList = (names) => arr(names).map(groupLabel).join(', ');

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  return q.toString();
}

const packageURL = (user, type, host) => '/api/package?' + query({ user, type, host });

const row = (...children) => h('div', { style: { display: 'flex', gap: '8px', flexWrap: 'wrap', alignItems: 'center', margin: '10px 0 0' } }, children);
const faint = (text) => h('p', { class: 'faint' }, text);
const code = (text) => h('code', {}, text);

function select(options, value, onchange) {
  const s = h('select', { onchange: onchange ? () => onchange(s.value) : null });
  for (const o of options) {
    const [v, label] = Array.isArray(o) ? o : [o, o];
    s.append(h('option', { value: v }, label));
  }
  s.value = value;
  return s;
}

// Scrolls to the card a palette entry named (query card=<id>).
function showCard(el, ctx) {
  const id = ctx.params.get('card');
  if (!id) return;
  const target = [...el.querySelectorAll('[data-card]')].find((c) => c.dataset.card === id);
  if (target) target.scrollIntoView({ block: 'start' });
}

function named(id, c) {
  c.dataset.card = id;
  return c;
}

// ----- Connect a device -----

async function connectPage(el, ctx) {
  // Both reads leave at once.
  const firstP = get('/api/connect');
  const usersP = session.admin ? get('/api/users').catch(() => []) : Promise.resolve(null);
  let first;
  try {
    first = await firstP;
  } catch (e) {
    fail(e);
    return;
  }
  const users = await usersP;
  const own = session.user;
  let names = [own];
  if (session.admin) {
    names = arr(users)
      .filter((u) => u && !u.disabled && typeof u.name === 'string')
      .map((u) => u.name)
      .sort((a, b) => a.localeCompare(b));
  }
  const wanted = ctx.params.get('user');
  let user = wanted && names.includes(wanted) ? wanted : session.admin ? names[0] || own : own;
  if (!names.length) names = [own];

  const hosts = arr(first.hosts).filter((x) => typeof x === 'string' && x);
  if (!hosts.length && first.host) hosts.push(first.host);
  if (first.host && !hosts.includes(first.host)) hosts.unshift(first.host);
  let host = first.host || hosts[0] || '';

  const content = h('div', {});
  let drawing = 0;
  const redraw = async () => {
    const mine = ++drawing;
    let info = first;
    if (host !== first.host) {
      try {
        info = await get('/api/connect?' + query({ host }));
      } catch (e) {
        fail(e);
        return;
      }
    }
    if (mine !== drawing || !content.isConnected) return;
    clear(content, connectCards(info, user, host));
  };
  const userSel = select(names, user, (v) => {
    user = v;
    redraw();
  });
  userSel.name = 'user';
  const hostSel = select(hosts, host, (v) => {
    host = v;
    redraw();
  });
  hostSel.name = 'host';
  el.append(
    h(
      'div',
      { class: 'connect-bar', style: { display: 'flex', gap: '16px', flexWrap: 'wrap', alignItems: 'flex-end', margin: '0 0 16px' } },
      field(t('Device for'), userSel),
      field(t('Address'), hostSel),
    ),
    content,
  );
  clear(content, connectCards(first, user, host));
  showCard(el, ctx);
}

function connectCards(info, user, host) {
  const ports = info.ports || {};

  const atak = h('div', {});
  const atakStart = () => {
    const makeQR = h('button', { type: 'button', class: 'btn btn-primary' }, t('Make an enrollment QR code'));
    makeQR.addEventListener('click', async () => {
      makeQR.disabled = true;
      let r;
      try {
        r = await post('/api/connect/enroll', { user, host });
      } catch (e) {
        makeQR.disabled = false;
        return fail(e);
      }
      const link = r.atak || '';
      clear(
        atak,
        svgNode(r.atakQR),
        faint(
          r.uses > 1
            ? t('Valid until {d}. Enrolls up to {n} devices.', { d: when(r.expires), n: r.uses })
            : t('Valid until {d}. Enrolls one device.', { d: when(r.expires) }),
        ),
        h('button', { type: 'button', class: 'btn', onclick: () => copyText(link) }, t('Copy link')),
      );
    });
    clear(
      atak,
      info.enrollTrusted === false
        ? h(
            'div',
            { class: 'note note-warn' },
            h('b', {}, t('ATAK cannot verify this server yet')),
            h(
              'p',
              {},
              t(
                'Port {p} uses the server\'s own certificate for {h}, so ATAK refuses QR enrollment with "cannot be verified". Use the package with a certificate below; it carries the trust store. A domain name with Let\'s Encrypt, or a reverse proxy that has a certificate for it, makes the QR code work.',
                { p: ports.enroll, h: host },
              ),
            ),
          )
        : null,
      h(
        'p',
        {},
        t('Makes a one-time code for {u}. Scan it in ATAK under Settings, Network, Servers, Add, Scan QR. The device gets its own certificate.', { u: user }),
      ),
      makeQR,
    );
  };
  atakStart();

  const itak = h(
    'div',
    {},
    info.itak
      ? h('div', { class: 'qr' }, h('img', { class: 'itak-qr', src: '/api/qr?' + query({ format: 'png', data: info.itak }), width: 220, height: 220, alt: '' }))
      : null,
    h('p', {}, t('In iTAK choose Settings, Network, Servers, Connect with QR, then sign in as {u}.', { u: user })),
  );

  const peltoran = h(
    'div',
    {},
    h('p', {}, t('In PELTORAN open Team Sync, TAK server, Custom TAK Server and enter this address.')),
    Number(ports.websocket) > 0 ? copyBox(info.websocketUrl || '') : h('div', { class: 'note note-warn' }, t('The WebSocket port is off.')),
    faint(t("Behind a reverse proxy with TLS, use wss:// and the proxy's address instead.")),
  );

  const linkBox = h('div', { class: 'link-box', style: { marginTop: '14px' } });
  const linkButton = h('button', { type: 'button', class: 'btn' }, t('Make a download link'));
  linkButton.addEventListener('click', async () => {
    linkButton.disabled = true;
    let r;
    try {
      r = await post('/api/package/link', { type: 'cert', user, host, minutes: 30 });
    } catch (e) {
      linkButton.disabled = false;
      return fail(e);
    }
    clear(linkBox, svgNode(r.qr), copyBox(r.url || ''), faint(t('Expires {d}', { d: when(r.expires) })));
  });
  clear(linkBox, h('p', {}, t('A link that downloads a complete package once, within 30 minutes. Open it on the phone, or scan it.')), linkButton);
  const tcp = Number(ports.tcp) > 0 || Number(ports.tcpAlt) > 0;
  const packages = h(
    'div',
    {},
    h('p', {}, t('Zip files for any TAK client. Open them in ATAK with Import, Local SD, or add them in WinTAK and iTAK.')),
    row(
      h('a', { class: 'btn', href: packageURL(user, 'cert', host), download: '' }, t('With a certificate')),
      h('a', { class: 'btn', href: packageURL(user, 'enroll', host), download: '' }, t('Enroll with a password')),
      tcp ? h('a', { class: 'btn', href: packageURL(user, 'tcp', host), download: '' }, t('Plain TCP')) : null,
    ),
    linkBox,
  );

  const manual = kv([
    [t('Address'), copyBox(host)],
    [t('SSL port'), ports.tls ? String(ports.tls) : ''],
    Number(ports.tcp) > 0 ? [t('TCP port'), String(ports.tcp)] : null,
    [t('Enrollment'), info.enrollUrl ? copyBox(info.enrollUrl) : ''],
    [
      t('Truststore'),
      h(
        'span',
        { style: { display: 'inline-flex', gap: '12px' } },
        h('a', { href: '/api/truststore.p12', download: '' }, 'truststore.p12'),
        h('a', { href: '/api/ca.pem', download: '' }, 'ca.pem'),
      ),
    ],
    [t('Truststore password'), info.truststorePassword ? code(info.truststorePassword) : ''],
    [t('CA fingerprint'), info.caFingerprint ? code(info.caFingerprint) : ''],
    [t('Phones without the app'), code('https://' + hostForURL(host) + ':' + ports.enroll + '/package')],
  ]);

  return [
    h('div', { class: 'grid g3' }, named('atak', card(t('ATAK and WinTAK'), atak)), named('itak', card('iTAK', itak)), named('peltoran', card('PELTORAN', peltoran))),
    h('div', { class: 'grid g2' }, named('packages', card(t('Connection packages'), packages)), named('manual', card(t('Manual setup'), manual))),
  ];
}

// ----- Users -----

const TEAMS = [
  ['White', N_('White')],
  ['Yellow', N_('Yellow')],
  ['Orange', N_('Orange')],
  ['Magenta', N_('Magenta')],
  ['Red', N_('Red')],
  ['Maroon', N_('Maroon')],
  ['Purple', N_('Purple')],
  ['Dark Blue', N_('Dark Blue')],
  ['Blue', N_('Blue')],
  ['Cyan', N_('Cyan')],
  ['Teal', N_('Teal')],
  ['Green', N_('Green')],
  ['Dark Green', N_('Dark Green')],
  ['Brown', N_('Brown')],
];

const ROLES = [
  ['Team Member', N_('Team Member')],
  ['Team Lead', N_('Team Lead')],
  ['HQ', N_('HQ')],
  ['Sniper', N_('Sniper')],
  ['Medic', N_('Medic')],
  ['Forward Observer', N_('Forward Observer')],
  ['RTO', N_('RTO')],
  ['K9', N_('K9')],
];

function choice(list, value) {
  const options = [['', t('Not set')], ...list.map(([v, label]) => [v, t(label)])];
  // A value from elsewhere stays what it is.
  if (value && !list.some(([v]) => v === value)) options.push([value, value]);
  return select(options, value || '');
}

// The text a user is found by: name, callsign, e-mail and the groups they
// receive from.
export function haystack(u) {
  return [u.name, u.callsign, u.email, ...arr(u.out)].filter((x) => x !== undefined && x !== null).join(' ').toLowerCase();
}

const validCerts = (u) => arr(u.certs).filter((c) => !c.revoked);

function groupsCell(u) {
  const rx = arr(u.out);
  const tx = arr(u.in);
  if (sameSet(rx, tx)) return groupList([...rx].sort()) || null;
  return h('span', {}, t('in: {g}', { g: groupList(tx) }), h('br'), t('out: {g}', { g: groupList(rx) }));
}

function roleCell(u) {
  return h(
    'span',
    { style: { display: 'inline-flex', gap: '4px', flexWrap: 'wrap' } },
    u.admin ? tag(t('Admin'), 'accent') : tag(t('User')),
    u.disabled ? tag(t('Disabled'), 'bad') : null,
    u.pending ? tag(t('Waiting for approval'), 'warn') : null,
    u.external ? tag(t('Directory')) : null,
    u.twoFactor ? tag(t('2-step'), 'ok') : null,
  );
}

// The form of a user: fields and body(). user is null when adding.
function userForm(user, groupNames) {
  const adding = !user;
  const u = user || { in: [anonGroup()], out: [anonGroup()] };
  const name = h('input', {
    name: 'name',
    required: true,
    pattern: '[A-Za-z0-9._@\\-]{1,64}',
    maxlength: '64',
    autocapitalize: 'off',
    autocomplete: 'off',
    spellcheck: 'false',
    disabled: !adding,
  });
  name.value = u.name || '';
  const password = h('input', {
    name: 'password',
    type: 'password',
    minlength: '8',
    autocomplete: 'new-password',
    placeholder: adding ? t('Leave empty to generate one') : t('Leave empty to keep it'),
  });
  const callsign = h('input', { name: 'callsign', autocomplete: 'off' });
  callsign.value = u.callsign || '';
  const note = h('input', { name: 'note', autocomplete: 'off' });
  note.value = u.note || '';
  const team = choice(TEAMS, u.team);
  team.name = 'team';
  const role = choice(ROLES, u.teamRole);
  role.name = 'teamRole';
  const all = [...new Set([...groupNames, ...arr(u.out), ...arr(u.in)])];
  const receive = groupPicker(all, arr(u.out));
  const send = groupPicker(all, arr(u.in));
  const same = h('input', { type: 'checkbox', name: 'same', checked: sameSet(u.out, u.in) });
  const receiveField = field(t('Groups'), receive, t('Users see traffic from the groups they receive from.'));
  receiveField.classList.add('receive-field');
  const sendField = field(t('Sends to'), send, t('Groups that receive what this user sends.'));
  sendField.classList.add('send-field');
  const showSame = () => {
    receiveField.querySelector('.field-label').textContent = same.checked ? t('Groups') : t('Receives from');
    sendField.hidden = same.checked;
  };
  same.addEventListener('change', showSame);
  showSame();
  const admin = h('input', { type: 'checkbox', name: 'admin', checked: !!u.admin });
  const disabled = h('input', { type: 'checkbox', name: 'disabled', checked: !!u.disabled });

  const body = h(
    'div',
    { class: 'user-form' },
    h(
      'div',
      { class: 'pair' },
      field(t('User name'), name),
      field(t('Password'), password),
      field(t('Callsign'), callsign, t('Optional; pushed to the device at enrollment.')),
      field(t('Note'), note),
      field(t('Team color'), team),
      field(t('Role'), role),
    ),
    receiveField,
    check(t('Same groups for sending'), same),
    sendField,
    check(t('Administrator'), admin, t('Can open every page of this dashboard and change the server.')),
    adding ? null : check(t('Disabled'), disabled, t('Blocks sign-in and connections without deleting the user.')),
  );
  // What the form sends; sendGroups is the separate send list when adding,
  // or null when it equals the receive list.
  const value = () => {
    const rx = receive.value();
    const tx = same.checked ? rx : send.value();
    const b = {
      name: name.value.trim(),
      admin: admin.checked,
      callsign: callsign.value.trim(),
      team: team.value,
      teamRole: role.value,
      note: note.value,
    };
    if (password.value) b.password = password.value;
    if (adding) {
      b.groups = rx;
      return { body: b, sendGroups: sameSet(rx, tx) ? null : tx, receiveGroups: rx };
    }
    b.out = rx;
    b.in = tx;
    b.disabled = disabled.checked;
    return { body: b };
  };
  return { body, value };
}

const USERS_SHOWN = 200;

async function usersPage(el, ctx) {
  let users = [];
  let groupNames = [];
  const search = h('input', { type: 'search', name: 'filter', placeholder: t('Filter users'), autocomplete: 'off', spellcheck: 'false' });
  const filtered = () => {
    const q = search.value.trim().toLowerCase();
    return q ? users.filter((u) => u.hay.includes(q)) : users;
  };
  const more = h('span', { 'aria-hidden': 'true' }, '⋯');
  const columns = [
    {
      key: 'name',
      label: t('User'),
      render: (u) => [h('b', {}, u.name), u.callsign ? h('div', { class: 'faint' }, u.callsign) : null],
    },
    { key: 'role', label: t('Role'), render: roleCell, sortValue: (u) => (u.admin ? 0 : 1) },
    { key: 'groups', label: t('Groups'), render: groupsCell, sortable: false },
    { key: 'certs', label: t('Certificates'), render: (u) => String(validCerts(u).length), sortValue: (u) => validCerts(u).length },
    {
      key: 'online',
      label: t('Online'),
      render: (u) => (Number(u.online) > 0 ? tag(String(u.online), 'ok', true) : '0'),
      sortValue: (u) => Number(u.online) || 0,
    },
    {
      key: 'lastLogin',
      label: t('Last sign-in'),
      render: (u) => ago(u.lastLogin),
      // Newest first; never signed in last.
      sortValue: (u) => {
        const ms = Date.parse(u.lastLogin);
        return Number.isFinite(ms) && ms > Date.UTC(2000, 0, 1) ? -ms : '';
      },
    },
    {
      label: '',
      cls: 'actions',
      render: (u) =>
        h(
          'span',
          { style: { display: 'inline-flex', gap: '6px', alignItems: 'center', whiteSpace: 'nowrap' } },
          h('a', { class: 'btn btn-sm btn-ghost', href: '#/connect?' + query({ user: u.name }) }, t('Connect')),
          h('button', { type: 'button', class: 'btn btn-sm', onclick: () => editUser(u) }, t('Edit')),
          h('button', { type: 'button', class: 'btn btn-sm', 'aria-label': t('More'), title: t('More'), onclick: () => moreUser(u) }, more.cloneNode(true)),
        ),
    },
  ];
  // A page of rows at a time keeps a directory of thousands quick to draw
  // and to filter; the filter always searches every user.
  const tbl = table(columns, [], { sort: 'name', empty: t('No users'), onclick: (u) => editUser(u), limit: USERS_SHOWN });
  search.addEventListener('input', () => tbl.update(filtered()));

  const load = async () => {
    try {
      const [us, gs] = await Promise.all([get('/api/users'), get('/api/groups')]);
      users = arr(us).map((u) => ({ ...u, hay: haystack(u) }));
      groupNames = arr(gs).map((g) => g.name).filter((n) => typeof n === 'string');
    } catch (e) {
      users = [];
      fail(e);
    }
    tbl.update(filtered());
  };

  async function addUser() {
    const form = userForm(null, groupNames);
    let added = null;
    const ok = await modal(
      t('Add user'),
      form.body,
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Add user'),
          kind: 'primary',
          submit: true,
          run: async () => {
            const { body, sendGroups, receiveGroups } = form.value();
            const r = await post('/api/users', body);
            const made = (r && r.user && r.user.name) || body.name;
            let problem = '';
            // A new account gets one list for both directions; a separate
            // send list is set right after.
            if (sendGroups) {
              try {
                await put(path('/api/users', made), { in: sendGroups, out: receiveGroups });
              } catch (e) {
                problem = e.message;
              }
            }
            added = { name: made, password: (r && r.password) || '', problem };
          },
        },
      ],
      { wide: true },
    );
    if (!ok || !added) return;
    await load();
    const next = await modal(
      t('User {n} added', { n: added.name }),
      [
        added.problem ? h('div', { class: 'note note-bad' }, t('The user was added, but the send groups could not be set: {e}', { e: added.problem })) : null,
        added.password
          ? h('div', { class: 'note note-ok' }, h('b', {}, t('Password')), copyBox(added.password), h('p', { class: 'faint' }, t('Shown once. Give it to the user.')))
          : h('p', {}, t('The user can sign in with the password you set.')),
        h('p', {}, t('Next, connect their device with a QR code or a package.')),
      ],
      [
        { label: t('Close'), kind: 'ghost', value: false },
        { label: t('Connect a device'), kind: 'primary', value: 'connect' },
      ],
    );
    added.password = '';
    if (next === 'connect') ctx.go('connect?' + query({ user: added.name }));
  }

  async function editUser(u) {
    const form = userForm(u, groupNames);
    const ok = await modal(
      t('Edit {n}', { n: u.name }),
      form.body,
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Save'),
          kind: 'primary',
          submit: true,
          run: async () => {
            await put(path('/api/users', u.name), form.value().body);
          },
        },
      ],
      { wide: true },
    );
    if (ok !== true) return;
    toast(t('Saved'));
    await load();
  }

  async function moreUser(u) {
    // Runs one action of the dialog: its toast, then a fresh table.
    const act = async (button, fn) => {
      button.disabled = true;
      try {
        const message = await fn();
        if (message === undefined) return;
        toast(message);
        await load();
      } catch (e) {
        fail(e);
      } finally {
        button.disabled = false;
      }
    };
    const button = (label, kind, fn) => {
      const b = h('button', { type: 'button', class: ['btn', kind && 'btn-' + kind] }, label);
      b.addEventListener('click', () => act(b, fn));
      return b;
    };
    const certs = arr(u.certs)
      .slice()
      .sort((a, b) => (Date.parse(b.created) || 0) - (Date.parse(a.created) || 0));
    const certTable = certs.length
      ? table(
          [
            { label: t('Serial'), render: (c) => code(String(c.serial || '').slice(0, 16)) },
            { label: t('From'), render: (c) => c.source },
            { label: t('Issued'), render: (c) => day(c.created) },
            { label: t('Expires'), render: (c) => day(c.expires) },
            { label: t('State'), render: (c) => (c.revoked ? tag(t('Revoked'), 'bad') : tag(t('Valid'), 'ok')) },
            {
              label: '',
              render: (c) =>
                c.revoked
                  ? null
                  : button(t('Revoke'), 'sm', async () => {
                      await post(path('/api/certs', c.serial, 'revoke'), {});
                      return t('Certificate revoked');
                    }),
            },
          ],
          certs,
        )
      : h('p', { class: 'faint' }, t('No certificates issued.'));
    const body = [
      kv([
        [t('Created'), when(u.created)],
        [t('Email'), u.email || ''],
        [t('Two-step sign-in'), u.twoFactor ? methodName(u.twoFactor) : t('Off')],
        [t('Receives from'), groupList(u.out)],
        [t('Sends to'), groupList(u.in)],
      ]),
      h('h3', {}, t('Certificates')),
      certTable,
      row(
        button(t('Package'), '', async () => {
          download(packageURL(u.name, 'cert'));
        }),
        button(t('Revoke all certificates'), '', async () => {
          const yes = await confirmBox(
            t('Revoke all certificates of {n}?', { n: u.name }),
            t('Their devices are disconnected and need a new package or enrollment.'),
            t('Revoke all'),
          );
          if (!yes) return undefined;
          const r = await post(path('/api/users', u.name, 'revoke'), {});
          return t('{n} revoked', { n: Number(r && r.revoked) || 0 });
        }),
        u.twoFactor
          ? button(t('Turn off two-step sign-in'), '', async () => {
              await del(path('/api/users', u.name, '2fa'));
              return t('Two-step sign-in turned off');
            })
          : null,
        u.pending
          ? button(t('Approve'), 'primary', async () => {
              await post(path('/api/users', u.name, 'approve'), {});
              return t('Approved');
            })
          : null,
        button(t('Delete user'), 'danger', async () => {
          if (sameName(u.name, session.user)) {
            toast(t('You cannot delete your own account here.'), 'warn');
            return undefined;
          }
          const yes = await confirmBox(
            t('Delete {n}?', { n: u.name }),
            t('Their certificates are revoked and their devices disconnected. This cannot be undone.'),
            t('Delete'),
          );
          if (!yes) return undefined;
          const r = await del(path('/api/users', u.name));
          return t('Deleted; {n} certificates revoked', { n: Number(r && r.revoked) || 0 });
        }),
      ),
    ];
    await modal(u.name, body, [], { wide: true });
  }

  ctx.actions(h('button', { type: 'button', class: 'btn btn-primary', onclick: () => addUser() }, t('Add user')));
  el.append(h('div', { style: { margin: '0 0 12px', maxWidth: '360px' } }, search), tbl);
  await load();
  if (ctx.params.get('add') === '1') addUser();
}

// ----- Groups -----

async function groupsPage(el, ctx) {
  const tbl = table(
    [
      { key: 'name', label: t('Group'), render: (g) => h('b', {}, isAnon(g.name) ? `${t('Everyone')} (${g.name})` : g.name) },
      { key: 'description', label: t('Description') },
      { key: 'members', label: t('Users'), render: (g) => String(Number(g.members) || 0), sortValue: (g) => Number(g.members) || 0 },
      { key: 'created', label: t('Created'), render: (g) => day(g.created), sortValue: (g) => Date.parse(g.created) || '' },
      {
        label: '',
        render: (g) =>
          g.system
            ? tag(t('Built in'))
            : h(
                'button',
                {
                  type: 'button',
                  class: 'btn btn-sm btn-danger',
                  onclick: async () => {
                    const yes = await confirmBox(
                      t('Delete group {n}?', { n: g.name }),
                      t('Users lose this group. Devices already connected keep it until they reconnect.'),
                      t('Delete'),
                    );
                    if (!yes) return;
                    try {
                      await del(path('/api/groups', g.name));
                    } catch (e) {
                      return fail(e);
                    }
                    await load();
                  },
                },
                t('Delete'),
              ),
      },
    ],
    [],
    { sort: 'name', empty: t('No groups') },
  );
  const load = async () => {
    let list = [];
    try {
      list = arr(await get('/api/groups'));
    } catch (e) {
      fail(e);
    }
    tbl.update(list);
  };
  const addGroup = async () => {
    const name = h('input', { name: 'name', required: true, maxlength: '64', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false' });
    const description = h('input', { name: 'description', autocomplete: 'off' });
    const ok = await modal(t('Add group'), [field(t('Name'), name), field(t('Description'), description)], [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Add group'),
        kind: 'primary',
        submit: true,
        run: async () => {
          await post('/api/groups', { name: name.value.trim(), description: description.value });
        },
      },
    ]);
    if (ok === true) await load();
  };
  ctx.actions(h('button', { type: 'button', class: 'btn btn-primary', onclick: addGroup }, t('Add group')));
  el.append(
    h(
      'div',
      { class: 'note' },
      t('Groups are TAK channels. A user receives traffic from the groups they are in and sends to the groups in their send list. Everyone (__ANON__) is the group of anonymous and new users.'),
    ),
    tbl,
  );
  await load();
}

// ----- My account -----

const methodName = (m) => (m === 'totp' ? t('authenticator app') : t('email'));

function applyTheme(v) {
  if (v === 'light' || v === 'dark') document.documentElement.setAttribute('data-theme', v);
  else document.documentElement.removeAttribute('data-theme');
}

async function accountPage(el, ctx) {
  let acct = {};
  try {
    acct = (await get('/api/account')) || {};
  } catch (e) {
    fail(e);
  }

  const initial = session.initialPassword
    ? h(
        'div',
        { class: 'note note-warn initial-note' },
        h('b', {}, t('Change the generated password')),
        h('p', {}, t('This account still uses the password the installer generated.')),
      )
    : null;

  // Password
  const pwInput = (name, autocomplete, min) => h('input', { type: 'password', name, required: true, autocomplete, minlength: min ? '8' : null });
  const current = pwInput('current', 'current-password', false);
  const next = pwInput('new', 'new-password', true);
  const again = pwInput('repeat', 'new-password', true);
  const pwButton = h('button', { type: 'submit', class: 'btn btn-primary' }, t('Change password'));
  const pwForm = h(
    'form',
    {
      class: 'password-form',
      onsubmit: async (e) => {
        e.preventDefault();
        if (next.value !== again.value) return toast(t('The passwords do not match.'), 'bad');
        pwButton.disabled = true;
        try {
          await put('/api/me/password', { current: current.value, password: next.value });
          current.value = next.value = again.value = '';
          session.initialPassword = false;
          if (initial) initial.remove();
          toast(t('Password changed'));
        } catch (err) {
          fail(err);
        } finally {
          pwButton.disabled = false;
        }
      },
    },
    field(t('Current password'), current),
    field(t('New password'), next),
    field(t('Repeat it'), again),
    pwButton,
  );

  // Two-step sign-in
  const twoStep = h('div', {});
  const showCodes = (codes, method) => {
    acct.twoFactor = method;
    acct.recoveryCodes = codes.length;
    drawTwoStep();
    const list = codes.map(String);
    modal(
      t('Recovery codes'),
      [
        h('p', {}, t('Each code works once if you lose your phone. Keep them somewhere safe.')),
        h('ul', { class: 'recovery-codes', style: { columns: '2', fontFamily: 'var(--mono, monospace)' } }, list.map((c) => h('li', {}, code(c)))),
        h('button', { type: 'button', class: 'btn', onclick: () => copyText(list.join('\n')) }, t('Copy all')),
      ],
      [{ label: t('Done'), kind: 'primary', value: true }],
    );
  };
  const codeInput = () => h('input', { name: 'code', required: true, inputmode: 'numeric', autocomplete: 'one-time-code', spellcheck: 'false' });
  const enable = async (method, input) => {
    const r = await post('/api/account/2fa/enable', { method, code: input.value.trim() });
    const codes = arr(r && r.recoveryCodes);
    showCodes(codes, method);
  };
  const useApp = async () => {
    let r;
    try {
      r = await post('/api/account/2fa/totp', {});
    } catch (e) {
      return fail(e);
    }
    const input = codeInput();
    await modal(
      t('Authenticator app'),
      [
        h('p', {}, t('Scan this with an authenticator app, then enter the 6-digit code it shows.')),
        svgNode(r.qr),
        copyBox(r.secret || ''),
        field(t('Code'), input),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        { label: t('Turn on'), kind: 'primary', submit: true, run: () => enable('totp', input) },
      ],
    );
    r = null;
  };
  const useEmail = async () => {
    try {
      await post('/api/account/2fa/enable', { method: 'email' });
    } catch (e) {
      return fail(e);
    }
    const input = codeInput();
    await modal(
      t('Email codes'),
      [h('p', {}, t('We sent a code to {e}.', { e: acct.email || '' })), field(t('Code'), input)],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        { label: t('Turn on'), kind: 'primary', submit: true, run: () => enable('email', input) },
      ],
    );
  };
  const turnOff = async () => {
    const pw = h('input', { type: 'password', name: 'password', required: true, autocomplete: 'current-password' });
    const ok = await modal(
      t('Turn off two-step sign-in?'),
      [h('p', {}, t('Signing in will only need your password.')), field(t('Password'), pw)],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Turn off'),
          kind: 'danger',
          submit: true,
          run: async () => {
            await api('DELETE', '/api/account/2fa', { password: pw.value });
          },
        },
      ],
    );
    if (ok !== true) return;
    acct.twoFactor = '';
    acct.recoveryCodes = 0;
    drawTwoStep();
  };
  function drawTwoStep() {
    if (acct.twoFactor) {
      clear(
        twoStep,
        h('p', {}, tag(t('On'), 'ok'), ' ', t('Method: {m}', { m: methodName(acct.twoFactor) })),
        faint(t('{n} recovery codes left.', { n: Number(acct.recoveryCodes) || 0 })),
        h('button', { type: 'button', class: 'btn btn-danger', onclick: turnOff }, t('Turn off')),
      );
      return;
    }
    clear(
      twoStep,
      h('p', {}, t('Ask for a code from an authenticator app (or email) after the password.')),
      row(
        h('button', { type: 'button', class: 'btn btn-primary', onclick: useApp }, t('Use an authenticator app')),
        acct.emailEnabled === true && acct.email ? h('button', { type: 'button', class: 'btn', onclick: useEmail }, t('Use email codes')) : null,
      ),
    );
  }
  drawTwoStep();

  // Email
  const email = h('input', { type: 'email', name: 'email', autocomplete: 'email' });
  email.value = acct.email || '';
  const emailPw = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', placeholder: t('Your password') });
  const emailButton = h('button', { type: 'submit', class: 'btn btn-primary' }, t('Save email'));
  const emailForm = h(
    'form',
    {
      class: 'email-form',
      onsubmit: async (e) => {
        e.preventDefault();
        emailButton.disabled = true;
        try {
          const address = email.value.trim();
          await put('/api/account/email', { email: address, password: emailPw.value });
          acct.email = address;
          email.value = address;
          emailPw.value = '';
          toast(t('Saved'));
          drawTwoStep();
        } catch (err) {
          fail(err);
        } finally {
          emailButton.disabled = false;
        }
      },
    },
    field(t('Email'), email, t('Used for password resets and sign-in codes.')),
    field(t('Password'), emailPw),
    emailButton,
  );

  // Display
  const langSel = select(
    LANGS.map((l) => [l.code, l.name]),
    lang,
    (code) => {
      store('lang', code);
      location.reload();
    },
  );
  langSel.name = 'lang';
  const stored = store('theme');
  const themeSel = select(
    [
      ['', t('Follow the system')],
      ['dark', t('Dark')],
      ['light', t('Light')],
    ],
    stored === 'dark' || stored === 'light' ? stored : '',
    (v) => {
      store('theme', v || null);
      applyTheme(v);
    },
  );
  themeSel.name = 'theme';

  // API tokens
  const tokens = table(
    [
      { key: 'name', label: t('Name') },
      { key: 'user', label: t('User') },
      { key: 'kind', label: t('Kind') },
      { key: 'created', label: t('Created'), render: (k) => day(k.created) },
      { key: 'expires', label: t('Expires'), render: (k) => day(k.expires) || t('Never') },
      { key: 'lastUsed', label: t('Last used'), render: (k) => ago(k.lastUsed) },
      {
        label: '',
        render: (k) =>
          h(
            'button',
            {
              type: 'button',
              class: 'btn btn-sm btn-danger',
              onclick: async () => {
                try {
                  await del(path('/api/tokens', k.id));
                } catch (e) {
                  return fail(e);
                }
                await loadTokens();
              },
            },
            t('Revoke'),
          ),
      },
    ],
    [],
    { empty: t('No API tokens'), emptyText: t('Tokens let scripts and other software use the REST API.') },
  );
  const loadTokens = async () => {
    try {
      tokens.update(arr(await get('/api/tokens')));
    } catch (e) {
      fail(e);
      tokens.update([]);
    }
  };
  const newToken = async () => {
    const name = h('input', { name: 'name', required: true, autocomplete: 'off' });
    const days = h('input', { name: 'days', type: 'number', min: '0', step: '1', value: '365' });
    let made = '';
    const ok = await modal(t('New API token'), [field(t('Name'), name), field(t('Valid for (days, 0 = never expires)'), days)], [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Create'),
        kind: 'primary',
        submit: true,
        run: async () => {
          const n = parseInt(days.value, 10);
          const r = await post('/api/tokens', { name: name.value.trim(), days: Number.isFinite(n) ? n : 0 });
          made = (r && r.token) || '';
        },
      },
    ]);
    if (ok !== true) return;
    await loadTokens();
    await modal(
      t('Token created'),
      [h('p', {}, t('Copy it now. It is not shown again.')), copyBox(made), h('p', { class: 'faint' }, t('Send it as Authorization: Bearer TOKEN.'))],
      [{ label: t('Done'), kind: 'primary', value: true }],
    );
    made = '';
  };

  const signedIn = kv([
    [t('User'), session.user],
    [t('Role'), session.admin ? t('Administrator') : t('User')],
    [t('Groups'), arr(session.groups).join(', ')],
  ]);

  el.append(
    initial,
    h(
      'div',
      { class: 'grid g2' },
      named('password', card(t('Password'), pwForm)),
      named('two-step', card(t('Two-step sign-in'), twoStep)),
      named('email', card(t('Email'), emailForm)),
      named('display', card(t('Display'), [field(t('Language'), langSel), field(t('Theme'), themeSel)])),
    ),
    named(
      'tokens',
      card(t('API tokens'), tokens, { actions: h('button', { type: 'button', class: 'btn btn-sm', onclick: newToken }, t('New token')) }),
    ),
    named('me', card(t('Signed in as'), signedIn)),
  );
  await loadTokens();
  showCard(el, ctx);
}

// ----- the page records -----

export const PAGES = {
  connect: {
    title: N_('Connect a device'),
    icon: 'connect',
    group: 'people',
    search: [
      { label: N_('QR code'), query: 'card=atak' },
      { label: N_('Connection package'), query: 'card=packages' },
      { label: N_('Truststore'), query: 'card=manual' },
    ],
    render: connectPage,
  },
  users: {
    title: N_('Users'),
    icon: 'users',
    group: 'people',
    admin: true,
    search: [{ label: N_('Add user'), query: 'add=1' }, { label: N_('Revoke certificate') }],
    render: usersPage,
  },
  groups: {
    title: N_('Groups'),
    icon: 'groups',
    group: 'people',
    admin: true,
    render: groupsPage,
  },
  account: {
    title: N_('My account'),
    icon: 'account',
    group: 'people',
    search: [
      { label: N_('Change password'), query: 'card=password' },
      { label: N_('Two-step sign-in'), query: 'card=two-step' },
      { label: N_('API tokens'), query: 'card=tokens' },
      { label: N_('Language'), query: 'card=display' },
    ],
    render: accountPage,
  },
};
