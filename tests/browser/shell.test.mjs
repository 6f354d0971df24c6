// The dashboard frame against the real server: rail, top bar, routing over
// the registry, status poll, command palette, theme, session end, layout
// and colours. The pages are test pages (pages.mjs).
import assert from 'node:assert/strict';
import net from 'node:net';

import { near, pixels, rgb, suite } from './harness.mjs';
import { withPages } from './pages.mjs';

const s = suite({ config: { name: '<b>x</b>' } });

// A page of its own context with the test pages, at a fragment, once the
// frame stands.
async function open(newContext, fragment = '', options = {}) {
  const { user = 'admin', password, pages = {}, ...rest } = options;
  const context = await newContext({ user, password, ...rest });
  await withPages(context, pages);
  const page = await context.newPage();
  await page.goto(s.server.url('/' + fragment));
  await page.locator('.frame .test-page').first().waitFor();
  return { context, page };
}

const log = (page) => page.evaluate(() => window.__log.slice());
const text = (page, sel) => page.locator(sel).first().textContent();

async function plainUser() {
  if (!plainUser.made) {
    await s.server.addUser('pat', 'pat-password-1');
    plainUser.made = true;
  }
  return { user: 'pat', password: 'pat-password-1' };
}

s.test('the rail, the top bar and the document title', async ({ newContext, server }) => {
  const { page } = await open(newContext, '#/overview');
  const groups = await page.locator('.nav-head').allTextContents();
  assert.deepEqual(groups, ['Operations', 'People', 'Data', 'Network', 'System']);
  assert.deepEqual(await page.locator('.nav-link').evaluateAll((as) => as.map((a) => a.dataset.page)), [
    'overview', 'map', 'clients', 'users', 'account', 'files', 'missions', 'slow', 'links', 'federation', 'broken', 'settings',
  ]);
  const version = (await server.api('GET', '/Marti/api/version')).text.replace(/^KELB TAK /, '').trim();
  assert.equal(await page.locator('.brand').getAttribute('href'), '#/overview');
  assert.equal(await text(page, '.brand-ver'), version);
  assert.equal(await page.locator('.nav-link.current').getAttribute('data-page'), 'overview');
  const user = page.locator('.rail-user');
  assert.equal(await user.textContent(), 'admin');
  assert.equal(await user.getAttribute('href'), '#/account');
  assert.equal(await user.getAttribute('title'), 'My account');
  assert.equal(await page.locator('.rail-foot button').nth(0).getAttribute('title'), 'Theme');
  assert.equal(await page.locator('.rail-foot button').nth(1).getAttribute('title'), 'Sign out');
  assert.equal(await page.locator('.menu-btn').getAttribute('aria-label'), 'Menu');
  assert.equal(await page.locator('.menu-btn').isVisible(), false, 'Menu only on narrow screens');
  assert.equal(await text(page, '.top-title'), 'Overview');
  assert.equal(await page.locator('.pill').getAttribute('title'), 'Server status');
  assert.match(await text(page, '.goto'), /Go to\s*Ctrl K/);
  // The server name is "<b>x</b>": text in the title, never markup.
  assert.equal(await page.title(), 'Overview · <b>x</b>');
  assert.equal(await page.locator('b:text-is("x")').count(), 0);
  // The harness's administrator still has the generated password.
  await page.locator('.toast-warn', { hasText: 'You are using the generated administrator password. Change it under My account.' }).waitFor();
});

