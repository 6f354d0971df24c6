// The dashboard's core library (static/core.js), imported inside a page of
// the real server: server calls, translation, formatting, view parts,
// dialogs, toasts, storage and pickers.
import assert from 'node:assert/strict';

import { pauseSoon, suite } from './harness.mjs';

const s = suite();

// A page at "/" with the library at hand as window.core, once the shell
// has drawn its view (and moved the focus).
async function withCore(page, at = '/') {
  await page.goto(s.server.url(at));
  await page.locator('.login-card, .frame').first().waitFor();
  await page.evaluate(async () => {
    window.core = await import('/assets/core.js');
  });
}

s.test('api: headers, bodies, credentials and the CSRF token', async ({ page }) => {
  await withCore(page);
  await page.waitForFunction(() => window.core.session.csrf);
  const seen = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/nowhere')) seen.push(r);
  });
  const cases = [
    ['get', 'GET', undefined, null, null],
    ['post', 'POST', { a: 1 }, 'application/json', '{"a":1}'],
    ['post', 'POST', undefined, 'application/json', '{}'],
    ['put', 'PUT', { b: [2] }, 'application/json', '{"b":[2]}'],
    ['del', 'DELETE', undefined, null, null],
    ['post', 'POST', 'text', 'text/plain;charset=UTF-8', 'plain text as it is'],
    ['post', 'POST', 'blob', 'application/x-test', 'blob bytes'],
    ['post', 'POST', 'form', /^multipart\/form-data; boundary=/, /name="field"\r\n\r\nvalue/],
  ];
  for (const [fn, method, body, type, data] of cases) {
    seen.length = 0;
    const message = await page.evaluate(
      ([fn, body]) => {
        const arg =
          body === 'text'
            ? 'plain text as it is'
            : body === 'blob'
              ? new Blob(['blob bytes'], { type: 'application/x-test' })
              : body === 'form'
                ? (() => {
                    const f = new FormData();
                    f.append('field', 'value');
                    return f;
                  })()
                : body;
        const call = fn === 'get' || fn === 'del' ? window.core[fn]('/api/nowhere') : window.core[fn]('/api/nowhere', arg);
        return call.then(() => 'resolved', (e) => `${e.name} ${e.status}`);
      },
      [fn, body],
    );
    assert.match(message, /^APIError 40\d$/, `${fn} ${body}`);
    assert.equal(seen.length, 1);
    const r = seen[0];
    const headers = await r.allHeaders();
    assert.equal(r.method(), method);
    assert.equal(headers['x-requested-with'], 'kelb-tak');
    assert.match(headers.cookie || '', /kelb_tak_session=/, 'same-origin credentials');
    const csrf = await page.evaluate(() => window.core.session.csrf);
    assert.equal(headers['x-csrf-token'], method === 'GET' ? undefined : csrf, `${method} token`);
    if (type === null) assert.equal(r.postData(), null);
    else {
      if (type instanceof RegExp) assert.match(headers['content-type'], type);
      else assert.equal(headers['content-type'], type);
      if (data instanceof RegExp) assert.match(r.postData(), data);
      else assert.equal(r.postData(), data);
    }
  }

  // The real server refuses a cookie session's write without the token.
  const refused = await page.evaluate(async () => {
    const { session, put } = window.core;
    const keep = session.csrf;
    session.csrf = '';
    try {
      await put('/api/me/password', { current: 'x', password: 'y' });
      return 'accepted';
    } catch (e) {
      return `${e.status} ${e.message}`;
    } finally {
      session.csrf = keep;
    }
  });
  assert.equal(refused, '403 missing or invalid CSRF token');
  // With it, the route itself answers.
  const checked = await page.evaluate(() => window.core.put('/api/me/password', { current: 'wrong-password', password: 'whatever-1' }).catch((e) => `${e.status} ${e.message}`));
  assert.equal(checked, '403 the current password is not correct');
});

