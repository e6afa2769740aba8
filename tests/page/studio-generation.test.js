// The generate, save and batch paths of the page against scripted replies:
// how each answer of ComfyUI and of app.py ends.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage } from '../support/studio-page.js';
import { fakeShell } from '../support/dom.js';
import { installFetch, jsonResponse, textResponse, bodyOf } from '../support/fake-fetch.js';
import { installFakeTimers, settle } from '../support/fake-timers.js';

let p;
let gen;
let handed;
let aboutModels;
let comfyState;

const GRAPH = {
  3: { class_type: 'KSampler', inputs: { seed: 1, model: ['4', 0], positive: ['6', 0], latent_image: ['5', 0] } },
  4: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'm.safetensors' } },
  5: { class_type: 'EmptyLatentImage', inputs: { width: 512, height: 512 } },
  6: { class_type: 'CLIPTextEncode', inputs: { text: '', clip: ['4', 1] } },
  9: { class_type: 'SaveImage', inputs: { images: ['3', 0] } },
};
const NODE_ERRORS = {
  4: {
    class_type: 'CheckpointLoaderSimple',
    errors: [{ type: 'value_not_in_list', extra_info: { input_name: 'ckpt_name', received_value: 'm.safetensors' } }],
  },
};

before(async () => {
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
  gen = await import('../../public/js/studio/generation.js');
  ({ comfyState } = await import('../../public/js/env/connection.js'));
  p.hooks.handleValidationErrors = async (reply, graph) => {
    handed.push({ reply, graph });
    return aboutModels;
  };
});

beforeEach(() => {
  handed = [];
  aboutModels = true;
  p.alerts.length = 0;
  comfyState.isComfyConnected = true;
  Object.assign(p.studio, {
    activeMode: 'text_to_image',
    loadedSyncWorkflow: GRAPH,
    syncImagesData: {},
    syncPromptsData: { 6: 'a cat' },
    syncNumericParams: {},
    syncStringParams: {},
    currentPromptId: 'before',
    jobOpen: false,
  });
  p.byId('input-sync-seed').value = '-1';
  p.byId('progress-overlay').classList.add('hidden');
});

function replyWith(status, body) {
  return installFetch((call) => {
    if (call.url.endsWith('/prompt'))
      return typeof body === 'string' ? textResponse(body, status) : jsonResponse(body, status);
    return jsonResponse({});
  });
}

test('replies to the posted graph', async () => {
  const rows = [
    // status, body, watched prompt id afterwards, handed to the model analysis, overlay open, alert
    [200, { prompt_id: 'p1', number: 0, node_errors: NODE_ERRORS }, 'p1', true, true, null],
    [
      400,
      { error: { type: 'prompt_outputs_failed_validation' }, node_errors: NODE_ERRORS },
      'before',
      true,
      false,
      null,
    ],
    [200, { prompt_id: 'p2', number: 1, node_errors: {} }, 'p2', false, true, null],
    [200, { prompt_id: 'p3', node_errors: [] }, 'p3', false, true, null],
    [500, 'boom', 'before', false, false, '同期生成の送信に失敗しました:\nHTTPエラー: 500\n詳細: boom'],
    [
      400,
      { error: { type: 'prompt_no_outputs' }, node_errors: [] },
      'before',
      false,
      false,
      '同期生成の送信に失敗しました:\nHTTPエラー: 400\n詳細: {"error":{"type":"prompt_no_outputs"},"node_errors":[]}',
    ],
    [
      200,
      { number: 1 },
      'before',
      false,
      false,
      '同期生成の送信に失敗しました:\nprompt_id がありません\n詳細: {"number":1}',
    ],
  ];
  for (const [status, body, watched, toAnalysis, overlayOpen, alert] of rows) {
    handed = [];
    p.alerts.length = 0;
    p.studio.currentPromptId = 'before';
    p.studio.jobOpen = false;
    const calls = replyWith(status, body);
    await gen.generateSyncImage({ isSnapshot: false });
    const label = `${status} ${JSON.stringify(body)}`;
    const post = calls.find((c) => c.url.endsWith('/prompt'));
    assert.equal(bodyOf(post).client_id, p.studio.clientId, label);
    assert.equal(p.studio.currentPromptId, watched, label);
    assert.equal(p.studio.jobOpen, watched !== 'before', label);
    assert.equal(handed.length, toAnalysis ? 1 : 0, label);
    if (toAnalysis) assert.deepEqual(handed[0].graph, bodyOf(post).prompt, label);
    assert.equal(!p.isHidden('progress-overlay'), overlayOpen, label);
    assert.deepEqual(p.alerts, alert ? [alert] : [], label);
  }
});

