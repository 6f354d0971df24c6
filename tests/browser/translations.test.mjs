// The dashboard's translation files, checked in node over static/ without
// a browser: five flat UTF-8 objects whose keys are the scripts' source
// texts, holding every text the scripts translate, each with exactly the
// placeholders of its source.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const STATIC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../static');
export const CODES = ['es', 'fr', 'de', 'pt', 'uk'];

// Texts the scripts pass to t() that stay as they are in every language:
// product, protocol and file names. Keep it short.
export const UNTRANSLATED = new Set([]);

// The API explorer is English only and translates nothing.
const ENGLISH_ONLY = new Set(['api.js']);

// Every source text of the scripts: the first argument of t(...) and of the
// marker N_(...) when it is a string literal. A t() whose first argument is
// not a literal must be fed by N_ (or come from the server's data).
export function sourceTexts(dir = STATIC) {
  const texts = new Map(); // text -> first "file:line"
  const literal = /\b(t|N_)\(\s*('(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\$]|\\.)*`)/g;
  for (const name of fs.readdirSync(dir).filter((f) => f.endsWith('.js') && !ENGLISH_ONLY.has(f)).sort()) {
    const src = fs.readFileSync(path.join(dir, name), 'utf8');
    for (const m of src.matchAll(literal)) {
      // The literal's own value, escapes and all, as the script sees it.
      const text = new Function(`return ${m[2]};`)();
      const line = src.slice(0, m.index).split('\n').length;
      if (!texts.has(text)) texts.set(text, `${name}:${line}`);
    }
  }
  return texts;
}

function braces(text) {
  return (text.match(/\{[^{}]*\}/g) || []).sort();
}

// Problems of one translation file's text, as readable lines.
export function fileProblems(raw, used) {
  const out = [];
  let data;
  try {
    data = JSON.parse(raw);
  } catch (e) {
    return [`not JSON: ${e.message}`];
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return ['not one JSON object'];
  if (/\\u[0-9a-fA-F]{4}/.test(raw)) out.push('non-ASCII characters are written as \\u escapes');
  for (const [k, v] of Object.entries(data)) {
    if (typeof v !== 'string') {
      out.push(`"${k}" is not plain text (nested or not a string)`);
      continue;
    }
    // "TEXT|few" and the like: a language's own counted form of TEXT (plural() in core.js).
    const variant = /^(.*)\|(zero|one|two|few|many|other)$/s.exec(k);
    const source = variant && used.has(variant[1]) ? variant[1] : k;
    if (!used.has(source)) out.push(`"${k}" occurs in no script`);
    if (braces(source).join() !== braces(v).join()) out.push(`"${k}": the placeholders ${braces(k)} became ${braces(v)}`);
    if (!v.trim()) out.push(`"${k}" has an empty translation`);
  }
  return out;
}

test('every script text is in all five files, with its placeholders, and nothing else is', () => {
  const used = sourceTexts();
  assert.ok(used.size > 50, `only ${used.size} texts found: the scan is broken`);
  const problems = [];
  for (const code of CODES) {
    const file = path.join(STATIC, 'i18n', `${code}.json`);
    const raw = fs.readFileSync(file, 'utf8');
    assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(fs.readFileSync(file)), `${code}.json is not UTF-8`);
    for (const p of fileProblems(raw, used)) problems.push(`${code}.json: ${p}`);
    const data = JSON.parse(raw);
    for (const [text, where] of used) {
      if (!UNTRANSLATED.has(text) && !Object.hasOwn(data, text)) problems.push(`${code}.json lacks "${text}" (${where})`);
    }
  }
  for (const text of UNTRANSLATED) assert.ok(used.has(text), `"${text}" is exempt but no script uses it`);
  assert.deepEqual(problems, []);
});

test('the check itself refuses broken files', () => {
  const used = new Set(['{n} connected', 'Sign in']);
  const cases = [
    ['not JSON', '{"Sign in": "Anmelden",}', /not JSON/],
    ['a list', '["Sign in"]', /not one JSON object/],
    ['nested', '{"Sign in": {"de": "Anmelden"}}', /not plain text/],
    ['a dropped placeholder', '{"{n} connected": "verbunden"}', /placeholders \{n\} became/],
    ['a renamed placeholder', '{"{n} connected": "{x} verbunden"}', /placeholders/],
    ['a doubled placeholder', '{"{n} connected": "{n} {n} verbunden"}', /placeholders/],
    ['an unused key', '{"Sign out": "Abmelden"}', /occurs in no script/],
    ['escaped letters', '{"Sign in": "\\u0412\\u0445\\u0456\\u0434"}', /escapes/],
  ];
  for (const [what, raw, expected] of cases) {
    assert.match(fileProblems(raw, used).join('\n'), expected, what);
  }
  assert.deepEqual(fileProblems('{"{n} connected": "{n} verbunden", "Sign in": "Вхід"}', used), []);
});

test('the scan finds literal texts of t() and N_() in every quoting, escapes decoded', () => {
  const dir = fs.mkdtempSync(path.join(fs.mkdtempSync('/tmp/kt-scan-'), 'static'));
  fs.writeFileSync(
    path.join(dir, 'p.js'),
    [
      "t('Single')",
      't("Double {n}", { n: 1 })',
      'N_(`Template`)',
      "t('It\\'s')",
      "format('not mine')",
      "const x = t(label);",
    ].join('\n'),
  );
  fs.writeFileSync(path.join(dir, 'api.js'), "t('Explorer only')");
  assert.deepEqual([...sourceTexts(dir).keys()].sort(), ['Double {n}', 'It\'s', 'Single', 'Template']);
  fs.rmSync(path.dirname(dir), { recursive: true, force: true });
});

// Words that the same pages show side by side with different meanings keep
// different translations (the voice server and the display language).
test('texts of different meaning stay apart in every language', () => {
  const apart = [['Voice', 'Language']];
  const problems = [];
  for (const code of CODES) {
    const data = JSON.parse(fs.readFileSync(path.join(STATIC, 'i18n', `${code}.json`), 'utf8'));
    for (const [a, b] of apart) {
      if (data[a] && data[a] === data[b]) problems.push(`${code}.json: "${a}" and "${b}" are both "${data[a]}"`);
    }
  }
  assert.deepEqual(problems, []);
});

// A date or number written with the browser's own locale ignores the page's
// language: the scripts format through core.js (when, day, num).
test('no script formats with the browser locale', () => {
  const problems = [];
  for (const name of fs.readdirSync(STATIC).filter((f) => f.endsWith('.js') && !ENGLISH_ONLY.has(f))) {
    const src = fs.readFileSync(path.join(STATIC, name), 'utf8');
    for (const m of src.matchAll(/\.toLocale(Date|Time)?String\(\s*\)/g)) {
      problems.push(`${name}:${src.slice(0, m.index).split('\n').length}: ${m[0]}`);
    }
  }
  assert.deepEqual(problems, []);
});
