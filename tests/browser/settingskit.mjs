// What the settings key tests share (settings-keys.test.mjs and
// settings-controls.test.mjs): the server they run against, the settings
// API through curl, the page's records, and the table of every key's
// control with the change that tries it. The change of every key through
// the page is one long walk; each file walks half of the sections, so that
// the two halves run side by side.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';

import { freeEvenPort, freePorts, suite } from './harness.mjs';

// A file's server, with services that would reach other hosts when
// switched on pointing at a loopback port where nothing listens, and the
// helpers bound to it.
export async function settingsSuite() {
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

  async function open(page, fragment = '') {
    await page.goto('about:blank');
    await page.goto(s.server.url('/#/settings' + fragment));
    await page.locator('.set-content .card').first().waitFor();
  }

  return { s, DEAD, curl, open };
}

export const getPath = (o, key) => key.split('.').reduce((v, p) => (v && typeof v === 'object' && Object.hasOwn(v, p) ? v[p] : undefined), o);

// Leaf paths of a settings answer: objects are walked into, anything else
// (lists, text, numbers, flags, null) is a leaf.
export function leaves(o, prefix = '') {
  const out = [];
  for (const [k, v] of Object.entries(o)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object' && !Array.isArray(v)) out.push(...leaves(v, key));
    else out.push(key);
  }
  return out;
}

// The page module's records and pure parts, run in the page.
export const records = (page) =>
  page.evaluate(async () => {
    const m = await import('/assets/p-system.js');
    return {
      sections: m.SECTIONS.map((x) => ({ id: x.id, keys: x.fields.map((f) => f.key) })),
      never: m.NEVER_OTHER,
    };
  });

// The control of every key with the harness's configuration.
export const CONTROLS = {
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
    'limits.idleTimeoutSec limits.replayLimit limits.cacheLimit limits.emergencyLimit limits.contactLimit',
    'limits.trackLimit limits.repeatedLimit limits.diskReserveMB limits.storageQuotaMB rateLimits.readPerSec',
    'rateLimits.readBurst rateLimits.deliveryPerSec rateLimits.deliveryBurst rateLimits.connectPerMinute',
    'retention.historyDays retention.chatDays retention.fileDays retention.missionDays',
    'retention.geochatDays retention.packageDays retention.deviceDays retention.maxDevices',
    'retention.missionArchive.afterNoActivityDays',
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
// change would not be a valid setting; DEAD: the address where nothing listens.
function typed(DEAD) {
  return {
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
}

// The JSON type a control stores.
const TYPE = { choice: null, format: 'array', json: 'array', switch: 'boolean', number: 'number', list: 'array', textarea: 'string', password: 'string', text: 'string' };
const typeOf = (v) => (Array.isArray(v) ? 'array' : v === null ? 'null' : typeof v);

// The test of half (0: the first sections, up to half of the keys; 1: the
// rest): every key's control, and the JSON type the server keeps after one
// change of it through the page.
// part of parts: the sections in order, cut into parts of about as many
// keys each, so that the files that walk them take turns on a small machine.
export function testControls({ s, DEAD, curl, open }, part, parts) {
  const TYPED = typed(DEAD);
  const which = ['first', 'second', 'third', 'fourth', 'fifth', 'sixth'][part] + ' of ' + parts + ' parts';
  s.test(`the control of every key of the ${which} of the sections, and the JSON type the server keeps after one change each`, { timeout: 540000 }, async ({ page }) => {
    const table = Object.fromEntries(Object.entries(CONTROLS).map(([k, v]) => [k, v.join(' ').split(' ')]));
    const expected = new Map(Object.entries(table).flatMap(([c, keys]) => keys.map((k) => [k, c])));
    await open(page);
    const { sections } = await records(page);
    const keys = sections.flatMap((x) => x.keys);
    assert.deepEqual([...expected.keys()].sort(), [...keys].sort(), 'the table names every key once');
    const mine = [];
    let before = 0;
    for (const x of sections) {
      if (Math.floor((before * parts) / keys.length) === part) mine.push(x);
      before += x.keys.length;
    }
    const walked = mine.flatMap((x) => x.keys);
    assert.ok(walked.length > 200 / parts, `${walked.length} keys`);
    const freshPorts = await freePorts(20);
    const start = curl().json;
    const refused = [];
    for (const { id, keys: sectionKeys } of mine) {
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
    assert.deepEqual(refused, REFUSED.filter((r) => walked.includes(r.slice(0, r.indexOf(':')))));
    const end = curl().json;
    assert.deepEqual(end, start, 'every key is back');
  });
}

// Changes the server refuses on their own (they need other settings too),
// with its words; the page shows them and keeps the change.
export const REFUSED = [
  'certificates.revocation.crlFiles: certificate revocation list alpha could not be read: no such file or directory',
  'feeds.ais.enabled: the AIS feed needs an AISHub user name',
  'ldap.enabled: the LDAP server URL must start with ldap:// or ldaps://',
];

