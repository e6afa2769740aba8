// The preset editor dialog: adds, renames and deletes the image presets and the
// video genre scenarios on working copies; only a save or a factory reset
// changes what the dock uses.
import { hooks, registerHooks } from '../core/hooks.js';
import { getUseLLMSetting } from '../core/settings.js';
import { errorMessage, getApiUrl, logToConsole } from '../core/api.js';
import { buildPart, builtById, byId, el, show, hide, clear, whenBuilt } from '../studio/dom.js';
import { presetState as S, deepCopy } from './presetState.js';
import { loadWizardGenrePresets, renderPromptWizardUI } from './wizard.js';
import { fetchPresets, renderPresetUI } from './imagePresets.js';

export const mgr = {
  editingPresetsData: null,
  editingMoviePresetsData: null,
  mgrActiveStudio: 'image',
  mgrActiveMode: 'multi_3_4',
  mgrActiveCatIndex: null,
  mgrActiveMovieSubMode: 'i2v_multi',
  mgrActiveMovieScenarioIndex: null,
};

const isMovie = () => mgr.mgrActiveStudio === 'movie';

// The language of the set a studio shows: the save and the factory reset name it,
// so an English set never lands in the Japanese file.
export function presetLanguage(studio) {
  const lang = studio === 'movie' ? S.wizardGenreLang : S.presetsLang;
  if (lang === 'jp' || lang === 'en') return lang;
  return getUseLLMSetting() ? 'jp' : 'en';
}

function buildImageCopy(emptyKeys) {
  const copy = S.presetsData ? deepCopy(S.presetsData) : Object.fromEntries(emptyKeys.map((k) => [k, []]));
  if (!Object.hasOwn(copy, 'multi_2') && Object.hasOwn(copy, 'multi')) copy.multi_2 = deepCopy(copy.multi);
  mgr.editingPresetsData = copy;
}
const OPEN_KEYS = ['single', 'multi', 'multi_2', 'multi_3_4', 'text_to_image'];
const RELOAD_KEYS = ['single', 'multi', 'text_to_image'];

const imageList = () => {
  const list = mgr.editingPresetsData ? mgr.editingPresetsData[mgr.mgrActiveMode] : null;
  return Array.isArray(list) ? list : [];
};
const movieRecord = () => {
  const rec = mgr.editingMoviePresetsData ? mgr.editingMoviePresetsData[mgr.mgrActiveMovieSubMode] : null;
  return rec && typeof rec === 'object' ? rec : null;
};
const movieList = () => {
  const rec = movieRecord();
  return rec && Array.isArray(rec.options) ? rec.options : [];
};
const shownList = () => (isMovie() ? movieList() : imageList());
const firstIndex = (list) => (list.length ? 0 : null);

function getIndex() {
  return isMovie() ? mgr.mgrActiveMovieScenarioIndex : mgr.mgrActiveCatIndex;
}
function setIndex(i) {
  if (isMovie()) mgr.mgrActiveMovieScenarioIndex = i;
  else mgr.mgrActiveCatIndex = i;
}

export function openPresetManagerModal(studio) {
  buildPart('preset-manager-modal');
  mgr.mgrActiveStudio = studio === 'movie' ? 'movie' : 'image';
  buildImageCopy(OPEN_KEYS);
  mgr.mgrActiveMode = S.activePresetSubMode || 'multi_3_4';
  mgr.mgrActiveCatIndex = firstIndex(imageList());
  mgr.editingMoviePresetsData = S.wizardGenrePresets ? deepCopy(S.wizardGenrePresets) : {};
  mgr.mgrActiveMovieSubMode = S.activeMovieSubMode || 'i2v_multi';
  mgr.mgrActiveMovieScenarioIndex = firstIndex(movieList());
  switchMgrStudio(mgr.mgrActiveStudio);
  show(byId('preset-manager-modal'));
}

export function closePresetManagerModal() {
  hide(builtById('preset-manager-modal'));
}

function markTabs(selector, pick) {
  for (const b of document.querySelectorAll(selector)) b.classList.toggle('active', pick(b));
}

export function switchMgrStudio(studio) {
  mgr.mgrActiveStudio = studio === 'movie' ? 'movie' : 'image';
  markTabs('.preset-mgr-studio-tab', (b) => b.dataset.studio === mgr.mgrActiveStudio);
  const movie = isMovie();
  show(byId('preset-mgr-image-tab-container'), !movie);
  show(byId('preset-mgr-movie-tab-container'), movie);
  const title = byId('preset-mgr-sidebar-title');
  if (title) title.textContent = movie ? 'シナリオ一覧' : 'カテゴリ一覧';
  if (movie) markTabs('.preset-mgr-movie-tab-btn', (b) => b.dataset.movieMode === mgr.mgrActiveMovieSubMode);
  else markTabs('.preset-mgr-tab-btn', (b) => b.dataset.mode === mgr.mgrActiveMode);
  const list = shownList();
  const i = getIndex();
  if (i === null || i >= list.length) setIndex(firstIndex(list));
  renderMgrCategoryList();
  renderMgrCategoryDetail();
}

