// The dashboard's shared library: every other module of the dashboard
// imports it, and it imports nothing.
//
//   Translation   t, N_, LANGS, lang, loadLanguage
//   Elements      h, clear, icon, ICONS
//   Server calls  api, get, post, put, del, path, wsURL, APIError, session
//   Feedback      toast, fail, modal, confirmBox
//   View parts    field, check, toggle, copyBox, copyText, card, kv, stat,
//                 tag, emptyState, table, groupPicker, svgNode, download
//   Storage       store
//   Formatting    ago, dur, when, day, bytes, num, list
//
// Rules every page keeps:
// - Every element is built by h(), and every text goes in as a text node:
//   names, callsigns, paths, server messages and translations can never
//   become markup. There is no way to set raw markup; a server-made SVG
//   (a QR code) is shown by svgNode() as an image, which runs no script.
// - Every text shown goes through t(). A text that is handed on and
//   translated later (a page title, a group label, a palette entry, a
//   setting's label) is written inside the marker N_, so that the translation
//   check finds it.
// - Every address with a name, UID, serial or path in it is built by
//   path(), which encodes each segment and refuses "", "." and "..".
// - The server is called through api() and its short forms only.

// ----- translation -----

// The languages offered, each by its own name. English is the source
// language and has no file.
export const LANGS = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'de', name: 'Deutsch' },
  { code: 'pt', name: 'Português' },
  { code: 'uk', name: 'Українська' },
];

let dictionary = new Map();
// The active language code; "en" while no dictionary is loaded.
export let lang = 'en';

// The brace groups of a text, sorted ("{n}" once per occurrence).
export function braces(text) {
  return (String(text).match(/\{[a-z]\}/g) || []).sort();
}

// The translation of text in the active language (the text itself when
// the dictionary has none), with every "{k}" of vars filled in, after the
// lookup, so that a translation may move them. Braces whose name is not in
// vars stay as they are.
export function t(text, vars) {
  let s = dictionary.has(text) ? dictionary.get(text) : String(text);
  if (vars) {
    for (const [k, v] of Object.entries(vars)) s = s.split('{' + k + '}').join(String(v));
  }
  return s;
}

// The form of a counted text for count (a number): the language's own
// variant for the count's plural category when its file has one ("{n}
// days|few" beside "{n} days"), else the singular text where the category
// is "one", else the plural text. Both texts are source texts: mark them with
// N_ at the call. vars fill the braces as t() does.
export function plural(count, one, other, vars) {
  const cat = formatter('plural', () => new Intl.PluralRules(locale() || 'en')).select(Number(count) || 0);
  const variant = `${other}|${cat}`;
  if (dictionary.has(variant)) return t(variant, vars);
  return t(cat === 'one' ? one : other, vars);
}

// Marks a source text that is translated later by whoever shows it (page
// titles, group labels, palette entries). Returns it unchanged.
export function N_(text) {
  return text;
}

// Loads a language: its file /assets/i18n/<code>.json, fetched past the
// cache, replaces the dictionary. English, an unsupported code and a file
// that cannot be fetched or read (not JSON, not one flat object of texts)
// leave English. An entry whose placeholders differ from its source text's
// is left out, so that text shows in English rather than losing a value.
export async function loadLanguage(code) {
  dictionary = new Map();
  lang = 'en';
  if (code !== 'en' && LANGS.some((l) => l.code === code)) {
    try {
      const r = await fetch(`/assets/i18n/${code}.json`, { cache: 'no-cache', credentials: 'same-origin' });
      if (r.ok) {
        const data = await r.json();
        const flat =
          data && typeof data === 'object' && !Array.isArray(data) && Object.values(data).every((v) => typeof v === 'string');
        if (flat) {
          const next = new Map();
          for (const [k, v] of Object.entries(data)) {
            if (braces(k).join() === braces(v).join()) next.set(k, v);
          }
          dictionary = next;
          lang = code;
        }
      }
    } catch (e) {
      // Unreachable or unreadable: English stays.
    }
  }
  document.documentElement.lang = lang;
  return lang;
}

