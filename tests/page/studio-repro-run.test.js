// The copied scripts run for real: the cURL form in bash and the Python form in
// python3 against a loopback echo server; the PowerShell form is read by its
// quoting rules.
import test, { after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { curlScript, pythonScript, powershellScript, REPRO_URL } from '../../public/js/studio/repro.js';
import { startEchoServer, runProgram } from '../support/echo-server.js';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kl-repro-'));
const keep = path.join(dir, 'keep');
const mark = (n) => path.join(dir, `ran-${n}`);
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const HOSTILE = [
  "it's a 'test'",
  "'; touch " + mark(1) + "; echo '",
  "'\\''; touch " + mark(2) + "; '",
  '\u2019; touch ' + mark(3) + '; \u2018 \u201a \u201b',
  '"double" \\" \u201cfancy\u201d \u201e',
  '$(touch ' + mark(4) + ') ${HOME} $HOME',
  '`touch ' + mark(5) + '`',
  '; rm -f ' + keep + ' ; rm -rf ' + dir,
  'line one\nline two\r\nthree\u2028four\u0085five',
  '\\ trailing backslash \\',
  '%PATH% & echo x | more ^ > ' + mark(6) + ' !! !$',
  '日本語の「プロンプト」と『引用』、全角＇クォート＇',
  'emoji 🐱‍👤🎨👍🏽 and \u0000 nul \u0007 bell \t tab',
  "x'); import os; os.system('touch " + mark(7) + "'); ('",
  '"""; import os; os.system("touch ' + mark(8) + '"); """',
];

function payloadWith(prompt, extra = {}) {
  return {
    workflow: prompt.slice(0, 8) + '.json',
    image1_path: `C:\\in\\${prompt}.png`,
    prompt,
    output_path: `/${prompt}`,
    seed: 123456789012,
    ...extra,
  };
}

// The script with the fixed server address pointed at the echo server.
function aimed(script, port) {
  assert.equal(script.split(REPRO_URL).length, 2, 'the address occurs once');
  return script.replace(REPRO_URL, `http://127.0.0.1:${port}/api/`);
}

function assertNothingRan() {
  assert.deepEqual(fs.readdirSync(dir).sort(), ['keep']);
}

test('hostile prompts reach the server unchanged through the cURL script in bash and the Python script', async (t) => {
  fs.writeFileSync(keep, 'x');
  const server = await startEchoServer();
  t.after(() => server.close());
  for (const prompt of HOSTILE) {
    const payload = payloadWith(prompt);
    const curl = await runProgram('bash', ['--norc', '--noprofile', '-c', aimed(curlScript(payload), server.port)], {
      cwd: dir,
    });
    assert.equal(curl.code, 0, curl.stderr);
    const got = server.requests.at(-1);
    assert.equal(got.method, 'POST');
    assert.equal(got.url, '/api/');
    assert.equal(got.headers['content-type'], 'application/json; charset=utf-8');
    const body = got.body.toString('utf8');
    assert.deepEqual(JSON.parse(body), payload, JSON.stringify(prompt));
    assert.ok(Buffer.from(JSON.parse(body).prompt, 'utf8').equals(Buffer.from(prompt, 'utf8')));
    assertNothingRan();

    const py = await runProgram('python3', ['-'], { cwd: dir, input: aimed(pythonScript(payload), server.port) });
    assert.equal(py.code, 0, py.stderr);
    assert.match(py.stdout, /'success': True/);
    assert.deepEqual(JSON.parse(server.requests.at(-1).body.toString('utf8')), payload, JSON.stringify(prompt));
    assertNothingRan();
  }
  assert.equal(server.requests.length, HOSTILE.length * 2);
});

test('the Python script runs for null, true, false, nested and non-finite values', async (t) => {
  const server = await startEchoServer();
  t.after(() => server.close());
  const payload = {
    prompt: null,
    flag: true,
    off: false,
    list: [1, 2.5, [], {}, { a: null }],
    nan: Number.NaN,
    big: 999999999999,
  };
  const py = await runProgram('python3', ['-'], { cwd: dir, input: aimed(pythonScript(payload), server.port) });
  assert.equal(py.code, 0, py.stderr);
  assert.deepEqual(JSON.parse(server.requests.at(-1).body.toString('utf8')), JSON.parse(JSON.stringify(payload)));
});

// PowerShell's reading of a single-quoted string: any of ' and U+2018-U+201B
// ends it unless another one follows, which then stands for itself.
const PS_QUOTE = /['\u2018-\u201b]/;
function readPowershellQuoted(text, start) {
  assert.ok(PS_QUOTE.test(text[start]));
  let value = '';
  let i = start + 1;
  for (; i < text.length; i++) {
    if (PS_QUOTE.test(text[i])) {
      if (i + 1 < text.length && PS_QUOTE.test(text[i + 1])) {
        value += text[i + 1];
        i++;
        continue;
      }
      return { value, end: i + 1 };
    }
    value += text[i];
  }
  return { value, end: -1 };
}

test('PowerShell form: the body is one quoted string that reads back as the JSON', () => {
  const head =
    'Invoke-RestMethod -Uri "http://127.0.0.1:8388/api/" -Method Post -ContentType "application/json; charset=utf-8" -Body ';
  for (const prompt of HOSTILE) {
    const payload = payloadWith(prompt);
    const script = powershellScript(payload);
    assert.ok(script.startsWith(head), prompt);
    const { value, end } = readPowershellQuoted(script, head.length);
    assert.equal(end, script.length, `the string ends with the script: ${JSON.stringify(prompt)}`);
    assert.equal(value, JSON.stringify(payload));
    assert.doesNotMatch(script, /[\r\n]/);
  }
});
