// Reads what the server wrote with independent parsers and prints one JSON
// line the C++ test compares:
//   node check.mjs fragmented init.mp4 seg1.m4s ...   (MP4Box.js)
//   node check.mjs file recording.mp4                  (MP4Box.js)
//   node check.mjs playlist index.m3u8                 (m3u8-parser)
import { readFileSync } from 'node:fs';
import { createFile } from 'mp4box';
import { Parser } from 'm3u8-parser';

const [mode, ...files] = process.argv.slice(2);

function topBoxes(buf) {
  const out = [];
  const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  for (let at = 0; at + 8 <= buf.length;) {
    let size = v.getUint32(at);
    const type = String.fromCharCode(...buf.subarray(at + 4, at + 8));
    if (size === 1) size = Number(v.getBigUint64(at + 8));
    if (size < 8) break;
    out.push(type);
    at += size;
  }
  return out;
}

function findBoxes(box, type, out = []) {
  if (!box) return out;
  if (box.type === type) out.push(box);
  for (const c of box.boxes || []) findBoxes(c, type, out);
  for (const t of box.traks || []) findBoxes(t, type, out);
  for (const k of ['mdia', 'minf', 'stbl']) if (box[k]) findBoxes(box[k], type, out);
  return out;
}

if (mode === 'playlist') {
  const p = new Parser();
  p.push(readFileSync(files[0], 'utf8'));
  p.end();
  const m = p.manifest;
  console.log(JSON.stringify({
    mediaSequence: m.mediaSequence,
    targetDuration: m.targetDuration,
    segments: m.segments.map((s) => ({ uri: s.uri, duration: s.duration, map: s.map ? s.map.uri : '' })),
  }));
} else {
  const mp4 = createFile();
  let info = null;
  let error = '';
  mp4.onReady = (i) => { info = i; };
  mp4.onError = (e) => { error = String(e); };
  let offset = 0;
  const tops = [];
  for (const f of files) {
    const b = readFileSync(f);
    tops.push(...topBoxes(b));
    const ab = b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
    ab.fileStart = offset;
    offset += b.byteLength;
    mp4.appendBuffer(ab);
  }
  mp4.flush();
  if (!info) {
    console.log(JSON.stringify({ ok: false, error: error || 'not ready' }));
    process.exit(0);
  }
  const t = info.tracks[0];
  const trak = mp4.getTrackById(t.id);
  const samples = trak && trak.samples ? trak.samples : [];
  const moov = mp4.moov;
  console.log(JSON.stringify({
    ok: true,
    fragmented: info.isFragmented,
    tracks: info.tracks.length,
    codec: t.codec,
    width: t.video ? t.video.width : 0,
    height: t.video ? t.video.height : 0,
    samples: samples.length,
    syncSamples: samples.filter((s) => s.is_sync).length,
    stss: findBoxes(moov, 'stss').length > 0,
    co64: findBoxes(moov, 'co64').length > 0,
    ctts: findBoxes(moov, 'ctts').length > 0,
    boxes: tops,
  }));
}
