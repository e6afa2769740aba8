// Image presets of the assistant dock: sub-mode tabs, categories, options and
// the two extra-condition groups, joined into one prompt written into every
// prompt box; and the slot guide that marks which image slots a sub-mode uses.
import { hooks, registerHooks } from '../core/hooks.js';
import { getApiUrl, logToConsole } from '../core/api.js';
import { getUseLLMSetting, storedSetting } from '../core/settings.js';
import { studioState } from '../studio/state.js';
import { isLongVideoWorkflow } from '../studio/graph.js';
import { byId, el, show, hide, clear } from '../studio/dom.js';
import {
  presetState as S,
  presetList,
  optionKey,
  slotGuideFor,
  EXTRA_SHOOTING_OPTIONS,
  EXTRA_LIGHTING_OPTIONS,
} from './presetState.js';
import { saveWorkflowToLocal } from '../studio/stateFileUi.js';
import { isCurrentMovieStudio } from '../studio/catalogueUi.js';
import { EVENTS, on } from '../core/events.js';

const PROMPT_PREFIX = 'sync-prompt-text-';
const TAG_TITLE = 'クリックでプロンプトのカーソル位置にタグを挿入';
const TAG_NOTE =
  'セットした素材はプロンプト内で <Picture 1>〜<Picture 9> や <Video 1>〜<Video 4>、<Audio 1>〜<Audio 4> として指定・参照できます。';

// Only the answer of the load started last is taken: a slow earlier one
// (a reconnection racing a language switch) would bring the wrong language.
let loadSerial = 0;

export async function fetchPresets() {
  const file = getUseLLMSetting() ? 'presets_jp.json' : 'presets_en.json';
  const serial = ++loadSerial;
  try {
    const res = await fetch(getApiUrl('/' + file));
    if (!res.ok) {
      console.warn(`${file} の取得に失敗しました:`, res.status);
      return;
    }
    const data = await res.json();
    if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('preset set is not an object');
    if (serial !== loadSerial) return;
    S.presetsData = data;
    S.presetsLang = file === 'presets_jp.json' ? 'jp' : 'en';
    logToConsole(`機能プリセット (${file}) を読み込みました。`);
    renderPresetUI();
  } catch (err) {
    console.warn('プリセットの読み込みエラー:', err);
  }
}

const currentList = () => presetList(S.presetsData, S.activePresetSubMode);

function markActive(container, selector, pick) {
  if (!container) return;
  for (const b of container.querySelectorAll(selector)) b.classList.toggle('active', pick(b));
}

export function renderPresetUI() {
  const section = byId('sync-preset-section');
  const cats = byId('preset-categories-container');
  const opts = byId('preset-options-container');
  const extras = byId('preset-extra-conditions-container');
  if (studioState.activeMode === 'movie' || isLongVideoWorkflow(studioState.loadedSyncWorkflow) || !S.presetsData) {
    hide(section);
    for (const c of [cats, opts, extras]) clear(c);
    hide(opts);
    hide(extras);
    S.activePresetCategory = null;
    S.activeExtraShootingPrompt = null;
    S.activeExtraLightingPrompt = null;
    return;
  }
  const list = currentList();
  if (!list || !list.length) {
    hide(section);
    return;
  }
  show(section);
  show(byId('preset-mode-tab-container'));
  markActive(
    byId('preset-mode-tab-container'),
    '.preset-mode-tab-btn',
    (b) => b.dataset.presetMode === S.activePresetSubMode,
  );

  if (S.activePresetCategory === null || S.activePresetCategory === undefined) {
    const first = list.find((c) => c && c.id === 'none') || list[0];
    S.activePresetCategory = first ? first.id : null;
    const opt = first && Array.isArray(first.options) ? first.options[0] : null;
    if (opt) S.activePresetOptionLabel = optionKey(first, opt);
  }
  if (cats) {
    clear(cats);
    for (const cat of list) {
      if (!cat || typeof cat !== 'object') continue;
      const btn = el('button', { type: 'button', className: 'preset-cat-btn' });
      if (typeof cat.icon === 'string' && cat.icon.trim())
        btn.append(el('span', { className: 'preset-cat-icon', text: cat.icon }));
      btn.append(document.createTextNode(String(cat.name ?? '')));
      btn.classList.toggle('active', cat.id === S.activePresetCategory);
      btn.addEventListener('click', () => onCategoryClick(cat, btn));
      cats.append(btn);
    }
  }
  const selected = list.find((c) => c && c.id === S.activePresetCategory);
  if (selected) renderPresetOptions(selected);
  else {
    clear(opts);
    hide(opts);
  }
  renderExtraConditions();
  updateImageSlotGuideLabels();
}

