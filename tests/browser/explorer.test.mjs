// The API explorer at /swagger-ui.html in chromium against the real server:
// its layout, the operations of the real OpenAPI document, filtering,
// sending requests (addresses, bodies, the CSRF token of a cookie session),
// the output of every kind of answer and the theme.
import assert from 'node:assert/strict';
import net from 'node:net';

import { near, over, pixels, rgb, suite } from './harness.mjs';

const s = suite({ config: { name: '<b>x</b>' } });
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const LIMIT = 200000;

async function realDocument() {
  const r = await s.server.api('GET', '/v3/api-docs');
  assert.equal(r.status, 200, r.text);
  const doc = r.json();
  const ops = [];
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (METHODS.includes(method)) ops.push({ path: p, method, op });
    }
  }
  return { doc, ops };
}

async function openExplorer(page) {
  await page.goto(s.server.url('/swagger-ui.html'));
  await page.locator('.api-row, .api-note:not(:text("Loading…"))').first().waitFor();
}

// Answers /v3/api-docs in the browser with doc. The server always sends its
// own, fully tagged and only to signed-in callers, so the explorer's other
// cases can only be reached this way.
async function answerDocument(page, fulfil) {
  await page.route(/\/v3\/api-docs$/, (route) => (typeof fulfil === 'function' ? fulfil(route) : route.fulfill({ json: fulfil })));
}

// The row of one operation, by its method and exact path.
function row(page, method, path) {
  return page
    .locator('.api-op')
    .filter({ has: page.locator('.api-m', { hasText: new RegExp(`^${method.toUpperCase()}$`) }) })
    .filter({ has: page.locator('.api-path').getByText(path, { exact: true }) });
}

// Opens the row and returns the parts of its detail.
async function detail(page, method, path) {
  const op = row(page, method, path);
  await op.locator('.api-row').click();
  const d = op.locator('.api-detail');
  return {
    op,
    d,
    param: (name) => d.getByLabel(name, { exact: true }),
    query: d.getByLabel('Query string'),
    body: d.getByLabel('Request body'),
    send: d.getByRole('button', { name: 'Send request' }),
    status: d.locator('.api-status'),
    out: d.locator('.api-out'),
  };
}

// Sends and waits for the status line of an answer (or a failure).
async function send(v) {
  await v.send.click();
  await assert.doesNotReject(
    v.status.filter({ hasText: /^(\d{3} |Request failed: )/ }).waitFor({ timeout: 30000 }),
  );
  return v.status.textContent();
}

s.test('the header, the links and every operation of the real document', async ({ page }) => {
  const { doc, ops } = await realDocument();
  // "Loading…" until the document is read.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/v3\/api-docs$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(s.server.url('/swagger-ui.html'));
  assert.equal(await page.locator('#list').textContent(), 'Loading…');
  release();
  await page.locator('.api-row').first().waitFor();

  assert.equal(await page.locator('h1').textContent(), 'KELB TAK API');
  assert.equal(await page.locator('.api-head').evaluate((e) => getComputedStyle(e).position), 'sticky');
  const search = page.getByRole('searchbox', { name: 'Filter endpoints' });
  assert.equal(await search.getAttribute('placeholder'), 'Filter by path, tag or summary');
  for (const [name, href] of [
    ['OpenAPI JSON', '/v3/api-docs'],
    ['YAML', '/v3/api-docs.yaml'],
  ]) {
    const link = page.getByRole('link', { name, exact: true });
    assert.equal(await link.getAttribute('href'), href);
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /\bnoopener\b/);
  }
  assert.equal(await page.locator('#meta').textContent(), `KELB TAK API ${doc.info.version} · ${ops.length} operations`);

  // What every section and row shows, in the page's order.
  const shown = await page.locator('.api-tag').evaluateAll((sections) =>
    sections.map((sec) => ({
      tag: sec.querySelector('h2').textContent,
      rows: [...sec.querySelectorAll('.api-row')].map((b) => ({
        method: b.querySelector('.api-m').textContent,
        badge: b.querySelector('.api-m').className,
        path: b.querySelector('.api-path').textContent,
        summary: b.querySelector('.api-sum').textContent,
        access: b.querySelector('.api-access')?.textContent ?? '',
        expanded: b.getAttribute('aria-expanded'),
      })),
    })),
  );
  const byKey = new Map(ops.map((o) => [`${o.method.toUpperCase()} ${o.path}`, o]));
  let count = 0;
  for (const sec of shown) {
    for (const r of sec.rows) {
      const o = byKey.get(`${r.method} ${r.path}`);
      assert.ok(o, `${r.method} ${r.path} is not in the document`);
      assert.equal(sec.tag, o.op.tags?.[0] ?? 'other');
      assert.equal(r.summary, o.op.summary ?? '');
      assert.equal(r.access, o.op['x-access'] ?? '');
      assert.equal(r.expanded, 'false');
      const colour = { GET: 'm-get', POST: 'm-post', PUT: 'm-put', DELETE: 'm-delete' }[r.method] ?? 'm-other';
      assert.ok(r.badge.split(' ').includes(colour), `${r.method} badge ${r.badge}`);
      count++;
    }
  }
  assert.equal(count, ops.length);
  assert.ok(shown.some((sec) => sec.rows.some((r) => r.access === 'admin')));
  // Sections by tag and rows by path, then method, in the browser's collation.
  const order = await page.evaluate((secs) => {
    const bad = [];
    for (let i = 1; i < secs.length; i++) {
      if (secs[i - 1].tag.localeCompare(secs[i].tag) >= 0) bad.push(`tag ${secs[i - 1].tag} before ${secs[i].tag}`);
    }
    for (const sec of secs) {
      for (let i = 1; i < sec.rows.length; i++) {
        const [a, b] = [sec.rows[i - 1], sec.rows[i]];
        const c = a.path.localeCompare(b.path) || a.method.toLowerCase().localeCompare(b.method.toLowerCase());
        if (c >= 0) bad.push(`${a.method} ${a.path} before ${b.method} ${b.path}`);
      }
    }
    return bad;
  }, shown);
  assert.deepEqual(order, []);
});

