// The missing-model analysis: ComfyUI's refusals read into missing files, the
// folder of each input, where each address is found, the question put to the
// user and the check before a batch.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, textResponse } from '../support/fake-fetch.js';
import { installFakeTimers } from '../support/fake-timers.js';
import { addLogListener } from '../../public/js/core/api.js';
import { comfyState } from '../../public/js/env/connection.js';
import {
  KNOWN_MODEL_URLS,
  MODEL_FOLDER_MAP,
  INPUT_FOLDER_MAP,
  catalogue,
  loadModelsConfiguration,
  resolveModelFolder,
} from '../../public/js/downloads/catalogue.js';
import {
  collectMissingModels,
  comboChoices,
  findModelUrl,
  handleValidationErrors,
  validateWorkflowModelsBeforeBatch,
  downloadModelsSequentially,
  getComfyObjectInfo,
  clearComfyObjectInfoCache,
} from '../../public/js/downloads/analysis.js';

const HF = 'https://huggingface.co';
const FLUX = 'flux-2-klein-4b-Q4_K_M.gguf';
const logs = [];
addLogListener((_line, msg) => logs.push(String(msg)));

let env;
beforeEach(() => {
  env = setupDom();
  quietConsole();
  logs.length = 0;
  comfyState.comfyUrl = 'http://127.0.0.1:8188';
});

// ComfyUI's value_not_in_list error as it sends it: the choices are listed up
// to 20 entries; past that only their count is said and input_config is null.
function notInList(input, value, choices) {
  const long = choices.length > 20;
  return {
    type: 'value_not_in_list',
    message: 'Value not in list',
    details: `${input}: '${value}' not in ${long ? `(list of length ${choices.length})` : JSON.stringify(choices)}`,
    extra_info: { input_name: input, input_config: long ? null : [choices, {}], received_value: value },
  };
}
const many = Array.from({ length: 25 }, (_, i) => `m${i}.safetensors`);

