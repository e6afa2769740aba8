import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';
import { readFixture, readObjectInfo } from '../support/studio-fixtures.js';
import { detectModeFromWorkflow } from '../../public/js/studio/catalogue.js';

let p;
before(async () => {
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
});

const slotIds = () =>
  [...p.document.querySelectorAll('[id^="sync-upload-box-"]')].map((e) => e.id.slice('sync-upload-box-'.length));
const promptIds = () =>
  [...p.document.querySelectorAll('[id^="sync-prompt-text-"]')].map((e) => e.id.slice('sync-prompt-text-'.length));

function loadFixture(name) {
  const ui = readFixture(name);
  const api = p.conversion.convertUiWorkflowToApiFormat(ui, readObjectInfo());
  loadGraph(p, api, detectModeFromWorkflow(ui));
  return api;
}

test('forms of the real workflows', () => {
  loadFixture('default.json');
  assert.deepEqual(slotIds(), []);
  assert.deepEqual(promptIds(), ['6']);
  assert.ok(p.isHidden('sync-images-section'));
  assert.equal(p.studio.syncPromptsData[7], 'text, watermark');
  assert.ok(p.byId('sync-param-5.width'));
  assert.equal(p.byId('sync-param-5.width').value, '512');

  loadFixture('image_qwen_image_edit_2509.json');
  assert.equal(p.studio.activeMode, 'multi');
  assert.deepEqual(slotIds(), ['78']);
  assert.deepEqual(promptIds(), ['111']);
  assert.ok(!p.isHidden('sync-batch-section'));
  assert.ok(!p.isHidden('batch-target-wrapper'));

  const wan = loadFixture('03_video_wan2_2_14B_i2v_subgraphed.json');
  assert.equal(p.studio.activeMode, 'movie');
  assert.deepEqual(slotIds(), ['97']);
  const [pid] = promptIds();
  assert.equal(wan[pid].class_type, 'CLIPTextEncode');
  assert.ok(p.byId(`sync-prompt-text-${pid}`).value.startsWith('A felt-style little eagle'));
  assert.equal(p.byId('select-batch-media-slot').options.length, 17);
  assert.equal(p.byId('size-mode-selector-wrapper'), null);

  loadFixture('05_audio_ace_step_1_t2a_song_subgraphed.json');
  assert.deepEqual(slotIds(), []);
  assert.deepEqual(promptIds(), []);
  assert.ok(p.isHidden('sync-prompts-section'));
  assert.ok(p.isHidden('prompt-panel-resizer'));
});

test('empty graph hides every section and shows the placeholder', () => {
  loadGraph(p, { 1: { class_type: 'Nothing', inputs: { x: ['2', 0] } } });
  for (const id of [
    'sync-images-section',
    'sync-prompts-section',
    'sync-params-section',
    'sync-seed-section',
    'sync-batch-section',
  ]) {
    assert.ok(p.isHidden(id), id);
  }
  assert.ok(!p.isHidden('sync-panel-placeholder'));
});

test('slots: multi-mode titles, order, batch targets, untrusted titles stay text', () => {
  const g = {
    1: { class_type: 'LoadImage', inputs: { image: 'a' }, _meta: { title: 'Load Image 2' } },
    2: { class_type: 'LoadImage', inputs: { image: 'b' }, _meta: { title: '画像1' } },
    3: { class_type: 'LoadImage', inputs: { image: 'c' }, _meta: { title: '画像を読み込む' } },
    4: { class_type: 'LoadImage', inputs: { image: 'd' }, _meta: { title: '<img src=x onerror=alert()> 3' } },
    10: { class_type: 'LoadImage', inputs: { image: 'e' } },
    11: { class_type: 'SaveImage', inputs: { images: ['1', 0] } },
  };
  loadGraph(p, g, 'multi');
  assert.deepEqual(slotIds(), ['2', '1', '4', '3', '10']);
  const labels = [...p.document.querySelectorAll('#sync-images-container .form-group label')].map((l) => l.textContent);
  assert.equal(labels[3], '画像（クリック：ファイル読込、マウスホイール：サイズ変更）');
  assert.equal(labels[2], '<img src=x onerror=alert()> 3');
  assert.equal(p.document.querySelectorAll('#sync-images-container img[src="x"]').length, 0);
  assert.deepEqual(
    [1, 2, 3, 4].map((i) => p.byId(`batch-target-img${i}`).value),
    ['2', '1', '4', '3'],
  );
});

