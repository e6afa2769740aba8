import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, textResponse, bodyOf, hanging } from '../support/fake-fetch.js';
import {
  invoke,
  getApiUrl,
  getShellInvoke,
  generateUUID,
  logToConsole,
  showStartupModal,
  hideStartupModal,
  refs,
  SHELL_COMMANDS,
} from '../../public/js/core/api.js';
import { settle } from '../support/fake-timers.js';
// Screens every logged line for the error dialogs.
import '../../public/js/env/errorDialogs.js';

let env;
beforeEach(() => {
  env = setupDom();
  for (const k of Object.keys(refs)) refs[k] = null;
  quietConsole();
});

test('the shell list holds the native commands the page routes to the shell', () => {
  assert.deepEqual([...SHELL_COMMANDS].sort(), [
    'check_nvidia_gpu',
    'check_qwen_model',
    'check_version_status',
    'download_model',
    'get_cpu_usage',
    'get_gpu_name',
    'get_gpu_usage',
    'get_model_download_progress',
    'get_models_config',
    'get_qwen_download_progress',
    'llm_chat',
    'open_ad_url',
    'open_support_url',
    'open_update_url',
    'reset_user_models_config',
    'restart_llm_server',
    'save_user_models_config',
    'start_qwen_download',
    'translate_prompt',
  ]);
  assert.ok(!SHELL_COMMANDS.includes('check_comfyui_status'));
});

test('getShellInvoke prefers the current invoke, falls back to the older one, else null', async () => {
  assert.equal(getShellInvoke(), null);
  window.__SHELL__ = { core: { invoke: async () => 'core' }, invoke: async () => 'old' };
  assert.equal(await getShellInvoke()('x'), 'core');
  window.__SHELL__ = { invoke: async () => 'old' };
  assert.equal(await getShellInvoke()('x'), 'old');
  window.__SHELL__ = {};
  assert.equal(getShellInvoke(), null);
});

test('routing: listed names go to the shell, everything else to the server with its method', async (t) => {
  const cases = [
    { name: 'listed name inside shell', shell: true, cmd: 'check_version_status', args: {}, toShell: true },
    {
      name: 'listed name outside shell',
      shell: false,
      cmd: 'check_version_status',
      args: {},
      method: 'POST',
      url: 'http://127.0.0.1:8388/api/check_version_status',
      body: {},
    },
    {
      name: 'unlisted name inside shell',
      shell: true,
      cmd: 'start_comfyui',
      args: { port: '8188' },
      method: 'POST',
      url: 'http://127.0.0.1:8388/api/start_comfyui',
      body: { port: '8188' },
    },
    {
      name: 'status is a bare GET',
      shell: false,
      cmd: 'check_comfyui_status',
      args: { any: 1 },
      method: 'GET',
      url: 'http://127.0.0.1:8388/api/check_comfyui_status',
      body: undefined,
    },
    {
      name: 'status carries the page port',
      shell: false,
      cmd: 'check_comfyui_status',
      args: { port: '8190' },
      method: 'GET',
      url: 'http://127.0.0.1:8388/api/check_comfyui_status?port=8190',
      body: undefined,
    },
    {
      name: 'history is a GET with a query',
      shell: false,
      cmd: 'get_comfyui_history',
      args: { port: '8188', max: 2 },
      method: 'GET',
      url: 'http://127.0.0.1:8388/api/get_comfyui_history?port=8188&max=2',
      body: undefined,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fs = fakeShell({ [c.cmd]: 'from-shell' });
      window.__SHELL__ = c.shell ? fs.shell : undefined;
      const calls = installFetch(() => jsonResponse('from-server'));
      const result = await invoke(c.cmd, c.args);
      if (c.toShell) {
        assert.equal(result, 'from-shell');
        assert.deepEqual(fs.calls, [{ cmd: c.cmd, args: c.args }]);
        assert.equal(calls.length, 0);
        return;
      }
      assert.equal(result, 'from-server');
      assert.equal(fs.calls.length, 0);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].method, c.method);
      assert.equal(calls[0].url, c.url);
      assert.deepEqual(bodyOf(calls[0]), c.body);
      if (c.method === 'POST') assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
    });
  }
});

test('a shell rejection passes through unchanged', async () => {
  window.__SHELL__ = fakeShell({ translate_prompt: () => Promise.reject(new Error('LLM 接続エラー')) }).shell;
  await assert.rejects(invoke('translate_prompt', { prompt: 'x' }), /LLM 接続エラー/);
});

test('server replies: error texts, JSON and text', async (t) => {
  const cases = [
    { name: '500 with empty body', res: () => textResponse('', 500), error: 'Server error: 500' },
    { name: '500 with a body', res: () => textResponse('boom', 500), error: 'boom' },
    { name: '404 with JSON error body', res: () => jsonResponse({ error: 'x' }, 404), error: '{"error":"x"}' },
    { name: 'text/plain OK', res: () => textResponse('OK'), value: 'OK' },
    { name: 'text/plain holding JSON', res: () => textResponse('{"a":1}'), value: { a: 1 } },
    { name: 'text/plain true', res: () => textResponse('true'), value: true },
    { name: 'text/plain false', res: () => textResponse('false'), value: false },
    { name: 'application/json', res: () => jsonResponse({ running: true }), value: { running: true } },
    {
      name: 'declared JSON that does not parse',
      res: () => textResponse('{nope', 200, 'application/json'),
      error: /JSON|Unexpected/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      installFetch(c.res);
      if (c.error !== undefined)
        await assert.rejects(invoke('anything'), (err) =>
          c.error instanceof RegExp ? c.error.test(err.message) : err.message === c.error,
        );
      else assert.deepEqual(await invoke('anything'), c.value);
    });
  }
});

