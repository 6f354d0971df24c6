// The Network pages: server links (outgoing links, link codes), federation
// (accepting TAK federation, its settings, the trusted authorities and the
// federation hub policy with its tokens) and cluster.
//
// Every save reads the server's copy again right before it and applies only
// the one change made here (a link by name, an authority by fingerprint, a
// hub policy edit against the policy it was made on), so that a change made
// elsewhere since the page was drawn is never reverted.
//
// Pure parts, exported so that tests run them in the page:
//   stateTag, kindOf, withScheme, portProblem, parseTrustedCAs, parseRules,
//   formatRules, parseGroupSets, formatGroupSets, normFingerprint,
//   policyWithoutTokens, samePolicy, linksTable, policyTables
import {
  N_,
  ago,
  card,
  check,
  clear,
  confirmBox,
  copyBox,
  copyText,
  del,
  emptyState,
  fail,
  field,
  get,
  groupPicker,
  h,
  icon,
  kv,
  lang,
  modal,
  path,
  post,
  put,
  t,
  table,
  tag,
  toast,
  when,
} from './core.js';

const EVERY = 10000;

// ----- shared rules -----

// The toast after a settings update.
function savedNote(answer) {
  if (answer && answer.restartRequired) toast(t('Saved. Restart the server to apply.'), 'warn');
  else toast(t('Saved'));
}

const OK_STATES = new Set(['connected', 'up', 'listening']);

// The state tag: green for a working state, red with an error, amber else.
export function stateTag(state, error) {
  const s = String(state || '');
  const kind = OK_STATES.has(s) ? 'ok' : error ? 'bad' : 'warn';
  const el = tag(s ? t(s) : t('unknown'), kind, true);
  if (error) el.title = String(error);
  return el;
}

// The state texts a link, a federate or a cluster node may report, so that
// stateTag finds their translations.
N_('connected');
N_('connecting');
N_('starting');
N_('sending');
N_('waiting');
N_('listening');
N_('up');
N_('down');
N_('disconnected');
N_('failed');
N_('stopped');

// Numbers with the language's grouping; one formatter per drawing, since
// Number.toLocaleString builds one for every call.
function numbers() {
  const f = new Intl.NumberFormat(lang === 'en' ? undefined : lang);
  return (n) => f.format(Number(n || 0));
}

const arr = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (v === undefined || v === null ? '' : String(v));
const clone = (v) => JSON.parse(JSON.stringify(v ?? null));

// The group names of GET /api/groups; a failure gives none.
async function groupNames() {
  try {
    return arr(await get('/api/groups'))
      .map((g) => str(g && g.name))
      .filter(Boolean);
  } catch (e) {
    return [];
  }
}

// A number field's value: empty gives fallback.
function numberOf(input, fallback = 0) {
  const s = String(input.value).trim();
  if (!s) return fallback;
  const n = Number(s);
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
}

function textArea(value, attrs = {}) {
  const el = h('textarea', { rows: 4, spellcheck: 'false', ...attrs });
  el.value = str(value);
  return el;
}

function input(value, attrs = {}) {
  const el = h('input', { type: 'text', ...attrs });
  el.value = str(value);
  return el;
}

function box(checked) {
  return h('input', { type: 'checkbox', checked: !!checked });
}

function select(options, value) {
  const el = h(
    'select',
    {},
    options.map(([v, label]) => h('option', { value: v }, label)),
  );
  el.value = str(value);
  if (el.selectedIndex < 0 && options.length) el.value = options[0][0];
  return el;
}

const code = (text) => (text ? h('code', {}, str(text)) : '');
const bold = (text) => h('b', {}, str(text));
const iconButton = (name, label, onclick) =>
  h('button', { type: 'button', class: 'icon-btn', title: label, 'aria-label': label, onclick }, icon(name));
const button = (label, onclick, kind) =>
  h('button', { type: 'button', class: ['btn', 'btn-sm', kind && 'btn-' + kind], onclick }, label);
const rowActions = (...els) => h('div', { class: 'set-actions' }, els);

// A dialog that shows a secret once: a warning note, the secret in a
// read-only text area and Copy. The secret leaves the document when the
// dialog closes; it is never stored or logged.
async function secretDialog(title, warning, secret, extra, rows = 4) {
  const area = h('textarea', { rows, readonly: true, spellcheck: 'false', class: 'secret' });
  area.value = secret;
  const body = [h('div', { class: 'note note-warn' }, warning), area, extra || null];
  await modal(
    title,
    body,
    [
      { label: t('Copy'), kind: 'ghost', run: () => (copyText(area.value, area), false) },
      { label: t('Done'), kind: 'primary', submit: true, value: true },
    ],
    { wide: true },
  );
  area.value = '';
}

// ----- server links -----

// Link kinds: value, label and example address.
export const KINDS = [
  ['tls', N_('TLS (TAK Server, OpenTAKServer, FreeTAKServer, another KELB TAK)'), 'tls://host:8089'],
  ['tcp', N_('TCP (trusted networks only)'), 'tcp://host:8087'],
  ['ws', N_('WebSocket (PELTORAN relays, browser software)'), 'wss://host/'],
  ['udp', N_('UDP (radios, mesh gateways)'), 'udp://host:4242'],
  ['fed', N_('Federation version 1 (TAK Server)'), 'fed://host:9000'],
  ['fed2', N_('Federation version 2 (TAK Server, gRPC)'), 'fed2://host:9001'],
];

const SCHEME = /^([a-z0-9]+):\/\//i;

// The kind an address names by its scheme: a listed one, "wss" for ws,
// anything else tls.
export function kindOf(address) {
  const m = SCHEME.exec(String(address || '').trim());
  const s = m ? m[1].toLowerCase() : '';
  if (KINDS.some(([v]) => v === s)) return s;
  if (s === 'wss') return 'ws';
  return 'tls';
}

// The address with the kind's scheme in front when it has none.
export function withScheme(address, kind) {
  const a = String(address || '').trim();
  return SCHEME.test(a) ? a : kind + '://' + a;
}

