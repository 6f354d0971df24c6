// The System pages. The other five come from system-pages.js; here is the
// settings page: the whole configuration in
// sections of fields (settings-fields.js), "Other" for every key no section
// covers, config.json as JSON text, change tracking, saving through
// PUT /api/settings, and restart(), which the updates page uses too.
//
// Pure parts, exported so that tests run them in the page:
//   getPath, setPath, isSecret, labelOf     key paths and their captions
//   otherFields(cfg)                        the fields of "Other"
//   FORMATS                                 the text formats of fields
//   valueOf(cfg, field), controlFor(field, value)
//                                           the value a field edits and its control
//   partialDocument(changes), changedTopLevel(loaded, edited)
//                                           what a save sends
//
// Hooks for the other parts of the page (filled by their modules):
//   PANELS[id](el, page)   draws a section marked custom (the Inputs panel)
//   CARDS[id](el, page)    draws status cards above a section's fields;
//                          each loads on its own and leaves itself out on
//                          failure
// where page is { cfg(), orig(), reload() }: the working copy, the copy
// last read and a fresh read of GET /api/settings with a redraw.
import { N_, card, clear, emptyState, fail, get, h, icon, list, modal, post, put, session, store, t, toast, toggle } from './core.js';
import { NEVER_OTHER, SECTIONS } from './settings-fields.js';
import { systemPages } from './system-pages.js';

export { NEVER_OTHER, SECTIONS };

// The Inputs panel and the sections' status cards live in settings-cards.js.
import { CARDS, PANELS } from './settings-cards.js';

export { CARDS, PANELS };

const MASK = '********';
const STORE_KEY = 'settings.s';

// ----- key paths -----

// Path parts that would reach an object's prototype instead of a member.
const REFUSED = new Set(['__proto__', 'constructor', 'prototype']);

// The parts of a dotted key path, or null when one is empty or refused.
export function pathParts(key) {
  const parts = String(key).split('.');
  return parts.every((p) => p !== '' && !REFUSED.has(p)) ? parts : null;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The value at a key path; undefined when absent or refused.
export function getPath(obj, key) {
  const parts = pathParts(key);
  if (!parts) return undefined;
  let v = obj;
  for (const p of parts) {
    if (!isObject(v) || !Object.hasOwn(v, p)) return undefined;
    v = v[p];
  }
  return v;
}

// Writes value at a key path, creating missing objects on the way. A
// refused path writes nothing and gives false.
export function setPath(obj, key, value) {
  const parts = pathParts(key);
  if (!parts || !isObject(obj)) return false;
  let o = obj;
  for (const p of parts.slice(0, -1)) {
    if (!isObject(o[p]) || !Object.hasOwn(o, p)) o[p] = {};
    o = o[p];
  }
  o[parts[parts.length - 1]] = value;
  return true;
}

// A key whose last part names a secret; edited in a password field.
export function isSecret(key) {
  const last = String(key).split('.').pop().toLowerCase();
  return ['password', 'token', 'apikey', 'secret'].some((w) => last.includes(w));
}

// The caption of a key without a field record: its last part with a space
// before each capital that follows a small letter or digit, and before the
// last capital of a run followed by a small letter ("maxRecordMB" gives
// "Max Record MB", "URLPath" "URL Path"); "_" and "-" become spaces; the
// first letter in upper case.
export function labelOf(key) {
  const last = String(key).split('.').pop();
  const spaced = last
    .replace(/[_-]+/g, ' ')
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z])([A-Z][a-z])/g, '$1 $2')
    .replace(/\s+/g, ' ')
    .trim();
  return spaced ? spaced[0].toUpperCase() + spaced.slice(1) : last;
}

// ----- "Other" -----

// The fields of every key that no section covers, depth first in the
// configuration's key order: the keys of NEVER_OTHER are skipped, an
// object with no covered path beneath it becomes one JSON field, other
// objects are walked into, and every other value is a field. Keys that
// cannot be a path part (refused names, empty or dotted names) are left out;
// inside an uncovered object they stay part of its JSON.
export function otherFields(cfg, sections = SECTIONS) {
  const covered = new Set();
  const beneath = new Set();
  for (const s of sections) {
    for (const f of s.fields) {
      covered.add(f.key);
      const parts = f.key.split('.');
      for (let i = 1; i < parts.length; i++) beneath.add(parts.slice(0, i).join('.'));
    }
  }
  const out = [];
  const plain = (k) => k !== '' && !k.includes('.') && !REFUSED.has(k);
  const walk = (obj, prefix) => {
    for (const k of Object.keys(obj)) {
      if (!plain(k)) continue;
      const key = prefix ? prefix + '.' + k : k;
      if (!prefix && NEVER_OTHER.includes(k)) continue;
      if (covered.has(key)) continue;
      const v = obj[k];
      if (isObject(v)) {
        const keys = Object.keys(v);
        if (!keys.length) continue;
        if (!beneath.has(key)) out.push({ key, label: labelOf(key), hint: '', json: true, other: true });
        else walk(v, key);
        continue;
      }
      out.push({ key, label: labelOf(key), hint: '', other: true });
    }
  };
  if (isObject(cfg)) walk(cfg, '');
  return out;
}

