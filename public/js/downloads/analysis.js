// Missing-model analysis: ComfyUI's refusals (and the check before a batch)
// become a list of model files, each with its folder and an address, which the
// user may hand to the download client.
import { downloadModelsSequentially as runDownloadModelsSequentially } from '../../downloader.js';
import { fetchJsonWithTimeout, getApiUrl, logToConsole } from '../core/api.js';
import { GENERIC_MODELS, comfyState, modelsFolderText } from '../env/connection.js';
import { MODEL_HOST_NAME, UNKNOWN_FOLDER, catalogueUrl, resolveModelFolder } from './catalogue.js';

const COMFY_TIMEOUT_MS = 30000;
const RULE = '='.repeat(40);
const QWEN_FILE = 'Qwen3-4B-Q4_K_M.gguf';
const FLUX_FILE = 'flux-2-klein-4b-Q4_K_M.gguf';

const caches = { objectInfo: null, modelList: null };

export function clearComfyObjectInfoCache() {
  caches.objectInfo = null;
}

export async function getComfyObjectInfo(forceRefresh = false) {
  if (caches.objectInfo && !forceRefresh) return caches.objectInfo;
  try {
    const { res, data } = await fetchJsonWithTimeout(`${comfyState.comfyUrl}/object_info`, {}, COMFY_TIMEOUT_MS);
    if (!res.ok || !data || typeof data !== 'object') {
      console.warn(`/object_info answered HTTP ${res.status}`);
      return null;
    }
    caches.objectInfo = data;
    return data;
  } catch (err) {
    console.warn('/object_info failed:', err);
    return null;
  }
}

// ComfyUI-Manager's model list, asked for once per page life (a failure too).
export async function loadModelList() {
  if (caches.modelList !== null) return caches.modelList;
  let list = [];
  try {
    const url = `${comfyState.comfyUrl}/extensions/ComfyUI-Manager/model-list.json`;
    const { res, data } = await fetchJsonWithTimeout(url, {}, COMFY_TIMEOUT_MS);
    if (res.ok && data && Array.isArray(data.models)) list = data.models;
  } catch (err) {
    console.warn('ComfyUI-Manager model list failed:', err);
  }
  caches.modelList = list;
  return list;
}

export function searchModelInList(list, filename) {
  return (Array.isArray(list) ? list : []).find((m) => m && m.filename === filename) || null;
}

// The choices of a COMBO input declaration, in either of ComfyUI's forms
// ([[choices], {...}] and ["COMBO", {options: [choices]}]); null for others.
export function comboChoices(decl) {
  if (!Array.isArray(decl) || decl.length === 0) return null;
  if (Array.isArray(decl[0])) return decl[0];
  if (decl[0] === 'COMBO' && decl[1] && Array.isArray(decl[1].options)) return decl[1].options;
  return null;
}

// node_errors in ComfyUI's shape for each model input whose value is not among
// the node definition's choices.
export function modelInputErrors(workflow, objectInfo) {
  const nodeErrors = {};
  for (const [nodeId, node] of Object.entries(workflow || {})) {
    if (!node || !node.class_type || !node.inputs || typeof node.inputs !== 'object') continue;
    const def = objectInfo[node.class_type];
    if (!def || !def.input) continue;
    const decls = { ...(def.input.required || {}), ...(def.input.optional || {}) };
    for (const [input, value] of Object.entries(node.inputs)) {
      if (typeof value !== 'string' || value === '') continue;
      if (resolveModelFolder(node.class_type, input) === UNKNOWN_FOLDER) continue;
      const choices = comboChoices(decls[input]);
      if (!choices || choices.length === 0 || choices.includes(value)) continue;
      if (!nodeErrors[nodeId]) nodeErrors[nodeId] = { class_type: node.class_type, errors: [] };
      nodeErrors[nodeId].errors.push({
        type: 'value_not_in_list',
        message: 'Value not in list',
        details: `${input}: '${value}' not in list`,
        extra_info: { input_name: input, received_value: value },
      });
    }
  }
  return nodeErrors;
}

export async function validateWorkflowModelsBeforeBatch(workflow) {
  try {
    const info = await getComfyObjectInfo(true);
    if (!info) return true;
    const nodeErrors = modelInputErrors(workflow, info);
    if (Object.keys(nodeErrors).length === 0) return true;
    logToConsole('⚠️ バッチ開始前にワークフローの不足モデルが検出されました。ダウンロードを確認します...');
    await handleValidationErrors({ node_errors: nodeErrors }, workflow);
    return false;
  } catch (err) {
    console.error('model check before the batch failed:', err);
    return true;
  }
}

const filled = (v) => (v === undefined || v === null || v === '' ? UNKNOWN_FOLDER : String(v));

// Splits ComfyUI's node errors into missing model files and other refusals.
export function collectMissingModels(responseData) {
  const missing = [];
  const paramErrors = [];
  const nodeErrors = responseData && responseData.node_errors;
  for (const [nodeId, entry] of Object.entries(nodeErrors && typeof nodeErrors === 'object' ? nodeErrors : {})) {
    const classType = entry ? entry.class_type : undefined;
    for (const error of Array.isArray(entry && entry.errors) ? entry.errors : []) {
      if (!error || error.type !== 'value_not_in_list') continue;
      const extra = error.extra_info || {};
      const inputName = filled(extra.input_name);
      const value = filled(extra.received_value);
      const folder = resolveModelFolder(classType, inputName);
      if (folder !== UNKNOWN_FOLDER) missing.push({ nodeId, classType, inputName, filename: value, folder });
      else paramErrors.push({ nodeId, classType, inputName, value, message: error.message || '無効な選択肢です。' });
    }
  }
  return { missing, paramErrors };
}