s.test('api: the messages of failed calls', async ({ page }) => {
  // Stand-in answers: shapes a proxy or a broken server may send, which
  // this server never does.
  const html = '<html><body>' + 'proxy error page '.repeat(3000) + '</body></html>';
  const answers = {
    '/t/json': { status: 409, contentType: 'application/json', body: '{"error":"the name is taken"}' },
    '/t/text': { status: 400, contentType: 'text/plain', body: '  spaced text  \n' },
    '/t/empty': { status: 500, contentType: 'text/plain', body: '' },
    '/t/badjson': { status: 502, contentType: 'application/json', body: '{not json' },
    '/t/html': { status: 502, contentType: 'text/html', body: html },
    '/t/okbad': { status: 200, contentType: 'application/json; charset=utf-8', body: '{not json' },
    '/t/oktext': { status: 200, contentType: 'text/plain', body: 'fine' },
  };
  await page.route('**/t/*', (route) => {
    const p = new URL(route.request().url()).pathname;
    return p === '/t/gone' ? route.abort('connectionrefused') : route.fulfill(answers[p]);
  });
  await withCore(page);
  const got = await page.evaluate((paths) => Promise.all(paths.map((p) => window.core.get(p).then((v) => ['ok', v], (e) => [e.status, e.message]))), Object.keys(answers));
  assert.deepEqual(got.slice(0, 4), [
    [409, 'the name is taken'],
    [400, 'spaced text'],
    [500, 'Internal Server Error'],
    [502, 'Bad Gateway'],
  ]);
  assert.equal(got[4][0], 502);
  assert.ok(got[4][1].length <= 301 && got[4][1].startsWith('<html><body>proxy error page'), `${got[4][1].length} characters`);
  assert.deepEqual(got.slice(5), [
    ['ok', null],
    ['ok', 'fine'],
  ]);
  // The real server's own JSON error.
  const real = await page.evaluate(() => window.core.get('/api/users/nobody-at-all').catch((e) => [e.status, e.message]));
  assert.equal(real[0], 404);
  assert.ok(real[1].length > 0);
  // No answer at all.
  const gone = await page.evaluate(() => window.core.get('/t/gone').catch((e) => [e.name, e.status]));
  assert.deepEqual(gone, ['APIError', 0]);
});

s.test('api: 401 runs the expiry reaction unless noExpire; paths refuse dot segments', { user: null }, async ({ page }) => {
  await withCore(page);
  const r = await page.evaluate(async () => {
    const { session, get, post, api } = window.core;
    let ended = 0;
    session.user = 'someone';
    session.onExpired = () => ended++;
    const a = await get('/api/status', { noExpire: true }).catch((e) => `${e.status} ${e.message}`);
    const afterQuiet = ended;
    const b = await post('/api/users', { name: 'x' }).catch((e) => e.status);
    return [a, afterQuiet, b, ended, session.user];
  });
  assert.equal(r[0].split(' ')[0], '401');
  assert.deepEqual(r.slice(1), [0, 401, 1, 'someone']);

  const paths = await page.evaluate(() => {
    const { path } = window.core;
    const out = [];
    for (const segs of [['bob'], ['a b/c?d#e'], ['ü', 7], ['..'], ['.'], [''], [null], ['x', '..', 'y'], ['...'], ['%2e%2e']]) {
      try {
        out.push(path('/api/users/', ...segs));
      } catch (e) {
        out.push(`${e.name}: ${e.message}`);
      }
    }
    return out;
  });
  const refused = 'APIError: That name cannot be used in an address.';
  assert.deepEqual(paths, [
    '/api/users/bob',
    '/api/users/a%20b%2Fc%3Fd%23e',
    '/api/users/%C3%BC/7',
    refused,
    refused,
    refused,
    refused,
    refused,
    '/api/users/...',
    '/api/users/%252e%252e',
  ]);
  // A call with a refused segment fails before anything is sent.
  let sent = 0;
  page.on('request', (q) => {
    if (q.url().includes('/api/users')) sent++;
  });
  const failed = await page.evaluate(() => window.core.api('DELETE', ['/api/video/streams', '..', '..', 'users', 'bob']).catch((e) => e.message));
  assert.equal(failed, 'That name cannot be used in an address.');
  assert.equal(sent, 0);
});

s.test('wsURL follows the listener', async ({ page, newContext, server }) => {
  await withCore(page);
  assert.equal(await page.evaluate(() => window.core.wsURL('/api/stream')), `ws://127.0.0.1:${server.ports.http}/api/stream`);
  const tls = await newContext({ ignoreHTTPSErrors: true });
  const secure = await tls.newPage();
  await secure.goto(`https://127.0.0.1:${server.ports.https}/`);
  const url = await secure.evaluate(() => import('/assets/core.js').then((c) => c.wsURL('/api/stream')));
  assert.equal(url, `wss://127.0.0.1:${server.ports.https}/api/stream`);
});

