// Every configuration key against the real server's settings API: each key
// of GET /api/settings has a field record (or a place: a key edited on its
// own page, or "Other"), the strict decoder takes every field's key, each
// field gets the control its declared kind calls for even while the server
// leaves the key out, and one change through the page keeps the key's JSON
// type as curl reads it back. Then the page's pure parts as tables: the text
// formats, the label rule, the "Other" builder, the control choice and the
// refused path parts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';

import { freeEvenPort, freePorts, suite } from './harness.mjs';

// Services that would reach other hosts when switched on point at a
// loopback port where nothing listens.
const [dead] = await freePorts(1);
const DEAD = `http://127.0.0.1:${dead}`;
const s = suite({
  config: {
    feeds: { adsb: { url: `${DEAD}/v2/point` } },
    telegram: { apiUrl: DEAD },
    letsEncrypt: { directory: `${DEAD}/directory` },
    metrics: { cloudwatch: { endpoint: DEAD } },
  },
});

function curl(method = 'GET', body) {
  const args = ['-sS', '-u', `admin:${s.server.adminPassword}`, '-X', method, '-w', '\n%{http_code}'];
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
  const out = execFileSync('curl', [...args, s.server.url('/api/settings')], { encoding: 'utf8' });
  const i = out.lastIndexOf('\n');
  return { status: Number(out.slice(i + 1)), json: JSON.parse(out.slice(0, i)) };
}

const getPath = (o, key) => key.split('.').reduce((v, p) => (v && typeof v === 'object' && Object.hasOwn(v, p) ? v[p] : undefined), o);

// Leaf paths of a settings answer: objects are walked into, anything else
// (lists, text, numbers, flags, null) is a leaf.
function leaves(o, prefix = '') {
  const out = [];
  for (const [k, v] of Object.entries(o)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object' && !Array.isArray(v)) out.push(...leaves(v, key));
    else out.push(key);
  }
  return out;
}

async function open(page, fragment = '') {
  await page.goto('about:blank');
  await page.goto(s.server.url('/#/settings' + fragment));
  await page.locator('.set-content .card').first().waitFor();
}

// The page module's records and pure parts, run in the page.
const records = (page) =>
  page.evaluate(async () => {
    const m = await import('/assets/p-system.js');
    return {
      sections: m.SECTIONS.map((x) => ({ id: x.id, keys: x.fields.map((f) => f.key) })),
      never: m.NEVER_OTHER,
    };
  });

