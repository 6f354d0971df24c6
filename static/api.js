// The API explorer: lists every operation of the server's own OpenAPI
// document (/v3/api-docs), filters them, and sends a request to any of them
// with the browser's credentials, showing the status and the answer. A
// classic script on its own: it shares the dashboard's style sheet, nothing
// else. Everything from the document or an answer is inserted as text.
'use strict';

(function () {
  // Before the first paint, so the page never flashes in the other theme.
  try {
    const theme = localStorage.getItem('kt.theme');
    if (theme === 'light' || theme === 'dark') document.documentElement.setAttribute('data-theme', theme);
  } catch (e) {
    // Storage may be refused; the system's preference holds then.
  }

  // Longer output is cut here: a page holding megabytes of text stalls.
  const OUTPUT_LIMIT = 200000;
  const HTTP_METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
  const BODY_METHODS = ['post', 'put', 'patch', 'delete'];
  const SAFE_METHODS = ['GET', 'HEAD', 'OPTIONS'];
  const TEXT_TYPES = ['application/xml', 'application/yaml', 'application/javascript'];
  const BADGES = { get: 'm-get', post: 'm-post', put: 'm-put', delete: 'm-delete' };

  let ops = null;
  let list, meta, filter;
  // The CSRF token of a cookie session, read once; writes wait for it.
  let csrf = '';
  let csrfRead = Promise.resolve();

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') e.textContent = v;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) {
      if (c !== null && c !== undefined) e.append(c);
    }
    return e;
  }

  function errorText(err) {
    return err && err.message ? err.message : String(err);
  }

  function note(text, bad) {
    list.replaceChildren(el('p', { class: bad ? 'api-note bad' : 'api-note', text }));
  }

  function cut(text) {
    return text.length > OUTPUT_LIMIT ? text.slice(0, OUTPUT_LIMIT) + '\n…' : text;
  }

  // The operations of the document, sorted by path, then method.
  function operations(doc) {
    const out = [];
    const paths = doc && typeof doc.paths === 'object' && doc.paths ? doc.paths : {};
    for (const [path, item] of Object.entries(paths)) {
      if (!item || typeof item !== 'object') continue;
      for (const [key, op] of Object.entries(item)) {
        const method = key.toLowerCase();
        if (!HTTP_METHODS.includes(method) || !op || typeof op !== 'object') continue;
        // Declared path parameters first, then any the path names without
        // declaring, so that every placeholder gets an input.
        const params = [];
        for (const p of [].concat(item.parameters || [], op.parameters || [])) {
          if (p && p.in === 'path' && typeof p.name === 'string' && !params.includes(p.name)) params.push(p.name);
        }
        for (const m of path.matchAll(/\{([^{}]+)\}/g)) {
          if (!params.includes(m[1])) params.push(m[1]);
        }
        const tag = Array.isArray(op.tags) && typeof op.tags[0] === 'string' && op.tags[0] ? op.tags[0] : 'other';
        out.push({
          key: 0,
          path,
          method,
          params,
          tag,
          summary: typeof op.summary === 'string' ? op.summary : '',
          access: typeof op['x-access'] === 'string' ? op['x-access'] : '',
        });
      }
    }
    out.sort((a, b) => a.path.localeCompare(b.path) || a.method.localeCompare(b.method));
    out.forEach((o, i) => {
      o.key = i;
    });
    return out;
  }

  function draw() {
    if (!ops) return;
    const f = filter.value.trim().toLowerCase();
    const shown = ops.filter(
      (o) =>
        !f ||
        o.path.toLowerCase().includes(f) ||
        o.tag.toLowerCase().includes(f) ||
        o.summary.toLowerCase().includes(f) ||
        o.method.includes(f),
    );
    if (!shown.length) {
      note('No endpoints match.');
      return;
    }
    const byTag = new Map();
    for (const o of shown) {
      if (!byTag.has(o.tag)) byTag.set(o.tag, []);
      byTag.get(o.tag).push(o);
    }
    const tags = [...byTag.keys()].sort((a, b) => a.localeCompare(b));
    list.replaceChildren(
      ...tags.map((tag) => el('section', { class: 'api-tag' }, el('h2', { text: tag }), ...byTag.get(tag).map(row))),
    );
  }

  function row(op) {
    const id = 'op-' + op.key;
    const button = el(
      'button',
      { type: 'button', class: 'api-row', 'aria-expanded': 'false', 'aria-controls': id },
      el('span', { class: 'api-m ' + (BADGES[op.method] || 'm-other'), text: op.method.toUpperCase() }),
      el('span', { class: 'api-path', text: op.path }),
      el('span', { class: 'api-sum', text: op.summary }),
      op.access ? el('span', { class: 'api-access', text: op.access }) : null,
    );
    const wrap = el('div', { class: 'api-op' }, button);
    let detail = null;
    button.addEventListener('click', () => {
      if (!detail) {
        detail = buildDetail(op, id);
        wrap.append(detail);
      }
      const open = detail.hidden;
      detail.hidden = !open;
      button.setAttribute('aria-expanded', String(open));
    });
    return wrap;
  }

  function field(label, control) {
    return el('label', { class: 'api-field' }, el('span', { text: label }), control);
  }

  function buildDetail(op, id) {
    const params = op.params.map((name, i) => ({
      name,
      input: el('input', { type: 'text', id: id + '-p' + i, autocomplete: 'off', spellcheck: 'false' }),
    }));
    const query = el('input', {
      type: 'text',
      id: id + '-q',
      placeholder: 'name=value&other=value',
      autocomplete: 'off',
      spellcheck: 'false',
    });
    const body = BODY_METHODS.includes(op.method) ? el('textarea', { id: id + '-b', rows: 4, spellcheck: 'false' }) : null;
    const send = el('button', { type: 'button', class: 'api-send', text: 'Send request' });
    const status = el('div', { class: 'api-status', role: 'status' });
    const out = el('pre', { class: 'api-out', hidden: true });
    send.addEventListener('click', () => sendRequest(op, params, query, body, { send, status, out }));
    const detail = el(
      'div',
      { class: 'api-detail', id, hidden: true },
      ...params.map((p) => field(p.name, p.input)),
      field('Query string', query),
      body ? field('Request body', body) : null,
      send,
      status,
      out,
    );
    return detail;
  }

  function address(op, params, query) {
    let url = op.path;
    for (const p of params) {
      const value = encodeURIComponent(p.input.value);
      url = url.replace('{' + p.name + '}', () => value);
    }
    let q = query.value.trim();
    if (q.startsWith('?')) q = q.slice(1);
    return q ? url + '?' + q : url;
  }

  async function sendRequest(op, params, query, body, view) {
    const url = address(op, params, query);
    const method = op.method.toUpperCase();
    const init = { method, credentials: 'same-origin', headers: {} };
    const text = body ? body.value : '';
    if (text.trim()) {
      const t = text.trim();
      init.body = text;
      init.headers['Content-Type'] =
        t.startsWith('{') || t.startsWith('[') ? 'application/json' : t.startsWith('<') ? 'application/xml' : 'text/plain';
    }
    view.send.disabled = true;
    view.status.textContent = method + ' ' + url + ' …';
    try {
      if (!SAFE_METHODS.includes(method)) {
        await csrfRead;
        init.headers['X-Requested-With'] = 'kelb-tak';
        if (csrf) init.headers['X-CSRF-Token'] = csrf;
      }
      const res = await fetch(url, init);
      const shown = await output(res);
      view.status.textContent = res.status + ' ' + res.statusText + '  ' + method + ' ' + url;
      view.out.textContent = shown;
      view.out.hidden = false;
    } catch (err) {
      view.status.textContent = 'Request failed: ' + errorText(err);
      view.out.textContent = '';
      view.out.hidden = true;
    } finally {
      view.send.disabled = false;
    }
  }

  // What the answer shows: JSON indented, text as it is (at most what
  // shows), anything else only its type and size.
  async function output(res) {
    const type = res.headers.get('Content-Type') || '';
    const base = type.split(';')[0].trim().toLowerCase();
    if (type.toLowerCase().includes('json')) {
      const text = await res.text();
      try {
        return cut(JSON.stringify(JSON.parse(text), null, 2));
      } catch (e) {
        return '';
      }
    }
    if (!type || base.startsWith('text') || TEXT_TYPES.includes(base)) return cut(await readText(res));
    return '(' + type + ', ' + (await size(res)) + ' bytes)';
  }

  // The text of a body up to just past the limit; the rest is not read.
  async function readText(res) {
    if (!res.body) return '';
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
      if (text.length > OUTPUT_LIMIT) {
        reader.cancel().catch(() => {});
        return text;
      }
    }
    return text + decoder.decode();
  }

  // The size of a body that is not shown: its Content-Length, else the
  // bytes counted as they stream past, none of them kept (a download may
  // be gigabytes).
  async function size(res) {
    const length = (res.headers.get('Content-Length') || '').trim();
    if (/^\d+$/.test(length)) {
      if (res.body) res.body.cancel().catch(() => {});
      return Number(length);
    }
    if (!res.body) return 0;
    const reader = res.body.getReader();
    let n = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return n;
      n += value.byteLength;
    }
  }

  async function load() {
    csrfRead = fetch('/api/me', { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : null))
      .then((me) => {
        if (me && typeof me.csrf === 'string') csrf = me.csrf;
      })
      .catch(() => {});
    let doc;
    try {
      const res = await fetch('/v3/api-docs', { credentials: 'same-origin' });
      if (res.status === 401) {
        note('Sign in to the dashboard first, then reload this page.');
        return;
      }
      if (!res.ok) throw new Error(res.status + ' ' + res.statusText);
      doc = await res.json();
      ops = operations(doc);
    } catch (err) {
      note('Could not load the API description: ' + errorText(err), true);
      return;
    }
    const info = doc && typeof doc.info === 'object' && doc.info ? doc.info : {};
    const title = typeof info.title === 'string' ? info.title : '';
    const version = typeof info.version === 'string' ? info.version : '';
    meta.textContent = (title ? [title, version].filter(Boolean).join(' ') + ' · ' : '') + ops.length + ' operations';
    draw();
  }

  function start() {
    list = document.getElementById('list');
    meta = document.getElementById('meta');
    filter = document.getElementById('filter');
    filter.addEventListener('input', draw);
    load();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
