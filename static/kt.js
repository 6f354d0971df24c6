// The dashboard shell: start-up, the sign-in view and its flows (password,
// two-step code, identity provider, password reset, registration, e-mail
// confirmation), the frame (rail, top bar, page area), the page registry
// PAGES, routing through the URL fragment, the command palette, the theme
// and the status poll. Pages live in their own modules and register in
// PAGES; core.js is the library every one of them uses.
import {
  LANGS,
  N_,
  clear,
  emptyState,
  fail,
  field,
  get,
  h,
  icon,
  lang,
  loadLanguage,
  modal,
  post,
  session,
  store,
  t,
  toast,
} from './core.js';
import { PAGES as LIVE_PAGES } from './p-live.js';
import { PAGES as CALLS_PAGES, startCalls, stopCalls } from './calls.js';
import { PAGES as PEOPLE_PAGES } from './p-people.js';
import { PAGES as NET_PAGES } from './p-net.js';
import { PAGES as DATA_PAGES } from './p-data.js';
import { PAGES as SYSTEM_PAGES } from './p-system.js';

// The page groups of the rail, in order.
export const GROUPS = [
  { id: 'live', label: N_('Operations') },
  { id: 'people', label: N_('People') },
  { id: 'data', label: N_('Data') },
  { id: 'net', label: N_('Network') },
  { id: 'system', label: N_('System') },
];

// The page registry: id (its URL name, lower case) to record.
//   title   source text of the title, inside the marker N_
//   icon    an icon name of core.js
//   group   a GROUPS id
//   admin   only administrators see and reach it
//   full    fills the whole content area
//   render  (element, context) => nothing, a cleanup, or a promise of one;
//           context: { actions(...els), go(id), params, refreshNav() }
//   search  palette entries: [{ label, query }], each label inside N_
// The page modules' records, in the order of the rail.
export const PAGES = { ...LIVE_PAGES, ...CALLS_PAGES, ...PEOPLE_PAGES, ...DATA_PAGES, ...NET_PAGES, ...SYSTEM_PAGES };

const STATUS_EVERY = 15000;
const TOKEN = /^#\/(reset|verify)\/([A-Za-z0-9_-]+)/;

// The shell's state while the frame is shown.
let frame = null; // { nav, links, title, actions, page, pill, pillText, rail, back }
let current = null; // id of the current page
let cleanup = null; // its cleanup
let pollTimer = null;
let paletteOpen = false;
let renders = 0; // counts page drawings, so that a late cleanup finds its own

const visible = (p) => p && (!p.admin || session.admin);

// ----- start-up -----

function applyTheme() {
  const v = store('theme');
  if (v === 'light' || v === 'dark') document.documentElement.setAttribute('data-theme', v);
  else document.documentElement.removeAttribute('data-theme');
}

function preferredLanguage() {
  const stored = store('lang');
  if (stored) return stored;
  for (const l of navigator.languages || [navigator.language || '']) {
    const code = String(l).slice(0, 2).toLowerCase();
    if (LANGS.some((x) => x.code === code)) return code;
  }
  return 'en';
}

function sessionEnded() {
  session.user = '';
  session.csrf = '';
  toast(t('Your session ended. Sign in again.'), 'warn');
  signIn();
}

async function boot() {
  applyTheme();
  await loadLanguage(preferredLanguage());
  session.onExpired = sessionEnded;
  if (await tokenPages()) return;
  await start();
}

// Asks who is signed in and draws the frame, the sign-in view or the note
// that the server did not answer.
async function start() {
  let me;
  try {
    me = await get('/api/me', { noExpire: true });
  } catch (e) {
    if (e.status === 401 || e.status === 403) return signIn();
    return clear(
      app(),
      h('div', { class: 'login-wrap' }, h('div', { class: 'note note-bad' }, h('b', {}, t('The server did not answer')), h('p', {}, e.message))),
    );
  }
  Object.assign(session, me || {});
  session.server = (me && me.server) || 'KELB TAK';
  session.groups = Array.isArray(me && me.groups) ? me.groups : [];
  session.csrf = (me && me.csrf) || '';
  shell();
}

function app() {
  return document.getElementById('app');
}

// Removes the fragment without a new history entry.
function dropFragment() {
  history.replaceState(null, '', location.pathname + location.search);
}