// The locale of dates and numbers: the browser's own for English, else the
// active language's.
function locale() {
  return lang === 'en' ? undefined : lang;
}

// ----- elements -----

// Properties that would take markup; h() never sets them.
const MARKUP_KEYS = new Set(['innerHTML', 'outerHTML', 'html', 'srcdoc']);

function append(el, children) {
  for (const c of children) {
    if (Array.isArray(c)) append(el, c);
    else if (c === undefined || c === null || c === false) continue;
    else if (c instanceof Node) el.append(c);
    else el.append(document.createTextNode(String(c)));
  }
}

// Creates an element: h('button', { class: 'btn', onclick: fn, disabled: true }, 'Save').
// Attributes: absent, null and false values are skipped; class sets the
// class text (a list is joined); style as an object sets those properties
// (custom properties too); a function under "onX" listens to event x; a
// key that is an element property with a value that is not text is
// assigned as the property (disabled, checked, value as a number ...);
// anything else is an attribute, true as an empty one. Keys that would set
// markup are ignored. Children: lists are flattened, absent, null and
// false are skipped, nodes are appended, anything else becomes text.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false || MARKUP_KEYS.has(k)) continue;
    if (k === 'class') el.className = Array.isArray(v) ? v.filter(Boolean).join(' ') : String(v);
    else if (k === 'style' && typeof v === 'object') {
      for (const [p, pv] of Object.entries(v)) {
        if (p.startsWith('--')) el.style.setProperty(p, pv);
        else el.style[p] = pv;
      }
    } else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2).toLowerCase(), v);
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

