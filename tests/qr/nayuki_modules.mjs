// Encodes each input line "<level 0-3> <hex bytes>" with the independent
// nayuki encoder (one byte-mode segment, level boost on) and prints
// "<version> <level> <mask> <modules row by row as 0 and 1>".
import { readFileSync } from 'node:fs';
import qrcodegen from 'nayuki-qr-code-generator';

const { QrCode } = qrcodegen;
const levels = [QrCode.Ecc.LOW, QrCode.Ecc.MEDIUM, QrCode.Ecc.QUARTILE, QrCode.Ecc.HIGH];
const out = [];
for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (!line) continue;
  const [level, hex] = line.split(' ');
  const bytes = [];
  for (let i = 0; i < (hex || '').length; i += 2) bytes.push(parseInt(hex.substr(i, 2), 16));
  const q = QrCode.encodeBinary(bytes, levels[Number(level)]);
  let bits = '';
  for (let y = 0; y < q.size; y++) for (let x = 0; x < q.size; x++) bits += q.getModule(x, y) ? '1' : '0';
  out.push(`${q.version} ${q.errorCorrectionLevel.ordinal} ${q.mask} ${bits}`);
}
process.stdout.write(out.join('\n') + '\n');
