// The language model's file at start-up: asks the native side whether it is
// there, and on the user's consent downloads it with a dialog in front of
// everything until the download has ended.
import { formatBytes } from '../../downloader.js';
import { errorMessage, getShell, invoke, logToConsole, refs } from '../core/api.js';
import { byId } from '../core/dom.js';

export const QWEN_FILE = 'Qwen3-4B-Q4_K_M.gguf';
export const QWEN_ASSUMED_BYTES = 2568714255;
export const QWEN_POLL_MS = 500;
export const COMPLETED_SHOW_MS = 1500;

const BLUE_TEXT = 'var(--color-primary, #2563eb)';
const STYLES = {
  retrying: ['rgba(245, 158, 11, 0.12)', 'rgba(245, 158, 11, 0.3)', '#d97706'],
  combining: ['rgba(59, 130, 246, 0.1)', 'rgba(59, 130, 246, 0.25)', BLUE_TEXT],
  completed: ['rgba(16, 185, 129, 0.12)', 'rgba(16, 185, 129, 0.3)', '#059669'],
  error: ['rgba(239, 68, 68, 0.12)', 'rgba(239, 68, 68, 0.3)', '#dc2626'],
  other: ['rgba(59, 130, 246, 0.08)', 'rgba(59, 130, 246, 0.2)', BLUE_TEXT],
};

const textOr = (v, fallback) => (typeof v === 'string' && v !== '' ? v : fallback);

// { percent, info, style, text } of a record as the dialog shows it.
export function describeQwenRecord(r) {
  const raw = typeof r.progress_percent === 'number' && Number.isFinite(r.progress_percent) ? r.progress_percent : 0;
  const percent = Math.min(100, Math.max(0, raw));
  const total = Number(r.total_bytes) > 0 ? r.total_bytes : QWEN_ASSUMED_BYTES;
  const info = `${formatBytes(r.downloaded_bytes)} / ${formatBytes(total)} (${textOr(r.speed_formatted, '-')})`;
  let style = 'other';
  let text = textOr(r.message, 'ダウンロード中...');
  if (r.status === 'retrying') {
    style = 'retrying';
    const n = Number(r.retry_count) || 1;
    const max = Number(r.max_retries) || 10;
    text = textOr(r.message, `通信が切断されたため、途中から再開しています (リトライ ${n}/${max})...`);
  } else if (r.status === 'combining') {
    style = 'combining';
    text = 'ダウンロード完了！ファイルを配置しています...';
  } else if (r.status === 'completed') {
    style = 'completed';
    text = '✅ ダウンロードと配置が完了しました！AIモデルを起動しています...';
  } else if (r.status === 'error') {
    style = 'error';
    text = `⚠️ ダウンロードエラー: ${textOr(r.error, textOr(r.message, ''))}`;
  }
  return { percent, info, style, text };
}

function paintStatus(style, text) {
  const badge = byId('model-download-status-badge');
  if (badge) {
    const [background, border, color] = STYLES[style];
    badge.style.background = background;
    badge.style.borderColor = border;
    badge.style.color = color;
  }
  const el = byId('model-download-status-text');
  if (el) el.textContent = text;
}

export function showQwenRecord(r) {
  if (!r || typeof r !== 'object') return;
  const d = describeQwenRecord(r);
  const bar = byId('model-download-bar');
  if (bar) bar.style.width = `${d.percent}%`;
  const pct = byId('model-download-percent');
  if (pct) pct.textContent = `${d.percent.toFixed(1)}%`;
  const info = byId('model-download-info');
  if (info) info.textContent = d.info;
  paintStatus(d.style, d.text);
}

function resetDialog() {
  const bar = byId('model-download-bar');
  if (bar) bar.style.width = '0%';
  const pct = byId('model-download-percent');
  if (pct) pct.textContent = '0%';
  const info = byId('model-download-info');
  if (info) info.textContent = '0 B / 2.50 GB (接続中...)';
  paintStatus('other', 'ダウンロードを準備中... (レジューム対応)');
}

