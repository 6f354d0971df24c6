// The parts of the settings page that are more than fields: the Inputs
// panel (the extra listeners of `inputs`) and the status cards and tests
// drawn above the fields of some sections. p-system.js calls them through
// PANELS[id](el, page) and CARDS[id](el, page); page is { cfg(), orig(),
// reload() }. Each card loads with one request, is drawn when it answers
// and is left out when it fails; none of them polls.
import { N_, ago, card, check, clear, confirmBox, emptyState, field, get, h, icon, kv, list, modal, post, put, t, table, tag, toast, when } from './core.js';

export const PANELS = {};
export const CARDS = {};

const MASK = '********';

// A card drawn into el when load answers; nothing when it fails or gives null.
function later(el, load) {
  const slot = h('div', { class: 'set-card-slot' });
  el.append(slot);
  load()
    .then((node) => {
      if (node && slot.isConnected) clear(slot, node);
      else slot.remove();
    })
    .catch(() => slot.remove());
}

// ----- Inputs panel -----

// Protocol names stay as they are; TLS and multicast have a description.
const PROTOCOLS = [
  ['tls', N_('TLS (SSL)')],
  ['quic', 'QUIC'],
  ['tcp', 'TCP'],
  ['stcp', N_('Streaming TCP')],
  ['udp', 'UDP'],
  ['mcast', N_('Multicast UDP')],
];
const AUTHS = [
  ['', N_('Default for the protocol')],
  ['x509', N_('Client certificate')],
  ['file', N_('User name and password')],
  ['ldap', N_('Directory (LDAP)')],
  ['oauth', N_('Single sign-on token')],
  ['anonymous', N_('Anonymous')],
];
const label = (pairs, v) => {
  const p = pairs.find(([k]) => k === v);
  if (!p) return v;
  return p[1] === 'QUIC' || p[1] === 'TCP' || p[1] === 'UDP' ? p[1] : t(p[1]);
};

// The sign-in an input uses: its own, else what its protocol implies.
export function effectiveAuth(input) {
  if (input.auth) return input.auth;
  const p = input.protocol || 'tls';
  return p === 'tls' || p === 'ssl' || p === 'quic' ? 'x509' : 'anonymous';
}

// The list with the form's fields applied by name: onto the entry named old
// (which keeps every other field it has), else as a new entry. A new name
// that is taken fails.
export function applyInput(inputs, fields, old) {
  const out = list(inputs).slice();
  const taken = out.some((x) => x.name === fields.name && x.name !== old);
  if (taken) throw new Error(t('An input with that name already exists'));
  const at = old === undefined ? -1 : out.findIndex((x) => x.name === old);
  if (at >= 0) out[at] = { ...out[at], ...fields };
  else out.push(fields);
  return out;
}