// What ComfyUI answers for an ImageBlend whose second picture was taken out, and
// for a choice that is no model: neither is about models.
const DANGLING = {
  error: { type: 'prompt_outputs_failed_validation', message: 'Prompt outputs failed validation', details: '' },
  node_errors: {
    9: {
      class_type: 'SaveImage',
      errors: [
        {
          type: 'exception_during_inner_validation',
          message: 'Exception when validating inner node',
          details: "'81'",
          extra_info: { input_name: 'images' },
        },
      ],
    },
    3: {
      class_type: 'KSampler',
      errors: [
        {
          type: 'value_not_in_list',
          message: 'Value not in list',
          details: "sampler_name: 'nope' not in ['euler']",
          extra_info: { input_name: 'sampler_name', received_value: 'nope' },
        },
      ],
    },
  },
};

test('a refusal that is not about models is told with its nodes and inputs; the overlay closes', async () => {
  const rows = [
    [
      DANGLING,
      '同期生成の送信に失敗しました:\nComfyUI がワークフローを受け付けませんでした:\n' +
        "ノード 3 (KSampler) の入力 'sampler_name': Value not in list (sampler_name: 'nope' not in ['euler'])\n" +
        "ノード 9 (SaveImage) の入力 'images': Exception when validating inner node ('81')",
    ],
    [
      {
        error: { message: 'Prompt has no outputs', details: 'x' },
        node_errors: { 4: { class_type: 'L', errors: [{}] } },
      },
      '同期生成の送信に失敗しました:\nComfyUI がワークフローを受け付けませんでした:\nノード 4 (L): ',
    ],
  ];
  for (const [body, alert] of rows) {
    aboutModels = false;
    handed = [];
    p.alerts.length = 0;
    replyWith(400, body);
    await gen.generateSyncImage({ isSnapshot: false });
    assert.equal(handed.length, 1, 'the model analysis looks first');
    assert.deepEqual(p.alerts, [alert]);
    assert.equal(p.isHidden('progress-overlay'), true);
    assert.equal(p.studio.currentPromptId, 'before');
    assert.ok(p.logs.some((l) => l.startsWith('同期生成エラー: ComfyUI がワークフローを受け付けませんでした:')));
  }
});

test('a picture the graph cannot do without is asked for before anything is uploaded or sent', async () => {
  // Two pictures blended: without either one the blend has nothing to take.
  const blend = {
    76: { class_type: 'LoadImage', inputs: { image: 'a.png' }, _meta: { title: '画像1 (人物など)' } },
    81: { class_type: 'LoadImage', inputs: { image: 'b.png' }, _meta: { title: '画像2 (衣服など)' } },
    90: { class_type: 'ImageBlend', inputs: { image1: ['76', 0], image2: ['81', 0], blend_factor: 0.5 } },
    91: { class_type: 'SaveImage', inputs: { images: ['90', 0] } },
  };
  const file = (name) => new p.window.File([new Uint8Array([1])], name, { type: 'image/png' });
  const rows = [
    // pictures given, alert (null: sent)
    [
      { 76: file('a.png') },
      'このワークフローには画像 「画像2 (衣服など)」 が必要です。\n画像を指定してから、もう一度実行してください。',
    ],
    [
      { 81: file('b.png') },
      'このワークフローには画像 「画像1 (人物など)」 が必要です。\n画像を指定してから、もう一度実行してください。',
    ],
    [
      {},
      'このワークフローには画像 「画像1 (人物など)」「画像2 (衣服など)」 が必要です。\n画像を指定してから、もう一度実行してください。',
    ],
    [{ 76: file('a.png'), 81: file('b.png') }, null],
  ];
  for (const [images, alert] of rows) {
    Object.assign(p.studio, {
      activeMode: 'multi',
      loadedSyncWorkflow: blend,
      syncImagesData: images,
      syncPromptsData: {},
    });
    p.alerts.length = 0;
    p.byId('input-sync-seed').value = '5';
    const calls = installFetch((call) =>
      call.url.endsWith('/upload/image')
        ? jsonResponse({ name: 'up.png' })
        : jsonResponse({ prompt_id: 'p', node_errors: {} }),
    );
    await gen.generateSyncImage({ isSnapshot: false });
    const label = Object.keys(images).join() || 'none';
    assert.deepEqual(p.alerts, alert ? [alert] : [], label);
    if (alert) {
      assert.deepEqual(
        calls.filter((c) => !c.url.endsWith('/api/log_frontend')),
        [],
        `${label}: nothing uploaded, nothing sent`,
      );
      assert.equal(p.byId('input-sync-seed').value, '5', label);
    } else {
      const sent = bodyOf(calls.find((c) => c.url.endsWith('/prompt'))).prompt;
      assert.deepEqual(sent[90].inputs.image2, ['81', 0]);
    }
  }
});