// The shell's command, else the application API server's (the router chooses).
function call(cmd) {
  return invoke(cmd, {});
}

async function listenProgress(onRecord) {
  const shell = getShell();
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return null;
  try {
    const id = await shell.event.listen('qwen_download_progress', (e) => onRecord(e && e.payload));
    return () => {
      Promise.resolve()
        .then(() => shell.event.unlisten && shell.event.unlisten(id))
        .catch(() => {});
    };
  } catch (err) {
    console.warn('qwen_download_progress listen failed; polling alone follows the download:', err);
    return null;
  }
}

async function runDownload() {
  const modal = byId('model-download-modal');
  resetDialog();
  refs.startupModal?.classList.add('hidden');
  modal?.classList.remove('hidden');
  let isFinished = false;
  const unlisten = await listenProgress((r) => {
    if (!isFinished) showQwenRecord(r);
  });
  const timer = setInterval(async () => {
    if (isFinished) return;
    try {
      const r = await call('get_qwen_download_progress');
      if (!isFinished && r && r.active === true) showQwenRecord(r);
    } catch {
      /* the next tick asks again */
    }
  }, QWEN_POLL_MS);
  let failure = null;
  try {
    await call('start_qwen_download');
    logToConsole(`🎉 ${QWEN_FILE} のダウンロードと配置が完了しました！`);
    showQwenRecord({
      progress_percent: 100,
      status: 'completed',
      downloaded_bytes: QWEN_ASSUMED_BYTES,
      total_bytes: QWEN_ASSUMED_BYTES,
      speed_formatted: '-',
    });
    await new Promise((r) => setTimeout(r, COMPLETED_SHOW_MS));
  } catch (err) {
    failure = err;
    const e = errorMessage(err);
    logToConsole(`❌ ${QWEN_FILE} ダウンロード失敗: ${e}`);
    showQwenRecord({ status: 'error', error: e });
    alert(
      `AIモデル (${QWEN_FILE}) のダウンロードに失敗しました:\n${e}\n\n通信環境を確認し、アプリを再起動してください。`,
    );
  } finally {
    isFinished = true;
    clearInterval(timer);
    if (unlisten) unlisten();
    modal?.classList.add('hidden');
    refs.startupModal?.classList.remove('hidden');
  }
  if (failure) throw failure;
}

export async function checkAndDownloadQwenModelOnStartup() {
  try {
    logToConsole(`AIモデル (${QWEN_FILE}) の存在確認を実行しています...`);
    const st = await call('check_qwen_model');
    // Only a real answer may lead to a 2.5 GB download.
    if (!st || typeof st !== 'object') throw new Error(`check_qwen_model の応答が不正です: ${JSON.stringify(st)}`);
    if (st.exists === true) {
      logToConsole(`✅ AIモデル (${QWEN_FILE}) は確認済みです: ${st.path}`);
      return true;
    }
    const folder = textOr(st.target_folder, 'ComfyUI/models/text_encoders');
    const filename = textOr(st.filename, QWEN_FILE);
    const ok = confirm(
      `【モデルのダウンロード確認】\nAI機能に必要なモデルファイルが未ダウンロードです。\n\n・モデル名: ${filename}\n・保存先: ${folder}\n・サイズ: 約2.5GB\n\nダウンロードを開始しますか？\n（※数分～十数分かかる場合があります）`,
    );
    if (!ok) {
      logToConsole(`⚠️ AIモデル (${filename}) のダウンロードがキャンセルされました。`);
      return false;
    }
    logToConsole(`⚠️ AIモデル (${filename}) が未検出です。所定フォルダ (${folder}) へのダウンロードを開始します...`);
    await runDownload();
    return true;
  } catch (err) {
    console.error('language model check failed:', err);
    logToConsole(`モデル確認処理エラー: ${errorMessage(err)}`);
    return false;
  }
}
