// The preset editor dialog: selection after deletes, templates, and what a save
// or a factory reset sends and keeps.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage } from '../support/studio-page.js';
import { installFetch, jsonResponse, textResponse, bodyOf } from '../support/fake-fetch.js';

let p;
let ed;
let S;
before(async () => {
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
  await import('../../public/js/assistant/imagePresets.js');
  await import('../../public/js/assistant/wizard.js');
  ed = await import('../../public/js/assistant/presetManager.js');
  S = (await import('../../public/js/assistant/presetState.js')).presetState;
  ed.initPresetManagerUI();
});

const cats = (names) => names.map((name, i) => ({ id: `c${i}`, name, icon: '', options: [] }));
const scenario = (id, name) => ({
  id,
  name,
  subject: '',
  scene: '',
  bgm: '',
  timestamps: [],
  refRoles: { images: {}, videos: {} },
});

beforeEach(() => {
  S.presetsData = {
    single: [],
    multi: cats(['old two-image']),
    text_to_image: [],
    movie: cats(['motion']),
    multi_3_4: cats(['A', 'B', 'C', 'D', 'E']),
  };
  S.presetsLang = 'en';
  S.activePresetSubMode = 'multi_3_4';
  S.wizardGenrePresets = {
    i2v_multi: {
      id: 'i2v_multi',
      name: 'マルチ参照',
      icon: '🧩',
      options: [scenario('s1', 'one'), scenario('s2', '')],
    },
  };
  S.wizardGenreLang = 'jp';
  S.activeMovieSubMode = 'i2v_multi';
  S.activeGenreOptionId = 's2';
  p.setConfirm(true);
  p.alerts.length = 0;
  p.confirms.length = 0;
});

const presetCalls = (calls) => calls.filter((c) => /save_|restore_/.test(c.url));
const listNames = () =>
  [...p.document.querySelectorAll('#preset-mgr-cat-list .preset-mgr-item-name')].map((e) => e.textContent);
const activeName = () =>
  p.document.querySelector('#preset-mgr-cat-list .preset-mgr-item.active .preset-mgr-item-name')?.textContent ?? null;

test('selection after deleting a category', () => {
  // [categories, selected index, deleted index, confirm, names left, selected name]
  const CASES = [
    [['A', 'B', 'C', 'D', 'E'], 3, 1, true, ['A', 'C', 'D', 'E'], 'E'],
    [['A', 'B', 'C', 'D', 'E'], 4, 4, true, ['A', 'B', 'C', 'D'], 'D'],
    [['A', 'B', 'C', 'D', 'E'], 1, 3, true, ['A', 'B', 'C', 'E'], 'B'],
    [['A', 'B', 'C', 'D', 'E'], 1, 1, true, ['A', 'C', 'D', 'E'], 'C'],
    [['A', 'B', 'C', 'D', 'E'], 2, 0, false, ['A', 'B', 'C', 'D', 'E'], 'C'],
    [['A', 'B'], 0, 5, true, ['A', 'B'], 'A'],
    [['only'], 0, 0, true, [], null],
  ];
  for (const [names, selected, deleted, answer, left, after] of CASES) {
    const where = `${names.length} select ${selected} delete ${deleted}`;
    S.presetsData.multi_3_4 = cats(names);
    ed.openPresetManagerModal('image');
    p.setConfirm(answer);
    p.document.querySelectorAll('#preset-mgr-cat-list .preset-mgr-item')[selected].click();
    ed.deleteCategoryFromMgr(deleted);
    assert.deepEqual(listNames(), left, where);
    assert.equal(activeName(), after, where);
    if (!left.length) {
      assert.equal(p.byId('preset-mgr-cat-list').textContent, 'カテゴリがありません');
      assert.equal(p.byId('preset-mgr-empty-text').textContent, 'カテゴリを選択するか、「➕ 追加」を押してください。');
      assert.ok(!p.isHidden('preset-mgr-empty-state') && p.isHidden('preset-mgr-detail-form'));
    } else {
      assert.equal(p.byId('input-preset-cat-name').value, after, where);
    }
  }
  assert.equal(S.presetsData.multi_3_4.length, 1, 'the dock keeps its set until a save');
});