test('a seed field without a number draws a seed; the graph never carries a missing one', async () => {
  for (const field of ['', 'abc', '-1']) {
    const calls = replyWith(200, { prompt_id: 'p', node_errors: {} });
    p.byId('input-sync-seed').value = field;
    await gen.generateSyncImage({ isSnapshot: false });
    const sent = bodyOf(calls.find((c) => c.url.endsWith('/prompt'))).prompt;
    assert.ok(Number.isInteger(sent[3].inputs.seed) && sent[3].inputs.seed >= 0, `${field}: ${sent[3].inputs.seed}`);
    assert.equal(p.byId('input-sync-seed').value, String(sent[3].inputs.seed));
    assert.equal(p.studio.lastExecutedSeed, sent[3].inputs.seed);
  }
  const calls = replyWith(200, { prompt_id: 'p', node_errors: {} });
  p.byId('input-sync-seed').value = '77';
  await gen.generateSyncImage({ isSnapshot: true });
  const sent = bodyOf(calls.find((c) => c.url.endsWith('/prompt'))).prompt;
  assert.equal(sent[3].inputs.seed, 77);
  assert.equal(sent[6].inputs.text, 'a cat');
  assert.equal(sent.snapshot_save_node, undefined, 'without a VAEDecode no saver is added');
});

const TRANSLATE_ALERT = (m) =>
  `⚠️ プロンプトの英訳に失敗したため、動画/画像生成を中断しました。\n\n詳細: ${m}\n\n※日本語プロンプトのまま動画生成を行うと、情景説明文がキャラクターのセリフとして誤読され、動画の音声に意味不明な言葉が混入する原因となります。\nLLMサーバー（Qwen3-4B）が起動中（数十秒程度）の可能性がありますので、少し待ってから再度お試しください。`;
const H3_ALERT =
  '⚠️ MiniMax H3 のプロンプトに日本語の情景描写が含まれています。\n\nMiniMax H3 では、シーン説明文を日本語のまま送信すると、情景説明やタイムコードがキャラクターのセリフとして誤認され、音声に意味不明な言葉が混入する原因となります。\n\n「自動英訳」を有効にするか、シーン説明文を英語（セリフのみ "[ja] ..." 形式）にしてから再度生成を行ってください。';
// A graph with one picture slot, for the batch paths.
const BATCH_GRAPH = {
  ...GRAPH,
  10: { class_type: 'LoadImage', inputs: { image: 'in.png' } },
  11: { class_type: 'ImageScale', inputs: { image: ['10', 0] } },
};

function setBatchForm(on, inputFolder = '/in', outputFolder = '/out') {
  p.byId('input-batch-enable').checked = on;
  p.byId('input-batch-input-folder').value = inputFolder;
  p.byId('input-batch-output-folder').value = outputFolder;
}