// The first address found for a missing file: the workflow node's own model
// list, ComfyUI-Manager's list, then the catalogue. { url, source, size }.
export function findModelUrl(entry, workflow, managerList) {
  const node = workflow && typeof workflow === 'object' ? workflow[entry.nodeId] : null;
  const props = node && node.properties;
  if (props && Array.isArray(props.models)) {
    const m = props.models.find((x) => x && x.name === entry.filename);
    if (m && typeof m.url === 'string' && m.url !== '') return { url: m.url, source: 'workflow' };
  }
  const managed = searchModelInList(managerList, entry.filename);
  if (managed && typeof managed.url === 'string' && managed.url !== '') {
    let url = managed.url;
    if (url.includes(MODEL_HOST_NAME) && url.includes('/blob/')) url += '?download=true';
    return { url, source: 'manager', size: managed.size };
  }
  const known = catalogueUrl(entry.filename);
  return known ? { url: known, source: 'catalogue' } : { url: '', source: null };
}

export function isFirstSetup(missing) {
  return missing.some((m) => {
    const name = String(m.filename);
    const lower = name.toLowerCase();
    return name === QWEN_FILE || name === FLUX_FILE || lower.startsWith('minimax_h3') || lower.startsWith('qwen3vl');
  });
}

export function sizeHint(missing) {
  const qwen = missing.some((m) => m.filename === QWEN_FILE);
  const flux = missing.some((m) => m.filename === FLUX_FILE);
  if (qwen && flux) return '(約5.1GB)';
  if (qwen) return '(約2.5GB)';
  if (flux) return '(約2.6GB)';
  return '';
}

export function entryBlock(m, models = GENERIC_MODELS) {
  return `• ${m.filename}\n  → ${models}/${m.folder}/\n  ${m.url ? `URL: ${m.url}` : '(URLが見つかりません)'}`;
}

// The question before downloading. The first-setup form lists every file and
// address too: addresses may come from the workflow file or ComfyUI-Manager.
export function confirmationText(missing, models = GENERIC_MODELS) {
  const blocks = missing.map((m) => entryBlock(m, models)).join('\n\n');
  if (isFirstSetup(missing)) {
    return `初回セットアップに必要なAIモデル${sizeHint(missing)}をダウンロードします。これには数分から十数分かかります。よろしいですか？\n\n${blocks}`;
  }
  return (
    `🔴 不足モデルが ${missing.length} 個検出されました。\n\n${blocks}` +
    '\n\nこれらのモデルを自動ダウンロードして所定のフォルダに配置しますか？\n(ダウンロードはバックグラウンドで実行されます)'
  );
}

// True when the refusal was about missing models (the user has been asked about them).
export async function handleValidationErrors(responseData, workflow) {
  const { missing, paramErrors } = collectMissingModels(responseData);
  for (const p of paramErrors) {
    logToConsole(
      `⚠️ パラメータ設定エラー: ノード ${p.classType} (ID: ${p.nodeId}) の入力 '${p.inputName}' の値 "${p.value}" は無効です。`,
    );
  }
  if (missing.length === 0) {
    logToConsole('バリデーションエラーがありますが、不足モデルは検出されませんでした。');
    logToConsole(`エラー詳細: ${JSON.stringify(responseData ? responseData.error : undefined)}`);
    return false;
  }
  const managerList = await loadModelList();
  const models = await modelsFolderText();
  logToConsole(RULE);
  logToConsole('🔴 不足モデルが検出されました');
  logToConsole(RULE);
  const sourceLabel = { workflow: 'ワークフロー内プロパティ', manager: 'Manager', catalogue: '既知モデル辞書' };
  for (const m of missing) {
    logToConsole('');
    logToConsole(`📦 ノード: ${m.classType} (ID: ${m.nodeId})`);
    logToConsole(`   ファイル名: ${m.filename}`);
    logToConsole(`   配置先: ${models}/${m.folder}/ または ComfyUI-Shared/models/${m.folder}/`);
    const found = findModelUrl(m, workflow, managerList);
    m.url = found.url;
    if (found.url) {
      logToConsole(`   ダウンロードURL (${sourceLabel[found.source]}): ${found.url}`);
      if (found.size !== undefined && found.size !== null && found.size !== '') {
        logToConsole(`   ファイルサイズ: ${found.size}`);
      }
    } else {
      logToConsole('   ⚠️ ダウンロードURLが見つかりませんでした。手動でモデルを配置してください。');
    }
  }
  if (!confirm(confirmationText(missing, models))) return true;
  downloadModelsSequentially(missing).catch((err) => console.error('model downloads failed:', err));
  return true;
}

// The page's side of a run of downloads: only files with an address, the
// application API server as the fallback, one closing message.
export async function downloadModelsSequentially(entries) {
  const list = (Array.isArray(entries) ? entries : []).filter((m) => m && typeof m.url === 'string' && m.url !== '');
  if (list.length === 0) {
    alert('ダウンロード可能なURLを持つモデルがありません。');
    return;
  }
  const { failed } = await runDownloadModelsSequentially(list, {
    log: logToConsole,
    alert: (text) => alert(text),
    fallbackPostUrl: getApiUrl('/api/download_model'),
    fallbackStatusUrl: getApiUrl('/api/download_status'),
  });
  if (failed.length > 0) {
    logToConsole(`❌ 以下のモデルのダウンロードに失敗しました: ${failed.join(', ')}`);
    alert(`一部のモデルのダウンロードに失敗しました:\n\n${failed.join('\n')}\n\nコンソールログを確認してください。`);
    return;
  }
  logToConsole('🎉 すべての不足モデルのダウンロード要求が完了しました！');
  clearComfyObjectInfoCache();
  alert('すべてのモデルのダウンロードと配置が完了しました！\n再度「実行」ボタンを押して生成を開始してください。');
}
