// Every configuration key against the real server's settings API: each key
// of GET /api/settings has a field record (or a place: a key edited on its
// own page, or "Other"), the strict decoder takes every field's key, each
// field gets the control its declared kind calls for even while the server
// leaves the key out, and one change through the page keeps the key's JSON
// type as curl reads it back (the first of four parts of the sections
// here, the others in settings-controls*.test.mjs). Then the page's pure parts as
// tables: the text formats, the label rule, the "Other" builder, the
// control choice and the refused path parts.
import assert from 'node:assert/strict';

import { getPath, leaves, records, settingsSuite, testControls } from './settingskit.mjs';

const kit = await settingsSuite();
const { s, curl, open } = kit;

s.test('every key of the server has a field record or a place, and the server takes every field', async ({ page }) => {
  await open(page);
  const { sections, never } = await records(page);
  const keys = sections.flatMap((x) => x.keys);
  assert.equal(keys.length, 272);
  assert.equal(new Set(keys).size, 272, 'no key twice');
  const counts = Object.fromEntries(sections.filter((x) => x.keys.length).map((x) => [x.id, x.keys.length]));
  assert.deepEqual(counts, {
    general: 7, ports: 9, access: 9, mesh: 6, certificates: 19, letsencrypt: 5, video: 14, voice: 5, calls: 4,
    feeds: 16, meshtastic: 10, telegram: 7, signin: 38, signon: 25, locate: 5, limits: 35, filters: 14,
    missions: 5, qos: 7, websec: 14, tak: 16, updates: 2,
  });

  const before = curl().json;
  const other = await page.evaluate(async (cfg) => (await import('/assets/p-system.js')).otherFields(cfg).map((f) => f.key), before);
  const fields = new Set(keys);
  const homeless = leaves(before).filter((p) => !fields.has(p) && !never.includes(p.split('.')[0]) && !other.some((o) => p === o || p.startsWith(o + '.')));
  assert.deepEqual(homeless, [], 'keys of GET /api/settings with neither a field nor a place');
  assert.deepEqual(other.filter((k) => !k.startsWith('telegram.')), ['ports.federation', 'ports.federationV2', 'networkThreads', 'ldap.userDn', 'meshtastic.nodeNum', 'missionPolicy.maxRecordMB']);
  const absent = keys.filter((k) => getPath(before, k) === undefined);
  console.log(`${absent.length} of the 272 keys are left out while empty`);
  assert.ok(absent.length > 100);

  // Every field's key, sent with the value its field shows: the strict
  // decoder refuses a key it does not know, and nothing changes.
  const doc = await page.evaluate(async (cfg) => {
    const m = await import('/assets/p-system.js');
    // The value as the server sent it (null lists stay null), else the one
    // the field shows for the absent key.
    const value = (f) => (m.getPath(cfg, f.key) === undefined ? m.valueOf(cfg, f) : m.getPath(cfg, f.key));
    return m.partialDocument(new Map(m.SECTIONS.flatMap((x) => x.fields).map((f) => [f.key, value(f)])));
  }, before);
  const put = curl('PUT', doc);
  assert.equal(put.status, 200, JSON.stringify(put.json));
  assert.deepEqual(curl().json, before);
  // And a key it does not know is refused by name.
  const wrong = curl('PUT', { web: { noSuchKey: true } });
  assert.equal(wrong.status, 400);
  assert.match(wrong.json.error, /noSuchKey/);
});

testControls(kit, 0, 4);

// Runs fn(module, arg) in the page with p-system.js as module (handed over
// as its source: the page's policy allows no evaluation of text).
async function inPage(page, fn, arg) {
  await page.evaluate(async () => {
    window.__system ??= await import('/assets/p-system.js');
  });
  return page.evaluate(`(${fn.toString()})(window.__system, ${JSON.stringify(arg ?? null)})`);
}