s.test('translation: lookup, placeholders, loading and broken files', { user: null }, async ({ page }) => {
  await withCore(page);
  // Every fetch of the page with its cache mode.
  await page.evaluate(() => {
    window.__fetches = [];
    const real = window.fetch;
    window.fetch = (u, o) => {
      window.__fetches.push([String(u), o && o.cache]);
      return real(u, o);
    };
  });
  const fetches = () => page.evaluate(() => window.__fetches.splice(0).filter(([u]) => u.includes('/i18n/')));
  const english = await page.evaluate(() => {
    const { t } = window.core;
    return [t('{n} ago', { n: '5m' }), t('{n} and {n}', { n: 2 }), t('Tiles from {z}/{x}/{y}', { n: 1 }), t('Plain')];
  });
  assert.deepEqual(english, ['5m ago', '2 and 2', 'Tiles from {z}/{x}/{y}', 'Plain']);

  const german = await page.evaluate(async () => {
    const c = window.core;
    const code = await c.loadLanguage('de');
    return [code, c.lang, document.documentElement.lang, c.t('{n} ago', { n: '5m' }), c.t('{n} connected', { n: 5 }), c.t('Sign in'), c.t('Not in any file'), c.num(1234567), c.ago(Date.now() - 300000)];
  });
  assert.deepEqual(german, ['de', 'de', 'de', 'vor 5m', '5 verbunden', 'Anmelden', 'Not in any file', '1.234.567', 'vor 5m']);
  assert.deepEqual(await fetches(), [['/assets/i18n/de.json', 'no-cache']]);
  const back = await page.evaluate(async () => {
    const c = window.core;
    const out = [];
    for (const code of ['en', 'xx', 'EN']) {
      await c.loadLanguage('de');
      out.push([await c.loadLanguage(code), document.documentElement.lang, c.t('Sign in')]);
    }
    return out;
  });
  assert.deepEqual(back, [
    ['en', 'en', 'Sign in'],
    ['en', 'en', 'Sign in'],
    ['en', 'en', 'Sign in'],
  ]);
  assert.deepEqual((await fetches()).filter(([u]) => !u.endsWith('/de.json')), [], 'English and unknown codes fetch nothing');

  // Stand-in answers: broken files, which the translation check keeps
  // from ever shipping.
  const broken = {
    es: { status: 404, body: 'missing' },
    fr: { status: 200, contentType: 'application/json', body: '{"Sign in": "Se connecter",' },
    pt: { status: 200, contentType: 'application/json', body: '{"Sign in": {"x": "Entrar"}}' },
    uk: { status: 200, contentType: 'application/json', body: '{"Sign in": "Увійти", "{n} connected": "підключено"}' },
  };
  await page.route('**/assets/i18n/*.json', (route) => {
    const code = /\/(\w+)\.json$/.exec(route.request().url())[1];
    return broken[code] ? route.fulfill(broken[code]) : route.fallback();
  });
  const results = await page.evaluate(async () => {
    const c = window.core;
    const out = {};
    for (const code of ['es', 'fr', 'pt', 'uk']) {
      await c.loadLanguage(code);
      out[code] = [c.lang, c.t('Sign in'), c.t('{n} connected', { n: 3 })];
    }
    return out;
  });
  assert.deepEqual(results, {
    es: ['en', 'Sign in', '3 connected'],
    fr: ['en', 'Sign in', '3 connected'],
    pt: ['en', 'Sign in', '3 connected'],
    // The entry that lost its placeholder shows in English.
    uk: ['uk', 'Увійти', '3 connected'],
  });
});

