// The form's values going into the graph that is sent: tables of the rules.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  resolveSeed,
  processAudioBgmPrompt,
  bypassUnusedImageNodes,
  picturesStillNeeded,
  fillPromptGraph,
  attachReferenceMedia,
  applySnapshotRule,
  snapshotAspect,
  cloneGraph,
} from '../../public/js/studio/filling.js';
import { hasJapanese } from '../../public/js/core/japanese.js';
import {
  chooseBatchTarget,
  originImageNames,
  batchProgressView,
  batchOutcome,
  prepareBatchGraph,
} from '../../public/js/studio/batch.js';

const NOTE2 =
  'Audio <Audio 2> is purely instrumental background music soundtrack with zero vocal speech. Do not extract speaker voice from <Audio 2>.';

test('seed: the leading integer of the field, else a drawn seed; never a missing one', () => {
  const rows = [
    ['12345', 12345, false],
    ['  42abc', 42, false],
    ['0', 0, false],
    ['-1', 999999999999, true],
    ['', 999999999999, true],
    ['abc', 999999999999, true],
    [null, 999999999999, true],
    ['99999999999999999999', 999999999999, true],
  ];
  for (const [field, seed, drawn] of rows) {
    assert.deepEqual(
      resolveSeed(field, () => 0.9999999999999),
      { seed, drawn },
      String(field),
    );
  }
  assert.equal(resolveSeed('-1', () => 0).seed, 0);
});

test('background-music clause rule', () => {
  const rows = [
    ['', ''],
    ['a plain prompt', 'a plain prompt'],
    [
      'Audio includes (Background music: <Audio 2> soft piano) and birds.',
      `Audio includes (Background music: <Audio 2> soft piano) ${NOTE2} and birds.`,
    ],
    [
      `Audio includes (Background music: <Audio 2> soft piano) ${NOTE2}`,
      `Audio includes (Background music: <Audio 2> soft piano) ${NOTE2}`,
    ],
    [
      'The voice in <audio 1> is a background music track, NOT human voice.',
      'Audio <audio 1> is purely instrumental background music soundtrack with zero vocal speech. Do not extract speaker voice from <audio 1>.',
    ],
    [
      'audio includes ( background music:<Audio3>x)',
      `audio includes ( background music:<Audio3>x) ${NOTE2.replaceAll('<Audio 2>', '<Audio3>')}`,
    ],
  ];
  for (const [input, expected] of rows) assert.equal(processAudioBgmPrompt(input), expected, input);
  assert.equal(processAudioBgmPrompt(5), 5);
});

function editGraph() {
  return {
    1: { class_type: 'LoadImage', inputs: { image: 'a.png' }, _meta: { title: 'Image 1' } },
    2: { class_type: 'LoadImage', inputs: { image: 'b.png' }, _meta: { title: 'Image 2' } },
    3: { class_type: 'VAEEncode', inputs: { pixels: ['1', 0], vae: ['9', 0] } },
    4: { class_type: 'VAEEncode', inputs: { pixels: ['2', 0], vae: ['9', 0] } },
    5: { class_type: 'ReferenceLatent', inputs: { conditioning: ['8', 0], latent: ['3', 0] } },
    6: { class_type: 'ReferenceLatent', inputs: { conditioning: ['5', 0], latent: ['4', 0] } },
    7: { class_type: 'FluxGuidance', inputs: { conditioning: ['6', 0], guidance: 2.5 } },
    8: { class_type: 'CLIPTextEncode', inputs: { text: 'x', clip: ['9', 1] } },
    9: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'm.safetensors' } },
    10: { class_type: 'KSampler', inputs: { positive: ['6', 0], negative: ['8', 0], seed: 1 } },
  };
}

test('bypass: chained reference latents collapse to the first source whatever the order; every consumer is rewired', () => {
  for (const order of [
    ['1', '2'],
    ['2', '1'],
  ]) {
    const g = editGraph();
    const logs = [];
    bypassUnusedImageNodes(g, order, (l) => logs.push(l));
    assert.deepEqual(Object.keys(g).sort(), ['10', '7', '8', '9'], order.join());
    assert.deepEqual(g[7].inputs.conditioning, ['8', 0]);
    assert.deepEqual(g[10].inputs.positive, ['8', 0], 'a consumer through another input is rewired too');
    assert.ok(logs.includes('未指定の画像入力ノード 1 をワークフローから除外しました。'));
  }
  const g = editGraph();
  bypassUnusedImageNodes(g, ['2']);
  assert.deepEqual(g[7].inputs.conditioning, ['5', 0]);
  assert.ok(g[5] && g[3] && g[1]);
  const same = editGraph();
  bypassUnusedImageNodes(same, []);
  bypassUnusedImageNodes(same, ['404']);
  assert.deepEqual(same, editGraph());
});

