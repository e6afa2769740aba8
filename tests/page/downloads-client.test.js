// The download client against a scripted native side: how each run of progress
// records ends a file's wait, what is asked of the native side, and that two
// runs never share the progress record.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFakeTimers, settle } from '../support/fake-timers.js';
import { installFetch, jsonResponse, textResponse, bodyOf } from '../support/fake-fetch.js';
import {
  formatBytes,
  normalizeProgress,
  downloadModelsSequentially,
  startDownloadPolling,
  waitDownloadComplete,
  QUIET_TICK_LIMIT,
} from '../../public/downloader.js';

// A native progress record in the dispatcher's JSON form.
function rec(filename, fields = {}) {
  return {
    active: false,
    filename,
    target_folder: '/models/checkpoints',
    downloaded_bytes: 0,
    total_bytes: 0,
    progress_percent: 0.0,
    speed_formatted: '',
    status: '',
    retry_count: 0,
    max_retries: 10,
    message: '',
    error: null,
    ...fields,
  };
}
const active = (f, pct, extra = {}) =>
  rec(f, {
    active: true,
    status: 'downloading',
    downloaded_bytes: pct * 100,
    total_bytes: 10000,
    progress_percent: pct,
    speed_formatted: '1.00 MB/s',
    ...extra,
  });
const completed = (f) =>
  rec(f, {
    status: 'completed',
    downloaded_bytes: 10000,
    total_bytes: 10000,
    progress_percent: 100.0,
    speed_formatted: '-',
    message: 'モデルのダウンロードと配置が正常に完了しました！',
  });
const failedRec = (f, error) =>
  rec(f, {
    status: 'error',
    progress_percent: 40.0,
    speed_formatted: '-',
    message: `ダウンロード一時中断: ${error}`,
    error,
  });
const DEFAULT = rec('');

let env;
let clock;

beforeEach(() => {
  env = setupDom();
  quietConsole();
  clock = installFakeTimers();
});
afterEach(() => clock.uninstall());

// A shell whose progress command answers the records of `script` in turn (the
// last one repeats); the run's first question is its look before the request.
function scriptedShell(
  script,
  { answer = { message: '並列ダウンロードを開始しました', success: true }, onDownload } = {},
) {
  let i = 0;
  const shell = fakeShell({
    get_model_download_progress: () => script[Math.min(i++, script.length - 1)],
    download_model: (args) => {
      if (onDownload) onDownload(args);
      return typeof answer === 'function' ? answer(args) : answer;
    },
  });
  env.window.__SHELL__ = shell.shell;
  return shell;
}

async function runToEnd(promise, maxTicks = QUIET_TICK_LIMIT + 5) {
  let done = false;
  let value;
  promise.then((v) => {
    done = true;
    value = v;
  });
  for (let t = 0; t < maxTicks && !done; t += 1) await clock.advance(1000);
  assert.ok(done, 'the run ended');
  return value;
}

