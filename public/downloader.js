// Download client: asks the native side (or, outside the desktop shell, the
// application API server) to download one model file, follows the one shared
// progress record into the download overlay, and runs lists of downloads one
// file after the other.
import { errorMessage, getShellInvoke, getShell } from './js/core/api.js';
import { byId } from './js/core/dom.js';

export { getShellInvoke };

export const POLL_MS = 1000;
// Ticks in a row without a sign of the requested download before its wait gives
// up: the native side publishes a first record right after it accepted a
// request, so this only ends waits whose download never shows.
export const QUIET_TICK_LIMIT = 30;
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const i = Math.max(0, Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1));
  return `${parseFloat((n / 1024 ** i).toFixed(2))} ${UNITS[i]}`;
}

const textOr = (v, fallback) => (typeof v === 'string' && v !== '' ? v : fallback);

// The native record in the client's form.
export function normalizeProgress(p) {
  const percent = Number(p.progress_percent);
  const status = p.status;
  let error = textOr(p.error, null);
  if (!error && status === 'error') error = textOr(p.message, null);
  return {
    active: p.active === true,
    filename: p.filename,
    target_folder: p.target_folder,
    downloaded_bytes: p.downloaded_bytes,
    total_bytes: p.total_bytes,
    progress: Number.isFinite(percent) ? Math.round(percent) : 0,
    speed: textOr(p.speed_formatted, ''),
    status,
    retry_count: Number(p.retry_count) || 0,
    max_retries: Number(p.max_retries) || 10,
    message: textOr(p.message, ''),
    error,
  };
}

export async function getDownloadProgress(fallbackApiUrl = '') {
  const shellInvoke = getShellInvoke();
  if (shellInvoke) {
    try {
      const record = await shellInvoke('get_model_download_progress', {});
      if (record && typeof record === 'object') return normalizeProgress(record);
    } catch (err) {
      console.warn('get_model_download_progress failed:', err);
    }
  }
  if (fallbackApiUrl) {
    try {
      const res = await fetch(fallbackApiUrl);
      if (res.ok) return await res.json();
      console.warn(`Download status API returned HTTP ${res.status}`);
    } catch (err) {
      console.warn('Download status API failed:', err);
    }
  }
  return null;
}

export async function requestDownloadModel(model, options = {}) {
  const shellInvoke = getShellInvoke();
  if (shellInvoke) {
    const args = { filename: model.filename, folder: model.folder, url: model.url };
    const concurrency = model.concurrency ?? options.concurrency;
    const maxRetries = model.max_retries ?? options.max_retries;
    if (concurrency != null) args.concurrency = concurrency;
    if (maxRetries != null) args.maxRetries = maxRetries;
    try {
      const answer = await shellInvoke('download_model', args);
      if (answer != null) return answer;
    } catch (err) {
      console.warn('download_model failed:', err);
    }
  }
  if (options.fallbackPostUrl) {
    const res = await fetch(options.fallbackPostUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ filename: model.filename, folder: model.folder, url: model.url }),
    });
    if (res.ok) return res.json();
    const text = await res.text().catch(() => '');
    throw new Error(`Download API returned HTTP ${res.status}: ${text}`);
  }
  throw new Error('デスクトップアプリのダウンロード機能も代替APIも利用できないため、ダウンロードを要求できません。');
}

// Counts the progress events per file name, so a record published after a
// request is told from an identical one that was there before it.
const eventCounts = new Map();
let trackedShell = null;

function trackProgressEvents() {
  const shell = getShell();
  if (!shell || shell === trackedShell || !shell.event || typeof shell.event.listen !== 'function') return;
  trackedShell = shell;
  Promise.resolve()
    .then(() =>
      shell.event.listen('model_download_progress', (e) => {
        const name = e && e.payload && e.payload.filename;
        if (typeof name === 'string') eventCounts.set(name, (eventCounts.get(name) || 0) + 1);
      }),
    )
    .catch((err) => console.warn('model_download_progress listen failed:', err));
}

const eventCount = (name) => eventCounts.get(name) || 0;

const sameRecord = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const isFinal = (r) => r.status === 'completed' || r.status === 'error' || !!r.error;

let activeDownloadInterval = null;
let activeSession = null;

function stopActivePolling() {
  if (activeDownloadInterval !== null) clearInterval(activeDownloadInterval);
  activeDownloadInterval = null;
  const session = activeSession;
  activeSession = null;
  if (session) session.replaced();
}

function showRecord(ui, r) {
  let status = `モデルを並列ダウンロード中: ${textOr(r.filename, '処理中...')}`;
  if (r.retry_count > 0) status += ` (リトライ: ${r.retry_count}/${Number(r.max_retries) || 10})`;
  if (ui.statusEl) ui.statusEl.textContent = status;
  if (ui.infoEl) {
    ui.infoEl.textContent = `${formatBytes(r.downloaded_bytes)} / ${formatBytes(r.total_bytes)} (${textOr(r.speed, '-')})`;
  }
  if (ui.barEl) ui.barEl.style.width = `${r.progress}%`;
  if (ui.percentEl) ui.percentEl.textContent = `${r.progress}%`;
}

