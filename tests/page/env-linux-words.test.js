// The words and paths the user reads, in their Linux and their Windows form.
import { test, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, quietConsole, usePlatform } from '../support/dom.js';
import { installFetch, jsonResponse, refused } from '../support/fake-fetch.js';
import { showMemoryErrorModal, showModelErrorModal } from '../../public/js/env/errorDialogs.js';
import { wireFolderFields } from '../../public/js/core/folders.js';
import { joinPath } from '../../public/js/core/platform.js';
import { storedSetting, storeSetting } from '../../public/js/core/settings.js';

const LINUX = 'Linux x86_64';
const WINDOWS = 'Win32';
const realNavigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
let env;
beforeEach(() => {
  env = setupDom();
  quietConsole();
  installFetch(() => jsonResponse({ base_dir: '/home/u/ComfyUI', script_path: '/home/u/ComfyUI/main.py' }));
});
after(() => {
  if (realNavigator) Object.defineProperty(globalThis, 'navigator', realNavigator);
  else delete globalThis.navigator;
});

// The text a user sees: hidden parts left out.
function shownText(id) {
  const copy = env.byId(id).cloneNode(true);
  for (const el of copy.querySelectorAll('.hidden')) el.remove();
  return copy.textContent;
}

const WINDOWS_WORDS = ['ページファイル', 'Cドライブ', 'Windows'];

test('memory dialog: swap and free memory on Linux, GPU advice for a GPU out of memory', async () => {
  usePlatform(LINUX);
  await showMemoryErrorModal('RuntimeError: HostBuffer.read_file_slice failed');
  let text = shownText('memory-error-modal');
  for (const word of WINDOWS_WORDS) assert.ok(!text.includes(word), word);
  assert.equal(env.byId('memory-error-title').textContent, '⚠️ メモリ（RAM＋スワップ）不足エラー');
  for (const word of ['free -h', 'swapon --show', 'df -h', 'スワップ領域']) assert.ok(text.includes(word), word);
  // The disk of the models: the folder of the ComfyUI that app.py runs.
  assert.equal(env.byId('memory-error-models-dir').textContent, '/home/u/ComfyUI/models');

  await showMemoryErrorModal('torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB');
  text = shownText('memory-error-modal');
  for (const word of [...WINDOWS_WORDS, 'swapon']) assert.ok(!text.includes(word), word);
  assert.equal(env.byId('memory-error-title').textContent, '⚠️ GPU メモリ（VRAM）不足エラー');
  for (const word of ['解像度やフレーム数を下げる', 'GPU を使っている他のプログラムを終了する', '--lowvram'])
    assert.ok(text.includes(word), word);
  assert.ok(text.includes('CUDA out of memory. Tried to allocate'), 'the detail stays');
});

test('memory dialog on Windows keeps the page file and drive C, also for a GPU out of memory', async () => {
  usePlatform(WINDOWS);
  for (const detail of ['MemoryError', 'CUDA out of memory']) {
    await showMemoryErrorModal(detail);
    const text = shownText('memory-error-modal');
    assert.equal(env.byId('memory-error-title').textContent, '⚠️ 仮想メモリ（ページファイル）不足エラー');
    assert.ok(text.includes('システムドライブ（Cドライブ）の空き容量を確保する'), detail);
    assert.ok(text.includes('Windowsの仮想メモリ（ページファイル）を合わせた全体容量'), detail);
    for (const word of ['swapon', '--lowvram', 'スワップ']) assert.ok(!text.includes(word), `${detail}: ${word}`);
  }
});

test("model-error dialog: the real models folders with '/' on Linux, the generic form when app.py is away", async () => {
  usePlatform(LINUX);
  const folders = () =>
    [...env.document.querySelectorAll('#model-error-modal [data-models-folder]')].map((c) => c.textContent);
  await showModelErrorModal('safetensors_rust.SafetensorError: HeaderTooLarge');
  assert.deepEqual(folders(), [
    '/home/u/ComfyUI/models/text_encoders/',
    '/home/u/ComfyUI/models/diffusion_models/',
    '/home/u/ComfyUI/models/vae/',
  ]);
  installFetch(() => refused());
  await showModelErrorModal('HeaderTooLarge');
  assert.deepEqual(folders(), [
    'ComfyUI/models/text_encoders/',
    'ComfyUI/models/diffusion_models/',
    'ComfyUI/models/vae/',
  ]);

  usePlatform(WINDOWS);
  env = setupDom();
  await showModelErrorModal('HeaderTooLarge');
  assert.deepEqual(folders(), [
    'ComfyUI\\models\\text_encoders\\',
    'ComfyUI\\models\\diffusion_models\\',
    'ComfyUI\\models\\vae\\',
  ]);
});

test('batch folder placeholders: a Linux folder, no drive; Windows keeps its own', () => {
  const cases = [
    [LINUX, '例: /home/<ユーザー名>/input_folder', '例: /home/<ユーザー名>/output_folder'],
    [WINDOWS, '例: C:\\path\\to\\input_folder', '例: C:\\path\\to\\output_folder'],
  ];
  for (const [platform, input, output] of cases) {
    usePlatform(platform);
    env = setupDom();
    wireFolderFields();
    assert.equal(env.byId('input-batch-input-folder').placeholder, input, platform);
    assert.equal(env.byId('input-batch-output-folder').placeholder, output, platform);
  }
});

test('paths join with the separator of the folder they came from', () => {
  const cases = [
    [LINUX, '/home/u/out', '/home/u/out/a.png'],
    [LINUX, '/home/u/out/', '/home/u/out/a.png'],
    [WINDOWS, '/home/u/out', '/home/u/out/a.png'],
    [LINUX, 'C:\\out', 'C:\\out\\a.png'],
    [WINDOWS, 'C:\\out\\', 'C:\\out\\a.png'],
    [WINDOWS, 'out', 'out\\a.png'],
    [LINUX, 'out', 'out/a.png'],
  ];
  for (const [platform, folder, want] of cases) {
    usePlatform(platform);
    assert.equal(joinPath(folder, 'a.png'), want, `${platform} ${folder}`);
  }
});

test('reproduction format: cURL on Linux, PowerShell on Windows until one is chosen; a choice is kept', () => {
  for (const [platform, fresh] of [
    [LINUX, 'curl'],
    [WINDOWS, 'powershell'],
  ]) {
    usePlatform(platform);
    env = setupDom();
    assert.equal(storedSetting('apiFormat'), fresh, platform);
    storeSetting('apiFormat', 'powershell');
    assert.equal(storedSetting('apiFormat'), 'powershell', platform);
    storeSetting('apiFormat', 'python');
    assert.equal(storedSetting('apiFormat'), 'python', platform);
  }
});
