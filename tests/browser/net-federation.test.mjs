// The Federation page against real servers: connected federates (a second
// kelb-tak linked with a fed:// entry), the settings form and what it saves
// (ports left off, trusted CAs and routing rules checked), the trusted
// authorities from the federation administration API, and the hub policy
// with its nodes, rules, group sets and tokens. Every step is read back
// with curl.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import { KelbServer, freePorts, signIn, suite } from './harness.mjs';

const [fedPort] = await freePorts(1);
const s = suite({ config: { name: 'Fed server', federation: { enabled: true }, ports: { federation: fedPort } } });
// The federate: dials the suite's server with a fed:// link.
const federate = new KelbServer({ config: { name: 'Federate' } });
// A server whose federation ports are left at 0.
const quiet = new KelbServer({ config: { name: 'Quiet' } });
before(async () => {
  await federate.start();
  await quiet.start();
});
after(async () => {
  await federate.remove();
  await quiet.remove();
});

const settings = async (server = s.server) => (await server.api('GET', '/api/settings')).json();
const policy = async () => (await s.server.api('GET', '/api/fedhub/policy')).json();
const putSettings = async (body, server = s.server) => {
  const r = await server.api('PUT', '/api/settings', body);
  assert.equal(r.status, 200, r.text);
};

async function openFederation(page, server = s.server) {
  await page.goto(server.url('/#/federation'));
  await page.locator('.card h3', { hasText: 'Settings' }).waitFor();
}

async function dialog(page, title) {
  const d = page.locator('.dialog', { has: page.locator('h2', { hasText: title }) });
  await d.waitFor();
  return d;
}

const control = (scope, label) =>
  scope.locator('label.field', { has: scope.page().locator('.field-label', { hasText: new RegExp(`^${label.replace(/[()]/g, '\\$&')}$`) }) }).locator('input, select, textarea').first();
const checkBox = (scope, label) => scope.locator('label.check', { has: scope.page().locator('b', { hasText: new RegExp(`^${label}$`) }) }).locator('input');
const cardOf = (page, title) => page.locator('section.card', { has: page.locator('.card-head h3', { hasText: new RegExp(`^${title}$`) }) });

function makeCA(dir, name, cn = name) {
  const base = path.join(dir, name);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', base + '.key', '-out', base + '.pem', '-subj', `/CN=${cn}/O=Test Org`, '-days', '30', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
  const pem = fs.readFileSync(base + '.pem', 'utf8').trim();
  const fp = execFileSync('openssl', ['x509', '-noout', '-fingerprint', '-sha256', '-in', base + '.pem'], { encoding: 'utf8' }).split('=')[1].trim();
  return { pem, fp, file: base + '.pem' };
}

const norm = (fp) => fp.replace(/[:\s-]/g, '').toLowerCase();

s.test('connected federates: a second server linked with fed:// appears with its counts', async ({ page, server }) => {
  // Each side trusts the other's authority by its file.
  await putSettings({ federation: { trustedCAs: [path.join(federate.dir, 'certs', 'ca.pem')] } });
  await putSettings({ federation: { trustedCAs: [path.join(server.dir, 'certs', 'ca.pem')] }, peers: [{ name: 'to-fed', url: `fed://127.0.0.1:${fedPort}`, enabled: true }] }, federate);
  await openFederation(page);
  const fed = cardOf(page, 'Connected federates');
  assert.equal(await fed.locator('.card-sub').textContent(), `listening on ${fedPort} and 0`);
  for (;;) {
    await page.reload();
    await fed.locator('.table, .empty').first().waitFor();
    if (await fed.locator('tbody tr').count()) break;
    await page.waitForTimeout(500);
  }
  assert.deepEqual((await fed.locator('thead th').allTextContents()).map((x) => x.replace(/ [↑↓]$/, '')), ['Name', 'Address', 'Direction', 'Version', 'Contacts', 'In / out', 'Since']);
  assert.match(await fed.locator('tbody td').nth(5).textContent(), /^\d+ \/ \d+$/);
  // The path entry of the trusted CAs shows as one line and is kept by a save.
  const area = control(cardOf(page, 'Settings'), 'Trusted certificate authorities of federates');
  assert.equal(await area.inputValue(), path.join(federate.dir, 'certs', 'ca.pem'));
});

