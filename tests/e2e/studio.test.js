// The studio in a browser, served by app.py (debug on) against the fake ComfyUI:
// the first load puts the sample pictures into the first two image slots, a tab
// switch changes the form, a saved UI state file loads back to the same form,
// and pictures are downsized before upload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startStudio } from '../support/studio-browser.js';

const FIXTURES = new URL('../../../shared/fixtures/workflows/', import.meta.url);

const EDIT = {
  10: { class_type: 'LoadImage', inputs: { image: 'a.png', upload: 'image' }, _meta: { title: '画像2' } },
  11: { class_type: 'LoadImage', inputs: { image: 'b.png', upload: 'image' }, _meta: { title: '画像1' } },
  12: { class_type: 'CLIPTextEncode', inputs: { text: 'two people', clip: ['13', 1] } },
  13: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'm.safetensors' } },
  14: { class_type: 'SaveImage', inputs: { images: ['10', 0], filename_prefix: 'x' } },
};

let studio;
before(async () => {
  studio = await startStudio({
    config: { debug: true },
    workflows: {
      '01_画像編集.json': EDIT,
      '02_画像生成.json': new URL('default.json', FIXTURES),
      '16_音楽生成.json': new URL('../../server/workflows/16_音楽生成.json', import.meta.url),
    },
  });
});
after(() => studio?.close());

const openStudio = () => studio.open();

const previewSrc = (page, id) =>
  page.evaluate((i) => document.getElementById(`sync-preview-img-${i}`)?.getAttribute('src') || '', id);