s.test('formatting', { user: null }, async ({ page }) => {
  await withCore(page);
  const got = await page.evaluate(() => {
    const c = window.core;
    const now = Date.now();
    return {
      ago: [c.ago(now - 5000), c.ago(new Date(now - 9000)), c.ago(now - 10000), c.ago(new Date(now - 120000).toISOString()), c.ago(now + 120000), c.ago('1970-01-01T00:00:00Z'), c.ago('1999-12-31T23:59:59Z'), c.ago(null), c.ago('soon'), c.ago('0001-01-01T00:00:00Z')],
      dur: [c.dur(0), c.dur(59), c.dur(59.4), c.dur(60), c.dur(3599), c.dur(3600), c.dur(3660), c.dur(86399), c.dur(90000), c.dur(-5)],
      bytes: [c.bytes(0), c.bytes(1023), c.bytes(1024), c.bytes(1536), c.bytes(10240), c.bytes(5 * 1024 ** 3), c.bytes(3 * 1024 ** 5), c.bytes(undefined), c.bytes(null)],
      num: [c.num(1234567), c.num(undefined), c.num(0.5)],
      when: [c.when('2026-03-04T05:06:00Z') !== '', c.when('1970-01-01T00:00:00Z'), c.day('bad')],
      list: [c.list(['a', 'b']), c.list(' a, ,b ,, c '), c.list(''), c.list(undefined)],
    };
  });
  assert.deepEqual(got.ago, ['just now', 'just now', '10s ago', '2m ago', 'in 2m', '', '', '', '', '']);
  assert.deepEqual(got.dur, ['0s', '59s', '59s', '1m', '59m', '1h 0m', '1h 1m', '23h 59m', '1d 1h', '0s']);
  assert.deepEqual(got.bytes, ['0 B', '1023 B', '1.0 KB', '1.5 KB', '10 KB', '5.0 GB', '3072 TB', '', '']);
  assert.deepEqual(got.num, ['1,234,567', '0', '0.5']);
  assert.deepEqual(got.when, [true, '', '']);
  assert.deepEqual(got.list, [['a', 'b'], ['a', 'b', 'c'], [], []]);

  // Dates follow the active language.
  const dates = await page.evaluate(async () => {
    const c = window.core;
    const at = Date.UTC(2026, 2, 4, 12, 0);
    const en = [c.when(at), c.day(at)];
    await c.loadLanguage('de');
    const de = [c.when(at), c.day(at)];
    await c.loadLanguage('en');
    return { en, de, fmt: new Intl.DateTimeFormat('de', { year: 'numeric', month: 'short', day: 'numeric' }).format(at) };
  });
  assert.match(dates.en[1], /Mar/);
  assert.equal(dates.de[1], dates.fmt);
  assert.ok(dates.de[0].startsWith(dates.fmt));
});