function inputsPanel(el, page) {
  let alive = true;
  const draw = async () => {
    const [cfg, metrics] = await Promise.all([
      get('/api/settings'),
      get('/Marti/api/inputs?excludeDataFeeds=true').catch(() => null),
    ]);
    if (!alive || !el.isConnected) return;
    const byId = new Map();
    for (const m of list(metrics && metrics.data)) if (m && m.id !== undefined) byId.set(String(m.id), m);
    const inputs = list(cfg && cfg.inputs)
      .slice()
      .sort((a, b) => String(a.name).localeCompare(String(b.name)));
    const state = (x) => {
      if (x.disabled) return tag(t('Off'));
      const m = byId.get(String(x.name));
      if (m && m.running) return h('span', {}, tag(t('Running'), 'ok', true), ' ', h('span', { class: 'muted' }, t('{n} clients', { n: m.numClients || 0 })));
      return tag(t('Not running'), 'bad', true);
    };
    const cols = [
      { key: 'name', label: t('Name'), render: (x) => h('b', {}, String(x.name)) },
      { key: 'protocol', label: t('Protocol'), render: (x) => tag(x.protocol ? String(x.protocol).toUpperCase() : 'TLS') },
      { key: 'port', label: t('Port') },
      { key: 'auth', label: t('Sign-in'), render: (x) => label(AUTHS, effectiveAuth(x)), sortValue: (x) => effectiveAuth(x) },
      { key: 'filterGroups', label: t('Groups'), render: (x) => list(x.filterGroups).join(', ') },
      { key: 'state', label: t('State'), render: state, sortable: false },
      {
        key: 'actions',
        label: '',
        sortable: false,
        render: (x) =>
          h(
            'div',
            { class: 'row-actions' },
            h('button', { type: 'button', class: 'btn btn-sm', onclick: () => edit(x) }, t('Edit')),
            h('button', { type: 'button', class: 'icon-btn', 'aria-label': t('Delete input {n}?', { n: x.name }), title: t('Delete'), onclick: () => remove(x) }, icon('trash')),
          ),
      },
    ];
    const body = inputs.length ? table(cols, inputs, { sort: 'name' }) : emptyState(t('No extra inputs'), t('The ports under Ports are always on.'));
    const add = h('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: () => edit(null) }, t('Add input'));
    clear(el, card(t('Inputs'), body, { actions: add, flush: true }));
  };

  // Only this change goes out, applied by name to the list as the server
  // has it now: inputs changed meanwhile (the TAK input API, another
  // administrator) stay as they are.
  const send = async (change) => {
    const fresh = await get('/api/settings');
    const answer = await put('/api/settings', { inputs: change(list(fresh && fresh.inputs)) });
    if (answer && answer.restartRequired) toast(t('Saved. Restart the server to apply.'), 'warn');
    else toast(t('Saved'));
    setTimeout(() => {
      if (alive && el.isConnected) draw().catch(() => {});
    }, 600);
  };

  const remove = async (x) => {
    if (!(await confirmBox(t('Delete input {n}?', { n: x.name }), t('Devices connected to it are disconnected.')))) return;
    try {
      await send((all) => all.filter((y) => y.name !== x.name));
    } catch (e) {
      toast(e.message || String(e), 'bad', 6000);
    }
  };

  const edit = (x) => {
    const old = x ? x.name : undefined;
    const v = x || { protocol: 'tls' };
    const text = (value, attrs = {}) => h('input', { type: 'text', value: value ?? '', autocomplete: 'off', spellcheck: 'false', ...attrs });
    const name = text(v.name, { name: 'name', required: true, placeholder: 'stdquic' });
    const protocol = h('select', { name: 'protocol' }, PROTOCOLS.map(([k]) => h('option', { value: k, selected: (v.protocol || 'tls') === k }, label(PROTOCOLS, k))));
    const port = h('input', { name: 'port', type: 'number', min: 1, max: 65535, step: 1, required: true, value: v.port || '' });
    const auth = h('select', { name: 'auth' }, AUTHS.map(([k]) => h('option', { value: k, selected: (v.auth || '') === k }, label(AUTHS, k))));
    const groups = text(list(v.filterGroups).join(', '), { name: 'filterGroups' });
    const group = text(v.group, { name: 'group', placeholder: '239.2.3.1' });
    const iface = text(v.iface, { name: 'iface', placeholder: t('Every interface') });
    const idle = h('input', { name: 'quicConnectionTimeoutSeconds', type: 'number', min: 0, step: 1, placeholder: '30', value: v.quicConnectionTimeoutSeconds || '' });
    const area = text(v.area, { name: 'area', placeholder: t('south,west,north,east (optional)') });
    const box = (on) => h('input', { type: 'checkbox', checked: !!on });
    const archive = box(!v.noArchive);
    const archiveOnly = box(v.archiveOnly);
    const listen = box(!v.disabled);
    const multicastHint = t('Only for multicast inputs.');
    const body = h(
      'div',
      { class: 'form-grid' },
      field(t('Name'), name),
      field(t('Protocol'), protocol),
      field(t('Port'), port),
      field(t('Sign-in'), auth),
      field(t('Groups'), groups, t("Traffic on this input goes to these groups, comma separated. Empty uses each user's own groups.")),
      field(t('Multicast group'), group, multicastHint),
      field(t('Network interface'), iface, multicastHint),
      field(t('QUIC idle timeout (seconds)'), idle, t('Only for QUIC inputs.')),
      field(t('Only inside this area'), area),
      check(t("Keep this input's traffic in history"), archive),
      check(t('Record traffic without sharing it'), archiveOnly),
      check(t('Listen on this input'), listen),
    );
    const save = async () => {
      // Only what the form shows: the stored entry keeps the rest (coreVersion ...).
      const entry = {
        name: name.value.trim(),
        protocol: protocol.value,
        port: Number(port.value) || 0,
        auth: auth.value,
        filterGroups: list(groups.value),
        group: group.value.trim(),
        iface: iface.value.trim(),
        quicConnectionTimeoutSeconds: Number(idle.value) || 0,
        area: area.value.trim(),
        noArchive: !archive.checked,
        archiveOnly: archiveOnly.checked,
        disabled: !listen.checked,
      };
      await send((all) => applyInput(all, entry, old));
    };
    modal(x ? t('Edit {n}', { n: x.name }) : t('Add input'), body, [
      { label: t('Cancel'), kind: 'ghost', value: false },
      { label: t('Save'), kind: 'primary', submit: true, run: save },
    ], { wide: true });
  };

  draw().catch(() => {});
  // The panel goes with the section's redraw.
  return () => {
    alive = false;
  };
}

PANELS.inputs = inputsPanel;

// ----- status cards -----

CARDS.certificates = (el) =>
  later(el, async () => {
    const r = await get('/api/certs/revocation');
    const crls = list(r && r.crls);
    const ocsp = !!(r && r.ocsp);
    if (!crls.length && !ocsp) return null;
    const cols = [
      {
        key: 'issuer',
        label: t('Issuer'),
        render: (c) => (c.loaded ? String(c.issuer || '') : h('span', {}, h('code', {}, String(c.file || '')), ' ', tag(t('Could not be loaded'), 'bad'))),
      },
      { key: 'revoked', label: t('Revoked') },
      { key: 'nextUpdate', label: t('Next update'), render: (c) => (c.nextUpdate ? when(c.nextUpdate) : '') },
    ];
    const body = crls.length ? table(cols, crls) : emptyState(t('No revocation lists loaded'), ocsp ? t('Certificates are checked over OCSP.') : '');
    return card(t('Certificate revocation'), body, { sub: ocsp ? t('OCSP on') : null, flush: crls.length > 0 });
  });

CARDS.letsencrypt = (el) =>
  later(el, async () => {
    const r = (await get('/api/letsencrypt')) || {};
    let state = tag(t('Off'));
    if (r.enabled) state = r.error ? tag(t('Error'), 'bad', true) : r.expires ? tag(t('Issued'), 'ok', true) : tag(t('Waiting'), 'warn', true);
    const renew = r.enabled
      ? h(
          'button',
          {
            type: 'button',
            class: 'btn btn-sm',
            onclick: async (e) => {
              e.currentTarget.disabled = true;
              try {
                await post('/api/letsencrypt', {});
                toast(t('Requesting a certificate'));
              } catch (err) {
                toast(err.message || String(err), 'bad', 6000);
              }
            },
          },
          t('Renew now'),
        )
      : null;
    return card(
      t('Certificate'),
      kv([
        [t('State'), state],
        [t('Valid until'), r.expires ? when(r.expires) : ''],
        [t('Names'), list(r.names).join(', ')],
        [t('Error'), r.error ? String(r.error) : ''],
        [t('Last try'), r.lastTry ? ago(r.lastTry) : ''],
      ]),
      { actions: renew },
    );
  });

CARDS.telegram = (el) =>
  later(el, async () => {
    const r = (await get('/api/telegram')) || {};
    let state = tag(t('Off'));
    if (r.running) state = r.error ? tag(t('Error'), 'bad', true) : tag(t('Running'), 'ok', true);
    const test = r.running
      ? h(
          'button',
          {
            type: 'button',
            class: 'btn btn-sm',
            onclick: async () => {
              try {
                await post('/api/telegram', {});
                toast(t('Test message sent'));
              } catch (err) {
                toast(err.message || String(err), 'bad', 6000);
              }
            },
          },
          t('Send a test message'),
        )
      : null;
    return card(
      t('Bridge'),
      kv([
        [t('State'), state],
        [t('Bot'), r.bot ? '@' + r.bot : ''],
        [t('Error'), r.error ? String(r.error) : ''],
        r.running ? [t('Messages in / out'), `${r.received || 0} / ${r.sent || 0}`] : null,
      ]),
      { actions: test },
    );
  });

function emailTest() {
  const to = h('input', { name: 'to', type: 'email', required: true, autocomplete: 'email' });
  modal(t('Send a test email'), field(t('To'), to), [
    { label: t('Cancel'), kind: 'ghost', value: false },
    {
      label: t('Send'),
      kind: 'primary',
      submit: true,
      run: async () => {
        await post('/api/settings/email/test', { to: to.value.trim() });
        toast(t('Test email sent'));
      },
    },
  ]);
}

// The directory test sends the page's ldap object, unsaved changes and all.
// The server refuses the masked bind password for another server or
// account, so then the dialog asks for it.
function ldapTest(page) {
  const cfg = page.cfg() || {};
  const ldap = { ...(cfg.ldap || {}) };
  const saved = (page.orig() || {}).ldap || {};
  const other = ldap.bindPassword === MASK && (ldap.url !== saved.url || ldap.bindDn !== saved.bindDn);
  const user = h('input', { name: 'username', type: 'text', required: true, autocomplete: 'off', spellcheck: 'false' });
  const password = h('input', { name: 'password', type: 'password', required: true, autocomplete: 'off' });
  const bind = other ? h('input', { name: 'bindPassword', type: 'password', required: true, autocomplete: 'off' }) : null;
  const body = h(
    'div',
    {},
    h('p', { class: 'muted' }, t('Uses the directory settings on this page, including unsaved changes.')),
    field(t('User name'), user),
    field(t('Password'), password),
    bind ? field(t('Service account password'), bind, t('These settings name another directory server or account; enter its password.')) : null,
  );
  modal(t('Test directory sign-in'), body, [
    { label: t('Cancel'), kind: 'ghost', value: false },
    {
      label: t('Test'),
      kind: 'primary',
      submit: true,
      run: async () => {
        const config = bind ? { ...ldap, bindPassword: bind.value } : ldap;
        const r = (await post('/api/ldap/test', { username: user.value.trim(), password: password.value, config })) || {};
        // The typed passwords leave with the dialog.
        password.value = '';
        if (bind) bind.value = '';
        modal(
          t('Directory sign-in works'),
          kv([
            [t('Groups'), list(r.groups).join(', ')],
            [t('Administrator'), r.admin ? t('Yes') : t('No')],
            [t('Callsign'), r.callsign ? String(r.callsign) : ''],
          ]),
          [{ label: t('Done'), kind: 'primary', value: true }],
        );
      },
    },
  ]);
}

CARDS.signin = (el, page) => {
  el.append(
    h(
      'div',
      { class: 'set-actions set-tests' },
      h('button', { type: 'button', class: 'btn', onclick: emailTest }, t('Send a test email')),
      h('button', { type: 'button', class: 'btn', onclick: () => ldapTest(page) }, t('Test directory sign-in')),
    ),
  );
};

CARDS.tak = (el) =>
  later(el, async () => {
    const r = (await get('/api/metrics/cloudwatch')) || {};
    if (!r.enabled) return null;
    const state = r.lastError ? tag(t('Error'), 'bad', true) : r.lastPush ? tag(t('Sending'), 'ok', true) : tag(t('Waiting'), 'warn', true);
    return card(
      t('Amazon CloudWatch'),
      kv([
        [t('State'), state],
        [t('Namespace'), String(r.namespace || '')],
        [t('Region'), String(r.region || '')],
        [t('Last sent'), r.lastPush ? ago(r.lastPush) : ''],
        r.metricsSent ? [t('Values sent'), String(r.metricsSent)] : null,
        [t('Error'), r.lastError ? String(r.lastError) : ''],
      ]),
    );
  });