s.test('a plain user sees no group without a page of theirs, and never an administrator page', async ({ newContext }) => {
  const { page } = await open(newContext, '#/users', await plainUser());
  assert.deepEqual(await page.locator('.nav-head').allTextContents(), ['Operations', 'People', 'Data', 'System']);
  assert.equal(await page.locator('.nav-link[data-page="users"], .nav-link[data-page="settings"]').count(), 0);
  // The administrator page shows Overview; the address keeps its id.
  assert.equal(await text(page, '.test-page'), 'page overview');
  assert.match(page.url(), /#\/users$/);
  // A 403 fails the call and signs nobody out.
  const r = await page.evaluate(() => import('/assets/core.js').then((c) => c.get('/api/users').then(() => 'ok', (e) => `${e.status} ${e.message}`)));
  assert.equal(r, '403 administrator access required');
  assert.equal(await page.locator('.frame').count(), 1);
});

s.test('routing: lower-cased ids, fallbacks, cleanups, late promises, failures and the context', async ({ newContext }) => {
  const { page } = await open(newContext, '#/MAP?drop=1&x=%3Cb%3E');
  assert.equal(await text(page, '.test-page'), 'page map');
  assert.equal(await page.locator('#page').evaluate((el) => el.classList.contains('full')), true);
  assert.deepEqual(await page.evaluate(() => Object.fromEntries(window.__ctx.params)), { drop: '1', x: '<b>' });
  assert.deepEqual(await page.evaluate(() => ['actions', 'go', 'refreshNav'].map((k) => typeof window.__ctx[k])), ['function', 'function', 'function']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'page');

  // The old page's cleanup runs before the new page draws.
  await page.evaluate(() => {
    window.__log.length = 0;
    window.scrollTo(0, 500);
    window.__ctx.go('files');
  });
  await page.locator('.test-page', { hasText: 'page files' }).waitFor();
  assert.deepEqual(await log(page), ['cleanup map', 'draw files']);
  assert.equal(await page.evaluate(() => [window.scrollY, document.activeElement.id].join()), '0,page');
  assert.equal(await page.locator('#page').evaluate((el) => el.classList.contains('full')), false);

  // actions fills the top bar; the next page starts with none.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.textContent = 'Act';
    window.__ctx.actions(b);
  });
  assert.equal(await text(page, '.top-actions'), 'Act');

  // Unknown ids show Overview and keep the address.
  for (const fragment of ['#/nowhere', '#/<img src=x onerror=alert(1)>', '#/../users', '#/' + 'x'.repeat(10000), '#/reset/', '#/constructor']) {
    await page.evaluate((f) => {
      location.hash = '#/files';
      location.hash = f;
    }, fragment);
    await page.locator('.test-page', { hasText: 'page overview' }).waitFor();
    assert.equal(await page.locator('#page img, .top-title img').count(), 0, fragment.slice(0, 40));
    assert.equal(await text(page, '.top-title'), 'Overview');
    assert.equal(await page.locator('.top-actions button').count(), 0);
  }

  // A promise that settles after the page was left: its cleanup runs at once.
  await page.evaluate(() => (location.hash = '#/slow'));
  await page.locator('.test-page', { hasText: 'page slow' }).waitFor();
  await page.evaluate(() => (location.hash = '#/files'));
  await page.locator('.test-page', { hasText: 'page files' }).waitFor();
  await page.evaluate(() => {
    window.__log.length = 0;
    window.__settleSlow();
  });
  await page.waitForFunction(() => window.__log.includes('cleanup slow'));
  // Settled while shown, it is kept until the page is left.
  await page.evaluate(() => (location.hash = '#/slow'));
  await page.locator('.test-page', { hasText: 'page slow' }).waitFor();
  await page.evaluate(() => {
    window.__log.length = 0;
    window.__settleSlow();
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await log(page), []);
  await page.evaluate(() => (location.hash = '#/files'));
  await page.locator('.test-page', { hasText: 'page files' }).waitFor();
  assert.deepEqual(await log(page), ['cleanup slow', 'draw files']);

  // A render that throws: the error toast, and the frame still works.
  await page.evaluate(() => (location.hash = '#/broken'));
  await page.locator('.toast-bad', { hasText: 'the page broke' }).waitFor();
  await page.locator('.nav-link[data-page="clients"]').click();
  await page.locator('.test-page', { hasText: 'page clients' }).waitFor();
  assert.equal(await page.locator('.nav-link.current').getAttribute('data-page'), 'clients');
  assert.equal(await page.title(), 'Connected · <b>x</b>');
});