test('not connected or nothing loaded: an alert and nothing sent', async () => {
  const rows = [
    { connected: false, graph: GRAPH, alert: 'ComfyUI サーバーに接続されていません。ComfyUI を起動してください。' },
    { graph: null, alert: '同期されたワークフローがありません。最初に「ComfyUIから同期」を実行してください。' },
    {
      name: 'the automatic translation fails',
      graph: GRAPH,
      hooks: {
        getAutoTranslatePromptEnabled: () => true,
        autoTranslateAllPrompts: async () => {
          throw new Error('LLMサーバーに接続できません');
        },
      },
      alert: TRANSLATE_ALERT('LLMサーバーに接続できません'),
      log: '[自動英訳警告] LLMサーバーに接続できません',
    },
    {
      name: 'Japanese scene text for MiniMax H3',
      graph: { ...GRAPH, 20: { class_type: 'MiniMaxH3', inputs: {} } },
      prompts: { 6: '夕暮れの街を歩く' },
      alert: H3_ALERT,
    },
    {
      name: 'batch without an input folder',
      graph: BATCH_GRAPH,
      mode: 'single',
      batch: ['  ', '/out'],
      alert: 'バッチ処理が有効です。入力フォルダパスと出力フォルダパスを入力してください。',
    },
    {
      name: 'batch without an output folder',
      graph: BATCH_GRAPH,
      mode: 'single',
      batch: ['/in', ''],
      alert: 'バッチ処理が有効です。入力フォルダパスと出力フォルダパスを入力してください。',
    },
  ];
  const saved = { ...p.hooks };
  for (const row of rows) {
    const label = row.name || row.alert;
    p.alerts.length = 0;
    p.logs.length = 0;
    comfyState.isComfyConnected = row.connected !== false;
    p.studio.loadedSyncWorkflow = row.graph;
    if (row.prompts) p.studio.syncPromptsData = row.prompts;
    if (row.mode) p.studio.activeMode = row.mode;
    if (row.batch) setBatchForm(true, ...row.batch);
    Object.assign(p.hooks, row.hooks || {});
    try {
      const calls = replyWith(200, {});
      await gen.generateSyncImage({ isSnapshot: false });
      assert.deepEqual(p.alerts, [row.alert], label);
      // Only the log's copy to app.py goes out.
      assert.deepEqual(
        calls.filter((c) => !c.url.endsWith('/api/log_frontend')),
        [],
        label,
      );
      if (row.log) assert.ok(p.logs.includes(row.log), label);
    } finally {
      Object.assign(p.hooks, saved);
      setBatchForm(false);
      p.studio.activeMode = 'text_to_image';
      p.studio.syncPromptsData = { 6: 'a cat' };
    }
  }
});

test('a batch that does not start: nothing is polled and both buttons come back', async () => {
  const rows = [
    {
      name: 'models missing before the batch',
      modelsOk: false,
      startBatch: () => jsonResponse({ message: 'started' }),
      alerts: [],
      startCalls: 0,
    },
    {
      name: 'the server refuses the start',
      modelsOk: true,
      startBatch: () => textResponse('入力フォルダが見つかりません', 400),
      alerts: ['バッチ処理の開始に失敗しました:\n入力フォルダが見つかりません'],
      log: 'バッチ処理起動エラー: 入力フォルダが見つかりません',
      startCalls: 1,
    },
  ];
  const saved = { ...p.hooks };
  for (const row of rows) {
    p.alerts.length = 0;
    p.logs.length = 0;
    p.studio.activeMode = 'single';
    p.studio.loadedSyncWorkflow = BATCH_GRAPH;
    setBatchForm(true);
    const checked = [];
    p.hooks.validateWorkflowModelsBeforeBatch = async (graph) => {
      checked.push(graph);
      return row.modelsOk;
    };
    try {
      const calls = installFetch((call) =>
        call.url.endsWith('/api/start_batch') ? row.startBatch() : jsonResponse({}),
      );
      await gen.generateSyncImage({ isSnapshot: false });
      assert.equal(checked.length, 1, row.name);
      assert.deepEqual(checked[0], p.studio.currentBatchWorkflow, row.name);
      assert.equal(calls.filter((c) => c.url.endsWith('/api/start_batch')).length, row.startCalls, row.name);
      assert.deepEqual(p.alerts, row.alerts, row.name);
      if (row.log) assert.ok(p.logs.includes(row.log), row.name);
      assert.ok(p.isHidden('batch-progress-overlay'), row.name);
      assert.equal(p.byId('btn-save-image').disabled, false, row.name);
      assert.equal(p.byId('btn-copy-powershell').disabled, false, row.name);
      assert.equal(gen.isBatchPolling(), false, row.name);
    } finally {
      Object.assign(p.hooks, saved);
      setBatchForm(false);
      p.studio.activeMode = 'text_to_image';
    }
  }
});

test('stop with the batch switch on asks app.py to stop the batch, then ComfyUI to interrupt', async () => {
  const rows = [
    {
      batch: true,
      stopStatus: 200,
      requests: ['/api/stop_batch', '/interrupt'],
      logs: [
        'バッチ処理の中止を要求しています...',
        'バッチ処理中止リクエストを送信しました。',
        '生成処理の中止を要求しています...',
        '生成の中断リクエストを送信しました。',
      ],
    },
    {
      batch: true,
      stopStatus: 500,
      requests: ['/api/stop_batch', '/interrupt'],
      logs: [
        'バッチ処理の中止を要求しています...',
        '生成処理の中止を要求しています...',
        '生成の中断リクエストを送信しました。',
      ],
    },
    {
      batch: false,
      stopStatus: 200,
      requests: ['/interrupt'],
      logs: ['生成処理の中止を要求しています...', '生成の中断リクエストを送信しました。'],
    },
  ];
  for (const row of rows) {
    p.logs.length = 0;
    setBatchForm(row.batch);
    try {
      const calls = installFetch((call) =>
        call.url.endsWith('/api/stop_batch') ? jsonResponse({}, row.stopStatus) : jsonResponse({}),
      );
      await gen.interruptSyncGeneration();
      const sent = calls.filter((c) => !c.url.endsWith('/api/log_frontend'));
      assert.deepEqual(
        sent.map((c) => [c.method, new URL(c.url).pathname]),
        row.requests.map((r) => ['POST', r]),
        JSON.stringify(row),
      );
      assert.equal(new URL(sent.at(-1).url).origin, new URL(comfyState.comfyUrl).origin);
      assert.deepEqual(p.logs, row.logs, JSON.stringify(row));
      assert.deepEqual(p.alerts, []);
    } finally {
      setBatchForm(false);
    }
  }
});