// A problem text when the address's port is not 1 to 65535, else ''.
export function portProblem(address) {
  const rest = String(address || '').replace(SCHEME, '');
  let host = rest.split(/[/?#]/)[0];
  host = host.slice(host.lastIndexOf('@') + 1);
  const m = /^(?:\[[^\]]*\]|[^:]*):(\d*)$/.exec(host);
  if (!m) return '';
  const port = Number(m[1]);
  if (m[1] === '' || port < 1 || port > 65535) return t('The port of the address must be between 1 and 65535.');
  return '';
}

const DIRECTIONS = [
  ['both', N_('Both ways')],
  ['out', N_('Send only')],
  ['in', N_('Receive only')],
];

function directionLabel(d) {
  if (d === 'in') return t('Receive only');
  if (d === 'out') return t('Send only');
  return t('Both ways');
}

// The links table: peers of the configuration, statuses by name.
// on: { toggle(p), edit(p), remove(p) }.
export function linksTable(peers, statuses, on) {
  const num = numbers();
  const byName = new Map(arr(statuses).map((s) => [str(s && s.name), s]));
  const rows = arr(peers)
    .slice()
    .sort((a, b) => str(a.name).localeCompare(str(b.name)));
  const stateOf = (p) => {
    if (p.enabled === false) return tag(t('Off'));
    const s = byName.get(str(p.name));
    if (!s) return tag(t('Starting'), 'warn', true);
    const err = str(s.error);
    return h(
      'div',
      {},
      stateTag(s.state, err),
      err ? h('div', { class: 'faint link-error', style: { maxWidth: '260px', whiteSpace: 'normal', overflowWrap: 'anywhere' } }, err) : null,
    );
  };
  return table(
    [
      { key: 'name', label: t('Name'), render: (p) => bold(p.name) },
      {
        key: 'url',
        label: t('Other side'),
        sortable: false,
        render: (p) => {
          const s = byName.get(str(p.name));
          return code(s && s.url ? s.url : p.url);
        },
      },
      { key: 'direction', label: t('Direction'), render: (p) => directionLabel(p.direction), sortValue: (p) => directionLabel(p.direction) },
      { key: 'groups', label: t('Groups'), sortable: false, render: (p) => arr(p.groups).join(', ') },
      { key: 'state', label: t('State'), sortable: false, render: stateOf },
      {
        key: 'contacts',
        label: t('Contacts'),
        sortValue: (p) => byName.get(str(p.name))?.contacts,
        render: (p) => {
          const s = byName.get(str(p.name));
          return s ? num(s.contacts) : '';
        },
      },
      {
        key: '',
        label: '',
        cls: 'actions',
        render: (p) =>
          rowActions(
            button(p.enabled === false ? t('Turn on') : t('Turn off'), () => on.toggle(p)),
            button(t('Edit'), () => on.edit(p)),
            iconButton('trash', t('Delete'), () => on.remove(p)),
          ),
      },
    ],
    rows,
    { empty: t('No server links'), emptyText: t('Link to other TAK servers, PELTORAN relays, radios and mesh gateways.') },
  );
}

// Saves the peers list after applying change(list) to a fresh read of it;
// change returns false to send nothing.
async function savePeers(change) {
  const cfg = await get('/api/settings');
  const list = arr(cfg && cfg.peers).map((p) => ({ ...p }));
  if (change(list) === false) return false;
  const answer = await put('/api/settings', { peers: list });
  savedNote(answer);
  return true;
}

async function linkForm(old, groups) {
  const editing = !!old;
  const p = old || { enabled: true, direction: 'both', groups: [] };
  const name = input(p.name, { required: true, readonly: editing, autocomplete: 'off' });
  const kind = select(
    KINDS.map(([v, label]) => [v, t(label)]),
    kindOf(p.url),
  );
  const address = input(p.url, { required: true, autocomplete: 'off', spellcheck: 'false' });
  const placeholder = () => {
    const k = KINDS.find(([v]) => v === kind.value);
    address.placeholder = k ? k[2] : '';
  };
  placeholder();
  kind.addEventListener('change', placeholder);
  const direction = select(
    DIRECTIONS.map(([v, l]) => [v, t(l)]),
    p.direction === 'in' || p.direction === 'out' ? p.direction : 'both',
  );
  const area = input(p.area, { placeholder: t('south,west,north,east (optional)') });
  const picker = groupPicker(groups, arr(p.groups));
  const username = input(p.username, { autocomplete: 'off' });
  const password = h('input', { type: 'password', autocomplete: 'new-password' });
  password.value = str(p.password);
  const certFile = input(p.certFile, { placeholder: '/var/lib/kelb-tak/links/client.p12' });
  const certPassword = h('input', { type: 'password', autocomplete: 'new-password' });
  certPassword.value = str(p.certPassword);
  const trustFile = input(p.trustFile, { placeholder: '/var/lib/kelb-tak/links/ca.pem' });
  const insecure = box(p.insecure);
  const noPresence = box(p.noPresence);
  const body = [
    h('div', { class: 'pair' }, field(t('Name'), name), field(t('Kind'), kind)),
    field(t('Address'), address, t('The scheme picks the protocol: tls://, tcp://, ws://, wss://, udp://, fed://, fed2://')),
    h('div', { class: 'pair' }, field(t('Direction'), direction), field(t('Only inside this area'), area)),
    field(t('Groups shared'), picker, t('Leave all unticked to share every group.')),
    h('div', { class: 'pair' }, field(t('User name'), username), field(t('Password'), password)),
    h(
      'div',
      { class: 'pair' },
      field(t('Client certificate (.p12 path on this server)'), certFile),
      field(t('Certificate password'), certPassword),
    ),
    field(t('Trusted CA (.pem or .p12 path)'), trustFile),
    check(t("Do not check the other side's certificate"), insecure, t('Only for testing.')),
    check(t('Do not share who is connected here'), noPresence),
  ];
  const save = async () => {
    const url = withScheme(address.value, kind.value);
    const problem = portProblem(url);
    if (problem) throw new Error(problem);
    const n = editing ? p.name : name.value.trim();
    let clash = false;
    const saved = await savePeers((list) => {
      const i = list.findIndex((x) => str(x.name) === n);
      if (!editing && i >= 0) {
        clash = true;
        return false;
      }
      const base = i >= 0 ? list[i] : p;
      const rec = {
        ...base,
        name: n,
        url,
        direction: direction.value,
        groups: picker.value(),
        username: username.value.trim(),
        password: password.value,
        certFile: certFile.value.trim(),
        certPassword: certPassword.value,
        trustFile: trustFile.value.trim(),
        area: area.value.trim(),
        insecure: insecure.checked,
        noPresence: noPresence.checked,
        enabled: base.enabled !== false,
      };
      if (i >= 0) list[i] = rec;
      else list.push(rec);
    });
    if (clash) throw new Error(t('A link with that name already exists'));
    return saved;
  };
  return modal(
    editing ? t('Edit {n}', { n: p.name }) : t('Add link'),
    body,
    [
      { label: t('Cancel'), kind: 'ghost', value: false },
      { label: t('Save'), kind: 'primary', submit: true, run: save },
    ],
    { wide: true },
  );
}

async function createCode(groups) {
  const name = input('', { required: true, placeholder: 'field-team', autocomplete: 'off' });
  const picker = groupPicker(groups, []);
  let answer = null;
  const made = await modal(
    t('Create a link code'),
    [
      h('p', {}, t('The other server uses this code to connect here. It carries the address, a client certificate and the CA, so the link is encrypted and trusted both ways.')),
      field(t('Name for the other server'), name),
      field(t('Groups shared'), picker, t('Leave all unticked to share every group.')),
    ],
    [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Create'),
        kind: 'primary',
        submit: true,
        run: async () => {
          answer = await post('/api/links/invite', { name: name.value.trim(), groups: picker.value() });
        },
      },
    ],
  );
  if (made !== true || !answer) return false;
  const { code: secret, expires, user } = answer;
  answer = null;
  await secretDialog(
    t('Link code'),
    t('Send it privately. Anyone with the code can link to this server until {d}.', { d: when(expires) || str(expires) }),
    str(secret),
    h('p', { class: 'faint' }, t('To cut the link later, delete the user {u}.', { u: str(user) })),
    6,
  );
  return true;
}

