// The reproduction payload and the text of the three script forms.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  buildReproPayload,
  reproSeed,
  reproSteps,
  reproDuration,
  moviePrompt,
  outputFileName,
  reproFormat,
  reproFormatLabel,
  powershellScript,
  curlScript,
  pythonScript,
  pythonLiteral,
  quoteFreeJson,
  reproScript,
  reproAlertText,
  PATH_NOTICE,
} from '../../public/js/studio/repro.js';

const file = (name) => ({ name });
const slots = {
  10: { class_type: 'LoadImage', _meta: { title: 'Image 1' }, inputs: { image: 'a.png' } },
  11: { class_type: 'LoadImage', _meta: { title: 'Image 2' }, inputs: { image: 'b.png' } },
  12: { class_type: 'LoadImage', _meta: { title: 'Image 3' }, inputs: { image: 'c.png' } },
  3: { class_type: 'CLIPTextEncode', inputs: { text: 'graph text' } },
  4: { class_type: 'KSampler', inputs: { seed: 0 } },
};
const base = { seedField: '5', comfyPort: 8188, outputFolderText: 'D:/out' };

test('text-to-image payload: fields in order, last width and height of the form, slash before the name', () => {
  const p = buildReproPayload({
    ...base,
    mode: 'text_to_image',
    workflowFilename: null,
    graph: { 3: slots[3] },
    prompts: { 3: 'a cat' },
    numeric: { '5.width': 512, '6.width': 1344, '6.height': 768 },
    outputFolderText: '  ',
    seedField: '77',
  });
  assert.deepEqual(Object.entries(p), [
    ['workflow', '13_画像生成.json'],
    ['prompt', 'a cat'],
    ['width', 1344],
    ['height', 768],
    ['output_path', '/output.png'],
    ['seed', 77],
  ]);
  const d = buildReproPayload({ ...base, mode: 'text_to_image', graph: {}, prompts: {}, numeric: {} });
  assert.deepEqual([d.prompt, d.width, d.height], ['', 1024, 1024]);
});

test('default workflow of each mode, else the active file', () => {
  const rows = [
    ['single', '11_画像編集.json'],
    ['multi', '12_ミックス画像編集.json'],
    ['movie', '14_Quorvik.json'],
    ['audio', '13_画像生成.json'],
  ];
  for (const [mode, name] of rows) assert.equal(buildReproPayload({ ...base, mode, graph: {} }).workflow, name, mode);
  assert.equal(
    buildReproPayload({ ...base, mode: 'single', graph: {}, workflowFilename: 'mine.json' }).workflow,
    'mine.json',
  );
});

test('seed: the field, then the last run, then the graph, then a draw', () => {
  const graph = {
    2: { class_type: 'X', inputs: { noise_seed: 0, seed: 42 } },
    9: { class_type: 'Y', inputs: { noise_seed: 9 } },
  };
  const rows = [
    [{ seedField: '123' }, 123],
    [{ seedField: '-1', lastExecutedSeed: 555 }, 555],
    [{ seedField: '-1', lastExecutedSeed: null }, 42],
    [{ seedField: 'abc', lastExecutedSeed: Number.NaN }, 42],
    [{ seedField: '-1', graph: {}, random: () => 0.5 }, 500000000000],
    [{ seedField: '-1', graph: { 1: { inputs: { noise_seed: 7, seed: 3 } } } }, 7],
  ];
  for (const [over, want] of rows) assert.equal(reproSeed({ graph, ...over }), want, JSON.stringify(over));
  const drawn = reproSeed({ seedField: '-1', graph: {}, random: () => 0.999999999999999 });
  assert.ok(Number.isSafeInteger(drawn) && drawn <= 999999999999);
});

test('image paths by slot position; the path notice only for the first two', () => {
  const both = buildReproPayload({
    ...base,
    mode: 'multi',
    graph: slots,
    images: { 10: file('p1.png'), 12: file('C:\\in\\p3.jpg') },
    prompts: { 3: 'x' },
  });
  assert.deepEqual(Object.keys(both), ['workflow', 'image1_path', 'image3_path', 'prompt', 'output_path', 'seed']);
  assert.equal(both.image3_path, 'C:\\in\\p3.jpg');
  assert.equal(both.output_path, 'D:/out/p1.png');
  assert.ok(reproAlertText('powershell', both, 'S').includes(PATH_NOTICE));
  const third = buildReproPayload({ ...base, mode: 'multi', graph: slots, images: { 12: file('p3.jpg') } });
  assert.deepEqual(Object.keys(third), ['workflow', 'image3_path', 'prompt', 'output_path', 'seed']);
  const alert = reproAlertText('curl', third, 'S');
  assert.equal(alert, '再現用cURLコードをクリップボードにコピーしました！\n\nS');
});