test('first load, tab switch, state file round trip', async () => {
  const { context, page, errors } = await openStudio();
  await page.waitForFunction(
    () =>
      document
        .getElementById('console-output')
        .textContent.includes('ワークフロー 01_画像編集.json のロードと復元が完了しました。'),
    null,
    { timeout: 30000 },
  );

  // The sample pictures go into the first two slots in slot order (画像1 = node 11 first).
  assert.ok((await previewSrc(page, 11)).startsWith('data:image/png'));
  assert.ok((await previewSrc(page, 10)).startsWith('data:image/png'));
  assert.ok(await page.locator('#btn-clear-sync-img-11').isVisible());
  assert.ok(await page.locator('#sidebar').isVisible(), 'debug shows the side panel');
  assert.deepEqual(await page.locator('#mode-tab-container .tab-btn').allTextContents(), [
    '画像編集',
    '画像生成',
    '🎵 音楽生成',
  ]);

  // Another tab: the converted editor workflow gives a text-to-image form.
  await page.locator('#mode-tab-container .tab-btn', { hasText: '画像生成' }).click();
  await page.locator('#sync-prompt-text-6').waitFor();
  assert.ok(await page.locator('#sync-images-section').isHidden());
  assert.equal(await page.locator('#sync-param-5\\.width').inputValue(), '512');

  // Back to the first tab: the samples were applied once in the page's life.
  await page.locator('#mode-tab-container .tab-btn', { hasText: '画像編集' }).click();
  await page.locator('#sync-upload-box-11').waitFor();
  await page.waitForFunction(
    () => document.getElementById('console-output').textContent.split('ロードと復元が完了しました').length > 3,
  );
  assert.equal(await previewSrc(page, 11), '');

  // Save the state with edits, change the form, load the state back.
  await page.locator('#sync-prompt-text-12').fill('edited in the browser');
  await page.locator('#input-sync-seed').fill('777');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#btn-save-current-workflow').click(),
  ]);
  assert.match(download.suggestedFilename(), /^workflow_state_\d{8}_\d{6}\.json$/);
  const saved = path.join(studio.home, 'state.json');
  await download.saveAs(saved);
  const record = JSON.parse(fs.readFileSync(saved, 'utf8'));
  assert.equal(record.type, 'comfyui_control_state');
  assert.equal(record.prompts[12], 'edited in the browser');

  await page.locator('#mode-tab-container .tab-btn', { hasText: '画像生成' }).click();
  await page.locator('#sync-prompt-text-6').waitFor();
  await page.locator('#input-saved-workflow-file').setInputFiles(saved);
  await page.locator('#sync-prompt-text-12').waitFor();
  assert.equal(await page.locator('#sync-prompt-text-12').inputValue(), 'edited in the browser');
  assert.equal(await page.locator('#input-sync-seed').inputValue(), '777');
  assert.equal(await page.locator('#sync-upload-box-10').count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the music tab shows the music form with its badge', async () => {
  const { context, page, errors } = await openStudio();
  await page.waitForFunction(() => document.getElementById('console-output').textContent.includes('準備完了。'), null, {
    timeout: 30000,
  });
  await page.locator('#mode-tab-container .tab-btn', { hasText: '音楽生成' }).click();
  await page.waitForFunction(() =>
    document
      .getElementById('console-output')
      .textContent.includes('ワークフロー 16_音楽生成.json のロードと復元が完了しました。'),
  );
  const tab = page.locator('#mode-tab-container .tab-btn.active');
  assert.equal(await tab.textContent(), '🎵 音楽生成');
  assert.match(await page.locator('#sync-prompt-text-2').inputValue(), /^acoustic guitar/);
  // The song length is a field of its own, not the video length and its 30 s bound.
  const length = page.locator('#sync-param-10\\.value');
  assert.equal(await length.inputValue(), '30');
  assert.ok(await page.locator('.sync-param-duration label', { hasText: '曲の長さ (秒)' }).isVisible());
  assert.equal(await page.getByText('動画長 (秒)').count(), 0);
  await length.fill('60');
  await length.dispatchEvent('change');
  assert.equal(await length.inputValue(), '60');
  await page.waitForFunction(() =>
    document.getElementById('console-output').textContent.includes('曲の長さを 60 秒に設定しました。'),
  );
  assert.ok(await page.locator('#sync-images-section').isHidden());
  assert.ok(await page.locator('#btn-snapshot-generate').isHidden());
  const badge = await page.locator('#panel-model-badge').evaluate((b) => ({
    text: b.textContent,
    cls: b.className,
    mark: getComputedStyle(b, '::before').content,
    colour: getComputedStyle(b).color,
  }));
  assert.deepEqual(badge, {
    text: 'Flux.2 Klein',
    cls: 'panel-model-badge model-flux2',
    mark: '"⚡"',
    colour: 'rgb(55, 48, 163)',
  });
  // The download overlay sits in the preview, hidden until a download runs.
  assert.equal(await page.locator('#preview-viewport > #download-progress-overlay.hidden').count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('pictures are downsized before upload', async () => {
  const { context, page } = await openStudio();
  await page.waitForFunction(() => document.getElementById('console-output').textContent.includes('準備完了。'), null, {
    timeout: 30000,
  });
  const results = await page.evaluate(async () => {
    const { resizeImageFile } = (await import('/app.js')).stateFileUi;
    const make = async (w, h, type, name) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      c.getContext('2d').fillRect(0, 0, w / 2, h / 2);
      const blob = await new Promise((r) => c.toBlob(r, type));
      return new File([blob], name, { type });
    };
    const describe = async (f) => {
      const b = await createImageBitmap(f);
      return { name: f.name, type: f.type, width: b.width, height: b.height };
    };
    const jpeg = await make(4096, 3072, 'image/jpeg', 'big.jpg');
    const webp = await make(2048, 2048, 'image/webp', 'square.webp');
    const png = await make(800, 600, 'image/png', 'small.png');
    const out = [];
    for (const f of [jpeg, webp, png]) {
      const r = await resizeImageFile(f);
      out.push({ ...(await describe(r)), same: r === f });
    }
    return out;
  });
  assert.deepEqual(results, [
    { name: 'big.jpg', type: 'image/jpeg', width: 1024, height: 768, same: false },
    { name: 'square.webp', type: 'image/png', width: 1024, height: 1024, same: false },
    { name: 'small.png', type: 'image/png', width: 800, height: 600, same: true },
  ]);
  await context.close();
});