async function useCode(groups) {
  const area = h('textarea', { rows: 6, required: true, spellcheck: 'false', placeholder: 'kelb-tak-link:…' });
  const name = input('', { placeholder: t('Optional'), autocomplete: 'off' });
  const picker = groupPicker(groups, []);
  const v = await modal(
    t('Use a link code'),
    [field(t('Link code'), area), field(t('Name'), name), field(t('Groups shared'), picker, t('Leave all unticked to share every group.'))],
    [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Link'),
        kind: 'primary',
        submit: true,
        run: async () => {
          const r = await post('/api/links/join', { code: area.value.trim(), name: name.value.trim(), groups: picker.value() });
          toast(t('Linked to {u}', { u: str(r && r.url) }));
        },
      },
    ],
    { wide: true },
  );
  area.value = '';
  return v === true;
}

function linksPage(el, ctx) {
  let alive = true;
  let timer = null;
  let groups = null;
  const allGroups = async () => (groups ??= await groupNames());
  // The page stays empty until the first load has worked.
  const load = async (quiet) => {
    try {
      const [cfg, statuses] = await Promise.all([get('/api/settings'), get('/api/peers')]);
      if (!alive) return;
      clear(
        el,
        h('p', { class: 'note' }, t('Every link carries traffic both ways, with loop protection. To link two KELB TAK servers, create a link code on one and use it on the other.')),
        card('', linksTable(arr(cfg && cfg.peers), arr(statuses), handlers), { flush: true }),
      );
    } catch (e) {
      if (!quiet && alive) fail(e);
    }
  };
  const after = (p) =>
    p.then(
      (changed) => changed && load(true),
      (e) => fail(e),
    );
  const handlers = {
    toggle: (p) =>
      after(
        savePeers((list) => {
          const x = list.find((q) => str(q.name) === str(p.name));
          if (!x) return false;
          x.enabled = x.enabled === false;
        }),
      ),
    edit: async (p) => after(linkForm(p, await allGroups())),
    remove: async (p) => {
      const yes = await confirmBox(t('Delete link {n}?', { n: p.name }), t('The connection closes right away.'));
      if (!yes) return;
      after(
        savePeers((list) => {
          const i = list.findIndex((q) => str(q.name) === str(p.name));
          if (i < 0) return false;
          list.splice(i, 1);
        }),
      );
    },
  };
  const actions = {
    join: async () => after(useCode(await allGroups())),
    invite: async () => after(createCode(await allGroups())),
    add: async () => after(linkForm(null, await allGroups())),
  };
  ctx.actions(
    h('button', { type: 'button', class: 'btn', onclick: actions.join }, t('Use a link code')),
    h('button', { type: 'button', class: 'btn', onclick: actions.invite }, t('Create a link code')),
    h('button', { type: 'button', class: 'btn btn-primary', onclick: actions.add }, icon('plus'), t('Add link')),
  );
  load(false).then(() => {
    const wanted = ctx.params.get('do');
    if (alive && Object.hasOwn(actions, wanted)) actions[wanted]();
  });
  timer = setInterval(() => load(true), EVERY);
  return () => {
    alive = false;
    clearInterval(timer);
  };
}

// ----- federation: settings -----

// Fingerprints compare without ":", white space and "-", in lower case.
export function normFingerprint(fp) {
  return String(fp || '')
    .replace(/[:\s-]/g, '')
    .toLowerCase();
}

const BEGIN = /^-----BEGIN CERTIFICATE-----$/;
const END = /^-----END CERTIFICATE-----$/;

// The trusted-CA entries of the text area: every PEM certificate block, and
// a line of one word outside the blocks that names a file (it holds a
// character that base64 text never has). Any other text outside the blocks,
// or a block without its end, is refused with an error naming the line.
export function parseTrustedCAs(text) {
  const lines = String(text || '').replace(/\r\n?/g, '\n').split('\n');
  const out = [];
  let block = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (block) {
      block.push(line);
      if (END.test(line)) {
        out.push(block.filter(Boolean).join('\n'));
        block = null;
      }
      continue;
    }
    if (!line) continue;
    if (BEGIN.test(line)) {
      block = [line];
      continue;
    }
    if (/^\S+$/.test(line) && /[^A-Za-z0-9+/=]/.test(line) && !line.startsWith('-----')) {
      out.push(line);
      continue;
    }
    throw new Error(t('Trusted certificate authorities, line {n}: neither a PEM certificate nor a file path: {l}', { n: i + 1, l: line.slice(0, 80) }));
  }
  if (block) throw new Error(t('Trusted certificate authorities: the certificate that begins on line {n} has no END CERTIFICATE line.', { n: lines.length - block.length + 1 }));
  return out;
}

// The routing rules of the text area, one "from,to,types" per line; a line
// without both names is refused.
export function parseRules(text) {
  const out = [];
  const lines = String(text || '').split(/\r?\n/);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) continue;
    const parts = line.split(',');
    const from = (parts[0] || '').trim();
    const to = (parts[1] || '').trim();
    if (parts.length < 3 || !from || !to) {
      throw new Error(t('Routing rules, line {n}: write it as from,to,types: {l}', { n: i + 1, l: line.slice(0, 80) }));
    }
    const types = parts
      .slice(2)
      .join(' ')
      .split(/\s+/)
      .filter(Boolean);
    out.push({ from, to, types });
  }
  return out;
}