s.test('the call client starts with the frame and stops with the sign-in view', async ({ newContext }) => {
  const context = await newContext({ user: 'admin' });
  await withPages(context);
  // The call client replaced by one that logs: this test is about when the
  // shell calls it (calls.test.mjs tests the client itself).
  await context.route('**/assets/calls.js', (route) =>
    route.fulfill({
      contentType: 'text/javascript',
      body:
        "export const PAGES = {};\nexport function startCalls() { window.__log.push('startCalls'); }\nexport function stopCalls() { window.__log.push('stopCalls'); }\n",
    }),
  );
  const page = await context.newPage();
  await page.goto(s.server.url('/#/overview'));
  await page.locator('.test-page').waitFor();
  assert.deepEqual(await log(page), ['draw overview', 'startCalls']);
  await page.locator('.rail-foot button[title="Sign out"]').click();
  await page.locator('.login-card').waitFor();
  assert.deepEqual((await log(page)).slice(2), ['stopCalls', 'cleanup overview']);
  await page.locator('input[name="username"]').fill('admin');
  await page.locator('input[name="password"]').fill(s.server.adminPassword);
  await page.locator('.login-form button[type="submit"]').click();
  await page.locator('.frame .test-page').waitFor();
  assert.deepEqual((await log(page)).slice(4), ['draw overview', 'startCalls']);
});

s.test('without an Overview page the first visible page stands in', async ({ newContext }) => {
  const context = await newContext({ ...(await plainUser()) });
  await withPages(context, { overview: false });
  const page = await context.newPage();
  await page.goto(s.server.url('/#/users'));
  await page.locator('.test-page', { hasText: 'page map' }).waitFor();
});

// A CoT client on the TCP port, counted until it closes.
async function tcpClient(port) {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
  const now = new Date().toISOString();
  const stale = new Date(Date.now() + 600000).toISOString();
  sock.write(
    `<event version="2.0" uid="browser-test-1" type="a-f-G-U-C" how="m-g" time="${now}" start="${now}" stale="${stale}">` +
      `<point lat="1" lon="2" hae="0" ce="9" le="9"/><detail><contact callsign="tester"/></detail></event>`,
  );
  return sock;
}

s.test('the status pill and the rail counts follow the server', async ({ newContext, server }) => {
  const { page } = await open(newContext, '#/overview', { colorScheme: 'dark' });
  await page.locator('.pill[data-state="ok"] .pill-text', { hasText: /^0 connected$/ }).waitFor();
  assert.equal(await page.locator('.nav-link[data-page="clients"] .badge').textContent(), '', 'a count of 0 leaves the badge empty');
  const green = await page.locator('.pill .dot').evaluate((d) => getComputedStyle(d).backgroundColor);
  assert.equal(green, 'rgb(61, 179, 122)');

  // One client and one file, then the page asks for a fresh poll.
  const sock = await tcpClient(server.ports.tcp);
  try {
    const up = await server.api('POST', '/Marti/sync/upload?name=note.txt', 'hello', { headers: { 'Content-Type': 'text/plain' } });
    assert.ok(up.status >= 200 && up.status < 300, `${up.status} ${up.text}`);
    // The server counts the client once it has read its event: the page
    // asks again until both badges show it (the poll itself comes only
    // every 15 seconds).
    await page.waitForFunction(
      async () => {
        await window.__ctx.refreshNav();
        const badge = (k) => document.querySelector(`.nav-link[data-page="${k}"] .badge`).textContent;
        return badge('clients') === '1' && badge('files') === '1';
      },
      null,
      { polling: 100, timeout: 30000 },
    );
    assert.equal(await text(page, '.pill-text'), '1 connected');
  } finally {
    sock.destroy();
  }

  // Stopped server: amber "Reconnecting".
  await server.stop();
  try {
    await page.evaluate(() => window.__ctx.refreshNav());
    await page.locator('.pill[data-state="warn"] .pill-text', { hasText: 'Reconnecting' }).waitFor();
    const amber = await page.locator('.pill .dot').evaluate((d) => getComputedStyle(d).backgroundColor);
    assert.equal(amber, 'rgb(227, 164, 59)');
  } finally {
    await server.start();
  }
});