// The e-mailed links: a confirmation is posted and start-up goes on; a
// reset link draws its form and ends start-up (true).
async function tokenPages() {
  const m = TOKEN.exec(location.hash);
  if (!m) return false;
  const [, kind, token] = m;
  if (kind === 'verify') {
    try {
      const r = await post('/api/register/verify', { token }, { noExpire: true });
      toast((r && r.message) || t('Email confirmed. You can sign in now.'), 'ok', 9000);
    } catch (e) {
      fail(e);
    }
    dropFragment();
    return false;
  }
  resetForm(token);
  return true;
}

function loginCard(...children) {
  return h(
    'div',
    { class: 'login-wrap' },
    h('div', { class: 'login-card' }, h('div', { class: 'login-brand' }, h('img', { src: '/assets/logo.png', alt: '', width: 28, height: 28 }), h('b', {}, 'KELB TAK')), children),
  );
}

function errorNote() {
  const note = h('div', { class: 'note note-bad', role: 'alert', hidden: true });
  note.show = (text) => {
    note.textContent = text;
    note.hidden = !text;
  };
  return note;
}

function resetForm(token) {
  leaveFrame();
  const note = errorNote();
  const first = h('input', { type: 'password', name: 'password', autocomplete: 'new-password', required: true, minLength: 8 });
  const second = h('input', { type: 'password', name: 'repeat', autocomplete: 'new-password', required: true, minLength: 8 });
  const button = h('button', { type: 'submit', class: 'btn btn-primary btn-block' }, t('Change password'));
  const form = h(
    'form',
    {
      class: 'login-form',
      onsubmit: async (e) => {
        e.preventDefault();
        note.show('');
        if (first.value !== second.value) return note.show(t('The passwords do not match.'));
        button.disabled = true;
        try {
          await post('/api/password/reset', { token, password: first.value }, { noExpire: true });
          toast(t('Password changed. Sign in with the new password.'));
          dropFragment();
          await signIn();
        } catch (err) {
          note.show(err.message);
        } finally {
          button.disabled = false;
        }
      },
    },
    h('h1', {}, t('Choose a new password')),
    note,
    field(t('New password'), first),
    field(t('Repeat it'), second),
    button,
  );
  clear(app(), loginCard(form));
  first.focus();
}

// ----- sign-in -----

// Stops everything the frame runs and forgets it.
function leaveFrame() {
  stopCalls();
  if (cleanup) {
    try {
      cleanup();
    } catch (e) {
      // A page's cleanup never keeps the sign-in view away.
    }
  }
  cleanup = null;
  current = null;
  frame = null;
  renders++;
  clearInterval(pollTimer);
  pollTimer = null;
  document.body.classList.remove('drawer-open');
}

