import { test, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, textResponse, refused, hanging, bodyOf } from '../support/fake-fetch.js';
import { installFakeTimers, settle } from '../support/fake-timers.js';
import { refs, addLogListener } from '../../public/js/core/api.js';
import { hooks, registerHooks } from '../../public/js/core/hooks.js';
import {
  comfyState,
  parseComfyPort,
  waitForBackendReady,
  afterBackendWait,
  startPolling,
  stopPolling,
  isPolling,
  updateUIState,
  clearComfyProblem,
  currentComfyProblem,
  startComfyUI,
  retryComfyStart,
  wireComfyButtons,
  checkAndInstallNodes,
  initDetectedModels,
  rescanComfyui,
  browseComfyuiPath,
  wireComfyuiSettings,
} from '../../public/js/env/connection.js';
// The dependency dialog that a failed start opens is reached through its hook.
import '../../public/js/env/errorDialogs.js';

const defaults = { ...hooks };
const logs = [];
addLogListener((_line, msg) => logs.push(String(msg)));
let env;
let clock = null;
let hookCalls;

function bindRefs() {
  refs.startupModal = env.byId('startup-modal');
  refs.startupModalTitle = env.byId('startup-modal-title');
  refs.startupModalMsg = env.byId('startup-modal-msg');
  refs.statusDot = env.byId('status-dot');
  refs.statusText = env.byId('status-text');
}

// Also runs before each subtest, so it must start from any state.
beforeEach(() => {
  stopPolling();
  if (clock) clock.uninstall();
  clock = installFakeTimers();
  env = setupDom();
  quietConsole();
  bindRefs();
  logs.length = 0;
  hookCalls = [];
  registerHooks({ ...defaults });
  for (const name of [
    'connectWebSocket',
    'fetchPresets',
    'initializeWorkflowOnConnect',
    'onComfyConnected',
    'updateSyncButtonState',
    'closeWebSocket',
  ]) {
    registerHooks({ [name]: () => hookCalls.push(name) });
  }
  comfyState.comfyPort = 8188;
  comfyState.comfyUrl = 'http://127.0.0.1:8188';
  comfyState.isComfyConnected = false;
  clearComfyProblem();
});

after(() => {
  stopPolling();
  clock.uninstall();
});

// A fake server world: the probe/status endpoint and ComfyUI's /object_info.
function world({
  status = () => jsonResponse(true),
  objectInfo = () => jsonResponse({}),
  other = () => jsonResponse({}),
} = {}) {
  return installFetch((call, n) => {
    const path = call.url.split('?')[0];
    if (path.endsWith('/api/check_comfyui_status')) return status(call, n);
    if (path.endsWith('/object_info')) return objectInfo(call, n);
    return other(call, n);
  });
}

test('the stored port is taken only as a whole decimal port number', () => {
  const cases = [
    [null, 8188],
    ['', 8188],
    ['8190', 8190],
    [' 8190 ', 8190],
    ['81x', 8188],
    ['-1', 8188],
    ['0', 8188],
    ['70000', 8188],
    ['65535', 65535],
  ];
  for (const [stored, port] of cases) assert.equal(parseComfyPort(stored), port, `stored ${JSON.stringify(stored)}`);
  assert.match(comfyState.clientId, /^[0-9a-f-]{36}$/);
});

test('server probe: any status below 500 is up, 5xx and refused are not', async (t) => {
  const cases = [
    ['200', () => jsonResponse(true), true],
    ['404', () => textResponse('', 404), true],
    ['499', () => textResponse('', 499), true],
    ['503', () => textResponse('', 503), false],
    ['refused', refused, false],
  ];
  for (const [name, reply, up] of cases) {
    await t.test(name, async () => {
      const calls = world({ status: reply });
      const done = waitForBackendReady(1000, 2);
      await clock.advance(2000);
      assert.equal(await done, up);
      assert.equal(calls[0].method, 'GET');
      assert.equal(calls.length, up ? 1 : 2);
    });
  }
});

