// The studio page in a headless browser, served by app.py: open it on a
// workflow tab, follow its log and its picture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { APP_URL, connectAppToComfy, launchChromium, startAppPy, startFakeComfy, tempDir } from './servers.js';

export const consoleText = (page) => page.evaluate(() => document.getElementById('console-output').textContent);

export const waitLog = (page, text, timeout = 60000) =>
  page.waitForFunction((t) => document.getElementById('console-output').textContent.includes(t), text, { timeout });

// The src of the result picture once it has loaded.
export async function waitPicture(page, timeout = 60000) {
  await page.waitForFunction(
    () => {
      const img = document.getElementById('generated-image');
      return !img.classList.contains('hidden') && img.complete && img.naturalWidth > 0;
    },
    null,
    { timeout },
  );
  return page.evaluate(() => document.getElementById('generated-image').getAttribute('src'));
}

// A fresh context on the studio talking to the ComfyUI on comfyPort, the first
// workflow loaded (firstFile), then the tab { label, file } if given; beforeLoad(page)
// runs before the page loads. Collects page errors, alerts and the ComfyUI
// WebSocket messages (ws).
export async function openStudioPage(browser, { comfyPort, firstFile, tab, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  const alerts = [];
  const ws = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  page.on('websocket', (socket) =>
    socket.on('framereceived', ({ payload }) => {
      if (typeof payload !== 'string') return;
      try {
        ws.push(JSON.parse(payload));
      } catch {
        // not a message
      }
    }),
  );
  await page.addInitScript((p) => localStorage.setItem('comfyui_port', String(p)), comfyPort);
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${APP_URL}/`);
  await waitLog(page, `ワークフロー ${firstFile} のロードと復元が完了しました。`);
  if (tab) {
    await page.locator('#mode-tab-container .tab-btn', { hasText: tab.label }).click();
    await waitLog(page, `ワークフロー ${tab.file} のロードと復元が完了しました。`);
  }
  // Every value the overlay's percent text takes, and whether the overlay was shown.
  await page.evaluate(() => {
    window.__percents = [];
    window.__overlayShown = false;
    const pct = document.getElementById('progress-percent');
    const overlay = document.getElementById('progress-overlay');
    new MutationObserver(() => window.__percents.push(pct.textContent)).observe(pct, {
      childList: true,
      characterData: true,
      subtree: true,
    });
    new MutationObserver(() => {
      if (!overlay.classList.contains('hidden')) window.__overlayShown = true;
    }).observe(overlay, { attributes: true });
  });
  return { context, page, errors, alerts, ws };
}

// The fake ComfyUI (corsOrigin APP_URL plus `comfy`, the options of startFakeComfy),
// app.py on a fresh home and workflow folder, connected to it, and Chromium.
// `workflows` maps file names to a graph, or to the URL of a file to copy;
// `config` is written as the profile's config.json. open(opts) opens the studio
// (openStudioPage) on this ComfyUI, waiting for the first workflow by name unless
// opts say otherwise. close() stops everything and removes the folders; a failed
// start closes what it started.
export async function startStudio({ workflows = {}, config, comfy = {} } = {}) {
  const home = tempDir('kq7-e2e-home-');
  const dir = tempDir('kq7-e2e-workflows-');
  const studio = { home, workflows: dir };
  studio.close = async () => {
    await studio.browser?.close();
    await studio.app?.stop();
    await studio.comfy?.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    if (config) {
      fs.mkdirSync(path.join(home, '.kq7-studio'), { recursive: true });
      fs.writeFileSync(path.join(home, '.kq7-studio', 'config.json'), JSON.stringify(config));
    }
    for (const [name, graph] of Object.entries(workflows)) {
      const file = path.join(dir, name);
      if (graph instanceof URL) fs.copyFileSync(graph, file);
      else fs.writeFileSync(file, JSON.stringify(graph));
    }
    studio.comfy = await startFakeComfy({ corsOrigin: APP_URL, ...comfy });
    studio.app = await startAppPy({ home, args: ['--no-browser', '--workflows-dir', dir] });
    await connectAppToComfy(studio.comfy.port);
    studio.browser = await launchChromium();
  } catch (err) {
    await studio.close();
    throw err;
  }
  const firstFile = Object.keys(workflows).sort()[0];
  studio.open = (opts = {}) => openStudioPage(studio.browser, { comfyPort: studio.comfy.port, firstFile, ...opts });
  return studio;
}

// A text-to-image graph on one checkpoint: loader 4, sampler 3, prompts 6 and 7, output 9.
export function textToImage(ckpt, steps = 20) {
  return {
    3: {
      class_type: 'KSampler',
      inputs: {
        seed: 5,
        steps,
        cfg: 8,
        sampler_name: 'euler',
        scheduler: 'normal',
        denoise: 1,
        model: ['4', 0],
        positive: ['6', 0],
        negative: ['7', 0],
        latent_image: ['5', 0],
      },
    },
    4: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: ckpt } },
    5: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512, batch_size: 1 } },
    6: { class_type: 'CLIPTextEncode', inputs: { text: 'a cat', clip: ['4', 1] } },
    7: { class_type: 'CLIPTextEncode', inputs: { text: 'blurry', clip: ['4', 1] } },
    8: { class_type: 'VAEDecode', inputs: { samples: ['3', 0], vae: ['4', 2] } },
    9: { class_type: 'SaveImage', inputs: { filename_prefix: 'ComfyUI', images: ['8', 0] } },
  };
}

// Generates a graph ComfyUI refuses for a missing model: the page hands the reply
// and the graph to the model analysis (caught here), says so, closes the overlay,
// tells of no failed sending and no job. Returns { reply, graph }.
export async function generateIntoModelHandOver(page, alerts) {
  await catchModelHandOver(page);
  await page.locator('#btn-sync-generate').click();
  await page.waitForFunction(() => window.__handed.length === 1, null, { timeout: 60000 });
  const [handed] = await page.evaluate(() => window.__handed);
  await waitLog(page, '⚠️ バリデーションエラーが検出されました。不足モデルを解析しています...');
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  assert.ok(!alerts.some((a) => a.startsWith('同期生成の送信に失敗しました')), alerts.join('|'));
  assert.doesNotMatch(await consoleText(page), /プロンプトID（同期）を受け取りました/);
  return handed;
}

// From now on what the page hands to the model analysis is kept (window.__handed:
// { reply, graph } each) instead of analysed.
export async function catchModelHandOver(page) {
  await page.evaluate(async () => {
    const { registerHooks } = (await import('/app.js')).hooks;
    window.__handed = [];
    registerHooks({
      handleValidationErrors: async (reply, graph) => {
        window.__handed.push({ reply, graph });
        return true; // as for missing models
      },
    });
  });
}
