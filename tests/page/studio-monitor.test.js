// What each ComfyUI WebSocket message does to the watched job, as tables.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  handleJobMessage,
  progressPercent,
  executionErrorText,
  pickOutputFile,
  hasUpstreamReferenceImage2,
  historyMessages,
  parseSocketFrame,
} from '../../public/js/studio/monitor.js';

const OURS = 'p-ours';
const jobState = () => ({ currentPromptId: OURS, currentExecutionOutputs: [], selectedOutputIndex: -1, jobOpen: true });
const img = (filename) => ({ filename, subfolder: '', type: 'output' });

test('message table: effects for our job, nothing for another job', () => {
  const rows = [
    [{ type: 'status', data: { status: {} } }, []],
    [
      { type: 'execution_start', data: { prompt_id: OURS } },
      [{ log: '画像生成ジョブが開始されました。' }, { overlay: 'show', status: 'ジョブ開始...' }],
    ],
    [{ type: 'execution_start', data: { prompt_id: 'other' } }, []],
    [{ type: 'execution_start', data: {} }, []],
    [
      { type: 'executing', data: { node: '9', prompt_id: OURS } },
      [{ log: 'ノード実行中: ID 9' }, { status: 'ノード 9 を実行中...' }],
    ],
    [{ type: 'executing', data: { node: '9' } }, [{ log: 'ノード実行中: ID 9' }, { status: 'ノード 9 を実行中...' }]],
    [{ type: 'executing', data: { node: '9', prompt_id: 'other' } }, []],
    [
      { type: 'executing', data: { node: null, prompt_id: OURS } },
      [{ log: '画像生成の実行が完了しました。' }, { overlay: 'hide' }],
    ],
    [{ type: 'executing', data: { node: null, prompt_id: 'other' } }, []],
    [
      { type: 'progress', data: { value: 5, max: 20, prompt_id: OURS } },
      [{ bar: 25 }, { status: '画像を生成中... (5/20 ステップ)' }],
    ],
    [
      { type: 'progress', data: { value: 3, max: 0, prompt_id: OURS } },
      [{ bar: 0 }, { status: '画像を生成中... (3/0 ステップ)' }],
    ],
    [{ type: 'progress', data: { value: 1, max: 4, prompt_id: 'other' } }, []],
    [{ type: 'executed', data: { node: '9', prompt_id: 'other', output: { images: [img('x.png')] } } }, []],
    [{ type: 'executed', data: { node: '9', prompt_id: OURS, output: { text: ['t'] } } }, []],
    [
      { type: 'executed', data: { node: '9', prompt_id: OURS, output: { gifs: [img('a.gif')] } } },
      [{ display: img('a.gif') }],
    ],
    [
      { type: 'execution_interrupted', data: { prompt_id: OURS } },
      [{ log: 'ジョブが中断されました。' }, { overlay: 'hide' }],
    ],
    [{ type: 'execution_interrupted', data: { prompt_id: 'other' } }, []],
    [{ type: 'execution_error', data: { prompt_id: 'other', exception_type: 'E' } }, []],
    [{ type: 'execution_cached', data: { nodes: [], prompt_id: OURS } }, []],
    [{ type: 'progress_state', data: { prompt_id: OURS, nodes: {} } }, []],
    [{ type: 'executing' }, []],
    [null, []],
  ];
  for (const [msg, effects] of rows) assert.deepEqual(handleJobMessage(jobState(), msg), effects, JSON.stringify(msg));
});

test('the job counts as ended on its own end, error or interruption only', () => {
  const rows = [
    [{ type: 'executing', data: { node: null, prompt_id: OURS } }, false],
    [{ type: 'executing', data: { node: null, prompt_id: 'other' } }, true],
    [{ type: 'execution_error', data: { prompt_id: OURS } }, false],
    [{ type: 'execution_interrupted', data: { prompt_id: OURS } }, false],
    [{ type: 'executing', data: { node: '3', prompt_id: OURS } }, true],
    [{ type: 'progress', data: { value: 1, max: 2, prompt_id: OURS } }, true],
  ];
  for (const [msg, open] of rows) {
    const s = jobState();
    handleJobMessage(s, msg);
    assert.equal(s.jobOpen, open, JSON.stringify(msg));
  }
});

