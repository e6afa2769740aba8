// The desktop shell's page bridge for browser tests, with the program's real
// download and model-catalogue commands behind it: they run in
// kl-download-bridge (built with the program), the other commands are answered
// from a table the test gives.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { ROOT, stopChild } from './servers.js';

export const BRIDGE_BINARY = path.join(ROOT, process.env.BUILD || 'build', 'kl-download-bridge');
export const NATIVE_DOWNLOAD_COMMANDS = [
  'download_model',
  'get_model_download_progress',
  'start_qwen_download',
  'get_qwen_download_progress',
  'get_models_config',
  'save_user_models_config',
  'reset_user_models_config',
];

// { call(cmd, args) -> {ok, value}, onEvent, stop }. Without models and textEncoders the
// program's own folders are used (the ComfyUI app.py names); env is its environment.
export function startNativeDownloads({ models, textEncoders, settings, qwenUrl, env }) {
  if (!fs.existsSync(BRIDGE_BINARY)) throw new Error(`${BRIDGE_BINARY} is missing: run make build first`);
  const args = models ? ['--models', models, '--text-encoders', textEncoders] : [];
  args.push('--settings', settings);
  if (qwenUrl) args.push('--qwen-url', qwenUrl);
  const child = spawn(BRIDGE_BINARY, args, { stdio: ['pipe', 'pipe', 'pipe'], env: env || process.env });
  const pending = new Map();
  let nextId = 1;
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const bridge = {
    onEvent: null,
    stderr: () => stderr,
    call(cmd, callArgs) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(JSON.stringify({ id, cmd, args: callArgs ?? {} }) + '\n');
      });
    },
    stop: stopChild(child, null, 'kl-download-bridge'),
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.event) {
      if (bridge.onEvent) bridge.onEvent(msg.event, msg.payload);
      return;
    }
    const resolve = pending.get(msg.id);
    pending.delete(msg.id);
    if (resolve) resolve({ ok: msg.ok, value: msg.value });
  });
  return bridge;
}

// Puts a shell bridge into `page` before it loads: the download commands go to
// `native`, every other command is answered from `answers` (a missing one is
// refused as the shell refuses an unknown command), events from `native` reach
// the page's listeners.
export async function installShellBridge(page, native, answers = {}) {
  await page.exposeBinding('__klNativeCall', (_source, cmd, args) => native.call(cmd, args));
  native.onEvent = (event, payload) => {
    page.evaluate(([e, p]) => window.__klDeliver && window.__klDeliver(e, p), [event, payload]).catch(() => {});
  };
  await page.addInitScript(
    ({ answers: table, nativeCommands }) => {
      const listeners = new Map();
      const queued = new Map();
      let nextId = 1;
      const deliver = (event, payload) => {
        let delivered = false;
        for (const [id, entry] of listeners) {
          if (entry.event === event) {
            delivered = true;
            entry.handler({ event, id, payload });
          }
        }
        if (!delivered) queued.set(event, [...(queued.get(event) || []), payload]);
      };
      window.__klDeliver = deliver;
      window.__klCalls = [];
      const invoke = async (cmd, args) => {
        window.__klCalls.push({ cmd, args });
        if (nativeCommands.includes(cmd)) {
          const r = await window.__klNativeCall(cmd, args === undefined ? {} : args);
          if (r.ok) return r.value;
          throw new Error(r.value);
        }
        if (Object.hasOwn(table, cmd)) return table[cmd];
        throw new Error(`command ${cmd} not found`);
      };
      const listen = async (event, handler) => {
        const id = nextId++;
        listeners.set(id, { event, handler });
        const waiting = queued.get(event);
        if (waiting) {
          queued.delete(event);
          queueMicrotask(() => waiting.forEach((p) => handler({ event, id, payload: p })));
        }
        return id;
      };
      window.__SHELL__ = {
        core: { invoke },
        invoke,
        event: { listen, unlisten: async (id) => listeners.delete(id) },
        app: { getName: async () => 'Korvel Lumeria for ComfyUI' },
      };
    },
    { answers, nativeCommands: NATIVE_DOWNLOAD_COMMANDS },
  );
}
