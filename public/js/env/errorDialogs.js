// Memory, model and dependency error dialogs, and the CPU-mode notice.
// Every outside text goes in as text, never as markup.
import { addLogListener, invoke, logToConsole, errorMessage } from '../core/api.js';
import { hooks, registerHooks } from '../core/hooks.js';
import { modelsFolderText, startComfyUI } from './connection.js';
import { builtById, byId, whenBuilt } from '../core/dom.js';
import { isLinuxPlatform } from '../core/platform.js';

// Tested in order against the lower-cased text.
export const MEMORY_ERROR_PATTERNS = Object.freeze([
  'hostbuffer.read_file_slice failed',
  'memoryerror',
  'cuda out of memory',
  'cuda error: out of memory',
  'paging file is too small',
  'xfer_file_read: worker failed',
  'hostbuf_read_file_slice: file read failed',
  'std::bad_alloc',
]);

export const MODEL_ERROR_PATTERNS = Object.freeze([
  'invalid for input of size',
  'load_safetensors',
  'load_clip',
  'HeaderTooLarge',
  'InvalidHeader',
  'safetensors_rust.SafetensorError',
]);

// Texts that say the GPU's own memory ran out, not the system's.
export const GPU_MEMORY_PATTERNS = Object.freeze([
  'cuda out of memory',
  'cuda error: out of memory',
  'outofmemoryerror',
  'hip out of memory',
  'allocation on device',
]);

export const VC_REDIST_HOST = 'https://aka.ms';
export const VC_REDIST_URL = VC_REDIST_HOST + '/vc14/vc_redist.x64.exe';

const DEFAULT_MEMORY_DETAIL = 'RuntimeError: HostBuffer.read_file_slice failed (Virtual Memory / PagedMemory Error)';
const DEFAULT_MODEL_DETAIL = 'RuntimeError: shape invalid or load_safetensors failed.';
const DEFAULT_DEP_PACKAGES = ['alembic', 'aiohttp'];
const DEFAULT_DEP_DETAIL =
  "Error importing dependencies: No module named 'alembic'\nModuleNotFoundError: No module named 'aiohttp'";
const AUTO_FIX_LABEL = '⚡ 不足パッケージの自動インストールを実行';
const UPDATER_LABEL = '🔄 アップデータバッチを実行';

export function isMemoryErrorText(text) {
  if (typeof text !== 'string' || text === '') return false;
  const t = text.toLowerCase();
  if (MEMORY_ERROR_PATTERNS.some((p) => t.includes(p))) return true;
  return t.includes('out of memory') && !t.includes('not enough memory');
}

export function isGpuMemoryErrorText(text) {
  if (typeof text !== 'string') return false;
  const t = text.toLowerCase();
  return GPU_MEMORY_PATTERNS.some((p) => t.includes(p));
}

export function isModelErrorText(text) {
  if (typeof text !== 'string' || text === '') return false;
  const t = text.toLowerCase();
  if (MODEL_ERROR_PATTERNS.some((p) => t.includes(p.toLowerCase()))) return true;
  return t.includes('shape') && t.includes('is invalid');
}

const show = (el) => el && el.classList.remove('hidden');
const hide = (el) => el && el.classList.add('hidden');

function openWithDetail(modalId, detailId, text, fallback) {
  const detail = byId(detailId);
  if (detail) detail.textContent = text || fallback;
  show(byId(modalId));
}