export function renderMgrCategoryList() {
  const box = byId('preset-mgr-cat-list');
  if (!box) return;
  clear(box);
  const movie = isMovie();
  const list = shownList();
  if (!list.length) {
    box.append(
      el('div', { className: 'preset-mgr-empty-line', text: movie ? 'シナリオがありません' : 'カテゴリがありません' }),
    );
    return;
  }
  list.forEach((item, i) => {
    const name = String(item?.name ?? '') || (movie ? '無題シナリオ' : '無題カテゴリ');
    const icon = movie ? '🎬' : typeof item?.icon === 'string' && item.icon.trim() ? item.icon : '';
    const del = el('button', {
      type: 'button',
      className: 'preset-mgr-item-delete',
      text: '🗑️',
      title: movie ? 'シナリオを削除' : 'カテゴリを削除',
    });
    del.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (movie) deleteMovieScenarioFromMgr(i);
      else deleteCategoryFromMgr(i);
    });
    const row = el('div', { className: 'preset-mgr-item' }, [
      icon ? el('span', { className: 'preset-mgr-item-icon', text: icon }) : null,
      el('span', { className: 'preset-mgr-item-name', text: name }),
      del,
    ]);
    row.classList.toggle('active', i === getIndex());
    row.addEventListener('click', () => {
      setIndex(i);
      renderMgrCategoryList();
      renderMgrCategoryDetail();
    });
    box.append(row);
  });
}

export function renderMgrCategoryDetail() {
  const movie = isMovie();
  const form = byId(movie ? 'preset-mgr-movie-detail-form' : 'preset-mgr-detail-form');
  hide(byId(movie ? 'preset-mgr-detail-form' : 'preset-mgr-movie-detail-form'));
  const list = shownList();
  const i = getIndex();
  const empty = byId('preset-mgr-empty-state');
  if (i === null || i >= list.length || !list[i] || typeof list[i] !== 'object') {
    hide(form);
    const text = byId('preset-mgr-empty-text');
    if (text) {
      text.textContent = movie
        ? 'シナリオを選択するか、「➕ 追加」を押してください。'
        : 'カテゴリを選択するか、「➕ 追加」を押してください。';
    }
    show(empty);
    return;
  }
  hide(empty);
  show(form);
  if (movie) renderMgrMovieDetail(list[i]);
  else renderMgrImageDetail(list[i]);
}

// Puts a field's value into an input and writes every keystroke back.
function bindInput(id, record, key, after) {
  const input = byId(id);
  if (!input) return;
  input.value = typeof record[key] === 'string' ? record[key] : '';
  input.oninput = () => {
    record[key] = input.value;
    if (after) after();
  };
}

function textField(tag, value, placeholder, onInput, className) {
  const input = tag === 'textarea' ? el('textarea', { rows: 3, className }) : el('input', { type: 'text', className });
  input.placeholder = placeholder;
  input.value = typeof value === 'string' ? value : '';
  input.addEventListener('input', () => onInput(input.value));
  return input;
}

// One card per item of a list: a numbered one-line field with a delete button,
// a caption and a text area; every keystroke writes into the item.
function renderItemCards(boxId, items, t, onDelete) {
  const box = byId(boxId);
  if (!box) return;
  clear(box);
  if (!items.length) {
    box.append(el('div', { className: 'preset-mgr-empty-line', text: t.empty }));
    return;
  }
  items.forEach((item, i) => {
    const del = el('button', { type: 'button', className: 'btn danger sm', text: '🗑️ 削除', title: t.deleteTitle });
    del.addEventListener('click', () => onDelete(i));
    box.append(
      el('div', { className: 'preset-mgr-card' }, [
        el('div', { className: 'preset-mgr-card-head' }, [
          el('span', { className: 'preset-mgr-card-no', text: t.number(i + 1) }),
          textField('input', item[t.head], t.headPlaceholder, (v) => (item[t.head] = v), t.headClass),
          del,
        ]),
        el('div', { className: 'preset-mgr-caption', text: t.caption }),
        textField('textarea', item[t.body], t.bodyPlaceholder, (v) => (item[t.body] = v), 'text-input'),
      ]),
    );
  });
}