test('the built-in tables', () => {
  assert.equal(Object.keys(MODEL_FOLDER_MAP).length, 21);
  assert.equal(Object.keys(INPUT_FOLDER_MAP).length, 13);
  assert.equal(Object.keys(KNOWN_MODEL_URLS).length, 21);
  assert.equal(
    KNOWN_MODEL_URLS['ae.safetensors'],
    `${HF}/Comfy-Org/z_image_turbo/resolve/main/split_files/vae/ae.safetensors`,
  );
  assert.equal(KNOWN_MODEL_URLS[FLUX], `${HF}/unsloth/FLUX.2-klein-4B-GGUF/resolve/main/${FLUX}`);
  for (const url of Object.values(KNOWN_MODEL_URLS))
    assert.match(url, /^https:\/\/huggingface\.co\/[^/]+\/[^/]+\/resolve\/main\//);
});

test("ComfyUI's refusals read into missing model files and parameter errors", () => {
  const reply = {
    error: { type: 'prompt_outputs_failed_validation', message: 'Prompt outputs failed validation' },
    node_errors: {
      4: {
        class_type: 'CheckpointLoaderSimple',
        errors: [notInList('ckpt_name', 'a.safetensors', ['x.safetensors'])],
        dependent_outputs: ['9'],
      },
      12: {
        class_type: 'LoraLoader',
        errors: [notInList('lora_name', 'b.safetensors', many)],
        dependent_outputs: ['9'],
      },
      3: {
        class_type: 'KSampler',
        errors: [
          notInList('sampler_name', 'eulerx', ['euler']),
          {
            type: 'value_bigger_than_max',
            message: 'Value 200 bigger than max of 100',
            extra_info: { input_name: 'steps' },
          },
        ],
      },
      20: { class_type: 'DualCLIPLoader', errors: [notInList('clip_name2', 't5.safetensors', many)] },
      21: { class_type: 'TripleCLIPLoader', errors: [notInList('clip_name3', 'g.safetensors', [])] },
      22: { class_type: 'SomeCustomLoader', errors: [{ type: 'value_not_in_list', message: '', extra_info: {} }] },
    },
  };
  const { missing, paramErrors } = collectMissingModels(reply);
  assert.deepEqual(
    missing,
    [
      { nodeId: '3', classType: 'KSampler', inputName: 'sampler_name', filename: 'eulerx', folder: '不明' },
      {
        nodeId: '4',
        classType: 'CheckpointLoaderSimple',
        inputName: 'ckpt_name',
        filename: 'a.safetensors',
        folder: 'checkpoints',
      },
      { nodeId: '12', classType: 'LoraLoader', inputName: 'lora_name', filename: 'b.safetensors', folder: 'loras' },
      {
        nodeId: '20',
        classType: 'DualCLIPLoader',
        inputName: 'clip_name2',
        filename: 't5.safetensors',
        folder: 'text_encoders',
      },
      {
        nodeId: '21',
        classType: 'TripleCLIPLoader',
        inputName: 'clip_name3',
        filename: 'g.safetensors',
        folder: 'text_encoders',
      },
    ].filter((m) => m.folder !== '不明'),
  );
  assert.deepEqual(
    paramErrors.map((p) => [p.nodeId, p.inputName, p.value, p.message]),
    [
      ['3', 'sampler_name', 'eulerx', 'Value not in list'],
      ['22', '不明', '不明', '無効な選択肢です。'],
    ],
  );
  assert.deepEqual(collectMissingModels({}), { missing: [], paramErrors: [] });
});

test('the folder of an input: the catalogue laid over the built-in loader table, then the input-name table', async () => {
  env.window.__SHELL__ = fakeShell({
    get_models_config: {
      default_data: { models: {}, folder_map: {} },
      user_data: {},
      effective_models: { 'mine.gguf': 'https://example.org/mine.gguf' },
      effective_folder_map: {
        CheckpointLoader: { ckpt_name: 'checkpoints' },
        VAELoader: null,
        MyLoader: { weights: 'diffusion_models' },
      },
    },
  }).shell;
  await loadModelsConfiguration();
  const table = [
    ['CheckpointLoader', 'ckpt_name', 'checkpoints'],
    ['CheckpointLoader', 'config_name', '不明'], // the catalogue's class replaces the built-in one whole
    ['VAELoader', 'vae_name', 'vae'], // a null class leaves the built-in table
    ['MyLoader', 'weights', 'diffusion_models'],
    ['MyLoader', 'unet_name', 'diffusion_models'], // input-name table
    ['TripleCLIPLoader', 'clip_name3', 'text_encoders'],
    ['SomeNode', 'clip_name3', '不明'],
    ['KSampler', 'sampler_name', '不明'],
    ['UpscaleModelLoader', 'model_name', 'upscale_models'],
  ];
  for (const [cls, input, folder] of table) assert.equal(resolveModelFolder(cls, input), folder, `${cls}.${input}`);
  assert.equal(catalogue.ACTIVE_MODEL_URLS['mine.gguf'], 'https://example.org/mine.gguf');
  assert.equal(catalogue.ACTIVE_MODEL_URLS[FLUX], KNOWN_MODEL_URLS[FLUX]);

  env.window.__SHELL__ = fakeShell({ get_models_config: () => Promise.reject(new Error('locked')) }).shell;
  await loadModelsConfiguration();
  assert.equal(
    resolveModelFolder('CheckpointLoader', 'config_name'),
    'configs',
    'a failed load restores the built-in tables',
  );
  assert.equal(catalogue.ACTIVE_MODEL_URLS['mine.gguf'], undefined);
});

test('the address search order: workflow properties, ComfyUI-Manager, the catalogue, the built-in table', () => {
  const entry = { nodeId: '4', filename: FLUX };
  const graph = (models) => ({ 4: { class_type: 'UNETLoader', inputs: {}, properties: { models } } });
  const blob = `${HF}/unsloth/x/blob/main/${FLUX}`;
  catalogue.ACTIVE_MODEL_URLS = { ...KNOWN_MODEL_URLS, 'cat.gguf': 'https://cat.example/cat.gguf', [FLUX]: '' };
  const table = [
    [
      'properties first',
      graph([
        { name: 'other', url: 'u0' },
        { name: FLUX, url: 'https://wf.example/f' },
      ]),
      [{ filename: FLUX, url: 'https://mgr.example/f' }],
      entry,
      { url: 'https://wf.example/f', source: 'workflow' },
    ],
    [
      'a property without an address leads on to the Manager',
      graph([{ name: FLUX, url: '' }]),
      [{ filename: FLUX, url: 'https://mgr.example/f', size: '2.6GB' }],
      entry,
      { url: 'https://mgr.example/f', source: 'manager', size: '2.6GB' },
    ],
    [
      'a Manager address on the model host with /blob/ gets ?download=true',
      null,
      [{ filename: FLUX, url: blob }],
      entry,
      { url: `${blob}?download=true`, source: 'manager', size: undefined },
    ],
    [
      'a Manager entry without an address leads on to the tables',
      null,
      [{ filename: FLUX }],
      entry,
      { url: KNOWN_MODEL_URLS[FLUX], source: 'catalogue' },
    ],
    [
      'the catalogue',
      null,
      [],
      { nodeId: '1', filename: 'cat.gguf' },
      { url: 'https://cat.example/cat.gguf', source: 'catalogue' },
    ],
    ['nothing anywhere', null, [], { nodeId: '1', filename: 'nowhere.bin' }, { url: '', source: null }],
  ];
  for (const [name, wf, list, e, want] of table) assert.deepEqual(findModelUrl(e, wf, list), want, name);
});

test('a refusal for a first-setup model: the log, and a question that names every file and address', async () => {
  catalogue.ACTIVE_MODEL_URLS = { ...KNOWN_MODEL_URLS };
  const calls = installFetch((call) =>
    call.url.endsWith('/model-list.json') ? textResponse('no', 404) : jsonResponse({}),
  );
  env.setConfirm(false);
  const workflow = {
    4: { class_type: 'UNETLoader', inputs: { unet_name: FLUX } },
    5: {
      class_type: 'LoraLoader',
      inputs: { lora_name: 'style.safetensors' },
      properties: { models: [{ name: 'style.safetensors', url: 'https://files.example/style.safetensors' }] },
    },
  };
  const reply = {
    node_errors: {
      4: { class_type: 'UNETLoader', errors: [notInList('unet_name', FLUX, [])] },
      5: { class_type: 'LoraLoader', errors: [notInList('lora_name', 'style.safetensors', many)] },
    },
  };
  await handleValidationErrors(reply, workflow);
  assert.deepEqual(env.confirms, [
    '初回セットアップに必要なAIモデル(約2.6GB)をダウンロードします。これには数分から十数分かかります。よろしいですか？\n\n' +
      `• ${FLUX}\n  → ComfyUI/models/diffusion_models/\n  URL: ${KNOWN_MODEL_URLS[FLUX]}\n\n` +
      '• style.safetensors\n  → ComfyUI/models/loras/\n  URL: https://files.example/style.safetensors',
  ]);
  assert.ok(logs.includes(`   ダウンロードURL (既知モデル辞書): ${KNOWN_MODEL_URLS[FLUX]}`));
  assert.ok(logs.includes('   ダウンロードURL (ワークフロー内プロパティ): https://files.example/style.safetensors'));
  assert.ok(logs.includes('   配置先: ComfyUI/models/loras/ または ComfyUI-Shared/models/loras/'));
  assert.equal(calls.filter((c) => c.url.endsWith('/model-list.json')).length, 1);

  // The Manager list is asked for once per page life, a failure too.
  env.confirms.length = 0;
  await handleValidationErrors(
    { node_errors: { 9: { class_type: 'VAELoader', errors: [notInList('vae_name', 'nowhere.safetensors', [])] } } },
    {},
  );
  assert.equal(calls.filter((c) => c.url.endsWith('/model-list.json')).length, 1);
  assert.deepEqual(env.confirms, [
    '🔴 不足モデルが 1 個検出されました。\n\n• nowhere.safetensors\n  → ComfyUI/models/vae/\n  (URLが見つかりません)' +
      '\n\nこれらのモデルを自動ダウンロードして所定のフォルダに配置しますか？\n(ダウンロードはバックグラウンドで実行されます)',
  ]);
  assert.ok(logs.includes('   ⚠️ ダウンロードURLが見つかりませんでした。手動でモデルを配置してください。'));
});

test('the question and the log name the models folder of the ComfyUI app.py runs', async () => {
  const calls = installFetch((call) => {
    if (call.url.endsWith('/api/get_comfyui_info')) return jsonResponse({ base_dir: '/home/u/ComfyUI/' });
    return call.url.endsWith('/model-list.json') ? textResponse('no', 404) : jsonResponse({});
  });
  env.setConfirm(false);
  await handleValidationErrors(
    { node_errors: { 9: { class_type: 'VAELoader', errors: [notInList('vae_name', 'nowhere.safetensors', [])] } } },
    {},
  );
  assert.ok(calls.some((c) => c.url.endsWith('/api/get_comfyui_info')));
  assert.ok(env.confirms[0].includes('• nowhere.safetensors\n  → /home/u/ComfyUI/models/vae/\n'), env.confirms[0]);
  assert.ok(logs.includes('   配置先: /home/u/ComfyUI/models/vae/ または ComfyUI-Shared/models/vae/'));
});

test('a refusal of a parameter only: its line and the two closing lines, no question', async () => {
  installFetch(() => jsonResponse({}));
  await handleValidationErrors(
    {
      error: { message: 'bad' },
      node_errors: { 3: { class_type: 'KSampler', errors: [notInList('sampler_name', 'x', ['euler'])] } },
    },
    {},
  );
  assert.deepEqual(logs, [
    `⚠️ パラメータ設定エラー: ノード KSampler (ID: 3) の入力 'sampler_name' の値 "x" は無効です。`,
    'バリデーションエラーがありますが、不足モデルは検出されませんでした。',
    'エラー詳細: {"message":"bad"}',
  ]);
  assert.deepEqual(env.confirms, []);
});

test('the check before a batch reads both COMBO forms of /object_info', async () => {
  const info = {
    CheckpointLoaderSimple: { input: { required: { ckpt_name: [['have.safetensors'], { tooltip: 't' }] } } },
    UNETLoader: {
      input: { required: { unet_name: ['COMBO', { options: ['have.gguf'] }], weight_dtype: [['default']] } },
    },
    VAELoader: { input: { required: { vae_name: [[]] } } },
    LoraLoader: { input: { required: { lora_name: ['STRING', {}] }, optional: { lora_name: [['a.safetensors']] } } },
    KSampler: { input: { required: { sampler_name: [['euler']] } } },
  };
  let infoAsked = 0;
  installFetch((call) => {
    if (call.url.endsWith('/object_info')) {
      infoAsked += 1;
      return jsonResponse(info);
    }
    return jsonResponse({ models: [] });
  });
  env.setConfirm(false);
  const ok = {
    1: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'have.safetensors' } },
    2: { class_type: 'UNETLoader', inputs: { unet_name: 'have.gguf', weight_dtype: 'default' } },
    3: { class_type: 'VAELoader', inputs: { vae_name: 'any.safetensors' } }, // an empty list is not checked
    4: { class_type: 'KSampler', inputs: { sampler_name: 'nope' } }, // not a model input
    5: { class_type: 'Unknown', inputs: { ckpt_name: 'x' } },
  };
  assert.equal(await validateWorkflowModelsBeforeBatch(ok), true);
  assert.deepEqual(env.confirms, []);

  const missing = {
    1: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'gone.safetensors' } },
    2: { class_type: 'UNETLoader', inputs: { unet_name: 'gone.gguf', weight_dtype: 'default' } },
    6: { class_type: 'LoraLoader', inputs: { lora_name: 'b.safetensors' } },
  };
  assert.equal(await validateWorkflowModelsBeforeBatch(missing), false);
  assert.ok(logs.includes('⚠️ バッチ開始前にワークフローの不足モデルが検出されました。ダウンロードを確認します...'));
  assert.match(env.confirms[0], /^🔴 不足モデルが 3 個検出されました。/);
  for (const f of ['gone.safetensors', 'gone.gguf', 'b.safetensors'])
    assert.ok(env.confirms[0].includes(`• ${f}\n`), f);
  assert.equal(infoAsked, 2, 'every check asks ComfyUI anew');

  installFetch(() => textResponse('down', 503));
  assert.equal(
    await validateWorkflowModelsBeforeBatch(missing),
    true,
    'without definitions the batch starts unchecked',
  );
  assert.deepEqual(comboChoices(['INT', { min: 0 }]), null);
});