// Empties el and appends children as h() does; returns el.
export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// The icon set: one path each on a 16 by 16 grid, stroked in the text colour.
export const ICONS = {
  overview: 'M2 2h5v5H2zM9 2h5v5H9zM2 9h5v5H2zM9 9h5v5H9z',
  map: 'M1.5 3.5l4-1.5 5 2 4-1.5v10l-4 1.5-5-2-4 1.5zM5.5 2v10M10.5 4v10',
  chat: 'M2 3h12v8H6l-3 3v-3H2z',
  clients: 'M8 8a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM3 14c0-3 2.2-4.5 5-4.5s5 1.5 5 4.5',
  devices: 'M4 1.5h8v13H4zM7 12.5h2',
  connect: 'M6 10l4-4M4.5 8.5L3 10a2.5 2.5 0 0 0 3.5 3.5L8 12M11.5 7.5L13 6a2.5 2.5 0 0 0-3.5-3.5L8 4',
  users: 'M6 7.5a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM1.5 13c0-2.5 2-3.8 4.5-3.8s4.5 1.3 4.5 3.8M10.5 3.6a2 2 0 0 1 0 3.8M12 9.4c1.6.4 2.5 1.6 2.5 3.6',
  groups: 'M2 2h5v5H2zM9 9h5v5H9zM4.5 7v4.5H9M11.5 9V4.5H7',
  files: 'M3.5 1.5h6l3 3v10h-9zM9.5 1.5v3h3',
  missions: 'M3 14.5V1.5M3 2.5h9l-2 3 2 3H3',
  video: 'M1.5 4h9v8h-9zM10.5 7l4-2.5v7l-4-2.5',
  voice: 'M8 1.5a2 2 0 0 1 2 2v4a2 2 0 0 1-4 0v-4a2 2 0 0 1 2-2zM4 7.5a4 4 0 0 0 8 0M8 11.5v3M5.5 14.5h5',
  feeds: 'M2.5 12.5h1v1h-1zM2.5 8.5a5 5 0 0 1 5 5M2.5 3.5a10 10 0 0 1 10 10',
  links: 'M6.5 9.5l3-3M5 7.5l-2 2a2.1 2.1 0 0 0 3 3l2-2M11 8.5l2-2a2.1 2.1 0 0 0-3-3l-2 2',
  federation: 'M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM1.5 8h13M8 1.5C6 3.5 5.2 5.5 5.2 8s.8 4.5 2.8 6.5M8 1.5c2 2 2.8 4 2.8 6.5s-.8 4.5-2.8 6.5',
  cluster: 'M6 1.5h4v4H6zM1.5 10.5h4v4h-4zM10.5 10.5h4v4h-4zM8 5.5V8M3.5 10.5V8h9v2.5',
  settings: 'M8 5.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.5 1.5M11.5 11.5L13 13M3 13l1.5-1.5M11.5 4.5L13 3',
  plugins: 'M6 1.5v3M10 1.5v3M3.5 4.5h9v4a4.5 4.5 0 0 1-9 0zM8 13v2',
  jobs: 'M10 2.5a3.5 3.5 0 0 0-3.3 4.6L2 11.8 4.2 14l4.7-4.7A3.5 3.5 0 0 0 13.5 6l-2 2-2-.5-.5-2 2-2z',
  logs: 'M2.5 1.5h11v13h-11zM5 5h6M5 8h6M5 11h4',
  performance: 'M1.5 12.5l4-4 3 3 6-7M10.5 4.5h4v4',
  updates: 'M8 1.5v8M4.5 6L8 9.5 11.5 6M2.5 11.5v3h11v-3',
  account: 'M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM8 4.5a2 2 0 1 0 0 4 2 2 0 0 0 0-4zM4 12.5c1-1.7 2.3-2.5 4-2.5s3 .8 4 2.5',
  signout: 'M6.5 2.5h-4v11h4M10 5l3 3-3 3M13 8H6',
  search: 'M7 2a5 5 0 1 0 0 10A5 5 0 0 0 7 2zM10.5 10.5l4 4',
  menu: 'M2 4h12M2 8h12M2 12h12',
  plus: 'M8 2.5v11M2.5 8h11',
  minus: 'M2.5 8h11',
  close: 'M3 3l10 10M13 3L3 13',
  fit: 'M1.5 5.5v-4h4M10.5 1.5h4v4M14.5 10.5v4h-4M5.5 14.5h-4v-4',
  locate: 'M8 3.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9zM8 1v2.5M8 12.5V15M1 8h2.5M12.5 8H15',
  layers: 'M8 1.5L14.5 5 8 8.5 1.5 5zM1.5 8L8 11.5 14.5 8M1.5 11L8 14.5 14.5 11',
  track: 'M2.5 12h2v2h-2zM4.5 12c2-4 4-1 6-5s2-4 3.5-5.5',
  download: 'M8 1.5v9M4.5 7L8 10.5 11.5 7M2 14.5h12',
  upload: 'M8 10.5v-9M4.5 5L8 1.5 11.5 5M2 14.5h12',
  refresh: 'M13.5 8a5.5 5.5 0 1 1-1.6-3.9M13.5 1.5v3h-3',
  trash: 'M2 4h12M6 4V2h4v2M3.5 4l1 10.5h7l1-10.5M6.5 7v5M9.5 7v5',
  edit: 'M10.5 2L14 5.5 5.5 14H2v-3.5zM8.5 4L12 7.5',
  copy: 'M5.5 5.5h8v9h-8zM10.5 5.5v-4h-8v9h3',
  theme: 'M8 1.5a6.5 6.5 0 1 0 0 13zM8 1.5a6.5 6.5 0 0 1 0 13',
  external: 'M9.5 1.5h5v5M14.5 1.5l-7 7M12.5 9.5v5h-11v-11h5',
  play: 'M4 2.5l9 5.5-9 5.5z',
  stop: 'M3.5 3.5h9v9h-9z',
  record: 'M8 3.5a4.5 4.5 0 1 0 0 9 4.5 4.5 0 0 0 0-9z',
  shield: 'M8 1.5l5.5 2V8c0 3.3-2.3 5.6-5.5 6.5C4.8 13.6 2.5 11.3 2.5 8V3.5z',
  key: 'M5.5 7a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM8 8.5l6-6M11.5 5l2 2M10 6.5L11.5 8',
  alert: 'M8 1.5L15 14H1zM8 6v4M8 11.5V13',
  phone: 'M3 1.5h3l1.5 3.5-2 1.5c.8 1.7 2.3 3.2 4 4l1.5-2 3.5 1.5v3c0 .5-.5 1-1 1C7.5 14 2 8.5 2 2.5c0-.5.5-1 1-1z',
  repeat: 'M2.5 7V5.5h10L10 3M13.5 9v1.5h-10L6 13',
};

