import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NUMERIC_PARAM_TARGETS,
  STRING_PARAM_TARGETS,
  VIDEO_DURATION_TARGETS,
  getParamNodeTitle,
  parseBatchMediaSlot,
  studioState,
} from '../../public/js/studio/state.js';
import {
  graphEntries,
  naturalCompare,
  normalizeTitle,
  getLoadImageNodePriority,
  loadImageSlots,
  isMinimaxH3Workflow,
  isLongVideoWorkflow,
  findScenePromptEditorNode,
  findPlanJsonNode,
  findReferenceConditioningNode,
  findNearestTextNodeFromOutputs,
} from '../../public/js/studio/graph.js';

const node = (class_type, inputs = {}, title) => ({
  class_type,
  inputs,
  ...(title !== undefined ? { _meta: { title } } : {}),
});
const numericLabels = (n) =>
  NUMERIC_PARAM_TARGETS.filter((r) => r.match(n)).flatMap((r) =>
    r.inputs.filter((i) => typeof n.inputs[i] === 'number').map((i) => `${i}:${r.label}`),
  );

test('numeric, choice and duration recognition', () => {
  const cases = [
    [node('VHS_VideoCombine', { frame_rate: 24 }), ['frame_rate:フレームレート']],
    [node('EmptyLatentImage', { width: ['3', 0], height: 512 }), []],
    [node('EmptyLatentImage', { width: 512, height: 512 }), ['width:画像サイズ', 'height:画像サイズ']],
    [node('PrimitiveInt', { value: 4 }, 'Steps'), ['value:生成ステップ数']],
    [node('PrimitiveInt', { value: 4 }, 'Seed'), []],
    [
      node('WanImageToVideo', { width: 720, height: 720, length: 81 }),
      ['width:画像サイズ', 'height:画像サイズ', 'length:動画長'],
    ],
    [node('ImageScaleToTotalPixels', { megapixels: 1 }), ['megapixels:総画素数']],
  ];
  for (const [n, want] of cases) assert.deepEqual(numericLabels(n), want, n.class_type);
  const profile = node('MiniMaxH3GenerationProfile', {
    scene_continuity: 'Visual continuity',
    audio_profile: 'Generate audio',
  });
  assert.deepEqual(
    STRING_PARAM_TARGETS.filter((r) => r.match(profile)).map((r) => r.input),
    ['scene_continuity', 'audio_profile'],
  );
  assert.ok(VIDEO_DURATION_TARGETS[0].match(node('PrimitiveFloat', { value: 5 }, 'Duration')));
  assert.ok(!VIDEO_DURATION_TARGETS[0].match(node('PrimitiveFloat', { value: 5 }, 'Scale')));
});

test('group titles', () => {
  const cases = [
    [node('ImageScaleToTotalPixels', {}, 'x'), '最大画素数'],
    [node('EmptyFlux2LatentImage'), '画像サイズ設定'],
    [node('MiniMaxH3ChainPlan'), '画像サイズ設定 (Production Plan)'],
    [node('Any', {}, 'My Production Plan'), '画像サイズ設定 (Production Plan)'],
    [node('PrimitiveInt', {}, 'Lightning steps'), '生成ステップ数'],
    [node('Any', {}, 'Titled'), 'Titled'],
    [node('Any'), 'Any (ID: 7)'],
  ];
  for (const [n, want] of cases) assert.equal(getParamNodeTitle(n, '7'), want);
});

test('batch media slot parsing', () => {
  const cases = [
    ['audio_2', 'audio', 2],
    ['video_11', 'video', 11],
    ['', 'image', 0],
    ['picture_1', 'image', 0],
    [undefined, 'image', 0],
  ];
  for (const [v, type, index] of cases) assert.deepEqual(parseBatchMediaSlot(v), { type, index });
});

