import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  getWorkflowDisplayName,
  tabLabel,
  pickRememberedWorkflow,
  detectModeFromWorkflow,
  detectModelFromWorkflow,
  isAudioWorkflowFile,
} from '../../public/js/studio/catalogue.js';
import {
  stateDownloadName,
  mapStateImages,
  detectImportFormat,
  lastHistoryWorkflow,
  resizeTarget,
  uploadKind,
  buildStateRecord,
} from '../../public/js/studio/stateFile.js';
import { readFixture } from '../support/studio-fixtures.js';

test('display names and tab labels', () => {
  assert.equal(getWorkflowDisplayName('13_画像生成.json'), '画像生成');
  assert.equal(getWorkflowDisplayName('7.json'), '7');
  assert.equal(tabLabel('05-動画.json'), '🎬 動画');
  assert.equal(tabLabel('voice_tts.json'), '🎵 voice_tts');
  assert.equal(isAudioWorkflowFile(''), false);
});

test('remembered studio picks a catalogue file', () => {
  const files = ['11_画像編集.json', '12_ミックス画像編集.json', '20_動画生成.json', '30_audio.json'];
  const cases = [
    ['movie', ['11_画像編集.json'], null],
    ['movie', files, '20_動画生成.json'],
    ['12_ミックス画像編集.json', files, '11_画像編集.json'],
    ['動画と画像.json', files, '20_動画生成.json'],
    ['image', ['30_audio.json', '11_画像編集.json'], '11_画像編集.json'],
    ['30_audio', files, '30_audio.json'],
    ['gone.json', files, null],
  ];
  for (const [r, list, want] of cases) assert.equal(pickRememberedWorkflow(r, list), want, r);
});

test('mode detection', () => {
  const uiG = (types, extra = {}) => ({
    nodes: types.map((t, i) => ({ id: i + 1, type: t, mode: i === 0 ? 4 : 0 })),
    ...extra,
  });
  const cases = [
    [uiG(['LoadImage', 'LoadImage', 'LoadImage']), 'multi'],
    [uiG(['SaveAudio', 'KSampler']), 'audio'],
    [uiG(['SaveAudio', 'VHS_VideoCombine']), 'movie'],
    [uiG(['KSampler'], { definitions: { subgraphs: [{ nodes: [{ type: 'LoadImage' }] }] } }), 'text_to_image'],
    [{ 1: { class_type: 'LoadImage' } }, 'single'],
    [{ 1: { class_type: 'MiniMaxH3Thing' } }, 'movie'],
    [{ type: 'comfyui_control_state', filename: 'My Movie', workflow: { 1: { class_type: 'LoadImage' } } }, 'movie'],
    [null, 'single'],
    [readFixture('image_qwen_image_edit_2509.json'), 'multi'],
    [readFixture('03_video_wan2_2_14B_i2v_subgraphed.json'), 'movie'],
    [readFixture('05_audio_ace_step_1_t2a_song_subgraphed.json'), 'audio'],
    [readFixture('default.json'), 'text_to_image'],
  ];
  for (const [g, want] of cases) assert.equal(detectModeFromWorkflow(g), want);
});

test('model detection', () => {
  assert.equal(
    detectModelFromWorkflow({ nodes: [{ type: 'X', widgets_values: ['flux2.safetensors'] }] }),
    'Flux.2 Klein',
  );
  assert.equal(detectModelFromWorkflow({ 1: { class_type: 'X', inputs: { a: 'minimax' } } }), 'MiniMax H3');
  assert.equal(detectModelFromWorkflow({ 1: { class_type: 'X', inputs: {} } }), null);
});