export function formatRules(rules) {
  return arr(rules)
    .map((r) => `${str(r.from)},${str(r.to)},${arr(r.types).join(' ')}`)
    .join('\n');
}

function settingsCard(cfg, groups, reload) {
  const fed = cfg.federation || {};
  const ports = cfg.ports || {};
  const hub = cfg.federationHub || {};
  const token = fed.tokenAuth || {};
  const filter = fed.fileFilter || {};
  const dt = fed.disruptionTolerance || {};
  const portField = (v, placeholder) => {
    const el = h('input', { type: 'number', min: 0, max: 65535, step: 1, placeholder });
    el.value = Number(v) > 0 ? String(v) : '';
    return el;
  };
  const c = {
    enabled: box(fed.enabled),
    port: portField(ports.federation, '9000'),
    portV2: portField(ports.federationV2, '9001'),
    maxHops: h('input', { type: 'number', min: 1, max: 16, step: 1 }),
    groups: groupPicker(groups, arr(fed.groups)),
    trusted: textArea(arr(fed.trustedCAs).join('\n'), { rows: 6, class: 'code' }),
    noMissions: box(fed.disableMissionFederation),
    allowDelete: box(fed.allowFederatedDelete),
    noFeeds: box(fed.disableDataFeedFederation),
    caDownload: box(fed.caDownload),
    httpsPort: portField(fed.httpsPort, '8444'),
    tokenOn: box(token.enabled),
    tokenPort: portField(token.port, '9002'),
    noCert: box(token.allowWithoutTlsCertificate),
    filterOn: box(filter.enabled),
    extensions: input(arr(filter.extensions).join(', '), { placeholder: 'pref' }),
    dtOn: box(dt.enabled),
    recency: h('input', { type: 'number', min: 0, step: 1, placeholder: '43200' }),
    unlimited: box(dt.unlimited),
    hubOn: box(hub.enabled),
    brokerOnly: box(hub.brokerOnly),
    rules: textArea(formatRules(hub.rules), { rows: 4, class: 'code' }),
  };
  c.maxHops.value = Number(fed.maxHops) > 0 ? String(fed.maxHops) : '4';
  c.recency.value = Number(dt.recencySeconds) > 0 ? String(dt.recencySeconds) : '';
  const saveButton = h('button', { type: 'submit', class: 'btn btn-primary' }, t('Save federation settings'));
  const save = async () => {
    const trustedCAs = parseTrustedCAs(c.trusted.value);
    const rules = parseRules(c.rules.value);
    const maxHops = numberOf(c.maxHops, 4) || 4;
    const body = {
      federation: {
        enabled: c.enabled.checked,
        groups: c.groups.value(),
        maxHops,
        disableMissionFederation: c.noMissions.checked,
        allowFederatedDelete: c.allowDelete.checked,
        trustedCAs,
        disableDataFeedFederation: c.noFeeds.checked,
        caDownload: c.caDownload.checked,
        httpsPort: numberOf(c.httpsPort),
        tokenAuth: { enabled: c.tokenOn.checked, port: numberOf(c.tokenPort), allowWithoutTlsCertificate: c.noCert.checked },
        fileFilter: {
          enabled: c.filterOn.checked,
          extensions: c.extensions.value
            .split(',')
            .map((x) => x.trim().replace(/^\./, ''))
            .filter(Boolean),
        },
        disruptionTolerance: { enabled: c.dtOn.checked, recencySeconds: numberOf(c.recency), unlimited: c.unlimited.checked },
      },
      ports: { federation: numberOf(c.port), federationV2: numberOf(c.portV2) },
      federationHub: { enabled: c.hubOn.checked, brokerOnly: c.brokerOnly.checked, rules },
    };
    const answer = await put('/api/settings', body);
    savedNote(answer);
    reload();
  };
  const form = h(
    'form',
    {
      class: 'fed-settings',
      onsubmit: async (e) => {
        e.preventDefault();
        saveButton.disabled = true;
        try {
          await save();
        } catch (err) {
          fail(err);
        } finally {
          saveButton.disabled = false;
        }
      },
    },
    check(t('Accept federation from TAK Server'), c.enabled, t('Other TAK servers connect in with their certificates. Outbound federation is added under Server links.')),
    h('div', { class: 'pair' }, field(t('Version 1 port'), c.port), field(t('Version 2 port (gRPC)'), c.portV2)),
    field(t('Max hops'), c.maxHops),
    field(t('Groups shared with federates'), c.groups),
    field(t('Trusted certificate authorities of federates'), c.trusted, t('Paste the CA certificates (PEM) of the servers allowed to federate.')),
    check(t('Do not share missions'), c.noMissions),
    check(t('Allow federates to delete items here'), c.allowDelete),
    check(t('Do not share data feeds'), c.noFeeds),
    check(t("Let federates download this server's CA certificate"), c.caDownload),
    field(t('Package port'), c.httpsPort, t('Federation v1 servers send data packages to this HTTPS port.')),
    h('hr', {}),
    check(t('Accept federates that sign in with a token instead of mutual TLS'), c.tokenOn),
    field(t('Token port'), c.tokenPort),
    check(t('Issue tokens without a TLS client certificate'), c.noCert, t('For networks that inspect TLS traffic. The certificate is sent in the request instead.')),
    check(t('Do not share files with these extensions'), c.filterOn),
    field(t('Blocked extensions'), c.extensions, t('Comma separated, without the dot.')),
    check(t("Send missions' recent changes to federates that reconnect"), c.dtOn),
    field(t('Catch-up window (seconds)'), c.recency),
    check(t('Send everything that changed while the federate was away'), c.unlimited),
    h('hr', {}),
    check(t('Federation hub'), c.hubOn, t('Pass traffic between links and federates according to the rules below.')),
    check(t('Hub only'), c.brokerOnly, t('Do not deliver hub traffic to devices on this server.')),
    field(
      t('Routing rules'),
      c.rules,
      t('One per line: from,to,types (names of links or federates, * for any; types are CoT prefixes separated by spaces).'),
    ),
    h('div', { class: 'set-actions' }, saveButton),
  );
  return card(t('Settings'), form);
}

function federatesCard(status) {
  const num = numbers();
  const sub = status.enabled ? t('listening on {a} and {b}', { a: str(status.port), b: str(status.portV2) }) : t('off');
  return card(
    t('Connected federates'),
    table(
      [
        { key: 'name', label: t('Name'), render: (r) => bold(r.name) },
        { key: 'remote', label: t('Address'), render: (r) => code(r.remote) },
        { key: 'direction', label: t('Direction') },
        { key: 'version', label: t('Version') },
        { key: 'contacts', label: t('Contacts'), render: (r) => num(r.contacts) },
        { key: 'rx', label: t('In / out'), render: (r) => `${num(r.rx)} / ${num(r.tx)}` },
        { key: 'since', label: t('Since'), render: (r) => ago(r.since) },
      ],
      arr(status.federates),
      { sort: 'name', empty: t('No federates connected') },
    ),
    { sub, flush: true },
  );
}