export function renderPresetOptions(category) {
  const opts = byId('preset-options-container');
  if (!opts) return;
  clear(opts);
  const list = category && Array.isArray(category.options) ? category.options : [];
  if (!list.length) {
    hide(opts);
    return;
  }
  show(opts);
  for (const opt of list) {
    const key = optionKey(category, opt);
    const btn = el('button', {
      type: 'button',
      className: 'preset-opt-btn',
      text: String(opt.label ?? ''),
      title: String(opt.prompt ?? ''),
    });
    btn.classList.toggle('active', key === S.activePresetOptionLabel);
    btn.addEventListener('click', () => {
      markActive(opts, '.preset-opt-btn', (b) => b === btn);
      S.activePresetOptionLabel = key;
      updateCombinedPresetPrompt(category, opt);
    });
    opts.append(btn);
  }
}

function onCategoryClick(cat, btn) {
  const cats = byId('preset-categories-container');
  const opts = byId('preset-options-container');
  if (cat.id === S.activePresetCategory) {
    S.activePresetCategory = null;
    S.activePresetOptionLabel = null;
    clear(opts);
    hide(opts);
    btn.classList.remove('active');
    triggerCombinedUpdate();
    return;
  }
  S.activePresetCategory = cat.id;
  markActive(cats, '.preset-cat-btn', (b) => b === btn);
  const first = Array.isArray(cat.options) ? cat.options[0] : null;
  if (first) {
    S.activePresetOptionLabel = optionKey(cat, first);
    renderPresetOptions(cat);
    updateCombinedPresetPrompt(cat, first);
  } else {
    S.activePresetOptionLabel = null;
    clear(opts);
    hide(opts);
    updateCombinedPresetPrompt(cat, null);
  }
}

function extraGroup(title, table, field) {
  const row = el('div', { className: 'preset-extra-buttons' });
  const pick = (prompt, btn) => {
    markActive(row, '.preset-opt-btn', (b) => b === btn);
    S[field] = prompt;
    triggerCombinedUpdate();
  };
  const none = el('button', { type: 'button', className: 'preset-opt-btn', text: '指定なし' });
  none.classList.toggle('active', !S[field]);
  none.addEventListener('click', () => pick(null, none));
  row.append(none);
  for (const item of table) {
    const btn = el('button', { type: 'button', className: 'preset-opt-btn', text: item.label, title: item.prompt });
    btn.classList.toggle('active', S[field] === item.prompt);
    btn.addEventListener('click', () => pick(item.prompt, btn));
    row.append(btn);
  }
  return el('div', { className: 'preset-extra-group' }, [
    el('div', { className: 'preset-extra-title', text: title }),
    row,
  ]);
}

export function renderExtraConditions() {
  const box = byId('preset-extra-conditions-container');
  if (!box) return;
  show(box);
  box.replaceChildren(
    extraGroup('📷 作風・撮影条件', EXTRA_SHOOTING_OPTIONS, 'activeExtraShootingPrompt'),
    extraGroup('💡 照明条件', EXTRA_LIGHTING_OPTIONS, 'activeExtraLightingPrompt'),
  );
}

export function triggerCombinedUpdate() {
  const list = currentList() || [];
  const cat = list.find((c) => c && c.id === S.activePresetCategory) || null;
  const opt =
    cat && Array.isArray(cat.options) ? cat.options.find((o) => optionKey(cat, o) === S.activePresetOptionLabel) : null;
  updateCombinedPresetPrompt(cat, opt || null);
  updateImageSlotGuideLabels();
}

// Only the option's prompt counts; the category is passed for symmetry with the clicks.
export function updateCombinedPresetPrompt(_category, option) {
  if (studioState.activeMode === 'movie') return;
  const parts = [option && option.prompt, S.activeExtraShootingPrompt, S.activeExtraLightingPrompt];
  applyPresetPrompt(parts.filter((p) => typeof p === 'string' && p !== '').join(', '));
}

export function applyPresetPrompt(text) {
  const container = byId('sync-prompts-container');
  const boxes = container ? [...container.querySelectorAll(`textarea[id^="${PROMPT_PREFIX}"]`)] : [];
  if (!boxes.length) {
    logToConsole('プロンプト入力欄が見つかりません。');
    return;
  }
  for (const ta of boxes) {
    studioState.syncPromptsData[ta.id.slice(PROMPT_PREFIX.length)] = text;
    ta.value = text;
    ta.dispatchEvent(new Event('input', { bubbles: true }));
  }
  saveWorkflowToLocal();
  if (text) logToConsole(`プロンプトプリセットを適用しました: 「${text}」`);
  else logToConsole('プロンプトプリセットを解除（クリア）しました。');
}