test('server never answers: the dialog counts 1/120..120/120, then the give-up line and the stopped state', async () => {
  world({ status: refused });
  const seen = [];
  const observer = new window.MutationObserver(() => seen.push(env.byId('startup-modal-msg').textContent));
  observer.observe(env.byId('startup-modal-msg'), { childList: true, characterData: true, subtree: true });
  let result;
  waitForBackendReady(1000, 120).then((r) => (result = r));
  await clock.advance(119 * 1000);
  assert.equal(result, undefined);
  await clock.advance(1000);
  assert.equal(result, false);
  await settle();
  observer.disconnect();
  const counts = seen.filter((s) => s.startsWith('バックエンドサーバーの起動を待機中'));
  assert.equal(counts[0], 'バックエンドサーバーの起動を待機中... (1/120)');
  assert.equal(counts.at(-1), 'バックエンドサーバーの起動を待機中... (120/120)');
  assert.equal(new Set(counts).size, 120);
  assert.notEqual(
    env.byId('statusbar-text').textContent.includes('待機中'),
    true,
    'the counting stays off the status bar',
  );

  await afterBackendWait(false);
  assert.equal(logs.at(-1), 'バックエンドサーバーが起動しませんでした。アプリを再起動してください。');
  assert.ok(!env.isHidden('startup-modal'), 'the dialog stays');
  assert.match(env.byId('startup-modal-msg').textContent, /アプリを再起動してください。$/);
  assert.equal(isPolling(), false);
  assert.equal(env.byId('status-text').textContent, 'ComfyUI: 停止中');
  assert.ok(!env.isHidden('btn-placeholder-start-comfy'));
});

test('a hung probe times out and counts as a failed try, so the wait still ends', async () => {
  world({ status: (call, n) => (n === 1 ? hanging(call) : textResponse('', 404)) });
  let result;
  waitForBackendReady(1000, 3).then((r) => (result = r));
  await clock.advance(4999);
  assert.equal(result, undefined);
  await clock.advance(1 + 1000);
  assert.equal(result, true);
  assert.equal(env.byId('startup-modal-msg').textContent, 'バックエンドサーバーの起動を待機中... (1/3)');
});

test('server answers late: up on the try that first succeeds', async () => {
  const calls = world({ status: (call, n) => (n < 4 ? refused() : textResponse('', 404)) });
  let result;
  waitForBackendReady(1000, 120).then((r) => (result = r));
  await clock.advance(3000);
  assert.equal(result, true);
  assert.equal(calls.length, 4);
});

test('after the wait: the status answer picks the log line, then starting and polling', async (t) => {
  const cases = [
    ['running', () => jsonResponse(true), 'ComfyUI サーバーの稼働を確認しました。接続中...'],
    ['not running', () => textResponse('false'), 'ComfyUI サーバーへの接続を待機しています (http://127.0.0.1:8188)...'],
    ['request failed', () => textResponse('', 500), 'ComfyUI サーバー接続待機中 (http://127.0.0.1:8188)...'],
  ];
  for (const [name, reply, line] of cases) {
    await t.test(name, async () => {
      world({ status: reply });
      await afterBackendWait(true);
      assert.deepEqual(logs.slice(-2), ['バックエンドサーバーへの接続を確認しました。', line]);
      assert.equal(isPolling(), true);
      assert.equal(comfyState.isComfyConnected, false);
      assert.equal(env.byId('status-text').textContent, 'ComfyUI: 起動中...');
      assert.equal(env.byId('sync-panel-placeholder-text').textContent, 'ComfyUI の起動を待機しています...');
      stopPolling();
    });
  }
});

test('polling logs the waiting line on ticks 5, 10 and so on only', async () => {
  comfyState.comfyPort = 8190;
  comfyState.comfyUrl = 'http://127.0.0.1:8190';
  world({ status: () => textResponse('false') });
  startPolling();
  await clock.advance(2000 * 4);
  assert.equal(logs.length, 0);
  await clock.advance(2000);
  assert.deepEqual(logs, ['ComfyUI サーバーの接続を待機中 (http://127.0.0.1:8190)... (5回目)']);
  await clock.advance(2000 * 5);
  assert.equal(logs.at(-1), 'ComfyUI サーバーの接続を待機中 (http://127.0.0.1:8190)... (10回目)');
  assert.equal(logs.length, 2);
});

