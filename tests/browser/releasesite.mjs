// The stand-in download site of the update tests (tests/data/update/site.py)
// on 127.0.0.1, for the dashboard's update tests: a folder of builds and
// the checksum list SHA256SUMS-kelb-tak.txt.
//
//   const site = await releaseSite();
//   site.publishNewer('9.9.9');   // a newer build, and the list naming it
//   env: { KELB_TAK_BASE: site.base }
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const DATA = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../data/update');
export const SUMS = 'SHA256SUMS-kelb-tak.txt';
export const OUTSIDE_CONTAINER = path.join(DATA, 'outside_container.sh');

const ARCH = { x64: 'amd64', arm64: 'arm64', ia32: '386', arm: 'arm' }[process.arch] || process.arch;
// The build's file name on the site, plain and with its version.
export const asset = (version) => (version ? `kelb-tak-${version}-linux-${ARCH}` : `kelb-tak-linux-${ARCH}`);

// A build that answers "version" like the program.
export const newerBuild = (version) => `#!/bin/sh\necho 'kelb-tak ${version} (test build)'\n`;

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

export async function releaseSite() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelb-release-site-'));
  const proc = spawn('/usr/bin/python3', [path.join(DATA, 'site.py'), dir], { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, PYTHONUNBUFFERED: '1' } });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(Number(out.slice(0, nl)));
    });
    proc.once('exit', (code) => reject(new Error(`the release site ended (${code})`)));
  });
  const write = (name, data, mode = 0o755) => {
    fs.writeFileSync(path.join(dir, name), data);
    fs.chmodSync(path.join(dir, name), mode);
  };
  return {
    dir,
    base: `http://127.0.0.1:${port}`,
    // A newer build under both names and the list of their digests; with
    // wrongSum the list names another digest than the build has.
    publishNewer(version, { wrongSum = false } = {}) {
      const build = newerBuild(version);
      write(asset(), build);
      write(asset(version), build);
      const sum = wrongSum ? sha256('another build') : sha256(build);
      write(SUMS, `${sum}  ${asset()}\n${sum}  ${asset(version)}\n`, 0o644);
    },
    unpublish() {
      for (const f of fs.readdirSync(dir)) fs.rmSync(path.join(dir, f), { force: true });
    },
    close() {
      proc.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