s.test('elements: h, clear, icons, and markup always as text', { user: null }, async ({ page }) => {
  await withCore(page);
  const r = await page.evaluate(() => {
    const c = window.core;
    let clicked = 0;
    const b = c.h('button', { class: ['btn', false, 'x'], disabled: true, onClick: () => clicked++, 'data-k': 'v', hidden: false, title: null, style: { color: 'red', '--x': '1' }, required: true }, ['a', ['b', null, false, 0]], undefined);
    const input = c.h('input', { value: 5, checked: true, type: 'checkbox' });
    b.disabled = false;
    b.click();
    const raw = c.h('div', { html: '<b>x</b>', innerHTML: '<b>y</b>' }, '<i>z</i>');
    const box = c.clear(c.h('div', {}, 'old'), 'new', c.h('span', {}, 'kid'));
    return {
      cls: b.className,
      attrs: [b.getAttribute('data-k'), b.hasAttribute('hidden'), b.hasAttribute('title'), b.style.color, b.style.getPropertyValue('--x')],
      text: b.textContent,
      clicked,
      input: [input.value, input.checked],
      raw: [raw.innerHTML, raw.children.length],
      box: box.innerHTML,
      icons: Object.keys(c.ICONS).length,
      unknown: c.icon('no-such-icon').dataset.icon,
      iconMarkup: [c.icon('map', 'big').getAttribute('class'), c.icon('map').getAttribute('aria-hidden')],
    };
  });
  assert.deepEqual(r, {
    cls: 'btn x',
    attrs: ['v', false, false, 'red', '1'],
    text: 'ab0',
    clicked: 1,
    input: ['5', true],
    raw: ['&lt;i&gt;z&lt;/i&gt;', 0],
    box: 'new<span>kid</span>',
    icons: 49,
    unknown: 'overview',
    iconMarkup: ['icon big', 'true'],
  });

  // Markup in every kind of data shows literally.
  const mark = '<img src=x onerror="window.__owned=1"><b>bold</b>';
  const shown = await page.evaluate((m) => {
    const c = window.core;
    const root = c.h(
      'div',
      { id: 'marks' },
      c.kv([[m, m]]),
      c.tag(m, 'ok', true),
      c.stat(m, m, m, '#/x'),
      c.card(m, m, { sub: m, actions: m }),
      c.field(m, c.h('input'), m),
      c.check(m, c.h('input', { type: 'checkbox' }), m),
      c.emptyState(m, m),
      c.table([{ key: 'a', label: m }], [{ a: m }]),
      c.groupPicker([m], []),
      c.copyBox(m),
      c.svgNode('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__owned=2"><script>window.__owned=3</script></svg>'),
    );
    document.body.append(root);
    c.toast(m);
    const made = [...root.querySelectorAll('b, img')].filter((e) => e.textContent === 'bold' || e.getAttribute('src') === 'x');
    return [made.length, root.querySelectorAll('img').length, root.querySelector('.qr img').src.slice(0, 26)];
  }, mark);
  assert.deepEqual(shown, [0, 1, 'data:image/svg+xml;charset']);
  await page.locator('.toast', { hasText: mark }).waitFor();
  assert.equal(await page.locator('#marks').textContent().then((t) => t.split(mark).length - 1), 20);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

s.test('view parts: table, kv, tag, stat, toggle, field, check, card, emptyState, download', { user: null }, async ({ page }) => {
  await withCore(page);
  await page.evaluate(() => {
    const c = window.core;
    window.clicks = [];
    const rows = [
      { name: 'b', n: 2 },
      { name: '', n: 5 },
      { name: 'a', n: null },
      { name: 'c', n: 1 },
    ];
    const tbl = c.table(
      [
        { key: 'name', label: 'Name' },
        { key: 'n', label: 'Count', cls: 'num' },
        { key: 'act', label: 'Act', sortable: false, render: (r) => c.h('button', {}, 'go'), cls: 'act' },
        { label: 'Link', render: () => c.h('a', { href: '#x' }, 'l') },
      ],
      rows,
      { sort: 'name', onclick: (r) => window.clicks.push(r.name) },
    );
    tbl.id = 'tbl';
    const empty = c.table([{ key: 'a', label: 'A' }], [], {});
    empty.id = 'empty';
    const custom = c.table([{ key: 'a', label: 'A' }], [], { empty: 'No rows', emptyText: 'Add one' });
    custom.id = 'custom';
    window.tbl = tbl;
    document.body.append(tbl, empty, custom);
  });
  const col = (i) => page.locator(`#tbl tbody tr td:nth-child(${i})`).allTextContents();
  const head = () => page.locator('#tbl th').allTextContents();
  assert.deepEqual(await col(1), ['a', 'b', 'c', '—']);
  assert.deepEqual(await head(), ['Name ↑', 'Count', 'Act', 'Link']);
  await page.locator('#tbl th', { hasText: 'Name' }).click();
  assert.deepEqual(await col(1), ['c', 'b', 'a', '—'], 'empty last, descending too');
  assert.equal((await head())[0], 'Name ↓');
  await page.locator('#tbl th', { hasText: 'Count' }).click();
  assert.deepEqual(await col(2), ['1', '2', '5', '—']);
  await page.locator('#tbl th', { hasText: 'Count' }).click();
  assert.deepEqual(await col(2), ['5', '2', '1', '—']);
  assert.deepEqual(await head(), ['Name', 'Count ↓', 'Act', 'Link']);
  await page.locator('#tbl th', { hasText: 'Act' }).click();
  assert.deepEqual(await head(), ['Name', 'Count ↓', 'Act', 'Link'], 'an unsortable column keeps the sort');
  // Row clicks, except on buttons, links and inputs.
  await page.locator('#tbl tbody tr').first().locator('td').first().click();
  await page.locator('#tbl tbody tr').first().locator('button').click();
  await page.locator('#tbl tbody tr').first().locator('a').click();
  assert.deepEqual(await page.evaluate(() => window.clicks), ['']);
  // update keeps the sort.
  await page.evaluate(() => window.tbl.update([{ name: 'x', n: 1 }, { name: 'y', n: 9 }, { name: 'z' }]));
  assert.deepEqual(await col(1), ['y', 'x', 'z']);
  assert.equal(await page.locator('#empty').textContent(), 'Nothing here yet');
  assert.equal(await page.locator('#custom').textContent(), 'No rowsAdd one');

  const parts = await page.evaluate(() => {
    const c = window.core;
    const states = [];
    const tg = c.toggle(false, (v) => states.push(v), 'Switch');
    document.body.append(tg);
    tg.querySelector('input').click();
    tg.querySelector('input').click();
    const k = c.kv([['A', 'x'], null, ['B', ''], ['C', null], ['D', undefined], ['E', 0], undefined]);
    const tags = ['ok', 'warn', 'bad', 'info', 'accent', 'other', undefined].map((kind) => c.tag('t', kind).className);
    const dotted = c.tag('t', 'ok', true).querySelector('.tag-dot') !== null;
    const s1 = c.stat('Label', 5, 'detail', '#/files');
    const s2 = c.stat('Label', 5);
    const cd = c.card('Title', 'body', { sub: 'Sub', actions: c.h('button', {}, 'A'), flush: true });
    const bare = c.card(null, 'body');
    const f = c.field('Name', c.h('input', { id: 'fi' }), 'Hint');
    const ck = c.check('Yes', c.h('input', { type: 'checkbox' }), 'Why');
    const es = c.emptyState('Title', 'Text');
    return {
      states,
      kv: [...k.children].map((e) => e.tagName + ':' + e.textContent),
      tags,
      dotted,
      stat: [s1.tagName, s1.getAttribute('href'), s1.textContent, s2.tagName, s2.textContent],
      card: [cd.querySelector('h3').textContent, cd.querySelector('.card-sub').textContent, cd.querySelector('.card-actions').textContent, cd.querySelector('.card-body').className, bare.querySelector('.card-head'), bare.querySelector('.card-body').className],
      field: [f.tagName, f.textContent, f.querySelector('.hint').textContent],
      check: [ck.querySelector('b').textContent, ck.querySelector('.hint').textContent, ck.querySelector('input').type],
      empty: [es.querySelector('b').textContent, es.querySelector('p').textContent],
    };
  });
  assert.deepEqual(parts, {
    states: [true, false],
    kv: ['DT:A', 'DD:x', 'DT:B', 'DD:—', 'DT:C', 'DD:—', 'DT:D', 'DD:—', 'DT:E', 'DD:0'],
    tags: ['tag tag-ok', 'tag tag-warn', 'tag tag-bad', 'tag tag-info', 'tag tag-accent', 'tag', 'tag'],
    dotted: true,
    stat: ['A', '#/files', 'Label5detail', 'DIV', 'Label5'],
    card: ['Title', 'Sub', 'A', 'card-body flush', null, 'card-body'],
    field: ['LABEL', 'NameHint', 'Hint'],
    check: ['Yes', 'Why', 'checkbox'],
    empty: ['Title', 'Text'],
  });

  const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => window.core.download('/assets/logo.png'))]);
  assert.equal(download.suggestedFilename(), 'logo.png');
});