s.test('below 640 pixels the summary hides and the badge narrows', async ({ page }) => {
  await openExplorer(page);
  const first = page.locator('.api-row').first();
  const badgeWidth = async () => (await first.locator('.api-m').boundingBox()).width;
  await page.setViewportSize({ width: 1000, height: 700 });
  assert.ok(await first.locator('.api-sum').isVisible());
  assert.equal(await badgeWidth(), 64);
  await page.setViewportSize({ width: 600, height: 700 });
  assert.equal(await first.locator('.api-sum').isVisible(), false);
  assert.equal(await badgeWidth(), 56);
});

const SMALL = {
  openapi: '3.1.0',
  info: { title: 'KELB TAK API', version: 'test' },
  paths: {
    '/a': {
      get: { tags: ['t'], summary: 'read' },
      post: { tags: ['t'], summary: 'add' },
      put: { tags: ['t'], summary: 'set' },
      delete: { tags: ['t'], summary: 'drop' },
      patch: { tags: ['t'], summary: 'mend' },
    },
  },
};
const THEMES = {
  dark: { bg: '#131518', panel: '#1a1d21', alpha: 0.14, ok: '#3db37a', info: '#5b9bea', warn: '#e3a43b', bad: '#e5534b', accent: '#f26b1d' },
  light: { bg: '#f2f3f5', panel: '#ffffff', alpha: 0.1, ok: '#1d8a57', info: '#2b6cc4', warn: '#9a6a0c', bad: '#c3352d', accent: '#d4560d' },
};

