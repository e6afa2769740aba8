// app.py against the fake ComfyUI: a generation followed over ComfyUI's WebSocket,
// a batch over a folder, ComfyUI started through app.py, and the refusals.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  APP_URL,
  PYTHON,
  ROOT,
  SHELL_ORIGIN,
  connectAppToComfy,
  freePort,
  launchChromium,
  makeFakeComfyFolder,
  startAppPy,
  startFakeComfy,
  tempDir,
} from '../support/servers.js';

const FLUX_MODELS = [
  'diffusion_models/flux-2-klein-4b.safetensors',
  'text_encoders/qwen_3_4b.safetensors',
  'vae/flux2-vae.safetensors',
];
const T2I = '13_画像生成.json';
const EDIT = '12_ミックス画像編集.json';
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function postJson(url, body, headers = {}) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    /* text reply */
  }
  return { status: res.status, text, json };
}

function writePng(file) {
  // Any real PNG will do: take one the fake ComfyUI writes.
  const py = `import sys; sys.path.insert(0, ${JSON.stringify(path.join(ROOT, 'tests', 'fakes'))})
from fake_comfyui import png_bytes
open(${JSON.stringify(file)}, 'wb').write(png_bytes(16, 16, (10, 200, 30)))`;
  const res = spawnSync(PYTHON, ['-c', py]);
  assert.equal(res.status, 0, String(res.stderr));
}

