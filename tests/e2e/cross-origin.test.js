// A web site open in the same browser, on another loopback origin, against app.py and the
// ComfyUI that app.py started (without ComfyUI's CORS flag): it can queue nothing, upload
// nothing, change nothing in app.py, and gets no script run at app.py's origin.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { APP_URL, ROOT, freePort, launchChromium, makeFakeComfyFolder, startAppPy } from '../support/servers.js';

const FLUX_MODELS = [
  'diffusion_models/flux-2-klein-4b.safetensors',
  'text_encoders/qwen_3_4b.safetensors',
  'vae/flux2-vae.safetensors',
];
const T2I = '13_画像生成.json';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const getJson = async (url) => (await fetch(url)).json();

async function postJson(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, json: await res.json().catch(() => null) };
}

async function uploadFromNode(comfyUrl, name, text) {
  const form = new FormData();
  form.append('image', new Blob([text]), name);
  const res = await fetch(`${comfyUrl}/upload/image`, { method: 'POST', body: form });
  assert.equal(res.status, 200);
}

describe('another web site in the browser', { concurrency: 1 }, () => {
  let folder;
  let app;
  let comfyUrl;
  let site;
  let siteUrl;
  const beacons = [];
  let browser;

  before(async () => {
    folder = makeFakeComfyFolder(FLUX_MODELS);
    app = await startAppPy();
    const comfyPort = await freePort();
    comfyUrl = `http://127.0.0.1:${comfyPort}`;
    assert.equal((await postJson(`${APP_URL}/api/set_comfyui_path`, { comfyui_dir: folder })).status, 200);
    assert.equal((await postJson(`${APP_URL}/api/start_comfyui`, { port: String(comfyPort) })).status, 200);
    let up = false;
    for (let i = 0; i < 100 && !up; i += 1) {
      up = (await getJson(`${APP_URL}/api/check_comfyui_status`)) === true;
      if (!up) await sleep(200);
    }
    assert.equal(up, true, 'app.py started the fake ComfyUI');
    // The other site: a blank page, and a beacon that any script of ours that ran would call.
    site = http.createServer((req, res) => {
      if (req.url.startsWith('/beacon')) beacons.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title>');
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    siteUrl = `http://127.0.0.1:${site.address().port}`;
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await new Promise((r) => (site ? site.close(r) : r()));
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  test('cannot queue a prompt on, upload to, or listen to ComfyUI', async () => {
    const graph = JSON.parse(fs.readFileSync(path.join(ROOT, 'server', 'workflows', T2I), 'utf8'));
    const page = await browser.newPage();
    await page.goto(siteUrl);
    const outcome = await page.evaluate(
      async ({ comfy, graph }) => {
        const tries = {};
        const attempt = async (name, fn) => {
          try {
            tries[name] = await fn();
          } catch (e) {
            tries[name] = `refused: ${e.name}`;
          }
        };
        const body = JSON.stringify({ prompt: graph, client_id: 'elsewhere' });
        await attempt('prompt', async () => (await fetch(`${comfy}/prompt`, { method: 'POST', body })).status);
        await attempt('prompt no-cors', async () => {
          await fetch(`${comfy}/prompt`, { method: 'POST', mode: 'no-cors', body });
          return 'sent';
        });
        const form = new FormData();
        form.append('image', new Blob(['<script>alert(1)</script>'], { type: 'text/html' }), 'planted.html');
        await attempt('upload no-cors', async () => {
          await fetch(`${comfy}/upload/image`, { method: 'POST', mode: 'no-cors', body: form });
          return 'sent';
        });
        tries.ws = await new Promise((resolve) => {
          const ws = new WebSocket(`${comfy.replace('http', 'ws')}/ws?clientId=elsewhere`);
          ws.onopen = () => {
            ws.close();
            resolve('open');
          };
          ws.onerror = () => resolve('error');
        });
        return tries;
      },
      { comfy: comfyUrl, graph },
    );
    await page.close();

    assert.equal(outcome.prompt, 'refused: TypeError');
    assert.equal(outcome.ws, 'error');
    assert.deepEqual(await getJson(`${comfyUrl}/queue`), { queue_running: [], queue_pending: [] });
    assert.deepEqual(await getJson(`${comfyUrl}/history`), {});
    assert.equal(fs.existsSync(path.join(folder, 'input', 'planted.html')), false);
    // The same graph from the page's own loopback host is taken: the refusals were the origin's.
    const res = await fetch(`${comfyUrl}/prompt`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: 'app://127.0.0.1' },
      body: JSON.stringify({ prompt: graph }),
    });
    assert.equal(res.status, 200);
  });

  test("cannot change app.py's state, with GETs or with posts", async () => {
    const info = await getJson(`${APP_URL}/api/get_comfyui_info`);
    const folders = await getJson(`${APP_URL}/api/get_default_folders`);
    const page = await browser.newPage();
    await page.goto(siteUrl);
    await page.evaluate(async (appUrl) => {
      const img = (src) =>
        new Promise((r) => {
          const i = new Image();
          i.onload = i.onerror = r;
          i.src = src;
        });
      await img(`${appUrl}/api/get_comfyui_history?port=1`);
      const post = (p, body) =>
        fetch(`${appUrl}${p}`, { method: 'POST', mode: 'no-cors', body: JSON.stringify(body) }).catch(() => null);
      await post('/api/set_comfyui_path', { comfyui_dir: '/tmp' });
      await post('/api/save_folder_config', { inputFolder: '/tmp/a', outputFolder: '/tmp/b' });
      await post('/api/start_comfyui', { port: '1' });
      // A plain form post, as any site can make without script.
      const f = document.createElement('form');
      f.method = 'POST';
      f.action = `${appUrl}/api/save_prompt_assistant_visibility`;
      f.enctype = 'text/plain';
      const field = document.createElement('input');
      field.name = '{"visible": false, "x": "';
      field.value = '"}';
      f.append(field);
      document.body.append(f);
      f.target = 'sink';
      const sink = document.createElement('iframe');
      sink.name = 'sink';
      document.body.append(sink);
      const loaded = new Promise((r) => {
        sink.onload = r;
      });
      f.submit();
      await loaded;
    }, APP_URL);
    await page.close();

    assert.deepEqual(await getJson(`${APP_URL}/api/get_comfyui_info`), info);
    assert.deepEqual(await getJson(`${APP_URL}/api/get_default_folders`), folders);
    // Still following the ComfyUI it started, not port 1.
    assert.equal(await getJson(`${APP_URL}/api/check_comfyui_status`), true);
  });

  test("gets no script run at app.py's origin through /view: HTML and SVG come back as downloads", async () => {
    const beacon = (what) => `fetch('${siteUrl}/beacon?${what}', {mode: 'no-cors'})`;
    await uploadFromNode(comfyUrl, 'evil.html', `<!doctype html><script>${beacon('html')}</script>`);
    await uploadFromNode(
      comfyUrl,
      'evil.svg',
      `<svg xmlns="http://www.w3.org/2000/svg" onload="${beacon('svg')}"><script>${beacon('svg-script')}</script></svg>`,
    );
    for (const name of ['evil.html', 'evil.svg']) {
      const page = await browser.newPage();
      await page.goto(siteUrl);
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.evaluate((url) => {
          window.location.href = url;
        }, `${APP_URL}/view?filename=${name}&type=input`),
      ]);
      assert.equal(download.suggestedFilename(), name);
      assert.equal(new URL(page.url()).origin, siteUrl, 'the page stays where it was');
      await download.cancel();
      await page.close();
    }
    // Shown inside our own page, as an image element would, it runs nothing either.
    const page = await browser.newPage();
    await page.goto(`${APP_URL}/api/batch_status`);
    await page.evaluate(
      (url) =>
        new Promise((r) => {
          const f = document.createElement('iframe');
          f.onload = r;
          f.src = url;
          document.body.append(f);
          setTimeout(r, 2000);
        }),
      `${APP_URL}/view?filename=evil.svg&type=input`,
    );
    await page.close();
    await sleep(300);
    assert.deepEqual(beacons, []);
  });
});
