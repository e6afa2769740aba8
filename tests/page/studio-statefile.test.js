import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';
import { settle } from '../support/fake-timers.js';
import { fakeShell } from '../support/dom.js';

let p;
let saved = [];
before(async () => {
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
  globalThis.URL.createObjectURL = (blob) => {
    saved.push(blob);
    return 'blob:state';
  };
  globalThis.URL.revokeObjectURL = () => {};
});

const GRAPH = {
  3: { class_type: 'LoadImage', inputs: { image: 'a.png' }, _meta: { title: '画像2' } },
  4: { class_type: 'LoadImage', inputs: { image: 'b.png' }, _meta: { title: '画像1' } },
  6: { class_type: 'CLIPTextEncode', inputs: { text: 'original' } },
  7: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512 } },
  9: { class_type: 'SaveImage', inputs: { images: ['6', 0] } },
};
const dataUrl = 'data:image/png;base64,iVBORw0KGgo=';

function chooseFile(inputId, text, name = 'state.json') {
  const input = p.byId(inputId);
  const file = new p.window.File([text], name, { type: 'application/json' });
  file.text = async () => text;
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  return { target: input };
}

test('save then load back gives the same form', async () => {
  loadGraph(p, structuredClone(GRAPH));
  const ta = p.byId('sync-prompt-text-6');
  ta.value = 'edited prompt';
  ta.dispatchEvent(new p.window.Event('input'));
  const w = p.byId('sync-param-7.width');
  w.value = '768';
  w.dispatchEvent(new p.window.Event('change'));
  p.byId('input-sync-seed').value = '1234';
  p.studio.serializedImagesCache[4] = { name: 'x.png', type: 'image/png', dataUrl };
  saved = [];
  p.stateUi.saveWorkflowStateToFile();
  assert.equal(saved.length, 1);
  await settle();
  const text = await saved[0].text();
  const record = JSON.parse(text);
  assert.equal(record.filename, 'workflow');
  assert.equal(text, JSON.stringify(record, null, 2));
  assert.ok(
    p.logs.some((l) => /^現在の状態をファイルにエクスポートしました: workflow_state_\d{8}_\d{6}\.json$/.test(l)),
  );

  loadGraph(p, { 1: { class_type: 'CLIPTextEncode', inputs: { text: 'other' } } });
  await p.stateUi.loadWorkflowStateFromFile(chooseFile('input-saved-workflow-file', text));
  assert.equal(p.byId('sync-prompt-text-6').value, 'edited prompt');
  assert.equal(p.studio.syncPromptsData[6], 'edited prompt');
  assert.equal(p.byId('sync-param-7.width').value, '768');
  assert.equal(p.byId('input-sync-seed').value, '1234');
  assert.equal(p.byId('sync-preview-img-4').getAttribute('src'), dataUrl);
  assert.equal(p.studio.syncImagesData[4].name, 'x.png');
  assert.ok(p.alerts.includes('保存されたUI状態とワークフローを復元しました！'));
});

test('older image keys fill slots in slot order; no images empties every slot', async () => {
  const rec = {
    type: 'comfyui_control_state',
    workflow: structuredClone(GRAPH),
    images: {
      1: { name: 'one.png', type: 'image/png', dataUrl },
      2: { name: 'two.png', type: 'image/png', dataUrl: 'bad-url' },
    },
  };
  await p.stateUi.restoreState(rec, 't');
  assert.equal(p.studio.syncImagesData[4].name, 'one.png');
  assert.equal(p.studio.syncImagesData[3], undefined);
  assert.ok(p.logs.some((l) => l.startsWith('画像 two.png を復元できませんでした')));
  await p.stateUi.restoreState({ type: 'comfyui_control_state', workflow: structuredClone(GRAPH) }, 't');
  assert.deepEqual(Object.keys(p.studio.syncImagesData), []);
  assert.ok(p.byId('sync-preview-img-4').classList.contains('hidden'));
  await assert.rejects(p.stateUi.restoreState({ type: 'x' }, 't'), { message: '無効な状態データです。' });
});

test('a state file chosen as a workflow is refused; an API workflow is imported', async () => {
  const state = JSON.stringify({ type: 'comfyui_control_state', workflow: GRAPH });
  await p.stateUi.loadWorkflowFromFile(chooseFile('input-workflow-file', state));
  assert.ok(
    p.alerts.includes('ワークフローの読み込みに失敗しました:\n読み込んだJSONは本アプリが保存したJSONではありません。'),
  );
  await p.stateUi.loadWorkflowFromFile(
    chooseFile(
      'input-workflow-file',
      JSON.stringify({ 8: { class_type: 'CLIPTextEncode', inputs: { text: 'imported' } } }),
    ),
  );
  assert.equal(p.byId('sync-prompt-text-8').value, 'imported');
  assert.equal(p.studio.loadedUiWorkflow, null);
  // The server only reports missing custom nodes, so nothing asks before the check.
  assert.ok(!p.confirms.some((c) => c.includes('カスタムノード')));
});

