// The real ComfyUI started for tests: a free port, a fresh base folder, ready
// once /system_stats answers, stopped by pid. Two releases, each a read-only tree
// beside the repository: 0.3.64 (KL_COMFYUI_REAL to point elsewhere) and 0.8.2,
// the first with the Flux.2 nodes (KL_COMFYUI_REAL_NEXT).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { ROOT, addModels, freePort, stopChild, tempDir } from './servers.js';

export const COMFY_REAL = process.env.KL_COMFYUI_REAL || path.resolve(ROOT, '..', 'shared', 'comfyui-real');
export const COMFY_REAL_NEXT =
  process.env.KL_COMFYUI_REAL_NEXT || path.resolve(ROOT, '..', 'shared', 'comfyui-real-next');
export const SAMPLE_PNG = path.join(ROOT, 'public', 'samples', 'person_1.png');

// Its start imports torch; on a busy machine that can take a while.
const START_LIMIT_MS = 240000;

// The folder below models/ each loader reads its file choices from.
const LOADER_FOLDERS = {
  CheckpointLoaderSimple: { ckpt_name: 'checkpoints' },
  ImageOnlyCheckpointLoader: { ckpt_name: 'checkpoints' },
  VAELoader: { vae_name: 'vae' },
  UNETLoader: { unet_name: 'diffusion_models' },
  CLIPLoader: { clip_name: 'text_encoders' },
  DualCLIPLoader: { clip_name1: 'text_encoders', clip_name2: 'text_encoders' },
  TripleCLIPLoader: { clip_name1: 'text_encoders', clip_name2: 'text_encoders', clip_name3: 'text_encoders' },
  QuadrupleCLIPLoader: {
    clip_name1: 'text_encoders',
    clip_name2: 'text_encoders',
    clip_name3: 'text_encoders',
    clip_name4: 'text_encoders',
  },
  CLIPVisionLoader: { clip_name: 'clip_vision' },
  LoraLoader: { lora_name: 'loras' },
  LoraLoaderModelOnly: { lora_name: 'loras' },
  ControlNetLoader: { control_net_name: 'controlnet' },
  UpscaleModelLoader: { model_name: 'upscale_models' },
  StyleModelLoader: { style_model_name: 'style_models' },
};
// Loaders whose choices are pictures in the input folder.
const INPUT_PICTURES = { LoadImage: 'image', LoadImageMask: 'image' };

// The files an API-format graph names: models as 'folder/name' below models/, pictures for input/.
export function filesReferenced(api) {
  const models = new Set();
  const pictures = new Set();
  for (const node of Object.values(api)) {
    const inputs = node?.inputs || {};
    for (const [name, folder] of Object.entries(LOADER_FOLDERS[node?.class_type] || {})) {
      if (typeof inputs[name] === 'string') models.add(`${folder}/${inputs[name]}`);
    }
    const pic = INPUT_PICTURES[node?.class_type];
    if (pic && typeof inputs[pic] === 'string') pictures.add(inputs[pic]);
  }
  return { models: [...models].sort(), pictures: [...pictures].sort() };
}

