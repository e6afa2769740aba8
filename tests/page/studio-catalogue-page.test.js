import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage } from '../support/studio-page.js';
import { installFetch, jsonResponse, textResponse } from '../support/fake-fetch.js';
import { readFixture, readObjectInfo } from '../support/studio-fixtures.js';

let p;
let routes;
let calls;
const PNG = Buffer.from('89504e470d0a1a0a', 'hex');

function route(call) {
  const u = new URL(call.url, 'http://localhost/');
  for (const [pattern, handler] of routes) {
    if (u.pathname === pattern || u.pathname.endsWith(pattern))
      return typeof handler === 'function' ? handler(call) : handler();
  }
  return jsonResponse({ success: true });
}

before(async () => {
  calls = installFetch((c) => route(c));
  p = await setupStudioPage();
});

beforeEach(() => {
  calls.length = 0;
  routes = [
    [
      '/api/list_workflows',
      () => jsonResponse({ success: true, workflows: ['01_画像編集.json', '02_動画生成.json', '03_<b>bold</b>.json'] }),
    ],
    ['/api/get_selected_studio', () => jsonResponse({ success: true, selected_studio: 'movie' })],
    ['/object_info', () => jsonResponse(readObjectInfo())],
    [
      '/workflows/01_%E7%94%BB%E5%83%8F%E7%B7%A8%E9%9B%86.json',
      () => jsonResponse(readFixture('image_qwen_image_edit_2509.json')),
    ],
    [
      '/workflows/02_%E5%8B%95%E7%94%BB%E7%94%9F%E6%88%90.json',
      () => jsonResponse(readFixture('03_video_wan2_2_14B_i2v_subgraphed.json')),
    ],
    ['/samples/person_1.png', () => new Response(PNG, { headers: { 'content-type': 'image/png' } })],
    ['/samples/person_2.png', () => new Response(PNG, { headers: { 'content-type': 'image/png' } })],
  ];
});

const tabs = () => [...p.document.querySelectorAll('#mode-tab-container .tab-btn')];
const waitFor = async (cond) => {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(cond());
};

test('first connection: remembered studio, tabs as text, form built, samples not taken from a non-image answer', async () => {
  routes.unshift(['/samples/person_2.png', () => textResponse('<html>index</html>', 200, 'text/html')]);
  await p.catalogue.initializeWorkflowOnConnect();
  assert.deepEqual(
    tabs().map((t) => t.textContent),
    ['画像編集', '🎬 動画生成', '<b>bold</b>'],
  );
  assert.equal(p.document.querySelectorAll('#mode-tab-container b').length, 0);
  assert.equal(p.studio.activeWorkflowFilename, '02_動画生成.json');
  assert.ok(tabs()[1].classList.contains('active'));
  assert.equal(p.studio.activeMode, 'movie');
  assert.ok(p.logs.includes('config.json からスタジオ選択 (movie -> 02_動画生成.json) を復元しました。'));
  assert.ok(p.studio.loadedUiWorkflow.nodes);
  assert.ok(!p.byId('btn-snapshot-generate').classList.contains('hidden'));
  assert.equal(p.byId('panel-model-badge').textContent, 'MiniMax H3');
  assert.ok(p.studio.hasAppliedDefaultSampleImagesOnStartup);
  assert.deepEqual(p.studio.syncRefMedia.images.filter(Boolean), []);
  // Only the first call acts.
  calls.length = 0;
  await p.catalogue.initializeWorkflowOnConnect();
  assert.equal(calls.length, 0);
});

test('tab click loads the other workflow; the selected tab does nothing', async () => {
  tabs()[1].click();
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(calls.filter((c) => c.url.includes('/workflows/')).length, 0);
  calls.length = 0;
  tabs()[0].click();
  await waitFor(() => p.studio.activeMode === 'multi');
  assert.ok(calls.some((c) => c.url.endsWith('/api/save_selected_studio') && JSON.parse(c.body).studio === 'image'));
  assert.ok(p.byId('sync-upload-box-78'));
  assert.ok(p.byId('btn-snapshot-generate').classList.contains('hidden'));
});

test('a file that does not parse keeps the previous form and its values', async () => {
  p.studio.syncPromptsData[111] = 'kept';
  routes.unshift([
    '/workflows/03_%3Cb%3Ebold%3C%2Fb%3E.json',
    () => textResponse('{"nodes": [', 200, 'application/json'),
  ]);
  await p.catalogue.loadFluxWorkflowForFilename('03_<b>bold</b>.json');
  assert.equal(p.studio.syncPromptsData[111], 'kept');
  assert.ok(p.byId('sync-upload-box-78'));
  routes.unshift([
    '/workflows/03_%3Cb%3Ebold%3C%2Fb%3E.json',
    () => new Response('nope', { status: 404, statusText: 'Not Found' }),
  ]);
  await p.catalogue.loadFluxWorkflowForFilename('03_<b>bold</b>.json');
  assert.ok(p.logs.includes('ワークフローロードエラー (03_<b>bold</b>.json): ファイル取得失敗: HTTP 404 Not Found'));
});

