// The scenario wizard of video workflows and the video genre presets above it:
// theme, timed cuts and reference roles, composed into one prompt.
import { hooks, registerHooks } from '../core/hooks.js';
import { getUseLLMSetting } from '../core/settings.js';
import { apiUrlOrNull, logToConsole } from '../core/api.js';
import { studioState } from '../studio/state.js';
import { isLongVideoWorkflow } from '../studio/graph.js';
import { byId, el, show, hide } from '../studio/dom.js';
import {
  presetState as S,
  deepCopy,
  EXTRA_CAMERA_MOTION_OPTIONS,
  EXTRA_SUBJECT_MOTION_OPTIONS,
} from './presetState.js';
import {
  WIZARD_STORAGE_KEY,
  WIZARD_BGM_CANDIDATES_JP,
  WIZARD_BGM_CANDIDATES_EN,
  initialWizardData,
  normalizeRefRoles,
  restoreWizardData,
  generateDefaultTimestampsForLength,
  adaptTimestampsToTotalLength,
  cutEnd,
  wizardRefEntries,
  buildFinalWizardPromptText as composeWizardPrompt,
  appendChip,
} from './wizardModel.js';
import { saveWorkflowToLocal } from '../studio/stateFileUi.js';
import { updateImageSlotGuideLabels } from './imagePresets.js';
import { EVENTS, on } from '../core/events.js';

const PROMPT_PREFIX = 'sync-prompt-text-';
let promptWizardData = initialWizardData();

export const getPromptWizardData = () => promptWizardData;

// The studio replaces the record on every catalogue load; all three role maps stay.
export function setPromptWizardData(record) {
  promptWizardData = record && typeof record === 'object' ? record : initialWizardData();
  promptWizardData.refRoles = normalizeRefRoles(promptWizardData.refRoles);
}

export function savePromptWizardData() {
  try {
    localStorage.setItem(WIZARD_STORAGE_KEY, JSON.stringify(promptWizardData));
  } catch (err) {
    console.error('Failed to save prompt wizard data:', err);
  }
}

export function loadPromptWizardData() {
  try {
    promptWizardData = restoreWizardData(localStorage.getItem(WIZARD_STORAGE_KEY));
  } catch (err) {
    console.error('Failed to load prompt wizard data:', err);
  }
}

export const getWizardBgmCandidates = () => (getUseLLMSetting() ? WIZARD_BGM_CANDIDATES_JP : WIZARD_BGM_CANDIDATES_EN);

// Only the answer of the load started last counts (a switch change racing another).
let genreSerial = 0;

export async function loadWizardGenrePresets() {
  const on = getUseLLMSetting();
  const file = on ? 'wizard_genre_presets_jp.json' : 'wizard_genre_presets_en.json';
  const serial = ++genreSerial;
  const sources = [apiUrlOrNull('/' + file), './' + file].filter(Boolean);
  if (on) sources.push('./wizard_genre_presets.json');
  for (const url of sources) {
    let res;
    try {
      res = await fetch(url);
    } catch {
      console.warn(`${file}: network error`);
      continue;
    }
    if (!res.ok) {
      console.warn(`${file}:`, res.status);
      continue;
    }
    let data;
    try {
      data = await res.json();
    } catch (err) {
      console.warn(`${file} を読み取れません:`, err);
      return;
    }
    if (!data || typeof data !== 'object' || Array.isArray(data)) {
      console.warn(`${file} の形式が不正です。`);
      return;
    }
    if (serial !== genreSerial) return;
    S.wizardGenrePresets = data;
    S.wizardGenreLang = on ? 'jp' : 'en';
    renderPromptWizardUI();
    logToConsole(`ジャンルプリセット (${file}) を読み込みました。`);
    return;
  }
}

const LENGTH_WORDS = ['長', '秒', '時間', 'Length', 'Duration', 'Second'];
const LENGTH_KEYS = ['length', 'duration', 'second', 'time'];

export function getTotalVideoLength() {
  const params = byId('sync-params-container');
  const items = params ? [...params.querySelectorAll('.sync-param-item')] : [];
  for (const item of items) {
    const input = item.querySelector('input[type="number"]');
    const v = input ? parseFloat(input.value) : NaN;
    const label = item.querySelector('label')?.textContent || '';
    if (v > 0 && LENGTH_WORDS.some((w) => label.includes(w))) return v;
  }
  for (const [key, v] of Object.entries(studioState.syncNumericParams || {})) {
    if (typeof v === 'number' && v > 0 && LENGTH_KEYS.some((w) => key.toLowerCase().includes(w))) return v;
  }
  const first = params?.querySelector('input[type="number"]');
  const v = first ? parseFloat(first.value) : NaN;
  if (v >= 1 && v <= 120) return v;
  return 4;
}