// Empty stand-ins for the models and a real picture for each input name, so that
// ComfyUI's validation finds every file the graph names.
export function stageFiles(baseDir, api) {
  const { models, pictures } = filesReferenced(api);
  addModels(baseDir, models);
  for (const name of pictures) {
    const file = path.join(baseDir, 'input', name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.copyFileSync(SAMPLE_PNG, file);
  }
  return { models, pictures };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const DATA_FOLDERS = ['input', 'output', 'temp', 'user', 'custom_nodes', 'models'];

// A ComfyUI folder of the user's own (a ~/ComfyUI, say): links to the real one's code, with
// its own models and data folders.
export function linkComfyFolder(folder) {
  const real = path.join(COMFY_REAL, 'ComfyUI');
  fs.mkdirSync(folder, { recursive: true });
  for (const name of fs.readdirSync(real)) {
    if (!DATA_FOLDERS.includes(name)) fs.symlinkSync(path.join(real, name), path.join(folder, name));
  }
  return folder;
}

// Starts it; models are 'folder/name' empty files, args go to its main.py.
// port: a fixed one (the program's default, say); a free one otherwise.
// folder: a linkComfyFolder to run it from, as ComfyUI runs from a user's folder (its
// models there); a fresh base folder beside the shared tree otherwise.
// root: which ComfyUI (COMFY_REAL unless given).
export async function startRealComfy({ models = [], args = [], port, folder, root = COMFY_REAL } = {}) {
  const base = folder || tempDir('real-comfy-');
  for (const d of ['input', 'output', 'temp', 'user', 'custom_nodes', 'models/checkpoints']) {
    fs.mkdirSync(path.join(base, d), { recursive: true });
  }
  addModels(base, models);
  const listen = port || (await freePort());
  const env = { ...process.env, COMFY_PORT: String(listen), COMFY_LISTEN: '127.0.0.1', COMFY_BASE: base };
  // The same start as start.sh, from the user's folder.
  const own = [
    ...['main.py', '--cpu', '--listen', '127.0.0.1', '--port', String(listen), '--base-directory', base],
    ...['--disable-auto-launch', '--disable-all-custom-nodes', '--disable-api-nodes'],
    ...['--front-end-root', path.join(root, 'webroot'), ...args],
  ];
  const child = folder
    ? spawn('/usr/bin/python3', own, {
        cwd: folder,
        stdio: ['ignore', 'pipe', 'pipe'],
        env: {
          ...env,
          PYTHONPATH: path.join(root, 'stubs'),
          PYTHONUNBUFFERED: '1',
          PYTHONDONTWRITEBYTECODE: '1',
        },
      })
    : spawn('bash', [path.join(root, 'start.sh'), ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let log = '';
  child.stdout.on('data', (d) => {
    log += d;
  });
  child.stderr.on('data', (d) => {
    log += d;
  });
  const stop = stopChild(child, folder ? null : base, 'real ComfyUI');
  const url = `http://127.0.0.1:${listen}`;
  const deadline = Date.now() + START_LIMIT_MS;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await stop();
      throw new Error(`real ComfyUI exited with ${child.exitCode ?? child.signalCode}:\n${log}`);
    }
    try {
      const res = await fetch(`${url}/system_stats`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error(`real ComfyUI did not answer /system_stats in ${START_LIMIT_MS / 1000} s:\n${log}`);
    }
    await sleep(200);
  }
  return { port: listen, url, baseDir: base, proc: child, log: () => log, stop };
}

// POST /prompt as a page would: { status, body }.
export async function postPrompt(url, prompt, { clientId = 'real-comfy-test', headers = {} } = {}) {
  const res = await fetch(`${url}/prompt`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ prompt, client_id: clientId }),
  });
  const text = await res.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = text;
  }
  return { status: res.status, body };
}

// A missing file in a loader that declares its choices in the newer
// ["COMBO", {"options": ...}] form: 0.3.64 lets it through to fail at load,
// 0.8.2 refuses it as not in the list (the fake ComfyUI follows either).
export const UPSCALE_MISSING = {
  1: { class_type: 'LoadImage', inputs: { image: 'upscale-in.png' } },
  2: { class_type: 'UpscaleModelLoader', inputs: { model_name: 'missing.pth' } },
  3: { class_type: 'ImageUpscaleWithModel', inputs: { upscale_model: ['2', 0], image: ['1', 0] } },
  4: { class_type: 'SaveImage', inputs: { filename_prefix: 'up', images: ['3', 0] } },
};

// Posts UPSCALE_MISSING with its picture in place: { status, body }.
export async function postUpscaleMissing(comfy) {
  fs.writeFileSync(path.join(comfy.baseDir, 'input', 'upscale-in.png'), solidPng(8, 8, [10, 20, 30]));
  return postPrompt(comfy.url, UPSCALE_MISSING);
}

// A small RGB PNG of one colour, made here so a test needs no picture file.
export function solidPng(width, height, [r, g, b]) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function crc32(buf) {
  let c = ~0;
  for (const byte of buf) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
