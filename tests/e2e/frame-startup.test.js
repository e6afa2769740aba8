// The page's start-up in a browser, served by app.py, against the fake ComfyUI:
// start-up dialog, server up, ComfyUI up, dialog closed; then the native-only
// parts of the frame with a stand-in for the desktop shell.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import os from 'node:os';
import { APP_URL, ROOT, startAppPy, startFakeComfy, launchChromium } from '../support/servers.js';

// The README's picture is refreshed on request (UPDATE_SCREENSHOT=1), so an
// ordinary test run leaves the tracked file alone.
const SCREENSHOT = process.env.UPDATE_SCREENSHOT
  ? path.join(ROOT, 'docs', 'screenshot-frame.png')
  : path.join(os.tmpdir(), 'kq7-screenshot-frame.png');

let comfy;
let app;
let browser;

before(async () => {
  comfy = await startFakeComfy({ corsOrigin: APP_URL });
  app = await startAppPy();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await comfy?.stop();
});

// app.py learns of the running fake ComfyUI through start_comfyui, which adopts its port.
async function adoptComfy() {
  const res = await fetch(`${APP_URL}/api/start_comfyui`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ port: String(comfy.port) }),
  });
  assert.equal(res.status, 200, await res.text());
}

// The parts of the page hidden at start that were built (their template is gone).
const HIDDEN_PARTS = [
  ...fs.readFileSync(path.join(ROOT, 'public', 'index.html'), 'utf8').matchAll(/<template data-part="([^"]+)"/g),
].map((m) => m[1]);
assert.ok(HIDDEN_PARTS.includes('settings-modal') && HIDDEN_PARTS.includes('about-modal'));
const builtAtStart = async (page) => {
  const waiting = await page.evaluate(() =>
    [...document.querySelectorAll('template[data-part]')].map((t) => t.dataset.part),
  );
  return HIDDEN_PARTS.filter((id) => !waiting.includes(id));
};

const statusText = (page) => page.evaluate(() => document.getElementById('status-text').textContent);