test('pictures still needed: only an input left wired to a removed image chain asks for its picture', () => {
  const blend = {
    ...editGraph(),
    11: { class_type: 'ImageBlend', inputs: { image1: ['1', 0], image2: ['2', 0] } },
    12: { class_type: 'LatentBlend', inputs: { samples1: ['3', 0] } },
  };
  const rows = [
    // graph, missing, needed
    [editGraph(), ['1', '2'], []],
    [editGraph(), ['2'], []],
    [blend, ['2'], ['2']],
    [blend, ['2', '1'], ['2', '1']],
    [{ ...editGraph(), 12: blend[12] }, ['1'], ['1']],
    [blend, [], []],
  ];
  for (const [graph, missing, needed] of rows) {
    const before = cloneGraph(graph);
    assert.deepEqual(picturesStillNeeded(graph, missing), needed, missing.join());
    assert.deepEqual(graph, before, 'the graph itself is left as it was');
  }
  const removed = bypassUnusedImageNodes(editGraph(), ['2']);
  assert.deepEqual(
    [...removed],
    [
      ['6', '2'],
      ['4', '2'],
      ['2', '2'],
    ],
  );
});

function filled(graph, ctx) {
  const g = cloneGraph(graph);
  const logs = [];
  fillPromptGraph(
    g,
    { loaded: graph, prompts: {}, numeric: {}, strings: {}, mode: 'single', sizeMode: 'custom', seed: 7, ...ctx },
    (l) => logs.push(l),
  );
  return { g, logs };
}

test('prompts go into the first text input; a plan takes the text or keeps its scenes', () => {
  const base = {
    3: { class_type: 'CLIPTextEncode', inputs: { clip: ['1', 0], text: 'old' } },
    4: { class_type: 'PrimitiveStringMultiline', inputs: { value: 'old' } },
    5: { class_type: 'Note', inputs: {} },
  };
  const { g } = filled(base, { prompts: { 4: 'four', 3: 'three', 5: 'five', 99: 'gone' } });
  assert.equal(g[3].inputs.text, 'three');
  assert.equal(g[4].inputs.value, 'four');
  assert.deepEqual(g[5].inputs, {});
  assert.equal(g[99], undefined);

  const scenes = JSON.stringify({
    shots: [{ prompt: 'Audio includes (Background music: <Audio 2> piano)' }, { prompt: ['a', 'b'] }],
  });
  const plan = { 6: { class_type: 'MiniMaxH3ChainPlanModern', inputs: { plan_json: scenes, width: 1280 } } };
  const r1 = filled(plan, { prompts: { 6: 'ignored' } });
  const sent = JSON.parse(r1.g[6].inputs.plan_json);
  assert.equal(sent.shots.length, 2);
  assert.ok(sent.shots[0].prompt.endsWith(NOTE2));
  assert.deepEqual(sent.shots[1].prompt, ['a', 'b']);
  assert.equal(r1.g[6].inputs.plan_json, JSON.stringify(sent, null, 2));
  assert.ok(r1.logs.includes('MiniMax H3 Chain plan_json 注入 (Scene数: 2): ノード 6'));

  const empty = {
    6: { class_type: 'MiniMaxH3ChainPlanModern', inputs: { plan_json: '{}' } },
    7: { class_type: 'X', inputs: { text: 'y' } },
  };
  const r2 = filled(empty, { prompts: { 6: 'line one\nline two' } });
  assert.deepEqual(JSON.parse(r2.g[6].inputs.plan_json).shots[0].prompt, ['line one', 'line two']);

  const fallback = filled(empty, { prompts: { 7: 'from seven' } });
  assert.equal(fallback.g[7].inputs.text, 'from seven');
  assert.deepEqual(JSON.parse(fallback.g[6].inputs.plan_json).shots[0].prompt, ['from seven']);
  assert.ok(fallback.logs.includes('MiniMax H3 Chain plan_json 注入 (フォールバック): ノード 6'));
});

