import { test, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, textResponse, refused, bodyOf } from '../support/fake-fetch.js';
import { installFakeTimers } from '../support/fake-timers.js';
import { registerHooks, hooks } from '../../public/js/core/hooks.js';
import { addLogListener } from '../../public/js/core/api.js';
import {
  wireFolderFields,
  openFolderPicker,
  initDefaultFolders,
  OLD_SERVER_TEXT,
} from '../../public/js/core/folders.js';

const defaults = { ...hooks };
const logs = [];
addLogListener((_l, msg) => logs.push(String(msg)));
let env;
let clock = null;
let localSaves;

beforeEach(() => {
  if (clock) clock.uninstall();
  clock = installFakeTimers();
  env = setupDom();
  quietConsole();
  logs.length = 0;
  localSaves = 0;
  registerHooks({ ...defaults, saveWorkflowToLocal: () => localSaves++ });
});
after(() => clock.uninstall());

const saves = (calls) => calls.filter((c) => c.url.endsWith('/api/save_folder_config'));
const type = (el, text) => {
  el.value = text;
  el.dispatchEvent(new window.Event('input', { bubbles: true }));
};

test('typing sends one trimmed configuration 400 ms after the last key; leaving sends it again at once', async () => {
  const calls = installFetch(() => jsonResponse({}));
  wireFolderFields();
  const out = env.byId('input-batch-output-folder');
  env.byId('input-batch-input-folder').value = '  /in  ';
  for (const text of ['/o', '/ou', '/out ']) {
    type(out, text);
    await clock.advance(399);
  }
  assert.equal(saves(calls).length, 0);
  await clock.advance(1);
  assert.equal(saves(calls).length, 1);
  assert.equal(saves(calls)[0].init.headers['Content-Type'], 'application/json');
  assert.deepEqual(bodyOf(saves(calls)[0]), { inputFolder: '/in', outputFolder: '/out' });
  assert.equal(localSaves, 3, 'every input event saves the studio locally');

  out.dispatchEvent(new window.Event('change'));
  await clock.advance(0);
  assert.equal(saves(calls).length, 2);
  assert.equal(localSaves, 4);
});

test('a change while a delayed save is pending sends now and again when the delay runs out', async () => {
  const calls = installFetch(() => jsonResponse({}));
  wireFolderFields();
  const field = env.byId('input-batch-input-folder');
  type(field, 'x');
  field.dispatchEvent(new window.Event('change'));
  await clock.advance(0);
  assert.equal(saves(calls).length, 1);
  await clock.advance(400);
  assert.equal(saves(calls).length, 2);
});

test('a refused folder save goes only to the developer console', async () => {
  installFetch(refused);
  const errors = [];
  console.error = (...a) => errors.push(a[0]);
  wireFolderFields();
  env.byId('input-batch-input-folder').dispatchEvent(new window.Event('change'));
  await clock.advance(0);
  assert.deepEqual(errors, ['Failed to save folder config to server:']);
  assert.deepEqual(logs, []);
});

