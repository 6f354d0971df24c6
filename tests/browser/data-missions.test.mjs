// The Missions page: list, creation, the detail dialog with files, map
// items and subscribers made through the TAK API and a TCP client, and
// deletion with the notice to the subscriber.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { suite } from './harness.mjs';
import { TakClient, clientListed, cot, openPage, until, uploadFile } from './datakit.mjs';

const s = suite();
const DATA = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../data');

const row = (page, text) => page.locator('.table tbody tr', { hasText: text });

async function missions(server, opts) {
  const r = await server.api('GET', '/api/missions', undefined, opts);
  assert.equal(r.status, 200, r.text);
  return r.json();
}

s.test('the empty list, then a mission made in the dialog is listed', async ({ page, server, newContext }) => {
  // The server's own ExCheck template mission is for administrators: a
  // user sees an empty list.
  await server.addUser('first', 'first-pass-1');
  const user = await (await newContext({ user: 'first', password: 'first-pass-1' })).newPage();
  await openPage(user, server, 'missions', 'Missions');
  await user.locator('.empty', { hasText: 'No missions' }).waitFor();
  assert.match(await user.locator('.empty').textContent(), /Missions created in ATAK or here show up in this list\./);
  await openPage(page, server, 'missions', 'Missions');
  await row(page, 'exchecktemplates').waitFor();
  await page.locator('.top-actions').getByRole('button', { name: 'New mission' }).click();
  const dialog = page.locator('.dialog');
  assert.equal(await dialog.locator('h2').textContent(), 'New mission');
  const name = dialog.getByLabel('Name');
  assert.equal(await name.getAttribute('maxlength'), '255');
  assert.equal(await name.evaluate((el) => el.required), true);
  const roles = await dialog.getByLabel('Default role').locator('option').allTextContents();
  assert.deepEqual(roles, ['Subscriber (can add)', 'Read only', 'Owner']);
  assert.equal(await dialog.getByLabel('Default role').inputValue(), 'MISSION_SUBSCRIBER');
  // The administrator's own groups are preselected.
  const me = (await server.api('GET', '/api/me')).json();
  const ticked = await dialog.locator('.group-picker label:has(input:checked)').allTextContents();
  const expected = (me.groups || []).map((g) => (g === '__ANON__' ? 'Everyone (__ANON__)' : g));
  assert.deepEqual(ticked, expected.length ? expected : ['Everyone (__ANON__)']);
  await name.fill('  <b>Ops</b> one  ');
  await dialog.getByLabel('Description').fill('first <i>mission</i>');
  await dialog.getByLabel('Default role').selectOption('MISSION_READONLY_SUBSCRIBER');
  await dialog.getByLabel('Password (optional)').fill('mission-pass');
  await dialog.locator('label.check', { hasText: 'Invite only' }).locator('input').check();
  await dialog.getByRole('button', { name: 'Create' }).click();
  await row(page, '<b>Ops</b> one').waitFor();
  const r = row(page, '<b>Ops</b> one');
  assert.equal(await r.locator('b').first().textContent(), '<b>Ops</b> one');
  assert.match(await r.textContent(), /first <i>mission<\/i>/);
  assert.equal(await r.locator('.tag', { hasText: 'Password' }).count(), 1);
  const heads = (await page.locator('.table thead th').allTextContents()).map((x) => x.replace(/[↑↓]/g, '').trim());
  assert.deepEqual(heads.slice(0, 7), ['Mission', 'Kind', 'Subscribers', 'Items', 'Files', 'Groups', 'Created']);
  const m = (await missions(server)).find((x) => x.name === '<b>Ops</b> one');
  assert.equal(m.description, 'first <i>mission</i>');
  assert.equal(m.passwordProtected, true);
  const full = (await server.api('GET', '/api/missions/' + encodeURIComponent(m.name))).json();
  assert.equal(full.defaultRole.type || full.defaultRole, 'MISSION_READONLY_SUBSCRIBER');
  assert.equal(full.inviteOnly, true);
});

