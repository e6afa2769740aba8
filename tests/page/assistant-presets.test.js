// Image presets of the assistant dock and the slot guide.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setupStudioPage } from '../support/studio-page.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';

const presetFile = (lang) =>
  JSON.parse(fs.readFileSync(new URL(`../../public/presets_${lang}.json`, import.meta.url), 'utf8'));
const BACKLIGHT = 'Strong backlight from behind, dramatic rim light outline around subject, golden silhouette';
const OIL = 'Classic oil painting style, rich impasto texture, dramatic light contrast, artistic masterpiece';

let p;
let presets;
let S;
let refPanel;
before(async () => {
  installFetch((call) => jsonResponse(presetFile(call.url.includes('_en') ? 'en' : 'jp')));
  p = await setupStudioPage();
  presets = await import('../../public/js/assistant/imagePresets.js');
  S = (await import('../../public/js/assistant/presetState.js')).presetState;
  refPanel = await import('../../public/js/studio/refPanel.js');
  presets.initPresetModeTabs();
});

// Two prompt boxes, four image slots and the reference cards.
function buildForm() {
  const prompts = p.byId('sync-prompts-container');
  prompts.replaceChildren();
  for (const id of ['5', '9']) {
    const ta = p.document.createElement('textarea');
    ta.id = `sync-prompt-text-${id}`;
    ta.value = 'typed by the user';
    prompts.append(ta);
  }
  const grid = p.byId('sync-images-container');
  grid.replaceChildren();
  for (let i = 0; i < 4; i++) {
    const g = p.document.createElement('div');
    g.className = 'form-group';
    g.append(p.document.createElement('label'));
    grid.append(g);
  }
  p.byId('sync-ref-media-section')?.remove();
  p.document.body.append(refPanel.buildRefPanel());
  p.studio.syncPromptsData = {};
  p.studio.activeMode = 'single';
  p.studio.loadedSyncWorkflow = { 1: { class_type: 'LoadImage', inputs: {} } };
  p.byId('sync-panel').classList.remove('collapsed');
}

beforeEach(() => {
  buildForm();
  Object.assign(S, {
    activePresetSubMode: 'multi_3_4',
    activePresetCategory: null,
    activePresetOptionLabel: null,
    activeExtraShootingPrompt: null,
    activeExtraLightingPrompt: null,
    activeMovieSubMode: 'i2v_multi',
    activeGenreOptionId: null,
  });
});

const boxes = () => ['5', '9'].map((id) => p.byId(`sync-prompt-text-${id}`).value);
const activeTexts = (sel) => [...p.document.querySelectorAll(`${sel}.active`)].map((b) => b.textContent);
const click = (sel, text) => [...p.document.querySelectorAll(sel)].find((b) => b.textContent.includes(text)).click();

const END = '※画像1（終了フレーム / ラストシーン）へ着地・収束する動画を作成します';
// [studio mode, image sub-mode, movie sub-mode, genre option, dock closed, used slots, hint]
const GUIDE = [
  ['single', 'text_to_image', 'i2v_multi', null, false, 0, '※新規生成のため参照画像は使用しません'],
  ['single', 'single', 'i2v_multi', null, false, 1, '※画像1のみ使用します'],
  ['single', 'multi_2', 'i2v_multi', null, false, 2, '※画像1と2を使用します'],
  ['single', 'multi_3_4', 'i2v_multi', null, false, 4, '※画像1〜4を組み合わせて使用します'],
  ['single', 'something_else', 't2v', null, false, 1, ''],
  ['movie', 'single', 't2v', null, false, 0, '※テキストから動画を新規生成するため参照画像は使用しません'],
  ['movie', 'single', 'i2v_1', 'i2v_1_continuation', false, 1, '※画像1（元画像・開始フレーム）を元に動画化します'],
  ['movie', 'single', 'i2v_1', 'i2v_1_reverse_continuation', false, 1, END],
  ['movie', 'single', 'i2v_2', null, false, 2, '※画像1（開始）から画像2（終了）への変化を動画化します'],
  ['movie', 'single', 'i2v_multi', null, false, 9, '※マルチ参照: 画像最大9枚、音声4つ、動画4つの入力が可能です'],
  ['single', 'single', 't2v', null, true, 4, '※画像1〜4を組み合わせて使用します'],
  ['movie', 'single', 't2v', null, true, 9, '※マルチ参照: 画像最大9枚、音声4つ、動画4つの入力が可能です'],
];

