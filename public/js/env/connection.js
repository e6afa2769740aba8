// Waiting for the application API server, polling ComfyUI, and the three
// connection states (connected, starting, stopped).
import {
  errorMessage,
  invoke,
  getApiUrl,
  getShell,
  getShellInvoke,
  apiServerRefused,
  refuseApiServer,
  logToConsole,
  showStartupModal,
  hideStartupModal,
  generateUUID,
  fetchWithTimeout,
  fetchJsonWithTimeout,
  refs,
  DEFAULT_STARTUP_TITLE,
} from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { byId } from '../core/dom.js';

export const DEFAULT_COMFY_PORT = 8188;
// Each request of the waits has its own limit, so a peer that accepts the
// connection and never answers cannot stall them; a timeout is a failed try.
export const PROBE_TIMEOUT_MS = 5000;
export const STATUS_TIMEOUT_MS = 5000;
// /object_info is slow on real installs with many custom nodes.
export const OBJECT_INFO_TIMEOUT_MS = 60000;
export const POLL_INTERVAL_MS = 2000;

// Only a whole decimal port number is taken; anything else keeps the default.
export function parseComfyPort(stored) {
  if (typeof stored !== 'string' || stored.trim() === '') return DEFAULT_COMFY_PORT;
  const text = stored.trim();
  if (!/^\d+$/.test(text)) return DEFAULT_COMFY_PORT;
  const n = Number.parseInt(text, 10);
  return n >= 1 && n <= 65535 ? n : DEFAULT_COMFY_PORT;
}

function readStoredPort() {
  try {
    return localStorage.getItem('comfyui_port');
  } catch {
    return null;
  }
}

const initialPort = parseComfyPort(readStoredPort());

export const comfyState = {
  comfyPort: initialPort,
  comfyUrl: `http://127.0.0.1:${initialPort}`,
  isComfyConnected: false,
  clientId: generateUUID(),
  // The node catalogue of the answer that made the connection (read once per connection).
  objectInfo: null,
};

let statusInterval = null;
// Bumped on every start and stop of the polling; a tick acts only while its
// own run is still current, so a late reply never connects twice.
let pollRun = 0;

export function isPolling() {
  return statusInterval !== null;
}

export const API_PORT_TAKEN_TITLE = 'バックエンドサーバーに接続できません';
export const API_PORT_TAKEN_TEXT =
  'ポート 8388 は別のユーザーのプログラムが使用しています。本アプリの app.py ではないため、接続せず何も送信しません。' +
  'そのプログラムを終了してから、アプリを再起動してください。';

// Inside the program: asks it whether another user's program holds app.py's port (the
// kernel's socket table says who listens there). When one does, the page sends that
// server nothing from then on. True when it does. `atLoad`: the page's first requests,
// for which the program's answer as the page began to load serves (asking would wait
// for the page's first layout); only "ours" and "other" are taken from it.
export async function checkApiServerHolder({ atLoad = false } = {}) {
  if (apiServerRefused()) return true;
  const call = getShellInvoke();
  if (!call) return false;
  const shell = getShell();
  let holder = atLoad && shell && shell.app ? shell.app.apiServerHolderAtLoad : null;
  if (holder !== 'ours' && holder !== 'other') {
    try {
      holder = await call('get_api_server_holder');
    } catch {
      return false;
    }
  }
  if (holder !== 'other') return false;
  refuseApiServer(API_PORT_TAKEN_TEXT);
  return true;
}

function reportApiServerTaken() {
  logToConsole(API_PORT_TAKEN_TEXT);
  showStartupModal(API_PORT_TAKEN_TITLE, API_PORT_TAKEN_TEXT);
  // The text stays while other lines go to the log.
  if (refs.startupModalMsg) refs.startupModalMsg.classList.add('problem');
  if (refs.startupModal) refs.startupModal.classList.add('problem');
}

