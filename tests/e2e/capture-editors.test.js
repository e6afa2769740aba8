// Screen capture, pose and sketch editors in a real browser: the region dragged
// over the screenshot becomes the slot's picture at the screenshot's
// resolution; the editors' applied pictures hold what was drawn.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchChromium } from '../support/servers.js';
import { startStaticServer, studioOverlaysHtml } from '../support/static-server.js';

const HARNESS = `<!doctype html><html lang="ja"><head><meta charset="utf-8">
<link rel="stylesheet" href="/styles.css"><link rel="stylesheet" href="/css/studio.css">
<!-- Software rendering repaints the dialog backdrop's blur at every pointer move; the pictures do not depend on it. -->
<style>.modal-overlay { backdrop-filter: none; }</style></head><body>
<div id="sync-upload-box-7" class="image-upload-box"><input type="file" id="sync-input-file-7" class="hidden">
<div class="upload-placeholder">画像を選択</div><img id="sync-preview-img-7" class="upload-preview hidden" alt=""></div>
<button id="btn-clear-sync-img-7" class="hidden">x</button>
<button id="cap" style="position:absolute;left:700px;top:500px">cap</button>
${studioOverlaysHtml()}
<script type="module">
import { startScreenCapture } from '/js/studio/capture.js';
import * as pose from '/js/studio/poseEditor.js';
import * as sketch from '/js/studio/sketchEditor.js';
import { studioState } from '/js/studio/state.js';
import { addLogListener } from '/js/core/api.js';
window.__logs = [];
addLogListener((_line, m) => window.__logs.push(String(m)));
Object.assign(window, { __studio: studioState, __pose: pose, __sketch: sketch });
document.getElementById('cap').addEventListener('click', () => startScreenCapture('7', 'sync-preview-img-7'));
// Colours of a picture (data URL) at points: {width, height, at: [[r, g, b, a]]}.
window.__pixels = (src, points) => new Promise((resolve, reject) => {
  const img = new Image();
  img.onload = () => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    resolve({ width: c.width, height: c.height, at: points.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]) });
  };
  img.onerror = reject;
  img.src = src;
});
window.__canvasPixels = (id, points) => {
  const ctx = document.getElementById(id).getContext('2d');
  return points.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]);
};
window.__ready = true;
</script></body></html>`;

let server;
let browser;