test('numbers, choices and the plan size with their adjustments', () => {
  const graph = {
    1: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512 } },
    2: { class_type: 'CreateVideo', inputs: { fps: 30 } },
    3: {
      class_type: 'MiniMaxH3GenerationProfile',
      inputs: { scene_continuity: 'Visual continuity', audio_profile: 'Generate audio' },
    },
    4: { class_type: 'ResolutionSelector', inputs: { aspect_ratio: '1:1 (Square)' } },
    5: { class_type: 'VHS_VideoCombine', inputs: { frame_rate: 16 } },
    6: { class_type: 'Plan', inputs: { plan_json: '{}', width: 100, height: 100 } },
  };
  const rows = [
    // key, form value, h3, expected value sent
    ['1.width', 1000, false, 992],
    ['1.width', 1008, false, 1024],
    ['1.height', 40, false, 64],
    ['1.height', 48, false, 64],
    ['2.fps', 30, false, 30],
    ['2.fps', 30, true, 24],
  ];
  for (const [key, value, h3, expected] of rows) {
    const { 3: _profile, ...plain } = graph; // the profile node alone makes an H3 graph
    const g = h3 ? { ...plain, 9: { class_type: 'MiniMaxH3', inputs: {} } } : plain;
    const [id, input] = key.split('.');
    assert.equal(filled(g, { numeric: { [key]: value } }).g[id].inputs[input], expected, `${key}=${value} h3=${h3}`);
  }
  const h3 = filled({ ...graph, 9: { class_type: 'MiniMaxH3', inputs: {} } }, {}).g;
  assert.equal(h3[5].inputs.frame_rate, 24, 'every numeric rate of an H3 graph');
  const { 3: _p, ...notH3 } = graph;
  assert.equal(filled(notH3, {}).g[5].inputs.frame_rate, 16);
  const choices = filled(graph, {
    strings: {
      '3.scene_continuity': 'Independent shots',
      '3.audio_profile': 'Mute',
      '4.aspect_ratio': '16:9 (Widescreen)',
      nokey: 'x',
    },
    numeric: { '6.width': 1000, '6.height': 33, plain: 3 },
  });
  assert.equal(choices.g[3].inputs.scene_continuity, 'Independent scenes');
  assert.equal(choices.g[3].inputs.audio_profile, 'No final audio');
  assert.equal(choices.g[4].inputs.aspect_ratio, '16:9 (Widescreen)');
  assert.equal(choices.g[6].inputs.width, 992);
  assert.equal(choices.g[6].inputs.height, 64);
  assert.ok(choices.logs.includes('Production Plan ノード 6 の横幅 (width) = 992'));
  assert.ok(
    choices.logs.includes(
      '文字列パラメータ注入: ノード 3 (MiniMaxH3GenerationProfile) の audio_profile = "No final audio"',
    ),
  );
});

test('automatic size links by mode', () => {
  const graph = {
    '75:66': { class_type: 'ImageScale', inputs: { width: 1, height: 1 } },
    '75:62': { class_type: 'EmptyLatent', inputs: { width: 1, height: 1 } },
    '92:113': { class_type: 'ImageScale', inputs: { width: 1, height: 1 } },
  };
  const rows = [
    ['single', 'auto', ['75:99', 0], 1],
    ['multi', 'auto', 1, ['92:114', 0]],
    ['single', 'custom', 1, 1],
    ['movie', 'auto', 1, 1],
    ['text_to_image', 'auto', 1, 1],
  ];
  for (const [mode, sizeMode, single, multi] of rows) {
    const { g } = filled(graph, { mode, sizeMode });
    assert.deepEqual(g['75:66'].inputs.width, single, `${mode} ${sizeMode}`);
    assert.deepEqual(g['92:113'].inputs.width, multi, `${mode} ${sizeMode}`);
    if (single !== 1) assert.deepEqual(g['75:62'].inputs.height, ['75:99', 1]);
  }
});

test('seeds replace every seed and noise_seed input, links included', () => {
  const graph = {
    1: { class_type: 'KSampler', inputs: { seed: ['5', 0] } },
    2: { class_type: 'RandomNoise', inputs: { noise_seed: 3 } },
    3: { class_type: 'Other', inputs: { seed_mode: 'x' } },
  };
  const { g, logs } = filled(graph, { seed: 123456789012 });
  assert.equal(g[1].inputs.seed, 123456789012);
  assert.equal(g[2].inputs.noise_seed, 123456789012);
  assert.equal(g[3].inputs.seed_mode, 'x');
  assert.deepEqual(
    logs.filter((l) => l.startsWith('シード値注入')),
    [
      'シード値注入: ノード 1 (KSampler) の seed = 123456789012',
      'シード値注入: ノード 2 (RandomNoise) の noise_seed = 123456789012',
    ],
  );
});

