// One ComfyUI for everything, against the real one: ComfyUI installed as a user's
// ~/ComfyUI and running from there; a model downloaded through the program's own
// download command (which asks app.py which ComfyUI it runs) lands in that ComfyUI's
// models folder, and ComfyUI's loader lists it afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { tempDir } from '../support/servers.js';
import { linkComfyFolder, startRealComfy } from '../support/real-comfy.js';
import { startFileServer } from '../support/file-server.js';
import { startNativeDownloads } from '../support/native-bridge.js';

const MODEL = 'one-answer.safetensors';
const BYTES = Buffer.from(Array.from({ length: 1048576 + 3 }, (_, i) => (i * 31 + 7) % 251));

let home;
let comfy;
let files;
let native;

before(async () => {
  home = tempDir('kq7-one-comfy-');
  const settings = path.join(home, '.kq7-studio');
  fs.mkdirSync(settings, { recursive: true });
  files = await startFileServer({ [`/m/${MODEL}`]: BYTES });
  comfy = await startRealComfy({ folder: linkComfyFolder(path.join(home, 'ComfyUI')) });
  native = startNativeDownloads({ settings, env: { ...process.env, HOME: home, USERPROFILE: home } });
});

after(async () => {
  if (native) await native.stop();
  if (comfy) await comfy.stop();
  if (files) await files.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function loaderChoices() {
  const res = await fetch(`${comfy.url}/object_info/CheckpointLoaderSimple`);
  const spec = (await res.json()).CheckpointLoaderSimple.input.required.ckpt_name;
  return Array.isArray(spec[0]) ? spec[0] : spec[1].options;
}

test("a model downloaded through the program's command appears in the loader list of the ComfyUI app.py runs", async () => {
  assert.ok(!(await loaderChoices()).includes(MODEL));
  const started = await native.call('download_model', {
    filename: MODEL,
    folder: 'checkpoints',
    url: files.url(`/m/${MODEL}`),
  });
  assert.deepEqual(started, { ok: true, value: { success: true, message: '並列ダウンロードを開始しました' } });
  let progress;
  for (let i = 0; i < 600; i++) {
    progress = (await native.call('get_model_download_progress')).value;
    if (!progress.active && ['completed', 'error'].includes(progress.status)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(progress.status, 'completed', JSON.stringify(progress) + native.stderr());
  const file = path.join(home, 'ComfyUI', 'models', 'checkpoints', MODEL);
  assert.ok(BYTES.equals(fs.readFileSync(file)), 'the whole file, in ~/ComfyUI/models/checkpoints');
  assert.ok((await loaderChoices()).includes(MODEL), 'ComfyUI lists it');
});
