// TAK-like clients for the dashboard's tests: CoT XML over a real TCP
// socket on the server's plain TCP port, what the server delivers kept as
// text; CoT builders; and a loopback relay for the browser's HTTP
// connections that a test can cut and restore while the server stays up.
//
//   const c = await takClient(s.server);
//   c.send(cot({ uid: 'u1', callsign: 'Alpha', lat: 1, lon: 2 }));
//   await c.waitFor(/type="t-x-d-d"/);
//   const relay = await httpRelay(s.server);  // relay.url('/') for the page
//   relay.cut(); await relay.restore();
import net from 'node:net';

export function xmlEscape(v) {
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const iso = (ms) => new Date(ms).toISOString();

// One CoT event. stale: milliseconds from now (default 10 minutes);
// detail: more detail markup, as it is.
export function cot({ uid, type = 'a-f-G-U-C', lat = 0, lon = 0, hae = 0, callsign, stale = 600000, time = Date.now(), how = 'm-g', detail = '', remarks, course, speed }) {
  const parts = [];
  if (callsign !== undefined) parts.push(`<contact callsign="${xmlEscape(callsign)}" endpoint="*:-1:stcp"/>`);
  if (course !== undefined || speed !== undefined) parts.push(`<track course="${course ?? 0}" speed="${speed ?? 0}"/>`);
  if (remarks !== undefined) parts.push(`<remarks>${xmlEscape(remarks)}</remarks>`);
  parts.push(detail);
  return (
    `<event version="2.0" uid="${xmlEscape(uid)}" type="${xmlEscape(type)}" how="${how}" time="${iso(time)}" start="${iso(time)}" stale="${iso(time + stale)}">` +
    `<point lat="${lat}" lon="${lon}" hae="${hae}" ce="9999999" le="9999999"/><detail>${parts.join('')}</detail></event>`
  );
}

// A GeoChat message from the device uid under callsign into room.
export function geoChat({ from, callsign, text, room = 'All Chat Rooms', id = Math.random().toString(36).slice(2), time = Date.now() }) {
  const r = xmlEscape(room);
  return (
    `<event version="2.0" uid="GeoChat.${xmlEscape(from)}.${r}.${id}" type="b-t-f" how="h-g-i-g-o" time="${iso(time)}" start="${iso(time)}" stale="${iso(time + 86400000)}">` +
    `<point lat="0" lon="0" hae="0" ce="9999999" le="9999999"/><detail>` +
    `<__chat parent="RootContactGroup" groupOwner="false" chatroom="${r}" id="${r}" senderCallsign="${xmlEscape(callsign)}">` +
    `<chatgrp uid0="${xmlEscape(from)}" uid1="${r}" id="${r}"/></__chat>` +
    `<link uid="${xmlEscape(from)}" type="a-f-G-U-C" relation="p-p"/>` +
    `<remarks source="BAO.F.ATAK.${xmlEscape(from)}" to="${r}" time="${iso(time)}">${xmlEscape(text)}</remarks>` +
    `</detail></event>`
  );
}

// The deletion of uid, as a device sends it.
export function deletion(uid, from = 'deleter') {
  const now = Date.now();
  return (
    `<event version="2.0" uid="${xmlEscape(from)}-del-${Math.random().toString(36).slice(2)}" type="t-x-d-d" how="h-g-i-g-o" time="${iso(now)}" start="${iso(now)}" stale="${iso(now + 20000)}">` +
    `<point lat="0" lon="0" hae="0" ce="9999999" le="9999999"/><detail><link uid="${xmlEscape(uid)}" relation="none" type="none"/><__forcedelete/></detail></event>`
  );
}

// A client on the server's plain TCP port. received is everything the
// server sent, as text; waitFor(pattern) resolves with the text once it
// matches (a function gets the text), and fails after timeout ms.
export async function takClient(server, { port = server.ports.tcp } = {}) {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    sock.once('connect', resolve);
    sock.once('error', reject);
  });
  sock.setNoDelay(true);
  const c = {
    sock,
    received: '',
    closed: false,
    waiters: new Set(),
    send(xml) {
      sock.write(xml);
    },
    waitFor(pattern, timeout = 20000) {
      const test = typeof pattern === 'function' ? pattern : (text) => pattern.test(text);
      if (test(c.received)) return Promise.resolve(c.received);
      return new Promise((resolve, reject) => {
        const w = {
          check: () => {
            if (!test(c.received)) return;
            clearTimeout(w.timer);
            c.waiters.delete(w);
            resolve(c.received);
          },
          timer: setTimeout(() => {
            c.waiters.delete(w);
            reject(new Error(`the TAK client did not receive ${pattern} within ${timeout} ms; it has:\n${c.received.slice(-2000)}`));
          }, timeout),
        };
        c.waiters.add(w);
      });
    },
    // Resolves when the server closed the socket.
    ended: null,
    close() {
      sock.destroy();
    },
  };
  c.ended = new Promise((resolve) => sock.once('close', () => ((c.closed = true), resolve())));
  sock.on('error', () => {});
  sock.on('data', (d) => {
    c.received += d.toString('utf8');
    for (const w of [...c.waiters]) w.check();
  });
  return c;
}

// A relay on a free 127.0.0.1 port in front of the server's HTTP port. cut()
// stops listening and drops every relayed connection; restore() listens on
// the same port again.
export async function httpRelay(server) {
  const sockets = new Set();
  const make = () =>
    net.createServer((inbound) => {
      const outbound = net.connect(server.ports.http, '127.0.0.1');
      sockets.add(inbound);
      sockets.add(outbound);
      const drop = () => {
        inbound.destroy();
        outbound.destroy();
        sockets.delete(inbound);
        sockets.delete(outbound);
      };
      inbound.on('error', drop).on('close', drop);
      outbound.on('error', drop).on('close', drop);
      inbound.pipe(outbound);
      outbound.pipe(inbound);
    });
  let srv = make();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const port = srv.address().port;
  return {
    port,
    url: (p = '/') => `http://127.0.0.1:${port}${p}`,
    cut() {
      srv.close();
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    async restore() {
      srv = make();
      await new Promise((resolve, reject) => {
        srv.once('error', reject);
        srv.listen(port, '127.0.0.1', resolve);
      });
    },
    async close() {
      this.cut();
    },
  };
}

// Waits until fn() (run in node) gives a truthy value; fails after timeout.
export async function until(fn, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
