// Model downloads in a browser: app.py and the fake ComfyUI serve the studio,
// the program's own download and catalogue commands run behind a stand-in of
// the shell's bridge, and a loopback file server is the model host. A
// generation refused for a missing model downloads it and the rerun succeeds;
// the language model's file is downloaded at start-up through its dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { APP_URL, connectAppToComfy, startAppPy, startFakeComfy, tempDir, launchChromium } from '../support/servers.js';
import { openStudioPage, textToImage, waitLog, waitPicture } from '../support/studio-browser.js';
import { startFileServer } from '../support/file-server.js';
import { startNativeDownloads, installShellBridge } from '../support/native-bridge.js';

const MODEL = 'dl-model.safetensors';
const QWEN = 'Qwen3-4B-Q4_K_M.gguf';
const bytes = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 131 + seed * 7 + (i >> 8)) % 251));
const FILES = { [`/m/${MODEL}`]: bytes(3 * 1048576 + 17, 1), [`/m/${QWEN}`]: bytes(2 * 1048576 + 5, 2) };
const COMMON_ANSWERS = { get_llm_enabled: true, get_api_format_setting: 'powershell', check_version_status: {} };

let comfy;
let app;
let browser;
let files;
let native;
const dirs = [];
const dir = (prefix) => {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
};
let encoders;