s.test('every key of the server has a field record or a place, and the server takes every field', async ({ page }) => {
  await open(page);
  const { sections, never } = await records(page);
  const keys = sections.flatMap((x) => x.keys);
  assert.equal(keys.length, 264);
  assert.equal(new Set(keys).size, 264, 'no key twice');
  const counts = Object.fromEntries(sections.filter((x) => x.keys.length).map((x) => [x.id, x.keys.length]));
  assert.deepEqual(counts, {
    general: 7, ports: 9, access: 9, mesh: 6, certificates: 19, letsencrypt: 5, video: 14, voice: 5, calls: 4,
    feeds: 16, meshtastic: 10, telegram: 7, signin: 38, signon: 25, locate: 5, limits: 27, filters: 14,
    missions: 5, qos: 7, websec: 14, tak: 16, updates: 2,
  });

  const before = curl().json;
  const other = await page.evaluate(async (cfg) => (await import('/assets/p-system.js')).otherFields(cfg).map((f) => f.key), before);
  const fields = new Set(keys);
  const homeless = leaves(before).filter((p) => !fields.has(p) && !never.includes(p.split('.')[0]) && !other.some((o) => p === o || p.startsWith(o + '.')));
  assert.deepEqual(homeless, [], 'keys of GET /api/settings with neither a field nor a place');
  assert.deepEqual(other.filter((k) => !k.startsWith('telegram.')), ['ports.federation', 'ports.federationV2', 'networkThreads', 'ldap.userDn', 'meshtastic.nodeNum', 'missionPolicy.maxRecordMB']);
  const absent = keys.filter((k) => getPath(before, k) === undefined);
  console.log(`${absent.length} of the 264 keys are left out while empty`);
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

// The control of every key with the harness's configuration.
const CONTROLS = {
  choice: [
    'logLevel replay certificates.keyBits certificates.external.mode email.security ldap.style',
    'filters.scrubberAction web.tlsMinVersion updates.hour',
  ],
  format: [
    'email.whitelist oauth.publicKeys filters.dropRules qos.deliveryRules qos.readRules qos.dosRules',
    'web.customHeaders web.contentAccess',
  ],
  json: [
    'videoServer.sources meshtastic.channels',
  ],
  switch: [
    'allowAnonymous websocketAnonymous channels strictGroups protobuf repeater.enabled mesh.enabled',
    'mesh.send mesh.protobuf certificates.external.insecure certificates.revocation.ocsp',
    'certificates.revocation.strict letsEncrypt.enabled videoServer.enabled videoServer.anonymousRead',
    'videoServer.anonymousPublish videoServer.record videoServer.hideUAS voice.enabled voice.anonymous',
    'calls.disabled feeds.adsb.enabled feeds.ais.enabled meshtastic.enabled meshtastic.brokerAnonymous',
    'meshtastic.downlink telegram.enabled telegram.chat telegram.alerts telegram.locations email.enabled',
    'email.allowRegistration email.approveRegistrations ldap.enabled ldap.startTls ldap.insecure',
    'ldap.nestedGroups ldap.loginWithEmail ldap.bulkImport oauth.enabled oauth.loginButton',
    'oauth.addAnonymous oauth.insecure locate.enabled locate.public rateLimits.enabled',
    'retention.missionArchive.byNoContentActivity retention.missionArchive.byNoSubscriptionActivity',
    'filters.ignoreStaleMessages filters.validateXml filters.validateClientUid filters.scrubber',
    'filters.flowTag filters.images.thumbnail filters.images.urlAdd filters.images.overwriteUrl',
    'missionPolicy.deleteRequiresOwner missionPolicy.allowGroupChange missionPolicy.strictUidMembership',
    'missionPolicy.disableBroadcastMapItems qos.deliveryEnabled qos.readEnabled qos.dosEnabled web.hsts',
    'web.corsCredentials web.jsonLogs web.accessLog web.auditLog web.disableDashboard vbm.vbmEnabled',
    'vbm.saDisabled vbm.chatDisabled metrics.enabled metrics.cloudwatch.enabled updates.auto',
  ],
  number: [
    'ports.tls ports.websocket ports.https ports.enroll ports.tcp ports.tcpAlt ports.udp ports.http',
    'ports.api repeater.intervalSec mesh.ttl certificates.clientDays certificates.serverDays',
    'letsEncrypt.challengePort videoServer.rtspPort videoServer.rtspsPort videoServer.rtmpPort',
    'videoServer.rtpPort videoServer.maxStreams videoServer.recordMinutes videoServer.recordDays',
    'voice.port voice.maxUsers calls.turnPort feeds.adsb.lat feeds.adsb.lon feeds.adsb.radiusNm',
    'feeds.adsb.intervalSec feeds.ais.south feeds.ais.west feeds.ais.north feeds.ais.east',
    'feeds.ais.intervalSec meshtastic.brokerPort meshtastic.intervalSec email.port ldap.nestedMaxDepth',
    'limits.maxClients limits.maxPerIP limits.maxMessageBytes limits.maxUploadMB limits.queueLength',
    'limits.idleTimeoutSec limits.replayLimit limits.cacheLimit rateLimits.readPerSec',
    'rateLimits.readBurst rateLimits.deliveryPerSec rateLimits.deliveryBurst rateLimits.connectPerMinute',
    'retention.historyDays retention.chatDays retention.fileDays retention.missionDays',
    'retention.geochatDays retention.packageDays retention.missionArchive.afterNoActivityDays',
    'retention.missionArchive.removeAfterDays filters.images.thumbnailPixels qos.dosIntervalSeconds',
    'web.maxHttpHeaderKb web.sessionMinutes metrics.cloudwatch.stepSeconds metrics.cloudwatch.batchSize',
  ],
  list: [
    'extraNames mesh.groups certificates.external.args certificates.revocation.crlFiles',
    'letsEncrypt.domains videoServer.recordPaths email.allowedDomains email.blockedDomains',
    'email.registrationGroups retention.exemptKeywords filters.dropTypes filters.stripDetails',
    'web.tlsCiphers web.corsOrigins',
  ],
  textarea: [
    'certificates.external.chainPem',
  ],
  password: [
    'certificates.password certificates.external.password feeds.adsb.apiKey telegram.token email.password',
    'ldap.bindPassword oauth.tokenEndpoint oauth.clientSecret metrics.token',
    'metrics.cloudwatch.secretAccessKey',
  ],
  text: [
    'name address bind websocketBind tileUrl anonymousGroup mesh.interface certificates.organization',
    'certificates.unit certificates.external.url certificates.external.template',
    'certificates.external.username certificates.external.command certificates.revocation.ocspResponder',
    'letsEncrypt.email letsEncrypt.directory voice.welcome calls.relayPorts calls.relayAddress',
    'feeds.adsb.url feeds.adsb.group feeds.ais.username feeds.ais.group meshtastic.upstream',
    'meshtastic.root meshtastic.group meshtastic.downlinkChannel telegram.chatId telegram.group',
    'email.host email.username email.from email.publicUrl ldap.url ldap.bindDn ldap.baseDn',
    'ldap.userFilter ldap.groupBaseDn ldap.groupFilter ldap.groupPrefix ldap.adminGroup',
    'ldap.callsignAttribute ldap.readOnlyGroup ldap.readGroupSuffix ldap.writeGroupSuffix',
    'ldap.colorAttribute ldap.roleAttribute ldap.groupNameRegex oauth.name oauth.issuer',
    'oauth.discoveryUrl oauth.authEndpoint oauth.jwksUrl oauth.clientId oauth.redirectUri oauth.scope',
    'oauth.audience oauth.usernameClaim oauth.groupsClaim oauth.callsignClaim oauth.groupPrefix',
    'oauth.groupNameRegex oauth.adminGroup oauth.adminClaimName oauth.adminClaimValue oauth.trustFile',
    'locate.cotType locate.group locate.mission retention.schedule retention.missionArchive.schedule',
    'filters.flowTagText missionPolicy.createGroupsRegex web.contentDir vbm.networkClassification',
    'vbm.copTool metrics.cloudwatch.namespace metrics.cloudwatch.name metrics.cloudwatch.region',
    'metrics.cloudwatch.endpoint metrics.cloudwatch.accessKeyId',
  ],
};

const { publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const PEM = publicKey.export({ type: 'spki', format: 'pem' }).trim();

// What the change of one field types, by key, where the control's usual
// change would not be a valid setting.
const TYPED = {
  address: 'localhost',
  bind: '0.0.0.0',
  websocketBind: '0.0.0.0',
  tileUrl: 'http://127.0.0.1:9/{z}/{x}/{y}.png',
  'mesh.groups': '239.2.3.2:6969',
  'mesh.interface': 'lo',
  'certificates.external.url': 'https://127.0.0.1:9/certsrv',
  'certificates.revocation.ocspResponder': 'http://127.0.0.1:9/ocsp',
  'letsEncrypt.email': 'ops@example.org',
  'letsEncrypt.domains': 'tak.example.org',
  'letsEncrypt.directory': `${DEAD}/other`,
  'calls.relayPorts': '49160-49200',
  'calls.relayAddress': '127.0.0.2',
  'feeds.adsb.url': `${DEAD}/v3/point`,
  'meshtastic.upstream': 'mqtt://127.0.0.1:9',
  'email.from': 'tak@example.org',
  'email.publicUrl': 'https://tak.example.org',
  'email.allowedDomains': 'example.org, example.net',
  'email.blockedDomains': 'example.com',
  'email.whitelist': 'example.org token=abc group=Blue private\n* groups=Red,Green',
  'ldap.url': 'ldap://127.0.0.1:9',
  'ldap.userFilter': '(uid={user})',
  'oauth.issuer': 'https://127.0.0.1:9/realms/tak',
  'oauth.discoveryUrl': 'https://127.0.0.1:9/.well-known/openid-configuration',
  'oauth.authEndpoint': 'https://127.0.0.1:9/auth',
  'oauth.tokenEndpoint': 'https://127.0.0.1:9/token',
  'oauth.jwksUrl': 'https://127.0.0.1:9/certs',
  'oauth.redirectUri': 'https://127.0.0.1:9/login/redirect',
  'oauth.publicKeys': PEM,
  'retention.schedule': '0 3 * * *',
  'retention.missionArchive.schedule': '0 4 * * *',
  'ldap.groupNameRegex': '^tak_',
  'oauth.groupNameRegex': '^tak_',
  'missionPolicy.createGroupsRegex': '^ops$',
  'filters.dropRules': 'a-f-G __group 5',
  'filters.dropTypes': 'b-m-p-s-p-i, t-x-c-t',
  'qos.deliveryRules': '1000=120, 5000=180',
  'qos.readRules': '1000=60',
  'qos.dosRules': '0=6000, 1000=3000',
  'videoServer.sources': JSON.stringify([{ name: 'cam', url: 'rtsp://127.0.0.1:9/cam', path: 'cam' }]),
  'meshtastic.channels': JSON.stringify([{ name: 'LongFast', key: 'AQ==' }]),
  'web.customHeaders': 'X-Frame-Options: DENY\nX-Test: 1',
  'web.contentAccess': '/secure: Red, Blue\n/members',
  'web.corsOrigins': 'https://app.example.org',
  'web.tlsCiphers': 'ECDHE-RSA-AES128-GCM-SHA256',
  'web.maxHttpHeaderKb': '64',
  'web.contentDir': 'webcontent2',
  'oauth.trustFile': 'certs/provider.pem',
  'metrics.cloudwatch.endpoint': `${DEAD}/other`,
  'metrics.cloudwatch.region': 'eu-west-1',
  'certificates.external.chainPem': PEM,
};

// The JSON type a control stores.
const TYPE = { choice: null, format: 'array', json: 'array', switch: 'boolean', number: 'number', list: 'array', textarea: 'string', password: 'string', text: 'string' };
const typeOf = (v) => (Array.isArray(v) ? 'array' : v === null ? 'null' : typeof v);

s.test('the control of all 264 keys, and the JSON type the server keeps after one change each', { timeout: 540000 }, async ({ page }) => {
  const table = Object.fromEntries(Object.entries(CONTROLS).map(([k, v]) => [k, v.join(' ').split(' ')]));
  const expected = new Map(Object.entries(table).flatMap(([c, keys]) => keys.map((k) => [k, c])));
  await open(page);
  const { sections } = await records(page);
  const keys = sections.flatMap((x) => x.keys);
  assert.deepEqual([...expected.keys()].sort(), [...keys].sort(), 'the table names every key once');
  const freshPorts = await freePorts(20);
  const start = curl().json;
  const refused = [];
  for (const { id, keys: sectionKeys } of sections) {
    if (!sectionKeys.length) continue;
    await open(page, '?s=' + id);
    for (const key of sectionKeys) {
      const row = page.locator(`.set-row[data-key="${key}"]`);
      const control = expected.get(key);
      assert.equal(await row.getAttribute('data-control'), control, key);
      const input = row.locator('input:not([type="checkbox"]), select, textarea').first();
      const was = getPath(start, key);
      let want;
      if (control === 'switch') {
        await row.locator('.toggle').click();
        want = !(was ?? false);
      } else if (control === 'choice') {
        const values = await input.locator('option').evaluateAll((os) => os.map((o) => o.value));
        const next = values.find((v) => v !== String(was ?? ''));
        await input.selectOption(next);
        want = /^\d+$/.test(values[0]) ? Number(next) : next;
      } else if (control === 'number') {
        const n =
          key === 'videoServer.rtpPort'
            ? await freeEvenPort()
            : key.startsWith('ports.') || /Port$/.test(key)
              ? freshPorts.pop()
              : Number(TYPED[key] ?? (was ?? 0) + 1);
        await input.fill(String(n));
        want = n;
      } else {
        await input.fill(TYPED[key] ?? (control === 'list' ? 'alpha, beta' : control === 'json' ? '[]' : 'x'));
        want = undefined;
      }
      const answer = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/settings'));
      await page.locator('.set-bar button', { hasText: 'Save changes' }).click();
      const r = await answer;
      if (r.status() !== 200) {
        const error = (await r.json()).error;
        refused.push(`${key}: ${error}`);
        await page.locator('.toast-bad', { hasText: error }).waitFor();
        assert.equal(await page.locator('.set-count').textContent(), '1 unsaved changes');
        await page.locator('.set-bar button', { hasText: 'Discard' }).click();
        continue;
      }
      // The page reads the settings again and redraws before it says more.
      if ((await r.json()).restartRequired) await page.locator('.dialog button', { hasText: 'Later' }).click();
      await page.locator('.set-bar').waitFor({ state: 'hidden' });
      const now = getPath(curl().json, key);
      const type = TYPE[control] || typeOf(want);
      assert.equal(typeOf(now), type, `${key} after one change: ${JSON.stringify(now)}`);
      if (want !== undefined) assert.deepEqual(now, want, key);
      // Back as it was (secrets the server showed masked are empty here,
      // or the package password it shows in clear).
      let back = was;
      if (back === undefined) back = control === 'switch' ? false : control === 'number' ? 0 : ['list', 'format', 'json'].includes(control) ? [] : '';
      const doc = {};
      key.split('.').reduce((o, p, i, all) => (o[p] = i === all.length - 1 ? back : o[p] || {}), doc);
      const undo = curl('PUT', doc);
      assert.equal(undo.status, 200, `${key} restored: ${JSON.stringify(undo.json)}`);
    }
  }
  console.log(`refused as single changes:\n  ${refused.join('\n  ')}`);
  assert.deepEqual(refused, REFUSED);
  const end = curl().json;
  assert.deepEqual(end, start, 'every key is back');
});

// Changes the server refuses on their own (they need other settings too),
// with its words; the page shows them and keeps the change.
const REFUSED = [
  'certificates.revocation.crlFiles: certificate revocation list alpha could not be read: no such file or directory',
  'feeds.ais.enabled: the AIS feed needs an AISHub user name',
  'ldap.enabled: the LDAP server URL must start with ldap:// or ldaps://',
];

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
