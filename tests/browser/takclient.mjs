// A TAK-like client over plain TCP for the dashboard's tests: it sends CoT
// events and keeps what the server sends it.
//
//   const c = await takClient(server.ports.tcp);
//   c.send(cotEvent('uid-1', 'a-f-G-U-C', 40, -105, '<contact callsign="Rover"/>'));
//   await c.waitFor((text) => text.includes('t-x-d-d'));
//   c.close();
import net from 'node:net';

// One CoT event, stale in ten minutes.
export function cotEvent(uid, type, lat, lon, detail = '') {
  const now = new Date().toISOString();
  const stale = new Date(Date.now() + 600000).toISOString();
  return (
    `<event version="2.0" uid="${uid}" type="${type}" how="h-e" time="${now}" start="${now}" stale="${stale}">` +
    `<point lat="${lat}" lon="${lon}" hae="0" ce="9" le="9"/><detail>${detail}</detail></event>`
  );
}

export async function takClient(port, host = '127.0.0.1') {
  const sock = net.connect(port, host);
  await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
  let received = '';
  const waiting = new Set();
  sock.setEncoding('utf8');
  sock.on('data', (d) => {
    received += d;
    for (const w of waiting) w();
  });
  sock.on('error', () => {});
  return {
    sock,
    send: (text) => sock.write(text),
    text: () => received,
    // Resolves once test(received) holds; fails after ms.
    waitFor(test, ms = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (!test(received)) return;
          waiting.delete(check);
          clearTimeout(timer);
          resolve(received);
        };
        const timer = setTimeout(() => {
          waiting.delete(check);
          reject(new Error(`the client did not receive it within ${ms} ms; it has:\n${received.slice(-2000)}`));
        }, ms);
        waiting.add(check);
        check();
      });
    },
    close: () => sock.destroy(),
  };
}