s.test('settings: federation ports left at 0 stay off after a save and a restart', async ({ newContext }) => {
  const context = await newContext();
  await signIn(context, quiet, 'admin', quiet.adminPassword);
  const page = await context.newPage();
  await openFederation(page, quiet);
  const form = cardOf(page, 'Settings');
  assert.equal(await control(form, 'Version 1 port').inputValue(), '');
  assert.equal(await control(form, 'Version 1 port').getAttribute('placeholder'), '9000');
  assert.equal(await control(form, 'Version 2 port (gRPC)').inputValue(), '');
  assert.equal(await control(form, 'Version 2 port (gRPC)').getAttribute('placeholder'), '9001');
  assert.equal(await cardOf(page, 'Connected federates').locator('.card-sub').textContent(), 'off');
  const before = (await settings(quiet)).ports;
  await control(form, 'Max hops').fill('6');
  await form.getByRole('button', { name: 'Save federation settings' }).click();
  await page.locator('.toast', { hasText: /^Saved/ }).waitFor();
  const after = await settings(quiet);
  assert.equal(after.federation.maxHops, 6);
  assert.deepEqual(after.ports, before);
  assert.equal(after.ports.federation, 0);
  assert.equal(after.ports.federationV2, 0);
  await quiet.stop();
  await quiet.start();
  const st = (await quiet.api('GET', '/api/federation')).json();
  assert.equal(st.port, 0);
  assert.equal(st.portV2, 0);
  assert.doesNotMatch(quiet.outputTail(), /federation listening/);
});