test('history sync takes the last entry', async () => {
  const { comfyState } = await import('../../public/js/env/connection.js');
  comfyState.isComfyConnected = false;
  await p.stateUi.fetchWorkflowForSync();
  assert.ok(p.alerts.includes('ComfyUI サーバーに接続されていません。ComfyUI を起動してください。'));
  comfyState.isComfyConnected = true;
  installFetch((c) =>
    c.url.includes('get_comfyui_history')
      ? jsonResponse({
          a: { prompt: [0, 'a', {}] },
          b: { prompt: [1, 'b', { 5: { class_type: 'CLIPTextEncode', inputs: { text: 'from history' } } }] },
        })
      : jsonResponse({}),
  );
  await p.stateUi.fetchWorkflowForSync();
  assert.equal(p.byId('sync-prompt-text-5').value, 'from history');
  installFetch((c) => (c.url.includes('get_comfyui_history') ? jsonResponse({ a: { nope: 1 } }) : jsonResponse({})));
  await p.stateUi.fetchWorkflowForSync();
  assert.ok(
    p.alerts.includes(
      'ComfyUIからのワークフロー同期に失敗しました:\n履歴データからワークフロー構造を抽出できませんでした。',
    ),
  );
  // The newest entry has no graph: the sync fails and the form stays as it was.
  p.alerts.length = 0;
  const logged = p.logs.length;
  installFetch((c) =>
    c.url.includes('get_comfyui_history')
      ? jsonResponse({
          a: { prompt: [0, 'a', { 5: { class_type: 'CLIPTextEncode', inputs: { text: 'older' } } }] },
          b: { prompt: [1, 'b', null] },
        })
      : jsonResponse({}),
  );
  await p.stateUi.fetchWorkflowForSync();
  assert.deepEqual(p.alerts, [
    'ComfyUIからのワークフロー同期に失敗しました:\n履歴データからワークフロー構造を抽出できませんでした。',
  ]);
  assert.ok(!p.logs.slice(logged).some((l) => l.includes('正常に同期しました')));
  assert.equal(p.byId('sync-prompt-text-5').value, 'from history');
  comfyState.isComfyConnected = false;
});

test("upload sends every kind in the field image and returns ComfyUI's name", async () => {
  const sent = [];
  installFetch(async (c) => {
    if (c.url.endsWith('/upload/image')) {
      sent.push(c.body);
      return jsonResponse({ name: 'stored.mp4' });
    }
    return jsonResponse({});
  });
  const video = new File(['v'], 'clip.mp4', { type: 'video/mp4' });
  assert.equal(await p.stateUi.uploadImageToComfy(video), 'stored.mp4');
  assert.equal(sent[0].get('image').name, 'clip.mp4');
  assert.deepEqual([...sent[0].keys()], ['image']);
  assert.ok(p.logs.includes('動画をComfyUIにアップロード中: clip.mp4...'));
  installFetch(async () => new Response('x', { status: 500, statusText: 'Boom' }));
  await assert.rejects(p.stateUi.uploadImageToComfy(new File(['a'], 'a.wav', { type: 'audio/wav' })), {
    message: '音声アップロード失敗 (a.wav): Boom',
  });
});

test("a state file saved through the program's dialog is told once it ended: written, cancelled or failed", async () => {
  loadGraph(p, structuredClone(GRAPH));
  const shell = fakeShell({});
  p.window.__SHELL__ = shell.shell;
  const offered = [];
  const onClick = (ev) => ev.target.download && offered.push(ev.target.download);
  p.document.addEventListener('click', onClick, true);
  const DONE = '現在の状態をファイルにエクスポートしました';
  // [the shell's notice, the log line expected, the alerts]
  const cases = [
    [{ outcome: 'cancelled' }, (name) => `状態ファイルの保存をキャンセルしました: ${name}`, []],
    [{ outcome: 'saved', path: '/home/u/state.json' }, () => `${DONE}: /home/u/state.json`, []],
    [
      { outcome: 'failed', error: 'No space left on device' },
      null,
      ['ファイルの保存に失敗しました: No space left on device'],
    ],
  ];
  try {
    for (const [notice, line, alerts] of cases) {
      p.logs.length = 0;
      p.alerts.length = 0;
      offered.length = 0;
      p.stateUi.saveWorkflowStateToFile();
      await settle();
      assert.equal(offered.length, 1, notice.outcome);
      assert.ok(!p.logs.some((l) => l.startsWith(DONE)), `${notice.outcome}: no done line while the dialog is open`);
      shell.emit('page_download', { name: offered[0], ...notice });
      await settle();
      if (line) assert.ok(p.logs.includes(line(offered[0])), `${notice.outcome}: ${p.logs.join(' | ')}`);
      assert.equal(
        p.logs.some((l) => l.startsWith(DONE)),
        notice.outcome === 'saved',
        notice.outcome,
      );
      assert.deepEqual(p.alerts, alerts, notice.outcome);
    }
  } finally {
    p.document.removeEventListener('click', onClick, true);
    delete p.window.__SHELL__;
  }
});