// ----- text formats -----

const lines = (text) =>
  String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
const words = (line) => line.split(/\s+/).filter(Boolean);
const asList = (v) => (Array.isArray(v) ? v : []);
// A number from text that is not empty and finite; else undefined.
const strictNumber = (text) => {
  const s = String(text).trim();
  if (!s) return undefined;
  const n = Number(s);
  return Number.isFinite(n) ? n : undefined;
};

// Each format: format(value, field) gives the text shown, parse(text,
// field) the value stored.
export const FORMATS = {
  // Entries one per line; empty lines are dropped.
  lines: {
    format: (v) => asList(v).join('\n'),
    parse: (text) => lines(text),
  },
  // PEM blocks, from a BEGIN marker line to the next END marker line.
  pem: {
    format: (v) => asList(v).join('\n'),
    parse: (text) => {
      const src = String(text ?? '').replace(/\r\n?/g, '\n');
      const found = src.match(/^-----BEGIN [A-Z ]+-----[ \t]*$[\s\S]*?^-----END [A-Z ]+-----[ \t]*$/gm) || [];
      return found.map((b) =>
        b
          .split('\n')
          .map((l) => l.trim())
          .join('\n'),
      );
    },
  },
  // count=value, comma separated; field.pair names the two members.
  rules: {
    format: (v, f) =>
      asList(v)
        .map((r) => `${(r && r[f.pair[0]]) ?? 0}=${(r && r[f.pair[1]]) ?? 0}`)
        .join(', '),
    parse: (text, f) => {
      const out = [];
      for (const item of list(String(text ?? ''))) {
        const parts = item.split('=');
        if (parts.length !== 2) continue;
        const a = strictNumber(parts[0]);
        const b = strictNumber(parts[1]);
        if (a === undefined || b === undefined) continue;
        out.push({ [f.pair[0]]: a, [f.pair[1]]: b });
      }
      return out;
    },
  },
  // One folder per line: "folder: group, group" or the folder alone.
  access: {
    format: (v) =>
      asList(v)
        .map((e) => {
          const groups = asList(e && e.groups);
          return String((e && e.folder) ?? '') + (groups.length ? ': ' + groups.join(', ') : '');
        })
        .join('\n'),
    parse: (text) =>
      lines(text).map((l) => {
        const i = l.indexOf(':');
        if (i < 0) return { folder: l };
        const groups = list(l.slice(i + 1));
        return groups.length ? { folder: l.slice(0, i).trim(), groups } : { folder: l.slice(0, i).trim() };
      }),
  },
  // One rule per line: the type, then a detail and a device count in any
  // order (a word of digits is the count; a later word replaces an earlier).
  drops: {
    format: (v) =>
      asList(v)
        .map((r) => [r && r.type, r && r.detail, r && r.threshold ? String(r.threshold) : ''].filter(Boolean).join(' '))
        .join('\n'),
    parse: (text) =>
      lines(text).map((l) => {
        const [type, ...rest] = words(l);
        const rule = { type };
        for (const w of rest) {
          if (/^\d+$/.test(w)) rule.threshold = Number(w);
          else rule.detail = w;
        }
        return rule;
      }),
  },
  // One email domain per line ("*" for any) with token=, group=, groups=
  // and private; other words are ignored.
  whitelist: {
    format: (v) =>
      asList(v)
        .map((e) => {
          const parts = [(e && e.domain) || '*'];
          if (e && e.token) parts.push('token=' + e.token);
          if (e && e.group) parts.push('group=' + e.group);
          if (e && asList(e.groups).length) parts.push('groups=' + e.groups.join(','));
          if (e && e.privateGroup) parts.push('private');
          return parts.join(' ');
        })
        .join('\n'),
    parse: (text) =>
      lines(text).map((l) => {
        const [first, ...rest] = words(l);
        const entry = { domain: first === '*' ? '' : first };
        for (const w of rest) {
          const i = w.indexOf('=');
          const name = (i < 0 ? w : w.slice(0, i)).toLowerCase();
          const value = i < 0 ? '' : w.slice(i + 1);
          if (name === 'token') entry.token = value;
          else if (name === 'group') entry.group = value;
          else if (name === 'groups') entry.groups = list(value);
          else if (name === 'private') entry.privateGroup = true;
        }
        return entry;
      }),
  },
};