test('prompt box: typing, translate with undo, clear', async () => {
  loadGraph(p, {
    1: { class_type: 'CLIPTextEncode', inputs: { text: 'こんにちは' } },
    2: { class_type: 'SaveImage', inputs: { images: ['1', 0] } },
  });
  const ta = p.byId('sync-prompt-text-1');
  ta.value = '猫';
  ta.dispatchEvent(new p.window.Event('input'));
  assert.equal(p.studio.syncPromptsData[1], '猫');
  const saved = p.hooks.translatePromptWithLLM;
  p.hooks.translatePromptWithLLM = async (t) => (t === '猫' ? 'cat' : t);
  p.byId('btn-translate-en-1').click();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(ta.value, 'cat');
  assert.equal(p.studio.syncPromptsData[1], 'cat');
  assert.ok(p.logs.includes('[翻訳完了] 英語に翻訳しました:\n  "猫" → "cat"'));
  p.byId('btn-undo-magic-1').click();
  assert.equal(ta.value, '猫');
  p.hooks.translatePromptWithLLM = saved;
});

test('prompt box: unchanged and failed translation, enhancement, clear', async () => {
  loadGraph(p, {
    1: { class_type: 'CLIPTextEncode', inputs: { text: '猫' }, _meta: { title: 'Pos' } },
    2: { class_type: 'SaveImage', inputs: { images: ['1', 0] } },
  });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  const ta = p.byId('sync-prompt-text-1');
  const [t, m, u] = ['btn-translate-en-1', 'btn-magic-1', 'btn-undo-magic-1'].map((id) => p.byId(id));
  const saved = { tr: p.hooks.translatePromptWithLLM, en: p.hooks.enhancePromptWithLLM };
  const content = t.innerHTML;
  for (const [fn, line] of [
    [async (x) => x, '[翻訳注意] 翻訳結果が入力値と同じか空でした'],
    [
      async () => {
        throw new Error('down');
      },
      '[翻訳失敗] 翻訳に失敗しました: down',
    ],
  ]) {
    p.hooks.translatePromptWithLLM = fn;
    t.click();
    await tick();
    assert.equal(p.logs.at(-1), line);
    assert.equal(ta.value, '猫');
    assert.ok(!t.disabled && t.innerHTML === content);
  }
  p.hooks.enhancePromptWithLLM = async () => 'a cat';
  m.click();
  assert.ok(m.classList.contains('loading') && !m.disabled);
  await tick();
  assert.equal(ta.value, 'a cat');
  assert.equal(p.logs.at(-1), '✨ プロンプトを詳細な英語表現に改善しました。');
  assert.ok(!m.classList.contains('loading') && !p.isHidden(u.id));
  p.hooks.enhancePromptWithLLM = async () => {
    throw new Error('x');
  };
  m.click();
  await tick();
  assert.equal(p.logs.at(-1), '[プロンプト拡張エラー] ⚠️ 拡張処理に失敗しました: x');
  assert.equal(ta.value, 'a cat');
  [...ta.parentElement.querySelectorAll('button')].at(-1).click();
  assert.equal(ta.value, '');
  assert.equal(p.studio.syncPromptsData[1], '');
  assert.ok(p.isHidden(u.id));
  assert.equal(p.logs.at(-1), 'プロンプト（Pos）をクリアしました。');
  const before = p.alerts.length;
  m.click();
  assert.equal(p.alerts[before], 'プロンプトを入力してください。');
  p.hooks.translatePromptWithLLM = saved.tr;
  p.hooks.enhancePromptWithLLM = saved.en;
});