test('ComfyUI flaps: a truthy status with /object_info refused stays starting on every tick, then connects once', async () => {
  let objectInfoUp = false;
  const calls = world({ objectInfo: () => (objectInfoUp ? jsonResponse({}) : refused()) });
  updateUIState('starting');
  startPolling();
  await clock.advance(2000 * 3);
  assert.deepEqual(logs, ['接続確認中... (1回目)', '接続確認中... (2回目)', '接続確認中... (3回目)']);
  assert.equal(comfyState.isComfyConnected, false);
  assert.ok(calls.some((c) => c.url === 'http://127.0.0.1:8188/object_info'));
  objectInfoUp = true;
  await clock.advance(2000);
  assert.equal(logs.at(-1), 'ComfyUI サーバーとの接続が確立しました。');
  assert.equal(comfyState.isComfyConnected, true);
  assert.equal(isPolling(), false, 'no polling timer is left');
  assert.equal(clock.intervals(), 0);
  assert.ok(env.isHidden('startup-modal'));
  assert.deepEqual(
    hookCalls.filter((h) => h !== 'updateSyncButtonState'),
    ['onComfyConnected', 'initializeWorkflowOnConnect', 'connectWebSocket', 'fetchPresets'],
  );
  await clock.advance(20000);
  assert.equal(hookCalls.filter((h) => h === 'connectWebSocket').length, 1, 'no further tick');
});

test('the /object_info answer that connects is kept as the node catalogue until the connection ends', async () => {
  const catalogue = { Loader: { input: { required: {} }, output: ['MODEL'] } };
  const calls = world({ objectInfo: () => jsonResponse(catalogue) });
  startPolling();
  await clock.advance(2000);
  assert.equal(comfyState.isComfyConnected, true);
  assert.deepEqual(comfyState.objectInfo, catalogue);
  assert.equal(calls.filter((c) => c.url.endsWith('/object_info')).length, 1);
  updateUIState('disconnected');
  assert.equal(comfyState.objectInfo, null);
});

test('a slow tick still in flight after another tick connected never opens a second WebSocket', async () => {
  // Tick 1's /object_info answers only after tick 2 has already connected.
  let releaseFirst;
  let objectInfoCalls = 0;
  world({
    objectInfo: () =>
      ++objectInfoCalls === 1 ? new Promise((r) => (releaseFirst = () => r(jsonResponse({})))) : jsonResponse({}),
  });
  startPolling();
  await clock.advance(2000);
  await clock.advance(2000);
  assert.equal(comfyState.isComfyConnected, true);
  releaseFirst();
  await settle();
  assert.equal(hookCalls.filter((h) => h === 'connectWebSocket').length, 1);
  assert.equal(logs.filter((l) => l === 'ComfyUI サーバーとの接続が確立しました。').length, 1);
});

test('a hung status request is cut off and counted as not running', async () => {
  world({ status: (call) => hanging(call) });
  startPolling();
  await clock.advance(2000 * 5 + 5000);
  assert.ok(logs.includes('ComfyUI サーバーの接続を待機中 (http://127.0.0.1:8188)... (1回目)') === false);
  assert.equal(comfyState.isComfyConnected, false);
  await clock.advance(2000 * 5);
  assert.ok(logs.some((l) => l.endsWith('(5回目)')));
});

test('startPolling twice leaves exactly one timer', () => {
  world();
  startPolling();
  startPolling();
  assert.equal(clock.intervals(), 1);
  stopPolling();
  assert.equal(clock.intervals(), 0);
});