// The Linux forms: RAM and swap instead of the page file and drive C, and GPU advice
// when the GPU's memory ran out.
const LINUX_MEMORY_FORMS = {
  ram: {
    title: '⚠️ メモリ（RAM＋スワップ）不足エラー',
    summary:
      '動画生成モデル（MiniMax等）やVAEの読み込み・処理中に、システム全体のメモリ（物理RAM＋スワップ領域）が枯渇したため、ノードの実行が中断されました。',
  },
  gpu: {
    title: '⚠️ GPU メモリ（VRAM）不足エラー',
    summary: '生成の処理中に GPU のメモリ（VRAM）が足りなくなったため、ノードの実行が中断されました。',
  },
};
function fillMemoryForm(errorText) {
  const linux = isLinuxPlatform();
  const kind = linux ? (isGpuMemoryErrorText(errorText) ? 'gpu' : 'ram') : null;
  // The Windows form is the page's own text.
  if (kind) {
    byId('memory-error-title').textContent = LINUX_MEMORY_FORMS[kind].title;
    byId('memory-error-summary').textContent = LINUX_MEMORY_FORMS[kind].summary;
  }
  const modal = byId('memory-error-modal');
  for (const el of modal.querySelectorAll('.memory-error-windows')) el.classList.toggle('hidden', linux);
  for (const el of modal.querySelectorAll('.memory-error-linux')) el.classList.toggle('hidden', !linux);
  byId('memory-error-ram-form')?.classList.toggle('hidden', kind === 'gpu');
  byId('memory-error-gpu-form')?.classList.toggle('hidden', kind !== 'gpu');
  return kind === 'ram';
}

// The model folders on Linux: those of the ComfyUI that app.py runs, with '/'.
async function fillModelsFolders(selector, withSub) {
  const models = await modelsFolderText();
  for (const el of document.querySelectorAll(selector)) {
    el.textContent = withSub ? `${models}/${el.dataset.modelsFolder}/` : models;
  }
}

export function showMemoryErrorModal(errorText) {
  const needsModels = fillMemoryForm(errorText);
  openWithDetail('memory-error-modal', 'memory-error-detail-text', errorText, DEFAULT_MEMORY_DETAIL);
  return needsModels ? fillModelsFolders('#memory-error-models-dir', false) : Promise.resolve();
}
export function hideMemoryErrorModal() {
  hide(builtById('memory-error-modal'));
}
export function showModelErrorModal(errorText) {
  openWithDetail('model-error-modal', 'model-error-detail-text', errorText, DEFAULT_MODEL_DETAIL);
  if (!isLinuxPlatform()) return Promise.resolve();
  for (const el of byId('model-error-modal').querySelectorAll('[data-models-folder]'))
    el.textContent = `ComfyUI/models/${el.dataset.modelsFolder}/`;
  return fillModelsFolders('#model-error-modal [data-models-folder]', true);
}
export function hideModelErrorModal() {
  hide(builtById('model-error-modal'));
}

export function checkAndShowMemoryError(errorText) {
  if (!isMemoryErrorText(errorText)) return false;
  showMemoryErrorModal(errorText);
  hooks.hideProgressOverlay();
  return true;
}

export function checkAndShowModelError(errorText) {
  if (!isModelErrorText(errorText)) return false;
  showModelErrorModal(errorText);
  hooks.hideProgressOverlay();
  return true;
}

// Memory first; the model list only when the memory list had no hit.
export function screenErrorText(text) {
  return checkAndShowMemoryError(text) || checkAndShowModelError(text);
}
// Every logged text line marked as an error is screened.
addLogListener((line, message, options) => {
  if (typeof message === 'string' && options && options.error) screenErrorText(message);
});

// On Linux the repair steps are the commands for the interpreter that runs ComfyUI
// (app.py sends them); the Windows runtime, the updater batch file and the repair
// buttons do not apply there.
export function isLinuxForm(data) {
  if (data && typeof data.pip_command === 'string') return true;
  return isLinuxPlatform();
}

function fillLinuxForm(d, names) {
  const linux = isLinuxForm(d);
  for (const id of [
    'comfy-dep-windows-reason',
    'comfy-dep-vc-section',
    'comfy-dep-updater-section',
    'comfy-dep-autofix-section',
  ])
    byId(id)?.classList.toggle('hidden', linux);
  byId('comfy-dep-linux-section')?.classList.toggle('hidden', !linux);
  if (!linux) return;
  const list = Array.isArray(names) ? names.join(' ') : String(names);
  const pip = byId('comfy-dep-pip-command');
  if (pip) pip.textContent = d.pip_command || `<ComfyUI の Python> -m pip install ${list}`;
  const update = byId('comfy-dep-update-command');
  if (update)
    update.textContent =
      d.update_command ||
      'cd <ComfyUI のフォルダー> && git pull && <ComfyUI の Python> -m pip install -r requirements.txt';
}