const SVG = 'http://www.w3.org/2000/svg';

// The icon of that name (overview for an unknown one), hidden from
// assistive technology.
export function icon(name, cls) {
  const d = Object.hasOwn(ICONS, name) ? ICONS[name] : ICONS.overview;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', cls ? 'icon ' + cls : 'icon');
  svg.dataset.icon = Object.hasOwn(ICONS, name) ? name : 'overview';
  const p = document.createElementNS(SVG, 'path');
  p.setAttribute('d', d);
  svg.append(p);
  return svg;
}

// ----- the server -----

// Who is signed in, filled by the shell from GET /api/me (every member of
// the answer is copied in) and emptied of user and csrf on sign-out.
export const session = {
  user: '',
  admin: false,
  csrf: '',
  server: 'KELB TAK',
  version: '',
  tileUrl: '',
  groups: [],
  // Run when a call is answered 401 while someone is signed in; the shell
  // installs it.
  onExpired: null,
};

// A failed call: status is the HTTP status (0 when no answer came), message
// the text to show.
export class APIError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'APIError';
    this.status = status;
  }
}

// Longer error texts (a proxy's HTML page) are cut here.
const MESSAGE_LIMIT = 300;

function cut(text) {
  return text.length > MESSAGE_LIMIT ? text.slice(0, MESSAGE_LIMIT) + '…' : text;
}

// A server path from its segments, each encoded on its own:
// path('/api/users', name, 'revoke'). The first argument is a fixed prefix
// written by the page and taken as it is. A segment that is empty, "." or
// "..", which the browser would drop or resolve to another address, throws
// an APIError "That name cannot be used in an address.".
export function path(prefix, ...segments) {
  let out = String(prefix).replace(/\/+$/, '');
  for (const s of segments) {
    const text = String(s ?? '');
    if (text === '' || text === '.' || text === '..') throw new APIError(0, t('That name cannot be used in an address.'));
    out += '/' + encodeURIComponent(text);
  }
  return out;
}

function isRawBody(body) {
  return (
    typeof body === 'string' ||
    body instanceof FormData ||
    body instanceof Blob ||
    body instanceof URLSearchParams ||
    body instanceof ArrayBuffer
  );
}