test('updateUIState applies the three states to the frame', () => {
  const cases = [
    [
      'connected',
      {
        dot: 'status-dot connected',
        text: 'ComfyUI: 稼働中',
        start: true,
        stop: false,
        placeholderBtn: true,
        syncFetch: false,
        modal: true,
      },
    ],
    [
      'starting',
      {
        dot: 'status-dot starting',
        text: 'ComfyUI: 起動中...',
        start: true,
        stop: false,
        placeholderBtn: true,
        syncFetch: true,
        modal: false,
        pText: 'ComfyUI の起動を待機しています...',
        pIcon: '⏳',
      },
    ],
    [
      'disconnected',
      {
        dot: 'status-dot disconnected',
        text: 'ComfyUI: 停止中',
        start: false,
        stop: true,
        placeholderBtn: false,
        syncFetch: true,
        pText: 'ComfyUI が停止しています。下のボタンから起動してください。',
        pIcon: '⏹',
      },
    ],
  ];
  for (const [state, want] of cases) {
    updateUIState(state);
    assert.equal(comfyState.isComfyConnected, state === 'connected');
    assert.equal(env.byId('status-dot').className, want.dot);
    assert.equal(env.byId('status-text').textContent, want.text);
    assert.equal(env.byId('btn-start').disabled, want.start, `${state} start`);
    assert.equal(env.byId('btn-stop').disabled, want.stop, `${state} stop`);
    assert.equal(env.isHidden('btn-placeholder-start-comfy'), want.placeholderBtn, `${state} placeholder`);
    assert.equal(env.byId('btn-sync-fetch').disabled, want.syncFetch, `${state} sync fetch`);
    if (want.modal !== undefined) assert.equal(env.isHidden('startup-modal'), want.modal, `${state} modal`);
    if (want.pText) {
      assert.equal(env.byId('sync-panel-placeholder-text').textContent, want.pText);
      assert.equal(env.byId('sync-panel-placeholder-icon').textContent, want.pIcon);
    }
  }
  assert.ok(!env.isHidden('startup-modal'), 'the stopped state leaves the dialog as it was');
});

test('the waiting text goes once ComfyUI is connected, whatever the dock shows', () => {
  for (const before of ['starting', 'disconnected']) {
    updateUIState(before);
    env.byId('sync-panel-placeholder').classList.remove('hidden');
    updateUIState('connected');
    assert.equal(env.byId('sync-panel-placeholder-text').textContent, 'ComfyUI に接続しました。', before);
    assert.equal(env.byId('sync-panel-placeholder-icon').textContent, '✅', before);
  }
});

test('onComfyConnected runs on each transition into connected, not on a repeated connected', () => {
  updateUIState('connected');
  updateUIState('connected');
  updateUIState('starting');
  updateUIState('connected');
  assert.equal(hookCalls.filter((h) => h === 'onComfyConnected').length, 2);
});

test('a failed start is classified: error record, dependency words, anything else', async (t) => {
  const cases = [
    [
      'error record',
      JSON.stringify({ error_type: 'missing_dependencies', missing_packages: ['torchsde'], message: 'no torchsde' }),
      { dialog: true, names: 'torchsde', detail: 'no torchsde', problem: 'no torchsde' },
    ],
    [
      'record of another cause whose log names a module',
      JSON.stringify({ error_type: 'comfyui_port_in_use', message: "port taken\nNo module named 'pydantic_settings'" }),
      { problem: "port taken\nNo module named 'pydantic_settings'" },
    ],
    [
      'No module named',
      "ModuleNotFoundError: No module named 'yaml'",
      { dialog: true, names: 'alembic, aiohttp', detail: "ModuleNotFoundError: No module named 'yaml'" },
    ],
    ['other text', 'port busy', { alert: 'ComfyUIの起動に失敗しました:\nport busy' }],
  ];
  for (const [name, body, want] of cases) {
    await t.test(name, async () => {
      const calls = world({ other: () => textResponse(body, 500) });
      await startComfyUI();
      const start = calls.find((c) => c.url.endsWith('/api/start_comfyui'));
      assert.deepEqual(bodyOf(start), { port: '8188' });
      assert.ok(logs.includes(`起動エラー: ${body}`));
      assert.equal(env.byId('status-text').textContent, 'ComfyUI: 停止中');
      assert.equal(isPolling(), false);
      assert.equal(!env.isHidden('comfy-dependency-modal'), !!want.dialog);
      if (want.dialog) {
        assert.equal(document.getElementById('comfy-dep-missing-names').textContent, want.names);
        assert.equal(document.getElementById('comfy-dep-error-detail-text').textContent, want.detail);
      }
      assert.deepEqual(env.alerts, want.alert ? [want.alert] : []);
      // A record stays in the start-up dialog with its retry control.
      assert.equal(!env.isHidden('startup-modal-actions'), !!want.problem);
      if (want.problem) assert.equal(env.byId('startup-modal-msg').textContent, want.problem);
    });
  }
});