test('a batch that ends interrupted or with an error says so once', async () => {
  const rows = [
    {
      end: { active: false, current: 3, total: 5, error: null, validation_error: null, interrupted: true },
      alert: 'バッチ処理が中断されました。(3 枚の画像を処理しました)',
      log: 'バッチ処理がユーザーによって中断されました。 (3 枚完了)',
    },
    {
      end: {
        active: false,
        current: 1,
        total: 5,
        error: 'ComfyUI が応答しません',
        validation_error: null,
        interrupted: false,
      },
      alert: 'バッチ処理中にエラーが発生しました:\nComfyUI が応答しません',
      log: '⚠️ バッチ処理エラー: ComfyUI が応答しません',
    },
    {
      end: {
        active: false,
        current: 1,
        total: 5,
        error: 'stopped',
        validation_error: { node_errors: {} },
        interrupted: true,
      },
      alert: 'バッチ処理中にエラーが発生しました:\nstopped',
      log: '⚠️ バッチ処理エラー: stopped',
    },
  ];
  for (const row of rows) {
    const clock = installFakeTimers();
    p.alerts.length = 0;
    p.logs.length = 0;
    p.byId('btn-save-image').disabled = true;
    p.byId('batch-progress-overlay').classList.remove('hidden');
    try {
      installFetch(() => jsonResponse(row.end));
      gen.startBatchPolling();
      await clock.advance(1000);
      await clock.advance(1000);
      assert.deepEqual(p.alerts, [row.alert]);
      assert.ok(p.logs.includes(row.log), p.logs.join('\n'));
      assert.deepEqual(handed, []);
      assert.equal(gen.isBatchPolling(), false);
      assert.ok(p.isHidden('batch-progress-overlay'));
      assert.equal(p.byId('btn-save-image').disabled, false);
    } finally {
      gen.stopBatchPolling();
      clock.uninstall();
    }
  }
});

test('overlapping batch status ticks tell the end once', async () => {
  const clock = installFakeTimers();
  try {
    const waiting = [];
    installFetch((call) => {
      if (call.url.endsWith('/api/batch_status')) return new Promise((resolve) => waiting.push(resolve));
      return jsonResponse({});
    });
    gen.startBatchPolling();
    await clock.advance(1000);
    await clock.advance(1000);
    await clock.advance(1000);
    assert.equal(waiting.length, 3, 'a slow server: three ticks wait at once');
    const end = { active: false, current: 2, total: 2, error: null, validation_error: null, interrupted: false };
    for (const resolve of waiting) resolve(jsonResponse(end));
    await settle();
    assert.deepEqual(p.alerts, ['バッチ処理が正常に完了しました！\n総数 2 枚の画像を出力フォルダに保存しました。']);
    assert.equal(gen.isBatchPolling(), false);
    assert.equal(p.byId('btn-save-image').disabled, false);
  } finally {
    gen.stopBatchPolling();
    clock.uninstall();
  }
});

test('batch end with missing models goes to the model analysis with the graph that was sent', async () => {
  const clock = installFakeTimers();
  try {
    p.studio.currentBatchWorkflow = { 1: { class_type: 'X', inputs: {} } };
    installFetch(() =>
      jsonResponse({
        active: false,
        current: 0,
        total: 2,
        error: 'validation',
        validation_error: { node_errors: NODE_ERRORS },
        interrupted: false,
      }),
    );
    gen.startBatchPolling();
    await clock.advance(1000);
    assert.equal(handed.length, 1);
    assert.deepEqual(handed[0].reply.node_errors, NODE_ERRORS);
    assert.deepEqual(handed[0].graph, p.studio.currentBatchWorkflow);
    assert.deepEqual(p.alerts, []);
    // Not about models: the batch end tells what ComfyUI refused.
    aboutModels = false;
    installFetch(() =>
      jsonResponse({ active: false, current: 0, total: 2, error: 'validation', validation_error: DANGLING }),
    );
    gen.startBatchPolling();
    await clock.advance(1000);
    assert.equal(handed.length, 2);
    assert.equal(p.alerts.length, 1);
    assert.match(
      p.alerts[0],
      /^バッチ処理中にエラーが発生しました:\nComfyUI がワークフローを受け付けませんでした:\nノード 3 \(KSampler\) の入力 'sampler_name'/,
    );
  } finally {
    gen.stopBatchPolling();
    clock.uninstall();
  }
});