s.test('emergencies turn the pill red and count themselves', async ({ newContext }) => {
  const context = await newContext({ user: 'admin', colorScheme: 'dark' });
  await withPages(context);
  // Stand-in answer: live emergencies need a client in distress, whose
  // count this test does not exercise; the shape is that of GET /api/status.
  await context.route('**/api/status', (route) => route.fulfill({ json: { clients: 5, files: 0, missions: 3, emergencies: 2 } }));
  const page = await context.newPage();
  await page.goto(s.server.url('/#/overview'));
  await page.locator('.pill[data-state="bad"] .pill-text', { hasText: /^2 emergency$/ }).waitFor();
  assert.equal(await page.locator('.pill .dot').evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(229, 83, 75)');
  assert.equal(await page.locator('.nav-link[data-page="missions"] .badge').textContent(), '3');
  assert.equal(await page.locator('.nav-link[data-page="files"] .badge').textContent(), '');
});

s.test('the status poll runs at the frame, then every 15 seconds', async ({ newContext }) => {
  const context = await newContext({ user: 'admin' });
  await withPages(context);
  const page = await context.newPage();
  // Time stands still but for runFor.
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
  let polls = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/status')) polls++;
  });
  await page.goto(s.server.url('/#/overview'));
  await page.locator('.pill[data-state="ok"]').waitFor();
  assert.equal(polls, 1);
  await page.clock.runFor(14999);
  assert.equal(polls, 1);
  const next = page.waitForRequest((r) => r.url().endsWith('/api/status'));
  await page.clock.runFor(1);
  await next;
  assert.equal(polls, 2);
});

s.test('the command palette', async ({ newContext }) => {
  const { page } = await open(newContext, '#/overview');
  const palette = page.locator('.palette');
  const labels = () => page.locator('.palette-list li').evaluateAll((lis) => lis.map((li) => li.children[0].textContent + ' | ' + li.children[1].textContent));

  // Ctrl+K, Cmd+K and "/" open it once.
  for (const key of ['Control+k', 'Meta+k', '/']) {
    await page.locator('#page').focus();
    await page.keyboard.press(key);
    await palette.waitFor();
    await page.keyboard.press(key === '/' ? 'Control+k' : key);
    assert.equal(await palette.count(), 1, key);
    assert.equal(await page.locator('.palette-input').getAttribute('placeholder'), 'Go to a page or setting');
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
  }
  // "/" typed into an input is only a character.
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.id = 'typing';
    document.getElementById('page').append(i);
  });
  await page.locator('#typing').press('/');
  assert.equal(await palette.count(), 0);
  assert.equal(await page.locator('#typing').inputValue(), '/');

  await page.locator('.goto').click();
  const all = await labels();
  assert.deepEqual(all.slice(0, 5), ['Overview | Operations', 'Map | Operations', 'Drop a marker | Map', 'Tracks | Map', 'Connected | Operations']);
  assert.deepEqual(all.slice(-2), ['Sign out | Account', 'Switch theme | Account']);
  assert.ok(all.includes('Users | People') && all.includes('Add user | Users'));
  // Label and hint both match; the selection goes back to the first.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('.palette-list li.selected').count(), 1);
  await page.locator('.palette-input').fill('map');
  assert.deepEqual(await labels(), ['Map | Operations', 'Drop a marker | Map', 'Tracks | Map']);
  assert.equal(await page.locator('.palette-list li').first().getAttribute('aria-selected'), 'true');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await palette.waitFor({ state: 'detached' });
  await page.waitForURL(/#\/map\?drop=1$/);
  await page.locator('.test-page', { hasText: 'page map' }).waitFor();

  // A mouse press chooses; the backdrop closes.
  await page.keyboard.press('Control+k');
  await page.locator('.palette-list li', { hasText: 'Connected' }).dispatchEvent('mousedown');
  await page.locator('.test-page', { hasText: 'page clients' }).waitFor();
  await page.keyboard.press('Control+k');
  await page.mouse.click(5, 5);
  await palette.waitFor({ state: 'detached' });

  // At most 40 entries.
  await page.evaluate(() =>
    import('/assets/kt.js').then(({ PAGES }) => {
      for (let i = 0; i < 50; i++) PAGES.overview.search = [...(PAGES.overview.search || []), { label: 'Entry ' + i }];
    }),
  );
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('.palette-list li').count(), 40);
  await page.keyboard.press('Escape');

  // Not on the sign-in view.
  await page.locator('.rail-foot button[title="Sign out"]').click();
  await page.locator('.login-card').waitFor();
  await page.keyboard.press('Control+k');
  await page.keyboard.press('/');
  assert.equal(await palette.count(), 0);
});