test('a successful start logs the reply message and starts polling with the stored port as text', async () => {
  comfyState.comfyPort = 8190;
  const calls = world({ other: () => jsonResponse({ message: 'started' }) });
  await startComfyUI();
  assert.deepEqual(bodyOf(calls.find((c) => c.url.endsWith('/api/start_comfyui'))), { port: '8190' });
  assert.equal(logs.at(-1), 'started');
  assert.equal(isPolling(), true);
});

test('custom-node check: installed names, nothing to install, skipped, failed', async (t) => {
  const cases = [
    [
      'installed',
      () => jsonResponse({ success: true, installed: ['a-nodes', 'b-nodes'] }),
      '以下のカスタムノードをインストールしました: a-nodes, b-nodes',
      '新しいカスタムノードをインストールしました：\na-nodes\nb-nodes\n\n有効にするにはComfyUIを再起動（サーバーを立ち上げ直し）してください。',
    ],
    [
      'none',
      () => jsonResponse({ success: true, installed: [] }),
      '必要なカスタムノードはすべてインストール済みです。',
    ],
    ['skipped', () => jsonResponse({ success: false, message: 'offline' }), 'カスタムノード検証スキップ/失敗: offline'],
    ['failed', () => textResponse('bad', 500), 'カスタムノード検証エラー: bad'],
  ];
  for (const [name, reply, line, alertText] of cases) {
    await t.test(name, async () => {
      registerHooks({ getLoadedWorkflow: () => ({ 1: { class_type: 'X', inputs: {} } }) });
      comfyState.isComfyConnected = true;
      const calls = world({ other: reply });
      await checkAndInstallNodes();
      assert.equal(logs.at(-1), line);
      assert.deepEqual(bodyOf(calls.find((c) => c.url.endsWith('/api/check_and_install_nodes'))), {
        workflow: { 1: { class_type: 'X', inputs: {} } },
        port: '8188',
      });
      assert.deepEqual(env.alerts, alertText ? [alertText] : []);
    });
  }
});

test('custom-node check does nothing while disconnected or without a graph', async () => {
  const calls = world();
  registerHooks({ getLoadedWorkflow: () => ({}) });
  await checkAndInstallNodes();
  comfyState.isComfyConnected = true;
  registerHooks({ getLoadedWorkflow: () => null });
  await checkAndInstallNodes();
  assert.equal(calls.length, 0);
});

test('detected model folders are listed one per line; an empty list logs nothing', async () => {
  world({ other: () => jsonResponse({ desktop_dirs: ['C:\\A', 'D:\\B'] }) });
  await initDetectedModels();
  assert.deepEqual(logs, ['📦 ComfyUI Desktopのモデル保存フォルダーを検出しました:', '   - C:\\A', '   - D:\\B']);
  logs.length = 0;
  world({ other: () => jsonResponse({ desktop_dirs: [] }) });
  await initDetectedModels();
  assert.deepEqual(logs, []);
});