test('saving without an output folder downloads the body only when the reply is a success', async () => {
  const { saveGeneratedImage } = await import('../../public/js/studio/resultsUi.js');
  const img = p.byId('generated-image');
  img.setAttribute('src', '/view?filename=ComfyUI_00001_.png&subfolder=&type=output&t=1');
  img.classList.remove('hidden');
  p.byId('input-batch-output-folder').value = '';
  const made = [];
  const realCreate = URL.createObjectURL;
  URL.createObjectURL = (blob) => {
    made.push(blob);
    return 'blob:x';
  };
  try {
    installFetch(() => textResponse('<html>404: Not Found</html>', 404, 'text/html'));
    p.alerts.length = 0;
    await saveGeneratedImage();
    assert.deepEqual(made, [], 'an error page is never offered as the picture');
    assert.deepEqual(p.alerts, ['メディアの保存に失敗しました:\n<html>404: Not Found</html>']);

    installFetch(
      () => new Response(new Uint8Array([137, 80, 78, 71]), { status: 200, headers: { 'content-type': 'image/png' } }),
    );
    p.alerts.length = 0;
    await saveGeneratedImage();
    assert.equal(made.length, 1);
    assert.deepEqual(p.alerts, []);
  } finally {
    URL.createObjectURL = realCreate;
  }
});

test("the save alert shows app.py's path, else the folder joined with its own separator", async () => {
  const { saveGeneratedImage } = await import('../../public/js/studio/resultsUi.js');
  const img = p.byId('generated-image');
  img.setAttribute('src', '/view?filename=ComfyUI_00001_.png&subfolder=&type=output&t=1');
  img.classList.remove('hidden');
  const cases = [
    ['/home/u/out', { path: '/home/u/out/x (1).png' }, '/home/u/out/x (1).png'],
    ['/home/u/out', {}, '/home/u/out/'],
    ['C:\\out', {}, 'C:\\out\\'],
  ];
  for (const [folder, reply, want] of cases) {
    p.byId('input-batch-output-folder').value = folder;
    installFetch(() => jsonResponse({ success: true, ...reply }));
    p.alerts.length = 0;
    await saveGeneratedImage();
    assert.equal(p.alerts.length, 1, folder);
    const shown = p.alerts[0].split('\nパス: ')[1];
    assert.ok(shown.startsWith(want), `${folder}: ${shown}`);
    assert.ok(!shown.slice(want.length).includes('\\') && !shown.slice(want.length).includes('/'), shown);
  }
});

test('a failing model analysis neither ends an accepted job nor reports the run as failed', async () => {
  const real = p.hooks.handleValidationErrors;
  const warn = console.warn;
  p.hooks.handleValidationErrors = async () => {
    throw new Error('analysis broke');
  };
  console.warn = () => {};
  try {
    replyWith(200, { prompt_id: 'p9', node_errors: NODE_ERRORS });
    await gen.generateSyncImage({ isSnapshot: false });
    assert.equal(p.studio.currentPromptId, 'p9');
    assert.equal(p.studio.jobOpen, true);
    assert.equal(p.isHidden('progress-overlay'), false);
    assert.deepEqual(p.alerts, []);
  } finally {
    p.hooks.handleValidationErrors = real;
    console.warn = warn;
  }
});