test('output name: shown result, then the first slot file cut to its stem; folder slashes', () => {
  const rows = [
    [{ mode: 'single' }, 'output.png'],
    [{ mode: 'movie' }, 'output.mp4'],
    [{ mode: 'single', shownFilename: 'ComfyUI_0001_.png' }, 'ComfyUI_0001_.png'],
    [{ mode: 'single', shownFilename: 'r.png', slotFiles: [null, file('C:\\x\\face.photo.jpg')] }, 'face.photo.png'],
    [{ mode: 'movie', slotFiles: [file('dir/clip.webp')] }, 'clip.mp4'],
    [{ mode: 'single', slotFiles: [file('.png')] }, 'output.png'],
    [{ mode: 'single', slotFiles: [file('noext')] }, 'noext.png'],
  ];
  for (const [args, want] of rows) assert.equal(outputFileName(args), want, JSON.stringify(args));
  const p = buildReproPayload({
    ...base,
    mode: 'single',
    graph: {},
    outputFolderText: ' C:\\out\\ ',
    shownResultSrc: 'http://127.0.0.1:8388/view?filename=r%201.png&type=output',
  });
  assert.equal(p.output_path, 'C:/out/r 1.png');
});

test('port only when not 8188, as the last field', () => {
  const p = buildReproPayload({ ...base, mode: 'single', graph: {}, comfyPort: 8190 });
  assert.deepEqual(Object.keys(p).at(-1), 'port');
  assert.equal(p.port, 8190);
  assert.ok(!('port' in buildReproPayload({ ...base, mode: 'single', graph: {}, comfyPort: '8188' })));
});

test('movie fields: prompt from the scene editor or the plan, steps, duration, megapixels, aspect ratio', () => {
  const plan = JSON.stringify({ prompt_prefix: 'shared plan', shots: [{ prompt: 'shot one' }] });
  const graph = {
    1: { class_type: 'MiniMaxH3ChainPlan', inputs: { plan_json: plan } },
    2: { class_type: 'PrimitiveInt', _meta: { title: 'Lightning LoRA steps' }, inputs: { value: 4 } },
    3: { class_type: 'PrimitiveFloat', _meta: { title: '動画の秒数' }, inputs: { value: 5.5 } },
    4: { class_type: 'ImageScaleToTotalPixels', inputs: { megapixels: 1.2 } },
    5: { class_type: 'ResolutionSelector', inputs: { aspect_ratio: '16:9 (Widescreen)' } },
    6: { class_type: 'LoadImage', inputs: { image: 'x.png' } },
  };
  const scene = { shared: '  common ', scenes: [' one ', '', '  ', 'two'] };
  assert.equal(moviePrompt(graph, { scene }), 'common\n\none\n\ntwo');
  assert.equal(moviePrompt(graph, { scene: { shared: '', scenes: [''] } }), 'shared plan\n\nshot one');
  assert.equal(
    moviePrompt({ 7: { class_type: 'T', inputs: { text: 'plain' } } }, { prompts: { 7: 'typed' } }),
    'typed',
  );

  const p = buildReproPayload({
    ...base,
    mode: 'movie',
    graph,
    scene,
    images: { 6: file('me.png') },
    numeric: { '2.value': 8, '3.value': 3 },
    strings: {},
  });
  assert.deepEqual(Object.entries(p), [
    ['workflow', '14_Quorvik.json'],
    ['prompt', 'common\n\none\n\ntwo'],
    ['image1_path', 'me.png'],
    ['megapixels', 1.2],
    ['steps', 8],
    ['duration', 3],
    ['aspect_ratio', '16:9 (Widescreen)'],
    ['output_path', 'D:/out/me.mp4'],
    ['seed', 5],
  ]);
  const bare = buildReproPayload({
    ...base,
    mode: 'movie',
    graph: { 9: { class_type: 'T', inputs: { text: 't', aspect_ratio: '' } } },
  });
  assert.deepEqual(Object.keys(bare), ['workflow', 'prompt', 'output_path', 'seed']);
});