test("the watched job's end tells an error or a stop, an earlier result is cleared", () => {
  const end = { type: 'executing', data: { node: null, prompt_id: OURS } };
  const rows = [
    // [name, messages before the end, effects of the end]
    [
      'error',
      [{ type: 'execution_error', data: { prompt_id: OURS } }],
      [
        { log: '画像生成の実行がエラーで失敗しました。' },
        { overlay: 'hide' },
        { status: '画像生成の実行がエラーで失敗しました。' },
        { clearResult: true },
      ],
    ],
    [
      'stopped',
      [{ type: 'execution_interrupted', data: { prompt_id: OURS } }],
      [
        { log: '画像生成の実行が停止されました。' },
        { overlay: 'hide' },
        { status: '画像生成の実行が停止されました。' },
        { clearResult: true },
      ],
    ],
    [
      'error, then the stop ComfyUI sends with it',
      [
        { type: 'execution_error', data: { prompt_id: OURS } },
        { type: 'execution_interrupted', data: { prompt_id: OURS } },
      ],
      [
        { log: '画像生成の実行がエラーで失敗しました。' },
        { overlay: 'hide' },
        { status: '画像生成の実行がエラーで失敗しました。' },
        { clearResult: true },
      ],
    ],
    [
      'stopped after an output of its own: that output stays',
      [
        { type: 'executed', data: { node: '9', prompt_id: OURS, output: { images: [img('a.png')] } } },
        { type: 'execution_interrupted', data: { prompt_id: OURS } },
      ],
      [
        { log: '画像生成の実行が停止されました。' },
        { overlay: 'hide' },
        { status: '画像生成の実行が停止されました。' },
      ],
    ],
    [
      "another job's error",
      [{ type: 'execution_interrupted', data: { prompt_id: 'other' } }],
      [{ log: '画像生成の実行が完了しました。' }, { overlay: 'hide' }],
    ],
  ];
  for (const [name, before, effects] of rows) {
    const s = jobState();
    for (const m of before) handleJobMessage(s, m);
    assert.deepEqual(handleJobMessage(s, end), effects, name);
    assert.deepEqual(
      handleJobMessage(s, end),
      [{ log: '画像生成の実行が完了しました。' }, { overlay: 'hide' }],
      `${name}: told once`,
    );
  }
});

test('execution error: three-line text, then screened', () => {
  const data = {
    prompt_id: OURS,
    exception_type: 'RuntimeError',
    exception_message: 'x',
    traceback: ['File a', 'line b'],
  };
  assert.equal(executionErrorText(data), 'RuntimeError: x\nFile a\nline b');
  assert.deepEqual(handleJobMessage(jobState(), { type: 'execution_error', data }), [
    { log: 'ノード実行エラー: RuntimeError: x\nFile a\nline b' },
    { overlay: 'hide' },
    { error: 'RuntimeError: x\nFile a\nline b' },
  ]);
  const rows = [
    [{}, ':'],
    [{ exception_message: 'only' }, ': only'],
    [{ exception_type: 'T', traceback: 'not a list' }, 'T:'],
    [null, ':'],
  ];
  for (const [d, text] of rows) assert.equal(executionErrorText(d), text, JSON.stringify(d));
});

test('progress percent: rounded half up, 0 for a max of 0 or nonsense', () => {
  const rows = [
    [5, 20, 25],
    [1, 8, 13],
    [1, 3, 33],
    [20, 20, 100],
    [3, 0, 0],
    [1, -2, 0],
    ['a', 4, 0],
    [9, 4, 100],
  ];
  for (const [v, m, p] of rows) assert.equal(progressPercent(v, m), p, `${v}/${m}`);
});

