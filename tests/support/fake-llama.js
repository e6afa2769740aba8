// The fake llama-server on the port the page and the app talk to (8089), run
// from its own folder with a scripted behaviour (fake_llama.json there).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PYTHON, ROOT, stopChild, tempDir } from './servers.js';

export const LLAMA_PORT = 8089;
const FAKE_LLAMA = path.join(ROOT, 'tests', 'fakes', 'fake_llama_server.py');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once /health answers 200; `requests()` reads the chat bodies it got.
export async function startFakeLlama(config = {}) {
  const dir = tempDir('fake-llama-');
  fs.writeFileSync(path.join(dir, 'fake_llama.json'), JSON.stringify({ load_ms: 0, ...config }));
  const child = spawn(PYTHON, [FAKE_LLAMA, '--port', String(LLAMA_PORT)], {
    cwd: dir,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`fake llama-server exited with ${child.exitCode}: ${log}`);
    try {
      const res = await fetch(`http://127.0.0.1:${LLAMA_PORT}/health`);
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stopChild(child, dir, 'fake llama-server')();
      throw new Error(`fake llama-server did not answer in time: ${log}`);
    }
    await sleep(50);
  }
  const requests = () => {
    const file = path.join(dir, 'chat.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'utf8')
      .trim()
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  };
  return { dir, requests, stop: stopChild(child, dir, 'fake llama-server') };
}
