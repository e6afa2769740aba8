import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  calculateResolutionFromMegapixels,
  traceNodeSize,
  detectWorkflowOutputSize,
  getResolvedVideoOutputWidth,
  outputSizeHintText,
} from '../../public/js/studio/size.js';

test('resolution from aspect ratio and megapixels', () => {
  const cases = [
    ['16:9 (Widescreen)', 0.72, 1152, 640, '16:9', '標準', '0.70'],
    ['9:16 (Portrait Widescreen)', 0.72, 640, 1152, '9:16', '標準', undefined],
    ['1:1 (Square)', 1.0, 1024, 1024, '1:1', '高品質 768p', undefined],
    ['21:9 (Ultrawide)', 1.0, 1568, 672, '21:9', '高品質 768p', undefined],
    ['2:3 (Portrait Photo)', 1.0, undefined, undefined, '2:3', undefined, undefined],
    ['5:4 odd', 0.72, 864, 864, '1:1', '標準', undefined],
    ['1:1', 0.3, undefined, undefined, '1:1', '高速テスト', undefined],
    ['1:1', 2, undefined, undefined, '1:1', '高解像度', undefined],
  ];
  for (const [a, mp, w, h, key, tag, actual] of cases) {
    const r = calculateResolutionFromMegapixels(a, mp);
    if (w !== undefined) assert.deepEqual([r.width, r.height], [w, h], a);
    assert.equal(r.aspectKey, key, a);
    if (tag) assert.equal(r.tag, tag, a);
    if (actual) assert.equal(r.actualMegapixels, actual);
  }
  for (const bad of [0, -1, NaN, '1']) assert.equal(calculateResolutionFromMegapixels('1:1', bad), null);
  assert.equal(calculateResolutionFromMegapixels('', 1), null);
});

function upscaleGraph(modelName) {
  return {
    1: { class_type: 'EmptyLatentImage', inputs: { width: 1024, height: 1024, batch_size: 1 } },
    2: { class_type: 'KSampler', inputs: { latent_image: ['1', 0] } },
    3: { class_type: 'VAEDecode', inputs: { samples: ['2', 0] } },
    4: { class_type: 'UpscaleModelLoader', inputs: { model_name: modelName } },
    5: { class_type: 'ImageUpscaleWithModel', inputs: { upscale_model: ['4', 0], image: ['3', 0] } },
    6: { class_type: 'SaveImage', inputs: { images: ['5', 0] } },
  };
}

test('size tracing through the graph', () => {
  assert.deepEqual(detectWorkflowOutputSize(upscaleGraph('RealESRGAN_4x.pth'), {}), { width: 4096, height: 4096 });
  assert.deepEqual(detectWorkflowOutputSize(upscaleGraph('model_x4.pth'), {}), { width: 2048, height: 2048 });
  assert.deepEqual(detectWorkflowOutputSize(upscaleGraph('4x.pth'), { '1.width': 768 }), { width: 3072, height: 4096 });
  const edit = {
    1: { class_type: 'LoadImage', inputs: { image: 'a.png' } },
    2: { class_type: 'SaveImage', inputs: { images: ['1', 0] } },
  };
  assert.equal(detectWorkflowOutputSize(edit, {}), null);
  assert.equal(outputSizeHintText(edit, {}, {}), '');
  const two = {
    1: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512 } },
    2: { class_type: 'EmptyLatentImage', inputs: { width: 1024, height: 1024 } },
    3: { class_type: 'PreviewImage', inputs: { images: ['1', 0] } },
    4: { class_type: 'SaveImage', inputs: { images: ['2', 0] } },
  };
  assert.deepEqual(detectWorkflowOutputSize(two, {}), { width: 1024, height: 1024 });
  const cycle = {
    1: { class_type: 'X', inputs: { image: ['2', 0] } },
    2: { class_type: 'Y', inputs: { image: ['1', 0] } },
  };
  assert.equal(traceNodeSize('1', cycle, new Set(), {}), null);
  const by = {
    1: { class_type: 'EmptyLatentImage', inputs: { width: 100, height: 50 } },
    2: { class_type: 'LatentUpscaleBy', inputs: { samples: ['1', 0], scale_by: 1.5 } },
  };
  assert.deepEqual(traceNodeSize('2', by, new Set(), {}), { width: 150, height: 75 });
});

test('hint prefers aspect ratio and megapixels, falls back to the traced size', () => {
  const g = {
    1: {
      class_type: 'ResolutionSelector',
      inputs: { aspect_ratio: '16:9 (Widescreen)', megapixels: 0.72, multiple: 32 },
    },
    2: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512 } },
    3: { class_type: 'SaveImage', inputs: { images: ['2', 0] } },
  };
  assert.equal(outputSizeHintText(g, {}, {}), '1152px × 640px');
  assert.equal(outputSizeHintText(g, { '1.megapixels': 0 }, {}), '512px × 512px');
  assert.equal(outputSizeHintText(null, {}, {}), '');
});

test('video output width', () => {
  const plan = (w) => ({ 1: { class_type: 'MiniMaxH3ChainPlan', inputs: { plan_json: '{}', width: w } } });
  assert.equal(getResolvedVideoOutputWidth(plan(720), { '1.width': 1000 }, {}), 992);
  assert.equal(getResolvedVideoOutputWidth(plan(1010), {}, {}), 1024);
  assert.equal(getResolvedVideoOutputWidth({ 1: { class_type: 'X', inputs: {} } }, {}, {}), 768);
  assert.equal(getResolvedVideoOutputWidth({ 1: { class_type: 'X', inputs: { aspect_ratio: '16:9' } } }, {}, {}), 1152);
});