s.test('a stored kt.theme of light or dark decides, anything else follows the system', async ({ newContext }) => {
  const cases = [
    { stored: 'light', system: 'dark', theme: 'light', attr: 'light' },
    { stored: 'dark', system: 'light', theme: 'dark', attr: 'dark' },
    { stored: 'sepia', system: 'light', theme: 'light', attr: null },
    { stored: 'sepia', system: 'dark', theme: 'dark', attr: null },
    { stored: null, system: 'light', theme: 'light', attr: null },
    { stored: null, system: 'dark', theme: 'dark', attr: null },
  ];
  for (const c of cases) {
    const name = `stored ${c.stored}, system ${c.system}`;
    const context = await newContext({ user: 'admin', colorScheme: c.system, viewport: { width: 900, height: 600 } });
    await context.addInitScript(
      ([origin, v]) => {
        if (location.origin !== origin) return;
        if (v === null) localStorage.removeItem('kt.theme');
        else localStorage.setItem('kt.theme', v);
      },
      [s.server.base, c.stored],
    );
    const page = await context.newPage();
    await answerDocument(page, SMALL);
    await openExplorer(page);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), c.attr, name);
    const t = THEMES[c.theme];
    const shot = await pixels(await page.screenshot({ clip: { x: 0, y: 560, width: 900, height: 40 } }));
    assert.ok(near(shot.dominant(), rgb(t.bg)), `${name}: page ${shot.dominant()} is not ${t.bg}`);
    // Each method on the soft tint of its role, in the role's colour.
    const roles = { GET: 'ok', POST: 'info', PUT: 'warn', DELETE: 'bad', PATCH: 'accent' };
    for (const [method, role] of Object.entries(roles)) {
      const badge = await pixels(await row(page, method, '/a').locator('.api-m').screenshot());
      const tint = over(rgb(t[role]), rgb(t.panel), t.alpha);
      assert.ok(near(badge.dominant(), tint), `${name}: ${method} badge ${badge.dominant()} is not ${role} ${tint}`);
      let ink = false;
      for (let y = 0; y < badge.height && !ink; y++) {
        for (let x = 0; x < badge.width && !ink; x++) ink = near(badge.at(x, y).slice(0, 3), rgb(t[role]), 24);
      }
      assert.ok(ink, `${name}: no text in ${role} on the ${method} badge`);
    }
    await context.close();
  }
});

s.test('filtering lists the matches and rebuilds the rows closed', async ({ page }) => {
  const { ops } = await realDocument();
  await openExplorer(page);
  const search = page.getByRole('searchbox', { name: 'Filter endpoints' });

  await search.fill('delete');
  const shown = await page.locator('.api-row').evaluateAll((rows) =>
    rows.map((b) => ({
      method: b.querySelector('.api-m').textContent,
      path: b.querySelector('.api-path').textContent,
      tag: b.closest('.api-tag').querySelector('h2').textContent,
      summary: b.querySelector('.api-sum').textContent,
    })),
  );
  const matches = ops.filter(
    (o) =>
      o.method === 'delete' ||
      [o.path, o.op.tags?.[0] ?? 'other', o.op.summary ?? ''].some((x) => x.toLowerCase().includes('delete')),
  );
  assert.ok(matches.some((o) => o.method === 'delete') && matches.some((o) => o.method !== 'delete'));
  assert.deepEqual(
    shown.map((r) => `${r.method} ${r.path}`).sort(),
    matches.map((o) => `${o.method.toUpperCase()} ${o.path}`).sort(),
  );

  await search.fill('  no-such-endpoint-anywhere ');
  assert.equal(await page.locator('#list').textContent(), 'No endpoints match.');

  // A row's detail is made once and kept; each click toggles it.
  await search.fill('/api/me');
  const me = await detail(page, 'get', '/api/me');
  const button = me.op.locator('.api-row');
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  await me.query.fill('kept=1');
  await button.click();
  assert.equal(await button.getAttribute('aria-expanded'), 'false');
  assert.equal(await me.d.isVisible(), false);
  await button.click();
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  assert.equal(await me.query.inputValue(), 'kept=1');
  assert.equal(await me.op.locator('.api-detail').count(), 1);
  // Typing draws the rows anew, closed.
  await search.fill('/api/me ');
  assert.equal(await row(page, 'get', '/api/me').locator('.api-row').getAttribute('aria-expanded'), 'false');
  assert.equal(await row(page, 'get', '/api/me').locator('.api-detail').count(), 0);
});