s.test('the theme cycles and redraws the page; sign-out posts and shows the sign-in view', async ({ newContext }) => {
  const { page } = await open(newContext, '#/overview', { colorScheme: 'light' });
  const theme = () => page.evaluate(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('kt.theme')]);
  const button = page.locator('.rail-foot button[title="Theme"]');
  assert.deepEqual(await theme(), [null, null]);
  for (const [want, message] of [
    [['dark', 'dark'], 'Theme: Dark'],
    [['light', 'light'], 'Theme: Light'],
    [[null, null], 'Theme follows the system'],
  ]) {
    await page.evaluate(() => (window.__log.length = 0));
    await button.click();
    assert.deepEqual(await theme(), want);
    await page.locator('.toast', { hasText: message }).last().waitFor();
    assert.deepEqual(await log(page), ['cleanup overview', 'draw overview']);
  }
  // The palette entry does the same; a stored "light" steps to the system.
  await page.evaluate(() => localStorage.setItem('kt.theme', 'light'));
  await page.keyboard.press('Control+k');
  await page.locator('.palette-input').fill('switch theme');
  await page.keyboard.press('Enter');
  assert.deepEqual(await theme(), [null, null]);
  // A stored theme applies at the start.
  await page.evaluate(() => localStorage.setItem('kt.theme', 'dark'));
  await page.reload();
  await page.locator('.frame .test-page').waitFor();
  assert.deepEqual(await theme(), ['dark', 'dark']);

  const out = page.waitForRequest((r) => r.url().endsWith('/api/logout') && r.method() === 'POST');
  await page.evaluate(() => (window.__log.length = 0));
  await page.locator('.rail-foot button[title="Sign out"]').click();
  await out;
  await page.locator('.login-card h1', { hasText: 'Sign in' }).waitFor();
  assert.deepEqual(await log(page), ['cleanup overview']);
  const me = await page.evaluate(() => fetch('/api/me', { headers: { 'X-Requested-With': 'kelb-tak' } }).then((r) => r.status));
  assert.equal(me, 401);
});