test('slot guide: used slots, hint and tag labels per sub-mode, closed dock included', () => {
  for (const [mode, image, movie, option, closed, used, hint] of GUIDE) {
    buildForm();
    const where = `${mode}/${image}/${movie}/${option}/${closed ? 'closed' : 'open'}`;
    p.studio.activeMode = mode;
    Object.assign(S, { activePresetSubMode: image, activeMovieSubMode: movie, activeGenreOptionId: option });
    p.byId('sync-panel').classList.toggle('collapsed', closed);
    const refHintBefore = p.document.querySelector('.ref-media-hint').textContent;
    presets.updateImageSlotGuideLabels();

    assert.equal(p.byId('sync-images-hint').textContent, hint, where);
    const groups = [...p.document.querySelectorAll('#sync-images-container .form-group')];
    assert.deepEqual(
      groups.map((g) => [
        g.querySelector('label').textContent,
        g.classList.contains('slot-active'),
        g.classList.contains('slot-inactive'),
      ]),
      groups.map((_, i) => [`画像${i + 1}`, i < used, i >= used]),
      where,
    );
    const cards = [...p.document.querySelectorAll('.ref-image-card')];
    assert.equal(cards.length, 9);
    cards.forEach((card, i) => {
      const label = card.querySelector('.ref-media-label');
      assert.equal(card.classList.contains('slot-active'), i < used, `${where} card ${i}`);
      assert.equal(card.classList.contains('slot-inactive'), i >= used, `${where} card ${i}`);
      assert.equal(label.textContent, `🖼️ <Picture ${i + 1}>`);
      assert.equal(label.dataset.tag, `<Picture ${i + 1}>`);
      assert.ok(label.classList.contains('ref-tag-clickable'));
      assert.equal(label.title, 'クリックでプロンプトのカーソル位置にタグを挿入');
      assert.equal(label.children.length, 0, 'the tag stays text');
    });
    for (const [sel, icon, tag] of [
      ['.ref-video-card', '📹', 'Video'],
      ['.ref-audio-card', '🎵', 'Audio'],
    ]) {
      const labels = [...p.document.querySelectorAll(sel)].map((c) => [
        c.classList.contains('slot-active'),
        c.querySelector('.ref-media-label').textContent,
        c.querySelector('.ref-media-label').dataset.tag,
      ]);
      assert.deepEqual(
        labels,
        [1, 2, 3, 4].map((n) => [true, `${icon} <${tag} ${n}>`, `<${tag} ${n}>`]),
        where,
      );
    }
    const refHint = p.document.querySelector('.ref-media-hint');
    if (hint) {
      assert.equal(refHint.querySelector('strong').textContent, hint, where);
      assert.ok(refHint.querySelector('br'));
      assert.match(refHint.textContent, /<Picture 1>〜<Picture 9> や <Video 1>〜<Video 4>、<Audio 1>〜<Audio 4>/);
      assert.equal(refHint.querySelector('picture'), null);
    } else {
      assert.equal(refHint.textContent, refHintBefore, where);
    }
  }
});

test('first render marks the "none" choices and writes nothing; choices rewrite every prompt box', async () => {
  S.activePresetSubMode = 'single';
  await presets.fetchPresets();
  assert.deepEqual(boxes(), ['typed by the user', 'typed by the user']);
  assert.deepEqual(activeTexts('#preset-categories-container .preset-cat-btn'), ['指定なし']);
  assert.deepEqual(activeTexts('#preset-extra-conditions-container .preset-opt-btn'), ['指定なし', '指定なし']);
  assert.ok(!p.isHidden('sync-preset-section'));

  const anime = presetFile('jp').single.find((c) => c.id === 'anime').options[0].prompt;
  click('.preset-cat-btn', 'アニメ化');
  assert.deepEqual(boxes(), [anime, anime]);
  assert.deepEqual(p.studio.syncPromptsData, { 5: anime, 9: anime });
  assert.deepEqual(activeTexts('#preset-options-container .preset-opt-btn'), ['日本のアニメ']);
  click('#preset-extra-conditions-container .preset-opt-btn', '逆光');
  assert.deepEqual(boxes(), [`${anime}, ${BACKLIGHT}`, `${anime}, ${BACKLIGHT}`]);

  click('.preset-cat-btn', 'アニメ化'); // the selected category again: only the conditions stay
  assert.deepEqual(boxes(), [BACKLIGHT, BACKLIGHT]);
  assert.ok(p.isHidden('preset-options-container'));

  click('#preset-extra-conditions-container .preset-opt-btn', '油絵');
  click('.preset-mode-tab-btn', '2枚');
  assert.deepEqual(boxes(), [`${OIL}, ${BACKLIGHT}`, `${OIL}, ${BACKLIGHT}`]);
  assert.deepEqual(activeTexts('.preset-mode-tab-btn'), ['👥 2枚']);

  for (const group of p.document.querySelectorAll('.preset-extra-buttons')) group.firstElementChild.click();
  click('.preset-cat-btn', '指定なし');
  assert.deepEqual(boxes(), ['', '']);
  assert.equal(p.logs.at(-1), 'プロンプトプリセットを解除（クリア）しました。');
});

test('a set without a two-image list shows its older list; text goes in as text', async () => {
  const set = presetFile('jp');
  set.multi[1].name = '<b>AI試着</b>';
  delete set.multi_2;
  installFetch(() => jsonResponse(set));
  await presets.fetchPresets();
  click('.preset-mode-tab-btn', '2枚');
  const names = [...p.document.querySelectorAll('.preset-cat-btn')].map((b) => b.textContent);
  assert.deepEqual(
    names,
    set.multi.map((c) => c.name),
  );
  assert.equal(p.document.querySelector('#preset-categories-container b'), null);
});

test('a preset load that finishes after a newer one is dropped', async () => {
  let releaseFirst;
  const first = new Promise((r) => (releaseFirst = r));
  installFetch((call, n) =>
    n === 1 ? first.then(() => jsonResponse(presetFile('jp'))) : jsonResponse(presetFile('en')),
  );
  p.window.localStorage.setItem('app_settings_use_llm', 'true');
  const older = presets.fetchPresets();
  p.window.localStorage.setItem('app_settings_use_llm', 'false');
  await presets.fetchPresets();
  releaseFirst();
  await older;
  assert.equal(S.presetsLang, 'en');
  assert.equal(S.presetsData.multi_3_4[1].name, 'Parts Composite (Person/Outfit/BG/Prop)');
  p.window.localStorage.removeItem('app_settings_use_llm');
});