test('byte format and the record the client reads', () => {
  const table = [
    [0, '0 B'],
    [undefined, '0 B'],
    [-5, '0 B'],
    [512, '512 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [2568714255, '2.39 GB'],
  ];
  for (const [n, text] of table) assert.equal(formatBytes(n), text, String(n));
  const r = normalizeProgress(rec('a', { progress_percent: 99.4, max_retries: 0, status: 'error', message: 'm' }));
  assert.deepEqual([r.progress, r.max_retries, r.error, r.speed], [99, 10, 'm', '']);
  assert.equal(normalizeProgress(rec('a', { status: 'retrying', message: 'm' })).error, null);
});

test('how a file ends: records before and after the request', async () => {
  const cases = [
    {
      name: 'already in place: a final record at the first look',
      script: [DEFAULT, completed('a.safetensors')],
      ok: true,
    },
    {
      name: 'inactive at 99.4 % after active records',
      script: [DEFAULT, active('a.safetensors', 40), rec('a.safetensors', { progress_percent: 99.4 })],
      ok: true,
    },
    {
      name: 'an interrupted download',
      script: [DEFAULT, active('a.safetensors', 10), failedRec('a.safetensors', 'HTTPステータスエラー: 404 Not Found')],
      ok: false,
      log: '⚠️ モデル a.safetensors のダウンロードに失敗しました: HTTPステータスエラー: 404 Not Found',
    },
    {
      name: 'inactive below 99 % with neither error nor "completed" is a failure, not an endless wait',
      script: [DEFAULT, active('a.safetensors', 30), rec('a.safetensors', { progress_percent: 55.0 })],
      ok: false,
      log: 'ダウンロードが途中で終了しました (55%)',
    },
    {
      name: "an earlier download's error record of the same file is not this download's",
      script: [
        failedRec('a.safetensors', 'old'),
        failedRec('a.safetensors', 'old'),
        active('a.safetensors', 50),
        completed('a.safetensors'),
      ],
      ok: true,
    },
    {
      name: "another file's final record is not this download's",
      script: [completed('other.gguf'), completed('other.gguf'), completed('a.safetensors')],
      ok: true,
    },
    {
      name: 'a download that never shows ends the wait after the quiet limit',
      script: [completed('other.gguf')],
      ok: false,
      log: 'ダウンロードの進行状況を確認できませんでした。',
    },
    {
      name: 'the same final record as before the request ends the same way once the quiet limit passes',
      script: [completed('a.safetensors')],
      ok: true,
    },
  ];
  for (const c of cases) {
    scriptedShell(c.script);
    const logs = [];
    const result = await runToEnd(
      downloadModelsSequentially([{ filename: 'a.safetensors', folder: 'checkpoints', url: 'http://h/a' }], {
        log: (t) => logs.push(t),
      }),
    );
    assert.deepEqual(
      result,
      c.ok ? { success: true, failed: [] } : { success: false, failed: ['a.safetensors'] },
      c.name,
    );
    assert.ok(logs.includes(c.ok ? '✅ モデル a.safetensors のダウンロードが完了しました。' : logs.at(-1)), c.name);
    if (c.log)
      assert.ok(
        logs.some((l) => l.includes(c.log)),
        `${c.name}: ${logs.join(' | ')}`,
      );
    assert.ok(env.isHidden('download-progress-overlay'), c.name);
  }
});

test('an event of the file after the request marks an identical record as this download', async () => {
  const shell = scriptedShell([completed('a.safetensors')], {
    onDownload: () => queueMicrotask(() => shell.emit('model_download_progress', completed('a.safetensors'))),
  });
  const run = downloadModelsSequentially([{ filename: 'a.safetensors', folder: 'checkpoints', url: 'http://h/a' }], {
    log: () => {},
  });
  const result = await runToEnd(run, 2);
  assert.deepEqual(result, { success: true, failed: [] });
});

test('the request carries the file, folder, address and the asked limits; a failed file leads on to the next', async () => {
  const asked = [];
  const byFile = {
    'a.gguf': [active('a.gguf', 20), failedRec('a.gguf', 'x')],
    'b.gguf': [active('b.gguf', 20), completed('b.gguf')],
  };
  let current = null;
  let step = 0;
  const shell = fakeShell({
    get_model_download_progress: () => {
      if (!current) return DEFAULT;
      const s = byFile[current];
      return s[Math.min(step++, s.length - 1)];
    },
    download_model: (args) => {
      asked.push(args);
      current = args.filename;
      step = 0;
      return { message: '並列ダウンロードを開始しました', success: true };
    },
  });
  env.window.__SHELL__ = shell.shell;
  const alerts = [];
  const result = await runToEnd(
    downloadModelsSequentially(
      [
        { filename: 'a.gguf', folder: 'diffusion_models', url: 'http://h/a', max_retries: 3 },
        { filename: 'b.gguf', folder: 'vae', url: 'http://h/b' },
      ],
      { log: () => {}, alert: (t) => alerts.push(t), concurrency: 4 },
    ),
    20,
  );
  assert.deepEqual(result, { success: false, failed: ['a.gguf'] });
  assert.deepEqual(asked, [
    { filename: 'a.gguf', folder: 'diffusion_models', url: 'http://h/a', concurrency: 4, maxRetries: 3 },
    { filename: 'b.gguf', folder: 'vae', url: 'http://h/b', concurrency: 4 },
  ]);
  assert.deepEqual(alerts, [], 'a failed download has no alert of its own');
});

test('refused and failed requests: the log line, the alert and the file counted as failed', async () => {
  const cases = [
    {
      name: 'the native side refuses (another download runs)',
      shell: { answer: { message: '別のモデルのダウンロードが実行中です。', success: false } },
      log: '⚠️ ダウンロード開始に失敗しました: 別のモデルのダウンロードが実行中です。',
      alert: 'モデル a.gguf のダウンロード開始に失敗しました:\n別のモデルのダウンロードが実行中です。',
    },
    {
      name: 'outside the shell the application API server answers 500',
      fetch: () => textResponse('boom', 500),
      log: '⚠️ ダウンロードエラー: Download API returned HTTP 500: boom',
      alert: 'モデル a.gguf のダウンロード要求に失敗しました:\nDownload API returned HTTP 500: boom',
    },
    {
      name: 'outside the shell without a fallback address',
      noFallback: true,
      log: '⚠️ ダウンロードエラー: デスクトップアプリのダウンロード機能も代替APIも利用できないため、ダウンロードを要求できません。',
    },
  ];
  for (const c of cases) {
    env = setupDom();
    if (c.shell) scriptedShell([DEFAULT], c.shell);
    const calls = installFetch(c.fetch || (() => jsonResponse(rec(''))));
    const logs = [];
    const alerts = [];
    const options = { log: (t) => logs.push(t), alert: (t) => alerts.push(t) };
    if (!c.noFallback)
      Object.assign(options, {
        fallbackPostUrl: 'http://127.0.0.1:8388/api/download_model',
        fallbackStatusUrl: 'http://127.0.0.1:8388/api/download_status',
      });
    const result = await runToEnd(
      downloadModelsSequentially([{ filename: 'a.gguf', folder: 'loras', url: 'http://h/a' }], options),
      2,
    );
    assert.deepEqual(result, { success: false, failed: ['a.gguf'] }, c.name);
    assert.equal(logs.at(-1), c.log, c.name);
    if (c.alert) assert.deepEqual(alerts, [c.alert], c.name);
    if (c.fetch) {
      const post = calls.find((k) => k.method === 'POST');
      assert.deepEqual(bodyOf(post), { filename: 'a.gguf', folder: 'loras', url: 'http://h/a' }, c.name);
    }
  }
});

test('the overlay follows active records, with the retry counter', async () => {
  scriptedShell([
    DEFAULT,
    active('a.gguf', 37, { status: 'retrying', retry_count: 3, max_retries: 0 }),
    completed('a.gguf'),
  ]);
  const run = downloadModelsSequentially([{ filename: 'a.gguf', folder: 'loras', url: 'http://h/a' }], {
    log: () => {},
  });
  await clock.advance(1000);
  assert.ok(!env.isHidden('download-progress-overlay'));
  assert.equal(env.byId('download-progress-status').textContent, 'モデルを並列ダウンロード中: a.gguf (リトライ: 3/10)');
  assert.equal(env.byId('download-progress-info').textContent, '3.61 KB / 9.77 KB (1.00 MB/s)');
  assert.equal(env.byId('download-progress-percent').textContent, '37%');
  assert.equal(env.byId('download-progress-bar').style.width, '37%');
  await runToEnd(run, 3);
  assert.ok(env.isHidden('download-progress-overlay'));
});

test('two runs never cross: the second asks for its file only after the first has ended', async () => {
  const order = [];
  let current = null;
  let step = 0;
  const shell = fakeShell({
    get_model_download_progress: () => {
      if (!current) return DEFAULT;
      const s = [active(current, 50), completed(current)];
      return s[Math.min(step++, 1)];
    },
    download_model: (args) => {
      order.push(`ask ${args.filename}`);
      current = args.filename;
      step = 0;
      return { message: 'ok', success: true };
    },
  });
  env.window.__SHELL__ = shell.shell;
  const log = (t) => {
    if (t.startsWith('✅')) order.push(t);
  };
  const first = downloadModelsSequentially([{ filename: 'a.gguf', folder: 'loras', url: 'u' }], { log });
  const second = downloadModelsSequentially([{ filename: 'b.gguf', folder: 'loras', url: 'u' }], { log });
  const both = Promise.all([first, second]);
  const results = await runToEnd(both, 10);
  assert.deepEqual(results, [
    { success: true, failed: [] },
    { success: true, failed: [] },
  ]);
  assert.deepEqual(order, [
    'ask a.gguf',
    '✅ モデル a.gguf のダウンロードが完了しました。',
    'ask b.gguf',
    '✅ モデル b.gguf のダウンロードが完了しました。',
  ]);
});

test('a wait whose polling another one replaces still ends', async () => {
  scriptedShell([DEFAULT]);
  const wait = waitDownloadComplete({ filename: 'a.gguf' });
  let outcome = null;
  wait.then((v) => {
    outcome = v;
  });
  startDownloadPolling({ filename: 'b.gguf' });
  await settle();
  assert.equal(outcome.active, false);
  assert.match(outcome.error, /別のダウンロード監視/);
  startDownloadPolling({ filename: 'c.gguf' }); // the replaced polling calls nothing
  await clock.advance(QUIET_TICK_LIMIT * 1000);
  assert.equal(clock.intervals(), 0, 'the last polling ended at its quiet limit');
});