s.test('the text formats: round trips and reading rules', async ({ page }) => {
  await open(page);
  const pair = ['clientThresholdCount', 'reportingRateLimitSeconds'];
  const pem = (label, body) => `-----BEGIN ${label}-----\n${body}\n-----END ${label}-----`;
  const cases = [
    // [format, typed text, value read, text shown for it]
    ['lines', ' X-A: 1 \n\n\tX-B: 2\r\n', ['X-A: 1', 'X-B: 2'], 'X-A: 1\nX-B: 2'],
    ['pem', `junk\n${pem('PUBLIC KEY', 'AAAA\nBBBB')}\nbetween\n${pem('RSA PUBLIC KEY', 'CCCC')}\n-----BEGIN lower case-----\nx\n-----END lower case-----\n`,
      [pem('PUBLIC KEY', 'AAAA\nBBBB'), pem('RSA PUBLIC KEY', 'CCCC')], `${pem('PUBLIC KEY', 'AAAA\nBBBB')}\n${pem('RSA PUBLIC KEY', 'CCCC')}`],
    // One valid item, one whose count is not a number, one without "=".
    ['rules', '1000=120, many=5, 7', [{ clientThresholdCount: 1000, reportingRateLimitSeconds: 120 }], '1000=120'],
    ['rules', '0=6000,1000 = 3000, 3=4=5, =2, 5=Infinity, 5000=1e999', [
      { clientThresholdCount: 0, reportingRateLimitSeconds: 6000 },
      { clientThresholdCount: 1000, reportingRateLimitSeconds: 3000 },
    ], '0=6000, 1000=3000'],
    ['access', '/secure: Red, Blue\n/members\n /x : \nhttp://a:b', [
      { folder: '/secure', groups: ['Red', 'Blue'] }, { folder: '/members' }, { folder: '/x' }, { folder: 'http', groups: ['//a:b'] },
    ], '/secure: Red, Blue\n/members\n/x\nhttp: //a:b'],
    // A line of only spaces is skipped; a later detail replaces an earlier one.
    ['drops', 'a-f-G __group 5\n   \nb-m-p 10 __x __y\nt-x', [
      { type: 'a-f-G', detail: '__group', threshold: 5 }, { type: 'b-m-p', threshold: 10, detail: '__y' }, { type: 't-x' },
    ], 'a-f-G __group 5\nb-m-p __y 10\nt-x'],
    // Unknown words are ignored; names are read in any case.
    ['whitelist', 'example.org token=abc GROUP=Blue private bogus colour=red\n* groups=Red,Green', [
      { domain: 'example.org', token: 'abc', group: 'Blue', privateGroup: true }, { domain: '', groups: ['Red', 'Green'] },
    ], 'example.org token=abc group=Blue private\n* groups=Red,Green'],
  ];
  for (const [name, text, value, shown] of cases) {
    const out = await inPage(page, (m, [n, t, p]) => {
      const f = { pair: p };
      const v = m.FORMATS[n].parse(t, f);
      const s1 = m.FORMATS[n].format(v, f);
      return { v, s1, again: m.FORMATS[n].parse(s1, f) };
    }, [name, text, pair]);
    assert.deepEqual(out.v, value, `${name}: ${JSON.stringify(text)}`);
    assert.equal(out.s1, shown, `${name} shown`);
    assert.deepEqual(out.again, value, `${name} round trip`);
  }
  // What the server sends as null shows as nothing.
  for (const name of ['lines', 'pem', 'access', 'drops', 'whitelist']) {
    assert.equal(await inPage(page, (m, n) => m.FORMATS[n].format(null, {}), name), '', name);
  }
});

