// Signs in to the voice server with a third-party Mumble client library and
// prints one JSON line: whether connect resolved, the welcome text, the
// client's own session and name, and the channel tree as the client built
// it (each channel with its parent's name).
//
// usage: node client_check.mjs PORT CA_FILE NAME
import { readFileSync } from 'node:fs';
import { Client } from '@tf2pickup-org/mumble-client';

const [port, caFile, name] = process.argv.slice(2);
const result = { connected: false };
const client = new Client({
  host: '127.0.0.1',
  port: Number(port),
  username: name,
  ca: readFileSync(caFile),
  pingInterval: 1000,
});
const timer = setTimeout(() => {
  result.error = 'timeout';
  console.log(JSON.stringify(result));
  process.exit(1);
}, 15000);
try {
  await client.connect();
  result.connected = true;
  result.welcome = client.welcomeText;
  result.session = client.session;
  result.self = client.users.bySession(client.session)?.name;
  const tree = [];
  const seen = new Set();
  // The library counts the root (id 0) among its own children: the walk
  // visits each channel once.
  const walk = (ch, depth) => {
    seen.add(ch.id);
    tree.push({ name: ch.name, id: ch.id, depth });
    for (const sub of [...ch.subChannels].sort((a, b) => a.id - b.id)) {
      if (!seen.has(sub.id)) walk(sub, depth + 1);
    }
  };
  if (client.channels.root) walk(client.channels.root, 0);
  result.tree = tree;
} catch (e) {
  result.error = String(e && e.message ? e.message : e);
}
clearTimeout(timer);
console.log(JSON.stringify(result));
client.disconnect();
process.exit(0);