test('scenarios: blank names, the delete question, templates for new items', () => {
  ed.openPresetManagerModal('movie');
  assert.equal(p.byId('preset-mgr-sidebar-title').textContent, 'シナリオ一覧');
  assert.deepEqual(listNames(), ['one', '無題シナリオ']);
  p.setConfirm(false);
  ed.deleteMovieScenarioFromMgr(1);
  assert.deepEqual(p.confirms, ['シナリオ「無題」を削除しますか？']);
  assert.equal(listNames().length, 2);

  p.byId('btn-preset-mgr-add-cat').click();
  assert.equal(activeName(), '新しいシナリオ');
  p.byId('btn-movie-preset-add-ts').click();
  const rows = [...p.document.querySelectorAll('#movie-preset-ts-list input')].map((i) => i.value);
  assert.deepEqual(rows, ['0-2s', '2-5s', '4-6s']);

  p.document.querySelector('.preset-mgr-studio-tab[data-studio="image"]').click();
  p.document.querySelector('.preset-mgr-tab-btn[data-mode="text_to_image"]').click();
  p.byId('btn-preset-mgr-add-cat').click();
  assert.equal(activeName(), '新しいカテゴリ');
  for (let i = 0; i < 3; i++) p.byId('btn-preset-mgr-add-opt').click();
  const labels = [...p.document.querySelectorAll('#preset-mgr-opt-list .preset-mgr-card-head input')].map(
    (i) => i.value,
  );
  assert.deepEqual(labels, ['項目 1', '新しい選択肢 2', '新しい選択肢 3', '新しい選択肢 4']);
});

test('image save: the two-image lists go out equal, in the language of the loaded set', async () => {
  const calls = installFetch(() => jsonResponse({ message: 'saved' }));
  ed.openPresetManagerModal('image');
  p.document.querySelector('.preset-mgr-tab-btn[data-mode="multi_2"]').click();
  assert.deepEqual(listNames(), ['old two-image']);
  const name = p.byId('input-preset-cat-name');
  name.value = 'renamed <i>';
  name.dispatchEvent(new p.window.Event('input'));
  assert.deepEqual(listNames(), ['renamed <i>']);
  await ed.savePresetsToServer();
  const [save, ...more] = presetCalls(calls);
  assert.equal(more.length, 0);
  assert.match(save.url, /\/api\/save_presets\?lang=en$/);
  const sent = bodyOf(save);
  assert.deepEqual(sent.multi, sent.multi_2);
  assert.equal(sent.multi_2[0].name, 'renamed <i>');
  assert.deepEqual(sent.movie, cats(['motion']));
  assert.deepEqual(S.presetsData, sent);
  assert.ok(p.isHidden('preset-manager-modal'));
  assert.deepEqual(p.alerts, ['機能プリセットを正常に保存し、UIへ反映しました！']);
});

test('a refused save keeps the dialog and the loaded sets', async () => {
  installFetch(() => textResponse('disk full', 500));
  const before = JSON.stringify(S.wizardGenrePresets);
  ed.openPresetManagerModal('movie');
  ed.deleteMovieScenarioFromMgr(0);
  await ed.savePresetsToServer();
  assert.deepEqual(p.alerts, ['プリセットの保存に失敗しました:\ndisk full']);
  assert.ok(!p.isHidden('preset-manager-modal'));
  assert.equal(JSON.stringify(S.wizardGenrePresets), before);
});

test('movie save and factory reset name the language and keep the wizard on an existing scenario', async () => {
  const restored = { i2v_multi: { id: 'i2v_multi', options: [scenario('f1', 'factory')] } };
  const calls = installFetch((call) =>
    call.url.includes('restore') ? jsonResponse({ data: restored }) : jsonResponse({}),
  );
  ed.openPresetManagerModal('movie');
  ed.deleteMovieScenarioFromMgr(1);
  await ed.savePresetsToServer();
  const [save] = presetCalls(calls);
  assert.match(save.url, /\/api\/save_wizard_genre_presets\?lang=jp$/);
  assert.equal(save.init.headers['Content-Type'], 'application/json; charset=utf-8');
  assert.equal(S.activeGenreOptionId, 's1');

  ed.openPresetManagerModal('movie');
  await ed.resetPresetsToFactoryInMgr();
  assert.deepEqual(bodyOf(presetCalls(calls)[1]), { studio: 'movie', lang: 'jp' });
  assert.equal(p.confirms.at(-1).split('\n')[0], '動画プリセット を初期の【工場出荷状態】にリセットします。');
  assert.deepEqual(S.wizardGenrePresets, restored);
  assert.equal(S.activeGenreOptionId, 'f1');
  assert.deepEqual(listNames(), ['factory']);
  assert.ok(!p.isHidden('preset-manager-modal'));
});

test('the undo question names the file of the set shown', async () => {
  // [studio, language of the set shown, file named]
  const CASES = [
    ['image', 'en', 'presets_en.json'],
    ['image', 'jp', 'presets_jp.json'],
    ['movie', 'en', 'wizard_genre_presets_en.json'],
    ['movie', 'jp', 'wizard_genre_presets_jp.json'],
  ];
  for (const [studio, lang, file] of CASES) {
    S.presetsLang = lang;
    S.wizardGenreLang = lang;
    ed.openPresetManagerModal(studio);
    p.setConfirm(false);
    p.confirms.length = 0;
    await ed.resetPresetsInMgr();
    assert.deepEqual(p.confirms, [`${file} から再読込し、編集中の変更を取り消します。よろしいですか？`], studio + lang);
    ed.closePresetManagerModal();
  }
});