s.test('settings: every control saves what it shows; bad CA text and rules are refused', async ({ page, server }) => {
  await putSettings({
    federation: {
      federates: [{ id: 'keep-me', name: 'Kept federate' }],
      federateCAs: [{ fingerprint: 'ab'.repeat(32), name: 'Kept CA' }],
    },
  });
  const ca = makeCA(server.dir, 'paste-ca');
  const keepPath = path.join(federate.dir, 'certs', 'ca.pem');
  await openFederation(page);
  const form = cardOf(page, 'Settings');
  const save = () => form.getByRole('button', { name: 'Save federation settings' }).click();
  const area = control(form, 'Trusted certificate authorities of federates');

  // Refusals name the line and store nothing.
  const before = JSON.stringify(await settings());
  const refused = [
    [`${keepPath}\nnot a certificate at all`, /line 2: neither a PEM certificate nor a file path/],
    [ca.pem.split('\n').slice(1, -1).join('\n'), /line 1: neither a PEM certificate nor a file path/],
    [ca.pem.replace('-----END CERTIFICATE-----', '-----END CERTIFCATE-----'), /no END CERTIFICATE line/],
    [`junk before\n${ca.pem}`, /line 1/],
  ];
  for (const [text, message] of refused) {
    await area.fill(text);
    await save();
    const toast = page.locator('.toast-bad').last();
    await toast.waitFor();
    assert.match(await toast.textContent(), message);
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  }
  await area.fill(keepPath);
  await control(form, 'Routing rules').fill('a,b,a-f\nonly-one,comma');
  await save();
  await page.locator('.toast-bad', { hasText: 'Routing rules, line 2' }).waitFor();
  assert.equal(JSON.stringify(await settings()), before);

  // Everything at once.
  await checkBox(form, 'Accept federation from TAK Server').check();
  await control(form, 'Max hops').fill('');
  await area.fill(`${keepPath}\n\n  ${ca.pem.replace(/\n/g, '\n  ')}\n`);
  await checkBox(form, 'Do not share missions').check();
  await checkBox(form, 'Allow federates to delete items here').check();
  await checkBox(form, 'Do not share data feeds').check();
  await checkBox(form, "Let federates download this server's CA certificate").check();
  await control(form, 'Package port').fill('8444');
  await checkBox(form, 'Accept federates that sign in with a token instead of mutual TLS').check();
  await control(form, 'Token port').fill('');
  await checkBox(form, 'Do not share files with these extensions').check();
  await control(form, 'Blocked extensions').fill('.pref, exe,..x, ');
  await checkBox(form, "Send missions' recent changes to federates that reconnect").check();
  await control(form, 'Catch-up window (seconds)').fill('600');
  await checkBox(form, 'Federation hub').check();
  await checkBox(form, 'Hub only').check();
  await control(form, 'Routing rules').fill(' to-fed , * , a-f  b-t-f \n\nx,y,');
  await save();
  await page.locator('.toast', { hasText: /^Saved/ }).waitFor();
  const got = await settings();
  const f = got.federation;
  assert.equal(f.enabled, true);
  assert.equal(f.maxHops, 4);
  assert.deepEqual(f.trustedCAs, [keepPath, ca.pem]);
  assert.equal(f.disableMissionFederation, true);
  assert.equal(f.allowFederatedDelete, true);
  assert.equal(f.disableDataFeedFederation, true);
  assert.equal(f.caDownload, true);
  assert.equal(f.httpsPort, 8444);
  assert.equal(f.tokenAuth.enabled, true);
  assert.equal(f.tokenAuth.port ?? 0, 0);
  assert.equal(f.fileFilter.enabled, true);
  assert.deepEqual(f.fileFilter.extensions, ['pref', 'exe', '.x']);
  assert.equal(f.disruptionTolerance.enabled, true);
  assert.equal(f.disruptionTolerance.recencySeconds, 600);
  assert.equal(got.ports.federation, fedPort);
  assert.equal(got.federationHub.enabled, true);
  assert.equal(got.federationHub.brokerOnly, true);
  assert.deepEqual(got.federationHub.rules.map((r) => ({ ...r, types: r.types ?? [] })), [
    { from: 'to-fed', to: '*', types: ['a-f', 'b-t-f'] },
    { from: 'x', to: 'y', types: [] },
  ]);
  assert.deepEqual(f.federates.map((x) => x.id), ['keep-me']);
  assert.deepEqual(f.federateCAs.map((x) => x.name), ['Kept CA']);

  // The redrawn form shows what was saved.
  await page.locator('.toast', { hasText: /^Saved/ }).waitFor({ state: 'detached' });
  assert.equal(await control(cardOf(page, 'Settings'), 'Routing rules').inputValue(), 'to-fed,*,a-f b-t-f\nx,y,');
  assert.equal(await control(cardOf(page, 'Settings'), 'Blocked extensions').inputValue(), 'pref, exe, .x');
});

s.test('trusted authorities: the table, the CA dialog saves only federateCAs under the normalised fingerprint', async ({ page, server }) => {
  const ca = makeCA(server.dir, 'markup-ca', '<i>Markup CA');
  const cfg = await settings();
  await putSettings({ federation: { trustedCAs: [...cfg.federation.trustedCAs, ca.pem] } });
  await openFederation(page);
  const cas = cardOf(page, 'Federation certificate authorities');
  assert.deepEqual((await cas.locator('thead th').allTextContents()).map((x) => x.replace(/ [↑↓]$/, '')), ['Name', 'Fingerprint', 'Groups', 'Token sign-in', 'Valid until', '']);
  const r = cas.locator('tbody tr', { hasText: 'Markup CA' });
  await r.waitFor();
  assert.equal(await page.locator('.table i').count(), 0);
  const shown = await r.locator('td').nth(1).textContent();
  assert.equal(shown, ca.fp.slice(0, 23) + '…');
  assert.equal(await r.locator('td').nth(3).textContent(), 'No');

  const before = await settings();
  await r.getByRole('button', { name: 'Edit' }).click();
  const d = await dialog(page, 'Federation CA');
  await control(d, 'Name').fill('  Partner CA ');
  await control(d, 'Max hops').fill('3');
  await checkBox(d, 'Federates with this CA may get a token and connect without mutual TLS').check();
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  await cas.locator('tbody tr', { hasText: 'Partner CA' }).locator('td', { hasText: /^Yes$/ }).waitFor();
  const after = await settings();
  const entry = after.federation.federateCAs.find((e) => e.name === 'Partner CA');
  assert.equal(entry.fingerprint, norm(ca.fp));
  assert.equal(entry.maxHops, 3);
  assert.equal(entry.allowTokenAuth, true);
  assert.deepEqual(after.federation.federateCAs.filter((e) => e !== entry), before.federation.federateCAs);
  assert.deepEqual(after.federation.trustedCAs, before.federation.trustedCAs);
  assert.deepEqual(after.peers, before.peers);
  assert.deepEqual(after.federationHub, before.federationHub);
});

