// A Mumble client of its own over UDP: signs in over TLS (every message
// encoded and decoded by @tf2pickup-org/mumble-protocol), takes the keys of
// CryptSetup, and runs the UDP steps with OCB2 built here from AES-128-ECB:
// the plain ping, an encrypted voice ping and its echo, and audio to
// target 31 read back. Prints one JSON line.
//
// usage: node udp_check.mjs PORT NAME [PASSWORD]
import tls from 'node:tls';
import dgram from 'node:dgram';
import crypto from 'node:crypto';
import * as P from '@tf2pickup-org/mumble-protocol';

const [port, name, password = ''] = process.argv.slice(2);
const result = {};
const done = (code) => {
  console.log(JSON.stringify(result));
  process.exit(code);
};
setTimeout(() => {
  result.error = result.error || 'timeout';
  done(1);
}, 15000);

// ---- OCB2 (the legacy Mumble voice crypto)
class Ocb2 {
  constructor(key, encryptIV, decryptIV) {
    this.key = Buffer.from(key);
    this.enc = Buffer.from(encryptIV);
    this.dec = Buffer.from(decryptIV);
  }
  E(b) {
    const c = crypto.createCipheriv('aes-128-ecb', this.key, null);
    c.setAutoPadding(false);
    return Buffer.concat([c.update(b), c.final()]);
  }
  D(b) {
    const c = crypto.createDecipheriv('aes-128-ecb', this.key, null);
    c.setAutoPadding(false);
    return Buffer.concat([c.update(b), c.final()]);
  }
  static xor(a, b) {
    const o = Buffer.alloc(16);
    for (let i = 0; i < 16; i++) o[i] = a[i] ^ b[i];
    return o;
  }
  static s2(b) {
    const o = Buffer.alloc(16);
    const carry = b[0] >> 7;
    for (let i = 0; i < 15; i++) o[i] = ((b[i] << 1) | (b[i + 1] >> 7)) & 0xff;
    o[15] = ((b[15] << 1) & 0xff) ^ (carry ? 0x87 : 0);
    return o;
  }
  static s3(b) {
    return Ocb2.xor(Ocb2.s2(b), b);
  }
  lengthBlock(n) {
    const t = Buffer.alloc(16);
    t.writeUInt32BE(n * 8, 12);
    return t;
  }
  ocb(input, nonce, decrypt) {
    let delta = this.E(nonce);
    let checksum = Buffer.alloc(16);
    const out = Buffer.alloc(input.length);
    let off = 0;
    while (input.length - off > 16) {
      delta = Ocb2.s2(delta);
      const blk = input.subarray(off, off + 16);
      const t = Ocb2.xor(decrypt ? this.D(Ocb2.xor(delta, blk)) : this.E(Ocb2.xor(delta, blk)), delta);
      checksum = Ocb2.xor(checksum, decrypt ? t : blk);
      t.copy(out, off);
      off += 16;
    }
    const len = input.length - off;
    delta = Ocb2.s2(delta);
    const pad = this.E(Ocb2.xor(this.lengthBlock(len), delta));
    const t = Buffer.from(pad);
    if (decrypt) {
      for (let i = 0; i < len; i++) t[i] = input[off + i] ^ pad[i];
      checksum = Ocb2.xor(checksum, t);
      t.copy(out, off, 0, len);
    } else {
      input.copy(t, 0, off);
      checksum = Ocb2.xor(checksum, t);
      for (let i = 0; i < len; i++) out[off + i] = t[i] ^ pad[i];
    }
    const tag = this.E(Ocb2.xor(Ocb2.s3(delta), checksum));
    return { out, tag };
  }
  encrypt(plain) {
    for (let i = 0; i < 16; i++) if (++this.enc[i] <= 255) break; else this.enc[i] = 0;
    const { out, tag } = this.ocb(Buffer.from(plain), this.enc, false);
    return Buffer.concat([Buffer.from([this.enc[0]]), tag.subarray(0, 3), out]);
  }
  // In order and forward jumps only: enough for one short exchange.
  decrypt(d) {
    if (d.length < 4) return null;
    const iv = Buffer.from(this.dec);
    if (d[0] <= iv[0]) for (let i = 1; i < 16; i++) if (++iv[i] <= 255) break; else iv[i] = 0;
    iv[0] = d[0];
    const { out, tag } = this.ocb(d.subarray(4), iv, true);
    if (!tag.subarray(0, 3).equals(d.subarray(1, 4))) return null;
    this.dec = iv;
    return out;
  }
}