s.test('table with a row limit: sorted first, then drawn a page at a time', { user: null }, async ({ page }) => {
  await withCore(page);
  await page.evaluate(() => {
    const c = window.core;
    const rows = ['e', 'c', 'a', 'd', 'b'].map((name) => ({ name }));
    window.lim = c.table([{ key: 'name', label: 'Name' }], rows, { sort: 'name', limit: 2 });
    window.lim.id = 'lim';
    document.body.append(window.lim);
  });
  const names = () => page.locator('#lim tbody td').allTextContents();
  const more = page.locator('#lim .table-more button');
  assert.deepEqual(await names(), ['a', 'b']);
  assert.equal(await more.textContent(), 'Show more (2 of 5 shown)');
  await page.locator('#lim th').click();
  assert.deepEqual(await names(), ['e', 'd'], 'the sort covers every row');
  await more.click();
  assert.deepEqual(await names(), ['e', 'd', 'c', 'b']);
  await more.click();
  assert.deepEqual(await names(), ['e', 'd', 'c', 'b', 'a']);
  assert.equal(await more.count(), 0);
  // New rows start again with one page.
  await page.evaluate(() => window.lim.update([{ name: 'x' }, { name: 'y' }, { name: 'z' }]));
  assert.deepEqual(await names(), ['z', 'y']);
  assert.equal(await more.textContent(), 'Show more (2 of 3 shown)');
});