test('graph order is computed: integer ids ascending (also above 2^32), then others in file order', () => {
  const g = JSON.parse('{"75:66":{},"4462758126524330":{},"10":{},"9":{},"abc":{},"4462758126524329":{}}');
  assert.deepEqual(
    graphEntries(g).map(([k]) => k),
    ['9', '10', '4462758126524329', '4462758126524330', '75:66', 'abc'],
  );
  assert.ok(naturalCompare('9', '10') < 0 && naturalCompare('75:9', '75:10') < 0 && naturalCompare('a', 'a') === 0);
});

test('title normaliser and image slot priority', () => {
  assert.equal(normalizeTitle('画像１'), '画像1');
  assert.equal(normalizeTitle('load_image-1'), 'loadimage1');
  const cases = [
    [{ _meta: { title: 'ＬＯＡＤ ＩＭＡＧＥ １' } }, 1],
    [{ _meta: { title: 'image 10' } }, 1],
    [{ _meta: { title: 'Load Image 2' }, title: '3' }, 2],
    [{ title: 'x3' }, 3],
    [{ properties: { 'Node name for S&R': 'four 4' } }, 4],
    [{ _meta: { title: '画像を読み込む' } }, 99],
    [undefined, 99],
  ];
  for (const [n, p] of cases) assert.equal(getLoadImageNodePriority('1', n), p);
  const g = {
    10: node('LoadImage', {}, 'x'),
    9: node('LoadImage', {}, 'y'),
    3: node('LoadImage', {}, '画像2'),
    4: node('CLIPTextEncode'),
  };
  assert.deepEqual(
    loadImageSlots(g).map((s) => s.id),
    ['3', '9', '10'],
  );
});

test('graph tests', () => {
  studioState.activeWorkflowFilename = null;
  assert.equal(isMinimaxH3Workflow({ 1: node('MiniMaxH3Thing') }), true);
  assert.equal(isMinimaxH3Workflow({ 1: node('X', { preset: 'use MINIMAX_H3 here' }) }), true);
  assert.equal(isMinimaxH3Workflow({ nodes: [{ type: 'MiniMaxH3' }] }), false);
  assert.equal(isMinimaxH3Workflow(null), false);
  assert.equal(isLongVideoWorkflow({ 1: node('X') }, '15_x.json'), true);
  assert.equal(isLongVideoWorkflow({ 1: node('MiniMaxH3ChainPlan') }), true);
  assert.equal(isLongVideoWorkflow({ 1: node('X', { plan_json: '' }) }), true);
  assert.equal(isLongVideoWorkflow({ 1: node('X', {}, 'Scene Prompts') }), true);
  assert.equal(isLongVideoWorkflow({ 1: node('X') }), false);
  const g = {
    2: node('X', { plan_json: '{}' }),
    1: node('Y', {}, 'my scene prompt'),
    3: node('MiniMaxH3ReferenceToVideo'),
  };
  assert.equal(findPlanJsonNode(g)[0], '2');
  assert.equal(findScenePromptEditorNode(g)[0], '1');
  assert.equal(findReferenceConditioningNode(g)[0], '3');
  assert.equal(findPlanJsonNode({}), undefined);
});

test('nearest text node from the outputs', () => {
  const g = {
    1: node('CLIPTextEncode', { text: 'pos' }),
    2: node('CLIPTextEncode', { text: 'neg' }),
    3: node('KSampler', { model: ['9', 0], positive: ['1', 0], negative: ['2', 0], latent_image: ['5', 0] }),
    4: node('VAEDecode', { samples: ['3', 0] }),
    5: node('EmptyLatentImage', {}),
    6: node('SaveImage', { images: ['4', 0] }),
  };
  assert.equal(findNearestTextNodeFromOutputs(g, [{ id: '1' }, { id: '2' }]), '1');
  assert.equal(
    findNearestTextNodeFromOutputs({ ...g, 6: node('SaveImageWebp', { images: ['4', 0] }) }, [{ id: '1' }]),
    null,
  );
  assert.equal(findNearestTextNodeFromOutputs(g, []), null);
});