export function showComfyDependencyModal(data = {}) {
  const d = data || {};
  const names = d.missing_packages ?? DEFAULT_DEP_PACKAGES;
  const namesEl = byId('comfy-dep-missing-names');
  if (namesEl) namesEl.textContent = Array.isArray(names) ? names.join(', ') : String(names);
  fillLinuxForm(d, names);
  const detail = byId('comfy-dep-error-detail-text');
  if (detail) detail.textContent = d.message || DEFAULT_DEP_DETAIL;
  const hint = byId('comfy-updater-bat-path-hint');
  if (hint)
    hint.textContent = d.updater_bat
      ? `検出先: ${d.updater_bat}`
      : '(自動検出されない場合は ComfyUI フォルダを開きます)';
  const status = byId('auto-fix-status-label');
  if (status) status.textContent = '';
  show(byId('comfy-dependency-modal'));
}

export function hideComfyDependencyModal() {
  hide(builtById('comfy-dependency-modal'));
}

export async function runComfyUpdater() {
  const btn = byId('btn-run-comfy-updater-bat');
  if (btn) {
    btn.disabled = true;
    btn.textContent = '起動中...';
  }
  logToConsole('ComfyUI アップデータの起動を要求しています...');
  try {
    const res = await invoke('run_comfyui_updater', {});
    logToConsole((res && res.message) || 'アップデータバッチを起動しました。');
  } catch (err) {
    logToConsole(`アップデータ起動エラー: ${errorMessage(err)}`, { error: true });
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = UPDATER_LABEL;
    }
  }
}

export async function autoFixDependencies() {
  const btn = byId('btn-auto-fix-dependencies');
  const status = byId('auto-fix-status-label');
  if (btn) {
    btn.disabled = true;
    btn.textContent = 'インストール中...';
  }
  if (status) status.textContent = 'pip install を実行しています。お待ちください...';
  logToConsole('不足している依存パッケージの自動インストールを開始します...');
  let ok = false;
  try {
    const res = await invoke('fix_comfyui_dependencies', {});
    logToConsole((res && res.message) || '依存パッケージのインストールが完了しました。');
    if (status) status.textContent = '完了しました！ComfyUI を起動します...';
    ok = true;
  } catch (err) {
    const msg = errorMessage(err);
    logToConsole(`自動インストール失敗: ${msg}`, { error: true });
    if (status) status.textContent = `エラー: ${msg}`;
  }
  if (btn) {
    btn.disabled = false;
    btn.textContent = AUTO_FIX_LABEL;
  }
  if (ok) {
    setTimeout(() => {
      hideComfyDependencyModal();
      startComfyUI();
    }, 1200);
  }
}

function wireClose(modal, buttonIds) {
  if (!modal) return;
  const close = () => hide(modal);
  for (const id of buttonIds) byId(id)?.addEventListener('click', close);
  modal.addEventListener('click', (e) => {
    if (e.target === modal) close();
  });
}

// Set up once from the menu and dialog set-up; each dialog is wired when it is built.
export function wireErrorDialogs() {
  whenBuilt('memory-error-modal', (m) => wireClose(m, ['btn-close-memory-error-modal', 'btn-memory-error-modal-ok']));
  whenBuilt('model-error-modal', (m) => wireClose(m, ['btn-close-model-error-modal', 'btn-model-error-modal-ok']));
  whenBuilt('cpu-mode-modal', (m) => wireClose(m, ['btn-close-cpu-modal', 'btn-cpu-modal-ok']));
  whenBuilt('comfy-dependency-modal', (m) => {
    wireClose(m, ['btn-close-comfy-dep-modal', 'btn-comfy-dep-modal-ok']);
    byId('btn-download-vc-redist')?.addEventListener('click', () => {
      logToConsole(`Visual C++ ランタイムのダウンロードURLを開きます: ${VC_REDIST_URL}`);
      window.open(VC_REDIST_URL, '_blank');
    });
    byId('btn-run-comfy-updater-bat')?.addEventListener('click', () => runComfyUpdater());
    byId('btn-auto-fix-dependencies')?.addEventListener('click', () => autoFixDependencies());
  });
}

registerHooks({ showComfyDependencyModal, hideComfyDependencyModal });