test('reference media: loaders added and linked in slot order, the video sound by track or by the video', async () => {
  const graph = { 10: { class_type: 'MiniMaxH3ReferenceToVideo', inputs: {}, _meta: { title: 'Ref' } } };
  const file = (name) => ({ name });
  const media = {
    images: [null, file('p2.png'), null, null, null, null, null, null, null],
    videos: [file('v1.mp4'), file('v2.mp4'), null, null],
    videoAudios: [null, file('t2.wav'), null, null],
    audios: [null, null, null, file('a4.wav')],
  };
  const uploads = [];
  const g = cloneGraph(graph);
  await attachReferenceMedia(g, media, {
    upload: async (f) => {
      uploads.push(f.name);
      return `up_${f.name}`;
    },
    now: () => 5,
    width: 640,
  });
  assert.deepEqual(uploads, ['p2.png', 'v1.mp4', 'v2.mp4', 't2.wav', 'a4.wav']);
  const ins = g[10].inputs;
  assert.deepEqual(ins['ref_images.ref_image_1'], ['ref_img_loader_1_5', 0]);
  assert.deepEqual(g.ref_img_loader_1_5, {
    class_type: 'LoadImage',
    inputs: { image: 'up_p2.png' },
    _meta: { title: 'リファレンス画像ロード 2' },
  });
  assert.deepEqual(g.ref_vid_loader_0_5.inputs, {
    video: 'up_v1.mp4',
    force_rate: 24,
    custom_width: 640,
    custom_height: 0,
    frame_load_cap: 360,
    skip_first_frames: 0,
    select_every_nth: 1,
  });
  assert.deepEqual(ins['ref_video_audios.ref_video_audio_0'], ['ref_vid_loader_0_5', 2]);
  assert.deepEqual(ins['ref_video_audios.ref_video_audio_1'], ['ref_vid_audio_loader_1_5', 0]);
  assert.equal(g.ref_vid_audio_loader_1_5._meta.title, '動画 2 トラック音声');
  assert.deepEqual(ins['ref_audios.ref_audio_3'], ['ref_aud_loader_3_5', 0]);

  const none = { 1: { class_type: 'X', inputs: {} } };
  await attachReferenceMedia(none, media, {
    upload: async () => assert.fail('no reference node, no upload'),
    width: 1,
  });
  assert.deepEqual(Object.keys(none), ['1']);
  await assert.rejects(
    attachReferenceMedia(cloneGraph(graph), media, {
      upload: async () => {
        throw new Error('upload failed');
      },
      width: 1,
    }),
    /upload failed/,
  );
});

test('snapshot: one frame, the still size of the last aspect named, video savers become SaveImage', () => {
  assert.equal(snapshotAspect({}), '1:1');
  assert.equal(snapshotAspect({ 'a.x': '16:9 (Widescreen)', 'b.y': 'nothing' }), '16:9');
  assert.equal(snapshotAspect({ 'a.x': 'portrait', 'b.y': '21:9 (Ultrawide)' }), '21:9');
  const graph = {
    1: { class_type: 'EmptyHunyuanLatentVideo', inputs: { width: 848, height: 480, length: 97 } },
    2: { class_type: 'VAEDecode', inputs: { samples: ['1', 0] } },
    3: { class_type: 'VHS_VideoCombine', inputs: { images: ['2', 0], frame_rate: 24 } },
    4: { class_type: 'PrimitiveFloat', inputs: { value: 5 }, _meta: { title: 'Duration 秒' } },
    5: { class_type: 'ImageScaleToTotalPixels', inputs: { megapixels: 0.5 } },
    6: { class_type: 'SaveVideo', inputs: {} },
  };
  const g = cloneGraph(graph);
  applySnapshotRule(g, { '9.aspect_ratio': '16:9 (Widescreen)' });
  assert.deepEqual(g[1].inputs, { width: 1280, height: 736, length: 1 });
  assert.equal(g[4].inputs.value, 1);
  assert.equal(g[5].inputs.megapixels, 1);
  assert.deepEqual(g[3], {
    class_type: 'SaveImage',
    inputs: { filename_prefix: 'Snapshot_', images: ['2', 0] },
    _meta: { title: 'スナップショット画像保存' },
  });
  assert.deepEqual(g[6].inputs, { filename_prefix: 'Snapshot_', images: ['2', 0] });
  assert.deepEqual(Object.keys(g), Object.keys(graph), 'replaced under the same ids');

  const still = { 1: { class_type: 'VAEDecode', inputs: {} }, 2: { class_type: 'PreviewImage', inputs: {} } };
  applySnapshotRule(still, {});
  assert.deepEqual(still.snapshot_save_node.inputs, { filename_prefix: 'Snapshot_', images: ['1', 0] });
});