// uiConfig: the overlay's elements, onComplete(record), onError(text) and
// fallbackStatusUrl as usual; besides, `filename` (only records of that file
// count), `baseline` (the record before the request: an identical record is
// not this download's) and `eventMark` (the file's event count before the
// request), and onReplaced when a later polling takes over.
export function startDownloadPolling(uiConfig = {}) {
  stopActivePolling();
  const ui = {
    overlayEl: uiConfig.overlayEl || byId('download-progress-overlay'),
    statusEl: uiConfig.statusEl || byId('download-progress-status'),
    infoEl: uiConfig.infoEl || byId('download-progress-info'),
    barEl: uiConfig.barEl || byId('download-progress-bar'),
    percentEl: uiConfig.percentEl || byId('download-progress-percent'),
  };
  const { filename, baseline } = uiConfig;
  const eventMark = uiConfig.eventMark ?? (filename ? eventCount(filename) : 0);
  if (ui.overlayEl) ui.overlayEl.classList.remove('hidden');
  let hasBeenActive = false;
  let quietTicks = 0;
  let ended = false;
  let busy = false;

  const session = {
    replaced: () => {
      if (ended) return;
      ended = true;
      if (typeof uiConfig.onReplaced === 'function') uiConfig.onReplaced();
    },
  };
  activeSession = session;

  const end = (record, errorText) => {
    ended = true;
    if (activeSession === session) {
      clearInterval(activeDownloadInterval);
      activeDownloadInterval = null;
      activeSession = null;
    }
    if (ui.overlayEl) ui.overlayEl.classList.add('hidden');
    if (errorText != null) {
      if (typeof uiConfig.onError === 'function') uiConfig.onError(errorText);
    } else if (typeof uiConfig.onComplete === 'function') uiConfig.onComplete(record);
  };

  // An inactive record ends the wait either way: below 99 % without an error
  // or "completed" it is a failure, never a wait without end.
  const finish = (r) => {
    if (r.error) end(r, r.error);
    else if (r.progress >= 99 || r.status === 'completed') end(r, null);
    else end(r, textOr(r.message, '') || `ダウンロードが途中で終了しました (${r.progress}%)`);
  };

  const quiet = (r) => {
    quietTicks += 1;
    if (quietTicks < QUIET_TICK_LIMIT) return;
    // The record still equals the one before the request: the new download
    // ended exactly as the earlier one did.
    if (r && (!filename || r.filename === filename) && !r.active && isFinal(r)) finish(r);
    else end(r, 'ダウンロードの進行状況を確認できませんでした。');
  };

  const tick = async () => {
    if (ended || busy) return;
    busy = true;
    try {
      const r = await getDownloadProgress(uiConfig.fallbackStatusUrl);
      if (ended) return;
      if (!r || (filename && r.filename !== filename)) {
        quiet(r);
        return;
      }
      if (r.active) {
        hasBeenActive = true;
        quietTicks = 0;
        showRecord(ui, r);
        return;
      }
      const fresh =
        hasBeenActive || !baseline || !sameRecord(r, baseline) || (filename && eventCount(filename) > eventMark);
      if (fresh && (hasBeenActive || isFinal(r))) finish(r);
      else quiet(r);
    } catch (err) {
      console.error('download polling failed:', err);
    } finally {
      busy = false;
    }
  };
  activeDownloadInterval = setInterval(tick, POLL_MS);
}

export function waitDownloadComplete(options = {}) {
  return new Promise((resolve) => {
    startDownloadPolling({
      ...options,
      onComplete: (record) => resolve(record),
      onError: (error) => resolve({ active: false, error }),
      onReplaced: () =>
        resolve({ active: false, error: '別のダウンロード監視に切り替わったため、待機を終了しました。' }),
    });
  });
}

function defaultAlert(text) {
  if (typeof window !== 'undefined' && typeof window.alert === 'function') window.alert(text);
  else console.warn(text);
}

async function runSequence(models, options) {
  const log = typeof options.log === 'function' ? options.log : (t) => console.log(t);
  const alertUser = typeof options.alert === 'function' ? options.alert : defaultAlert;
  trackProgressEvents();
  const failed = [];
  const n = models.length;
  for (let i = 0; i < n; i += 1) {
    const model = models[i];
    const name = model.filename;
    log(`[${i + 1}/${n}] モデル ${name} の並列ダウンロードを要求中...`);
    try {
      const baseline = await getDownloadProgress(options.fallbackStatusUrl);
      const eventMark = eventCount(name);
      const answer = await requestDownloadModel(model, options);
      if (answer && answer.success === true) {
        log('ダウンロードが開始されました。進行状況を監視します...');
        const final = await waitDownloadComplete({
          fallbackStatusUrl: options.fallbackStatusUrl,
          filename: name,
          baseline,
          eventMark,
        });
        if (final && final.error) {
          log(`⚠️ モデル ${name} のダウンロードに失敗しました: ${final.error}`);
          failed.push(name);
        } else {
          log(`✅ モデル ${name} のダウンロードが完了しました。`);
        }
      } else {
        const message = textOr(answer && answer.message, 'ダウンロードAPIの呼び出しに失敗しました。');
        log(`⚠️ ダウンロード開始に失敗しました: ${message}`);
        failed.push(name);
        alertUser(`モデル ${name} のダウンロード開始に失敗しました:\n${message}`);
      }
    } catch (err) {
      log(`⚠️ ダウンロードエラー: ${errorMessage(err)}`);
      failed.push(name);
      alertUser(`モデル ${name} のダウンロード要求に失敗しました:\n${errorMessage(err)}`);
    }
  }
  return { success: failed.length === 0, failed };
}

// Runs queue: a run started while another one runs begins after it, so the
// two never share the progress record or the overlay.
let runQueue = Promise.resolve();

export function downloadModelsSequentially(models, options = {}) {
  const list = Array.isArray(models) ? models.slice() : [];
  const run = runQueue.then(() => runSequence(list, options));
  runQueue = run.catch(() => {});
  return run;
}

if (typeof window !== 'undefined') {
  // Listening from the start drains what the shell queued before anyone listened.
  trackProgressEvents();
  window.ShellDownloader = {
    getShellInvoke,
    formatBytes,
    getDownloadProgress,
    requestDownloadModel,
    startDownloadPolling,
    waitDownloadComplete,
    downloadModelsSequentially,
  };
}