// app.py answers the status with a 409 record when ComfyUI cannot come up there.
test('a status record is shown in the start-up dialog once, with its log lines, instead of the waiting count', async (t) => {
  const exited = {
    error_type: 'comfyui_exited',
    exit_code: 3,
    message: 'ComfyUI が終了しました (終了コード 3)。ログの最後の行:\nline 1\nline 2',
  };
  const cases = [
    [
      'not found',
      {
        error_type: 'comfyui_not_found',
        searched: ['/h/ComfyUI'],
        message: 'ComfyUI が見つかりませんでした。\n・ホームフォルダー: /h/ComfyUI',
      },
      'ComfyUI が見つかりません',
      false,
    ],
    ['ended', exited, 'ComfyUI を起動できませんでした', false],
    [
      'refused',
      {
        error_type: 'comfyui_forbidden',
        port: 8190,
        message: 'ComfyUI (http://127.0.0.1:8190) はこのアプリからの要求を拒否しています (HTTP 403)。',
      },
      'ComfyUI に接続できません',
      false,
    ],
    [
      "another user's program on the port",
      {
        error_type: 'comfyui_other_user',
        port: 8190,
        message: 'ポート 8190 は別のユーザーのプログラムが使用しています。このアプリはそこへ要求を送りません。',
      },
      'ComfyUI に接続できません',
      false,
    ],
    [
      'missing packages',
      {
        error_type: 'missing_dependencies',
        missing_packages: ['torchsde'],
        message: 'no torchsde\nModuleNotFoundError',
      },
      'ComfyUI を起動できませんでした',
      'torchsde',
    ],
    [
      // The cause is app.py's: a log line naming a module opens no dependency dialog.
      'ended, with a module named in its log',
      { ...exited, message: "ComfyUI が終了しました。\nNo module named 'pydantic_settings'\nImportError: aiohttp" },
      'ComfyUI を起動できませんでした',
      false,
    ],
  ];
  for (const [name, record, title, dialogNames] of cases) {
    await t.test(name, async () => {
      clearComfyProblem();
      comfyState.comfyPort = 8190;
      comfyState.comfyUrl = 'http://127.0.0.1:8190';
      const calls = world({ status: () => textResponse(JSON.stringify(record), 409) });
      logs.length = 0;
      updateUIState('starting');
      startPolling();
      await clock.advance(2000 * 10);
      const statusCall = calls.find((c) => c.url.includes('/api/check_comfyui_status'));
      assert.equal(statusCall.url, 'http://127.0.0.1:8388/api/check_comfyui_status?port=8190');
      assert.deepEqual(logs, [record.message], 'logged once, no waiting lines');
      assert.ok(!calls.some((c) => c.url.startsWith(comfyState.comfyUrl)), 'nothing is sent to ComfyUI');
      assert.equal(env.byId('startup-modal-title').textContent, title);
      assert.equal(env.byId('startup-modal-msg').textContent, record.message);
      assert.ok(env.byId('startup-modal-msg').classList.contains('problem'));
      assert.ok(!env.isHidden('startup-modal'));
      assert.equal(isPolling(), true, 'still polling: a fixed ComfyUI connects');
      assert.equal(!env.isHidden('comfy-dependency-modal'), !!dialogNames);
      if (dialogNames) assert.equal(document.getElementById('comfy-dep-missing-names').textContent, dialogNames);
      document.getElementById('comfy-dependency-modal')?.classList.add('hidden');
      assert.equal(currentComfyProblem().error_type, record.error_type);
    });
  }
});

test('a problem that goes away gives the dialog its waiting title back, and ComfyUI then connects', async () => {
  let reply = () => textResponse(JSON.stringify({ error_type: 'comfyui_not_found', message: 'nowhere' }), 409);
  world({ status: () => reply() });
  updateUIState('starting');
  startPolling();
  await clock.advance(2000);
  assert.equal(env.byId('startup-modal-title').textContent, 'ComfyUI が見つかりません');
  reply = () => jsonResponse(false);
  await clock.advance(2000);
  assert.equal(currentComfyProblem(), null);
  assert.equal(env.byId('startup-modal-title').textContent, '起動処理中です。しばらくお待ちください。');
  assert.ok(!env.byId('startup-modal-msg').classList.contains('problem'));
  reply = () => jsonResponse(true);
  await clock.advance(2000);
  assert.equal(comfyState.isComfyConnected, true);
});

test('ComfyUI refusing the page itself (403 on /object_info) is said so', async () => {
  world({ objectInfo: () => textResponse('', 403) });
  updateUIState('starting');
  startPolling();
  await clock.advance(2000 * 3);
  assert.equal(comfyState.isComfyConnected, false);
  assert.equal(currentComfyProblem().error_type, 'comfyui_forbidden');
  assert.match(env.byId('startup-modal-msg').textContent, /HTTP 403.*--enable-cors-header/);
  assert.equal(logs.filter((l) => l.includes('HTTP 403')).length, 1);
});