before(async () => {
  server = await startStaticServer({ '/harness.html': HARNESS });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openHarness(viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${server.url}/harness.html`);
  await page.waitForFunction(() => window.__ready === true);
  return { context, page, errors };
}

// Screenshot blocks of 100 pixels: red grows to the right, green downwards.
const block = (x, y) => [60 + Math.floor(x / 100) * 12, 60 + Math.floor(y / 100) * 15, 200, 255];

test('capture: the dragged region at screenshot resolution; Escape and a small drag change nothing', async () => {
  const { context, page, errors } = await openHarness({ width: 800, height: 600 });
  const shot = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 1600;
    c.height = 1200;
    const ctx = c.getContext('2d');
    for (let x = 0; x < 16; x++) {
      for (let y = 0; y < 12; y++) {
        ctx.fillStyle = `rgb(${60 + x * 12}, ${60 + y * 15}, 200)`;
        ctx.fillRect(x * 100, y * 100, 100, 100);
      }
    }
    return c.toDataURL('image/png');
  });
  let requests = 0;
  await page.route('http://127.0.0.1:8388/api/capture_screen', (route) => {
    requests++;
    assert.equal(route.request().method(), 'POST');
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'Access-Control-Allow-Origin': '*' },
      body: JSON.stringify({ success: true, image: shot }),
    });
  });
  const selecting = () =>
    page.waitForFunction(() => {
      const c = document.getElementById('capture-canvas');
      return !document.getElementById('capture-overlay').classList.contains('hidden') && c.width === window.innerWidth;
    });
  const overlayHidden = () =>
    page.evaluate(() => document.getElementById('capture-overlay').classList.contains('hidden'));

  await page.click('#cap');
  await selecting();
  assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]), [800, 600]);
  await page.mouse.move(100, 50);
  await page.mouse.down();
  await page.mouse.move(300, 200, { steps: 3 });
  await page.mouse.move(500, 350, { steps: 3 });
  // Inside the selection the screenshot shows plainly, outside under the dark layer.
  const [inside, outside] = await page.evaluate(() =>
    window.__canvasPixels('capture-canvas', [
      [250, 175],
      [700, 500],
    ]),
  );
  assert.deepEqual(inside.slice(0, 3), block(500, 350).slice(0, 3));
  const dark = block(1400, 1000).map((v) => Math.round(v * 0.6));
  outside.slice(0, 3).forEach((v, i) => assert.ok(Math.abs(v - dark[i]) <= 2, `${outside} vs ${dark}`));
  await page.mouse.up();
  await page.waitForFunction(() => window.__studio.syncImagesData['7']);
  assert.ok(await overlayHidden());
  const slot = await page.evaluate(() => {
    const f = window.__studio.syncImagesData['7'];
    const img = document.getElementById('sync-preview-img-7');
    return {
      name: f.name,
      type: f.type,
      src: img.getAttribute('src'),
      shown: !img.classList.contains('hidden'),
      placeholderHidden: document.querySelector('.upload-placeholder').classList.contains('hidden'),
      cached: window.__studio.serializedImagesCache['7'].name === f.name,
      fullscreen: !!document.fullscreenElement,
    };
  });
  assert.match(slot.name, /^screenshot_\d{13}\.png$/);
  assert.deepEqual(
    [slot.type, slot.shown, slot.placeholderHidden, slot.cached, slot.fullscreen],
    ['image/png', true, true, true, false],
  );
  const pic = await page.evaluate(
    (src) =>
      window.__pixels(src, [
        [5, 5],
        [795, 595],
        [400, 300],
      ]),
    slot.src,
  );
  assert.deepEqual([pic.width, pic.height], [800, 600]);
  assert.deepEqual(pic.at, [block(205, 105), block(995, 695), block(600, 400)]);
  assert.ok(
    (await page.evaluate(() => window.__logs)).includes(
      'キャプチャ範囲を切り抜き、ノード 7 にセットしました (800x600)',
    ),
  );

  for (const finish of [
    async () => page.keyboard.press('Escape'),
    async () => {
      await page.mouse.move(100, 100);
      await page.mouse.down();
      await page.mouse.move(110, 300, { steps: 2 });
      await page.mouse.up();
    },
  ]) {
    // The canvas keeps the first round's width: clear it so the wait below ends only
    // when this round's selector listens, not as soon as the overlay shows.
    await page.evaluate(() => (document.getElementById('capture-canvas').width = 0));
    await page.click('#cap');
    await selecting();
    await finish();
    await page.waitForFunction(() => document.getElementById('capture-overlay').classList.contains('hidden'));
    assert.equal(
      await page.evaluate(() => window.__studio.syncImagesData['7'].name),
      slot.name,
      'the slot keeps its picture',
    );
    assert.equal(
      await page.evaluate(() => document.getElementById('sync-preview-img-7').getAttribute('src')),
      slot.src,
    );
    // The selector is gone: a later drag crops nothing.
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.move(400, 400, { steps: 2 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => window.__studio.syncImagesData['7'].name), slot.name);
  }
  assert.equal(requests, 3);
  assert.deepEqual(errors, []);
  await context.close();
});

test('pose and sketch editors: the applied pictures hold the pose and the drawing', async () => {
  const { context, page, errors } = await openHarness({ width: 1280, height: 900 });
  const box = async (id) => page.locator(`#${id}`).boundingBox();
  const colorsOf = (src, points) => page.evaluate(([s, p]) => window.__pixels(s, p), [src, points]);
  const slotPicture = () =>
    page.evaluate(() => ({
      name: window.__studio.syncImagesData['7'].name,
      src: document.getElementById('sync-preview-img-7').getAttribute('src'),
    }));
  const hidden = (id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);

  // Pose: waving, flipped, the nose dragged from (256, 80) to (200, 60).
  await page.evaluate(() => window.__pose.openPoseEditor('7', 'sync-preview-img-7'));
  assert.equal(await hidden('pose-editor-modal'), false);
  await page.selectOption('#select-pose-preset', 'waving');
  await page.click('#btn-pose-flip');
  const pc = await box('pose-canvas');
  assert.deepEqual([pc.width, pc.height], [512, 512]);
  await page.mouse.move(pc.x + 258, pc.y + 82);
  await page.mouse.down();
  await page.mouse.move(pc.x + 202, pc.y + 62, { steps: 4 });
  await page.mouse.up();
  const onCanvas = await page.evaluate(() =>
    window.__canvasPixels('pose-canvas', [
      [5, 5],
      [200, 60],
    ]),
  );
  assert.deepEqual(
    onCanvas,
    [
      [0, 0, 0, 0],
      [255, 0, 0, 255],
    ],
    'the editor draws on a clear canvas',
  );
  await page.click('#btn-pose-apply');
  assert.equal(await hidden('pose-editor-modal'), true);
  const posed = await slotPicture();
  assert.match(posed.name, /^pose_\d{13}\.png$/);
  const pp = await colorsOf(posed.src, [
    [5, 5],
    [200, 60],
    [256, 80],
    [146, 35],
    [366, 35],
    [346, 280],
    [228, 100],
  ]);
  assert.deepEqual([pp.width, pp.height], [512, 512]);
  assert.deepEqual(pp.at, [
    [0, 0, 0, 255], // black background
    [255, 0, 0, 255], // the dragged nose
    [0, 0, 0, 255], // where the nose was
    [170, 255, 0, 255], // RWrist, mirrored to the left
    [0, 0, 0, 255], // where the raised wrist was before the flip
    [0, 255, 85, 255], // LWrist
    [255, 0, 0, 255], // the neck-nose limb, in the nose's colour
  ]);
  assert.ok((await page.evaluate(() => window.__logs)).includes('編集したポーズ骨格画像を適用しました (ノード 7)'));

  // Sketch: a red 20-pixel stroke, erased across, the erasing undone, applied.
  await page.evaluate(() => window.__sketch.openSketchEditor('7', 'sync-preview-img-7'));
  const sc = await box('sketch-canvas');
  const at = (x, y) => [sc.x + (x * sc.width) / 512, sc.y + (y * sc.height) / 512];
  const stroke = async (from, to) => {
    await page.mouse.move(...at(...from));
    await page.mouse.down();
    await page.mouse.move(...at(...to), { steps: 5 });
    await page.mouse.up();
  };
  await page.evaluate(() => {
    const set = (id, v, ev) => {
      const e = document.getElementById(id);
      e.value = v;
      e.dispatchEvent(new Event(ev));
    };
    set('input-sketch-brush-size', '20', 'input');
    set('input-sketch-color', '#ff0000', 'input');
  });
  assert.equal(await page.textContent('#label-sketch-brush-size'), '20px');
  const px = () =>
    page.evaluate(() =>
      window.__canvasPixels('sketch-canvas', [
        [150, 100],
        [150, 108],
        [300, 300],
      ]),
    );
  await stroke([100, 100], [200, 100]);
  assert.deepEqual(
    await px(),
    [
      [255, 0, 0, 255],
      [255, 0, 0, 255],
      [0, 0, 0, 255],
    ],
    'a 20-pixel stroke',
  );
  await page.click('#btn-sketch-tool-eraser');
  assert.deepEqual(
    await page.evaluate(() =>
      ['pen', 'eraser'].map((t) => document.getElementById(`btn-sketch-tool-${t}`).classList.contains('active')),
    ),
    [false, true],
  );
  await stroke([150, 60], [150, 140]);
  assert.deepEqual((await px())[0], [0, 0, 0, 255], 'the eraser paints the background');
  await page.click('#btn-sketch-undo');
  assert.deepEqual((await px())[0], [255, 0, 0, 255], 'undo brings the stroke back');
  await page.click('#btn-sketch-apply');
  assert.equal(await hidden('sketch-editor-modal'), true);
  const sketched = await slotPicture();
  assert.match(sketched.name, /^sketch_\d{13}\.png$/);
  const sp = await colorsOf(sketched.src, [
    [150, 100],
    [300, 300],
    [100, 100],
  ]);
  assert.deepEqual([sp.width, sp.height], [512, 512]);
  assert.deepEqual(sp.at, [
    [255, 0, 0, 255],
    [0, 0, 0, 255],
    [255, 0, 0, 255],
  ]);

  // A new editor starts with its own defaults; 25 strokes leave 19 undos, then a background fill.
  const undos = await page.evaluate(() => {
    window.__sketch.openSketchEditor('7', 'sync-preview-img-7');
    const ed = window.__sketch.currentSketchEditorInstance;
    const defaults = [ed.tool, ed.brushSize, ed.penColor, ed.bgColor];
    for (let i = 0; i < 25; i++) {
      ed.begin({ x: 10 + i * 20, y: 256 });
      ed.drawAtPos({ x: 10 + i * 20, y: 270 });
      ed.end();
    }
    const drawn = () =>
      [5, 6, 24].map((i) => window.__canvasPixels('sketch-canvas', [[10 + i * 20, 262]])[0][0] === 255);
    const seen = [drawn()];
    for (let i = 0; i < 19; i++) ed.undo();
    seen.push(drawn(), ed.undoStack.length);
    ed.undo();
    seen.push(drawn(), ed.undoStack.length);
    ed.setBgColor('#ffffff');
    ed.tool = 'eraser';
    ed.begin({ x: 400, y: 400 });
    ed.end();
    seen.push(
      window.__canvasPixels('sketch-canvas', [
        [400, 400],
        [50, 50],
      ]),
    );
    return { defaults, seen };
  });
  assert.deepEqual(undos.defaults, ['pen', 5, '#ffffff', '#000000']);
  assert.deepEqual(undos.seen, [
    [true, true, true],
    [true, false, false],
    1,
    [false, false, false],
    1,
    [
      [255, 255, 255, 255],
      [255, 255, 255, 255],
    ],
  ]);
  await page.click('#btn-close-sketch-modal');
  assert.equal(await page.evaluate(() => window.__sketch.currentSketchEditorInstance), null);
  assert.deepEqual(errors, []);
  await context.close();
});