test('folder picker replies', async (t) => {
  const html = '<!DOCTYPE html><html><head><title>Old server</title></head><body>' + 'x'.repeat(200) + '</body></html>';
  const cases = [
    [
      'chosen',
      () => jsonResponse({ success: true, path: '/data/out' }),
      '/data/out',
      ['フォルダを選択しました: /data/out'],
      1,
    ],
    ['canceled', () => jsonResponse({ canceled: true }), 'before', ['フォルダ選択がキャンセルされました。'], 0],
    ['error field', () => jsonResponse({ error: 'no display' }), 'before', ['フォルダ選択エラー: no display'], 0],
    [
      'html page',
      () => textResponse(html, 200, 'text/html'),
      'before',
      [`サーバーレスポンス: ${html.slice(0, 100)}...`, `フォルダ選択エラー: ${OLD_SERVER_TEXT}`],
      0,
    ],
    ['error status', () => jsonResponse({ error: 'busy' }, 500), 'before', ['フォルダ選択エラー: busy'], 0],
    ['null value', () => jsonResponse(null), 'before', ['フォルダ選択エラー: フォルダ選択に失敗しました。'], 0],
    ['refused', refused, 'before', ['フォルダ選択エラー: fetch failed'], 0],
  ];
  for (const [name, reply, value, lines, configSaves] of cases) {
    await t.test(name, async () => {
      const calls = installFetch((call) => (call.url.endsWith('/api/select_folder') ? reply() : jsonResponse({})));
      const field = env.byId('input-batch-output-folder');
      field.value = 'before';
      await openFolderPicker(field);
      await clock.advance(0);
      const pick = calls.find((c) => c.url.endsWith('/api/select_folder'));
      assert.equal(pick.method, 'POST');
      assert.equal(pick.body, undefined);
      assert.equal(field.value, value);
      assert.deepEqual(logs, ['フォルダ選択ダイアログを開いています...', ...lines]);
      assert.equal(saves(calls).length, configSaves);
      assert.equal(localSaves, configSaves);
      assert.deepEqual(env.alerts, []);
    });
  }
});

test('the picker buttons open the picker for their own field', async () => {
  installFetch(() => jsonResponse({ success: true, path: '/picked' }));
  wireFolderFields();
  env.byId('btn-select-input-folder').click();
  await clock.advance(0);
  assert.equal(env.byId('input-batch-input-folder').value, '/picked');
  assert.equal(env.byId('input-batch-output-folder').value, '');
});

test('default folders fill only empty fields and the debug flag shows or hides the side panel', async () => {
  let reply = { inputFolder: '', input: '/srv/in', outputFolder: '', output: '', path: '/srv/out', debug: 1 };
  const calls = installFetch(() => jsonResponse(reply));
  env.byId('input-batch-input-folder').value = '   ';
  env.byId('input-batch-output-folder').value = 'C:\\mine';
  await initDefaultFolders();
  assert.equal(calls[0].method, 'GET');
  assert.equal(env.byId('input-batch-input-folder').value, '/srv/in');
  assert.equal(env.byId('input-batch-output-folder').value, 'C:\\mine', 'a filled field is never replaced');
  const sidebar = document.querySelector('aside.sidebar');
  assert.ok(!sidebar.classList.contains('hidden'));
  assert.equal(sidebar.style.display, '');
  assert.ok(!env.isHidden('sidebar-resizer'));
  assert.equal(logs.at(-1), 'debug: true を検出したため、詳細パネル（サイドバー）を表示します。');
  assert.equal(localSaves, 1);
  assert.equal(saves(calls).length, 0, 'defaults are not sent back');

  reply = { outputFolder: '', output: '/srv/o2' };
  env.byId('input-batch-output-folder').value = '';
  await initDefaultFolders();
  assert.equal(env.byId('input-batch-output-folder').value, '/srv/o2');
  assert.ok(sidebar.classList.contains('hidden'), 'a later answer without the flag hides it again');
  assert.equal(sidebar.style.display, 'none');
  assert.ok(env.isHidden('sidebar-resizer'));
});

test('default folders: the assistant default applies outside the shell only, without storing', async () => {
  installFetch(() => jsonResponse({ show_prompt_assistant: false }));
  await initDefaultFolders();
  assert.ok(env.byId('sync-panel').classList.contains('collapsed'));
  assert.equal(localStorage.getItem('tessel_assistant_collapsed'), null);

  env = setupDom({ shell: fakeShell({}).shell });
  installFetch(() => jsonResponse({ show_prompt_assistant: false }));
  await initDefaultFolders();
  assert.ok(!env.byId('sync-panel').classList.contains('collapsed'));
});

test('a default-folder request that fails or is not JSON changes nothing', async () => {
  for (const reply of [refused, () => textResponse('nope', 500), () => textResponse('<html>', 200, 'text/html')]) {
    installFetch(reply);
    await initDefaultFolders();
    assert.equal(env.byId('input-batch-input-folder').value, '');
    assert.ok(document.querySelector('aside.sidebar').classList.contains('hidden'));
  }
});