test("the page's run: only files with an address, the closing message, the node cache", async () => {
  let placed = null;
  env.window.__SHELL__ = fakeShell({
    download_model: (args) => {
      if (args.filename === 'bad.gguf') return { success: false, message: 'no' };
      placed = args.filename;
      return { success: true, message: 'ok' };
    },
    get_model_download_progress: () =>
      placed
        ? { active: false, filename: placed, status: 'completed', progress_percent: 100, error: null }
        : { active: false, filename: '' },
  }).shell;
  let infoAsked = 0;
  clearComfyObjectInfoCache();
  installFetch((call) => {
    if (call.url.endsWith('/object_info')) infoAsked += 1;
    return jsonResponse({});
  });
  await getComfyObjectInfo();
  await downloadModelsSequentially([{ filename: 'x', url: '' }]);
  assert.deepEqual(env.alerts, ['ダウンロード可能なURLを持つモデルがありません。']);

  env.alerts.length = 0;
  await downloadModelsSequentially([
    { filename: 'bad.gguf', folder: 'loras', url: 'u' },
    { filename: 'nourl', url: '' },
  ]);
  assert.deepEqual(env.alerts, [
    'モデル bad.gguf のダウンロード開始に失敗しました:\nno',
    '一部のモデルのダウンロードに失敗しました:\n\nbad.gguf\n\nコンソールログを確認してください。',
  ]);
  await getComfyObjectInfo();
  assert.equal(infoAsked, 1, 'a run with failures keeps the cache');

  env.alerts.length = 0;
  const clock = installFakeTimers();
  try {
    const run = downloadModelsSequentially([{ filename: 'good.gguf', folder: 'loras', url: 'u' }]);
    await clock.advance(1000);
    await run;
  } finally {
    clock.uninstall();
  }
  assert.deepEqual(env.alerts, [
    'すべてのモデルのダウンロードと配置が完了しました！\n再度「実行」ボタンを押して生成を開始してください。',
  ]);
  assert.ok(logs.includes('🎉 すべての不足モデルのダウンロード要求が完了しました！'));
  await getComfyObjectInfo();
  assert.equal(infoAsked, 2, 'a fully successful run clears the cache');
});
