// The fake llama-server answers as the real one does where the program and the page meet
// them: the start-up order (connections refused, then 503 "Loading model", then ready),
// the CORS answers the page's direct requests need, malformed JSON and unknown paths, and
// the key each is started with (`--api-key-file`): refused without it, answered with it.
// The real server and its tiny model lie beside the repository (KL_LLAMA_REAL to move them).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PYTHON, ROOT, freePort, stopChild, tempDir } from '../support/servers.js';

const REAL = process.env.KL_LLAMA_REAL || path.resolve(ROOT, '..', 'shared', 'llama-real');
const FAKE = path.join(ROOT, 'tests', 'fakes', 'fake_llama_server.py');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const stops = [];
after(async () => {
  for (const stop of stops) await stop();
});

// Starts a server and records what /health answered, in order, until it is ready.
async function startAndWatch(command, args, cwd) {
  const child = spawn(command, args, { cwd, stdio: 'ignore' });
  stops.push(stopChild(child, null, command));
  const port = args[args.indexOf('--port') + 1];
  const seen = [];
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    let step;
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`);
      step = res.status === 503 ? `503 ${(await res.json()).error.message}` : String(res.status);
    } catch {
      step = 'refused';
    }
    if (seen.at(-1) !== step) seen.push(step);
    if (step === '200') break;
    if (child.exitCode !== null) throw new Error(`${command} exited with ${child.exitCode}`);
    await sleep(5);
  }
  return { port, seen };
}

const KEY = 'k3y-for-both';
const chat = JSON.stringify({ messages: [{ role: 'user', content: 'hi' }], max_tokens: 2 });

async function answers(port) {
  const url = `http://127.0.0.1:${port}/v1/chat/completions`;
  const origin = 'http://127.0.0.1:8388';
  const auth = { Authorization: `Bearer ${KEY}` };
  const post = (headers) => fetch(url, { method: 'POST', headers, body: chat });
  const pre = await fetch(url, {
    method: 'OPTIONS',
    headers: {
      Origin: origin,
      'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type',
    },
  });
  const malformed = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: origin, ...auth },
    body: '{bad',
  });
  const missing = await fetch(`http://127.0.0.1:${port}/nothing`, { headers: auth });
  const keyless = await post({ 'Content-Type': 'application/json', Origin: 'http://evil.example' });
  const wrong = await post({ 'Content-Type': 'application/json', Authorization: 'Bearer nope' });
  const keyed = await post({ 'Content-Type': 'application/json', ...auth });
  const unknownKeyless = await fetch(`http://127.0.0.1:${port}/nothing`);
  const body = async (res) => {
    const { error } = await res.json();
    return { status: res.status, code: error.code, type: error.type };
  };
  return {
    preflight: {
      status: pre.status,
      origin: pre.headers.get('access-control-allow-origin'),
      methods: pre.headers.get('access-control-allow-methods'),
      headers: pre.headers.get('access-control-allow-headers'),
      credentials: pre.headers.get('access-control-allow-credentials'),
    },
    malformed: { ...(await body(malformed)), origin: malformed.headers.get('access-control-allow-origin') },
    missing: await body(missing),
    keyless: { ...(await body(keyless)), origin: keyless.headers.get('access-control-allow-origin') },
    wrong: await body(wrong),
    keyed: { status: keyed.status, choices: Array.isArray((await keyed.json()).choices) },
    unknownKeyless: await body(unknownKeyless),
  };
}

test('the fake llama-server starts and answers like the real one', async () => {
  assert.ok(fs.existsSync(path.join(REAL, 'bin', 'llama-server')), `no real llama-server in ${REAL}`);
  const keyDir = tempDir('llama-key-');
  stops.push(async () => fs.rmSync(keyDir, { recursive: true, force: true }));
  const keyFile = path.join(keyDir, 'key');
  fs.writeFileSync(keyFile, `${KEY}\n`, { mode: 0o600 });
  const realPort = String(await freePort());
  const real = await startAndWatch(
    path.join(REAL, 'bin', 'llama-server'),
    [
      '-m',
      path.join(REAL, 'models', 'tiny-qwen3-random.gguf'),
      '--host',
      '127.0.0.1',
      '--port',
      realPort,
      '--threads',
      '1',
      '--api-key-file',
      keyFile,
    ],
    REAL,
  );
  const dir = tempDir('fake-llama-');
  fs.writeFileSync(path.join(dir, 'fake_llama.json'), JSON.stringify({ listen_delay_ms: 300, load_ms: 500 }));
  const fakePort = String(await freePort());
  const fake = await startAndWatch(PYTHON, [FAKE, '--port', fakePort, '--api-key-file', keyFile], dir);
  stops.push(async () => fs.rmSync(dir, { recursive: true, force: true }));

  // The real server may open its port before the first look; the fake waits long enough.
  const order = (seen) => (seen[0] === 'refused' ? seen.slice(1) : seen);
  assert.deepEqual(order(real.seen), ['503 Loading model', '200'], real.seen.join(' > '));
  assert.deepEqual(fake.seen, ['refused', '503 Loading model', '200']);
  assert.deepEqual(await answers(fakePort), await answers(realPort));
});