// Calls the server: api(method, address, body, { noExpire }). address is a
// text, or a list that path() builds. Resolves to the answer (JSON when its
// type says so, else text); fails with an APIError whose message is the
// answer's error text, else its trimmed text, else the HTTP status text.
// A 401 while someone is signed in runs session.onExpired, unless the call
// is marked noExpire. A body that is not form data, a blob or text goes as
// JSON. Every method but GET carries the session's CSRF token.
export async function api(method, address, body, options = {}) {
  const url = Array.isArray(address) ? path(...address) : String(address);
  const headers = { 'X-Requested-With': 'kelb-tak' };
  let data;
  if (body !== undefined && body !== null) {
    if (isRawBody(body)) data = body;
    else {
      data = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
  }
  if (method !== 'GET' && session.csrf) headers['X-CSRF-Token'] = session.csrf;
  let r;
  try {
    r = await fetch(url, { method, headers, body: data, credentials: 'same-origin' });
  } catch (e) {
    throw new APIError(0, e && e.message ? e.message : String(e));
  }
  let value = null;
  if ((r.headers.get('Content-Type') || '').includes('json')) {
    try {
      value = await r.json();
    } catch (e) {
      value = null;
    }
  } else {
    value = await r.text().catch(() => '');
  }
  if (r.ok) return value;
  if (r.status === 401 && !options.noExpire && session.user && typeof session.onExpired === 'function') {
    session.onExpired();
  }
  let message = '';
  if (value && typeof value === 'object' && typeof value.error === 'string') message = value.error;
  else if (typeof value === 'string') message = value.trim();
  if (!message) message = r.statusText || `HTTP ${r.status}`;
  throw new APIError(r.status, cut(message));
}

export const get = (address, options) => api('GET', address, undefined, options);
export const post = (address, body, options) => api('POST', address, body === undefined ? {} : body, options);
export const put = (address, body, options) => api('PUT', address, body, options);
export const del = (address, options) => api('DELETE', address, undefined, options);

// The WebSocket address of a server path on the page's own host.
export function wsURL(p) {
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + p;
}

// ----- feedback -----

let toasts = null;

// Shows a message at the bottom right: kind "ok" (default), "warn" or
// "bad"; removed after ms milliseconds.
export function toast(message, kind = 'ok', ms = 3800) {
  if (!toasts || !toasts.isConnected) {
    toasts = h('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(toasts);
  }
  const box = h('div', { class: `toast toast-${kind}` }, String(message));
  toasts.append(box);
  setTimeout(() => box.remove(), ms);
  return box;
}

// The error toast of a failed call.
export function fail(err) {
  return toast(err && err.message ? err.message : String(err), 'bad', 6000);
}

// The open dialogs, the newest last: Escape closes only the newest.
const dialogs = [];

const FIELDS = 'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled])';

// A dialog: modal(title, body, actions, { wide }) resolves to the value it
// closed with (undefined for Escape, "Close" and the backdrop). An action
// is { label, kind, value } or { label, kind, run, submit }: run may return
// false to keep the dialog open, a value to close with, or nothing (closes
// with true); an error it throws is shown and keeps the dialog open. The
// submit action runs on the form's submit, after the browser's own checks.
export function modal(title, body, actions = [], options = {}) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    const id = 'dlg-' + Math.random().toString(36).slice(2);
    let open = true;
    const close = (value) => {
      if (!open) return;
      open = false;
      document.removeEventListener('keydown', onKey, true);
      const i = dialogs.indexOf(onKey);
      if (i >= 0) dialogs.splice(i, 1);
      back.remove();
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
      resolve(value);
    };
    const run = async (action, button) => {
      if (!action.run) return close(action.value);
      button.disabled = true;
      try {
        const v = await action.run();
        if (v !== false) close(v === undefined ? true : v);
      } catch (e) {
        fail(e);
      } finally {
        button.disabled = false;
      }
    };
    let submit = null;
    const buttons = actions.map((a) => {
      const b = h('button', { type: a.submit ? 'submit' : 'button', class: ['btn', a.kind && 'btn-' + a.kind] }, a.label);
      if (a.submit) submit = { a, b };
      else b.addEventListener('click', () => run(a, b));
      return b;
    });
    const form = h(
      'form',
      {
        class: ['dialog', options.wide && 'dialog-wide'],
        role: 'dialog',
        'aria-modal': 'true',
        'aria-labelledby': id,
        onsubmit: (e) => {
          e.preventDefault();
          if (submit && !submit.b.disabled) run(submit.a, submit.b);
        },
      },
      h(
        'header',
        { class: 'dialog-head' },
        h('h2', { id }, title),
        h('button', { type: 'button', class: 'icon-btn', 'aria-label': t('Close'), title: t('Close'), onclick: () => close() }, icon('close')),
      ),
      h('div', { class: 'dialog-body' }, body),
      buttons.length ? h('footer', { class: 'dialog-foot' }, buttons) : null,
    );
    const back = h('div', { class: 'backdrop dialog-back' }, form);
    back.addEventListener('mousedown', (e) => {
      if (e.target !== back) return;
      e.preventDefault();
      close();
    });
    function onKey(e) {
      if (e.key !== 'Escape' || dialogs[dialogs.length - 1] !== onKey) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    }
    dialogs.push(onKey);
    document.addEventListener('keydown', onKey, true);
    document.body.append(back);
    const first = form.querySelector('.dialog-body ' + FIELDS.split(', ').join(', .dialog-body ')) ||
      form.querySelector('.dialog-body button, .dialog-foot button') ||
      form.querySelector('button');
    if (first) first.focus();
  });
}