export const buildFinalWizardPromptText = () => composeWizardPrompt(promptWizardData, studioState.syncRefMedia);

const isVideoMode = () => {
  const file = String(studioState.activeWorkflowFilename || '');
  return studioState.activeMode === 'movie' || file.includes('動画') || file.includes('movie');
};

// The prompt box the wizard writes: [node id, box or null], or [null, null].
function wizardTarget() {
  let box =
    byId('sync-prompts-container')?.querySelector('textarea') ||
    document.querySelector(`textarea[id^="${PROMPT_PREFIX}"]`);
  if (box) return [box.id.startsWith(PROMPT_PREFIX) ? box.id.slice(PROMPT_PREFIX.length) : box.id, box];
  const first = Object.keys(studioState.syncPromptsData || {})[0];
  if (first === undefined) return [null, null];
  box = byId(PROMPT_PREFIX + first);
  return [first, box];
}

export function applyWizardPromptToInputBox() {
  if (isLongVideoWorkflow(studioState.loadedSyncWorkflow)) return hooks.syncWizardCutsToScenePrompts();
  const text = buildFinalWizardPromptText();
  if (!text.trim()) {
    logToConsole('⚠️ 反映するプロンプトがありません。テーマやカット割りを入力してください。');
    return false;
  }
  const [nodeId, box] = wizardTarget();
  if (nodeId === null) {
    logToConsole('⚠️ 反映先のプロンプト入力欄が見つかりませんでした。');
    return false;
  }
  studioState.syncPromptsData[nodeId] = text;
  const record = hooks.getSyncPromptsStorage()?.[nodeId];
  if (record) record.lang = 'ja';
  if (box) {
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }
  saveWorkflowToLocal();
  updateWizardApplyButtonState();
  logToConsole('✨ シナリオ制作ツールのプロンプトを入力欄に反映しました。');
  return true;
}

export function updateWizardApplyButtonState() {
  const buttons = document.querySelectorAll('.wiz-apply-prompt-btn');
  if (!buttons.length) return;
  const composed = buildFinalWizardPromptText().trim();
  const cuts = Array.isArray(promptWizardData.timestamps) ? promptWizardData.timestamps : [];
  const content =
    !!composed ||
    (isLongVideoWorkflow(studioState.loadedSyncWorkflow) && cuts.some((c) => c && String(c.action ?? '').trim()));
  const [nodeId, box] = wizardTarget();
  let current = '';
  if (box) current = box.value.trim();
  else if (nodeId !== null) current = String(studioState.syncPromptsData[nodeId] ?? '').trim();
  const changed = content && composed !== current;
  for (const btn of buttons) {
    btn.disabled = false;
    btn.textContent = '✨ プロンプトに反映する';
    btn.classList.toggle('success', changed);
    btn.classList.toggle('secondary', !changed);
    btn.title = changed ? 'ウィザードの編集内容を入力欄に反映します' : 'プロンプト入力欄へ再反映します（反映済み）';
  }
}

export const updateWizardPromptPreview = () => updateWizardApplyButtonState();

function bindApplyButton() {
  const btn = byId('wiz-header-apply-btn');
  if (!btn || btn.dataset.bound) return;
  btn.dataset.bound = '1';
  btn.addEventListener('click', () => {
    if (applyWizardPromptToInputBox() === false) return;
    btn.textContent = '✅ 反映しました！';
    btn.classList.add('success');
    btn.classList.remove('secondary');
    setTimeout(updateWizardApplyButtonState, 1400);
  });
}

const afterThemeEdit = () => {
  savePromptWizardData();
  updateWizardPromptPreview();
  hooks.syncThemeToSharedPrompt();
};