// ----- federation: trusted authorities -----

async function caForm(cert, entry, groups, reload) {
  const e = entry || {};
  const name = input(e.name);
  const inbound = groupPicker(groups, arr(e.inboundGroups));
  const outbound = groupPicker(groups, arr(e.outboundGroups));
  const hops = h('input', { type: 'number', min: 0, step: 1, placeholder: t('Default') });
  hops.value = Number(e.maxHops) > 0 ? String(e.maxHops) : '';
  const days = h('input', { type: 'number', min: 0, step: 1, placeholder: t('Never expires') });
  days.value = Number(e.tokenAuthDays) > 0 ? String(e.tokenAuthDays) : '';
  const allow = box(e.allowTokenAuth);
  const hint = t('Leave all unticked to use the groups shared with federates.');
  const fp = normFingerprint(cert.fingerprint);
  const v = await modal(
    t('Federation CA'),
    [
      h('p', {}, code(cert.subjectDn)),
      field(t('Name'), name),
      field(t('Groups for traffic from these federates'), inbound, hint),
      field(t('Groups shared with these federates'), outbound, hint),
      h('div', { class: 'pair' }, field(t('Max hops'), hops), field(t('Token valid for (days)'), days)),
      check(t('Federates with this CA may get a token and connect without mutual TLS'), allow),
    ],
    [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Save'),
        kind: 'primary',
        submit: true,
        run: async () => {
          const cfg = await get('/api/settings');
          const list = arr(cfg && cfg.federation && cfg.federation.federateCAs).map((x) => ({ ...x }));
          const i = list.findIndex((x) => normFingerprint(x.fingerprint) === fp);
          const rec = {
            ...(i >= 0 ? list[i] : {}),
            fingerprint: fp,
            name: name.value.trim(),
            inboundGroups: inbound.value(),
            outboundGroups: outbound.value(),
            maxHops: numberOf(hops),
            allowTokenAuth: allow.checked,
            tokenAuthDays: numberOf(days),
          };
          if (i >= 0) list[i] = rec;
          else list.push(rec);
          savedNote(await put('/api/settings', { federation: { federateCAs: list } }));
        },
      },
    ],
    { wide: true },
  );
  if (v === true) reload();
}

function casCard(certs, cfg, groups, reload) {
  const entries = arr(cfg.federation && cfg.federation.federateCAs);
  const entryOf = (c) => entries.find((e) => normFingerprint(e.fingerprint) === normFingerprint(c.fingerprint));
  const nameOf = (c) => str(entryOf(c)?.name) || str(c.subjectDn);
  return card(
    t('Federation certificate authorities'),
    table(
      [
        { key: 'name', label: t('Name'), sortValue: nameOf, render: (c) => bold(nameOf(c)) },
        { key: 'fingerprint', label: t('Fingerprint'), render: (c) => code(str(c.fingerprint).slice(0, 23) + '…') },
        { key: 'groups', label: t('Groups'), sortable: false, render: (c) => arr(entryOf(c)?.inboundGroups).join(', ') },
        { key: 'token', label: t('Token sign-in'), sortable: false, render: (c) => (entryOf(c)?.allowTokenAuth ? t('Yes') : t('No')) },
        { key: 'notAfter', label: t('Valid until'), render: (c) => when(c.notAfter) },
        { key: '', label: '', cls: 'actions', render: (c) => rowActions(button(t('Edit'), () => caForm(c, entryOf(c), groups, reload))) },
      ],
      certs,
      {
        sort: 'name',
        empty: t('No trusted federation CAs'),
        emptyText: t('Paste the CA certificates (PEM) of the servers allowed to federate under Settings above.'),
      },
    ),
    { flush: true },
  );
}

// ----- federation: hub policy -----

export const NODE_TYPES = [
  ['ca', N_('CA group')],
  ['token', N_('Token group')],
  ['outgoing', N_('Outgoing connection')],
  ['federate', N_('Single federate')],
];

export const FILTERS = [
  ['', N_('Allow all messages')],
  ['allowed', N_('Allowed groups')],
  ['disallowed', N_('Disallowed groups')],
  ['both', N_('Allowed and disallowed groups')],
];

const labelIn = (table, v) => {
  const x = table.find(([k]) => k === v);
  return x ? t(x[1]) : str(v);
};

// The policy as it is sent: every node without its tokens, which the
// server keeps.
export function policyWithoutTokens(policy) {
  const p = clone(policy) || {};
  p.nodes = arr(p.nodes).map((n) => {
    const { tokens, ...rest } = n || {};
    return rest;
  });
  p.edges = arr(p.edges);
  if (!p.groupSets || typeof p.groupSets !== 'object') p.groupSets = {};
  return p;
}

function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = canonical(v[k]);
    return out;
  }
  return v;
}

// Whether two policies are the same, their tokens left out.
export function samePolicy(a, b) {
  return JSON.stringify(canonical(policyWithoutTokens(a))) === JSON.stringify(canonical(policyWithoutTokens(b)));
}

// Group sets as text: one "name: group, group" per line.
export function formatGroupSets(sets) {
  return Object.entries(sets || {})
    .map(([k, v]) => `${k}: ${arr(v).join(', ')}`)
    .join('\n');
}

// Lines whose first ":" has a name before it become sets; others are
// skipped.
export function parseGroupSets(text) {
  const out = {};
  for (const raw of String(text || '').split(/\r?\n/)) {
    const i = raw.indexOf(':');
    if (i <= 0) continue;
    const name = raw.slice(0, i).trim();
    if (!name) continue;
    out[name] = raw
      .slice(i + 1)
      .split(',')
      .map((g) => g.trim())
      .filter(Boolean);
  }
  return out;
}

const nodeName = (n) => str(n && n.name) || str(n && n.id);