test('parameter fields: size snapping, megapixels drive all, aspect ratio group order and hint', () => {
  const g = {
    1: { class_type: 'EmptyLatentImage', inputs: { width: 1000, height: 512, batch_size: 1 } },
    2: { class_type: 'ImageScaleToTotalPixels', inputs: { megapixels: 0.72 } },
    3: { class_type: 'ImageScaleToTotalPixels', inputs: { megapixels: 1 } },
    4: { class_type: 'ResolutionSelector', inputs: { aspect_ratio: '5:4', megapixels: 2 } },
    5: { class_type: 'PrimitiveFloat', inputs: { value: 60 }, _meta: { title: 'Duration' } },
  };
  loadGraph(p, g, 'single');
  const w = p.byId('sync-param-1.width');
  assert.equal(w.value, '992');
  assert.equal(p.studio.syncNumericParams['1.width'], 992);
  w.value = '40';
  w.dispatchEvent(new p.window.Event('change'));
  assert.equal(w.value, '64');
  assert.ok(p.logs.includes('⚠️ 横サイズは32の倍数である必要があるため、40 から 64 に自動調整しました。'));
  const mp = p.byId('sync-param-2.megapixels');
  assert.equal(mp.step, '0.1');
  assert.equal(p.byId('sync-param-3.megapixels'), null);
  mp.value = '1.5';
  mp.dispatchEvent(new p.window.Event('input'));
  assert.deepEqual(
    [
      p.studio.syncNumericParams['2.megapixels'],
      p.studio.syncNumericParams['3.megapixels'],
      p.studio.syncNumericParams['4.megapixels'],
    ],
    [1.5, 1.5, 1.5],
  );
  const sel = p.byId('sync-param-str-4.aspect_ratio');
  assert.equal(sel.options[0].value, '5:4');
  assert.equal(sel.value, '5:4');
  assert.equal(p.byId('sync-aspect-ratio-hint').textContent, '1248px × 1248px');
  const titles = [...p.document.querySelectorAll('.sync-param-node-title')].map((t) => t.textContent);
  assert.deepEqual(titles, ['EmptyLatentImage (ID: 1)', '最大画素数', 'アスペクト比設定', '動画長設定']);
  assert.ok(p.byId('size-mode-selector-wrapper'));
  const d = p.byId('sync-param-5.value');
  assert.equal(d.value, '60');
  d.value = '45';
  d.dispatchEvent(new p.window.Event('change'));
  assert.equal(p.studio.syncNumericParams['5.value'], 30);
});

test('duration group stands right before the steps group; no size toggle in text_to_image', () => {
  loadGraph(
    p,
    {
      1: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512 } },
      2: { class_type: 'PrimitiveInt', inputs: { value: 4 }, _meta: { title: 'Lightning Steps' } },
      3: { class_type: 'PrimitiveFloat', inputs: { value: 5 }, _meta: { title: '動画の秒数' } },
    },
    'text_to_image',
  );
  const titles = [...p.document.querySelectorAll('.sync-param-node-title')].map((t) => t.textContent);
  assert.deepEqual(titles, ['EmptyLatentImage (ID: 1)', '動画長設定', '生成ステップ数']);
  assert.equal(p.byId('size-mode-selector-wrapper'), null);
});