s.test('hub policy: nodes, rules, group sets, refusing unlisted federates, and a change made elsewhere', async ({ page, server }) => {
  await openFederation(page);
  let hub = cardOf(page, 'Hub policy');
  await hub.getByText('Nodes describe who connects:', { exact: false }).waitFor();
  await hub.locator('.empty', { hasText: 'No nodes yet' }).waitFor();
  assert.equal(await hub.getByRole('button', { name: 'Add rule' }).count(), 0);

  // A CA node picked from the trusted authorities, a token node.
  await hub.getByRole('button', { name: 'Add node' }).click();
  let d = await dialog(page, 'Add node');
  await control(d, 'Name').fill('Partners');
  const options = await control(d, 'Certificate authority').locator('option').allTextContents();
  assert.equal(options[0], 'Choose a CA');
  const partnerFp = (await settings()).federation.federateCAs.find((e) => e.name === 'Partner CA').fingerprint;
  await control(d, 'Certificate authority').selectOption(partnerFp);
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  await page.locator('.toast', { hasText: /^Saved$/ }).first().waitFor();
  hub = cardOf(page, 'Hub policy');
  await hub.getByRole('button', { name: 'Add node' }).click();
  d = await dialog(page, 'Add node');
  await control(d, 'Type').selectOption('token');
  await control(d, 'Name').fill('<b>Tokens</b>');
  await control(d, 'Token valid for (seconds)').fill('-2');
  await d.getByRole('button', { name: 'Save' }).click();
  assert.equal(await control(d, 'Token valid for (seconds)').evaluate((e) => e.validity.valid), false);
  await control(d, 'Token valid for (seconds)').fill('-1');
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  let p = await policy();
  assert.equal(p.nodes.length, 2);
  assert.equal(p.nodes[0].caFingerprint, partnerFp);
  const tokenNode = p.nodes[1];
  assert.equal(tokenNode.tokenAuthDuration, -1);
  hub = cardOf(page, 'Hub policy');
  const tokenRow = hub.locator('tbody tr', { hasText: '<b>Tokens</b>' });
  await tokenRow.locator('td', { hasText: /^0 tokens$/ }).waitFor();
  assert.match(await hub.locator('tbody tr', { hasText: 'Partners' }).locator('td').nth(2).textContent(), new RegExp(`^${partnerFp.slice(0, 16)}…$`));

  // Editing keeps the id.
  await tokenRow.getByRole('button', { name: 'Edit' }).click();
  d = await dialog(page, 'Edit <b>Tokens</b>');
  await control(d, 'Federate').fill('ignored-*');
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  p = await policy();
  assert.equal(p.nodes[1].id, tokenNode.id);
  assert.equal(p.nodes[1].federate, 'ignored-*');

  // Group sets, then a rule that uses one.
  hub = cardOf(page, 'Hub policy');
  await hub.getByRole('button', { name: 'Group sets' }).click();
  d = await dialog(page, 'Group sets');
  await d.locator('textarea').fill('partners: Blue, Green\n: nameless\nno colon here\nred:Red');
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  assert.deepEqual((await policy()).groupSets, { partners: ['Blue', 'Green'], red: ['Red'] });
  hub = cardOf(page, 'Hub policy');
  await hub.getByRole('button', { name: 'Add rule' }).click();
  d = await dialog(page, 'Add rule');
  await control(d, 'From').selectOption(tokenNode.id);
  await control(d, 'Filter').selectOption('allowed');
  await control(d, 'Allowed group sets').fill('partners');
  await control(d, 'Only these types').fill('a-f-*, b-t-f');
  await d.getByRole('button', { name: 'Save' }).click();
  await d.waitFor({ state: 'detached' });
  p = await policy();
  assert.equal(p.edges.length, 1);
  assert.equal(p.edges[0].from, tokenNode.id);
  assert.equal(p.edges[0].filter, 'allowed');
  assert.deepEqual(p.edges[0].allowedGroupSets, ['partners']);
  assert.deepEqual(p.edges[0].types, ['a-f-*', 'b-t-f']);
  hub = cardOf(page, 'Hub policy');
  const ruleRow = hub.locator('tbody tr', { hasText: 'Allowed groups' });
  assert.deepEqual((await ruleRow.locator('td').allTextContents()).slice(0, 4), ['<b>Tokens</b>', 'Partners', 'Allowed groups', 'partners']);

  // Refusing unlisted federates saves at once.
  await checkBox(hub, 'Refuse federates that do not match a node').check();
  await page.waitForResponse((r) => r.url().endsWith('/api/fedhub/policy') && r.request().method() === 'PUT');
  assert.equal((await policy()).denyUnlisted, true);

  // A change made elsewhere: nothing is sent, the fresh policy is drawn.
  const elsewhere = await policy();
  elsewhere.nodes.push({ type: 'federate', name: 'Elsewhere', federate: 'far-*' });
  assert.equal((await server.api('PUT', '/api/fedhub/policy', elsewhere)).status, 200);
  hub = cardOf(page, 'Hub policy');
  await hub.getByRole('button', { name: 'Group sets' }).click();
  d = await dialog(page, 'Group sets');
  await d.locator('textarea').fill('');
  await d.getByRole('button', { name: 'Save' }).click();
  await page.locator('.toast-warn', { hasText: 'The policy was changed elsewhere; it is shown again.' }).waitFor();
  await cardOf(page, 'Hub policy').locator('tbody tr', { hasText: 'Elsewhere' }).waitFor();
  assert.equal(Object.keys((await policy()).groupSets).length, 2);

  // Deleting a node drops its rules in the same save.
  hub = cardOf(page, 'Hub policy');
  await hub.locator('tbody tr', { has: page.locator('td:first-child', { hasText: /^Partners$/ }) }).getByRole('button', { name: 'Delete' }).click();
  d = await dialog(page, 'Delete Partners and its rules?');
  await d.getByText('Federates that match only this node lose their routes.').waitFor();
  await d.getByRole('button', { name: 'Delete' }).click();
  await cardOf(page, 'Hub policy').locator('.empty', { hasText: 'No policy rules yet' }).waitFor();
  p = await policy();
  assert.deepEqual(p.nodes.map((n) => n.name), ['<b>Tokens</b>', 'Elsewhere']);
  assert.deepEqual(p.edges ?? [], []);
});