async function signIn() {
  leaveFrame();
  document.title = 'KELB TAK';
  // Drawn at once, so that a slow server never leaves a blank page; the
  // footer and the alternatives follow their answers.
  const footer = h('div', { class: 'login-server' }, 'KELB TAK');
  const alternatives = h('div', { class: 'login-alt' });
  const note = errorNote();
  const user = h('input', { name: 'username', autocomplete: 'username', autocapitalize: 'none', spellcheck: 'false', required: true });
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const code = h('input', { name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', placeholder: '123456', required: false });
  const codeRow = field(t('Sign-in code'), code, t('From your authenticator app or email, or a recovery code.'));
  codeRow.hidden = true;
  const button = h('button', { type: 'submit', class: 'btn btn-primary btn-block' }, t('Sign in'));
  let challenge = null;
  const dropChallenge = () => {
    challenge = null;
    codeRow.hidden = true;
    code.required = false;
    code.value = '';
  };
  const form = h(
    'form',
    {
      class: 'login-form',
      onsubmit: async (e) => {
        e.preventDefault();
        button.disabled = true;
        note.show('');
        try {
          let r;
          if (challenge) r = await post('/api/login/verify', { challenge, code: code.value.trim() }, { noExpire: true });
          else r = await post('/api/login', { username: user.value.trim(), password: password.value }, { noExpire: true });
          if (r && r.challenge) {
            challenge = r.challenge;
            codeRow.hidden = false;
            code.required = true;
            code.focus();
            toast(r.twoFactor === 'email' ? t('We emailed you a sign-in code.') : t('Enter the code from your authenticator app.'));
            return;
          }
          await start();
        } catch (err) {
          // The server forgets a challenge that expired or took too many
          // wrong codes; the next submit then starts again with the password.
          if (challenge && err.status === 401 && err.message !== 'that code is not correct') dropChallenge();
          note.show(err.message);
        } finally {
          button.disabled = false;
        }
      },
    },
    h('h1', {}, t('Sign in')),
    h('p', { class: 'muted' }, t('Use the user name and password your server administrator gave you.')),
    note,
    field(t('User name'), user),
    field(t('Password'), password),
    codeRow,
    button,
  );
  const chooser = h(
    'select',
    {
      class: 'login-lang',
      'aria-label': t('Language'),
      onchange: async () => {
        store('lang', chooser.value);
        await loadLanguage(chooser.value);
        signIn();
      },
    },
    LANGS.map((l) => h('option', { value: l.code, selected: l.code === lang }, l.name)),
  );
  const view = loginCard(form, alternatives, chooser);
  view.append(footer);
  clear(app(), view);
  user.focus();

  const [version, options] = await Promise.all([
    fetch('/Marti/api/version', { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.text() : ''))
      .catch(() => ''),
    get('/api/auth/options', { noExpire: true }).catch(() => ({})),
  ]);
  if (!view.isConnected) return; // redrawn or left meanwhile
  const name = String(version || '').trim();
  if (name && name.length < 80) footer.textContent = name;
  const o = options || {};
  clear(
    alternatives,
    o.sso
      ? h('a', { class: 'btn btn-block', href: '/login/auth?next=' + encodeURIComponent('/' + location.hash) }, t('Sign in with {n}', { n: o.sso }))
      : null,
    h('a', { href: '/package' }, t('Download the TAK package for ATAK, WinTAK or iTAK')),
    o.passwordReset ? h('a', { href: '#', onclick: (e) => (e.preventDefault(), forgot()) }, t('Forgot your password?')) : null,
    o.registration ? h('a', { href: '#', onclick: (e) => (e.preventDefault(), register()) }, t('Create an account')) : null,
  );
}

function forgot() {
  const login = h('input', { name: 'login', autocomplete: 'username', autocapitalize: 'none', required: true });
  return modal(t('Reset your password'), [h('p', {}, t('We will email a reset link to the address on your account.')), field(t('User name or email'), login)], [
    { label: t('Cancel'), kind: 'ghost', value: false },
    {
      label: t('Send link'),
      kind: 'primary',
      submit: true,
      run: async () => {
        await post('/api/password/forgot', { login: login.value.trim() }, { noExpire: true });
        toast(t('If the account exists, a link is on its way.'));
      },
    },
  ]);
}

function register() {
  const username = h('input', { name: 'username', autocomplete: 'username', autocapitalize: 'none', spellcheck: 'false', required: true });
  const email = h('input', { type: 'email', name: 'email', autocomplete: 'email', required: true });
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'new-password', required: true, minLength: 8 });
  const token = h('input', { name: 'token', autocomplete: 'off' });
  return modal(
    t('Create an account'),
    [field(t('User name'), username), field(t('Email'), email), field(t('Password'), password, t('At least 8 characters.')), field(t('Registration code'), token, t('Only if you were given one.'))],
    [
      { label: t('Cancel'), kind: 'ghost', value: false },
      {
        label: t('Create account'),
        kind: 'primary',
        submit: true,
        run: async () => {
          await post(
            '/api/register',
            { username: username.value.trim(), email: email.value.trim(), password: password.value, token: token.value.trim() },
            { noExpire: true },
          );
          toast(t('Check your email to confirm the account.'), 'ok', 8000);
        },
      },
    ],
  );
}

async function signOut() {
  await post('/api/logout', {}, { noExpire: true }).catch(() => {});
  session.user = '';
  session.csrf = '';
  signIn();
}

// ----- the frame -----