export function applyWizardGenrePreset(categoryKey, optionId) {
  const cat = S.wizardGenrePresets ? S.wizardGenrePresets[categoryKey] : null;
  if (!cat || typeof cat !== 'object') return;
  let entry = cat;
  if (Array.isArray(cat.options) && cat.options.length) {
    entry = (optionId !== undefined && cat.options.find((o) => o && o.id === optionId)) || cat.options[0];
    S.activeGenreOptionId = entry.id;
  } else {
    S.activeGenreOptionId = null;
  }
  const text = (v) => (typeof v === 'string' ? v : '');
  const w = promptWizardData;
  w.subject = text(entry.subject);
  w.scene = text(entry.scene);
  w.bgm = typeof entry.bgm === 'string' ? entry.bgm : text(entry.style);
  w.timestamps = adaptTimestampsToTotalLength(
    Array.isArray(entry.timestamps) ? entry.timestamps : [],
    getTotalVideoLength(),
  );
  w.refRoles = normalizeRefRoles(deepCopy(entry.refRoles));
  savePromptWizardData();
  renderPromptWizardUI();
  updateWizardApplyButtonState();
  hooks.syncThemeToSharedPrompt();
  applyWizardPromptToInputBox();
  updateImageSlotGuideLabels();
  const name = typeof entry.name === 'string' && entry.name ? ` / ${entry.name}` : '';
  logToConsole(`動画プリセット「${cat.name ?? categoryKey}${name}」を一括セットし、プロンプトに反映しました。`);
}

function bindMovieTabs() {
  const bar = byId('movie-preset-mode-tab-container');
  if (!bar) return;
  for (const tab of bar.querySelectorAll('[data-movie-mode]')) {
    tab.classList.toggle('active', tab.dataset.movieMode === S.activeMovieSubMode);
    if (tab.dataset.bound) continue;
    tab.dataset.bound = '1';
    tab.addEventListener('click', () => {
      S.activeMovieSubMode = tab.dataset.movieMode;
      for (const t of bar.querySelectorAll('[data-movie-mode]')) t.classList.toggle('active', t === tab);
      updateImageSlotGuideLabels();
      applyWizardGenrePreset(tab.dataset.movieMode);
    });
  }
}

function renderGenreOptions() {
  const area = byId('genre-preset-buttons-container');
  if (!area) return;
  const key = S.activeMovieSubMode || 'i2v_multi';
  const cat = S.wizardGenrePresets ? S.wizardGenrePresets[key] : null;
  const options = cat && Array.isArray(cat.options) ? cat.options : [];
  area.replaceChildren(
    ...options.map((opt) => {
      const btn = el('button', { type: 'button', className: 'genre-preset-btn', text: String(opt.name ?? '') });
      btn.classList.toggle('active', opt.id === S.activeGenreOptionId);
      btn.addEventListener('click', (ev) => {
        ev.stopPropagation();
        applyWizardGenrePreset(cat.id ?? key, opt.id);
      });
      return btn;
    }),
  );
}

function field(label, control) {
  return el('div', { className: 'wiz-field' }, [el('label', { className: 'wiz-label', text: label }), control]);
}

function textInput(value, placeholder, onInput, { rows, className } = {}) {
  const input = rows ? el('textarea', { rows, className }) : el('input', { type: 'text', className });
  input.placeholder = placeholder;
  input.value = value ?? '';
  input.addEventListener('input', () => onInput(input.value, input));
  return input;
}

const cardHead = (title, button) =>
  el('div', { className: 'wiz-card-header' }, [el('span', { className: 'wiz-card-title', text: title }), button]);

function step1() {
  const w = promptWizardData;
  const reset = el('button', { type: 'button', className: 'btn secondary sm', text: '🔄 リセット' });
  reset.addEventListener('click', () => {
    if (!confirm('ビルダーの入力内容を初期状態にリセットしますか？')) return;
    promptWizardData = {
      currentStep: 'step1',
      subject: '',
      scene: '',
      bgm: '',
      timestamps: generateDefaultTimestampsForLength(getTotalVideoLength()),
      refRoles: normalizeRefRoles(null),
    };
    savePromptWizardData();
    renderPromptWizardUI();
  });
  const edit = (key) => (v) => {
    w[key] = v;
    afterThemeEdit();
  };
  const bgmInput = textInput(w.bgm, '例: 爽やかなアコースティックギター、アップテンポなK-POP / ロックBGM', edit('bgm'));
  const menu = el('select', { className: 'wiz-bgm-select' });
  menu.title = getUseLLMSetting() ? 'BGMプリセット候補から選択' : 'Select BGM Preset';
  menu.append(el('option', { value: '', text: '🎵' }));
  for (const g of getWizardBgmCandidates()) {
    const group = el('optgroup', { label: g.group });
    for (const o of g.options) group.append(el('option', { value: o.value, text: o.label }));
    menu.append(group);
  }
  menu.addEventListener('change', () => {
    if (!menu.value) return;
    w.bgm = menu.value;
    bgmInput.value = menu.value;
    afterThemeEdit();
    menu.value = '';
  });
  return el('div', { className: 'wiz-card', dataset: { step: 'step1' } }, [
    cardHead('✨ ステップ1: テーマ（登場人物・環境・BGM）', reset),
    field(
      '登場人物・動作・シナリオ',
      textInput(w.subject, '例: オフホワイトのドレスを着た若い女性 / 砂漠のツノトカゲ', edit('subject'), { rows: 4 }),
    ),
    field(
      '場所・環境 (Scene & Environment)',
      textInput(w.scene, '例: プロヴァンスの田舎の木製テーブル / 太陽に焼かれた砂漠', edit('scene')),
    ),
    field('BGM', el('div', { className: 'wiz-bgm-row' }, [bgmInput, menu])),
  ]);
}