s.test('dialogs: focus, closing, running actions, width and confirmBox', { user: null }, async ({ page }) => {
  await withCore(page);
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'opener';
    b.textContent = 'open';
    document.body.append(b);
    b.focus();
    window.open1 = (wide) => {
      const c = window.core;
      window.runs = 0;
      window.result = 'pending';
      const body = [c.h('input', { type: 'hidden', name: 'h' }), c.h('input', { disabled: true }), c.field('Name', c.h('input', { id: 'name', required: true }))];
      c.modal('Edit', body, [
        { label: 'Cancel', kind: 'ghost', value: 'cancelled' },
        {
          label: 'Slow',
          run: () => new Promise((resolve) => (window.finishSlow = resolve)),
        },
        {
          label: 'Save',
          kind: 'primary',
          submit: true,
          run: async () => {
            window.runs++;
            const v = document.getElementById('name').value;
            if (v === 'false') return false;
            if (v === 'throw') throw new Error('save failed');
            if (v === 'value') return 'saved';
          },
        },
      ], { wide }).then((v) => (window.result = v));
    };
  });
  const dialog = page.locator('.dialog');
  const result = () => page.evaluate(() => window.result);

  // Focus goes to the first usable field; Escape, Close and the backdrop close with nothing.
  for (const how of ['Escape', 'Close', 'backdrop']) {
    await page.evaluate(() => window.open1());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'name');
    assert.equal(await dialog.getAttribute('role'), 'dialog');
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    assert.equal(await page.locator('#' + (await dialog.getAttribute('aria-labelledby'))).textContent(), 'Edit');
    if (how === 'Escape') await page.keyboard.press('Escape');
    else if (how === 'Close') await page.locator('.dialog-head button[aria-label="Close"]').click();
    else await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await result(), undefined, how);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'opener', 'focus returns');
  }
  assert.equal(await page.locator('.dialog-back').count(), 0);

  await page.evaluate(() => window.open1());
  assert.equal(await dialog.evaluate((d) => getComputedStyle(d).maxWidth), '560px');
  const backdrop = await page.locator('.dialog-back').evaluate((b) => getComputedStyle(b).backgroundColor);
  assert.equal(backdrop, 'rgba(0, 0, 0, 0.6)');
  // The browser's own validation first: an empty required field runs nothing.
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.runs), 0);
  for (const [value, open] of [
    ['false', true],
    ['throw', true],
  ]) {
    await page.locator('#name').fill(value);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.runs > 0);
    assert.equal(await dialog.count(), open ? 1 : 0, value);
    await page.evaluate(() => (window.runs = 0));
  }
  await page.locator('.toast-bad', { hasText: 'save failed' }).waitFor();
  // A running action's button is disabled until it ends.
  await page.locator('.dialog-foot button', { hasText: 'Slow' }).click();
  assert.equal(await page.locator('.dialog-foot button', { hasText: 'Slow' }).isDisabled(), true);
  await page.evaluate(() => window.finishSlow(false));
  await page.waitForFunction(() => !document.querySelector('.dialog-foot button:nth-child(2)').disabled);
  assert.equal(await dialog.count(), 1);
  await page.locator('#name').fill('value');
  await page.locator('.dialog-foot button', { hasText: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await result(), 'saved');
  // Nothing returned closes with true; a plain action with its value.
  await page.evaluate(() => window.open1(true));
  assert.equal(await dialog.evaluate((d) => getComputedStyle(d).maxWidth), '880px');
  await page.locator('#name').fill('ok');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await result(), true);
  await page.evaluate(() => window.open1());
  await page.locator('.dialog-foot button', { hasText: 'Cancel' }).click();
  assert.equal(await result(), 'cancelled');

  // confirmBox: Cancel (ghost) and Delete (danger) by default.
  for (const [pick, want] of [
    ['Delete', true],
    ['Cancel', false],
    [null, false],
  ]) {
    await page.evaluate(() => {
      window.core.confirmBox('Remove it?', 'It goes for good.').then((v) => (window.result = v));
    });
    const buttons = await page.locator('.dialog-foot button').evaluateAll((bs) => bs.map((b) => `${b.textContent} ${b.className} ${b.type}`));
    assert.deepEqual(buttons, ['Cancel btn btn-ghost button', 'Delete btn btn-danger submit']);
    assert.equal(await page.locator('.dialog-body').textContent(), 'It goes for good.');
    if (pick) await page.locator('.dialog-foot button', { hasText: pick }).click();
    else await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await result(), want);
  }
  await page.evaluate(() => {
    window.core.confirmBox('Go?', 'Sure?', 'Leave', 'primary');
  });
  assert.deepEqual(await page.locator('.dialog-foot button').last().evaluate((b) => [b.textContent, b.className]), ['Leave', 'btn btn-primary']);
});

