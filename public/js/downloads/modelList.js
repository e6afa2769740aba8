// The model address list of the settings dialog: one "file, address" line per
// model (comma or a spreadsheet's tab), saved as differences from the defaults.
import { getShellInvoke, logToConsole } from '../core/api.js';
import {
  MODEL_HOST_NAME,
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

// The user layer's models: defaults the list lacks are withdrawn (null), new or
// changed addresses are kept, addresses equal to the default are left out.
export function userModelsDiff(defaults, listed) {
  const d = defaults && typeof defaults === 'object' && !Array.isArray(defaults) ? defaults : {};
  const out = {};
  for (const name of Object.keys(d)) if (!Object.hasOwn(listed, name)) out[name] = null;
  for (const [name, url] of Object.entries(listed)) {
    if (!Object.hasOwn(d, name) || d[name] !== url) out[name] = url;
  }
  return out;
}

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
const listState = { filled: false };

export function fillModelList() {
  const area = byId('textarea-model-mgr-csv');
  if (!area) return;
  area.value = generateModelCsvText();
  listState.filled = true;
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
  const defaults = modelsConfigState.defaultData && modelsConfigState.defaultData.models;
  const userData =
    modelsConfigState.userData && typeof modelsConfigState.userData === 'object' ? modelsConfigState.userData : {};
  userData.models = userModelsDiff(defaults, models);
  modelsConfigState.userData = userData;
  setActiveModelUrls(models);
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
    if (!wrapper.classList.contains('hidden')) fillModelList();
  });
  area?.addEventListener('input', updateModelCsvStatus);
  const copy = byId('btn-model-mgr-copy-csv');
  copy?.addEventListener('click', () => area && copyList(copy, area));
  byId('btn-model-mgr-factory-reset')?.addEventListener('click', () => {
    factoryResetModelList().catch((err) => console.error('model list reset failed:', err));
  });
}