function chipRow(title, table, onChip) {
  return el('div', { className: 'wiz-chip-row' }, [
    el('span', { className: 'wiz-chip-title', text: title }),
    ...table.map((c) => {
      const chip = el('button', { type: 'button', className: 'wiz-chip', text: c.label, title: c.prompt });
      chip.addEventListener('click', () => onChip(c.label));
      return chip;
    }),
  ]);
}

function cutBlock(cut, i, count) {
  const header = el('div', { className: 'wiz-ts-header' }, [el('span', { text: `時間帯 ${i + 1}` })]);
  if (count >= 2) {
    const del = el('button', { type: 'button', className: 'btn secondary sm wiz-ts-delete', text: '削除' });
    del.addEventListener('click', () => {
      promptWizardData.timestamps.splice(i, 1);
      savePromptWizardData();
      renderPromptWizardUI();
    });
    header.append(del);
  }
  const store = (key) => (v) => {
    cut[key] = v;
    savePromptWizardData();
    updateWizardPromptPreview();
  };
  const action = textInput(
    cut.action,
    '例: 手紙を書き終えて立ち上がり、話しかける\n"[ja] おはようございます。"',
    store('action'),
    {
      rows: 4,
      className: 'wiz-ts-action',
    },
  );
  action.dataset.idx = String(i);
  const onChip = (label) => {
    cut.action = appendChip(cut.action, label);
    savePromptWizardData();
    action.value = cut.action;
    updateWizardPromptPreview();
    hooks.syncThemeToSharedPrompt();
  };
  const chips = el('details', { className: 'wiz-chips' }, [
    el('summary', { text: '💡 演出チップ (カメラ・動き)' }),
    chipRow('🎥カメラ:', EXTRA_CAMERA_MOTION_OPTIONS, onChip),
    chipRow('🏃動き:', EXTRA_SUBJECT_MOTION_OPTIONS, onChip),
  ]);
  return el('div', { className: 'wiz-ts-block' }, [
    header,
    field('時間帯 (秒)', textInput(cut.time, '0-3s', store('time'), { className: 'wiz-ts-time' })),
    field('主な出来事・カメラワーク・セリフ', action),
    chips,
  ]);
}

function step2(total) {
  const cuts = promptWizardData.timestamps;
  const add = el('button', { type: 'button', className: 'btn secondary sm', text: '➕ 時間帯追加' });
  add.addEventListener('click', () => {
    const k = cuts.length;
    cuts.push({ time: `${4 * k}-${4 * k + 4}s`, action: '', camera: '', sound: '' });
    savePromptWizardData();
    renderPromptWizardUI();
  });
  const note = el('div', { className: 'wiz-note' }, [
    '💡 動画長設定（',
    el('strong', { text: String(total) }),
    '秒）をトータル動画長として、時間帯ごとの出来事を区切って定義します。',
  ]);
  return el('div', { className: 'wiz-card', dataset: { step: 'step2' } }, [
    cardHead('🎬 ステップ2: カット割り', add),
    note,
    ...cuts.map((cut, i) => cutBlock(cut, i, cuts.length)),
  ]);
}

const ENTRY_TEXTS = {
  images: [
    '🖼️',
    '参照画像',
    '素材の役割（例: 人物と衣服のみを使用し、背景や物体は使用しない）',
    '例: 女性Aの顔立ち、髪型、服装に使う',
  ],
  videos: ['📹', '参照動画', '素材の役割 (例: 女性Aの動作、カメラワーク)', '例: 女性Aの立ち上がり歩き出す動作に使う'],
  audios: ['🎵', '参照音声', '素材の役割 (例: シーン全体のBGM、セリフ音声、環境音)', '例: 静かで叙情的なピアノBGM'],
};