test('a load overtaken by a newer one is dropped', async () => {
  let release;
  const gate = new Promise((r) => {
    release = r;
  });
  routes.unshift([
    '/workflows/slow.json',
    async () => {
      await gate;
      return jsonResponse({ 1: { class_type: 'LoadImage', inputs: { image: 'slow' } } });
    },
  ]);
  routes.unshift([
    '/workflows/fast.json',
    () => jsonResponse({ 5: { class_type: 'CLIPTextEncode', inputs: { text: 'fast' } } }),
  ]);
  const slow = p.catalogue.loadFluxWorkflowForFilename('slow.json');
  await p.catalogue.loadFluxWorkflowForFilename('fast.json');
  release();
  await slow;
  assert.equal(p.studio.activeWorkflowFilename, 'fast.json');
  assert.ok(p.studio.loadedSyncWorkflow[5]);
  assert.ok(p.byId('sync-prompt-text-5'));
  assert.equal(p.byId('sync-upload-box-1'), null);
});

test('run buttons follow the connection; save follows the loaded graph; media slot list keeps its value', async () => {
  const { comfyState } = await import('../../public/js/env/connection.js');
  comfyState.isComfyConnected = false;
  p.form.updateSyncButtonState();
  assert.ok(p.byId('btn-sync-generate').disabled && p.byId('btn-sync-interrupt').disabled);
  assert.ok(!p.byId('btn-save-current-workflow').disabled);
  comfyState.isComfyConnected = true;
  p.form.updateSyncButtonState();
  assert.ok(!p.byId('btn-sync-generate').disabled);
  comfyState.isComfyConnected = false;
  p.form.updateBatchMediaSlotOptions();
  p.byId('select-batch-media-slot').value = 'video_1';
  p.form.updateBatchMediaSlotOptions();
  assert.equal(p.byId('select-batch-media-slot').value, 'video_1');
});

test('the node catalogue of the connection is used as it is; without it the saved values alone convert, the next load asks again', async () => {
  const { comfyState } = await import('../../public/js/env/connection.js');
  const objectInfoCalls = () => calls.filter((c) => c.url.endsWith('/object_info'));
  comfyState.objectInfo = readObjectInfo();
  await p.catalogue.loadFluxWorkflowForFilename('01_画像編集.json');
  assert.equal(objectInfoCalls().length, 0);
  const loaded = p.studio.loadedSyncWorkflow;
  assert.ok(Object.values(loaded).some((x) => x.class_type === 'TextEncodeQwenImageEditPlus'));

  comfyState.objectInfo = null;
  routes.unshift(['/object_info', () => new Response('busy', { status: 503 })]);
  await p.catalogue.loadFluxWorkflowForFilename('02_動画生成.json');
  assert.ok(
    p.logs.includes(
      'ComfyUI のノード情報 (/object_info) を取得できませんでした: HTTP 503（保存されたウィジェット値だけで変換します）',
    ),
  );
  assert.ok(p.logs.includes('ワークフロー 02_動画生成.json のロードと復元が完了しました。'));
  const offline = p.studio.loadedSyncWorkflow;
  assert.notEqual(offline, loaded, 'the workflow loads without ComfyUI');
  assert.ok(objectInfoCalls()[0].init.signal, 'the request runs under a time limit');

  routes.shift();
  calls.length = 0;
  await p.catalogue.loadFluxWorkflowForFilename('02_動画生成.json');
  await p.catalogue.loadFluxWorkflowForFilename('01_画像編集.json');
  assert.equal(objectInfoCalls().length, 1, 'asked once more, then kept');
  assert.notEqual(p.studio.loadedSyncWorkflow, loaded);
  await p.catalogue.loadFluxWorkflowForFilename('02_動画生成.json');
  // The same nodes and links; each value taken offline is the one /object_info gives.
  const online = p.studio.loadedSyncWorkflow;
  assert.deepEqual(Object.keys(offline).sort(), Object.keys(online).sort());
  for (const [id, node] of Object.entries(offline)) {
    assert.equal(node.class_type, online[id].class_type, id);
    for (const [name, value] of Object.entries(node.inputs))
      assert.deepEqual(value, online[id].inputs[name], id + name);
  }
  assert.equal(
    offline['131'].inputs.clip_name,
    'umt5_xxl_fp8_e4m3fn_scaled.safetensors',
    'table classes keep their values',
  );
  comfyState.objectInfo = null;
});