// Drawn from start() only, which runs while no frame is shown.
function shell() {
  const links = {};
  const nav = h('nav', { class: 'nav', 'aria-label': t('Pages') });
  for (const g of GROUPS) {
    const pages = Object.entries(PAGES).filter(([, p]) => p.group === g.id && visible(p));
    if (!pages.length) continue;
    nav.append(
      h(
        'div',
        { class: 'nav-group', 'data-group': g.id },
        h('h2', { class: 'nav-head' }, t(g.label)),
        pages.map(([id, p]) => {
          const badge = h('span', { class: 'badge' });
          const a = h('a', { class: 'nav-link', href: '#/' + id, 'data-page': id }, icon(p.icon), h('span', { class: 'nav-title' }, t(p.title)), badge);
          links[id] = { a, badge };
          return a;
        }),
      ),
    );
  }
  const title = h('h1', { class: 'top-title' });
  const actions = h('div', { class: 'top-actions' });
  const pillText = h('span', { class: 'pill-text' });
  const pill = h('div', { class: 'pill', title: t('Server status'), role: 'status' }, h('i', { class: 'dot' }), pillText);
  const page = h('main', { class: 'page', id: 'page', tabindex: '-1' });
  const back = h('div', { class: 'backdrop drawer-back', onclick: () => document.body.classList.remove('drawer-open') });
  const rail = h(
    'aside',
    { class: 'rail' },
    h('a', { class: 'brand', href: '#/overview' }, h('img', { src: '/assets/logo.png', alt: '', width: 22, height: 22 }), h('b', {}, 'KELB TAK'), h('span', { class: 'brand-ver' }, session.version || '')),
    nav,
    h(
      'div',
      { class: 'rail-foot' },
      h('a', { class: 'rail-user', href: '#/account', title: t('My account') }, session.user),
      h('button', { type: 'button', class: 'icon-btn', title: t('Theme'), 'aria-label': t('Theme'), onclick: cycleTheme }, icon('theme')),
      h('button', { type: 'button', class: 'icon-btn', title: t('Sign out'), 'aria-label': t('Sign out'), onclick: signOut }, icon('signout')),
    ),
  );
  const top = h(
    'header',
    { class: 'top' },
    h('button', { type: 'button', class: 'icon-btn menu-btn', 'aria-label': t('Menu'), title: t('Menu'), onclick: () => document.body.classList.add('drawer-open') }, icon('menu')),
    title,
    h('div', { class: 'spacer' }),
    actions,
    pill,
    h('button', { type: 'button', class: 'btn goto', title: t('Go to'), onclick: palette }, icon('search'), h('span', { class: 'goto-label' }, t('Go to')), h('kbd', {}, t('Ctrl K'))),
  );
  clear(app(), h('div', { class: 'frame' }, rail, back, h('div', { class: 'main' }, top, page)));
  frame = { links, title, actions, page, pill, pillText };
  route();
  startCalls();
  pollStatus();
  pollTimer = setInterval(pollStatus, STATUS_EVERY);
  if (session.initialPassword) {
    toast(t('You are using the generated administrator password. Change it under My account.'), 'warn', 9000);
  }
}