// The nodes and rules tables of a policy; connections count the live
// links per node. on: { tokens(n), edit(n), remove(n), editRule(i), removeRule(i) }.
export function policyTables(policy, connections, on) {
  const nodes = arr(policy && policy.nodes);
  const edges = arr(policy && policy.edges);
  const counts = new Map();
  for (const c of arr(connections)) {
    for (const id of arr(c && c.nodes)) counts.set(id, (counts.get(id) || 0) + 1);
  }
  const byId = new Map(nodes.map((n) => [str(n.id), n]));
  const nameOfId = (id) => (byId.has(str(id)) ? nodeName(byId.get(str(id))) : str(id));
  const matches = (n) => {
    if (n.type === 'ca') return code(str(n.caFingerprint).slice(0, 16) + '…');
    if (n.type === 'token') return t('{n} tokens', { n: arr(n.tokens).length });
    return str(n.federate);
  };
  const nodesTable = table(
    [
      { key: 'name', label: t('Node'), sortValue: nodeName, render: (n) => bold(nodeName(n)) },
      { key: 'type', label: t('Type'), render: (n) => labelIn(NODE_TYPES, n.type) },
      { key: 'matches', label: t('Matches'), sortable: false, render: matches },
      {
        key: 'connected',
        label: t('Connected'),
        sortValue: (n) => counts.get(str(n.id)) || 0,
        render: (n) => {
          const k = counts.get(str(n.id)) || 0;
          return k > 0 ? tag(t('{n} connected', { n: k }), 'ok') : '0';
        },
      },
      {
        key: '',
        label: '',
        cls: 'actions',
        render: (n) =>
          rowActions(
            n.type === 'token' ? button(t('Tokens'), () => on.tokens(n)) : null,
            button(t('Edit'), () => on.edit(n)),
            iconButton('trash', t('Delete'), () => on.remove(n)),
          ),
      },
    ],
    nodes,
    { empty: t('No nodes yet') },
  );
  const groupsOf = (e) => [...arr(e.allowedGroups), ...arr(e.allowedGroupSets)].join(', ');
  const rulesTable = table(
    [
      { key: 'from', label: t('From'), sortValue: (r) => nameOfId(r.e.from), render: (r) => nameOfId(r.e.from) },
      { key: 'to', label: t('To'), sortValue: (r) => nameOfId(r.e.to), render: (r) => nameOfId(r.e.to) },
      { key: 'filter', label: t('Filter'), sortValue: (r) => labelIn(FILTERS, r.e.filter || ''), render: (r) => labelIn(FILTERS, r.e.filter || '') },
      { key: 'groups', label: t('Groups'), sortable: false, render: (r) => groupsOf(r.e) },
      {
        key: '',
        label: '',
        cls: 'actions',
        render: (r) => rowActions(button(t('Edit'), () => on.editRule(r.i)), iconButton('trash', t('Delete'), () => on.removeRule(r.i))),
      },
    ],
    edges.map((e, i) => ({ e, i })),
    { empty: t('No policy rules yet') },
  );
  return { nodesTable, rulesTable };
}

