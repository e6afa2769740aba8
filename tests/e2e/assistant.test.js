// The prompt assistant dock in a browser, served by app.py against the fake
// ComfyUI: an image preset written into the prompt box and saved back through
// the editor, and a video genre scenario built into the prompt box.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startStudio, waitLog } from '../support/studio-browser.js';

const PUBLIC = new URL('../../public/', import.meta.url);
const presetsJp = JSON.parse(fs.readFileSync(new URL('presets_jp.json', PUBLIC), 'utf8'));
const BACKLIGHT = 'Strong backlight from behind, dramatic rim light outline around subject, golden silhouette';

const EDIT = {
  10: { class_type: 'LoadImage', inputs: { image: 'a.png', upload: 'image' }, _meta: { title: '画像1' } },
  12: { class_type: 'CLIPTextEncode', inputs: { text: 'a person', clip: ['13', 1] } },
  13: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'm.safetensors' } },
  14: { class_type: 'SaveImage', inputs: { images: ['10', 0], filename_prefix: 'x' } },
};
const VIDEO = {
  1: { class_type: 'CLIPTextEncode', inputs: { text: 'a dog runs', clip: ['3', 1] } },
  2: { class_type: 'EmptyHunyuanLatentVideo', inputs: { width: 640, height: 480, length: 49, batch_size: 1 } },
  3: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'v.safetensors' } },
  4: { class_type: 'SaveVideo', inputs: { video: ['2', 0], filename_prefix: 'v' } },
};

let studio;
before(async () => {
  studio = await startStudio({ workflows: { '01_画像編集.json': EDIT, '05_動画生成.json': VIDEO } });
});
after(() => studio?.close());

const savedPresets = (name) => path.join(studio.home, '.kq7-studio', 'presets', name);

test('an image preset goes into the prompt box; the editor saves the set it shows', async () => {
  const { context, page, errors } = await studio.open();
  await waitLog(page, '機能プリセット (presets_jp.json) を読み込みました。');
  await page.locator('#preset-mode-tab-container .preset-mode-tab-btn', { hasText: '1枚' }).click();
  await page.locator('#preset-categories-container .preset-cat-btn', { hasText: 'アニメ化' }).click();
  const anime = presetsJp.single.find((c) => c.id === 'anime').options[0].prompt;
  const box = page.locator('#sync-prompt-text-12');
  assert.equal(await box.inputValue(), anime);
  await page.locator('#preset-extra-conditions-container .preset-opt-btn', { hasText: '逆光' }).click();
  assert.equal(await box.inputValue(), `${anime}, ${BACKLIGHT}`);
  assert.equal(await page.locator('#sync-images-hint').textContent(), '※画像1のみ使用します');

  // The editor opens on the dock's sub-mode; a renamed category is saved as the Japanese set.
  await page.locator('#btn-open-preset-manager').click();
  assert.equal(await page.locator('.preset-mgr-tab-btn.active').textContent(), '✂️ 1枚編集');
  await page.locator('#preset-mgr-cat-list .preset-mgr-item', { hasText: 'アニメ化' }).click();
  await page.locator('#input-preset-cat-name').fill('アニメ化 <改>');
  await page.locator('#btn-preset-mgr-save').click();
  await page.locator('#preset-manager-modal').waitFor({ state: 'hidden' });
  const saved = JSON.parse(fs.readFileSync(savedPresets('presets_jp.json'), 'utf8'));
  assert.equal(saved.single.find((c) => c.id === 'anime').name, 'アニメ化 <改>');
  assert.deepEqual(saved.multi, saved.multi_2);
  assert.ok(!fs.existsSync(savedPresets('presets_en.json')));
  assert.equal(await page.locator('#preset-categories-container .preset-cat-btn', { hasText: '<改>' }).count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a video genre scenario is built into the prompt box and edited through the wizard', async () => {
  const { context, page, errors } = await studio.open({ tab: { label: '動画生成', file: '05_動画生成.json' } });
  await page.locator('#sync-prompt-wizard-section').waitFor();
  assert.ok(await page.locator('#sync-preset-section').isHidden());
  await page.locator('#movie-preset-mode-tab-container [data-movie-mode="i2v_1"]').click();
  const box = page.locator('#sync-prompt-text-1');
  await page.waitForFunction(() =>
    document.getElementById('sync-prompt-text-1').value.includes('@Image 1 (<Picture 1>) defines'),
  );
  const first = await box.inputValue();
  assert.match(first, /s：/);
  assert.equal(
    await page.locator('#genre-preset-buttons-container .genre-preset-btn.active').textContent(),
    '<Picture 1>の続き・動き開始',
  );

  // A new theme and a chip, then the apply button writes the composed text.
  await page.locator('.wiz-step-btn[data-step="step1"]').click();
  await page.locator('#prompt-wizard-container textarea').first().fill('赤い傘の少女');
  await page.locator('#prompt-wizard-container input[type="text"]').first().fill('雨の商店街');
  await page.locator('.wiz-step-btn[data-step="step2"]').click();
  await page.locator('.wiz-chips summary').first().click();
  await page.locator('.wiz-chip', { hasText: 'ズームイン' }).first().click();
  assert.match(await page.locator('.wiz-ts-action[data-idx="0"]').inputValue(), /、ズームイン$/);
  assert.ok(await page.locator('#wiz-header-apply-btn').evaluate((b) => b.classList.contains('success')));
  await page.locator('#wiz-header-apply-btn').click();
  const written = await box.inputValue();
  assert.ok(written.startsWith('赤い傘の少女、雨の商店街にて。'), written);
  assert.match(written, /、ズームイン/);
  assert.equal(await page.locator('#wiz-header-apply-btn').textContent(), '✅ 反映しました！');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('lanternhall_prompt_wizard_data')));
  assert.equal(stored.subject, '赤い傘の少女');
  assert.deepEqual(errors, []);
  await context.close();
});