test("the delivered music workflow's song length is its own field, not a video length", async () => {
  const fs = await import('node:fs');
  const graph = JSON.parse(
    fs.readFileSync(new URL('../../server/workflows/16_音楽生成.json', import.meta.url), 'utf8'),
  );
  loadGraph(p, graph, 'audio');
  const titles = [...p.document.querySelectorAll('.sync-param-node-title')].map((t) => t.textContent);
  assert.deepEqual(titles, ['曲の長さ設定']);
  const field = p.byId('sync-param-10.value');
  assert.equal(field.closest('.sync-param-item').querySelector('label').textContent, '曲の長さ (秒)');
  assert.equal(p.document.body.textContent.includes('動画長 (秒)'), false);
  // [typed, kept]
  const cases = [
    ['60', 60],
    ['180', 180],
    ['500', 240],
    ['0', 1],
  ];
  for (const [typed, kept] of cases) {
    p.logs.length = 0;
    field.value = typed;
    field.dispatchEvent(new p.window.Event('change'));
    assert.equal(p.studio.syncNumericParams['10.value'], kept, typed);
    assert.equal(field.value, String(kept), typed);
    assert.deepEqual(p.logs, [`曲の長さを ${kept} 秒に設定しました。`], typed);
  }
});

test('size toggle disables the size fields in auto mode', () => {
  p.studio.activeWorkflowFilename = 'edit.json';
  loadGraph(p, { 1: { class_type: 'ImageScale', inputs: { width: 512, height: 512 } } }, 'single');
  const box = p.byId('sync-size-mode');
  box.checked = true;
  box.dispatchEvent(new p.window.Event('change'));
  assert.equal(p.studio.sizeMode, 'auto');
  assert.ok(p.byId('sync-param-1.width').disabled);
  assert.ok(p.byId('sync-param-1.width').closest('.sync-param-item').classList.contains('disabled-param'));
  box.checked = false;
  box.dispatchEvent(new p.window.Event('change'));
  assert.ok(!p.byId('sync-param-1.width').disabled);
});

test('a form build applies the size mode to every size group, each with its own toggle', () => {
  p.studio.activeWorkflowFilename = 'edit.json';
  p.studio.sizeMode = 'auto';
  const twoSizes = {
    1: { class_type: 'ImageScale', inputs: { width: 512, height: 512 } },
    2: { class_type: 'EmptyLatentImage', inputs: { width: 768, height: 768 } },
  };
  const sizeFields = () =>
    [...p.document.querySelectorAll('#sync-params-container input[type="number"]')].filter((f) =>
      /\.(width|height)$/.test(f.id),
    );
  const toggles = () => [...p.document.querySelectorAll('.size-mode-selector input[type="checkbox"]')];
  loadGraph(p, twoSizes, 'single');
  assert.deepEqual(
    toggles().map((t) => [t.id, t.checked]),
    [
      ['sync-size-mode', true],
      ['sync-size-mode-2', true],
    ],
  );
  const ids = [...p.document.querySelectorAll('[id]')].map((e) => e.id);
  assert.equal(new Set(ids).size, ids.length, 'no id twice');
  assert.equal(sizeFields().length, 4);
  for (const f of sizeFields()) {
    assert.ok(f.disabled, f.id);
    assert.ok(f.closest('.sync-param-item').classList.contains('disabled-param'), f.id);
  }
  // Either toggle switches the one size mode, and every group follows.
  const second = p.byId('sync-size-mode-2');
  second.checked = false;
  second.dispatchEvent(new p.window.Event('change'));
  assert.equal(p.studio.sizeMode, 'custom');
  assert.deepEqual(
    toggles().map((t) => t.checked),
    [false, false],
  );
  for (const f of sizeFields()) assert.ok(!f.disabled, f.id);
  // In modes without automatic size the fields stay editable whatever the mode says.
  p.studio.sizeMode = 'auto';
  for (const mode of ['text_to_image', 'movie']) {
    loadGraph(p, twoSizes, mode);
    assert.deepEqual(toggles(), [], mode);
    for (const f of sizeFields()) assert.ok(!f.disabled, `${mode} ${f.id}`);
  }
  p.studio.sizeMode = 'custom';
});