s.test('hub tokens: generated once, revoked, kept by policy saves', async ({ page, server }) => {
  await openFederation(page);
  let hub = cardOf(page, 'Hub policy');
  await hub.locator('tbody tr', { hasText: '<b>Tokens</b>' }).getByRole('button', { name: 'Tokens' }).click();
  const d = await dialog(page, 'Tokens for <b>Tokens</b>');
  await d.locator('.empty', { hasText: 'No tokens yet' }).waitFor();
  await d.getByRole('button', { name: 'Generate token' }).click();
  await page.locator('.toast-bad', { hasText: 'give the token a name' }).waitFor();

  await control(d, 'Token name').fill('partner-west');
  await control(d, 'Valid for (seconds)').fill('3600');
  await d.getByRole('button', { name: 'Generate token' }).click();
  const n = await dialog(page, 'New token');
  await n.getByText("Give this token to the other server's administrator. It is shown only once.").waitFor();
  const token = await n.locator('textarea').inputValue();
  assert.equal(await n.locator('textarea').getAttribute('readonly'), '');
  const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
  let p = await policy();
  const node = p.nodes.find((x) => x.name === '<b>Tokens</b>');
  assert.equal(node.tokens.length, 1);
  assert.equal(claims.jti, node.tokens[0].id);
  assert.ok(!JSON.stringify(p).includes(token));
  await n.getByRole('button', { name: 'Done' }).click();
  await n.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate((x) => document.body.innerHTML.includes(x), token), false);
  await d.locator('tbody tr', { hasText: 'partner-west' }).waitFor();
  assert.equal(await control(d, 'Token name').inputValue(), '');
  await d.getByRole('button', { name: 'Close', exact: true }).last().click();
  await d.waitFor({ state: 'detached' });
  hub = cardOf(page, 'Hub policy');
  await hub.locator('tbody tr', { hasText: '<b>Tokens</b>' }).locator('td', { hasText: /^1 tokens$/ }).waitFor();

  // A policy save from the page leaves the stored tokens alone.
  await hub.getByRole('button', { name: 'Group sets' }).click();
  const g = await dialog(page, 'Group sets');
  await g.locator('textarea').fill('partners: Blue');
  await g.getByRole('button', { name: 'Save' }).click();
  await g.waitFor({ state: 'detached' });
  p = await policy();
  assert.equal(p.nodes.find((x) => x.name === '<b>Tokens</b>').tokens.length, 1);

  // Revoke.
  hub = cardOf(page, 'Hub policy');
  await hub.locator('tbody tr', { hasText: '<b>Tokens</b>' }).getByRole('button', { name: 'Tokens' }).click();
  const d2 = await dialog(page, 'Tokens for <b>Tokens</b>');
  await d2.locator('tbody tr', { hasText: 'partner-west' }).getByRole('button', { name: 'Revoke' }).click();
  await page.locator('.toast', { hasText: /^Revoked$/ }).waitFor();
  await d2.locator('.empty', { hasText: 'No tokens yet' }).waitFor();
  p = await policy();
  assert.deepEqual(p.nodes.find((x) => x.name === '<b>Tokens</b>').tokens || [], []);
  await d2.getByRole('button', { name: 'Close', exact: true }).last().click();
  await cardOf(page, 'Hub policy').locator('td', { hasText: /^0 tokens$/ }).waitFor();
});

