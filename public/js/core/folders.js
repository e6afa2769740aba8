// The batch input and output folder fields: saving, pickers, and the server's
// default folders with its debug flag.
import { getShell, getApiUrl, logToConsole, errorMessage } from './api.js';
import { hooks } from './hooks.js';
import { applyAssistantState } from './layout.js';
import { byId } from './dom.js';
import { isLinuxPlatform } from './platform.js';

export const FOLDER_SAVE_DELAY_MS = 400;
export const OLD_SERVER_TEXT =
  '旧バージョンのサーバーが動作中と思われます。アプリを一度完全に終了し再起動してください。';

const fieldText = (id) => (byId(id)?.value ?? '').trim();

let folderConfigTimeout = null;

export function getFolderConfig() {
  return {
    inputFolder: fieldText('input-batch-input-folder'),
    outputFolder: fieldText('input-batch-output-folder'),
  };
}

export async function saveFolderConfigToServer() {
  try {
    await fetch(getApiUrl('/api/save_folder_config'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(getFolderConfig()),
    });
  } catch (err) {
    console.error('Failed to save folder config to server:', err);
  }
}

export function triggerFolderConfigSave() {
  if (folderConfigTimeout !== null) clearTimeout(folderConfigTimeout);
  folderConfigTimeout = setTimeout(() => {
    folderConfigTimeout = null;
    saveFolderConfigToServer();
  }, FOLDER_SAVE_DELAY_MS);
}

function saveLocal() {
  try {
    hooks.saveWorkflowToLocal();
  } catch (err) {
    console.warn('saveWorkflowToLocal failed:', err);
  }
}

function pickedFolder(target, path) {
  target.value = path;
  logToConsole(`フォルダを選択しました: ${path}`);
  saveLocal();
  saveFolderConfigToServer();
}

async function pickWithShellDialog(target) {
  const shell = getShell();
  const dialog = shell && shell.dialog;
  if (!dialog || typeof dialog.open !== 'function') return false;
  try {
    const chosen = await dialog.open({ directory: true, multiple: false, title: 'フォルダを選択してください' });
    if (chosen) pickedFolder(target, String(chosen));
    else logToConsole('フォルダ選択がキャンセルされました。');
    return true;
  } catch (err) {
    console.warn('Shell folder dialog failed:', err);
    return false;
  }
}

export async function openFolderPicker(target) {
  if (!target) return;
  logToConsole('フォルダ選択ダイアログを開いています...');
  if (await pickWithShellDialog(target)) return;
  try {
    const res = await fetch(getApiUrl('/api/select_folder'), { method: 'POST' });
    const text = await res.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      logToConsole(`サーバーレスポンス: ${text.length > 100 ? text.slice(0, 100) + '...' : text}`);
      throw new Error(OLD_SERVER_TEXT);
    }
    if (!res.ok || !data) throw new Error((data && data.error) || 'フォルダ選択に失敗しました。');
    if (data.success && data.path) pickedFolder(target, data.path);
    else if (data.canceled) logToConsole('フォルダ選択がキャンセルされました。');
    else if (data.error) logToConsole(`フォルダ選択エラー: ${data.error}`);
  } catch (err) {
    logToConsole(`フォルダ選択エラー: ${errorMessage(err)}`);
  }
}

export function setDebugPanelVisible(visible) {
  const sidebar = document.querySelector('aside.sidebar');
  const resizer = byId('sidebar-resizer');
  if (sidebar) {
    sidebar.classList.toggle('hidden', !visible);
    sidebar.style.display = visible ? '' : 'none';
  }
  if (resizer) resizer.classList.toggle('hidden', !visible);
}

function fillIfEmpty(id, candidates) {
  const field = byId(id);
  if (!field || field.value.trim() !== '') return false;
  const value = candidates.find((v) => typeof v === 'string' && v !== '');
  if (!value) return false;
  field.value = value;
  return true;
}

export async function initDefaultFolders() {
  let data;
  try {
    const res = await fetch(getApiUrl('/api/get_default_folders'));
    if (!res.ok) return;
    data = await res.json();
  } catch (err) {
    console.warn('Failed to fetch default folders:', err);
    return;
  }
  if (!data || typeof data !== 'object') return;
  const filledInput = fillIfEmpty('input-batch-input-folder', [data.inputFolder, data.input]);
  const filledOutput = fillIfEmpty('input-batch-output-folder', [data.outputFolder, data.output, data.path]);

  const debug = !!data.debug;
  setDebugPanelVisible(debug);
  if (debug) logToConsole('debug: true を検出したため、詳細パネル（サイドバー）を表示します。');

  if (!getShell() && typeof data.show_prompt_assistant === 'boolean') {
    applyAssistantState(!data.show_prompt_assistant, { save: false, rerender: false });
  }
  if (filledInput || filledOutput) saveLocal();
}

// The page's placeholders are Linux folders, shown before the page is wired; Windows
// names a drive.
const WINDOWS_PLACEHOLDERS = {
  'input-batch-input-folder': '例: C:\\path\\to\\input_folder',
  'input-batch-output-folder': '例: C:\\path\\to\\output_folder',
};

export function wireFolderFields() {
  for (const id of ['input-batch-input-folder', 'input-batch-output-folder']) {
    const field = byId(id);
    if (!field) continue;
    if (!isLinuxPlatform()) field.placeholder = WINDOWS_PLACEHOLDERS[id];
    field.addEventListener('input', () => {
      saveLocal();
      triggerFolderConfigSave();
    });
    field.addEventListener('change', () => {
      saveLocal();
      saveFolderConfigToServer();
    });
  }
  const pick = (btnId, fieldId) => byId(btnId)?.addEventListener('click', () => openFolderPicker(byId(fieldId)));
  pick('btn-select-input-folder', 'input-batch-input-folder');
  pick('btn-select-output-folder', 'input-batch-output-folder');
}