s.test('an ended session shows the sign-in view once, and the frame stops', async ({ newContext }) => {
  const context = await newContext({ user: 'admin' });
  await withPages(context);
  const page = await context.newPage();
  // Time stands still but for runFor.
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
  await page.goto(s.server.url('/#/overview'));
  await page.locator('.frame .test-page').waitFor();
  // A page whose cleanup fails.
  await page.evaluate(() =>
    import('/assets/kt.js').then(({ PAGES }) => {
      PAGES.fragile = {
        title: 'Fragile',
        group: 'live',
        render(el, ctx) {
          window.__ctx = ctx;
          el.append('fragile');
          return () => {
            window.__log.push('cleanup fragile');
            throw new Error('cleanup broke');
          };
        },
      };
      location.hash = '#/fragile';
    }),
  );
  await page.locator('#page', { hasText: 'fragile' }).waitFor();
  // The session ends elsewhere (the same cookie signs out).
  const r = await context.request.post(s.server.url('/api/logout'));
  assert.equal(r.status(), 200);
  let polls = 0;
  page.on('request', (q) => {
    if (q.url().endsWith('/api/status')) polls++;
  });
  await page.evaluate(() => (window.__log.length = 0));
  await page.evaluate(() => window.__ctx.refreshNav());
  await page.locator('.login-card').waitFor();
  await page.locator('.toast-warn', { hasText: 'Your session ended. Sign in again.' }).waitFor();
  assert.deepEqual(await log(page), ['cleanup fragile']);
  assert.equal(polls, 1);
  // A second 401 does nothing more.
  const again = await page.evaluate(() => import('/assets/core.js').then((c) => c.get('/api/status').catch((e) => e.status)));
  assert.equal(again, 401);
  assert.equal(await page.locator('.toast', { hasText: 'Your session ended' }).count(), 1);
  assert.equal(await page.locator('.login-card').count(), 1);
  // The poll has stopped with the frame.
  await page.clock.runFor(31000);
  assert.equal(polls, 2);
});