s.test('a user in no group gets the anonymous group preselected; ExCheck missions are for administrators', async ({ page, server, newContext }) => {
  await server.addUser('nogroup', 'nogroup-pass-1');
  const user = await (await newContext({ user: 'nogroup', password: 'nogroup-pass-1' })).newPage();
  const me = (await server.api('GET', '/api/me', undefined, { user: 'nogroup', password: 'nogroup-pass-1' })).json();
  await openPage(user, server, 'missions', 'Missions');
  await user.locator('.top-actions').getByRole('button', { name: 'New mission' }).click();
  const ticked = await user.locator('.dialog .group-picker label:has(input:checked)').allTextContents();
  if (!(me.groups || []).length) assert.deepEqual(ticked, ['Everyone (__ANON__)']);
  await user.keyboard.press('Escape');

  // A checklist started from a template through the TAK API.
  const template = fs.readFileSync(path.join(DATA, 'excheck/template.xml'), 'utf8');
  const up = await server.api('POST', '/Marti/api/excheck/template', template, { headers: { 'Content-Type': 'application/xml' } });
  assert.equal(up.status, 200, up.text);
  const started = await server.api('POST', `/Marti/api/excheck/${encodeURIComponent(up.text.trim())}/start?name=Checklist1&callsign=AL&clientUid=ANDROID-A`);
  assert.equal(started.status, 200, started.text);
  const ex = (await missions(server)).filter((m) => m.tool === 'ExCheck');
  assert.ok(ex.length >= 1, 'the checklist is a mission');
  const exName = ex[0].name;
  // Everyone may see it on the server: the page leaves it out for users.
  await page.goto(server.url('/#/missions'));
  await row(page, exName).waitFor();
  await user.reload();
  await user.locator('.table, .empty').first().waitFor();
  await user.locator('.top-title', { hasText: 'Missions' }).waitFor();
  await until(async () => (await user.locator('.table tbody tr, .empty').count()) > 0, 'the user list');
  assert.equal(await row(user, exName).count(), 0);
});

s.test('the detail dialog: rows, files, map items, subscribers, and deletion told to the subscriber', async ({ page, server }) => {
  const name = 'Detail ' + Date.now();
  const made = await server.api('POST', '/api/missions', { name, description: 'desc', groups: [], defaultRole: 'MISSION_SUBSCRIBER' });
  assert.equal(made.status, 200, made.text);
  await openPage(page, server, 'missions', 'Missions');
  // A row click opens it; without content, the empty notes.
  await row(page, name).locator('td').first().click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), name);
  assert.equal(await dialog.locator('.dialog-foot').count(), 0);
  const labels = await dialog.locator('.kv dt').allTextContents();
  assert.deepEqual(labels, ['Description', 'Groups', 'Created', 'Creator', 'Default role', 'Keywords']);
  for (const empty of ['No files', 'No map items', 'No subscribers']) assert.match(await dialog.textContent(), new RegExp(empty));
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  const file = await uploadFile(server, 'plan &amp; 1.txt', 'the plan');
  const put = await server.api('PUT', `/Marti/api/missions/${encodeURIComponent(name)}/contents`, { hashes: [file.hash] });
  assert.ok(put.status === 200 || put.status === 201, put.text);
  const client = await new TakClient(server.ports.tcp, { uid: 'ANDROID-sub', callsign: 'Subber' }).connect();
  try {
    await clientListed(server, 'ANDROID-sub');
    const sub = await server.api('PUT', `/Marti/api/missions/${encodeURIComponent(name)}/subscription?uid=ANDROID-sub`);
    assert.ok(sub.status === 200 || sub.status === 201, sub.text);
    client.send(cot('mission-pin', 'a-h-G', 41, -104, `<contact callsign="Pin &lt;x&gt;"/><marti><dest mission="${name}"/></marti>`));
    await until(async () => {
      const m = (await server.api('GET', '/api/missions/' + encodeURIComponent(name))).json();
      return (m.uids || []).length === 1;
    }, 'the map item in the mission');

    await row(page, name).getByRole('button', { name: 'Open' }).click();
    await dialog.waitFor();
    const link = dialog.locator('a[download]', { hasText: 'Download' });
    assert.equal(await link.getAttribute('href'), '/Marti/sync/content?hash=' + encodeURIComponent(file.hash));
    assert.equal(await link.getAttribute('download'), 'plan &amp; 1.txt');
    const [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.equal(fs.readFileSync(await dl.path(), 'utf8'), 'the plan');
    assert.match(await dialog.textContent(), /plan &amp; 1\.txt/);
    assert.match(await dialog.textContent(), /Pin <x>/);
    assert.equal(await dialog.locator('code', { hasText: 'a-h-G' }).count(), 1);
    assert.match(await dialog.textContent(), /Subber|ANDROID-sub/);
    assert.match(await dialog.textContent(), /MISSION_SUBSCRIBER/);

    client.received = '';
    await dialog.getByRole('button', { name: 'Delete mission' }).click();
    const confirm = page.locator('.dialog', { hasText: `Delete mission ${name}?` });
    assert.match(await confirm.textContent(), /Subscribers are told it was deleted\./);
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    await row(page, name).waitFor({ state: 'detached' });
    const notice = await client.waitFor(/t-x-m-d/, 'the deletion notice');
    assert.ok(notice.includes(name));
  } finally {
    client.close();
  }
});