const OPTION_CARDS = {
  empty: '選択肢がありません。「➕ 選択肢追加」を押して新しい選択肢を作成してください。',
  number: (n) => `#${n}`,
  head: 'label',
  headPlaceholder: '選択肢ラベル (例: 日本のアニメ)',
  headClass: 'text-input',
  deleteTitle: '選択肢を削除',
  caption: '適用プロンプト (Prompt)',
  body: 'prompt',
  bodyPlaceholder: 'プロンプトテキストを入力してください',
};

const TIMESTAMP_CARDS = {
  empty: 'タイムスタンプ演出がありません。「➕ タイムスタンプ行追加」を押してカット割りを追加してください。',
  number: (n) => `カット ${n}`,
  head: 'time',
  headPlaceholder: '時間 (例: 0-2s)',
  headClass: 'text-input preset-mgr-ts-time',
  deleteTitle: 'このカットを削除',
  caption: '演出・カメラワーク・セリフ',
  body: 'action',
  bodyPlaceholder: '例: シェフがカメラを振り返り、微笑みながら話す: \n"[ja] おはようございます"',
};

export function renderMgrImageDetail(cat) {
  bindInput('input-preset-cat-name', cat, 'name', renderMgrCategoryList);
  bindInput('input-preset-cat-icon', cat, 'icon', renderMgrCategoryList);
  bindInput('input-preset-cat-id', cat, 'id');
  if (!Array.isArray(cat.options)) cat.options = [];
  renderItemCards('preset-mgr-opt-list', cat.options, OPTION_CARDS, deleteOptionFromMgr);
}

export function renderMgrMovieDetail(scenario) {
  bindInput('input-movie-preset-name', scenario, 'name', renderMgrCategoryList);
  for (const key of ['id', 'subject', 'scene', 'bgm']) bindInput(`input-movie-preset-${key}`, scenario, key);
  renderMgrMovieTimestamps(scenario);
}

export function renderMgrMovieTimestamps(scenario) {
  if (!Array.isArray(scenario.timestamps)) scenario.timestamps = [];
  renderItemCards('movie-preset-ts-list', scenario.timestamps, TIMESTAMP_CARDS, deleteMovieTimestampFromMgr);
}

const renderAll = () => {
  renderMgrCategoryList();
  renderMgrCategoryDetail();
};

export function addCategoryToMgr() {
  if (!mgr.editingPresetsData) buildImageCopy(OPEN_KEYS);
  if (!Array.isArray(mgr.editingPresetsData[mgr.mgrActiveMode])) mgr.editingPresetsData[mgr.mgrActiveMode] = [];
  const list = mgr.editingPresetsData[mgr.mgrActiveMode];
  list.push({
    id: `category_${Date.now()}`,
    name: '新しいカテゴリ',
    icon: '',
    options: [{ label: '項目 1', prompt: '' }],
  });
  mgr.mgrActiveCatIndex = list.length - 1;
  renderAll();
}

// The selection after a delete from a list that now has `length` items: the same
// position, the new last item past the end, nothing in an empty list.
export function selectionAfterDelete(selected, length) {
  if (!length) return null;
  if (selected === null || selected === undefined) return null;
  return selected >= length ? length - 1 : selected;
}

function deleteFrom(list, i, question) {
  if (!Number.isInteger(i) || i < 0 || i >= list.length) return;
  const name = String(list[i]?.name ?? '') || '無題';
  if (!confirm(question.replace('%s', name))) return;
  list.splice(i, 1);
  setIndex(selectionAfterDelete(getIndex(), list.length));
  renderAll();
}

export function deleteCategoryFromMgr(i) {
  deleteFrom(imageList(), i, 'カテゴリ「%s」を削除しますか？');
}

export function addOptionToMgr() {
  const list = imageList();
  const cat = mgr.mgrActiveCatIndex === null ? null : list[mgr.mgrActiveCatIndex];
  if (!cat) return;
  if (!Array.isArray(cat.options)) cat.options = [];
  cat.options.push({ label: `新しい選択肢 ${cat.options.length + 1}`, prompt: '' });
  renderMgrCategoryDetail();
}

export function deleteOptionFromMgr(i) {
  const cat = imageList()[mgr.mgrActiveCatIndex];
  if (!cat || !Array.isArray(cat.options) || i < 0 || i >= cat.options.length) return;
  cat.options.splice(i, 1);
  renderMgrCategoryDetail();
}