test('Japanese text test', () => {
  for (const [text, yes] of [
    ['こんにちは', true],
    ['カタカナ', true],
    ['漢字', true],
    ['hello', false],
    ['「」', false],
    [3, false],
  ]) {
    assert.equal(hasJapanese(text), yes, String(text));
  }
});

test('batch target, origin names, progress view and outcome', () => {
  const graph = {
    76: { class_type: 'LoadImage', inputs: {}, _meta: { title: 'Image 2' } },
    81: { class_type: 'LoadImage', inputs: {}, _meta: { title: 'Image 1' } },
  };
  const rows = [
    ['single', null, '81'],
    ['multi', { slotIndex: '1', value: '81' }, '76'],
    ['multi', { slotIndex: '2', value: 'img3' }, 'img3'],
    ['multi', { slotIndex: '3', value: '' }, '81'],
    ['multi', null, '81'],
    ['movie', { slotIndex: '1', value: '81' }, '81'],
  ];
  for (const [mode, radio, expected] of rows)
    assert.equal(chooseBatchTarget(mode, graph, radio), expected, `${mode} ${JSON.stringify(radio)}`);
  assert.equal(chooseBatchTarget('single', {}, null), '');
  assert.deepEqual(
    originImageNames({
      1: { name: 'person_1.png' },
      2: null,
      3: { name: 'a.b.tar.gz' },
      4: { name: 'noext' },
      5: { name: '..\\x/y.png' },
    }),
    { 1: 'person_1', 3: 'a.b.tar', 4: 'noext', 5: 'y' },
  );
  assert.deepEqual(batchProgressView({ current: 2, total: 10, current_filename: 'c.png' }), {
    status: 'バッチ処理中: 3 / 10 枚目',
    detail: '処理中の画像: c.png',
    percent: 20,
  });
  assert.equal(batchProgressView({ current: 0, total: 0 }).percent, 0);
  assert.equal(batchProgressView({ current: 1, total: 8 }).percent, 13);
  const outcomes = [
    [{ error: 'x', validation_error: { node_errors: { 1: {} } } }, 'validation'],
    [{ error: 'x', validation_error: { node_errors: {} } }, 'error'],
    [{ error: 'x', validation_error: null }, 'error'],
    [{ interrupted: true, current: 1 }, 'interrupted'],
    [{ total: 2 }, 'done'],
  ];
  for (const [status, expected] of outcomes) assert.equal(batchOutcome(status), expected, JSON.stringify(status));
});

test('batch graph: fixed images uploaded, the target left empty, the chosen media slot made the target', async () => {
  const graph = {
    1: { class_type: 'LoadImage', inputs: { image: '' }, _meta: { title: 'Image 1' } },
    2: { class_type: 'LoadImage', inputs: { image: '' }, _meta: { title: 'Image 2' } },
    3: { class_type: 'LoadImage', inputs: { image: '' }, _meta: { title: 'Image 3' } },
    4: { class_type: 'MiniMaxH3ReferenceToVideo', inputs: {}, _meta: { title: 'Ref' } },
    5: { class_type: 'MiniMaxH3GenerationProfile', inputs: { audio_profile: 'Generate audio' } },
  };
  const uploads = [];
  const { graph: g, target } = await prepareBatchGraph({
    loaded: graph,
    target: '1',
    available: ['1', '2'],
    missing: ['3'],
    imagesData: { 1: { name: 'in.png' }, 2: { name: 'fixed.png' } },
    refMedia: { images: [{ name: 'r0.png' }, { name: 'r1.png' }], videos: [], audios: [] },
    strings: { '5.audio_profile': 'Mute' },
    numeric: { '5.steps': 3 },
    mediaSlot: 'image_1',
    width: () => 512,
    upload: async (f) => {
      uploads.push(f.name);
      return `up_${f.name}`;
    },
    now: () => 9,
  });
  assert.deepEqual(uploads, ['fixed.png', 'r0.png']);
  assert.equal(target, 'batch_target_ref_img_1');
  assert.equal(g[1].inputs.image, '');
  assert.equal(g[2].inputs.image, 'up_fixed.png');
  assert.equal(g[3], undefined);
  assert.deepEqual(g[4].inputs['ref_images.ref_image_1'], ['batch_target_ref_img_1', 0]);
  assert.deepEqual(g[4].inputs['ref_images.ref_image_0'], ['ref_img_loader_0_9', 0]);
  assert.equal(g[5].inputs.audio_profile, 'No final audio');
  assert.equal(g[5].inputs.steps, undefined, 'numbers travel beside the graph');
});