// ----- controls -----

// The value a field edits: the one at its key path, else the value its
// declared kind stands for (false, 0, [] or null; else an empty text). A
// list the server sends as null counts as empty.
export function valueOf(cfg, field) {
  const v = getPath(cfg, field.key);
  if (v === undefined || (v === null && field.list)) {
    if (field.bool) return false;
    if (field.num) return 0;
    if (field.list) return [];
    if (field.json) return null;
    return '';
  }
  return v;
}

const LIST_NAMES = /(Names|Domains|Groups|Paths|Types|Details|Args)/;
const plainList = (v) => Array.isArray(v) && v.every((x) => typeof x === 'string' || typeof x === 'number');

// The control of a field for a value, by the first rule that applies:
// "choice", "format", "json", "switch", "number", "list", "textarea",
// "password" or "text".
export function controlFor(field, v) {
  if (field.options) return 'choice';
  if (field.format) return 'format';
  if (field.json || (v !== null && typeof v === 'object' && !plainList(v))) return 'json';
  if (typeof v === 'boolean') return 'switch';
  if (typeof v === 'number') return 'number';
  if (Array.isArray(v) || (v === null && (/s$/.test(field.key) || LIST_NAMES.test(field.key)))) return 'list';
  if (field.text) return 'textarea';
  return isSecret(field.key) ? 'password' : 'text';
}

// ----- saving -----

// The document of a save: every changed path written into an empty object.
export function partialDocument(changes) {
  const doc = {};
  for (const [key, value] of changes) setPath(doc, key, value);
  return doc;
}

// The top-level keys of an edited configuration whose JSON differs from
// the loaded one, without plugins (managed on their own page): what
// "Save config.json" sends, so that lists changed elsewhere meanwhile are
// not written back from an old copy.
export function changedTopLevel(loaded, edited) {
  const out = {};
  for (const k of Object.keys(edited)) {
    if (k === 'plugins' || REFUSED.has(k)) continue;
    if (JSON.stringify(edited[k]) !== JSON.stringify(loaded ? loaded[k] : undefined)) out[k] = edited[k];
  }
  return out;
}

const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ----- restart -----

const RESTART_PAUSE = 2500;
const RESTART_POLL = 1500;
const RESTART_LIMIT = 90000;

// Restarts the server and follows it until it is back. The server object
// is built anew, which ends every dashboard session: an answer with
// another start time, or a 401, means it is back (the 401 then draws the
// sign-in view); no answer, or the old start time, means it is still
// going. Resolves to whether it came back within 90 seconds.
export async function restart() {
  let before = null;
  try {
    const s = await get('/api/status', { noExpire: true });
    before = s && s.started;
  } catch (e) {
    // Unknown: any answer counts as back.
  }
  try {
    await post('/api/restart', {});
  } catch (e) {
    fail(e);
    return false;
  }
  const answered = Date.now();
  toast(t('Restarting…'), 'warn');
  await sleep(RESTART_PAUSE);
  for (;;) {
    let back = false;
    let ended = false;
    try {
      const s = await get('/api/status', { noExpire: true });
      back = !before || !s || s.started !== before;
    } catch (e) {
      if (e.status === 401) back = ended = true;
    }
    if (back) {
      toast(t('The server is back'));
      if (ended && session.user && typeof session.onExpired === 'function') session.onExpired();
      return true;
    }
    if (Date.now() - answered > RESTART_LIMIT) {
      toast(t('The server has not come back yet; check its log.'), 'bad', 9000);
      return false;
    }
    await sleep(RESTART_POLL);
  }
}

// ----- the settings page -----

// Sections shown in the navigation: those with fields, the custom panel
// and the JSON editor ("Other" has the fields found in the configuration).
function listed(other) {
  return SECTIONS.filter((s) => s.custom || s.raw || (s.id === 'other' ? other.length : s.fields.length));
}

// Text above which JSON text is read after a pause instead of on every key.
const LARGE_TEXT = 200000;

