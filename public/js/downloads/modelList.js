// The model address list of the settings dialog: one "file, address" line per
// model (comma or a spreadsheet's tab), saved as differences from the defaults.
import { getShellInvoke, logToConsole } from '../core/api.js';
import {
  MODEL_HOST_NAME,
  baseModelUrls,
  catalogue,
  loadModelsConfiguration,
  modelsConfigState,
  setActiveModelUrls,
} from './catalogue.js';
import { byId } from '../core/dom.js';

const COPY_LABEL = '📋 CSVをコピー';

export function generateModelCsvText(urls = catalogue.ACTIVE_MODEL_URLS) {
  return Object.keys(urls)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((name) => `${name}, ${urls[name]}`)
    .join('\n');
}

function unquote(text) {
  let t = text.trim();
  if (t.startsWith('"') || t.startsWith("'")) t = t.slice(1);
  if (t.endsWith('"') || t.endsWith("'")) t = t.slice(0, -1);
  return t;
}

export function parseModelCsvText(text) {
  const models = {};
  let validCount = 0;
  let errorCount = 0;
  for (const raw of String(text ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || line.startsWith('//')) continue;
    const sep = line.includes('\t') ? '\t' : ',';
    const at = line.indexOf(sep);
    if (at < 0) {
      errorCount += 1;
      continue;
    }
    const name = unquote(line.slice(0, at));
    let url = unquote(line.slice(at + 1));
    if (name === '') {
      errorCount += 1;
      continue;
    }
    const lower = name.toLowerCase();
    if (lower === 'filename' || lower === 'ファイル名') continue;
    if (url.includes(MODEL_HOST_NAME) && url.includes('/blob/')) url = url.replace('/blob/', '/resolve/');
    models[name] = url;
    validCount += 1;
  }
  return { models, validCount, errorCount };
}

const plainObject = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

// The user layer's models after an edit of the list. A line left as it was shown
// keeps the user's entry as it was, so a list saved untouched changes nothing; a
// deleted line withdraws its address (null) where a table beneath the user layer
// has one and is otherwise dropped; a new or changed address is kept, unless it
// equals the one beneath. base: the addresses beneath the user layer; shown: the
// list as it was filled; previous: the user layer's models as loaded.
export function userModelsDiff({ base, shown, previous }, listed) {
  const b = plainObject(base);
  const before = plainObject(shown);
  const out = { ...plainObject(previous) };
  for (const name of Object.keys(before)) {
    if (Object.hasOwn(listed, name)) continue;
    if (Object.hasOwn(b, name)) out[name] = null;
    else delete out[name];
  }
  for (const [name, url] of Object.entries(listed)) {
    if (Object.hasOwn(before, name) && before[name] === url) continue;
    if (Object.hasOwn(b, name) && b[name] === url) delete out[name];
    else out[name] = url;
  }
  return out;
}

const sameModels = (a, b) => {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && a[k] === b[k]);
};

export function statusText({ validCount, errorCount }) {
  return `有効: ${validCount} 件` + (errorCount > 0 ? ` (⚠️ 書式不正: ${errorCount} 行)` : '');
}

export function updateModelCsvStatus() {
  const area = byId('textarea-model-mgr-csv');
  const label = byId('label-model-mgr-csv-status');
  if (area && label) label.textContent = statusText(parseModelCsvText(area.value));
}

// The list is saved only once it was filled in this opening of the dialog: an
// empty or stale text area would otherwise withdraw every default address.
// shown: the addresses it was filled with, against which the edits are told.
const listState = { filled: false, shown: {} };

export function fillModelList() {
  const area = byId('textarea-model-mgr-csv');
  if (!area) return;
  area.value = generateModelCsvText();
  listState.filled = true;
  listState.shown = { ...catalogue.ACTIVE_MODEL_URLS };
  updateModelCsvStatus();
}

// The settings dialog opens: the list counts as not filled until its refill.
export function beginModelListSession() {
  listState.filled = false;
}

export function saveModelUrlSettings() {
  const area = byId('textarea-model-mgr-csv');
  if (!area || !listState.filled) return;
  const { models, validCount } = parseModelCsvText(area.value);
  const userData =
    modelsConfigState.userData && typeof modelsConfigState.userData === 'object' ? modelsConfigState.userData : {};
  const previous = plainObject(userData.models);
  const changed = userModelsDiff({ base: baseModelUrls(), shown: listState.shown, previous }, models);
  setActiveModelUrls(models);
  if (sameModels(changed, previous)) return; // models.json stays as the user left it
  userData.models = changed;
  modelsConfigState.userData = userData;
  const shellInvoke = getShellInvoke();
  if (!shellInvoke) return;
  Promise.resolve()
    .then(() => shellInvoke('save_user_models_config', { userConfig: userData }))
    .then(() => logToConsole(`モデル設定 (models.json) を保存しました (有効モデル: ${validCount} 件)。`))
    .catch((err) => console.error('save_user_models_config failed:', err));
}

async function copyList(button, area) {
  try {
    await navigator.clipboard.writeText(area.value);
    button.textContent = '✅ コピー完了';
    setTimeout(() => {
      button.textContent = COPY_LABEL;
    }, 2000);
  } catch {
    area.select();
    document.execCommand('copy');
    alert('CSVテキストをクリップボードにコピーしました。');
  }
}

export async function factoryResetModelList() {
  const ok = confirm(
    'モデル設定を工場出荷状態に戻しますか？\n\n・models.json の変更を消去し、models.default.json の初期状態に復元します。',
  );
  if (!ok) return;
  const shellInvoke = getShellInvoke();
  if (shellInvoke) {
    try {
      await shellInvoke('reset_user_models_config', {});
    } catch (err) {
      console.warn('reset_user_models_config failed:', err);
    }
  }
  await loadModelsConfiguration();
  fillModelList();
  logToConsole('モデル設定を工場出荷状態に戻しました。');
  alert('モデル設定を工場出荷状態に戻しました。');
}

export function wireModelUrlSettings() {
  const wrapper = byId('wrapper-settings-model-mgr');
  const area = byId('textarea-model-mgr-csv');
  byId('btn-toggle-model-mgr')?.addEventListener('click', () => {
    if (!wrapper) return;
    wrapper.classList.toggle('hidden');
    // Edits not yet saved stay when the section is folded and opened again.
    if (!wrapper.classList.contains('hidden') && !listState.filled) fillModelList();
  });
  area?.addEventListener('input', updateModelCsvStatus);
  const copy = byId('btn-model-mgr-copy-csv');
  copy?.addEventListener('click', () => area && copyList(copy, area));
  byId('btn-model-mgr-factory-reset')?.addEventListener('click', () => {
    factoryResetModelList().catch((err) => console.error('model list reset failed:', err));
  });
}