export function addMovieScenarioToMgr() {
  if (!mgr.editingMoviePresetsData) mgr.editingMoviePresetsData = {};
  const key = mgr.mgrActiveMovieSubMode;
  if (!movieRecord()) mgr.editingMoviePresetsData[key] = { id: key, name: key, icon: '🎬', options: [] };
  const rec = movieRecord();
  if (!Array.isArray(rec.options)) rec.options = [];
  rec.options.push({
    id: `scenario_${Date.now()}`,
    name: '新しいシナリオ',
    subject: '',
    scene: '',
    bgm: '',
    timestamps: [
      { time: '0-2s', action: '' },
      { time: '2-5s', action: '' },
    ],
    refRoles: { images: {}, videos: {} },
  });
  mgr.mgrActiveMovieScenarioIndex = rec.options.length - 1;
  renderAll();
}

export function deleteMovieScenarioFromMgr(i) {
  deleteFrom(movieList(), i, 'シナリオ「%s」を削除しますか？');
}

const selectedScenario = () =>
  mgr.mgrActiveMovieScenarioIndex === null ? null : movieList()[mgr.mgrActiveMovieScenarioIndex];

export function addMovieTimestampToMgr() {
  const sc = selectedScenario();
  if (!sc) return;
  if (!Array.isArray(sc.timestamps)) sc.timestamps = [];
  const n = sc.timestamps.length;
  sc.timestamps.push({ time: `${2 * n}-${2 * n + 2}s`, action: '' });
  renderMgrMovieTimestamps(sc);
}

export function deleteMovieTimestampFromMgr(i) {
  const sc = selectedScenario();
  if (!sc || !Array.isArray(sc.timestamps) || i < 0 || i >= sc.timestamps.length) return;
  sc.timestamps.splice(i, 1);
  renderMgrMovieTimestamps(sc);
}

async function readAnswer(res, fallback) {
  if (!res.ok) {
    const body = await res.text().catch(() => '');
    throw new Error(body || fallback);
  }
  return res.json();
}

// Keeps the wizard's selected scenario one that the current sub-mode still has.
function repointGenreOption(onlyWhenMissing) {
  const rec = S.wizardGenrePresets ? S.wizardGenrePresets[S.activeMovieSubMode] : null;
  const list = rec && Array.isArray(rec.options) ? rec.options : [];
  if (!list.length) return;
  if (onlyWhenMissing && list.some((o) => o && o.id === S.activeGenreOptionId)) return;
  S.activeGenreOptionId = list[0].id;
}

export async function savePresetsToServer() {
  const movie = isMovie();
  const studio = movie ? 'movie' : 'image';
  try {
    let answer;
    if (movie) {
      logToConsole('動画プリセットデータの保存中...');
      const res = await fetch(getApiUrl(`/api/save_wizard_genre_presets?lang=${presetLanguage(studio)}`), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json; charset=utf-8' },
        body: JSON.stringify(mgr.editingMoviePresetsData || {}),
      });
      answer = await readAnswer(res, '保存エラー');
      logToConsole(answer?.message || '動画プリセットを保存しました。');
      S.wizardGenrePresets = deepCopy(mgr.editingMoviePresetsData || {});
      repointGenreOption(true);
      renderPromptWizardUI();
      closePresetManagerModal();
      alert('動画機能プリセットを正常に保存し、UIへ反映しました！');
    } else {
      logToConsole('画像プリセットデータの保存中...');
      const data = mgr.editingPresetsData || {};
      if (Object.hasOwn(data, 'multi_2')) data.multi = data.multi_2;
      const res = await fetch(getApiUrl(`/api/save_presets?lang=${presetLanguage(studio)}`), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(data),
      });
      answer = await readAnswer(res, '保存エラー');
      logToConsole(answer?.message || 'プリセットを保存しました。');
      S.presetsData = deepCopy(data);
      renderPresetUI();
      closePresetManagerModal();
      alert('機能プリセットを正常に保存し、UIへ反映しました！');
    }
  } catch (err) {
    console.error('Failed to save presets:', err);
    alert('プリセットの保存に失敗しました:\n' + errorMessage(err));
  }
}

// The undo question names the file of the set shown (Japanese or English).
const undoQuestion = (file) => `${file} から再読込し、編集中の変更を取り消します。よろしいですか？`;