test('ComfyUI started on another port than the page polls: app.py is asked once to start it on ours', async () => {
  comfyState.comfyPort = 8190;
  const calls = world({
    status: () =>
      textResponse(
        JSON.stringify({
          error_type: 'comfyui_other_port',
          port: 8188,
          message: 'ComfyUI はポート 8188 で起動しています',
        }),
        409,
      ),
    other: () => jsonResponse({ message: 'ComfyUI を起動しています (port 8190)...' }),
  });
  updateUIState('starting');
  startPolling();
  await clock.advance(2000 * 6);
  const starts = calls.filter((c) => c.url.endsWith('/api/start_comfyui'));
  assert.equal(starts.length, 1);
  assert.deepEqual(bodyOf(starts[0]), { port: '8190' });
  assert.ok(logs.includes('ComfyUI はポート 8188 で起動しています'));
});

test('the cause stays in view; retry starts ComfyUI again through a POST and connects; close dismisses', async () => {
  wireComfyButtons();
  const ended = { error_type: 'missing_dependencies', missing_packages: ['kl_probe'], message: 'no kl_probe' };
  let fixed = false;
  const calls = world({
    status: () => (fixed ? jsonResponse(true) : textResponse(JSON.stringify(ended), 409)),
    other: (call) =>
      call.url.endsWith('/api/start_comfyui') ? jsonResponse({ message: 'starting again' }) : jsonResponse({}),
  });
  updateUIState('starting');
  startPolling();
  await clock.advance(2000);
  assert.equal(env.byId('startup-modal-msg').textContent, 'no kl_probe');
  assert.ok(!env.isHidden('startup-modal-actions'));
  // Later log lines go to the log, not over the cause.
  logs.length = 0;
  (await import('../../public/js/core/api.js')).logToConsole('an unrelated line');
  assert.equal(env.byId('startup-modal-msg').textContent, 'no kl_probe');

  // Closed: the dialog goes, the dock's start button stays; the same cause does not reopen it.
  env.byId('btn-startup-dismiss').click();
  assert.ok(env.isHidden('startup-modal'));
  assert.ok(!env.isHidden('btn-placeholder-start-comfy'));
  await clock.advance(2000 * 2);
  assert.ok(env.isHidden('startup-modal'));

  // The user mends the cause and retries: a POST, then the polling connects.
  updateUIState('starting');
  fixed = true;
  env.byId('btn-startup-retry').click();
  await settle();
  const start = calls.filter((c) => c.url.endsWith('/api/start_comfyui'));
  assert.equal(start.length, 1);
  assert.equal(start[0].method, 'POST');
  assert.deepEqual(bodyOf(start[0]), { port: '8188' });
  assert.ok(env.isHidden('startup-modal-actions'));
  await clock.advance(2000);
  assert.equal(comfyState.isComfyConnected, true);
  assert.ok(env.isHidden('startup-modal'));
});

test('a retry that fails again shows the new cause', async () => {
  const port = { error_type: 'comfyui_port_in_use', message: 'port 8188 taken' };
  world({
    status: () => jsonResponse(false),
    other: () => textResponse(JSON.stringify(port), 500),
  });
  await retryComfyStart();
  assert.equal(env.byId('startup-modal-msg').textContent, 'port 8188 taken');
  assert.ok(!env.isHidden('startup-modal-actions'));
  assert.equal(isPolling(), true);
  await retryComfyStart();
  assert.equal(env.byId('startup-modal-msg').textContent, 'port 8188 taken', 'the same cause is shown again');
  assert.ok(!env.isHidden('startup-modal'));
});

// The settings dialog's ComfyUI fields and buttons, which this frame leaves out.
function addComfyuiSection() {
  const box = env.document.createElement('div');
  for (const [tag, id] of [
    ['input', 'input-settings-comfyui-path'],
    ['span', 'label-settings-comfyui-source'],
    ['button', 'btn-settings-rescan-comfyui'],
    ['button', 'btn-settings-browse-comfyui'],
  ]) {
    const el = env.document.createElement(tag);
    el.id = id;
    box.appendChild(el);
  }
  env.document.body.appendChild(box);
}