// The hub policy card; state is { policy, connections, cas }, kept up to
// date by every save.
function hubCard(holder, state, groups) {
  // Sends the policy after applying change to a fresh read: when the fresh
  // policy differs from the one this page drew in anything but tokens, it
  // is shown again instead. Resolves to whether it was sent.
  const save = async (change) => {
    const fresh = await get('/api/fedhub/policy');
    if (!samePolicy(fresh, state.policy)) {
      state.policy = fresh || {};
      toast(t('The policy was changed elsewhere; it is shown again.'), 'warn', 6000);
      draw();
      return true;
    }
    const next = clone(fresh) || {};
    next.nodes = arr(next.nodes);
    next.edges = arr(next.edges);
    change(next);
    const answer = await put('/api/fedhub/policy', policyWithoutTokens(next));
    state.policy = answer || next;
    toast(t('Saved'));
    draw();
    return true;
  };
  const saveNow = (change) => save(change).catch((e) => fail(e));

  const nodeForm = (old) => {
    const n = old || { type: 'ca' };
    const type = select(
      NODE_TYPES.map(([v, l]) => [v, t(l)]),
      n.type,
    );
    const name = input(n.name, { required: true, autocomplete: 'off' });
    const ca = select(
      [['', t('Choose a CA')], ...arr(state.cas).map((c) => [normFingerprint(c.fingerprint), str(c.subjectDn)])],
      normFingerprint(n.caFingerprint),
    );
    if (n.caFingerprint && ca.value !== normFingerprint(n.caFingerprint)) {
      ca.append(h('option', { value: normFingerprint(n.caFingerprint) }, str(n.caFingerprint)));
      ca.value = normFingerprint(n.caFingerprint);
    }
    const federate = input(n.federate, { placeholder: t('partner-a, partner-* or a certificate fingerprint') });
    const inter = box(n.interconnected);
    const allow = box(n.allowTokenAuth);
    const duration = h('input', { type: 'number', min: -1, step: 1, placeholder: t('Never expires') });
    duration.value = n.tokenAuthDuration ? String(n.tokenAuthDuration) : '';
    return modal(
      old ? t('Edit {n}', { n: nodeName(old) }) : t('Add node'),
      [
        h('div', { class: 'pair' }, field(t('Type'), type), field(t('Name'), name)),
        field(t('Certificate authority'), ca, t('For CA groups: federates whose certificates this CA issued.')),
        field(t('Federate'), federate, t('For outgoing connections and single federates.')),
        check(t('Federates with this CA share everything with each other'), inter),
        check(t('Federates with this CA may get a token and connect without mutual TLS'), allow),
        field(t('Token valid for (seconds)'), duration),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Save'),
          kind: 'primary',
          submit: true,
          run: () =>
            save((p) => {
              const i = old ? p.nodes.findIndex((x) => str(x.id) === str(old.id)) : -1;
              const rec = {
                ...(i >= 0 ? p.nodes[i] : old || {}),
                type: type.value,
                name: name.value.trim(),
                caFingerprint: ca.value,
                federate: federate.value.trim(),
                interconnected: inter.checked,
                allowTokenAuth: allow.checked,
                tokenAuthDuration: numberOf(duration),
              };
              if (i >= 0) p.nodes[i] = rec;
              else p.nodes.push(rec);
            }),
        },
      ],
      { wide: true },
    );
  };

  const ruleForm = (index) => {
    const nodes = arr(state.policy.nodes);
    const e = index === undefined ? {} : arr(state.policy.edges)[index] || {};
    const nodeOptions = nodes.map((n) => [str(n.id), nodeName(n)]);
    const from = select(nodeOptions, e.from);
    const to = select(nodeOptions, e.to);
    const filter = select(
      FILTERS.map(([v, l]) => [v, t(l)]),
      ['all', 'allowall'].includes(str(e.filter).toLowerCase()) ? '' : str(e.filter).toLowerCase() === 'allowedanddisallowed' ? 'both' : str(e.filter).toLowerCase(),
    );
    const allowed = groupPicker(groups, arr(e.allowedGroups));
    const disallowed = groupPicker(groups, arr(e.disallowedGroups));
    const setNames = Object.keys(state.policy.groupSets || {}).join(', ');
    const allowedSets = input(arr(e.allowedGroupSets).join(', '), { placeholder: setNames });
    const disallowedSets = input(arr(e.disallowedGroupSets).join(', '), { placeholder: setNames });
    const types = input(arr(e.types).join(', '), { placeholder: 'a-f-*, b-t-f' });
    const listOf = (el) =>
      el.value
        .split(',')
        .map((x) => x.trim())
        .filter(Boolean);
    return modal(
      index === undefined ? t('Add rule') : t('Edit rule'),
      [
        h('div', { class: 'pair' }, field(t('From'), from), field(t('To'), to)),
        field(t('Filter'), filter),
        field(t('Allowed groups'), allowed),
        field(t('Disallowed groups'), disallowed),
        h('div', { class: 'pair' }, field(t('Allowed group sets'), allowedSets), field(t('Disallowed group sets'), disallowedSets)),
        field(t('Only these types'), types, t('Optional CoT types, comma separated.')),
      ],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Save'),
          kind: 'primary',
          submit: true,
          run: () =>
            save((p) => {
              const rec = {
                ...(index === undefined ? {} : p.edges[index]),
                from: from.value,
                to: to.value,
                filter: filter.value,
                allowedGroups: allowed.value(),
                disallowedGroups: disallowed.value(),
                allowedGroupSets: listOf(allowedSets),
                disallowedGroupSets: listOf(disallowedSets),
                types: listOf(types),
              };
              if (index === undefined) p.edges.push(rec);
              else p.edges[index] = rec;
            }),
        },
      ],
      { wide: true },
    );
  };

  const groupSetsForm = () => {
    const area = textArea(formatGroupSets(state.policy.groupSets), { rows: 6, placeholder: 'partners: Blue, Green' });
    return modal(
      t('Group sets'),
      [field(t('Group sets'), area, t('One set per line: name: group, group'))],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Save'),
          kind: 'primary',
          submit: true,
          run: () =>
            save((p) => {
              p.groupSets = parseGroupSets(area.value);
            }),
        },
      ],
    );
  };

  const tokensDialog = async (node) => {
    const tokens = arr(node.tokens).slice();
    const rowsEl = h('div', {});
    const drawTokens = () =>
      clear(
        rowsEl,
        table(
          [
            { key: 'name', label: t('Name') },
            { key: 'created', label: t('Created'), render: (x) => when(x.created) },
            { key: 'expires', label: t('Expires'), render: (x) => (Number(x.expires) > 0 ? when(Number(x.expires) * 1000) : t('Never')) },
            {
              key: '',
              label: '',
              cls: 'actions',
              render: (x) =>
                button(
                  t('Revoke'),
                  async () => {
                    try {
                      await del(path('/api/fedhub/nodes', node.id, 'tokens', x.id));
                      const i = tokens.indexOf(x);
                      if (i >= 0) tokens.splice(i, 1);
                      const own = arr(state.policy.nodes).find((n) => str(n.id) === str(node.id));
                      if (own) own.tokens = arr(own.tokens).filter((k) => str(k.id) !== str(x.id));
                      toast(t('Revoked'));
                      drawTokens();
                    } catch (e) {
                      fail(e);
                    }
                  },
                  'danger',
                ),
            },
          ],
          tokens,
          { empty: t('No tokens yet') },
        ),
      );
    drawTokens();
    const name = input('', { placeholder: 'partner-west', autocomplete: 'off' });
    const valid = h('input', { type: 'number', min: 0, step: 1, placeholder: t('Never expires') });
    await modal(
      t('Tokens for {n}', { n: nodeName(node) }),
      [rowsEl, h('div', { class: 'pair' }, field(t('Token name'), name), field(t('Valid for (seconds)'), valid))],
      [
        { label: t('Close'), kind: 'ghost', value: true },
        {
          label: t('Generate token'),
          kind: 'primary',
          submit: true,
          run: async () => {
            const r = await post(path('/api/fedhub/nodes', node.id, 'tokens'), { name: name.value.trim(), expiration: numberOf(valid) });
            const row = { id: str(r && r.id), name: str(r && r.name), created: new Date().toISOString(), expires: Number(r && r.expires) || 0 };
            tokens.push(row);
            const own = arr(state.policy.nodes).find((n) => str(n.id) === str(node.id));
            if (own) own.tokens = [...arr(own.tokens), row];
            drawTokens();
            name.value = '';
            const secret = str(r && r.token);
            secretDialog(t('New token'), t("Give this token to the other server's administrator. It is shown only once."), secret);
            return false;
          },
        },
      ],
      { wide: true },
    );
    draw();
  };

  const on = {
    tokens: (n) => tokensDialog(n),
    edit: (n) => nodeForm(n),
    remove: async (n) => {
      const yes = await confirmBox(t('Delete {n} and its rules?', { n: nodeName(n) }), t('Federates that match only this node lose their routes.'));
      if (!yes) return;
      saveNow((p) => {
        p.nodes = p.nodes.filter((x) => str(x.id) !== str(n.id));
        p.edges = p.edges.filter((e) => str(e.from) !== str(n.id) && str(e.to) !== str(n.id));
      });
    },
    editRule: (i) => ruleForm(i),
    removeRule: (i) => {
      const gone = arr(state.policy.edges)[i];
      saveNow((p) => {
        // By content, so that the rule removed is the one shown.
        const at = p.edges.findIndex((e) => JSON.stringify(canonical(e)) === JSON.stringify(canonical(gone)));
        if (at >= 0) p.edges.splice(at, 1);
      });
    },
  };

  function draw() {
    const p = state.policy || {};
    const deny = box(p.denyUnlisted);
    deny.addEventListener('change', () => {
      const want = deny.checked;
      saveNow((q) => {
        q.denyUnlisted = want;
      });
    });
    const { nodesTable, rulesTable } = policyTables(p, state.connections, on);
    const hasNodes = arr(p.nodes).length > 0;
    clear(
      holder,
      card(
        t('Hub policy'),
        [
          h(
            'p',
            { class: 'muted' },
            t('Nodes describe who connects: every federate of a CA, holders of hub tokens, an outgoing connection or one federate. Rules send traffic from one node to another, optionally only messages in certain groups. With nodes defined and the federation hub on, the hub follows the policy; the routing rules above still apply too.'),
          ),
          check(t('Refuse federates that do not match a node'), deny),
          h('h4', {}, t('Nodes')),
          nodesTable,
          h('h4', {}, t('Rules')),
          rulesTable,
          h(
            'div',
            { class: 'set-actions' },
            button(t('Add node'), () => nodeForm(null)),
            hasNodes ? button(t('Add rule'), () => ruleForm(undefined)) : null,
            button(t('Group sets'), groupSetsForm),
          ),
        ],
        {},
      ),
    );
  }
  draw();
}