export async function resetPresetsInMgr() {
  if (isMovie()) {
    if (!confirm(undoQuestion(`wizard_genre_presets_${presetLanguage('movie')}.json`))) return;
    await loadWizardGenrePresets();
    mgr.editingMoviePresetsData = S.wizardGenrePresets ? deepCopy(S.wizardGenrePresets) : {};
    mgr.mgrActiveMovieScenarioIndex = firstIndex(movieList());
    renderAll();
    alert('動画プリセット設定を元に戻しました。');
    return;
  }
  if (!confirm(undoQuestion(`presets_${presetLanguage('image')}.json`))) return;
  await fetchPresets();
  buildImageCopy(RELOAD_KEYS);
  mgr.mgrActiveCatIndex = firstIndex(imageList());
  renderAll();
  alert('画像プリセット設定を元に戻しました。');
}

export async function resetPresetsToFactoryInMgr() {
  const movie = isMovie();
  const studio = movie ? 'movie' : 'image';
  const label = movie ? '動画プリセット' : '画像機能プリセット';
  const question = [
    `${label} を初期の【工場出荷状態】にリセットします。`,
    '保存済みのカスタム設定は上書きされますが、よろしいですか？',
    '（※直前の設定内容は自動的に .bak ファイルへ退避されます）',
  ].join('\n');
  if (!confirm(question)) return;
  try {
    logToConsole(`${label} を工場出荷状態に初期化中...`);
    const res = await fetch(getApiUrl('/api/restore_default_presets'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ studio, lang: presetLanguage(studio) }),
    });
    const answer = await readAnswer(res, '初期化リクエストに失敗しました');
    logToConsole(answer?.message || '初期化完了');
    const data =
      answer && typeof answer.data === 'object' && answer.data && !Array.isArray(answer.data) ? answer.data : null;
    if (movie) {
      // Without a set in the answer the set is read back from the server.
      if (data) S.wizardGenrePresets = data;
      else await loadWizardGenrePresets();
      mgr.editingMoviePresetsData = deepCopy(S.wizardGenrePresets || {});
      repointGenreOption(false);
      renderPromptWizardUI();
      mgr.mgrActiveMovieScenarioIndex = firstIndex(movieList());
    } else {
      if (data) S.presetsData = data;
      else await fetchPresets();
      buildImageCopy(RELOAD_KEYS);
      renderPresetUI();
      mgr.mgrActiveCatIndex = firstIndex(imageList());
    }
    renderAll();
    alert(`${label} を工場出荷状態に初期化し、UIへ反映しました！`);
  } catch (err) {
    console.error('工場出荷リセットエラー:', err);
    alert('工場出荷状態への初期化に失敗しました:\n' + errorMessage(err));
  }
}

export function initPresetManagerUI() {
  const on = (id, fn) => byId(id)?.addEventListener('click', fn);
  on('btn-open-preset-manager', () => openPresetManagerModal('image'));
  on('btn-open-movie-preset-manager', () => openPresetManagerModal('movie'));
  whenBuilt('preset-manager-modal', (modal) => wireEditor(on, modal));
}

// The editor's own controls, wired when it is built at its first opening.
function wireEditor(on, modal) {
  on('btn-close-preset-mgr-modal', closePresetManagerModal);
  on('btn-preset-mgr-cancel', closePresetManagerModal);
  on('btn-preset-mgr-save', () => savePresetsToServer());
  on('btn-preset-mgr-reset', () => resetPresetsInMgr());
  on('btn-preset-mgr-factory-reset', () => resetPresetsToFactoryInMgr());
  on('btn-preset-mgr-add-cat', () => (isMovie() ? addMovieScenarioToMgr() : addCategoryToMgr()));
  on('btn-preset-mgr-add-opt', addOptionToMgr);
  on('btn-movie-preset-add-ts', addMovieTimestampToMgr);
  modal?.addEventListener('click', (ev) => {
    if (ev.target === modal) closePresetManagerModal();
  });
  for (const tab of document.querySelectorAll('.preset-mgr-studio-tab')) {
    tab.addEventListener('click', () => switchMgrStudio(tab.dataset.studio));
  }
  for (const tab of document.querySelectorAll('.preset-mgr-tab-btn')) {
    tab.addEventListener('click', () => {
      markTabs('.preset-mgr-tab-btn', (b) => b === tab);
      mgr.mgrActiveMode = tab.dataset.mode || 'single';
      mgr.mgrActiveCatIndex = firstIndex(imageList());
      renderAll();
    });
  }
  for (const tab of document.querySelectorAll('.preset-mgr-movie-tab-btn')) {
    tab.addEventListener('click', () => {
      markTabs('.preset-mgr-movie-tab-btn', (b) => b === tab);
      mgr.mgrActiveMovieSubMode = tab.dataset.movieMode || 'i2v_multi';
      mgr.mgrActiveMovieScenarioIndex = firstIndex(movieList());
      renderAll();
    });
  }
}

registerHooks({ initPresetManagerUI });