// A yes-or-no dialog; resolves to true only when the second action was taken.
export async function confirmBox(title, text, label, kind = 'danger') {
  const v = await modal(title, h('p', {}, text), [
    { label: t('Cancel'), kind: 'ghost', value: false },
    { label: label || t('Delete'), kind, submit: true, value: true },
  ]);
  return v === true;
}

// ----- view parts -----

// A labelled control with an optional hint.
export function field(label, input, hint) {
  return h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), input, hint ? h('span', { class: 'hint' }, hint) : null);
}

// A check box with a bold caption and an optional hint beside it.
export function check(label, input, hint) {
  return h('label', { class: 'check' }, input, h('span', {}, h('b', {}, label), hint ? h('span', { class: 'hint' }, hint) : null));
}

// A switch; change receives the new state.
export function toggle(state, change, label) {
  const input = h('input', { type: 'checkbox', checked: !!state, onchange: () => change(input.checked) });
  return h('label', { class: 'toggle' }, input, h('span', { class: 'switch', 'aria-hidden': 'true' }), label ? h('span', {}, label) : null);
}

function selectText(el) {
  if (!el) return;
  const range = document.createRange();
  range.selectNodeContents(el);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

// Copies text to the clipboard (the browser's copy command when the
// clipboard refuses). Says "Copied" only when a copy worked; otherwise it
// asks the person to copy by hand and selects the text in shown, when
// given. Resolves to whether it worked.
export async function copyText(text, shown) {
  let done = false;
  try {
    await navigator.clipboard.writeText(text);
    done = true;
  } catch (e) {
    const area = h('textarea', { class: 'offscreen', readonly: true });
    area.value = text;
    document.body.append(area);
    area.select();
    try {
      done = document.execCommand('copy') === true;
    } catch (e2) {
      done = false;
    }
    area.remove();
  }
  if (done) toast(t('Copied'));
  else {
    toast(t('Could not copy; select the text and copy it'), 'warn');
    selectText(shown);
  }
  return done;
}

// The text in code style with a Copy button.
export function copyBox(text) {
  const code = h('code', {}, text);
  return h('div', { class: 'copybox' }, code, h('button', { type: 'button', class: 'btn btn-sm', onclick: () => copyText(text, code) }, t('Copy')));
}

// A panel: card(title, body, { sub, actions, flush }).
export function card(title, body, options = {}) {
  const head =
    title || options.actions
      ? h(
          'header',
          { class: 'card-head' },
          h('div', { class: 'card-titles' }, title ? h('h3', {}, title) : null, options.sub ? h('span', { class: 'card-sub' }, options.sub) : null),
          options.actions ? h('div', { class: 'card-actions' }, options.actions) : null,
        )
      : null;
  return h('section', { class: 'card' }, head, h('div', { class: ['card-body', options.flush && 'flush'] }, body));
}

function isEmpty(v) {
  return v === undefined || v === null || v === '';
}

const DASH = () => h('span', { class: 'faint' }, '—');

// Label and value rows: kv([[label, value], null, ...]); absent rows are
// skipped, empty values show a dash.
export function kv(rows) {
  const dl = h('dl', { class: 'kv' });
  for (const row of rows || []) {
    if (!row) continue;
    const [label, value] = row;
    dl.append(h('dt', {}, label), h('dd', {}, isEmpty(value) ? DASH() : value));
  }
  return dl;
}

// A statistic tile; an anchor when given a link.
export function stat(label, value, detail, link) {
  return h(
    link ? 'a' : 'div',
    { class: 'stat', href: link || null },
    h('span', { class: 'stat-label' }, label),
    h('span', { class: 'stat-value' }, value),
    detail ? h('span', { class: 'stat-detail' }, detail) : null,
  );
}

const KINDS = new Set(['ok', 'warn', 'bad', 'info', 'accent']);

// A small label, tinted by kind, with an optional square marker.
export function tag(text, kind, dot) {
  return h('span', { class: ['tag', KINDS.has(kind) && 'tag-' + kind] }, dot ? h('i', { class: 'tag-dot', 'aria-hidden': 'true' }) : null, text);
}

// A centred note for an empty view.
export function emptyState(title, text) {
  return h('div', { class: 'empty' }, h('b', {}, title), text ? h('p', {}, text) : null);
}

// Formatters of the active language, made once per language: making one
// for every comparison or number is what a long table spends its time on.
const formatters = { lang: null };
function formatter(kind, make) {
  if (formatters.lang !== lang) Object.assign(formatters, { lang, collator: null, number: null, when: null, day: null, plural: null });
  return (formatters[kind] ??= make());
}
const collator = () => formatter('collator', () => new Intl.Collator(locale(), { numeric: true, sensitivity: 'base' }));

function compareValues(a, b) {
  const ea = isEmpty(a);
  const eb = isEmpty(b);
  if (ea || eb) return ea === eb ? 0 : ea ? 1 : -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  if (typeof a === 'string' && typeof b === 'string') return collator().compare(a, b);
  return a < b ? -1 : a > b ? 1 : 0;
}

// A sortable table. columns: { key, label, render(row), sortValue(row),
// sortable, cls }. options: { sort, empty, emptyText, onclick(row), limit }.
// With limit, only that many rows are drawn (after sorting), and a button
// below draws as many more. The element's update(rows) redraws it with new
// rows, keeping the sort.
export function table(columns, rows, options = {}) {
  const wrap = h('div', { class: 'table-wrap' });
  let key = options.sort || null;
  let asc = true;
  let current = rows || [];
  const step = options.limit > 0 ? options.limit : Infinity;
  let shown = step;
  const valueOf = (col, row) => (col.sortValue ? col.sortValue(row) : row[col.key]);
  const draw = () => {
    if (!current.length) {
      clear(wrap, emptyState(options.empty || t('Nothing here yet'), options.emptyText));
      return;
    }
    const list = current.slice();
    const col = key ? columns.find((c) => c.key === key) : null;
    if (col) {
      list.sort((ra, rb) => {
        const a = valueOf(col, ra);
        const b = valueOf(col, rb);
        // Empty values last in both directions.
        if (isEmpty(a) || isEmpty(b)) return compareValues(a, b);
        return asc ? compareValues(a, b) : compareValues(b, a);
      });
    }
    const head = h(
      'tr',
      {},
      columns.map((c) => {
        const sortable = c.key && c.sortable !== false;
        const mark = c.key === key && col ? (asc ? ' ↑' : ' ↓') : '';
        return h(
          'th',
          {
            class: [c.cls, sortable && 'sortable'],
            'aria-sort': mark ? (asc ? 'ascending' : 'descending') : null,
            onclick: sortable
              ? () => {
                  if (key === c.key) asc = !asc;
                  else [key, asc] = [c.key, true];
                  draw();
                }
              : null,
          },
          c.label,
          mark,
        );
      }),
    );
    const body = list.slice(0, shown).map((row) => {
      const tr = h(
        'tr',
        { class: options.onclick ? 'clickable' : null },
        columns.map((c) => {
          const v = c.render ? c.render(row) : row[c.key];
          return h('td', { class: c.cls }, isEmpty(v) ? DASH() : v);
        }),
      );
      if (options.onclick) {
        tr.addEventListener('click', (e) => {
          if (e.target.closest('button, a, input, select, textarea, label')) return;
          options.onclick(row);
        });
      }
      return tr;
    });
    const more =
      list.length > shown
        ? h(
            'div',
            { class: 'table-more', style: { padding: '10px 12px' } },
            h(
              'button',
              {
                type: 'button',
                class: 'btn btn-sm',
                onclick: () => {
                  shown += step;
                  draw();
                },
              },
              t('Show more ({n} of {m} shown)', { n: num(shown), m: num(list.length) }),
            ),
          )
        : null;
    clear(wrap, h('table', { class: 'table' }, h('thead', {}, head), h('tbody', {}, body)), more);
  };
  wrap.update = (next) => {
    current = next || [];
    shown = step;
    draw();
  };
  draw();
  return wrap;
}

// One check-box tag per group name. value() lists the selected names: the
// initially selected ones still selected (those without a box stay), then
// the others in the order they were checked.
export function groupPicker(all, selected = []) {
  const order = [...new Set(selected || [])];
  const wrap = h('div', { class: 'group-picker' });
  for (const name of all || []) {
    const input = h('input', {
      type: 'checkbox',
      checked: order.includes(name),
      onchange: () => {
        const i = order.indexOf(name);
        if (input.checked && i < 0) order.push(name);
        if (!input.checked && i >= 0) order.splice(i, 1);
      },
    });
    wrap.append(h('label', { class: 'tag pick' }, input, name === '__ANON__' ? t('Everyone (__ANON__)') : name));
  }
  wrap.value = () => order.slice();
  return wrap;
}

// Server-made SVG markup (a QR code) as an image in a white box: an image
// never runs script, so the markup needs no trust.
export function svgNode(markup) {
  const src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(String(markup || ''));
  return h('div', { class: 'qr' }, h('img', { src, width: 220, height: 220, alt: '' }));
}

// Starts the download of an address.
export function download(address) {
  const a = h('a', { href: address, download: '', class: 'offscreen' });
  document.body.append(a);
  a.click();
  a.remove();
}

// ----- storage -----

// store(key) reads kt.<key> (null when absent or storage is off);
// store(key, null) removes it; store(key, value) stores it as text.
export function store(key, ...value) {
  try {
    if (!value.length) return localStorage.getItem('kt.' + key);
    if (value[0] === null || value[0] === undefined) localStorage.removeItem('kt.' + key);
    else localStorage.setItem('kt.' + key, String(value[0]));
  } catch (e) {
    // Storage switched off.
  }
  return null;
}

// ----- formatting -----

const Y2000 = Date.UTC(2000, 0, 1);

// Milliseconds of a time (a Date, milliseconds or a text), or NaN when it
// is absent, unreadable or before 2000.
function msOf(time) {
  if (time === undefined || time === null || time === '') return NaN;
  const ms = time instanceof Date ? time.getTime() : typeof time === 'number' ? time : Date.parse(time);
  return Number.isFinite(ms) && ms >= Y2000 ? ms : NaN;
}

// A duration in seconds: 59s, 59m, 1h 1m, 1d 1h.
export function dur(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm';
  if (s < 86400) return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
  return Math.floor(s / 86400) + 'd ' + Math.floor((s % 86400) / 3600) + 'h';
}

// How long ago a time was: "just now", "{n} ago", "in {n}".
export function ago(time) {
  const ms = msOf(time);
  if (Number.isNaN(ms)) return '';
  const s = Math.round((Date.now() - ms) / 1000);
  if (s < 0) return t('in {n}', { n: dur(-s) });
  if (s < 10) return t('just now');
  return t('{n} ago', { n: dur(s) });
}

// Date and time in the active language's way.
export function when(time) {
  const ms = msOf(time);
  if (Number.isNaN(ms)) return '';
  return formatter('when', () => new Intl.DateTimeFormat(locale(), { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })).format(ms);
}

// The date alone.
export function day(time) {
  const ms = msOf(time);
  if (Number.isNaN(ms)) return '';
  return formatter('day', () => new Intl.DateTimeFormat(locale(), { year: 'numeric', month: 'short', day: 'numeric' })).format(ms);
}

// A size: 1023 B, 1.5 KB, 10 KB ... up to TB.
export function bytes(n) {
  if (n === undefined || n === null || n === '') return '';
  let v = Number(n);
  if (!Number.isFinite(v)) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return v + ' B';
  return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + ' ' + units[u];
}

// A number with the locale's grouping.
export function num(n) {
  return formatter('number', () => new Intl.NumberFormat(locale())).format(Number(n || 0));
}

// A list from a list, or from comma-separated text.
export function list(value) {
  if (Array.isArray(value)) return value;
  if (value === undefined || value === null) return [];
  return String(value)
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}