function federationPage(el, ctx) {
  let alive = true;
  const load = async () => {
    let cfg;
    let status;
    try {
      [cfg, status] = await Promise.all([get('/api/settings'), get('/api/federation')]);
    } catch (e) {
      if (alive) fail(e);
      return;
    }
    const groups = await groupNames();
    const [certs, policy, connections] = await Promise.all([
      get('/Marti/api/federatecertificates').then(
        (r) => arr(r && r.data),
        () => null,
      ),
      get('/api/fedhub/policy').catch((e) => (fail(e), null)),
      get('/api/fedhub/connections').catch(() => []),
    ]);
    if (!alive) return;
    const reload = () => load();
    const hub = h('div', { id: 'hub' });
    clear(
      el,
      federatesCard(status || {}),
      settingsCard(cfg || {}, groups, reload),
      certs ? h('div', { id: 'cas' }, casCard(certs, cfg || {}, groups, reload)) : null,
      hub,
    );
    if (policy) hubCard(hub, { policy, connections: arr(connections), cas: certs || [] }, groups);
    const at = ctx.params.get('at');
    const target = at && el.querySelector('#' + (at === 'hub' ? 'hub' : 'cas'));
    if (target) target.scrollIntoView();
  };
  load();
  return () => {
    alive = false;
  };
}

// ----- cluster -----

// What the copying of stored files from other nodes has done and still holds.
function filesLine(f, num) {
  const parts = [t('{n} copied', { n: num(f.copied || 0) })];
  if (f.queued) parts.push(t('{n} being copied', { n: num(f.queued) }));
  if (f.failed) parts.push(t('{n} failed', { n: num(f.failed) }));
  return h(
    'span',
    {},
    parts.join(' · '),
    f.awaitingRoom ? [' ', tag(t('More wait until the copy queue has room'), 'warn')] : null,
  );
}

function clusterPage(el, ctx) {
  let alive = true;
  const invite = async () => {
    try {
      const r = await post('/api/cluster/invite', {});
      await secretDialog(t('Cluster invitation'), t('Anyone with this code can join the cluster.'), str(r && r.code), null, 6);
      load(true);
    } catch (e) {
      fail(e);
    }
  };
  const join = async () => {
    const area = h('textarea', { rows: 6, required: true, spellcheck: 'false' });
    await modal(
      t('Join a cluster'),
      [h('div', { class: 'note note-warn' }, t("This node's users, certificates and data are replaced by the cluster's.")), field(t('Invitation'), area)],
      [
        { label: t('Cancel'), kind: 'ghost', value: false },
        {
          label: t('Join and restart'),
          kind: 'danger',
          submit: true,
          run: async () => {
            await post('/api/cluster/join', { code: area.value.trim() });
            toast(t('Joining; the server restarts'), 'warn', 8000);
          },
        },
      ],
      { wide: true },
    );
    area.value = '';
  };
  const leave = async () => {
    const yes = await confirmBox(t('Leave the cluster?'), t('This node keeps its data and stops syncing.'), t('Leave'));
    if (!yes) return;
    try {
      await post('/api/cluster/leave', {});
      toast(t('Left the cluster'));
      load(true);
    } catch (e) {
      fail(e);
    }
  };
  const draw = (s) => {
    const nodes = arr(s.nodes);
    const num = numbers();
    clear(
      el,
      h('p', { class: 'note' }, t('A cluster runs several servers as one: shared users, certificates, missions and files, and live traffic between all nodes. Devices can connect to any node.')),
      h(
        'div',
        { class: 'grid g2' },
        card(
          t('This node'),
          kv([
            [t('State'), s.enabled ? tag(t('In a cluster'), 'ok', true) : tag(t('Standalone'))],
            [t('Node ID'), code(s.node)],
            [t('Address'), s.url ? copyBox(str(s.url)) : ''],
            s.enabled ? [t('Files from other nodes'), filesLine(s.files || {}, num)] : null,
          ]),
        ),
        card(t('Join or invite'), [
          h('p', {}, t("Create an invitation on a node that is already running, then join with it from the new node. The new node takes over the cluster's certificate authority and restarts.")),
          h(
            'div',
            { class: 'set-actions' },
            button(t('Create invitation'), invite, 'primary'),
            button(t('Join with an invitation'), join),
            s.enabled ? button(t('Leave the cluster'), leave, 'danger') : null,
          ),
        ]),
      ),
      card(
        t('Nodes'),
        table(
          [
            { key: 'name', label: t('Name'), render: (n) => bold(n.name) },
            { key: 'url', label: t('Address'), render: (n) => code(n.url) },
            { key: 'state', label: t('State'), render: (n) => stateTag(n.state, n.error) },
            { key: 'devices', label: t('Devices'), render: (n) => num(n.devices) },
            { key: 'received', label: t('In / out'), render: (n) => `${num(n.received)} / ${num(n.sent)}` },
            { key: 'since', label: t('Since'), render: (n) => ago(n.since) },
          ],
          nodes,
          { sort: 'name', empty: t('No other nodes') },
        ),
        { flush: true },
      ),
    );
  };
  const load = async (quiet) => {
    try {
      const s = await get('/api/cluster');
      if (alive) draw(s || {});
    } catch (e) {
      if (!quiet && alive) fail(e);
    }
  };
  load(false);
  const timer = setInterval(() => load(true), EVERY);
  return () => {
    alive = false;
    clearInterval(timer);
  };
}

export const PAGES = {
  links: {
    title: N_('Server links'),
    icon: 'links',
    group: 'net',
    admin: true,
    search: [
      { label: N_('Create a link code'), query: 'do=invite' },
      { label: N_('Use a link code'), query: 'do=join' },
      { label: N_('Add link'), query: 'do=add' },
    ],
    render: linksPage,
  },
  federation: {
    title: N_('Federation'),
    icon: 'federation',
    group: 'net',
    admin: true,
    search: [
      { label: N_('Federation hub'), query: 'at=hub' },
      { label: N_('Trusted CA'), query: 'at=cas' },
    ],
    render: federationPage,
  },
  cluster: {
    title: N_('Cluster'),
    icon: 'cluster',
    group: 'net',
    admin: true,
    render: clusterPage,
  },
};