test('start-up: dialog, server up, ComfyUI up, dialog closed', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  const outside = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.hostname !== '127.0.0.1' && !url.protocol.startsWith('data')) outside.push(req.url());
  });
  await page.addInitScript((port) => localStorage.setItem('comfyui_port', String(port)), comfy.port);

  await page.goto(`${APP_URL}/`);
  const modal = page.locator('#startup-modal');
  await modal.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#startup-modal-title').textContent(), '起動処理中です。しばらくお待ちください。');

  // The server answers, ComfyUI is not known to it yet: the page waits in the starting state.
  await page.waitForFunction(() =>
    document.getElementById('console-output').textContent.includes('バックエンドサーバーへの接続を確認しました。'),
  );
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'ComfyUI: 起動中...');
  assert.ok(await modal.isVisible(), 'the dialog covers the page until ComfyUI answers');
  assert.match(await page.locator('#statusbar-text').textContent(), /^\[.+\] /);

  // app.py adopts the running ComfyUI; the next poll connects.
  await adoptComfy();
  await modal.waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await statusText(page), 'ComfyUI: 稼働中');
  const consoleText = await page.locator('#console-output').textContent();
  assert.ok(consoleText.includes('ComfyUI サーバーとの接続が確立しました。'));
  assert.equal(await page.title(), 'Korvel Lumeria Stills for ComfyUI', 'outside the shell the fallback branding');
  assert.ok(await page.locator('#version-status-indicator').isHidden(), 'no version badge outside the shell');
  assert.ok(await page.locator('#ad-notice-bar').isHidden());

  const fontFamilies = await page.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.weight}`));
  assert.ok(
    fontFamilies.some((f) => f.includes('Outfit')),
    'the self-hosted typefaces are declared',
  );
  assert.deepEqual(outside, [], 'nothing is fetched from outside hosts');
  assert.deepEqual(await builtAtStart(page), [], 'the hidden dialogs and editors wait for their first opening');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

// A stand-in for the desktop shell's script interface, installed before the
// page's scripts run: the native-only parts of the frame switch on.
function installShell({ comfyPort }) {
  localStorage.setItem('comfyui_port', String(comfyPort));
  localStorage.setItem('tessel_assistant_collapsed', '1');
  const calls = [];
  const listeners = {};
  const answers = {
    check_version_status: {
      status: ' 新しいバージョンがあります ',
      ad_text: 'お知らせ: 新しいワークフローを公開しました',
      ad_url: 'https://example.invalid/news',
      ad_icon: 'NEW',
      ad_enabled: true,
    },
    get_app_version: '1.0.0',
    get_api_format_setting: 'python',
    get_llm_enabled: true,
    get_prompt_assistant_visible: true,
    get_gpu_name: 'NVIDIA GeForce RTX 4070',
    get_cpu_usage: 12.5,
    get_gpu_usage: 7,
    check_qwen_model: { exists: true, path: '/m', target_folder: '/m', filename: 'Qwen3-4B-Q4_K_M.gguf' },
    get_models_config: { default_data: {}, user_data: {}, effective_models: {}, effective_folder_map: {} },
  };
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd in answers) return answers[cmd];
    return null;
  };
  window.__SHELL__ = {
    core: { invoke },
    invoke,
    event: {
      listen: async (name, handler) => {
        listeners[name] = handler;
        return 1;
      },
      unlisten: () => {},
    },
    app: { getName: async () => 'Korvel Lumeria for ComfyUI' },
  };
  window.__shellCalls = calls;
  window.__shellEmit = (name) => listeners[name]?.({ event: name, payload: null });
}

test('inside a shell stand-in: branding, version badge, notice, load badges and the menu dialogs', async () => {
  await adoptComfy();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  await page.addInitScript(installShell, { comfyPort: comfy.port });
  await page.goto(`${APP_URL}/`);

  await page.locator('#startup-modal').waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await page.title(), 'Korvel Lumeria for ComfyUI');

  const badge = page.locator('#version-status-indicator');
  await badge.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#version-status-text').textContent(), '新しいバージョンがあります');
  await page.locator('#ad-notice-bar').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#ad-notice-text').textContent(), 'お知らせ: 新しいワークフローを公開しました');
  assert.equal(await page.locator('#ad-notice-badge').textContent(), 'NEW');
  await page.waitForFunction(() => document.getElementById('statusbar-cpu').textContent === 'CPU: 13%');
  assert.equal(await page.locator('#statusbar-gpu-name').textContent(), 'GeForce RTX 4070');
  await page.waitForFunction(() => localStorage.getItem('tessel_assistant_collapsed') === '0');
  assert.ok(
    await page.evaluate(() => !document.getElementById('sync-panel').classList.contains('collapsed')),
    'the native setting wins over the stored key',
  );
  assert.equal(await page.locator('#btn-copy-powershell').getAttribute('title'), '再現用Pythonコードをコピー');

  await page.waitForTimeout(500);
  assert.deepEqual(await builtAtStart(page), [], 'the hidden dialogs and editors wait for their first opening');
  fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
  await page.screenshot({ path: SCREENSHOT });

  await page.locator('#ad-notice-link').click();
  await badge.click();
  const opened = await page.evaluate(() => window.__shellCalls.filter((c) => c.cmd.startsWith('open_')));
  assert.deepEqual(opened, [
    { cmd: 'open_ad_url', args: { url: 'https://example.invalid/news' } },
    { cmd: 'open_update_url', args: {} },
  ]);
  await page.locator('#ad-notice-close').click();
  assert.ok(await page.locator('#ad-notice-bar').isHidden());
  await page.evaluate(() => window.checkAppVersionStatus());
  assert.ok(await page.locator('#ad-notice-bar').isHidden(), 'a closed notice stays closed in this session');

  await page.evaluate(() => window.__shellEmit('menu-about'));
  await page.locator('#about-modal').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#about-app-version').textContent(), 'Ver 1.0.0');
  assert.equal(await page.locator('#about-app-name-display').textContent(), 'Korvel Lumeria for ComfyUI');
  await page.locator('#btn-about-modal-ok').click();
  await page.evaluate(() => window.__shellEmit('menu-settings'));
  await page.locator('#settings-modal').waitFor({ state: 'visible' });
  await page.locator('#btn-close-settings-modal').click();
  assert.ok(await page.locator('#settings-modal').isHidden());
  assert.deepEqual(pageErrors, []);
  await context.close();
});