s.test('addresses, bodies and the running request', async ({ page }) => {
  await openExplorer(page);
  const user = await detail(page, 'get', '/api/users/{name}');
  const cases = [
    ['a/b', '/api/users/a%2Fb'],
    ['..', '/api/users/..'],
    ['', '/api/users/'],
    ['x'.repeat(10000), '/api/users/' + 'x'.repeat(10000)],
    ['ä ?#&', '/api/users/%C3%A4%20%3F%23%26'],
  ];
  for (const [value, address] of cases) {
    await user.param('name').fill(value);
    const status = await send(user);
    assert.match(status, /^\d{3} /, status.slice(0, 80));
    assert.ok(status.endsWith(`  GET ${address}`), status.slice(0, 80));
  }
  const seen = page.waitForRequest((r) => r.url().includes('/api/users/a%2Fb'));
  await user.param('name').fill('a/b');
  await user.send.click();
  assert.equal(new URL((await seen).url()).pathname, '/api/users/a%2Fb');

  // A leading "?" is not doubled.
  const me = await detail(page, 'get', '/api/me');
  await me.query.fill(' ?x=1 ');
  const asked = page.waitForRequest((r) => r.url().includes('/api/me?'));
  assert.equal(await send(me), '200 OK  GET /api/me?x=1');
  assert.ok((await asked).url().endsWith('/api/me?x=1'));

  // Bodies are sent as typed, typed by their first character; a blank one
  // is not sent at all.
  const add = await detail(page, 'post', '/api/users');
  for (const [text, type] of [
    ['  \n\t ', undefined],
    ['  {"name": 1}\n', 'application/json'],
    ['[1, 2]', 'application/json'],
    ['<user name="x"/>', 'application/xml'],
    ['name=x', 'text/plain'],
  ]) {
    await add.body.fill(text);
    const req = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/users'));
    await send(add);
    const r = await req;
    assert.equal(r.headers()['content-type'], type, JSON.stringify(text));
    assert.equal(r.postData(), type ? text : null, JSON.stringify(text));
  }

  // While a request runs its button waits and the status line says so.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/api\/me\?x=1$/, async (route) => {
    await held;
    await route.continue();
  });
  await me.send.click();
  await me.status.filter({ hasText: 'GET /api/me?x=1 …' }).waitFor();
  assert.equal(await me.status.textContent(), 'GET /api/me?x=1 …');
  assert.equal(await me.send.isDisabled(), true);
  release();
  await me.status.filter({ hasText: /^200 OK/ }).waitFor();
  assert.equal(await me.send.isDisabled(), false);
});

s.test('writes under a cookie session carry its CSRF token', async ({ page, context, server }) => {
  const me = await (await context.request.get(server.url('/api/me'))).json();
  assert.ok(me.csrf);
  await openExplorer(page);
  // Without the token the server refuses the write.
  const bare = await page.evaluate(async () => {
    const r = await fetch('/api/tokens', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    return { status: r.status, body: await r.json() };
  });
  assert.deepEqual(bare, { status: 403, body: { error: 'missing or invalid CSRF token' } });

  const create = await detail(page, 'post', '/api/tokens');
  await create.body.fill('{"name": "from the explorer"}');
  const req = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/tokens'));
  assert.equal(await send(create), '200 OK  POST /api/tokens');
  const headers = (await req).headers();
  assert.equal(headers['x-csrf-token'], me.csrf);
  assert.equal(headers['x-requested-with'], 'kelb-tak');
  const made = JSON.parse(await create.out.textContent());
  const id = made.info?.id;
  assert.ok(id, JSON.stringify(made));
  const listed = async () => (await server.api('GET', '/api/tokens')).json().map((t) => t.id);
  assert.ok((await listed()).includes(id));

  const remove = await detail(page, 'delete', '/api/tokens/{id}');
  await remove.param('id').fill(id);
  assert.equal(await send(remove), `200 OK  DELETE /api/tokens/${id}`);
  assert.ok(!(await listed()).includes(id));

  // Reads carry neither header.
  const list = await detail(page, 'get', '/api/tokens');
  const read = page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith('/api/tokens'));
  await send(list);
  assert.equal((await read).headers()['x-csrf-token'], undefined);
  assert.equal((await read).headers()['x-requested-with'], undefined);
});

s.test('JSON indented, text as text, other types by size, markup never markup', async ({ page, context, server }) => {
  await openExplorer(page);
  const me = await detail(page, 'get', '/api/me');
  assert.equal(await send(me), '200 OK  GET /api/me');
  const answer = await (await context.request.get(server.url('/api/me'))).json();
  assert.equal(await me.out.textContent(), JSON.stringify(answer, null, 2));
  // The server's name is "<b>x</b>": shown as it is, never as an element.
  assert.ok((await me.out.textContent()).includes('"server": "<b>x</b>"'));
  assert.equal(await page.locator('#list b').count(), 0);

  const yaml = await detail(page, 'get', '/v3/api-docs.yaml');
  await send(yaml);
  const text = (await server.api('GET', '/v3/api-docs.yaml')).text;
  const expected = text.length > LIMIT ? text.slice(0, LIMIT) + '\n…' : text;
  assert.equal(await yaml.out.textContent(), expected);

  const p12 = await detail(page, 'get', '/api/truststore.p12');
  await send(p12);
  const store = await server.api('GET', '/api/truststore.p12', undefined, { user: null });
  assert.equal(store.headers.get('content-type'), 'application/x-pkcs12');
  assert.equal(await p12.out.textContent(), `(application/x-pkcs12, ${store.headers.get('content-length')} bytes)`);
});