test('the page holds no media element until a video or audio result needs one', async () => {
  const { displayGeneratedImage } = await import('../../public/js/studio/resultsUi.js');
  const players = () => p.document.querySelectorAll('video, audio').length;
  const shown = (id) => p.byId(id) && !p.isHidden(id);
  const play = p.window.HTMLMediaElement.prototype.play;
  const load = p.window.HTMLMediaElement.prototype.load;
  p.window.HTMLMediaElement.prototype.play = () => Promise.resolve();
  p.window.HTMLMediaElement.prototype.load = () => {};
  try {
    assert.equal(players(), 0);
    displayGeneratedImage('a.png', '', 'output');
    assert.equal(players(), 0, 'an image result makes no player');
    assert.ok(shown('generated-image'));
    displayGeneratedImage('clip.mp4', 'sub', 'output');
    assert.equal(players(), 2);
    assert.ok(shown('generated-video') && !shown('generated-image') && !shown('generated-audio'));
    assert.match(p.byId('generated-video').getAttribute('src'), /\/view\?filename=clip\.mp4&/);
    displayGeneratedImage('track.flac', '', 'output');
    assert.equal(players(), 2, 'made once');
    assert.ok(shown('generated-audio') && !shown('generated-video'));
    assert.equal(p.byId('generated-video').getAttribute('src'), null);
    assert.ok(p.byId('generated-video').closest('#preview-viewport'), 'in the preview');
  } finally {
    p.window.HTMLMediaElement.prototype.play = play;
    p.window.HTMLMediaElement.prototype.load = load;
  }
});

test('a result the web view cannot play is said so in the preview; the next result clears it', async () => {
  const { displayGeneratedImage } = await import('../../public/js/studio/resultsUi.js');
  const play = p.window.HTMLMediaElement.prototype.play;
  const load = p.window.HTMLMediaElement.prototype.load;
  p.window.HTMLMediaElement.prototype.play = () => Promise.resolve();
  p.window.HTMLMediaElement.prototype.load = () => {};
  const fail = (el, code) => {
    Object.defineProperty(el, 'error', { value: { code }, configurable: true });
    el.dispatchEvent(new p.window.Event('error'));
  };
  try {
    const cases = [
      [
        'clip.mp4',
        'generated-video',
        4,
        'この動画（clip.mp4）はこの画面では再生できません（この形式に対応していません）。',
      ],
      ['clip.webm', 'generated-video', 3, 'この動画（clip.webm）はこの画面では再生できません（デコードできません）。'],
      [
        'track.flac',
        'generated-audio',
        2,
        'この音声（track.flac）はこの画面では再生できません（読み込みに失敗しました）。',
      ],
    ];
    for (const [file, id, code, text] of cases) {
      displayGeneratedImage(file, '', 'output');
      assert.ok(p.isHidden('generated-media-error'));
      fail(p.byId(id), code);
      assert.ok(!p.isHidden('generated-media-error'), file);
      assert.ok(
        p.byId('generated-media-error').textContent.startsWith(text),
        p.byId('generated-media-error').textContent,
      );
    }
    // A player that was emptied for another result says nothing.
    displayGeneratedImage('a.png', '', 'output');
    fail(p.byId('generated-video'), 4);
    assert.ok(p.isHidden('generated-media-error'));
  } finally {
    p.window.HTMLMediaElement.prototype.play = play;
    p.window.HTMLMediaElement.prototype.load = load;
  }
});