s.test('labels, "Other", controls, secrets and refused path parts', async ({ page }) => {
  await open(page);
  const labels = [
    ['maxRecordMB', 'Max Record MB'], ['aB', 'A B'], ['URL', 'URL'], ['nodeNum', 'Node Num'],
    ['federationV2', 'Federation V2'], ['ipv4Address', 'Ipv4 Address'], ['URLPath', 'URL Path'],
    ['x_y-z', 'X y z'], ['2fa', '2fa'], ['web.tlsMinVersion', 'Tls Min Version'], ['<b>x</b>', '<b>x</b>'],
  ];
  for (const [key, label] of labels) assert.equal(await inPage(page, (m, k) => m.labelOf(k), key), label, key);

  // An uncovered object is one JSON field; covered ones are walked into;
  // never-listed and refused keys stay out.
  const crafted = JSON.stringify({
    name: 'n',
    peers: [{ name: 'x' }],
    inputs: [],
    custom: { a: 1, b: { c: 2 } },
    web: { hsts: true, extra: { deep: 1 }, 'dotted.key': 1 },
    mesh: {},
    ldap: { userDn: '', url: 'ldap://x' },
    'a.b': 1,
    constructor: 1,
    udpGroups: null,
    telegram: { apiUrl: 'http://127.0.0.1:9' },
  }).replace(/^\{/, '{"__proto__":{"polluted":1},"prototype":{"x":1},');
  assert.match(crafted, /^\{"__proto__"/);
  const other = await inPage(
    page,
    (m, text) => {
      const cfg = JSON.parse(text);
      if (!Object.hasOwn(cfg, '__proto__')) throw new Error('the crafted key is gone');
      return m.otherFields(cfg).map((f) => [f.key, f.label, !!f.json]);
    },
    crafted,
  );
  assert.deepEqual(other, [
    ['custom', 'Custom', true],
    ['web.extra', 'Extra', true],
    ['ldap.userDn', 'User Dn', false],
    ['udpGroups', 'Udp Groups', false],
    ['telegram.apiUrl', 'Api Url', false],
  ]);

  const controls = [
    [{ key: 'x', options: [1, 2] }, 5, 'choice'],
    [{ key: 'x', format: 'lines' }, [], 'format'],
    [{ key: 'x', json: true }, null, 'json'],
    [{ key: 'x' }, { a: 1 }, 'json'],
    [{ key: 'x' }, [{ a: 1 }], 'json'],
    [{ key: 'x' }, ['a', 1], 'list'],
    [{ key: 'x' }, true, 'switch'],
    [{ key: 'x' }, 1.5, 'number'],
    [{ key: 'udpGroups' }, null, 'list'],
    [{ key: 'a.allowedDomainsOnly' }, null, 'list'],
    [{ key: 'a.recordPathsNow' }, null, 'list'],
    [{ key: 'a.thing' }, null, 'text'],
    [{ key: 'x', text: true }, '', 'textarea'],
    [{ key: 'a.apiKEY' }, '', 'password'],
    [{ key: 'a.clientSecretRef' }, '', 'password'],
    [{ key: 'a.PassWord' }, '', 'password'],
    [{ key: 'tokens.name' }, '', 'text'],
  ];
  for (const [field, value, want] of controls) {
    assert.equal(await inPage(page, (m, [f, v]) => m.controlFor(f, v), [field, value]), want, JSON.stringify([field, value]));
  }
  // The kind declared for an absent key; a list sent as null is empty.
  assert.deepEqual(
    await inPage(page, (m) => [{ key: 'a', bool: true }, { key: 'a', num: true }, { key: 'a', list: true }, { key: 'a', json: true }, { key: 'a' }, { key: 'n', list: true }].map((f) => m.valueOf({ n: null }, f))),
    [false, 0, [], null, '', []],
  );

  // "__proto__", "constructor" and "prototype" are refused and write nothing.
  const refused = await inPage(page, (m) => {
    const o = {};
    const results = ['__proto__.polluted', 'a.constructor.prototype.polluted', 'prototype', 'a..b', ''].map((k) => m.setPath(o, k, 1));
    const doc = m.partialDocument(new Map([['__proto__.polluted', 1], ['constructor', 2], ['name', 'n'], ['a.prototype', 3]]));
    return { results, o, doc, clean: ({}).polluted === undefined && Object.prototype.polluted === undefined, read: m.getPath({ a: 1 }, '__proto__') };
  });
  assert.deepEqual(refused, { results: [false, false, false, false, false], o: {}, doc: { name: 'n' }, clean: true, read: undefined });
  assert.deepEqual(await inPage(page, (m) => m.changedTopLevel({ name: 'a', peers: [1], inputs: [] }, { name: 'b', peers: [1], inputs: [], plugins: [2], __proto__x: 1 })), { name: 'b', __proto__x: 1 });

  // Number steps: declared fractions, else whole numbers step by 1.
  await open(page, '?s=feeds');
  assert.equal(await page.locator('.set-row[data-key="feeds.adsb.lat"] input').getAttribute('step'), 'any');
  assert.equal(await page.locator('.set-row[data-key="feeds.adsb.intervalSec"] input').getAttribute('step'), '1');
  await open(page, '?s=limits');
  assert.equal(await page.locator('.set-row[data-key="rateLimits.readPerSec"] input').getAttribute('step'), 'any');
});