s.test('the drawing time of a policy of 100 nodes and 300 rules', async ({ page }) => {
  await openFederation(page);
  const ms = await page.evaluate(async () => {
    const { policyTables } = await import('/assets/p-net.js');
    const nodes = [];
    const edges = [];
    const types = ['ca', 'token', 'outgoing', 'federate'];
    for (let i = 0; i < 100; i++) {
      nodes.push({ id: 'n' + i, name: 'Node ' + i, type: types[i % 4], caFingerprint: 'ab'.repeat(32), federate: 'f-' + i, tokens: [] });
    }
    for (let i = 0; i < 300; i++) edges.push({ from: 'n' + (i % 100), to: 'n' + ((i * 7) % 100), filter: 'allowed', allowedGroups: ['Blue'], allowedGroupSets: ['s'] });
    const connections = nodes.map((n) => ({ nodes: [n.id] }));
    const noop = () => {};
    const t0 = performance.now();
    const { nodesTable, rulesTable } = policyTables({ nodes, edges }, connections, { tokens: noop, edit: noop, remove: noop, editRule: noop, removeRule: noop });
    document.body.append(nodesTable, rulesTable);
    rulesTable.getBoundingClientRect();
    const took = performance.now() - t0;
    nodesTable.remove();
    rulesTable.remove();
    return took;
  });
  // A figure to read, not a verdict: the machine may be busy.
  console.log(`hub policy of 100 nodes and 300 rules drawn in ${ms.toFixed(1)} ms (goal: under 100 ms)`);
  assert.ok(Number.isFinite(ms));
});