test('reference panel: badges, file checks, sound tracks', async () => {
  globalThis.URL.createObjectURL = () => 'blob:x';
  loadGraph(p, { 1: { class_type: 'MiniMaxH3ReferenceToVideo', inputs: {} } }, 'movie');
  assert.ok(p.byId('sync-ref-media-section'));
  const drop = (boxId, file) => {
    const ev = new p.window.Event('drop', { bubbles: true, cancelable: true });
    ev.dataTransfer = { files: [file] };
    p.byId(boxId).dispatchEvent(ev);
  };
  const F = p.window.File;
  drop('box-ref-img-0', new F(['a'], 'a.png', { type: 'image/png' }));
  drop('box-ref-img-1', new F(['a'], 'b.png', { type: 'image/png' }));
  drop('box-ref-img-2', new F(['a'], 'c.png', { type: 'image/png' }));
  assert.equal(p.byId('badge-ref-images').textContent, '3/9');
  p.byId('btn-clear-ref-img-1').click();
  assert.equal(p.byId('badge-ref-images').textContent, '2/9');
  drop('box-ref-vid-0', new F(['v'], 'clip.mkv', { type: '' }));
  assert.equal(p.studio.syncRefMedia.videos[0].name, 'clip.mkv');
  const before = p.alerts.length;
  drop('box-ref-vid-1', new F(['v'], 'x.png', { type: 'image/png' }));
  assert.equal(p.alerts[before], '動画ファイルを選択してください。(対応形式: MP4, WebM, MOV, MKV など)');
  drop('box-ref-aud-0', new F(['v'], 'v.mp4', { type: 'video/mp4' }));
  assert.equal(p.studio.syncRefMedia.audios[0].name, 'v.mp4');
  const custom = p.document.querySelector('input[name="ref-vid-aud-mode-0"][value="custom"]');
  custom.checked = true;
  custom.dispatchEvent(new p.window.Event('change'));
  drop('box-ref-vid-aud-0', new F(['s'], 's.wav', { type: 'audio/wav' }));
  assert.equal(p.studio.syncRefMedia.videoAudios[0].name, 's.wav');
  assert.equal(p.byId('badge-ref-videos').textContent, '1/4');
  const auto = p.document.querySelector('input[name="ref-vid-aud-mode-0"][value="auto"]');
  auto.checked = true;
  auto.dispatchEvent(new p.window.Event('change'));
  assert.equal(p.studio.syncRefMedia.videoAudios[0], null);
  loadGraph(p, { 1: { class_type: 'X', inputs: {} } });
  assert.equal(p.byId('sync-ref-media-section'), null);
  assert.equal(p.studio.syncRefMedia.images.filter(Boolean).length, 0);
});

test('image box drop: images by type or name, others refused', () => {
  loadGraph(p, { 1: { class_type: 'LoadImage', inputs: { image: 'a' } } });
  const box = p.byId('sync-upload-box-1');
  const drop = (file) => {
    const ev = new p.window.Event('drop', { bubbles: true, cancelable: true });
    ev.dataTransfer = { files: [file] };
    box.dispatchEvent(ev);
  };
  drop(new p.window.File(['x'], 'pic.webp', { type: '' }));
  assert.equal(p.studio.syncImagesData[1].name, 'pic.webp');
  const before = p.alerts.length;
  drop(new p.window.File(['x'], 'notes.txt', { type: 'text/plain' }));
  assert.equal(p.alerts[before], '画像ファイルを選択してください。');
});

test('the wheel over one slot resizes every slot, within 80 to 800 px', () => {
  loadGraph(p, { 1: { class_type: 'LoadImage', inputs: {} }, 2: { class_type: 'LoadImage', inputs: {} } });
  const [a, b] = [p.byId('sync-upload-box-1'), p.byId('sync-upload-box-2')];
  const wheel = (box, deltaY, height) => {
    box.getBoundingClientRect = () => ({ height });
    box.dispatchEvent(new p.window.WheelEvent('wheel', { deltaY, cancelable: true }));
  };
  wheel(a, -100, 200);
  assert.deepEqual([a.style.height, b.style.height, b.style.minHeight], ['230px', '230px', '230px']);
  wheel(b, -100, 800);
  assert.equal(a.style.height, '800px');
  wheel(b, 100, 90);
  assert.equal(a.style.height, '80px');
});