describe('app.py with a fake ComfyUI', { concurrency: 1 }, () => {
  let comfy;
  let app;
  let browser;
  let scratch;

  before(async () => {
    scratch = tempDir('app-e2e-');
    // Previews are off in ComfyUI unless a preview method is chosen.
    comfy = await startFakeComfy({ corsOrigin: APP_URL, models: FLUX_MODELS, args: ['--preview-method', 'auto'] });
    app = await startAppPy();
    const started = await connectAppToComfy(comfy.port);
    assert.match(started.message, /既に起動/);
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await comfy?.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('lists workflows, runs a graph followed over the WebSocket, and shows the result through /view', async () => {
    const page = await browser.newPage();
    await page.goto(`${APP_URL}/api/batch_status`);
    const result = await page.evaluate(
      async ({ comfyUrl, name }) => {
        const list = await (await fetch('/api/list_workflows')).json();
        const graph = await (await fetch(`/workflows/${encodeURIComponent(name)}`)).json();
        graph['4'].inputs.text = 'a lighthouse at dusk';
        const clientId = crypto.randomUUID();
        const ws = new WebSocket(`${comfyUrl.replace('http', 'ws')}/ws?clientId=${clientId}`);
        const events = [];
        let binaryFrames = 0;
        let promptId = null;
        const finished = new Promise((resolve, reject) => {
          setTimeout(() => reject(new Error(`no end of job: ${JSON.stringify(events)}`)), 15000);
          ws.onmessage = (ev) => {
            if (typeof ev.data !== 'string') {
              binaryFrames += 1;
              return;
            }
            const msg = JSON.parse(ev.data);
            events.push(msg);
            if (msg.type === 'executing' && msg.data.node === null && msg.data.prompt_id === promptId) resolve();
          };
        });
        await new Promise((r) => {
          ws.onopen = r;
        });
        const queued = await (
          await fetch(`${comfyUrl}/prompt`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ prompt: graph, client_id: clientId }),
          })
        ).json();
        promptId = queued.prompt_id;
        await finished;
        ws.close();
        const executed = events.find((m) => m.type === 'executed' && m.data.prompt_id === promptId);
        const file = executed.data.output.images[0];
        const q = new URLSearchParams({
          filename: file.filename,
          subfolder: file.subfolder,
          type: file.type,
          t: Date.now(),
        });
        const view = await fetch(`/view?${q}`);
        const bytes = Array.from(new Uint8Array(await view.arrayBuffer()).slice(0, 4));
        return {
          workflows: list.workflows,
          types: events.map((m) => m.type),
          binaryFrames,
          viewStatus: view.status,
          viewType: view.headers.get('content-type'),
          bytes,
        };
      },
      { comfyUrl: comfy.url, name: T2I },
    );
    await page.close();

    assert.ok(result.workflows.includes(T2I) && result.workflows.includes(EDIT), result.workflows.join());
    for (const type of ['status', 'execution_start', 'executing', 'progress', 'executed', 'execution_success']) {
      assert.ok(result.types.includes(type), `missing ${type} in ${result.types}`);
    }
    assert.ok(result.binaryFrames > 0, 'a binary preview frame arrives');
    assert.equal(result.viewStatus, 200);
    assert.equal(result.viewType, 'image/png');
    assert.deepEqual(result.bytes, PNG_SIGNATURE);
  });

  test('runs a batch over a folder of two images to its end', async () => {
    const inDir = fs.mkdtempSync(path.join(scratch, 'in-'));
    const outDir = path.join(scratch, 'out', 'results');
    writePng(path.join(inDir, 'alice.png'));
    writePng(path.join(inDir, 'bob.png'));
    fs.writeFileSync(path.join(inDir, 'notes.txt'), 'not an image');
    // The fixed second picture of the edit workflow is already in ComfyUI's input folder.
    writePng(path.join(comfy.baseDir, 'input', 'person_2.png'));
    const graph = JSON.parse(fs.readFileSync(path.join(ROOT, 'server', 'workflows', EDIT), 'utf8'));

    const start = await postJson(`${APP_URL}/api/start_batch`, {
      workflow: graph,
      inputFolder: inDir,
      outputFolder: outDir,
      targetNodeId: '76',
      prompts: { 4: 'swap the outfit' },
      numericParams: { '7.width': 768 },
      sizeMode: 'custom',
      seed: 1234,
      port: comfy.port,
      mode: 'multi',
      originImageNames: { 81: 'person_2' },
      mediaSlot: 'image_0',
    });
    assert.equal(start.status, 200, start.text);
    assert.match(start.json.message, /2/);

    let status;
    for (let i = 0; i < 100; i += 1) {
      status = await (await fetch(`${APP_URL}/api/batch_status`)).json();
      if (!status.active) break;
      await sleep(200);
    }
    assert.deepEqual(
      {
        active: status.active,
        current: status.current,
        total: status.total,
        error: status.error,
        interrupted: status.interrupted,
      },
      { active: false, current: 2, total: 2, error: null, interrupted: false },
    );
    assert.deepEqual(fs.readdirSync(outDir).sort(), ['alice.png', 'bob.png']);
    const head = [...fs.readFileSync(path.join(outDir, 'alice.png')).subarray(0, 4)];
    assert.deepEqual(head, PNG_SIGNATURE);

    // What ComfyUI ran carries the batch file, the prompt, the number and the seed.
    const history = await (await fetch(`${APP_URL}/api/get_comfyui_history?port=${comfy.port}`)).json();
    const ran = Object.values(history).at(-1).prompt[2];
    assert.equal(ran['76'].inputs.image, 'bob.png');
    assert.equal(ran['4'].inputs.text, 'swap the outfit');
    assert.equal(ran['7'].inputs.width, 768);
    assert.equal(ran['10'].inputs.noise_seed, 1234);
  });

  test('refuses requests from another origin, in the browser and by header', async () => {
    const forbidden = await fetch(`${APP_URL}/api/list_workflows`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(forbidden.status, 403);
    const preflight = await fetch(`${APP_URL}/api/start_batch`, {
      method: 'OPTIONS',
      headers: { Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(preflight.status, 403);
    const ours = await fetch(`${APP_URL}/api/start_batch`, {
      method: 'OPTIONS',
      headers: { Origin: SHELL_ORIGIN, 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(ours.status, 204);
    assert.equal(ours.headers.get('access-control-allow-origin'), SHELL_ORIGIN);

    // A page of another origin (the fake ComfyUI's) cannot reach app.py.
    const page = await browser.newPage();
    await page.goto(`${comfy.url}/system_stats`);
    const outcome = await page.evaluate(async (appUrl) => {
      try {
        await fetch(`${appUrl}/api/capture_screen`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: '{}',
        });
        return 'reached';
      } catch (e) {
        return `refused: ${e.name}`;
      }
    }, APP_URL);
    await page.close();
    assert.equal(outcome, 'refused: TypeError');
  });

  test('refuses names that escape their folder', async () => {
    const cases = [
      ['GET', '/workflows/..%2Fapp.py', 400],
      ['GET', '/view?filename=..%2F..%2Fetc%2Fpasswd&type=output', 400],
      ['GET', '/view?filename=a.png&subfolder=..%2F..&type=output', 400],
      ['GET', '/view?filename=a.png&type=system', 400],
      ['GET', '/..%2F..%2Fetc%2Fpasswd', 404],
    ];
    for (const [method, url, want] of cases) {
      const res = await fetch(`${APP_URL}${url}`, { method });
      assert.equal(res.status, want, url);
    }
    const outDir = fs.mkdtempSync(path.join(scratch, 'save-'));
    const save = await postJson(`${APP_URL}/api/save_image`, {
      filename: 'x.png',
      destFilename: '../escape.png',
      subfolder: '',
      type: 'output',
      outputFolder: outDir,
    });
    assert.equal(save.status, 400);
    assert.equal(fs.existsSync(path.join(path.dirname(outDir), 'escape.png')), false);
  });
});

describe('app.py starting ComfyUI from its folder', { concurrency: 1 }, () => {
  test('starts ComfyUI without its CORS flag, reports it, and stops it', async () => {
    const folder = makeFakeComfyFolder();
    let app;
    try {
      app = await startAppPy();
      const port = await freePort();
      const set = await postJson(`${APP_URL}/api/set_comfyui_path`, { comfyui_dir: folder });
      assert.equal(set.status, 200, set.text);
      const start = await postJson(`${APP_URL}/api/start_comfyui`, { port: String(port) });
      assert.equal(start.status, 200, start.text);
      let up = false;
      for (let i = 0; i < 50 && !up; i += 1) {
        up = (await (await fetch(`${APP_URL}/api/check_comfyui_status`)).json()) === true;
        if (!up) await sleep(200);
      }
      assert.equal(up, true);
      // Started without the CORS flag: ComfyUI keeps its own origin check, which lets
      // the shell's page in (same host) and refuses every other site.
      const ours = await fetch(`http://127.0.0.1:${port}/system_stats`, { headers: { Origin: SHELL_ORIGIN } });
      assert.equal(ours.status, 200);
      assert.equal(ours.headers.get('access-control-allow-origin'), null);
      const other = await fetch(`http://127.0.0.1:${port}/system_stats`, {
        headers: { Origin: 'http://evil.example' },
      });
      assert.equal(other.status, 403);

      const stop = await postJson(`${APP_URL}/api/stop_comfyui`, {});
      assert.equal(stop.status, 200);
      assert.equal(await (await fetch(`${APP_URL}/api/check_comfyui_status`)).json(), false);
    } finally {
      await app?.stop();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });
});