export async function waitForBackendReady(intervalMs = 1000, maxAttempts = 120) {
  for (let i = 1; i <= maxAttempts; i++) {
    // Asked before each try: another user may take the port before app.py does.
    if (await checkApiServerHolder()) {
      reportApiServerTaken();
      return false;
    }
    const url = getApiUrl('/api/check_comfyui_status');
    try {
      const res = await fetchWithTimeout(url, { method: 'GET' }, PROBE_TIMEOUT_MS);
      if (res.status < 500) return true;
    } catch {
      /* not up yet */
    }
    if (refs.startupModalMsg) {
      refs.startupModalMsg.textContent = `バックエンドサーバーの起動を待機中... (${i}/${maxAttempts})`;
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
  return false;
}

// app.py checks the page's own port and answers true or false, or, when ComfyUI
// cannot come up there, a failure whose text is a record (error_type, message).
async function askComfyStatus() {
  return invoke('check_comfyui_status', { port: String(comfyState.comfyPort) }, { timeoutMs: STATUS_TIMEOUT_MS });
}

// The record carried by a failure text, or null.
export function problemRecord(text) {
  let record = null;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  return record && typeof record === 'object' && typeof record.error_type === 'string' ? record : null;
}

const DEPENDENCY_WORDS = ['alembic', 'aiohttp', 'dependencies', 'No module named', '依存ライブラリ'];

// Opens the dependency dialog when a failure names missing packages; true when it did.
// A record from app.py names its cause itself: only a failed import is a missing
// package, whatever else its log lines mention.
function showDependencyDialogFor(text, record) {
  if (record) {
    if (record.error_type !== 'missing_dependencies') return false;
    hooks.showComfyDependencyModal(record);
    return true;
  }
  if (DEPENDENCY_WORDS.some((w) => text.includes(w))) {
    hooks.showComfyDependencyModal({ missing_packages: ['alembic', 'aiohttp'], message: text });
    return true;
  }
  return false;
}

const PROBLEM_TITLES = {
  comfyui_not_found: 'ComfyUI が見つかりません',
  comfyui_forbidden: 'ComfyUI に接続できません',
  // app.py found another user's program on the port; the page sends it nothing.
  comfyui_other_user: 'ComfyUI に接続できません',
};
const FAILED_TITLE = 'ComfyUI を起動できませんでした';

// The problem shown in the start-up dialog now (its error_type and message), so a
// poll that reports the same again changes nothing and the waiting lines stay away.
let shownProblem = null;
let portStartAsked = false;
// A retry is under way: a poll answered before app.py started ComfyUI again still
// reports the old end, which is not shown again.
let retrying = false;

export function currentComfyProblem() {
  return shownProblem;
}

export function forbiddenProblem(port) {
  return {
    error_type: 'comfyui_forbidden',
    port,
    message:
      `ComfyUI (http://127.0.0.1:${port}) はこのアプリからの要求を拒否しています (HTTP 403)。` +
      'ComfyUI を --enable-cors-header を付けずに起動し直すか、ComfyUI を終了して本アプリに起動させてください。',
  };
}

// Says in the page why ComfyUI does not come up: the start-up dialog shows the
// message (with the log lines it carries) instead of the endless waiting count.
// The dialog's problem look: the text stays, the spinner goes, retry and close show.
function setProblemView(on) {
  if (refs.startupModalMsg) refs.startupModalMsg.classList.toggle('problem', on);
  if (refs.startupModal) refs.startupModal.classList.toggle('problem', on);
  byId('startup-modal-actions')?.classList.toggle('hidden', !on);
}

export function reportComfyProblem(record) {
  const message = typeof record.message === 'string' && record.message ? record.message : String(record.error_type);
  if (record.error_type === 'comfyui_other_port') {
    // app.py started ComfyUI on another port than the page's: ask it to use ours.
    if (!portStartAsked) {
      portStartAsked = true;
      logToConsole(message);
      startComfyUI();
    }
    return;
  }
  if (shownProblem && shownProblem.error_type === record.error_type && shownProblem.message === message) return;
  shownProblem = { error_type: record.error_type, message };
  logToConsole(message, { error: true });
  showDependencyDialogFor(message, record);
  showStartupModal(PROBLEM_TITLES[record.error_type] || FAILED_TITLE, message);
  setProblemView(true);
}

// ComfyUI answered, or app.py no longer reports a problem.
export function clearComfyProblem() {
  portStartAsked = false;
  if (!shownProblem) return;
  shownProblem = null;
  setProblemView(false);
  if (refs.startupModalTitle && !comfyState.isComfyConnected)
    refs.startupModalTitle.textContent = DEFAULT_STARTUP_TITLE;
}

// Runs after the server wait; the start-up does not wait for the status request.
export function afterBackendWait(serverUp) {
  if (!serverUp) {
    logToConsole('バックエンドサーバーが起動しませんでした。アプリを再起動してください。');
    updateUIState('disconnected');
    return Promise.resolve();
  }
  logToConsole('バックエンドサーバーへの接続を確認しました。');
  const where = `http://127.0.0.1:${comfyState.comfyPort}`;
  return askComfyStatus()
    .then(
      (running) =>
        logToConsole(
          running
            ? 'ComfyUI サーバーの稼働を確認しました。接続中...'
            : `ComfyUI サーバーへの接続を待機しています (${where})...`,
        ),
      () => logToConsole(`ComfyUI サーバー接続待機中 (${where})...`),
    )
    .then(() => {
      updateUIState('starting');
      startPolling();
    });
}

export function stopPolling() {
  pollRun++;
  if (statusInterval !== null) {
    clearInterval(statusInterval);
    statusInterval = null;
  }
}

export function startPolling() {
  stopPolling();
  const run = pollRun;
  let counter = 0;
  statusInterval = setInterval(() => {
    counter++;
    pollTick(run, counter);
  }, POLL_INTERVAL_MS);
}

async function pollTick(run, counter) {
  let running = false;
  let problem = null;
  try {
    running = await askComfyStatus();
  } catch (err) {
    running = false;
    problem = problemRecord(errorMessage(err));
  }
  if (run !== pollRun) return;
  if (problem) {
    if (!retrying) reportComfyProblem(problem);
    return;
  }
  if (!running) {
    clearComfyProblem();
    if (counter % 5 === 0) {
      logToConsole(`ComfyUI サーバーの接続を待機中 (http://127.0.0.1:${comfyState.comfyPort})... (${counter}回目)`);
    }
    return;
  }
  // While a problem is shown its text stays in the dialog.
  if (!shownProblem) logToConsole(`接続確認中... (${counter}回目)`);
  let ok = false;
  let info = null;
  try {
    const { res, data } = await fetchJsonWithTimeout(
      `${comfyState.comfyUrl}/object_info`,
      { method: 'GET' },
      OBJECT_INFO_TIMEOUT_MS,
    );
    ok = res.ok;
    info = data && typeof data === 'object' && !Array.isArray(data) ? data : null;
    if (res.status === 403 && run === pollRun) reportComfyProblem(forbiddenProblem(comfyState.comfyPort));
  } catch {
    ok = false;
  }
  if (!ok || run !== pollRun || comfyState.isComfyConnected) return;
  clearComfyProblem();
  logToConsole('ComfyUI サーバーとの接続が確立しました。');
  stopPolling();
  comfyState.objectInfo = info;
  updateUIState('connected');
  hooks.connectWebSocket();
  Promise.resolve(hooks.fetchPresets()).catch(() => {});
  checkAndInstallNodes();
}

const STATE_VIEW = {
  connected: {
    dot: 'status-dot connected',
    text: 'ComfyUI: 稼働中',
    badge: 'comfy-status-badge connected',
    badgeText: 'ComfyUI 稼働中',
    toggleClass: 'btn secondary sm running',
    toggleDisabled: false,
    toggleIcon: '⏹',
    toggleText: '停止',
    // The waiting text must not outlive the wait, whatever workflow is loaded.
    placeholderText: 'ComfyUI に接続しました。',
    placeholderIcon: '✅',
  },
  starting: {
    dot: 'status-dot starting',
    text: 'ComfyUI: 起動中...',
    badge: 'comfy-status-badge starting',
    badgeText: 'ComfyUI 起動中...',
    toggleClass: 'btn primary sm',
    toggleDisabled: true,
    toggleIcon: '⏳',
    toggleText: '起動中...',
    placeholderText: 'ComfyUI の起動を待機しています...',
    placeholderIcon: '⏳',
  },
  stopped: {
    dot: 'status-dot disconnected',
    text: 'ComfyUI: 停止中',
    badge: 'comfy-status-badge disconnected',
    badgeText: 'ComfyUI 停止中',
    toggleClass: 'btn primary sm',
    toggleDisabled: false,
    toggleIcon: '▶',
    toggleText: 'ComfyUI起動',
    placeholderText: 'ComfyUI が停止しています。下のボタンから起動してください。',
    placeholderIcon: '⏹',
  },
};

export function updateUIState(status) {
  const key = status === 'connected' || status === 'starting' ? status : 'stopped';
  const view = STATE_VIEW[key];
  const wasConnected = comfyState.isComfyConnected;
  comfyState.isComfyConnected = key === 'connected';
  if (key !== 'connected') comfyState.objectInfo = null;

  if (refs.statusDot) refs.statusDot.className = view.dot;
  if (refs.statusText) refs.statusText.textContent = view.text;
  const btnStart = byId('btn-start');
  const btnStop = byId('btn-stop');
  if (btnStart) btnStart.disabled = key !== 'stopped';
  if (btnStop) btnStop.disabled = key === 'stopped';

  const badge = byId('comfy-status-badge');
  if (badge) badge.className = view.badge;
  const badgeText = byId('comfy-status-text');
  if (badgeText) badgeText.textContent = view.badgeText;
  const toggle = byId('btn-comfy-toggle');
  if (toggle) {
    toggle.className = view.toggleClass;
    toggle.disabled = view.toggleDisabled;
  }
  const toggleIcon = byId('btn-comfy-toggle-icon');
  if (toggleIcon) toggleIcon.textContent = view.toggleIcon;
  const toggleText = byId('btn-comfy-toggle-text');
  if (toggleText) toggleText.textContent = view.toggleText;
  const openWebui = byId('btn-comfy-open-webui');
  if (openWebui) openWebui.style.display = key === 'connected' ? 'inline-flex' : 'none';

  const placeholderStart = byId('btn-placeholder-start-comfy');
  if (placeholderStart) placeholderStart.classList.toggle('hidden', key !== 'stopped');
  if (view.placeholderText) {
    const pText = byId('sync-panel-placeholder-text');
    if (pText) pText.textContent = view.placeholderText;
    const pIcon = byId('sync-panel-placeholder-icon');
    if (pIcon) pIcon.textContent = view.placeholderIcon;
  }
  const syncFetch = byId('btn-sync-fetch');
  if (syncFetch) syncFetch.disabled = key !== 'connected';

  hooks.updateSyncButtonState();

  if (key === 'connected') {
    hideStartupModal();
    if (!wasConnected) hooks.onComfyConnected();
    Promise.resolve(hooks.initializeWorkflowOnConnect()).catch((err) =>
      console.warn('initializeWorkflowOnConnect failed:', err),
    );
  } else if (key === 'starting') {
    showStartupModal(DEFAULT_STARTUP_TITLE);
  }
}

function replyText(res) {
  if (res && typeof res === 'object') return res.message !== undefined ? res.message : JSON.stringify(res);
  return res;
}

export async function startComfyUI() {
  logToConsole('外部ComfyUI の起動を要求しています（設置場所の検出とパラメータ適用）...');
  updateUIState('starting');
  try {
    const res = await invoke('start_comfyui', { port: String(comfyState.comfyPort) });
    logToConsole(replyText(res));
    startPolling();
  } catch (err) {
    const text = errorMessage(err);
    logToConsole(`起動エラー: ${text}`, { error: true });
    updateUIState('disconnected');
    const record = problemRecord(text);
    if (record) {
      // The cause stays in the start-up dialog, with its retry control.
      shownProblem = null;
      reportComfyProblem(record);
    } else if (!showDependencyDialogFor(text, record)) {
      alert(`ComfyUIの起動に失敗しました:\n${text}`);
    }
  }
}

// The retry control of the start-up dialog: once the user has mended the cause,
// app.py starts ComfyUI again and the polling connects, without a restart.
export async function retryComfyStart() {
  retrying = true;
  shownProblem = null;
  setProblemView(false);
  hooks.hideComfyDependencyModal();
  updateUIState('starting');
  if (!isPolling()) startPolling();
  logToConsole('ComfyUI の起動を再試行します...');
  try {
    const res = await invoke('start_comfyui', { port: String(comfyState.comfyPort) });
    logToConsole(replyText(res));
  } catch (err) {
    const text = errorMessage(err);
    reportComfyProblem(problemRecord(text) || { error_type: 'comfyui_start_failed', message: text });
  } finally {
    retrying = false;
  }
}

// The close control: the dialog goes away until another problem or a reconnection
// needs it; the dock's start button stays for a later try.
export function dismissComfyProblem() {
  hideStartupModal();
  if (!comfyState.isComfyConnected) updateUIState('disconnected');
}

export async function stopComfyUI() {
  logToConsole('ComfyUI の停止を要求しています...');
  stopPolling();
  hooks.closeWebSocket();
  try {
    const res = await invoke('stop_comfyui', {});
    logToConsole(replyText(res));
    updateUIState('disconnected');
  } catch (err) {
    logToConsole(`停止エラー: ${errorMessage(err)}`, { error: true });
  }
}

export async function checkAndInstallNodes() {
  const workflow = hooks.getLoadedWorkflow();
  if (!comfyState.isComfyConnected || !workflow) return;
  logToConsole('ワークフローに必要なカスタムノードの検証中...');
  try {
    const res = await invoke('check_and_install_nodes', { workflow, port: String(comfyState.comfyPort) });
    if (res && res.success === true) {
      const installed = Array.isArray(res.installed) ? res.installed : [];
      if (installed.length > 0) {
        logToConsole(`以下のカスタムノードをインストールしました: ${installed.join(', ')}`);
        alert(
          `新しいカスタムノードをインストールしました：\n${installed.join('\n')}\n\n有効にするにはComfyUIを再起動（サーバーを立ち上げ直し）してください。`,
        );
      } else {
        logToConsole('必要なカスタムノードはすべてインストール済みです。');
      }
    } else {
      logToConsole(`カスタムノード検証スキップ/失敗: ${res ? res.message : ''}`);
    }
  } catch (err) {
    logToConsole(`カスタムノード検証エラー: ${errorMessage(err)}`);
  }
}

export async function initDetectedModels() {
  try {
    const res = await fetch(getApiUrl('/api/detected_models'));
    if (!res.ok) return;
    const data = await res.json();
    const dirs = data && Array.isArray(data.desktop_dirs) ? data.desktop_dirs : [];
    if (dirs.length === 0) return;
    logToConsole('📦 ComfyUI Desktopのモデル保存フォルダーを検出しました:');
    for (const dir of dirs) logToConsole(`   - ${dir}`);
  } catch {
    /* silent */
  }
}

function fillComfyInfo(info) {
  const pathField = byId('input-settings-comfyui-path');
  if (pathField) pathField.value = info.base_dir || info.script_path || '';
  const source = byId('label-settings-comfyui-source');
  if (source) source.textContent = info.source || '未検出';
}

// Settings dialog's ComfyUI information; the fields are absent from this frame.
export async function loadComfyuiSettings() {
  try {
    const res = await fetch(getApiUrl('/api/get_comfyui_info'));
    if (!res.ok) return;
    fillComfyInfo(await res.json());
  } catch (err) {
    console.warn('Failed to load comfyui info:', err);
  }
}

// The ComfyUI section's buttons; this frame has none of them, so nothing is wired.
export async function rescanComfyui(button) {
  if (button) {
    button.disabled = true;
    button.textContent = '検出中...';
  }
  try {
    const res = await fetch(getApiUrl('/api/rescan_comfyui'), { method: 'POST' });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error((data && (data.message || data.error)) || `Server error: ${res.status}`);
    fillComfyInfo(data);
    logToConsole(`ComfyUI を再検出しました: ${data.base_dir} (${data.source})`);
  } catch (err) {
    alert(`再検出エラー: ${errorMessage(err)}`);
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = '再検出';
    }
  }
}

async function chooseComfyFolder() {
  const dialog = getShell()?.dialog;
  if (dialog && typeof dialog.open === 'function') {
    const chosen = await dialog.open({ directory: true, multiple: false });
    return chosen ? String(chosen) : null;
  }
  const res = await fetch(getApiUrl('/api/select_folder'), { method: 'POST' });
  const data = await res.json();
  return res.ok && data && data.folder ? String(data.folder) : null;
}

export async function browseComfyuiPath() {
  try {
    const folder = await chooseComfyFolder();
    if (!folder) return;
    const res = await fetch(getApiUrl('/api/set_comfyui_path'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ comfyui_dir: folder }),
    });
    if (!res.ok) throw new Error(`Server error: ${res.status}`);
    const pathField = byId('input-settings-comfyui-path');
    if (pathField) pathField.value = folder;
    const source = byId('label-settings-comfyui-source');
    if (source) source.textContent = 'ユーザー指定設定';
    logToConsole(`ComfyUI パスを設定しました: ${folder}`);
  } catch (err) {
    console.error('Folder selection error:', err);
  }
}