export function isAssistantClosed() {
  const dock = byId('sync-panel');
  if (dock) return dock.classList.contains('collapsed');
  return !storedSetting('assistantVisible');
}

export function applyAssistantClosedDefaultMode() {
  if (!isAssistantClosed()) return;
  if (isCurrentMovieStudio()) {
    S.activeMovieSubMode = 'i2v_multi';
    S.activeGenrePresetId = 'i2v_multi';
    markActive(
      byId('movie-preset-mode-tab-container'),
      '[data-movie-mode]',
      (b) => b.dataset.movieMode === 'i2v_multi',
    );
    hooks.renderPromptWizardUI();
  } else {
    S.activePresetSubMode = 'multi_3_4';
    markActive(byId('preset-mode-tab-container'), '.preset-mode-tab-btn', (b) => b.dataset.presetMode === 'multi_3_4');
    renderPresetUI();
  }
  updateImageSlotGuideLabels();
}

function tagLabel(label, icon, tag) {
  if (!label) return;
  label.dataset.tag = tag;
  label.classList.add('ref-tag-clickable');
  label.title = TAG_TITLE;
  label.textContent = `${icon} ${tag}`;
}

function markSlot(node, on) {
  node.classList.toggle('slot-active', on);
  node.classList.toggle('slot-inactive', !on);
}

export function updateImageSlotGuideLabels() {
  if (isAssistantClosed()) {
    if (isCurrentMovieStudio()) {
      S.activeMovieSubMode = 'i2v_multi';
      S.activeGenrePresetId = 'i2v_multi';
    } else {
      S.activePresetSubMode = 'multi_3_4';
    }
  }
  const mode = studioState.activeMode === 'movie' ? S.activeMovieSubMode : S.activePresetSubMode;
  const [count, hint] = slotGuideFor(mode, S.activeGenreOptionId);
  const hintEl = byId('sync-images-hint');
  if (hintEl) hintEl.textContent = hint;

  const grid = byId('sync-images-container');
  if (grid) {
    [...grid.querySelectorAll('.form-group')].forEach((g, i) => {
      markSlot(g, i < count);
      const label = g.querySelector('label');
      if (label) label.textContent = `画像${i + 1}`;
    });
  }
  const cards = [...document.querySelectorAll('.ref-image-card')];
  if (cards.length && hint) {
    const refHint = document.querySelector('.ref-media-hint');
    refHint?.replaceChildren(
      '💡 ',
      el('strong', { text: hint }),
      el('br'),
      el('span', { className: 'ref-media-hint-note', text: TAG_NOTE }),
    );
  }
  cards.forEach((card, i) => {
    markSlot(card, i < count);
    tagLabel(card.querySelector('.ref-media-label'), '🖼️', `<Picture ${i + 1}>`);
  });
  document.querySelectorAll('.ref-video-card').forEach((card, i) => {
    markSlot(card, true);
    tagLabel(card.querySelector('.ref-media-label'), '📹', `<Video ${i + 1}>`);
  });
  document.querySelectorAll('.ref-audio-card').forEach((card, i) => {
    markSlot(card, true);
    tagLabel(card.querySelector('.ref-media-label'), '🎵', `<Audio ${i + 1}>`);
  });
}

export function initPresetModeTabs() {
  const bar = byId('preset-mode-tab-container');
  if (!bar) return;
  for (const btn of bar.querySelectorAll('.preset-mode-tab-btn')) {
    btn.addEventListener('click', () => {
      const mode = btn.dataset.presetMode;
      if (mode === S.activePresetSubMode) return;
      S.activePresetSubMode = mode;
      S.activePresetCategory = null;
      S.activePresetOptionLabel = null;
      markActive(bar, '.preset-mode-tab-btn', (b) => b === btn);
      renderPresetUI();
      triggerCombinedUpdate();
      updateImageSlotGuideLabels();
    });
  }
}

// A click on another workflow's tab starts that workflow without a chosen preset.
export function clearActivePresetSelection() {
  S.activePresetCategory = null;
  S.activePresetOptionLabel = null;
}

registerHooks({
  fetchPresets,
  initPresetModeTabs,
  renderPresetUI,
  applyAssistantClosedDefaultMode,
});
on(EVENTS.imageSlotsChanged, () => updateImageSlotGuideLabels());
on(EVENTS.workflowSelected, () => clearActivePresetSelection());
