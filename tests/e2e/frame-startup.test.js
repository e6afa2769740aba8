// The page's start-up in a browser, served by app.py, against the fake ComfyUI:
// start-up dialog, server up, ComfyUI up, dialog closed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { APP_URL, ROOT, startAppPy, startFakeComfy } from '../support/servers.js';

const SCREENSHOT = path.join(ROOT, 'docs', 'screenshot-frame.png');

let comfy;
let app;
let browser;

before(async () => {
  comfy = await startFakeComfy({ corsOrigin: APP_URL });
  app = await startAppPy();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await comfy?.stop();
});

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
  const res = await fetch(`${APP_URL}/api/start_comfyui`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ port: String(comfy.port) }),
  });
  assert.equal(res.status, 200, await res.text());
  await modal.waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await statusText(page), 'ComfyUI: 稼働中');
  const consoleText = await page.locator('#console-output').textContent();
  assert.ok(consoleText.includes('ComfyUI サーバーとの接続が確立しました。'));
  assert.equal(await page.title(), 'Korvel Lumeria Stills for ComfyUI', 'outside the shell the fallback branding');
  assert.ok(await page.locator('#version-status-indicator').isHidden(), 'no version badge outside the shell');
  assert.ok(await page.locator('#ad-notice-bar').isHidden());

  const fontFamilies = await page.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.weight}`));
  assert.ok(fontFamilies.some((f) => f.includes('Outfit')), 'the self-hosted typefaces are declared');
  assert.deepEqual(outside, [], 'nothing is fetched from outside hosts');
  assert.deepEqual(pageErrors, []);

  await page.waitForTimeout(500);
  fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
  await page.screenshot({ path: SCREENSHOT });
  await context.close();
});