test('state file name, record and image mapping', () => {
  assert.equal(stateDownloadName('workflow', new Date(2025, 0, 2, 3, 4, 5)), 'workflow_state_20250102_030405.json');
  assert.equal(
    stateDownloadName('ファイル読込: a.JSON', new Date(2025, 0, 2, 3, 4, 5)),
    'a_state_20250102_030405.json',
  );
  assert.equal(
    stateDownloadName('ComfyUI同期 (ID: 3)', new Date(2025, 0, 2, 3, 4, 5)),
    'ComfyUI同期_ID_3_state_20250102_030405.json',
  );
  assert.equal(stateDownloadName('', new Date(2025, 0, 2, 3, 4, 5)).startsWith('workflow_state_'), true);
  const rec = buildStateRecord({
    loadedSyncWorkflow: { 1: {} },
    syncPromptsData: {},
    serializedImagesCache: {},
    syncNumericParams: {},
    syncStringParams: {},
  });
  assert.deepEqual(Object.keys(rec), [
    'type',
    'workflow',
    'filename',
    'prompts',
    'images',
    'seed',
    'numericParams',
    'stringParams',
  ]);
  assert.equal(rec.seed, '-1');

  const wf = {
    20: { class_type: 'LoadImage', _meta: { title: '画像2' } },
    10: { class_type: 'LoadImage', _meta: { title: '画像1' } },
  };
  const img = (n) => ({ name: n, type: 'image/png', dataUrl: `data:image/png;base64,${n}` });
  assert.deepEqual(
    mapStateImages({ 1: img('a'), 2: img('b') }, wf).map(([k, r]) => [k, r.name]),
    [
      ['10', 'a'],
      ['20', 'b'],
    ],
  );
  assert.deepEqual(
    mapStateImages({ 20: img('a'), x: img('b') }, wf).map(([k, r]) => [k, r.name]),
    [['20', 'b']],
  );
  // graph order 5, 6, 10: 5 and 6 are beyond the slot count, so they take positions 0 and 1; 10 then wins its own slot
  assert.deepEqual(
    mapStateImages({ 10: img('a'), 5: img('b'), 6: img('c') }, wf).map(([k, r]) => [k, r.name]),
    [
      ['20', 'c'],
      ['10', 'a'],
    ],
  );
  assert.deepEqual(
    mapStateImages({ 7: img('a') }, {}).map(([k]) => k),
    ['7'],
  );
  assert.deepEqual(mapStateImages({ 1: { name: 'no data' } }, wf), []);
});

test('import format, history and media helpers', () => {
  assert.equal(detectImportFormat({ 1: { class_type: 'X' } }), 'api');
  assert.equal(detectImportFormat({ nodes: [] }), 'ui');
  assert.equal(detectImportFormat({ type: 'comfyui_control_state', workflow: {} }), null);
  assert.equal(detectImportFormat([]), null);
  assert.equal(lastHistoryWorkflow({}), null);
  assert.deepEqual(lastHistoryWorkflow({ a: { prompt: [0, 'a', { 1: {} }] }, b: { prompt: [1, 'b', { 2: {} }] } }), {
    id: 'b',
    workflow: { 2: {} },
  });
  for (const graph of ['x', null, {}, [], 'text']) {
    assert.throws(() => lastHistoryWorkflow({ a: { prompt: [0, 'a', { 1: {} }] }, b: { prompt: [1, 'b', graph] } }), {
      message: '履歴データからワークフロー構造を抽出できませんでした。',
    });
  }
  assert.throws(() => lastHistoryWorkflow({ a: { prompt: 'x' } }), {
    message: '履歴データからワークフロー構造を抽出できませんでした。',
  });
  assert.deepEqual(resizeTarget(4096, 3072), { width: 1024, height: 768 });
  assert.deepEqual(resizeTarget(2048, 2048), { width: 1024, height: 1024 });
  assert.equal(resizeTarget(800, 600), null);
  assert.equal(uploadKind({ name: 'clip.MKV', type: '' }), '動画');
  assert.equal(uploadKind({ name: 'a.flac', type: '' }), '音声');
  assert.equal(uploadKind({ name: 'a.png', type: 'image/png' }), '画像');
});