export function wireComfyuiSettings() {
  const rescan = byId('btn-settings-rescan-comfyui');
  rescan?.addEventListener('click', () => rescanComfyui(rescan));
  byId('btn-settings-browse-comfyui')?.addEventListener('click', () => browseComfyuiPath());
}

function openComfyWebUI() {
  window.open(comfyState.comfyUrl, '_blank');
}

export function wireComfyButtons() {
  byId('btn-start')?.addEventListener('click', () => startComfyUI());
  byId('btn-stop')?.addEventListener('click', () => stopComfyUI());
  byId('btn-open-webui')?.addEventListener('click', openComfyWebUI);
  byId('btn-comfy-open-webui')?.addEventListener('click', openComfyWebUI);
  byId('btn-comfy-toggle')?.addEventListener('click', () =>
    comfyState.isComfyConnected ? stopComfyUI() : startComfyUI(),
  );
  byId('btn-placeholder-start-comfy')?.addEventListener('click', () => startComfyUI());
  byId('btn-startup-retry')?.addEventListener('click', () => retryComfyStart());
  byId('btn-startup-dismiss')?.addEventListener('click', () => dismissComfyProblem());
}

// The models folder of the ComfyUI that app.py runs (where downloads go); the generic
// form when app.py cannot say.
export const GENERIC_MODELS = 'ComfyUI/models';
export async function modelsFolderText() {
  try {
    const { data } = await fetchJsonWithTimeout(getApiUrl('/api/get_comfyui_info'), {}, 5000);
    const base = data && typeof data.base_dir === 'string' ? data.base_dir.replace(/[\\/]+$/, '') : '';
    if (base) return `${base}/models`;
  } catch {
    // app.py is not there: the generic form
  }
  return GENERIC_MODELS;
}