// ---- control channel
const types = { Version: 0, UDPTunnel: 1, Authenticate: 2, Ping: 3, Reject: 4, ServerSync: 5, CryptSetup: 15 };
const sock = tls.connect({ host: '127.0.0.1', port: Number(port), rejectUnauthorized: false });
const send = (type, bytes) => {
  const h = Buffer.alloc(6);
  h.writeUInt16BE(type, 0);
  h.writeUInt32BE(bytes.length, 2);
  sock.write(Buffer.concat([h, Buffer.from(bytes)]));
};
let buf = Buffer.alloc(0);
let crypt = null;
sock.on('secureConnect', () => {
  send(types.Version, P.Version.toBinary({ versionV1: 0x010400, release: 'harness', os: 'node', osVersion: '' }));
  send(types.Authenticate, P.Authenticate.toBinary({ username: name, password, tokens: [], celtVersions: [], opus: true }));
});
sock.on('error', (e) => {
  result.error = String(e.message || e);
  done(1);
});
sock.on('data', (d) => {
  buf = Buffer.concat([buf, d]);
  while (buf.length >= 6) {
    const type = buf.readUInt16BE(0), len = buf.readUInt32BE(2);
    if (buf.length < 6 + len) break;
    const body = buf.subarray(6, 6 + len);
    buf = buf.subarray(6 + len);
    if (type === types.CryptSetup) {
      const c = P.CryptSetup.fromBinary(body);
      if (c.key) crypt = new Ocb2(c.key, c.clientNonce, c.serverNonce);
    } else if (type === types.Reject) {
      result.error = 'rejected: ' + (P.Reject.fromBinary(body).reason || '');
      done(1);
    } else if (type === types.ServerSync) {
      result.session = P.ServerSync.fromBinary(body).session;
      udpSteps().catch((e) => {
        result.error = String(e.message || e);
        done(1);
      });
    }
  }
});

// ---- UDP
const udp = dgram.createSocket('udp4');
const queue = [];
let waiter = null;
udp.on('message', (m) => {
  if (waiter) {
    const w = waiter;
    waiter = null;
    w(m);
  } else queue.push(m);
});
const next = (ms = 3000) =>
  new Promise((resolve) => {
    if (queue.length) return resolve(queue.shift());
    const t = setTimeout(() => {
      waiter = null;
      resolve(null);
    }, ms);
    waiter = (m) => {
      clearTimeout(t);
      resolve(m);
    };
  });
const sendUdp = (b) => new Promise((r) => udp.send(b, Number(port), '127.0.0.1', r));
// The next datagram that decrypts.
async function nextVoice() {
  for (let i = 0; i < 20; i++) {
    const m = await next();
    if (!m) return null;
    const p = crypt.decrypt(m);
    if (p) return p;
  }
  return null;
}

async function udpSteps() {
  await new Promise((r) => udp.bind(0, '127.0.0.1', r));
  // 1. The plain ping.
  const id = Buffer.from('0102030405060708', 'hex');
  await sendUdp(Buffer.concat([Buffer.alloc(4), id]));
  const reply = await next();
  result.ping = reply
    ? {
        length: reply.length,
        version: reply.subarray(0, 4).toString('hex'),
        id: reply.subarray(4, 12).equals(id),
        users: reply.readUInt32BE(12),
        maxUsers: reply.readUInt32BE(16),
        bandwidth: reply.readUInt32BE(20),
      }
    : null;
  // 2. An encrypted voice ping (type 1, a varint timestamp) comes back unchanged.
  const vping = Buffer.from([0x20, 0x7f]);
  await sendUdp(crypt.encrypt(vping));
  const echo = await nextVoice();
  result.voicePing = echo ? echo.equals(vping) : false;
  // 3. Opus audio to target 31: sequence 0, a 5-byte frame.
  const audio = Buffer.from([0x9f, 0x00, 0x05, 1, 2, 3, 4, 5]);
  await sendUdp(crypt.encrypt(audio));
  const back = await nextVoice();
  result.loopback = back ? back.toString('hex') : null;
  done(0);
}
