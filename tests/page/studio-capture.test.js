// Screen capture, pose and sketch editors: geometry and pose tables, the slot a
// picture goes into, and the capture's failures. Pictures themselves are drawn
// in a browser (tests/e2e/capture-editors.test.js).
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { quietConsole } from '../support/dom.js';
import { buildPart } from '../../public/js/core/dom.js';
import { installFetch, jsonResponse, textResponse, refused } from '../support/fake-fetch.js';
import { normalizeRect, isLargeEnough, screenshotRegion } from '../../public/js/studio/capture.js';
import { presetPoints, flipPoints, hitPoint, POSE_PRESETS } from '../../public/js/studio/poseEditor.js';
import { canvasPoint } from '../../public/js/studio/dom.js';

const PIXEL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

test('region: normalised from any drag direction; both sides must exceed 10 pixels', () => {
  assert.deepEqual(normalizeRect({ x: 50, y: 40 }, { x: 10, y: 100 }), { x: 10, y: 40, w: 40, h: 60 });
  const rows = [
    [11, 11, true],
    [10, 200, false],
    [200, 10, false],
    [10.5, 11, true],
  ];
  for (const [w, h, ok] of rows) assert.equal(isLargeEnough({ x: 0, y: 0, w, h }), ok, `${w}x${h}`);
});

test('region scales from window pixels to screenshot pixels', () => {
  const r = screenshotRegion(
    { x: 100, y: 50, w: 400, h: 300 },
    { width: 800, height: 600 },
    { width: 1600, height: 1200 },
  );
  assert.deepEqual(r, { x: 200, y: 100, w: 800, h: 600 });
  const odd = screenshotRegion(
    { x: 0, y: 0, w: 333, h: 100 },
    { width: 1000, height: 700 },
    { width: 1920, height: 1080 },
  );
  assert.ok(Math.abs(odd.w - 639.36) < 1e-9 && Math.abs(odd.h - 154.2857142857) < 1e-6);
});

test('pose presets, flip and the point hit by a press', () => {
  const xy = (pts) => pts.map((p) => [p.x, p.y]);
  assert.deepEqual(xy(presetPoints('nope')), POSE_PRESETS.standing);
  assert.deepEqual(presetPoints('waving')[0].color, [255, 0, 0]);
  const waving = flipPoints(presetPoints('waving'), 512);
  assert.deepEqual([waving[4].x, waving[4].y, waving[7].x, waving[7].y], [146, 35, 346, 280]);
  assert.deepEqual(
    waving.map((p) => p.color),
    presetPoints('waving').map((p) => p.color),
    'each index keeps its colour',
  );
  assert.deepEqual(xy(flipPoints(presetPoints('standing'), 512)), POSE_PRESETS.standing);
  assert.deepEqual(xy(flipPoints(flipPoints(presetPoints('running'), 512), 512)), POSE_PRESETS.running);

  const pts = [
    { x: 100, y: 100 },
    { x: 120, y: 100 },
    { x: 300, y: 300 },
  ];
  assert.equal(hitPoint(pts, { x: 110, y: 100 }), 0, 'a tie goes to the lower index');
  assert.equal(hitPoint(pts, { x: 117, y: 100 }), 1);
  assert.equal(hitPoint(pts, { x: 300, y: 320 }), -1, '20 pixels away is no hit');
  assert.equal(hitPoint(pts, { x: 300, y: 317.9 }), 2);
});

let p;
let capture;
let pose;
let sketch;
let fetchReply;

before(async () => {
  quietConsole();
  installFetch(() => fetchReply());
  p = await setupStudioPage();
  [capture, pose, sketch] = await Promise.all([
    import('../../public/js/studio/capture.js'),
    import('../../public/js/studio/poseEditor.js'),
    import('../../public/js/studio/sketchEditor.js'),
  ]);
  loadGraph(p, { 7: { class_type: 'LoadImage', _meta: { title: 'Image 1' }, inputs: { image: 'x.png' } } }, 'single');
});

beforeEach(() => {
  p.alerts.length = 0;
  p.logs.length = 0;
});

test('an editor canvas shown smaller than its pixels maps a press to the joint under it', () => {
  const canvas = {
    width: 512,
    height: 512,
    getBoundingClientRect: () => ({ left: 100, top: 50, width: 256, height: 256 }),
  };
  const points = presetPoints('standing');
  const head = points[0];
  const press = canvasPoint(canvas, 100 + head.x / 2, 50 + head.y / 2);
  assert.deepEqual(press, { x: head.x, y: head.y });
  assert.equal(hitPoint(points, press), 0);
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 0, height: 0 });
  assert.deepEqual(canvasPoint(canvas, 7, 9), { x: 7, y: 9 }, 'a canvas not laid out reads as unscaled');
});