before(async () => {
  files = await startFileServer(FILES);
  const home = dir('kq7-dl-home-');
  fs.mkdirSync(path.join(home, '.kq7-studio'), { recursive: true });
  fs.writeFileSync(path.join(home, '.kq7-studio', 'config.json'), JSON.stringify({ debug: true }));
  const workflows = dir('kq7-dl-workflows-');
  fs.writeFileSync(path.join(workflows, '01_モデル取得.json'), JSON.stringify(textToImage(MODEL, 2)));
  // The user's catalogue names where the missing model is downloaded from.
  const settings = dir('kq7-dl-settings-');
  fs.writeFileSync(
    path.join(settings, 'models.json'),
    JSON.stringify({ models: { [MODEL]: files.url(`/m/${MODEL}`) } }),
  );
  encoders = dir('kq7-dl-encoders-');
  comfy = await startFakeComfy({ corsOrigin: APP_URL });
  app = await startAppPy({ home, args: ['--no-browser', '--workflows-dir', workflows] });
  await connectAppToComfy(comfy.port);
  native = startNativeDownloads({
    models: path.join(comfy.baseDir, 'models'),
    textEncoders: encoders,
    settings,
    qwenUrl: files.url(`/m/${QWEN}`),
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await native?.stop();
  await app?.stop();
  await comfy?.stop();
  await files?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

const waitFor = (page, fn, arg, timeout = 60000) => page.waitForFunction(fn, arg, { timeout });

test('a generation refused for a missing model offers it, downloads it with the overlay, and the rerun succeeds', async () => {
  const release = files.hold(`/m/${MODEL}`);
  const { context, page, errors, alerts } = await openStudioPage(browser, {
    comfyPort: comfy.port,
    firstFile: '01_モデル取得.json',
    beforeLoad: (p) =>
      installShellBridge(p, native, {
        ...COMMON_ANSWERS,
        check_qwen_model: { exists: true, path: '/m/q', target_folder: '/m', filename: QWEN },
      }),
  });
  await page.locator('#btn-sync-generate').click();

  await waitFor(page, () => !document.getElementById('download-progress-overlay').classList.contains('hidden'));
  assert.deepEqual(alerts, [
    `🔴 不足モデルが 1 個検出されました。\n\n• ${MODEL}\n  → ComfyUI/models/checkpoints/\n  URL: ${files.url(`/m/${MODEL}`)}` +
      '\n\nこれらのモデルを自動ダウンロードして所定のフォルダに配置しますか？\n(ダウンロードはバックグラウンドで実行されます)',
  ]);
  // The file server holds the body half-way: the overlay follows a running download.
  await waitFor(
    page,
    (m) => document.getElementById('download-progress-status').textContent === `モデルを並列ダウンロード中: ${m}`,
    MODEL,
  );
  const info = await page.locator('#download-progress-info').textContent();
  assert.match(info, /^[\d.]+ (B|KB|MB) \/ 3 MB \(.+\)$/);
  release();

  await waitFor(page, () =>
    document
      .getElementById('console-output')
      .textContent.includes('🎉 すべての不足モデルのダウンロード要求が完了しました！'),
  );
  assert.equal(
    alerts.at(-1),
    'すべてのモデルのダウンロードと配置が完了しました！\n再度「実行」ボタンを押して生成を開始してください。',
  );
  assert.ok(await page.locator('#download-progress-overlay').isHidden());
  const placed = path.join(comfy.baseDir, 'models', 'checkpoints', MODEL);
  assert.ok(fs.readFileSync(placed).equals(FILES[`/m/${MODEL}`]), 'the downloaded file has the served bytes');
  const asked = await page.evaluate(() =>
    window.__klCalls.filter((c) => c.cmd === 'download_model').map((c) => c.args),
  );
  assert.deepEqual(asked, [{ filename: MODEL, folder: 'checkpoints', url: files.url(`/m/${MODEL}`) }]);

  await page.locator('#btn-sync-generate').click();
  await waitPicture(page);
  await waitLog(page, '画像生成の実行が完了しました。');
  assert.equal(alerts.length, 2, alerts.join(' | '));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the language model missing at start-up: asked, downloaded through its dialog to "completed", start-up goes on', async () => {
  const release = files.hold(`/m/${QWEN}`);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.addInitScript((p) => {
    localStorage.setItem('comfyui_port', String(p));
    // Every status text the dialog shows (the dialog is built when the download starts).
    document.addEventListener('DOMContentLoaded', () => {
      window.__statusTexts = [];
      new MutationObserver(() => {
        const text = document.getElementById('model-download-status-text')?.textContent;
        if (text !== undefined && text !== window.__statusTexts.at(-1)) window.__statusTexts.push(text);
      }).observe(document.body, { childList: true, characterData: true, subtree: true });
    });
  }, comfy.port);
  await installShellBridge(page, native, {
    ...COMMON_ANSWERS,
    check_qwen_model: { exists: false, path: null, target_folder: encoders, filename: QWEN },
  });
  await page.goto(`${APP_URL}/`);

  await page.locator('#model-download-modal').waitFor({ state: 'visible', timeout: 60000 });
  assert.ok(await page.locator('#startup-modal').isHidden());
  assert.equal(dialogs.length, 1);
  assert.match(
    dialogs[0],
    new RegExp(
      `^【モデルのダウンロード確認】\\n.*・モデル名: ${QWEN.replace(/\./g, '\\.')}\\n・保存先: ${encoders}\\n`,
      's',
    ),
  );
  // Held half-way: the dialog shows the bytes the native side reports.
  await waitFor(page, () =>
    /^[1-9][\d.]* (KB|MB) \/ 2 MB \(/.test(document.getElementById('model-download-info').textContent),
  );
  release();

  await page.locator('#model-download-modal').waitFor({ state: 'hidden', timeout: 60000 });
  const texts = await page.evaluate(() => window.__statusTexts);
  assert.ok(texts.includes('✅ ダウンロードと配置が完了しました！AIモデルを起動しています...'), texts.join(' | '));
  assert.ok(!texts.some((t) => t.startsWith('⚠️')), texts.join(' | '));
  assert.ok(fs.readFileSync(path.join(encoders, QWEN)).equals(FILES[`/m/${QWEN}`]));
  await waitLog(page, `🎉 ${QWEN} のダウンロードと配置が完了しました！`);
  await waitLog(page, 'ワークフロー 01_モデル取得.json のロードと復元が完了しました。');
  assert.equal(dialogs.length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});