test('steps and duration: form first (graph order), then the graph', () => {
  const graph = {
    1: { class_type: 'KSampler', inputs: { steps: 30 } },
    2: { class_type: 'PrimitiveInt', _meta: { title: 'ステップ数' }, inputs: { value: 6 } },
    3: { class_type: 'PrimitiveFloat', _meta: { title: 'Duration' }, inputs: { value: 2 } },
    4: { class_type: 'PrimitiveFloat', _meta: { title: 'strength' }, inputs: { value: 0.7 } },
  };
  assert.equal(reproSteps(graph, { '2.value': 9, '1.steps': 25 }), 25, 'graph order, not key order');
  assert.equal(reproSteps(graph, {}), 30);
  assert.equal(reproSteps({ 1: graph[2], 2: graph[1] }, {}), 6);
  assert.equal(
    reproSteps({ 1: { class_type: 'PrimitiveInt', _meta: { title: 'x' }, inputs: { value: 3 } } }, {}),
    undefined,
  );
  assert.equal(reproDuration(graph, { '4.value': 0.5 }), 2);
  assert.equal(reproDuration(graph, { '9.duration': 4 }), 4);
  assert.equal(reproDuration({}, {}), undefined);
});

test('format names and labels', () => {
  const rows = [
    ['powershell', 'PowerShell'],
    ['curl', 'cURL'],
    ['python', 'Python'],
    ['bash', 'PowerShell'],
    [null, 'PowerShell'],
  ];
  for (const [f, label] of rows) assert.equal(reproFormatLabel(f), label, String(f));
  assert.equal(reproFormat('toString'), 'powershell');
});

test('script texts around the payload', () => {
  const p = { workflow: 'w.json', prompt: "it's 日本語", seed: 1 };
  assert.equal(
    powershellScript(p),
    'Invoke-RestMethod -Uri "http://127.0.0.1:8388/api/" -Method Post -ContentType "application/json; charset=utf-8" -Body \'{"workflow":"w.json","prompt":"it\'\'s 日本語","seed":1}\'',
  );
  assert.equal(
    curlScript(p),
    'curl -X POST "http://127.0.0.1:8388/api/" -H "Content-Type: application/json; charset=utf-8" -d \'{"workflow":"w.json","prompt":"it\\u0027s 日本語","seed":1}\'',
  );
  assert.equal(
    pythonScript(p),
    [
      '# -*- coding: utf-8 -*-',
      'import requests',
      '',
      'url = "http://127.0.0.1:8388/api/"',
      'headers = {"Content-Type": "application/json; charset=utf-8"}',
      'payload = {',
      '    "workflow": "w.json",',
      '    "prompt": "it\'s 日本語",',
      '    "seed": 1',
      '}',
      '',
      'response = requests.post(url, json=payload, headers=headers)',
      'print(response.json())',
    ].join('\n'),
  );
  assert.equal(reproScript('python', p), pythonScript(p));
  assert.equal(reproScript('other', p), powershellScript(p));
});

test('PowerShell doubles every quote mark it reads as one', () => {
  const p = { prompt: 'a\'b\u2018c\u2019d\u201ae\u201bf"g\u201ch' };
  assert.ok(
    powershellScript(p).endsWith('"prompt":"a\'\'b\u2018\u2018c\u2019\u2019d\u201a\u201ae\u201b\u201bf\\"g\u201ch"}\''),
  );
});

test('quote-free JSON: no quote mark inside strings, same value when read back', () => {
  const values = ['\'"\u2018\u2019\u201a\u201b', 'back\\"slash\\', '\\\\"', 'tab\tnl\n', '\u201c\u201d plain', ''];
  for (const v of values) {
    const text = quoteFreeJson({ k: v, list: [v, null, true] });
    assert.deepEqual(JSON.parse(text), { k: v, list: [v, null, true] }, v);
    const inner = text.replace(/^\{"k":"|","list":\["|",null,true\]\}$/g, '');
    assert.doesNotMatch(inner, /['"\u2018-\u201b]/, v);
  }
});

test('Python literal: None, True and False, nesting and empty containers', () => {
  const v = { a: null, b: true, c: false, d: [1, [], {}, { e: 'x' }], f: Number.NaN };
  assert.equal(
    pythonLiteral(v),
    [
      '{',
      '    "a": None,',
      '    "b": True,',
      '    "c": False,',
      '    "d": [',
      '        1,',
      '        [],',
      '        {},',
      '        {',
      '            "e": "x"',
      '        }',
      '    ],',
      '    "f": None',
      '}',
    ].join('\n'),
  );
  assert.equal(pythonLiteral({ skip: undefined }), '{}');
});