test('a picture goes into the slot and clearing brings the placeholder back', async () => {
  const file = capture.putPictureIntoSlot('7', 'sync-preview-img-7', PIXEL, 'pose_', 1700000000123);
  assert.equal(file.name, 'pose_1700000000123.png');
  assert.equal(file.type, 'image/png');
  assert.equal(p.studio.syncImagesData[7], file);
  assert.deepEqual(p.studio.serializedImagesCache[7], { name: file.name, type: 'image/png', dataUrl: PIXEL });
  assert.equal(p.byId('sync-preview-img-7').getAttribute('src'), PIXEL);
  assert.ok(!p.isHidden('sync-preview-img-7'));
  const placeholder = p.byId('sync-upload-box-7').querySelector('.upload-placeholder');
  assert.ok(placeholder.classList.contains('hidden'));
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(!p.isHidden('btn-clear-sync-img-7'));

  capture.clearInputImage('7', 'sync-preview-img-7');
  assert.ok(!('7' in p.studio.syncImagesData) && !('7' in p.studio.serializedImagesCache));
  assert.ok(!placeholder.classList.contains('hidden'));
  assert.ok(p.isHidden('sync-preview-img-7') && !p.byId('sync-preview-img-7').hasAttribute('src'));
  assert.equal(p.byId('sync-input-file-7').value, '');
  assert.ok(p.isHidden('btn-clear-sync-img-7'));
});

test('the capture button asks the server; failures say why and hide the overlay', async () => {
  const rows = [
    [
      () => textResponse('この環境では画面キャプチャを取得できません', 501),
      'この環境では画面キャプチャを取得できません',
    ],
    [() => jsonResponse({ success: false }), 'キャプチャデータの取得に失敗しました。'],
    [() => jsonResponse({ success: true, image: '' }), 'キャプチャデータの取得に失敗しました。'],
    [() => refused(), 'fetch failed'],
  ];
  for (const [reply, message] of rows) {
    p.alerts.length = 0;
    let seen = null;
    fetchReply = () => {
      seen = !p.isHidden('capture-overlay');
      return reply();
    };
    p.document.querySelector('.btn-capture-screen').click();
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(seen, true, 'the overlay is up while the screenshot is taken');
    assert.ok(p.logs.includes('デスクトップのスクリーンショットを取得中...'));
    assert.ok(p.logs.includes(`キャプチャエラー: ${message}`), p.logs.join('|'));
    assert.deepEqual(p.alerts, [`画面キャプチャに失敗しました: ${message}`]);
    assert.ok(p.isHidden('capture-overlay'));
    assert.ok(p.isHidden('capture-countdown'));
    assert.ok(!p.document.querySelector('#capture-overlay .capture-helper').classList.contains('hidden'));
  }
  assert.ok(!('7' in p.studio.syncImagesData), 'the slot keeps its (empty) picture');
});

test('editors without their dialog or canvas do nothing', () => {
  const poseModal = buildPart('pose-editor-modal');
  buildPart('sketch-editor-modal');
  const sketchCanvas = p.byId('sketch-canvas');
  poseModal.remove();
  sketchCanvas.remove();
  try {
    pose.openPoseEditor('7', 'sync-preview-img-7');
    sketch.openSketchEditor('7', 'sync-preview-img-7');
    assert.equal(pose.currentPoseEditorInstance, null);
    assert.equal(sketch.currentSketchEditorInstance, null);
    pose.applyPoseImage();
    sketch.applySketchImage();
    assert.ok(!('7' in p.studio.syncImagesData));
  } finally {
    p.document.body.append(poseModal);
    p.byId('sketch-editor-modal').querySelector('.editor-body').prepend(sketchCanvas);
  }
});

// How large it is shown (512 px, or less in a short window) the window tests measure.
test('the pose canvas holds 512 x 512 pixels on black; the sketch size slider is labelled', () => {
  buildPart('pose-editor-modal');
  buildPart('sketch-editor-modal');
  const canvas = p.byId('pose-canvas');
  assert.deepEqual([canvas.width, canvas.height], [512, 512]);
  const style = p.window.getComputedStyle(canvas);
  assert.equal(style.backgroundColor, 'rgb(0, 0, 0)');
  const label = p.document.querySelector('label[for="input-sketch-brush-size"]');
  assert.equal(label?.textContent, 'サイズ');
  assert.equal(label.closest('.editor-controls'), p.byId('input-sketch-brush-size').closest('.editor-controls'));
});