// The page id of the fragment (lower case; empty is overview) and its query.
function fragment() {
  const raw = location.hash.replace(/^#\/?/, '');
  const q = raw.indexOf('?');
  return { id: (q < 0 ? raw : raw.slice(0, q)).toLowerCase() || 'overview', query: q < 0 ? '' : raw.slice(q + 1) };
}

// The page shown for an id: the page itself when the user may see it,
// else Overview, else the first visible page.
function pageFor(id) {
  if (Object.hasOwn(PAGES, id) && visible(PAGES[id])) return id;
  if (Object.hasOwn(PAGES, 'overview') && visible(PAGES.overview)) return 'overview';
  return Object.keys(PAGES).find((k) => visible(PAGES[k])) || null;
}

function route(force = false) {
  if (!frame) return;
  const { id: wanted, query } = fragment();
  const id = pageFor(wanted);
  if (id === current && !force && current !== null) return;
  if (cleanup) {
    try {
      cleanup();
    } catch (e) {
      // The next page draws all the same.
    }
  }
  cleanup = null;
  const mine = ++renders;
  current = id;
  document.body.classList.remove('drawer-open');
  for (const [k, l] of Object.entries(frame.links)) {
    l.a.classList.toggle('current', k === id);
    if (k === id) l.a.setAttribute('aria-current', 'page');
    else l.a.removeAttribute('aria-current');
  }
  const p = id ? PAGES[id] : null;
  const title = p ? t(p.title) : '';
  frame.title.textContent = title;
  document.title = (title ? title + ' · ' : '') + session.server;
  clear(frame.actions);
  const el = frame.page;
  el.classList.toggle('full', !!(p && p.full));
  clear(el);
  if (!p) {
    el.append(emptyState(t('Nothing here yet')));
  } else {
    const ctx = {
      actions: (...els) => clear(frame.actions, els),
      go: (to) => {
        location.hash = '#/' + to;
      },
      params: new URLSearchParams(query),
      refreshNav: () => pollStatus(),
    };
    try {
      const out = p.render(el, ctx);
      if (out && typeof out.then === 'function') {
        out.then(
          (done) => {
            if (typeof done !== 'function') return;
            // Installed only while this very drawing is still shown.
            if (renders === mine && frame) cleanup = done;
            else done();
          },
          (err) => fail(err),
        );
      } else if (typeof out === 'function') cleanup = out;
    } catch (err) {
      fail(err);
    }
  }
  el.focus({ preventScroll: true });
  window.scrollTo(0, 0);
}

// ----- status -----

async function pollStatus() {
  const f = frame;
  if (!f) return;
  try {
    const s = await get('/api/status');
    if (frame !== f) return;
    const emergencies = Number(s.emergencies) || 0;
    f.pill.dataset.state = emergencies > 0 ? 'bad' : 'ok';
    f.pillText.textContent = emergencies > 0 ? t('{n} emergency', { n: emergencies }) : t('{n} connected', { n: Number(s.clients) || 0 });
    for (const k of ['clients', 'files', 'missions']) {
      if (f.links[k]) f.links[k].badge.textContent = Number(s[k]) > 0 ? String(s[k]) : '';
    }
  } catch (e) {
    if (frame !== f) return;
    f.pill.dataset.state = 'warn';
    f.pillText.textContent = t('Reconnecting');
  }
}

// ----- theme -----

function cycleTheme() {
  const now = store('theme');
  const next = now === 'dark' ? 'light' : now === 'light' ? null : 'dark';
  store('theme', next);
  applyTheme();
  toast(next ? t('Theme: {v}', { v: next === 'dark' ? t('Dark') : t('Light') }) : t('Theme follows the system'));
  route(true);
}

// ----- command palette -----

function paletteEntries() {
  const out = [];
  for (const [id, p] of Object.entries(PAGES)) {
    if (!visible(p)) continue;
    const g = GROUPS.find((x) => x.id === p.group);
    out.push({ label: t(p.title), hint: g ? t(g.label) : '', run: () => (location.hash = '#/' + id) });
    for (const s of p.search || []) {
      out.push({ label: t(s.label), hint: t(p.title), run: () => (location.hash = '#/' + id + (s.query ? '?' + s.query : '')) });
    }
  }
  out.push({ label: t('Sign out'), hint: t('Account'), run: signOut });
  out.push({ label: t('Switch theme'), hint: t('Account'), run: cycleTheme });
  return out;
}

function palette() {
  if (paletteOpen || !frame) return;
  paletteOpen = true;
  const before = document.activeElement;
  const all = paletteEntries();
  const input = h('input', { class: 'palette-input', type: 'text', placeholder: t('Go to a page or setting'), 'aria-label': t('Go to a page or setting'), autocomplete: 'off', spellcheck: 'false' });
  const box = h('ul', { class: 'palette-list', role: 'listbox' });
  let shown = [];
  let sel = 0;
  const paint = () => {
    [...box.children].forEach((li, i) => {
      li.classList.toggle('selected', i === sel);
      li.setAttribute('aria-selected', i === sel ? 'true' : 'false');
      if (i === sel) li.scrollIntoView({ block: 'nearest' });
    });
  };
  const filter = () => {
    const q = input.value.trim().toLowerCase();
    shown = all.filter((e) => (e.label + ' ' + e.hint).toLowerCase().includes(q)).slice(0, 40);
    sel = 0;
    clear(
      box,
      shown.map((e, i) =>
        h(
          'li',
          {
            role: 'option',
            onmousedown: (ev) => {
              ev.preventDefault();
              choose(i);
            },
          },
          h('span', {}, e.label),
          h('span', { class: 'palette-hint' }, e.hint),
        ),
      ),
    );
    paint();
  };
  const close = () => {
    if (!paletteOpen) return;
    paletteOpen = false;
    document.removeEventListener('keydown', onKey, true);
    back.remove();
    if (before && before.isConnected && before.focus) before.focus();
  };
  const choose = (i) => {
    const e = shown[i];
    close();
    if (e) e.run();
  };
  function onKey(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (shown.length) sel = (sel + (e.key === 'ArrowDown' ? 1 : shown.length - 1)) % shown.length;
      paint();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      choose(sel);
    }
  }
  input.addEventListener('input', filter);
  const back = h('div', { class: 'backdrop palette-back' }, h('div', { class: 'palette', role: 'dialog', 'aria-modal': 'true', 'aria-label': t('Go to') }, input, box));
  back.addEventListener('mousedown', (e) => {
    if (e.target !== back) return;
    e.preventDefault();
    close();
  });
  document.addEventListener('keydown', onKey, true);
  document.body.append(back);
  filter();
  input.focus();
}

function typing(el) {
  return !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

document.addEventListener('keydown', (e) => {
  if (!frame || paletteOpen) return;
  const k = (e.key || '').toLowerCase();
  if (((e.ctrlKey || e.metaKey) && k === 'k' && !e.altKey) || (e.key === '/' && !e.ctrlKey && !e.metaKey && !e.altKey && !typing(e.target))) {
    e.preventDefault();
    palette();
  }
});

window.addEventListener('hashchange', () => {
  if (frame) route();
});

boot();