test('getApiUrl: full addresses, the page served by the server, everything else', () => {
  assert.equal(getApiUrl('https://example.test/x'), 'https://example.test/x');
  assert.equal(getApiUrl('http://127.0.0.1:9/y'), 'http://127.0.0.1:9/y');
  assert.equal(getApiUrl('api/x'), 'http://127.0.0.1:8388/api/x');
  assert.equal(getApiUrl('/api/x'), 'http://127.0.0.1:8388/api/x');
  setupDom({ url: 'http://127.0.0.1:8388/' });
  assert.equal(getApiUrl('api/x'), '/api/x');
  setupDom({ url: 'https://127.0.0.1:8388/' });
  assert.equal(getApiUrl('/api/x'), 'http://127.0.0.1:8388/api/x');
});

test('generateUUID gives distinct version-4 ids', () => {
  const seen = new Set();
  for (let i = 0; i < 200; i++) {
    const id = generateUUID();
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(id[14], '4');
    assert.ok('89ab'.includes(id[19]));
    seen.add(id);
  }
  assert.equal(seen.size, 200);
});

test('logToConsole fans a line out to the panel, status bar, start-up dialog and server', async () => {
  const calls = installFetch(() => jsonResponse({ ok: true }));
  refs.consoleOutput = env.byId('console-output');
  refs.startupModalMsg = env.byId('startup-modal-msg');
  logToConsole('<b>サーバー</b> 起動');
  const out = env.byId('console-output');
  assert.match(out.textContent, /\n\[.+\] <b>サーバー<\/b> 起動$/);
  assert.equal(out.querySelector('b'), null, 'server text never becomes markup');
  const line = env.byId('statusbar-text').textContent;
  assert.match(line, /^\[.+\] <b>サーバー<\/b> 起動$/);
  assert.equal(env.byId('startup-modal-msg').textContent, line);
  await settle();
  assert.equal(calls.length, 1);
  assert.equal(calls[0].url, 'http://127.0.0.1:8388/api/log_frontend');
  assert.deepEqual(bodyOf(calls[0]), { message: line });
});

test('logToConsole without panel or dialog references still updates the status bar; a refused log post is dropped', async () => {
  installFetch(() => Promise.reject(new TypeError('fetch failed')));
  logToConsole(42);
  assert.match(env.byId('statusbar-text').textContent, /\] 42$/);
  assert.equal(env.byId('startup-modal-msg').textContent, 'アプリが起動しました。');
  await settle();
});

test('error lines are screened without the time prefix; other lines and error objects are not screened', () => {
  installFetch(() => jsonResponse({}));
  logToConsole(new Error('CUDA out of memory'), { error: true });
  assert.ok(env.isHidden('memory-error-modal'));
  // A logged graph whose prompt holds the words is no error.
  logToConsole('送信データ: {"6":{"inputs":{"text":"CUDA out of memory, load_safetensors"}}}');
  assert.ok(env.isHidden('memory-error-modal'));
  assert.ok(env.isHidden('model-error-modal'));
  logToConsole('RuntimeError: CUDA out of memory. Tried to allocate', { error: true });
  assert.ok(!env.isHidden('memory-error-modal'));
  assert.equal(env.byId('memory-error-detail-text').textContent, 'RuntimeError: CUDA out of memory. Tried to allocate');
  assert.ok(env.isHidden('model-error-modal'));
});

test('the start-up dialog shows the title and the status line, or a given message', () => {
  showStartupModal();
  assert.ok(!env.isHidden('startup-modal'), 'untouched without references');
  refs.startupModal = env.byId('startup-modal');
  refs.startupModalTitle = env.byId('startup-modal-title');
  refs.startupModalMsg = env.byId('startup-modal-msg');
  hideStartupModal();
  assert.ok(env.isHidden('startup-modal'));
  env.byId('statusbar-text').textContent = 'status now';
  showStartupModal();
  assert.ok(!env.isHidden('startup-modal'));
  assert.equal(env.byId('startup-modal-title').textContent, '起動処理中です。しばらくお待ちください。');
  assert.equal(env.byId('startup-modal-msg').textContent, 'status now');
  showStartupModal('T', 'M');
  assert.equal(env.byId('startup-modal-title').textContent, 'T');
  assert.equal(env.byId('startup-modal-msg').textContent, 'M');
});

test('a server call with a time limit rejects and aborts when the peer never answers', async () => {
  const calls = installFetch(hanging);
  await assert.rejects(invoke('check_comfyui_status', {}, { timeoutMs: 30 }), { name: 'TimeoutError' });
  assert.equal(calls[0].init.signal.aborted, true);
});
