// The "API" button in the page: format choice, clipboard, log line and alert.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';

let p;
let fake;
let copied;
let clipboardFails;
const handlers = {};
const settle = () => new Promise((r) => setTimeout(r, 0));

before(async () => {
  quietConsole();
  installFetch(() => jsonResponse({}));
  fake = fakeShell(handlers);
  p = await setupStudioPage({ shell: fake.shell });
  Object.defineProperty(globalThis, 'navigator', {
    configurable: true,
    value: {
      clipboard: {
        writeText: async (text) => {
          if (clipboardFails) throw new Error('denied');
          copied.push(text);
        },
      },
    },
  });
  p.hooks.wireStudio();
  loadGraph(
    p,
    {
      3: { class_type: 'CLIPTextEncode', inputs: { text: "it's" } },
      7: { class_type: 'LoadImage', _meta: { title: 'Image 1' }, inputs: { image: 'x.png' } },
    },
    'single',
  );
});

beforeEach(() => {
  copied = [];
  clipboardFails = false;
  p.alerts.length = 0;
  p.logs.length = 0;
  p.studio.syncImagesData[7] = new p.window.File(['x'], 'face.jpg', { type: 'image/jpeg' });
  p.byId('input-sync-seed').value = '42';
  p.byId('input-batch-output-folder').value = 'C:\\out\\';
});

async function clickApi() {
  p.byId('btn-copy-powershell').disabled = false;
  p.byId('btn-copy-powershell').click();
  for (let i = 0; i < 5; i++) await settle();
}

test('the native format wins; the script goes to the clipboard, the log and the alert', async () => {
  handlers.get_api_format_setting = 'curl';
  await clickApi();
  const want =
    'curl -X POST "http://127.0.0.1:8388/api/" -H "Content-Type: application/json; charset=utf-8" -d ' +
    '\'{"workflow":"11_画像編集.json","image1_path":"face.jpg","prompt":"it\\u0027s","output_path":"C:/out/face.png","seed":42}\'';
  assert.deepEqual(copied, [want]);
  assert.ok(p.logs.some((l) => l.includes('再現用cURLコードをクリップボードにコピーしました！')));
  assert.equal(p.alerts.length, 1);
  assert.ok(p.alerts[0].startsWith('再現用cURLコードをクリップボードにコピーしました！\n\n【ご注意】'));
  assert.ok(p.alerts[0].endsWith(`\n\n${want}`));
});

test('a failing or empty native answer leaves the page setting', async () => {
  p.window.localStorage.setItem('app_settings_api_format', 'python');
  for (const answer of [
    () => {
      throw new Error('no');
    },
    '',
  ]) {
    handlers.get_api_format_setting = answer;
    copied = [];
    await clickApi();
    assert.equal(copied.length, 1);
    assert.ok(copied[0].startsWith('# -*- coding: utf-8 -*-\nimport requests'));
  }
  p.window.localStorage.removeItem('app_settings_api_format');
});

test('a refused clipboard copies nothing and says so', async () => {
  handlers.get_api_format_setting = 'powershell';
  clipboardFails = true;
  await clickApi();
  assert.deepEqual(copied, []);
  assert.ok(p.logs.some((l) => l.includes('コマンドのコピーに失敗しました: denied')));
  assert.deepEqual(p.alerts, ['コピーに失敗しました: denied']);
});

test('a long-video graph takes its prompt from the Scene Prompts editor on the page', async () => {
  handlers.get_api_format_setting = 'python';
  const plan = JSON.stringify({
    prompt_prefix: 'plan shared',
    shots: [
      { id: 'a', prompt: ['x'] },
      { id: 'b', prompt: 'y' },
    ],
  });
  loadGraph(p, { 1: { class_type: 'MiniMaxH3ChainPlan', inputs: { plan_json: plan, width: 1280 } } }, 'movie');
  p.byId('scene-shared-prompt-textarea-1').value = '  the shared part ';
  const scenes = [...p.document.querySelectorAll('#scene-prompts-list-1 .scene-prompt-textarea')];
  assert.equal(scenes.length, 2);
  scenes[0].value = ' first cut ';
  scenes[1].value = '   ';
  await clickApi();
  assert.equal(copied.length, 1);
  assert.match(copied[0], /\n {4}"prompt": "the shared part\\n\\nfirst cut",\n/);
  assert.match(copied[0], /\n {4}"workflow": "14_Quorvik.json",\n/);
});