function settingsPage(el, ctx) {
  const st = {
    cfg: null, // the working copy
    orig: null, // the configuration as last read
    changes: new Map(), // key path -> new value
    invalid: new Map(), // key path -> label, while its text does not parse
    active: 'general',
    other: [],
    fields: new Map(), // key path -> { field, section }
    rows: new Map(), // key path -> row element of the drawn section
    links: new Map(), // section id -> navigation link
    alive: true,
  };
  const nav = h('nav', { class: 'set-nav', 'aria-label': t('Sections') });
  const content = h('div', { class: 'set-content' });
  const count = h('span', { class: 'set-count' });
  const problem = h('span', { class: 'set-problem', role: 'alert' });
  const saveButton = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => save() }, t('Save changes'));
  const bar = h(
    'div',
    { class: 'set-bar', hidden: true },
    count,
    problem,
    h('div', { class: 'spacer' }),
    h('button', { type: 'button', class: 'btn btn-ghost', onclick: () => discard() }, t('Discard')),
    saveButton,
  );
  clear(el, h('div', { class: 'settings' }, nav, content), bar);
  ctx.actions(h('button', { type: 'button', class: 'btn', onclick: () => restart() }, icon('refresh'), t('Restart server')));

  const page = { cfg: () => st.cfg, orig: () => st.orig, reload: () => load() };

  const indexFields = () => {
    st.fields.clear();
    for (const s of SECTIONS) for (const f of s.fields) st.fields.set(f.key, { field: f, section: s.id });
    for (const f of st.other) st.fields.set(f.key, { field: f, section: 'other' });
  };

  const pick = (id) => {
    const shown = listed(st.other);
    return shown.some((s) => s.id === id) ? id : 'general';
  };

  // ----- marks -----

  const sectionChanged = (id) => {
    for (const k of st.changes.keys()) if (st.fields.get(k)?.section === id) return true;
    return false;
  };

  const paintBar = () => {
    const n = st.changes.size;
    bar.hidden = n === 0 && st.invalid.size === 0;
    count.textContent = t('{n} unsaved changes', { n });
    const bad = [...st.invalid.values()];
    problem.textContent = bad.length ? t('Not saved while this field cannot be read: {f}', { f: bad.join(', ') }) : '';
    saveButton.disabled = n === 0 || bad.length > 0;
  };

  const paintMarks = (key) => {
    const row = st.rows.get(key);
    if (row) row.classList.toggle('changed', st.changes.has(key));
    const section = st.fields.get(key)?.section;
    const link = section && st.links.get(section);
    if (link) link.querySelector('.set-dot').textContent = sectionChanged(section) ? ' •' : '';
    paintBar();
  };

  // Stores a value a field produced: into the working copy, and into the
  // changed map unless it equals the value last read. Only this path is
  // compared.
  const record = (field, value) => {
    if (!setPath(st.cfg, field.key, value)) return;
    st.invalid.delete(field.key);
    if (same(value, valueOf(st.orig, field))) st.changes.delete(field.key);
    else st.changes.set(field.key, value);
    paintMarks(field.key);
  };

  const markInvalid = (field, control, bad) => {
    control.classList.toggle('bad', bad);
    if (bad) st.invalid.set(field.key, t(field.label));
    else st.invalid.delete(field.key);
    paintMarks(field.key);
  };

  // ----- controls -----

  const placeholder = (f) => (f.originPh ? location.origin + f.originPh : f.ph || null);

  function control(f) {
    const v = valueOf(st.cfg, f);
    const kind = controlFor(f, v);
    const id = 'set-' + f.key.replace(/[^A-Za-z0-9]/g, '-');
    const common = { id, name: f.key, autocomplete: 'off', spellcheck: 'false', 'data-control': kind };
    switch (kind) {
      case 'choice': {
        const numeric = f.options.every((o) => typeof o === 'number');
        const values = f.options.some((o) => String(o) === String(v)) ? f.options : [...f.options, v];
        const display = (o) => (f.labels && Object.hasOwn(f.labels, String(o)) ? t(f.labels[String(o)]) : o === '' ? t('Off') : String(o));
        const sel = h(
          'select',
          { ...common, onchange: () => record(f, numeric ? Number(sel.value) : sel.value) },
          values.map((o) => h('option', { value: String(o), selected: String(o) === String(v) }, display(o))),
        );
        return sel;
      }
      case 'format': {
        const fmt = FORMATS[f.format];
        const attrs = { ...common, class: 'code', placeholder: placeholder(f) };
        const input = f.line ? h('input', { ...attrs, type: 'text' }) : h('textarea', { ...attrs, rows: 4 });
        input.value = fmt.format(v, f);
        input.addEventListener('input', () => record(f, fmt.parse(input.value, f)));
        return input;
      }
      case 'json': {
        const area = h('textarea', { ...common, class: 'code', rows: 8 });
        area.value = JSON.stringify(v, null, 2) ?? 'null';
        let timer = null;
        const read = () => {
          timer = null;
          let parsed;
          try {
            parsed = JSON.parse(area.value);
          } catch (e) {
            return markInvalid(f, area, true);
          }
          area.classList.remove('bad');
          record(f, parsed);
        };
        area.addEventListener('input', () => {
          clearTimeout(timer);
          if (area.value.length > LARGE_TEXT) timer = setTimeout(read, 250);
          else read();
        });
        return area;
      }
      case 'switch':
        return toggle(v, (on) => record(f, on), h('span', { class: 'sr-only' }, t(f.label)));
      case 'number': {
        const step = f.step || (Number.isInteger(v) ? '1' : 'any');
        const input = h('input', { ...common, type: 'number', step, inputmode: 'decimal' });
        input.value = String(v);
        input.addEventListener('input', () => {
          const n = input.value === '' ? NaN : Number(input.value);
          if (!Number.isFinite(n)) return markInvalid(f, input, true);
          input.classList.remove('bad');
          record(f, n);
        });
        return input;
      }
      case 'list': {
        const input = h('input', { ...common, type: 'text', placeholder: placeholder(f) });
        input.value = asList(v).join(', ');
        input.addEventListener('input', () => record(f, list(input.value)));
        return input;
      }
      case 'textarea': {
        const area = h('textarea', { ...common, rows: 5, placeholder: placeholder(f) });
        area.value = String(v ?? '');
        area.addEventListener('input', () => record(f, area.value));
        return area;
      }
      default: {
        const secret = kind === 'password';
        const input = h('input', {
          ...common,
          type: secret ? 'password' : 'text',
          autocomplete: secret ? 'new-password' : 'off',
          placeholder: placeholder(f),
        });
        input.value = v === null ? '' : String(v);
        input.addEventListener('input', () => record(f, input.value));
        return input;
      }
    }
  }

  function row(f) {
    const c = control(f);
    const kind = c.dataset.control || 'switch';
    const wide = c.tagName === 'TEXTAREA';
    const r = h(
      'div',
      { class: ['set-row', wide && 'set-row-wide', st.changes.has(f.key) && 'changed'], 'data-key': f.key, 'data-control': kind },
      h(
        'label',
        { class: 'set-label', for: c.id || null },
        h('b', {}, t(f.label)),
        f.hint ? h('span', { class: 'hint' }, t(f.hint)) : null,
        h('code', { class: 'set-key' }, f.key),
      ),
      h('div', { class: 'set-control' }, c),
    );
    st.rows.set(f.key, r);
    return r;
  }

  // ----- drawing -----

  function drawNav() {
    st.links.clear();
    clear(
      nav,
      listed(st.other).map((s) => {
        const a = h(
          'a',
          {
            class: ['set-link', s.id === st.active && 'current'],
            href: '#/settings?s=' + s.id,
            'data-section': s.id,
            'aria-current': s.id === st.active ? 'page' : null,
            onclick: (e) => {
              e.preventDefault();
              show(s.id);
            },
          },
          t(s.title),
          h('span', { class: 'set-dot' }, sectionChanged(s.id) ? ' •' : ''),
        );
        st.links.set(s.id, a);
        return a;
      }),
    );
  }

  function drawRaw() {
    const area = h('textarea', { class: 'code set-raw', rows: 28, spellcheck: 'false', autocomplete: 'off', 'aria-label': 'config.json' });
    area.value = JSON.stringify(st.cfg, null, 2);
    const button = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => saveRaw(area, button) }, t('Save config.json'));
    return card('config.json', [
      h('p', { class: 'muted' }, t('The whole configuration. Secrets show as ********; leave them so to keep them. Links, plugins and data feeds are managed on their own pages.')),
      area,
      h('div', { class: 'set-actions' }, button),
    ]);
  }

  function draw() {
    if (!st.alive || !st.cfg) return;
    st.active = pick(st.active);
    store(STORE_KEY, st.active);
    drawNav();
    st.rows.clear();
    // The texts that did not parse leave with their controls; the fields
    // show their last readable value again.
    st.invalid.clear();
    const s = SECTIONS.find((x) => x.id === st.active);
    const parts = [];
    if (s.note) parts.push(h('div', { class: 'note' }, t(s.note)));
    if (s.raw) parts.push(drawRaw());
    else if (s.custom) {
      const panel = h('div', { class: 'set-panel' });
      if (PANELS[s.id]) PANELS[s.id](panel, page);
      parts.push(panel);
    } else {
      const cards = h('div', { class: 'set-cards' });
      if (CARDS[s.id]) CARDS[s.id](cards, page);
      parts.push(cards);
      const fields = s.id === 'other' ? st.other : s.fields;
      parts.push(card(t(s.title), fields.length ? h('div', { class: 'set-rows' }, fields.map(row)) : emptyState(t('Nothing to set here')), { flush: true }));
    }
    clear(content, parts);
    paintBar();
  }

  // Makes a section active, redraws and keeps the address in step.
  function show(id) {
    st.active = pick(id);
    const want = '#/settings?s=' + st.active;
    if (location.hash !== want) history.replaceState(null, '', location.pathname + location.search + want);
    draw();
    content.scrollIntoView?.({ block: 'nearest' });
  }

  // ----- loading and saving -----

  async function load() {
    const cfg = await get('/api/settings');
    if (!st.alive) return;
    st.orig = cfg && typeof cfg === 'object' ? cfg : {};
    st.cfg = clone(st.orig);
    st.changes.clear();
    st.invalid.clear();
    st.other = otherFields(st.orig);
    indexFields();
    draw();
  }

  function discard() {
    st.cfg = clone(st.orig);
    st.changes.clear();
    st.invalid.clear();
    draw();
  }

  async function saved(answer) {
    await load();
    if (answer && answer.restartRequired) {
      const now = await modal(t('Restart to apply'), h('p', {}, t('Ports and some services change only after a restart. Devices reconnect on their own.')), [
        { label: t('Later'), kind: 'ghost', value: false },
        { label: t('Restart now'), kind: 'primary', value: true },
      ]);
      if (now === true) await restart();
    } else toast(t('Saved'));
  }

  async function save() {
    if (!st.changes.size || st.invalid.size) return;
    saveButton.disabled = true;
    try {
      const answer = await put('/api/settings', partialDocument(st.changes));
      await saved(answer);
    } catch (e) {
      fail(e);
    } finally {
      paintBar();
    }
  }

  async function saveRaw(area, button) {
    let edited;
    try {
      edited = JSON.parse(area.value);
    } catch (e) {
      toast(t('Not valid JSON: {e}', { e: e.message }), 'bad', 6000);
      return;
    }
    if (!isObject(edited)) {
      toast(t('Not valid JSON: {e}', { e: t('the text must be one JSON object') }), 'bad', 6000);
      return;
    }
    const doc = changedTopLevel(st.orig, edited);
    if (!Object.keys(doc).length) {
      toast(t('Nothing changed'));
      return;
    }
    button.disabled = true;
    try {
      const answer = await put('/api/settings', doc);
      await saved(answer);
    } catch (e) {
      fail(e);
    } finally {
      button.disabled = false;
    }
  }

  // ----- lifetime -----

  const guard = (e) => {
    if (!st.changes.size) return;
    e.preventDefault();
    e.returnValue = '';
  };
  // The palette and links lead to #/settings?s=...; the shell keeps the
  // page, so the section follows the address here.
  const follow = () => {
    const m = /^#\/settings\?(.*)$/i.exec(location.hash);
    if (!m) return;
    const id = new URLSearchParams(m[1]).get('s');
    if (id && id !== st.active) {
      st.active = pick(id);
      draw();
    }
  };
  window.addEventListener('beforeunload', guard);
  window.addEventListener('hashchange', follow);

  st.active = ctx.params.get('s') || store(STORE_KEY) || 'general';
  load().catch((e) => {
    if (st.alive) fail(e);
  });

  return () => {
    st.alive = false;
    window.removeEventListener('beforeunload', guard);
    window.removeEventListener('hashchange', follow);
  };
}

export const PAGES = {
  settings: {
    title: N_('Settings'),
    icon: 'settings',
    group: 'system',
    admin: true,
    search: SECTIONS.map((s) => ({ label: s.title, query: 's=' + s.id })),
    render: settingsPage,
  },
  // Plugins, Maintenance, Logs, Performance and Updates and backup.
  ...systemPages({ restart }),
};