test('ComfyUI section: rescan fills the fields or alerts, and the button comes back either way', async (t) => {
  const cases = [
    {
      name: 'found',
      reply: () => jsonResponse({ base_dir: '/opt/ComfyUI', source: '自動検出' }),
      path: '/opt/ComfyUI',
      source: '自動検出',
      log: 'ComfyUI を再検出しました: /opt/ComfyUI (自動検出)',
      alerts: [],
    },
    {
      name: 'refused',
      reply: () => jsonResponse({ message: 'ComfyUI が見つかりません' }, 404),
      path: '',
      source: '',
      log: null,
      alerts: ['再検出エラー: ComfyUI が見つかりません'],
    },
    {
      name: 'unreachable',
      reply: refused,
      path: '',
      source: '',
      log: null,
      alerts: ['再検出エラー: fetch failed'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      addComfyuiSection();
      const calls = installFetch(c.reply);
      const button = env.byId('btn-settings-rescan-comfyui');
      const run = rescanComfyui(button);
      assert.equal(button.disabled, true);
      assert.equal(button.textContent, '検出中...');
      await run;
      assert.deepEqual(
        calls.filter((x) => !x.url.endsWith('/api/log_frontend')).map((x) => [x.method, x.url]),
        [['POST', 'http://127.0.0.1:8388/api/rescan_comfyui']],
      );
      assert.equal(env.byId('input-settings-comfyui-path').value, c.path);
      assert.equal(env.byId('label-settings-comfyui-source').textContent, c.source);
      assert.equal(
        logs.some((l) => l.includes('ComfyUI を再検出しました')),
        c.log !== null,
      );
      if (c.log)
        assert.ok(
          logs.some((l) => l.endsWith(c.log)),
          logs.join('\n'),
        );
      assert.deepEqual(env.alerts, c.alerts);
      assert.equal(button.disabled, false);
      assert.equal(button.textContent, '再検出');
    });
  }
});

test('ComfyUI section: browse takes the shell dialog or app.py folder dialog and stores the folder', async (t) => {
  const cases = [
    { name: 'shell dialog', shellPick: '/home/u/ComfyUI', stored: '/home/u/ComfyUI' },
    { name: 'shell dialog cancelled', shellPick: null, stored: null },
    { name: 'server dialog', server: { success: true, folder: '/srv/ComfyUI' }, stored: '/srv/ComfyUI' },
    { name: 'server dialog cancelled', server: { canceled: true }, stored: null },
    { name: 'path refused', server: { success: true, folder: '/tmp' }, setStatus: 400, stored: null, failed: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      addComfyuiSection();
      if ('shellPick' in c) window.__SHELL__ = { dialog: { open: async () => c.shellPick } };
      const errors = [];
      console.error = (...a) => errors.push(a);
      const calls = installFetch((call) => {
        if (call.url.endsWith('/api/select_folder')) return jsonResponse(c.server);
        return jsonResponse({ success: !c.setStatus }, c.setStatus || 200);
      });
      wireComfyuiSettings();
      env.byId('btn-settings-browse-comfyui').click();
      await settle();
      const sets = calls.filter((x) => x.url.endsWith('/api/set_comfyui_path'));
      const folder = c.stored || (c.failed ? c.server.folder : null);
      assert.deepEqual(
        sets.map((x) => JSON.parse(x.body)),
        folder ? [{ comfyui_dir: folder }] : [],
      );
      assert.equal(
        calls.some((x) => x.url.endsWith('/api/select_folder')),
        !('shellPick' in c),
      );
      assert.equal(env.byId('input-settings-comfyui-path').value, c.stored || '');
      assert.equal(env.byId('label-settings-comfyui-source').textContent, c.stored ? 'ユーザー指定設定' : '');
      assert.equal(
        logs.some((l) => l.endsWith(`ComfyUI パスを設定しました: ${c.stored}`)),
        !!c.stored,
      );
      assert.equal(errors.length, c.failed ? 1 : 0);
      if (c.failed) assert.equal(errors[0][0], 'Folder selection error:');
      delete window.__SHELL__;
    });
  }
});