test('a watched job that fails or is stopped ends as such, never as done, and the old result goes', async () => {
  const { handleWebSocketMessage } = await import('../../public/js/studio/monitorUi.js');
  const { displayGeneratedImage } = await import('../../public/js/studio/resultsUi.js');
  const DONE = '画像生成の実行が完了しました。';
  const error = (message) => ({
    type: 'execution_error',
    data: { prompt_id: 'job', exception_type: 'RuntimeError', exception_message: message, traceback: [] },
  });
  const cases = [
    // [name, the job's end messages, the end line, the alerts]
    [
      'an error of no known kind',
      [error('VAE is invalid: None')],
      '画像生成の実行がエラーで失敗しました。',
      ['画像生成中にエラーが発生しました:\nRuntimeError: VAE is invalid: None'],
    ],
    [
      'a memory error: its dialog, no alert',
      [error('CUDA out of memory')],
      '画像生成の実行がエラーで失敗しました。',
      [],
    ],
    [
      'stopped',
      [{ type: 'execution_interrupted', data: { prompt_id: 'job', node_id: '3' } }],
      '画像生成の実行が停止されました。',
      [],
    ],
    ['done', [], DONE, []],
  ];
  for (const [name, ending, endLine, alerts] of cases) {
    displayGeneratedImage('earlier.png', '', 'output');
    p.byId('memory-error-modal')?.classList.add('hidden');
    Object.assign(p.studio, { currentPromptId: 'job', currentExecutionOutputs: [], jobOpen: true, jobFailure: null });
    p.logs.length = 0;
    p.alerts.length = 0;
    for (const msg of [
      { type: 'execution_start', data: { prompt_id: 'job' } },
      { type: 'executing', data: { node: '3', prompt_id: 'job' } },
      ...ending,
      { type: 'executing', data: { node: null, prompt_id: 'job' } },
    ])
      handleWebSocketMessage(msg);
    assert.ok(p.logs.includes(endLine), `${name}: ${p.logs.join(' | ')}`);
    assert.equal(p.logs.includes(DONE), endLine === DONE, name);
    assert.deepEqual(p.alerts, alerts, name);
    assert.ok(p.isHidden('progress-overlay'), name);
    const failed = endLine !== DONE;
    if (failed) assert.equal(p.byId('progress-status').textContent, endLine, name);
    assert.equal(p.isHidden('generated-image'), failed, `${name}: the earlier result is not this job's`);
    assert.equal(p.isHidden('placeholder-msg'), !failed, name);
  }
  assert.ok(!p.isHidden('generated-image'));
  // A job that failed after showing an output of its own keeps it in view.
  Object.assign(p.studio, { currentPromptId: 'job', currentExecutionOutputs: [], jobOpen: true, jobFailure: null });
  handleWebSocketMessage({
    type: 'executed',
    data: { node: '9', prompt_id: 'job', output: { images: [{ filename: 'own.png', subfolder: '', type: 'output' }] } },
  });
  handleWebSocketMessage({ type: 'execution_interrupted', data: { prompt_id: 'job' } });
  handleWebSocketMessage({ type: 'executing', data: { node: null, prompt_id: 'job' } });
  assert.ok(!p.isHidden('generated-image'));
  assert.match(p.byId('generated-image').getAttribute('src'), /filename=own\.png/);
});

test("a save through the program's dialog is told once it ended: written, cancelled or failed", async () => {
  const { saveGeneratedImage } = await import('../../public/js/studio/resultsUi.js');
  const img = p.byId('generated-image');
  img.setAttribute('src', '/view?filename=ComfyUI_00001_.png&subfolder=&type=output&t=1');
  img.classList.remove('hidden');
  p.byId('input-batch-output-folder').value = '';
  installFetch(
    () => new Response(new Uint8Array([137, 80, 78, 71]), { status: 200, headers: { 'content-type': 'image/png' } }),
  );
  const shell = fakeShell({});
  p.window.__SHELL__ = shell.shell;
  const offered = [];
  const onClick = (ev) => ev.target.download && offered.push(ev.target.download);
  p.document.addEventListener('click', onClick, true);
  const realCreate = URL.createObjectURL;
  const realRevoke = URL.revokeObjectURL;
  const revoked = [];
  URL.createObjectURL = () => 'blob:x';
  URL.revokeObjectURL = (u) => revoked.push(u);
  const DONE = 'メディアをブラウザ経由でダウンロードしました';
  // [the shell's notice, the log line expected, the alerts]
  const cases = [
    [{ outcome: 'cancelled' }, (name) => `メディアの保存をキャンセルしました: ${name}`, []],
    [{ outcome: 'saved', path: '/home/u/pics/mine.png' }, () => `${DONE}: /home/u/pics/mine.png`, []],
    [
      { outcome: 'failed', error: 'No space left on device' },
      () => 'メディアの保存に失敗しました: No space left on device',
      ['メディアの保存に失敗しました:\nNo space left on device'],
    ],
  ];
  try {
    for (const [notice, line, alerts] of cases) {
      p.logs.length = 0;
      p.alerts.length = 0;
      offered.length = 0;
      revoked.length = 0;
      const saving = saveGeneratedImage();
      await settle();
      assert.equal(offered.length, 1, notice.outcome);
      assert.ok(!p.logs.some((l) => l.startsWith(DONE)), `${notice.outcome}: no done line while the dialog is open`);
      assert.deepEqual(revoked, [], 'the body stays readable while the dialog is open');
      shell.emit('page_download', { name: offered[0], ...notice });
      await saving;
      assert.ok(p.logs.includes(line(offered[0])), `${notice.outcome}: ${p.logs.join(' | ')}`);
      assert.equal(
        p.logs.some((l) => l.startsWith(DONE)),
        notice.outcome === 'saved',
        notice.outcome,
      );
      assert.deepEqual(p.alerts, alerts, notice.outcome);
      assert.deepEqual(revoked, ['blob:x']);
    }
  } finally {
    URL.createObjectURL = realCreate;
    URL.revokeObjectURL = realRevoke;
    p.document.removeEventListener('click', onClick, true);
    delete p.window.__SHELL__;
  }
});
