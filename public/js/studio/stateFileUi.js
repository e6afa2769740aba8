// UI state file save and restore, workflow file import, history sync, full
// reset, and the media helpers (data URLs, downsizing, upload to ComfyUI).
import { studioState } from './state.js';
import { convertUiWorkflowToApiFormat } from './conversion.js';
import { detectModeFromWorkflow } from './catalogue.js';
import {
  STATE_FILE_TYPE,
  buildStateRecord,
  stateDownloadName,
  mapStateImages,
  detectImportFormat,
  lastHistoryWorkflow,
  resizeTarget,
  uploadKind,
  NOT_APP_JSON_MESSAGE,
  NOT_COMFY_JSON_MESSAGE,
} from './stateFile.js';
import { renderDynamicUI, updateSyncButtonState } from './formBuilder.js';
import { updateSizeInputsState, updateWorkflowOutputSizeDisplay } from './fields.js';
import { applyWorkflowModelDisplay, updateSendButtonsVisibility, setRestoreState } from './catalogueUi.js';
import { objectInfoIfAvailable } from './objectInfo.js';
import { byId, show, hide, errorMessage, offerBlobDownload } from './dom.js';
import { invoke, logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { comfyState, checkAndInstallNodes } from '../env/connection.js';
import { dict } from '../core/dict.js';

export function saveWorkflowToLocal() {}
export function restoreWorkflowFromLocal() {}

export function dataUrlToFile(dataUrl, filename, mimeType) {
  const parts = String(dataUrl).split(',');
  const header = parts[0];
  if (!header.includes(';')) throw new Error('invalid data URL');
  const type = mimeType || header.slice(header.indexOf(':') + 1, header.indexOf(';'));
  const bin = atob(parts[1] || '');
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new File([bytes], filename, { type });
}

// Offering text as a download. Kept apart so tests can watch it.
export function offerDownload(text, name, type = 'application/json') {
  return offerBlobDownload(new Blob([text], { type }), name);
}

export function saveWorkflowStateToFile() {
  if (!studioState.loadedSyncWorkflow) {
    alert('保存するワークフローがありません。最初に「ComfyUIから同期」を実行するか、ファイルを読み込んでください。');
    return;
  }
  const failed = (err) => {
    console.error(err);
    alert(`ファイルの保存に失敗しました: ${errorMessage(err)}`);
  };
  try {
    const seed = byId('input-sync-seed');
    const record = buildStateRecord(studioState, seed ? seed.value : '-1');
    const name = stateDownloadName(record.filename);
    // Told once the save has ended: written, cancelled or failed.
    offerDownload(JSON.stringify(record, null, 2), name).then((saved) => {
      if (saved && saved.outcome === 'failed') failed(new Error(saved.error || name));
      else if (saved && saved.outcome === 'cancelled') logToConsole(`状態ファイルの保存をキャンセルしました: ${name}`);
      else logToConsole(`現在の状態をファイルにエクスポートしました: ${(saved && saved.path) || name}`);
    }, failed);
  } catch (err) {
    failed(err);
  }
}

function clearAllSlotPreviews() {
  for (const img of document.querySelectorAll('[id^="sync-preview-img-"]')) {
    img.removeAttribute('src');
    hide(img);
  }
  for (const ph of document.querySelectorAll('.upload-placeholder')) show(ph);
  for (const b of document.querySelectorAll('[id^="btn-clear-sync-img-"]')) hide(b);
}

export async function restoreState(data, title) {
  if (!data || data.type !== STATE_FILE_TYPE) throw new Error('無効な状態データです。');
  logToConsole(`ワークフロー状態を復元しています: ${title}`);
  studioState.loadedSyncWorkflow = data.workflow;
  if (data.uiWorkflow) studioState.loadedUiWorkflow = data.uiWorkflow;
  studioState.activeMode = detectModeFromWorkflow(data);
  applyWorkflowModelDisplay(data);
  renderDynamicUI(data.workflow);

  if (data.prompts && typeof data.prompts === 'object') {
    studioState.syncPromptsData = dict(data.prompts);
    for (const [id, text] of Object.entries(data.prompts)) {
      const ta = byId(`sync-prompt-text-${id}`);
      if (ta) ta.value = text;
    }
  }
  if (data.seed !== undefined && data.seed !== null && data.seed !== '') {
    const seed = byId('input-sync-seed');
    if (seed) seed.value = data.seed;
  }
  if (data.numericParams && typeof data.numericParams === 'object') {
    studioState.syncNumericParams = dict(data.numericParams);
    for (const [key, v] of Object.entries(data.numericParams)) {
      for (const id of [`sync-param-${key}`, `sync-param-${key}-slider`]) {
        const f = byId(id);
        if (f) f.value = v;
      }
    }
  }
  if (data.stringParams && typeof data.stringParams === 'object') {
    studioState.syncStringParams = dict(data.stringParams);
    for (const [key, v] of Object.entries(data.stringParams)) {
      const f = byId(`sync-param-str-${key}`);
      if (f) f.value = v;
    }
  }
  const images = data.images && typeof data.images === 'object' ? data.images : {};
  if (Object.keys(images).length > 0) {
    studioState.serializedImagesCache = dict();
    studioState.syncImagesData = dict();
    for (const [target, rec] of mapStateImages(images, data.workflow, (k) => !!byId(`sync-upload-box-${k}`))) {
      let file;
      try {
        file = dataUrlToFile(rec.dataUrl, rec.name, rec.type);
      } catch (err) {
        // One broken picture must not stop the rest of the restore.
        logToConsole(`画像 ${rec.name} を復元できませんでした: ${errorMessage(err)}`);
        continue;
      }
      studioState.syncImagesData[target] = file;
      studioState.serializedImagesCache[target] = rec;
      const box = byId(`sync-upload-box-${target}`);
      const preview = byId(`sync-preview-img-${target}`);
      if (box && preview) {
        preview.src = rec.dataUrl;
        show(preview);
        const ph = box.querySelector('.upload-placeholder');
        if (ph) hide(ph);
      }
    }
  } else {
    clearAllSlotPreviews();
    studioState.syncImagesData = dict();
    studioState.serializedImagesCache = dict();
  }
  updateSizeInputsState();
  updateSendButtonsVisibility();
  hooks.renderPresetUI();
  hooks.renderPromptWizardUI();
  updateWorkflowOutputSizeDisplay();
  hooks.applyAssistantClosedDefaultMode();
  updateSyncButtonState();
}
setRestoreState(restoreState);

// The server only reports missing custom nodes (it never installs them), so the check needs no question.
function offerCustomNodeCheck() {
  Promise.resolve(checkAndInstallNodes()).catch(() => {});
}

async function importWorkflowValue(value, { neitherMessage, setBadge }) {
  const format = detectImportFormat(value);
  if (!format) throw new Error(neitherMessage);
  let api;
  if (format === 'ui') {
    logToConsole('通常形式のワークフローファイルを検出しました。API形式へ変換しています...');
    const objectInfo = await objectInfoIfAvailable();
    api = convertUiWorkflowToApiFormat(value, objectInfo);
    studioState.loadedUiWorkflow = structuredClone(value);
  } else {
    logToConsole('API形式のワークフローファイルを検出しました。そのままロードします...');
    api = value;
    studioState.loadedUiWorkflow = null;
  }
  studioState.loadedSyncWorkflow = api;
  renderDynamicUI(api);
  if (setBadge) applyWorkflowModelDisplay(api);
  updateSyncButtonState();
  logToConsole('ワークフローのロードが完了しました。');
  offerCustomNodeCheck();
  alert('ワークフローファイルを読み込みました！');
}

async function readChosenJson(input) {
  const file = input.files && input.files[0];
  if (!file) return null;
  try {
    return { file, value: JSON.parse(await file.text()) };
  } finally {
    input.value = '';
  }
}

export async function loadWorkflowStateFromFile(ev) {
  const input = ev && ev.target ? ev.target : byId('input-saved-workflow-file');
  try {
    const chosen = await readChosenJson(input);
    if (!chosen) return;
    const { file, value } = chosen;
    if (value && value.type === STATE_FILE_TYPE) {
      await restoreState(value, value.filename || `ファイル読込: ${file.name}`);
      offerCustomNodeCheck();
      alert('保存されたUI状態とワークフローを復元しました！');
      return;
    }
    logToConsole('通常のワークフローファイルを検出しました。通常のインポート処理を実行します。');
    await importWorkflowValue(value, { neitherMessage: NOT_COMFY_JSON_MESSAGE, setBadge: false });
  } catch (err) {
    logToConsole(`ファイル読み込みエラー: ${errorMessage(err)}`);
    alert(`ファイルの読み込みに失敗しました:\n${errorMessage(err)}`);
  }
}

export async function loadWorkflowFromFile(ev) {
  const input = ev && ev.target ? ev.target : byId('input-workflow-file');
  try {
    const chosen = await readChosenJson(input);
    if (!chosen) return;
    await importWorkflowValue(chosen.value, { neitherMessage: NOT_APP_JSON_MESSAGE, setBadge: true });
  } catch (err) {
    logToConsole(`ワークフロー読み込みエラー: ${errorMessage(err)}`);
    alert(`ワークフローの読み込みに失敗しました:\n${errorMessage(err)}`);
  }
}

export async function fetchWorkflowForSync() {
  if (!comfyState.isComfyConnected) {
    alert('ComfyUI サーバーに接続されていません。ComfyUI を起動してください。');
    return;
  }
  try {
    logToConsole('ComfyUI の実行履歴からワークフローを同期しています...');
    let history = await invoke('get_comfyui_history', { port: String(comfyState.comfyPort) });
    if (typeof history === 'string') history = JSON.parse(history);
    const last = lastHistoryWorkflow(history);
    if (!last) {
      alert(
        'ComfyUIの履歴に生成データが見つかりません。\n\nComfyUIのGUI（ブラウザ画面）で一度画像を生成（Queue Prompt）してから、再度お試しください。',
      );
      logToConsole('履歴が空のため、同期できませんでした。');
      return;
    }
    studioState.loadedSyncWorkflow = last.workflow;
    logToConsole(`ComfyUIのGUIから最新のワークフローを正常に同期しました (履歴ID: ${last.id})。`);
    renderDynamicUI(last.workflow);
    applyWorkflowModelDisplay(last.workflow);
    alert('ComfyUI の最新ワークフローから動力UIを生成しました！');
  } catch (err) {
    logToConsole(`同期フェッチエラー: ${errorMessage(err)}`);
    alert(`ComfyUIからのワークフロー同期に失敗しました:\n${errorMessage(err)}`);
  }
}

export function resetSyncWorkflow() {
  if (!confirm('ローカルストレージと現在のワークフロー状態を完全にリセット（クリア）します。よろしいですか？')) return;
  localStorage.clear();
  window.location.reload();
}

export async function resizeImageFile(file, maxDimension = 1024) {
  if (!file || !file.type || !file.type.startsWith('image/')) return file;
  try {
    const bitmap = await createImageBitmap(file);
    const target = resizeTarget(bitmap.width, bitmap.height, maxDimension);
    if (!target) return file;
    const canvas = document.createElement('canvas');
    canvas.width = target.width;
    canvas.height = target.height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0, target.width, target.height);
    const type = file.type === 'image/jpeg' ? 'image/jpeg' : 'image/png';
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, 0.92));
    if (!blob) return file;
    console.log(`[Frontend Resizer] Resized ${file.name} to ${target.width}x${target.height}`);
    return new File([blob], file.name, { type, lastModified: Date.now() });
  } catch {
    return file;
  }
}

export async function uploadImageToComfy(file) {
  const f = file && (file.type || '').startsWith('image/') ? await resizeImageFile(file, 1024) : file;
  const kind = uploadKind(f);
  logToConsole(`${kind}をComfyUIにアップロード中: ${f.name}...`);
  const form = new FormData();
  form.append('image', f, f.name);
  const res = await fetch(`${comfyState.comfyUrl}/upload/image`, { method: 'POST', body: form });
  if (!res.ok) throw new Error(`${kind}アップロード失敗 (${f.name}): ${res.statusText}`);
  const data = await res.json();
  logToConsole(`${kind}アップロード完了: ${data.name}`);
  return data.name;
}