test('output choice: first of images, gifs, videos, audio; a "2" upstream wins, else the newest', () => {
  const rows = [
    [{ images: [img('i.png')], gifs: [img('g.gif')] }, 'i.png'],
    [{ images: [], gifs: [img('g.gif')] }, 'g.gif'],
    [{ videos: [img('v.mp4')] }, 'v.mp4'],
    [{ audio: [img('a.flac')] }, 'a.flac'],
    [{ text: ['x'] }, null],
  ];
  for (const [output, name] of rows)
    assert.equal(pickOutputFile(output)?.filename ?? null, name, JSON.stringify(output));

  const s = jobState();
  const withRef = new Set(['20']);
  const ctx = { hasRefImg2: (id) => withRef.has(String(id)) };
  const executed = (node, filename) => ({
    type: 'executed',
    data: { node, prompt_id: OURS, output: { images: [img(filename)] } },
  });
  assert.deepEqual(handleJobMessage(s, executed('10', 'a.png'), ctx), [{ display: img('a.png') }]);
  assert.deepEqual(handleJobMessage(s, executed(20, 'b.png'), ctx), [{ display: img('b.png') }]);
  assert.deepEqual(
    handleJobMessage(s, executed('30', 'c.png'), ctx),
    [{ display: img('b.png') }],
    'the "2" output stays shown and is loaded again',
  );
  assert.equal(s.selectedOutputIndex, 1);
  handleJobMessage(s, executed('10', 'a2.png'), ctx);
  assert.deepEqual(
    s.currentExecutionOutputs.map((e) => [e.nodeId, e.fileInfo.filename]),
    [
      ['10', 'a2.png'],
      [20, 'b.png'],
      ['30', 'c.png'],
    ],
  );

  const plain = jobState();
  handleJobMessage(plain, executed('1', 'x.png'));
  assert.deepEqual(handleJobMessage(plain, executed('2', 'y.png')), [{ display: img('y.png') }]);
  assert.equal(plain.selectedOutputIndex, 1);
});

test('upstream "2" walk over the API graph, then the UI graph', () => {
  const api = {
    9: { class_type: 'SaveImage', inputs: { images: ['8', 0] } },
    8: { class_type: 'VAEDecode', inputs: { samples: ['7', 0] } },
    7: { class_type: 'KSampler', inputs: { positive: ['6', 0], model: ['5', 0] } },
    6: { class_type: 'CLIPTextEncode', inputs: { text: 'x' }, _meta: { title: 'Prompt' } },
    5: { class_type: 'Loader', inputs: { image: ['40', 0] }, _meta: { title: 'loader' } },
    11: { class_type: 'SaveImage', inputs: { images: ['12', 0] } },
    12: { class_type: 'LoadImage', inputs: {}, _meta: { title: '画像２' } },
    13: { class_type: 'Loop', inputs: { a: ['14', 0] } },
    14: { class_type: 'Loop', inputs: { a: ['13', 0] } },
  };
  const ui = {
    nodes: [
      { id: 40, title: 'x', inputs: [{ link: 3 }] },
      { id: 41, type: 'reference_image2', inputs: [] },
    ],
    links: [[3, 41, 0, 40, 0]],
  };
  const rows = [
    [api, null, '9', false],
    [api, ui, '9', true],
    [api, null, '11', true],
    [api, null, '13', false],
    [api, null, '', false],
    [null, ui, '41', true],
  ];
  for (const [a, u, id, yes] of rows) assert.equal(hasUpstreamReferenceImage2(a, u, id), yes, `${id} ui=${!!u}`);
});

test('a job that ended while the socket was down is rebuilt from its history entry', () => {
  assert.equal(historyMessages(OURS, undefined), null);
  const done = historyMessages(OURS, {
    outputs: { 9: { images: [img('h.png')] } },
    status: {
      status_str: 'success',
      completed: true,
      messages: [
        ['execution_start', {}],
        ['execution_success', {}],
      ],
    },
  });
  const s = jobState();
  const effects = done.flatMap((m) => handleJobMessage(s, m));
  assert.deepEqual(effects, [
    { display: img('h.png') },
    { log: '画像生成の実行が完了しました。' },
    { overlay: 'hide' },
  ]);
  assert.equal(s.jobOpen, false);

  const failed = historyMessages(OURS, {
    outputs: {},
    status: {
      status_str: 'error',
      messages: [['execution_error', { exception_type: 'E', exception_message: 'm', traceback: [] }]],
    },
  });
  assert.deepEqual(
    failed.map((m) => m.type),
    ['execution_error', 'executing'],
  );
  assert.equal(failed[0].data.prompt_id, OURS);
  const stopped = historyMessages(OURS, { outputs: {}, status: { messages: [['execution_interrupted', {}]] } });
  assert.deepEqual(
    stopped.map((m) => m.type),
    ['execution_interrupted', 'executing'],
  );
});

test('socket frames: JSON texts with a type only', () => {
  const rows = [
    ['{"type":"progress","data":{}}', 'progress'],
    ['not json', null],
    ['[1,2]', null],
    ['{"data":{}}', null],
    [new ArrayBuffer(8), null],
  ];
  for (const [frame, type] of rows) assert.equal(parseSocketFrame(frame)?.type ?? null, type, String(frame));
});
