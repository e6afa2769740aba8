// Starting our app.py and the fake ComfyUI from JS tests.
// Both run under Debian's python3 (the fake needs its aiohttp; app.py starts
// ComfyUI with its own interpreter, so a fake ComfyUI folder needs it too).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PYTHON = '/usr/bin/python3';
export const APP_PORT = 8388;
export const APP_URL = `http://127.0.0.1:${APP_PORT}`;
// The origin the desktop shell serves the page from.
export const SHELL_ORIGIN = 'app://127.0.0.1';
export const FAKE_COMFY = path.join(ROOT, 'tests', 'fakes', 'fake_comfyui.py');
export const OBJECT_INFO = path.resolve(ROOT, '..', 'shared', 'fixtures', 'object_info.json');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function portInUse(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.once('error', reject);
  });
}

// Stops a child: SIGTERM, a bounded wait, then SIGKILL and a wait; says so when
// the kill was needed. Removes the folder made for it, if any.
const STOP_GRACE_MS = 15000;
export function stopChild(child, ownDir, what = 'child process') {
  return async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      let timer;
      const late = new Promise((r) => {
        timer = setTimeout(() => r(false), STOP_GRACE_MS);
      });
      const done = await Promise.race([gone.then(() => true), late]);
      clearTimeout(timer);
      if (!done) {
        process.stderr.write(
          `\n${what} (pid ${child.pid}) was still running ${STOP_GRACE_MS / 1000} s after SIGTERM; killed\n`,
        );
        child.kill('SIGKILL');
        await gone;
      }
    }
    if (ownDir) fs.rmSync(ownDir, { recursive: true, force: true });
  };
}

function firstLine(child, what, ms = 15000) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start in time: ${err}`)), ms);
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${err}`));
    });
  });
}

// Creates empty model files (e.g. 'vae/flux2-vae.safetensors') below a ComfyUI base folder,
// so that loaders naming them pass ComfyUI's validation.
export function addModels(baseDir, models) {
  for (const rel of models) {
    const file = path.join(baseDir, 'models', rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '');
  }
}

// Fake ComfyUI on a free port. corsOrigin is passed as --enable-cors-header.
export async function startFakeComfy({ corsOrigin, baseDir, models = [], args = [] } = {}) {
  const base = baseDir || tempDir('fake-comfy-');
  addModels(base, models);
  const argv = [FAKE_COMFY, '--port', '0', '--base-directory', base, '--object-info', OBJECT_INFO, ...args];
  if (corsOrigin) argv.push('--enable-cors-header', corsOrigin);
  const child = spawn(PYTHON, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = Number(await firstLine(child, 'fake ComfyUI'));
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    baseDir: base,
    proc: child,
    stop: stopChild(child, baseDir ? null : base, 'fake ComfyUI'),
  };
}

// A folder that looks like a ComfyUI installation (main.py and the comfy package) whose main.py is the fake.
export function makeFakeComfyFolder(models = []) {
  const dir = tempDir('fake-comfy-install-');
  fs.symlinkSync(FAKE_COMFY, path.join(dir, 'main.py'));
  fs.mkdirSync(path.join(dir, 'comfy'));
  addModels(dir, models);
  return dir;
}

// Our app.py on its fixed port 8388, with a fresh profile folder as home.
export async function startAppPy({ home, env = {}, args = ['--no-browser', '--workflows-dir', 'workflows'] } = {}) {
  if (await portInUse(APP_PORT)) {
    throw new Error(`127.0.0.1:${APP_PORT} is already in use; stop the other app.py first`);
  }
  const profile = home || tempDir('kq7-home-');
  const child = spawn(PYTHON, [path.join(ROOT, 'server', 'app.py'), ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, HOME: profile, USERPROFILE: profile, FAKE_COMFY_OBJECT_INFO: OBJECT_INFO, ...env },
  });
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  child.stdout.on('data', (d) => {
    log += d;
  });
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`app.py exited with ${child.exitCode}: ${log}`);
    try {
      const res = await fetch(`${APP_URL}/api/check_comfyui_status`);
      if (res.status < 500) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stopChild(child, null, 'app.py')();
      throw new Error(`app.py did not answer in time: ${log}`);
    }
    await sleep(100);
  }
  return {
    port: APP_PORT,
    url: APP_URL,
    home: profile,
    proc: child,
    log: () => log,
    stop: stopChild(child, home ? null : profile, 'app.py'),
  };
}

// app.py follows the ComfyUI port that the page names; a start request for a
// ComfyUI that already answers only adopts its port (so /view reaches the fake).
// For page tests start the fake with corsOrigin APP_URL and give the page the
// same port in local storage (comfyui_port).
export async function connectAppToComfy(comfyPort) {
  const res = await fetch(`${APP_URL}/api/start_comfyui`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ port: String(comfyPort) }),
  });
  if (!res.ok) throw new Error(`start_comfyui: ${res.status} ${await res.text()}`);
  return res.json();
}

// Debian's Chromium, headless, quiet on the network.
export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
}