s.test('a long answer is cut at 200000 characters', async ({ page, server }) => {
  // A TAK client stores enough events for a history longer than the cut.
  const now = new Date();
  const stale = new Date(now.getTime() + 3600e3).toISOString();
  const socket = net.connect(server.ports.tcp, '127.0.0.1');
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  const events = [];
  for (let i = 0; i < 1000; i++) {
    events.push(
      `<event version="2.0" uid="explorer-${i}" type="a-f-G-U-C" how="m-g" time="${now.toISOString()}" ` +
        `start="${now.toISOString()}" stale="${stale}"><point lat="50.${i}" lon="8.${i}" hae="10" ce="5" le="5"/>` +
        `<detail><contact callsign="Unit ${i}"/><remarks>explorer history ${i}</remarks></detail></event>`,
    );
  }
  await new Promise((resolve) => socket.write(events.join(''), resolve));
  let body = '';
  const deadline = Date.now() + 60000;
  for (;;) {
    body = (await server.api('GET', '/api/cot/history')).text;
    if (JSON.parse(body).length >= 1000) break;
    assert.ok(Date.now() < deadline, 'the history never held the events');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  socket.destroy();
  const pretty = JSON.stringify(JSON.parse(body), null, 2);
  assert.ok(pretty.length > LIMIT, `only ${pretty.length} characters`);

  await openExplorer(page);
  const history = await detail(page, 'get', '/api/cot/history');
  assert.equal(await send(history), '200 OK  GET /api/cot/history');
  const shown = await history.out.textContent();
  assert.equal(shown.length, LIMIT + 2);
  assert.equal(shown, pretty.slice(0, LIMIT) + '\n…');
});

s.test('names from the document are text; untagged operations are "other"', async ({ page }) => {
  await answerDocument(page, {
    info: { title: 'KELB TAK API', version: '<i>v</i>' },
    paths: {
      '/x/{id}': { get: { tags: ['<img src=x>'], summary: '<b>bold</b>', 'x-access': '<u>admin</u>' } },
      '/untagged': { post: { summary: 'no tags' }, parameters: [] },
    },
  });
  await openExplorer(page);
  assert.equal(await page.locator('#meta').textContent(), 'KELB TAK API <i>v</i> · 2 operations');
  assert.deepEqual(await page.locator('.api-tag h2').allTextContents(), ['<img src=x>', 'other']);
  const op = row(page, 'get', '/x/{id}');
  assert.equal(await op.locator('.api-sum').textContent(), '<b>bold</b>');
  assert.equal(await op.locator('.api-access').textContent(), '<u>admin</u>');
  assert.equal(await page.locator('#list img, #list b, #list u, #meta i').count(), 0);
  assert.equal(await row(page, 'post', '/untagged').count(), 1);
});

s.test('a description that cannot be had says why', async ({ newContext }) => {
  const cases = [
    [(route) => route.fulfill({ status: 401, json: { error: 'sign in' } }), /^Sign in to the dashboard first, then reload this page\.$/],
    [(route) => route.abort('connectionrefused'), /^Could not load the API description: Failed to fetch$/],
    [(route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"paths": ' }), /^Could not load the API description: \S/],
    [(route) => route.fulfill({ status: 500, body: 'internal error' }), /^Could not load the API description: 500 Internal Server Error$/],
  ];
  for (const [fulfil, expected] of cases) {
    const context = await newContext({ user: 'admin' });
    const page = await context.newPage();
    await answerDocument(page, fulfil);
    await openExplorer(page);
    assert.match(await page.locator('#list').textContent(), expected);
    await context.close();
  }
});

s.test('a request that gets no answer says so and hides the output', async ({ page, server }) => {
  await openExplorer(page);
  const me = await detail(page, 'get', '/api/me');
  assert.equal(await send(me), '200 OK  GET /api/me');
  assert.ok(await me.out.isVisible());
  await server.stop();
  try {
    assert.equal(await send(me), 'Request failed: Failed to fetch');
    assert.equal(await me.out.isVisible(), false);
  } finally {
    await server.start();
  }
});