s.test('markup in data stays text', async ({ newContext }) => {
  const context = await newContext({ user: 'admin' });
  await withPages(context);
  // Stand-in answer: the server refuses user names with markup; the rest
  // of the answer is the real one.
  await context.route('**/api/me', async (route) => {
    const real = await route.fetch();
    const me = await real.json();
    await route.fulfill({ response: real, json: { ...me, user: '<img src=x onerror="window.__owned=1">', groups: null } });
  });
  const page = await context.newPage();
  await page.goto(s.server.url('/#/overview'));
  await page.locator('.test-page').waitFor();
  assert.equal(await page.locator('.rail-user').textContent(), '<img src=x onerror="window.__owned=1">');
  assert.deepEqual(await page.evaluate(() => import('/assets/core.js').then((c) => c.session.groups)), []);
  await page.evaluate(() => import('/assets/core.js').then((c) => c.toast('<i>toast</i>')));
  await page.locator('.toast', { hasText: '<i>toast</i>' }).waitFor();
  assert.equal(await page.locator('#app img[src="x"], .toasts i').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

s.test('layout at 1180, 900 and 560 pixels', async ({ newContext }) => {
  const { page } = await open(newContext, '#/overview', { viewport: { width: 1400, height: 800 } });
  await page.evaluate(() => {
    const grid = (cls, n) => {
      const g = document.createElement('div');
      g.className = 'grid ' + cls;
      for (let i = 0; i < n; i++) g.append(document.createElement('div'));
      document.getElementById('page').append(g);
      return g;
    };
    grid('g4', 4).id = 'g4';
    grid('side', 2).id = 'side';
  });
  const columns = (id) => page.locator('#' + id).evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
  assert.deepEqual([await columns('g4'), await columns('side')], [4, 2]);
  await page.setViewportSize({ width: 1180, height: 800 });
  assert.deepEqual([await columns('g4'), await columns('side')], [2, 1]);
  assert.equal(await page.locator('.rail').isVisible(), true);
  assert.equal(await page.locator('.menu-btn').isVisible(), false);

  // At 900 the rail is a drawer over a backdrop.
  await page.setViewportSize({ width: 900, height: 800 });
  const railLeft = () => page.locator('.rail').evaluate((r) => Math.round(r.getBoundingClientRect().right));
  await page.waitForFunction(() => document.querySelector('.rail').getBoundingClientRect().right <= 0);
  await page.locator('.menu-btn').click();
  await page.waitForFunction(() => document.querySelector('.rail').getBoundingClientRect().left === 0);
  assert.equal(await page.locator('.drawer-back').isVisible(), true);
  await page.mouse.click(880, 400);
  await page.waitForFunction(() => document.querySelector('.rail').getBoundingClientRect().right <= 0);
  assert.equal(await page.locator('.drawer-back').isVisible(), false);
  await page.locator('.menu-btn').click();
  await page.waitForFunction(() => document.querySelector('.rail').getBoundingClientRect().left === 0);
  await page.locator('.nav-link[data-page="files"]').click();
  await page.locator('.test-page', { hasText: 'page files' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.rail').getBoundingClientRect().right <= 0);
  assert.ok((await railLeft()) <= 0);
  assert.equal(await page.locator('.goto-label').isVisible(), false);

  // At 560 the status text hides, the dot stays.
  await page.locator('.pill[data-state="ok"]').waitFor();
  assert.equal(await page.locator('.pill-text').isVisible(), true);
  await page.setViewportSize({ width: 560, height: 800 });
  assert.equal(await page.locator('.pill-text').isVisible(), false);
  assert.equal(await page.locator('.pill .dot').isVisible(), true);
});

s.test('reduced motion runs no transition', async ({ newContext }) => {
  for (const [reducedMotion, moving] of [
    ['reduce', false],
    ['no-preference', true],
  ]) {
    const { page } = await open(newContext, '#/overview', { reducedMotion, viewport: { width: 800, height: 600 } });
    const d = await page.locator('.rail').evaluate((r) => parseFloat(getComputedStyle(r).transitionDuration));
    assert.equal(d > 0, moving, reducedMotion);
  }
});

s.test('colours of the dark and light roles, and one rounded element', async ({ newContext }) => {
  for (const [scheme, colours, scale] of [
    ['dark', { bg: '#131518', panel: '#1a1d21', accent: '#f26b1d' }, 1],
    ['light', { bg: '#f2f3f5', panel: '#ffffff', accent: '#d4560d' }, 2],
  ]) {
    const { page, context } = await open(newContext, '#/overview', { colorScheme: scheme, viewport: { width: 1200, height: 700 }, deviceScaleFactor: scale });
    const shot = await pixels(await page.screenshot());
    assert.equal(shot.width, 1200 * scale);
    const at = (x, y) => shot.at(x * scale, y * scale).slice(0, 3);
    assert.ok(near(at(700, 650), rgb(colours.bg)), `${scheme} bg ${at(700, 650)}`);
    assert.ok(near(at(200, 400), rgb(colours.panel)), `${scheme} panel ${at(200, 400)}`);
    // The current link's accent edge.
    const box = await page.locator('.nav-link.current').boundingBox();
    const edge = at(Math.round(box.x + 1), Math.round(box.y + box.height / 2));
    assert.ok(near(edge, rgb(colours.accent)), `${scheme} accent ${edge}`);
    const rounded = await page.evaluate(() => [...document.querySelectorAll('body *')].filter((e) => getComputedStyle(e).borderRadius !== '0px').map((e) => e.className));
    assert.deepEqual(rounded, [], `${scheme}: rounded in the frame`);

    await page.locator('.rail-foot button[title="Sign out"]').click();
    await page.locator('.login-card').waitFor();
    const signIn = await page.evaluate(() => [...document.querySelectorAll('body *')].filter((e) => getComputedStyle(e).borderRadius !== '0px').map((e) => e.className));
    assert.deepEqual(signIn, ['login-card']);
    const button = await page.locator('.login-card button[type="submit"]').boundingBox();
    const login = await pixels(await page.screenshot());
    const px = login.at(Math.round((button.x + 6) * scale), Math.round((button.y + button.height / 2) * scale)).slice(0, 3);
    assert.ok(near(px, rgb(colours.accent)), `${scheme} sign-in button ${px}`);
    await context.close();
  }
});