function roleEntry(kind, i, file, role) {
  const [icon, word, label, placeholder] = ENTRY_TEXTS[kind.list];
  let thumb = el('span', { className: 'wiz-ref-thumb', text: icon });
  const preview = kind.list === 'images' ? byId(`preview-ref-img-${i}`) : null;
  if (preview && !preview.classList.contains('hidden') && preview.getAttribute('src')) {
    thumb = el('img', { className: 'wiz-ref-thumb', alt: '' });
    thumb.src = preview.getAttribute('src');
  }
  const input = textInput(role, placeholder, (v) => {
    const map = promptWizardData.refRoles[kind.roles];
    if (!map[String(i)] || typeof map[String(i)] !== 'object') map[String(i)] = {};
    map[String(i)].role = v;
    afterThemeEdit();
  });
  return el('div', { className: 'wiz-ref-entry' }, [
    thumb,
    el('div', { className: 'wiz-ref-body' }, [
      el('div', {
        className: 'wiz-ref-title',
        text: `${icon} <${kind.tag} ${i + 1}> - ${file && file.name ? file.name : word}`,
      }),
      field(label, input),
    ]),
  ]);
}

function step3() {
  const media = studioState.syncRefMedia || {};
  const entries = wizardRefEntries(promptWizardData, media);
  const anyFile = ['images', 'videos', 'audios'].some((k) => (media[k] || []).some(Boolean));
  const card = el('div', { className: 'wiz-card', dataset: { step: 'step3' } }, [
    cardHead('🖼️ ステップ3: 素材（素材役割設定）', null),
    el('div', {
      className: 'wiz-note',
      text: '💡 各参照素材が何のために使われるかを1行で明記し、AIの誤認を防ぎます。',
    }),
    ...entries.map(([kind, i, file, role]) => roleEntry(kind, i, file, role)),
  ]);
  if (S.activeMovieSubMode === 't2v') {
    card.append(
      el('div', {
        className: 'wiz-note',
        text: '🎬 現在「新規生成（テキストのみ）」モードです。参照素材の設定は不要です。',
      }),
    );
  } else if (!anyFile) {
    card.append(
      el('div', {
        className: 'wiz-note',
        text: '※「リファレンス素材」エリアで素材をセットすると、ここに素材枠が自動で追加されます。',
      }),
    );
  }
  return card;
}

const STEPS = [
  ['step1', '1. ✨ テーマ'],
  ['step2', '2. 🎬 カット割り'],
  ['step3', '3. 🖼️ 素材'],
];

export function renderPromptWizardUI() {
  const w = promptWizardData;
  if (w.currentStep === 'step4') w.currentStep = 'step3';
  const imageSection = byId('sync-preset-section');
  const genreSection = byId('sync-movie-genre-preset-section');
  const wizardSection = byId('sync-prompt-wizard-section');
  if (isLongVideoWorkflow(studioState.loadedSyncWorkflow)) {
    for (const s of [imageSection, genreSection, wizardSection]) hide(s);
    return;
  }
  if (!isVideoMode()) {
    hide(wizardSection);
    hide(genreSection);
    show(imageSection);
    return;
  }
  hide(imageSection);
  show(genreSection);
  show(wizardSection);
  bindMovieTabs();
  updateImageSlotGuideLabels();
  renderGenreOptions();

  const total = getTotalVideoLength();
  w.refRoles = normalizeRefRoles(w.refRoles);
  if (Array.isArray(w.timestamps) && w.timestamps.length) {
    if (cutEnd(w.timestamps[w.timestamps.length - 1].time) !== total)
      w.timestamps = adaptTimestampsToTotalLength(w.timestamps, total);
  } else {
    w.timestamps = generateDefaultTimestampsForLength(total);
  }

  const area = byId('prompt-wizard-container');
  if (area) {
    const current = STEPS.some(([s]) => s === w.currentStep) ? w.currentStep : 'step1';
    const bar = el(
      'div',
      { className: 'wiz-step-bar' },
      STEPS.map(([step, label]) => {
        const btn = el('button', { type: 'button', className: 'wiz-step-btn', text: label, dataset: { step } });
        btn.classList.toggle('active', step === current);
        btn.addEventListener('click', () => {
          promptWizardData.currentStep = step;
          savePromptWizardData();
          renderPromptWizardUI();
        });
        return btn;
      }),
    );
    const cards = [step1(), step2(total), step3()];
    for (const c of cards) show(c, c.dataset.step === current);
    area.replaceChildren(bar, ...cards);
  }
  bindApplyButton();
  updateWizardApplyButtonState();
}

registerHooks({
  loadWizardGenrePresets,
  loadPromptWizardData,
  getPromptWizardData,
  setPromptWizardData,
  renderPromptWizardUI,
});
on(EVENTS.promptsEdited, () => updateWizardApplyButtonState());
on(EVENTS.wizardDataChanged, () => savePromptWizardData());
