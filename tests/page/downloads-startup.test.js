// The language model's file at start-up: the question, the dialog that follows
// the native download, its texts per record, and how success and failure end.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFakeTimers, settle } from '../support/fake-timers.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';
import { refs, addLogListener } from '../../public/js/core/api.js';
import { describeQwenRecord, checkAndDownloadQwenModelOnStartup } from '../../public/js/downloads/startupDownload.js';

const logs = [];
addLogListener((_line, msg) => logs.push(String(msg)));
const MISSING = {
  exists: false,
  path: null,
  target_folder: '/home/u/ComfyUI/models/text_encoders',
  filename: 'Qwen3-4B-Q4_K_M.gguf',
};

let env;
let clock;
beforeEach(() => {
  env = setupDom();
  quietConsole();
  installFetch(() => jsonResponse({}));
  logs.length = 0;
  refs.startupModal = env.byId('startup-modal');
  clock = installFakeTimers();
});
afterEach(() => clock.uninstall());

test('what the dialog shows for a record', () => {
  const cases = [
    [
      { total_bytes: 0, downloaded_bytes: 0, status: 'downloading' },
      { percent: 0, info: '0 B / 2.39 GB (-)', style: 'other', text: 'ダウンロード中...' },
    ],
    [
      {
        progress_percent: 37.5,
        downloaded_bytes: 1024,
        total_bytes: 4096,
        speed_formatted: '2.50 MB/s',
        status: 'downloading',
        message: '高速並列ダウンロード中...',
      },
      { percent: 37.5, info: '1 KB / 4 KB (2.50 MB/s)', style: 'other', text: '高速並列ダウンロード中...' },
    ],
    [
      { progress_percent: 104.3, status: 'retrying', retry_count: 2, max_retries: 10 },
      { percent: 100, style: 'retrying', text: '通信が切断されたため、途中から再開しています (リトライ 2/10)...' },
    ],
    [
      { status: 'retrying', retry_count: 0 },
      { style: 'retrying', text: '通信が切断されたため、途中から再開しています (リトライ 1/10)...' },
    ],
    [
      { status: 'retrying', message: 'パート 3 をリトライ中 (1/10)' },
      { style: 'retrying', text: 'パート 3 をリトライ中 (1/10)' },
    ],
    [
      { status: 'completed' },
      { style: 'completed', text: '✅ ダウンロードと配置が完了しました！AIモデルを起動しています...' },
    ],
    [{ status: 'combining' }, { style: 'combining', text: 'ダウンロード完了！ファイルを配置しています...' }],
    [
      { status: 'error', error: null, message: 'ファイルサイズの取得に失敗しました。' },
      { style: 'error', text: '⚠️ ダウンロードエラー: ファイルサイズの取得に失敗しました。' },
    ],
    [
      { progress_percent: 'x', downloaded_bytes: -3 },
      { percent: 0, info: '0 B / 2.39 GB (-)' },
    ],
  ];
  for (const [record, want] of cases) {
    const got = describeQwenRecord(record);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(record)} ${k}`);
  }
});

test('a file in place: one line, no dialog; declined: the cancel line, no download', async () => {
  const present = fakeShell({
    check_qwen_model: {
      exists: true,
      path: '/m/Qwen3-4B-Q4_K_M.gguf',
      target_folder: '/m',
      filename: 'Qwen3-4B-Q4_K_M.gguf',
    },
  });
  env.window.__SHELL__ = present.shell;
  assert.equal(await checkAndDownloadQwenModelOnStartup(), true);
  assert.ok(logs.includes('✅ AIモデル (Qwen3-4B-Q4_K_M.gguf) は確認済みです: /m/Qwen3-4B-Q4_K_M.gguf'));
  assert.deepEqual(env.confirms, []);

  const missing = fakeShell({ check_qwen_model: MISSING });
  env.window.__SHELL__ = missing.shell;
  env.setConfirm(false);
  assert.equal(await checkAndDownloadQwenModelOnStartup(), false);
  assert.equal(
    env.confirms[0],
    '【モデルのダウンロード確認】\nAI機能に必要なモデルファイルが未ダウンロードです。\n\n・モデル名: Qwen3-4B-Q4_K_M.gguf\n・保存先: /home/u/ComfyUI/models/text_encoders\n・サイズ: 約2.5GB\n\nダウンロードを開始しますか？\n（※数分～十数分かかる場合があります）',
  );
  assert.ok(logs.includes('⚠️ AIモデル (Qwen3-4B-Q4_K_M.gguf) のダウンロードがキャンセルされました。'));
  assert.ok(!missing.calls.some((c) => c.cmd === 'start_qwen_download'));
  assert.ok(env.isHidden('model-download-modal'));
});

test('a download that succeeds: events and polling fill the dialog, the completed state stays 1500 ms', async () => {
  let finish;
  const polled = {
    active: true,
    filename: 'Qwen3-4B-Q4_K_M.gguf',
    progress_percent: 20.0,
    downloaded_bytes: 524288000,
    total_bytes: 2568714255,
    speed_formatted: '10.00 MB/s',
    status: 'downloading',
    message: '高速並列ダウンロード中...',
  };
  const shell = fakeShell({
    check_qwen_model: MISSING,
    start_qwen_download: () => new Promise((r) => (finish = r)),
    get_qwen_download_progress: () => polled,
  });
  env.window.__SHELL__ = shell.shell;
  let answer = null;
  checkAndDownloadQwenModelOnStartup().then((v) => (answer = v));
  await settle();
  assert.ok(!env.isHidden('model-download-modal'));
  assert.ok(env.isHidden('startup-modal'));
  assert.equal(env.byId('model-download-info').textContent, '0 B / 2.50 GB (接続中...)');
  assert.equal(env.byId('model-download-status-text').textContent, 'ダウンロードを準備中... (レジューム対応)');

  shell.emit('qwen_download_progress', {
    ...polled,
    active: false,
    status: 'starting',
    progress_percent: 0,
    downloaded_bytes: 0,
    total_bytes: 0,
    message: '接続中... (並列ダウンロード準備)',
  });
  assert.equal(
    env.byId('model-download-status-text').textContent,
    '接続中... (並列ダウンロード準備)',
    'every event is shown',
  );
  await clock.advance(500);
  assert.equal(env.byId('model-download-percent').textContent, '20.0%');
  assert.equal(env.byId('model-download-info').textContent, '500 MB / 2.39 GB (10.00 MB/s)');

  finish(null);
  await settle();
  assert.equal(env.byId('model-download-percent').textContent, '100.0%');
  assert.equal(env.byId('model-download-info').textContent, '2.39 GB / 2.39 GB (-)');
  assert.equal(
    env.byId('model-download-status-text').textContent,
    '✅ ダウンロードと配置が完了しました！AIモデルを起動しています...',
  );
  await clock.advance(1499);
  assert.ok(!env.isHidden('model-download-modal'));
  await clock.advance(1);
  assert.equal(answer, true);
  assert.ok(env.isHidden('model-download-modal'));
  assert.ok(!env.isHidden('startup-modal'));
  assert.equal(clock.intervals(), 0, 'the polling stopped');
  assert.ok(logs.includes('🎉 Qwen3-4B-Q4_K_M.gguf のダウンロードと配置が完了しました！'));
});

test('a download that fails: the error in the dialog before the alert, then the start-up dialog again', async () => {
  let seenAtAlert = null;
  env.window.alert = (msg) => {
    seenAtAlert = {
      msg,
      text: env.byId('model-download-status-text').textContent,
      percent: env.byId('model-download-percent').textContent,
      info: env.byId('model-download-info').textContent,
      width: env.byId('model-download-bar').style.width,
    };
  };
  globalThis.alert = env.window.alert;
  env.window.__SHELL__ = fakeShell({
    check_qwen_model: MISSING,
    start_qwen_download: () => Promise.reject(new Error('パート 2 のダウンロードがリトライ上限 (10回) に達しました')),
    get_qwen_download_progress: { active: false },
  }).shell;
  assert.equal(await checkAndDownloadQwenModelOnStartup(), false);
  assert.deepEqual(seenAtAlert, {
    msg: 'AIモデル (Qwen3-4B-Q4_K_M.gguf) のダウンロードに失敗しました:\nパート 2 のダウンロードがリトライ上限 (10回) に達しました\n\n通信環境を確認し、アプリを再起動してください。',
    text: '⚠️ ダウンロードエラー: パート 2 のダウンロードがリトライ上限 (10回) に達しました',
    percent: '0.0%',
    info: '0 B / 2.39 GB (-)',
    width: '0%',
  });
  assert.ok(env.isHidden('model-download-modal'));
  assert.ok(!env.isHidden('startup-modal'));
  assert.ok(
    logs.includes(
      '❌ Qwen3-4B-Q4_K_M.gguf ダウンロード失敗: パート 2 のダウンロードがリトライ上限 (10回) に達しました',
    ),
  );
  assert.ok(logs.includes('モデル確認処理エラー: パート 2 のダウンロードがリトライ上限 (10回) に達しました'));

  env.window.__SHELL__ = fakeShell({ check_qwen_model: () => Promise.reject(new Error('no')) }).shell;
  assert.equal(await checkAndDownloadQwenModelOnStartup(), false);
  assert.ok(logs.includes('モデル確認処理エラー: no'));

  env.confirms.length = 0;
  env.window.__SHELL__ = fakeShell({ check_qwen_model: null }).shell;
  assert.equal(await checkAndDownloadQwenModelOnStartup(), false);
  assert.ok(logs.includes('モデル確認処理エラー: check_qwen_model の応答が不正です: null'));
  assert.deepEqual(env.confirms, [], 'no download is offered on an answer that is not a file status');
});