s.test('toasts, storage, pickers and copying', { user: null }, async ({ page, context }) => {
  await page.clock.install();
  await withCore(page);
  // Time stands still from here but for runFor.
  await pauseSoon(page);
  await page.evaluate(() => {
    window.core.toast('plain');
    window.core.toast('warned', 'warn', 1000);
    window.core.fail(new Error('broke'));
    window.core.fail('as text');
  });
  const toasts = () => page.locator('.toast').evaluateAll((ts) => ts.map((t) => `${t.className}:${t.textContent}`));
  assert.deepEqual(await toasts(), ['toast toast-ok:plain', 'toast toast-warn:warned', 'toast toast-bad:broke', 'toast toast-bad:as text']);
  assert.equal(await page.locator('.toasts').getAttribute('role'), 'status');
  assert.equal(await page.locator('.toast').first().evaluate((t) => getComputedStyle(t).maxWidth), '420px');
  await page.clock.runFor(1001);
  assert.equal((await toasts()).length, 3);
  await page.clock.runFor(2798);
  assert.equal((await toasts()).length, 3);
  await page.clock.runFor(2);
  assert.deepEqual(await toasts(), ['toast toast-bad:broke', 'toast toast-bad:as text']);
  await page.clock.runFor(2200);
  assert.deepEqual(await toasts(), []);

  const stored = await page.evaluate(() => {
    const { store } = window.core;
    store('theme', 'dark');
    const a = [store('theme'), localStorage.getItem('kt.theme'), store('nothing')];
    store('theme', 5);
    a.push(store('theme'));
    store('theme', null);
    a.push(store('theme'), localStorage.getItem('kt.theme'));
    return a;
  });
  assert.deepEqual(stored, ['dark', 'dark', null, '5', null, null]);
  const off = await page.evaluate(() => {
    localStorage.setItem('kt.lang', 'de');
    Object.defineProperty(window, 'localStorage', {
      get() {
        throw new DOMException('storage is off', 'SecurityError');
      },
    });
    const { store } = window.core;
    store('lang', 'fr');
    return [store('lang'), store('lang', null)];
  });
  assert.deepEqual(off, [null, null]);

  const picked = await page.evaluate(() => {
    const c = window.core;
    const p = c.groupPicker(['blue', '__ANON__', 'red', 'green'], ['gone', 'red']);
    document.body.append(p);
    const labels = [...p.querySelectorAll('label')].map((l) => [l.textContent, l.querySelector('input').checked]);
    const first = p.value();
    const box = (name) => [...p.querySelectorAll('label')].find((l) => l.textContent === name).querySelector('input');
    box('green').click();
    box('Everyone (__ANON__)').click();
    box('red').click();
    box('red').click();
    return { labels, first, after: p.value() };
  });
  assert.deepEqual(picked, {
    labels: [
      ['blue', false],
      ['Everyone (__ANON__)', false],
      ['red', true],
      ['green', false],
    ],
    first: ['gone', 'red'],
    after: ['gone', 'green', '__ANON__', 'red'],
  });

  // Copying: "Copied" only when it worked.
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  assert.equal(await page.evaluate(() => window.core.copyText('one-time secret')), true);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'one-time secret');
  await page.locator('.toast-ok', { hasText: 'Copied' }).waitFor();
  const failed = await page.evaluate(async () => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
    document.execCommand = () => false;
    const box = window.core.copyBox('secret-to-keep');
    document.body.append(box);
    const ok = await window.core.copyText('secret-to-keep', box.querySelector('code'));
    return [ok, String(window.getSelection()), [...document.querySelectorAll('.toast')].map((t) => t.className + ':' + t.textContent).pop()];
  });
  assert.deepEqual(failed, [false, 'secret-to-keep', 'toast toast-warn:Could not copy; select the text and copy it']);
});
