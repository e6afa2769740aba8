import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  convertUiWorkflowToApiFormat,
  flattenSubgraphs,
  setConversionLogger,
  INVALID_UI_WORKFLOW_MESSAGE,
} from '../../public/js/studio/conversion.js';
import { graphEntries } from '../../public/js/studio/graph.js';
import { n, ui, readFixture, fixtureNames, readObjectInfo } from '../support/studio-fixtures.js';

function convert(graph, objectInfo) {
  const logs = [];
  setConversionLogger((m) => logs.push(m));
  try {
    return { api: convertUiWorkflowToApiFormat(graph, objectInfo), logs };
  } finally {
    setConversionLogger(null);
  }
}

const UUID = '11111111-2222-3333-4444-555555555555';
const UUID2 = 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee';

// LoadImage(1) -> SaveImage(3); CLIPTextEncode(2) -> KSampler-less chain kept by a SaveImage input? keep simple.
function basicGraph() {
  return ui(
    [
      n(1, 'LoadImage', { out: [['IMAGE', [1]]], wv: ['a.png', 'image'], props: {} }),
      n(2, 'CLIPTextEncode', { in: [['clip', null, 'CLIP']], out: [['CONDITIONING', [2]]], wv: ['hi'] }),
      n(3, 'SaveImage', {
        in: [
          ['images', 1, 'IMAGE'],
          ['cond', 2, 'CONDITIONING'],
        ],
        wv: ['P'],
        title: 'Out',
        props: { 'Node name for S&R': 'S', models: [{ name: 'm', url: 'u' }] },
      }),
    ],
    [
      [1, 1, 0, 3, 0, 'IMAGE'],
      [2, 2, 0, 3, 1, 'CONDITIONING'],
    ],
  );
}

test('plain graph: widget table values, links as [id text, index], titles and models', () => {
  const { api } = convert(basicGraph());
  assert.deepEqual(api, {
    1: { class_type: 'LoadImage', inputs: { image: 'a.png', upload: 'image' }, _meta: { title: 'LoadImage' } },
    2: { class_type: 'CLIPTextEncode', inputs: { text: 'hi' } },
    3: {
      class_type: 'SaveImage',
      inputs: { images: ['1', 0], cond: ['2', 0], filename_prefix: 'P' },
      _meta: { title: 'Out' },
      properties: { models: [{ name: 'm', url: 'u' }] },
    },
  });
});

test('no nodes list throws and the argument is never changed', () => {
  assert.throws(() => convertUiWorkflowToApiFormat({}), { message: INVALID_UI_WORKFLOW_MESSAGE });
  assert.throws(() => convertUiWorkflowToApiFormat(null), { message: INVALID_UI_WORKFLOW_MESSAGE });
  for (const name of fixtureNames()) {
    const g = readFixture(name);
    const before = JSON.stringify(g);
    convertUiWorkflowToApiFormat(g, readObjectInfo());
    assert.equal(JSON.stringify(g), before, name);
  }
});

test('KSampler seed fed by a real node keeps its link; the rest fill by position', () => {
  const g = ui(
    [
      n(1, 'PrimitiveInt', { out: [['INT', [1]]], wv: [7, 'fixed'] }),
      n(2, 'KSampler', {
        in: [['seed', 1, 'INT', true]],
        out: [['LATENT', [2]]],
        wv: [5, 'randomize', 20, 8, 'euler', 'normal', 1],
      }),
      n(3, 'SaveImage', { in: [['images', 2, 'IMAGE']] }),
    ],
    [
      [1, 1, 0, 2, 0, 'INT'],
      [2, 2, 0, 3, 0, 'LATENT'],
    ],
  );
  const { api } = convert(g);
  assert.deepEqual(api[2].inputs, {
    seed: ['1', 0],
    control_after_generate: 'randomize',
    steps: 20,
    cfg: 8,
    sampler_name: 'euler',
    scheduler: 'normal',
    denoise: 1,
  });
});

test('end nodes: bypassed output, notes and unlinked leaves', () => {
  const g = ui(
    [
      n(1, 'VAEDecode', { in: [['samples', null, 'LATENT']], out: [['IMAGE', [1]]] }),
      n(2, 'SaveImage', { in: [['images', 1, 'IMAGE']], mode: 4 }),
      n(3, 'MarkdownNote', { wv: ['text'] }),
      n(4, 'MyNote', { in: [['x', null, 'STRING']] }),
      n(5, 'Loader', { out: [['MODEL', [2]]] }),
      n(6, 'Sink', { in: [['model', 2, 'MODEL']] }),
      n(7, 'Unused', { out: [['MODEL', []]] }),
    ],
    [
      [1, 1, 0, 2, 0, 'IMAGE'],
      [2, 5, 0, 6, 0, 'MODEL'],
    ],
  );
  const { api, logs } = convert(g);
  assert.deepEqual(Object.keys(api), ['5', '6']);
  assert.ok(logs.includes('ℹ️ 無効/バイパスされたノードを除外しました: SaveImage (ID: 2, mode: 4)'));
  assert.ok(logs.includes('ℹ️ 実行に関係のないノードを除外しました: VAEDecode (ID: 1)'));
  assert.ok(logs.includes('ℹ️ 実行に関係のないノードを除外しました: MarkdownNote (ID: 3)'));
  assert.ok(logs.includes('ℹ️ 実行に関係のないノードを除外しました: MyNote (ID: 4)'));
});

test('ImageScaleToTotalPixels with two widget values gets resolution_steps 1', () => {
  const g = ui([n(1, 'ImageScaleToTotalPixels', { in: [['image', null, 'IMAGE']], wv: ['lanczos', 1.0] })]);
  assert.deepEqual(convert(g).api[1].inputs, { upscale_method: 'lanczos', megapixels: 1, resolution_steps: 1 });
});

test('a node without type is skipped, top-level links as objects are accepted', () => {
  const g = {
    nodes: [
      { id: 9, inputs: [{ name: 'x', link: null }] },
      n(1, 'CheckpointLoaderSimple', { out: [['MODEL', [1]]], wv: ['m.safetensors'] }),
      n(2, 'SaveImage', { in: [['images', 1, 'IMAGE']], wv: ['p'] }),
    ],
    links: [{ id: 1, origin_id: 1, origin_slot: 0, target_id: 2, target_slot: 0, type: 'IMAGE' }],
  };
  const { api } = convert(g);
  assert.deepEqual(Object.keys(api), ['1', '2']);
  assert.deepEqual(api[2].inputs.images, ['1', 0]);
});

// Editor-only nodes and disabled nodes in the middle of chains.
const passThroughCases = [
  {
    name: 'reroutes are passed through, recursively',
    nodes: [
      n(1, 'Src', { out: [['IMAGE', [1]]] }),
      n(2, 'Reroute', { in: [['', 1, '*']], out: [['IMAGE', [2]]] }),
      n(3, 'Reroute', { in: [['', 2, '*']], out: [['IMAGE', [3]]] }),
      n(4, 'SaveImage', { in: [['images', 3, 'IMAGE']] }),
    ],
    links: [
      [1, 1, 0, 2, 0, 'IMAGE'],
      [2, 2, 0, 3, 0, 'IMAGE'],
      [3, 3, 0, 4, 0, 'IMAGE'],
    ],
    expect: { 4: { images: ['1', 0] } },
  },
  {
    name: 'PrimitiveNode writes its value into the inputs it feeds',
    nodes: [
      n(1, 'PrimitiveNode', { out: [['INT', [1, 2]]], wv: [42, 'fixed'] }),
      n(2, 'EmptyLatentImage', {
        in: [
          ['width', 1, 'INT', true],
          ['height', 2, 'INT', true],
        ],
        out: [['LATENT', [3]]],
        wv: [8, 8, 1],
      }),
      n(3, 'SaveImage', { in: [['images', 3, 'IMAGE']] }),
    ],
    links: [
      [1, 1, 0, 2, 0, 'INT'],
      [2, 1, 0, 2, 1, 'INT'],
      [3, 2, 0, 3, 0, 'LATENT'],
    ],
    expect: { 2: { width: 42, height: 42, batch_size: 1 } },
  },
  {
    name: 'bypassed node: consumer linked to the input at the same slot when the type matches',
    nodes: [
      n(1, 'Model', { out: [['MODEL', [1]]] }),
      n(2, 'LoraLoaderModelOnly', { in: [['model', 1, 'MODEL']], out: [['MODEL', [2]]], mode: 4 }),
      n(3, 'Sink', { in: [['model', 2, 'MODEL']] }),
    ],
    links: [
      [1, 1, 0, 2, 0, 'MODEL'],
      [2, 2, 0, 3, 0, 'MODEL'],
    ],
    expect: { 3: { model: ['1', 0] } },
  },
  {
    name: 'bypassed chain: first input of the type, resolved through two bypassed nodes',
    nodes: [
      n(1, 'Img', { out: [['IMAGE', [1]]] }),
      n(2, 'Clip', { out: [['CLIP', [2]]] }),
      n(3, 'Scale', {
        in: [
          ['clip', 2, 'CLIP'],
          ['image', 1, 'IMAGE'],
        ],
        out: [['IMAGE', [3]]],
        mode: 4,
      }),
      n(4, 'Scale2', { in: [['image', 3, 'IMAGE']], out: [['IMAGE', [4]]], mode: 4 }),
      n(5, 'SaveImage', { in: [['images', 4, 'IMAGE']] }),
    ],
    links: [
      [1, 1, 0, 3, 1, 'IMAGE'],
      [2, 2, 0, 3, 0, 'CLIP'],
      [3, 3, 0, 4, 0, 'IMAGE'],
      [4, 4, 0, 5, 0, 'IMAGE'],
    ],
    expect: { 5: { images: ['1', 0] } },
  },
  {
    name: 'bypassed node without an input of the type: link-only input dropped, widget input keeps its value',
    nodes: [
      n(1, 'Maker', {
        out: [
          ['IMAGE', [1]],
          ['INT', [2]],
        ],
        mode: 4,
      }),
      n(2, 'EmptyLatentImage', { in: [['width', 2, 'INT', true]], out: [['LATENT', [3]]], wv: [640, 480, 1] }),
      n(3, 'SaveImage', {
        in: [
          ['images', 1, 'IMAGE'],
          ['extra', 3, 'LATENT'],
        ],
      }),
    ],
    links: [
      [1, 1, 0, 3, 0, 'IMAGE'],
      [2, 1, 1, 2, 0, 'INT'],
      [3, 2, 0, 3, 1, 'LATENT'],
    ],
    expect: { 2: { width: 640, height: 480, batch_size: 1 }, 3: { extra: ['2', 0] } },
  },
  {
    name: 'muted source: widget input keeps its widget value, link-only input dropped',
    nodes: [
      n(1, 'Int', {
        out: [
          ['INT', [1]],
          ['IMAGE', [2]],
        ],
        mode: 2,
      }),
      n(2, 'EmptyLatentImage', { in: [['width', 1, 'INT', true]], out: [['LATENT', [3]]], wv: [512, 256, 1] }),
      n(3, 'SaveImage', {
        in: [
          ['images', 2, 'IMAGE'],
          ['l', 3, 'LATENT'],
        ],
      }),
    ],
    links: [
      [1, 1, 0, 2, 0, 'INT'],
      [2, 1, 1, 3, 0, 'IMAGE'],
      [3, 2, 0, 3, 1, 'LATENT'],
    ],
    expect: { 2: { width: 512, height: 256, batch_size: 1 }, 3: { l: ['2', 0] } },
  },
];

for (const c of passThroughCases) {
  test(`pass-through: ${c.name}`, () => {
    const { api } = convert(ui(c.nodes, c.links));
    for (const [id, inputs] of Object.entries(c.expect)) assert.deepEqual(api[id].inputs, inputs, `node ${id}`);
    for (const node of Object.values(api)) {
      assert.ok(!['Reroute', 'PrimitiveNode'].includes(node.class_type));
      for (const v of Object.values(node.inputs)) if (Array.isArray(v)) assert.ok(api[v[0]], `dangling link ${v}`);
    }
  });
}

test('classes outside the widget table take widget values from /object_info; values saved by name keep every key', () => {
  const info = {
    Sampler: {
      input: {
        required: {
          model: ['MODEL'],
          noise_seed: ['INT', { control_after_generate: true }],
          steps: ['INT', {}],
          mode: [['a', 'b']],
        },
        optional: { guide: ['FLOAT', { forceInput: true }], name: ['STRING', {}], 'images.image_1': ['COMBO', {}] },
      },
      input_order: {
        required: ['model', 'noise_seed', 'steps', 'mode'],
        optional: ['guide', 'name', 'images.image_1'],
      },
    },
    Seeded: { input: { required: { seed: ['INT', {}], cfg: ['FLOAT', {}] } } },
    Keyed: { input: { required: { a: ['INT', {}], b: ['STRING', {}] } } },
  };
  const g = ui([
    n(1, 'Sampler', {
      in: [['model', null, 'MODEL']],
      wv: [3, 'randomize', 20, 'b', 'nm', 'x.png', 'editor-only', null],
    }),
    n(2, 'Seeded', { in: [['x', null, 'X']], wv: [9, 'fixed', 1.5] }),
    n(3, 'Keyed', { in: [['x', null, 'X']], wv: { b: 'bee', a: 1, videopreview: { hidden: true } } }),
    n(4, 'Unknown', { in: [['x', null, 'X']], wv: [1, 2] }),
  ]);
  const { api } = convert(g, info);
  assert.deepEqual(api[1].inputs, { noise_seed: 3, steps: 20, mode: 'b', name: 'nm', 'images.image_1': 'x.png' });
  assert.deepEqual(api[2].inputs, { seed: 9, cfg: 1.5 });
  assert.deepEqual(api[3].inputs, { a: 1, b: 'bee', videopreview: { hidden: true } });
  assert.deepEqual(api[4].inputs, {});
});

function hostGraph(mode, hostInputLink) {
  const def = {
    id: UUID,
    name: 'Inner',
    inputs: [{ name: 'text' }, { name: 'model' }],
    outputs: [{ name: 'out', type: 'IMAGE' }],
    nodes: [
      n(1, 'CLIPTextEncode', {
        in: [
          ['clip', null, 'CLIP'],
          ['text', 11, 'STRING', true],
        ],
        out: [['CONDITIONING', [12]]],
        wv: ['inner text'],
      }),
      n(2, 'Decode', {
        in: [
          ['cond', 12, 'CONDITIONING'],
          ['model', 13, 'MODEL'],
        ],
        out: [['IMAGE', [14]]],
      }),
    ],
    links: [
      { id: 11, origin_id: -10, origin_slot: 0, target_id: 1, target_slot: 1, type: 'STRING' },
      { id: 12, origin_id: 1, origin_slot: 0, target_id: 2, target_slot: 0, type: 'CONDITIONING' },
      { id: 13, origin_id: -10, origin_slot: 1, target_id: 2, target_slot: 1, type: 'MODEL' },
      { id: 14, origin_id: 2, origin_slot: 0, target_id: -20, target_slot: 0, type: 'IMAGE' },
    ],
  };
  return ui(
    [
      n(5, 'Str', { out: [['STRING', hostInputLink ? [1] : []]] }),
      n(6, 'Model', { out: [['MODEL', [2]]] }),
      n(7, UUID, {
        in: [
          ['text', hostInputLink ? 1 : null, 'STRING', true],
          ['model', 2, 'MODEL'],
        ],
        out: [['IMAGE', [3]]],
        mode,
      }),
      n(8, 'SaveImage', { in: [['images', 3, 'IMAGE']] }),
    ],
    [...(hostInputLink ? [[1, 5, 0, 7, 0, 'STRING']] : []), [2, 6, 0, 7, 1, 'MODEL'], [3, 7, 0, 8, 0, 'IMAGE']],
    { definitions: { subgraphs: [def] } },
  );
}

test('subgraph: outside link reaches the inner node; ids continue from the counters', () => {
  const { api, logs } = convert(hostGraph(0, true));
  assert.deepEqual(api[9].inputs, { text: ['5', 0] });
  assert.deepEqual(api[10].inputs, { cond: ['9', 0], model: ['6', 0] });
  assert.deepEqual(api[8].inputs, { images: ['10', 0] });
  assert.ok(logs.includes('🔄 サブグラフを展開中: "Inner" (ノードID: 7)'));
});

test('subgraph: an unconnected input leaves the inner widget value', () => {
  const { api } = convert(hostGraph(0, false));
  assert.deepEqual(api[9].inputs, { text: 'inner text' });
});

test('subgraph: muted host disappears with its inner nodes; bypassed host passes through', () => {
  const muted = convert(hostGraph(2, true));
  assert.ok(muted.logs.includes(`ℹ️ 無効なサブグラフノードをスキップ: ${UUID} (ID: 7)`));
  assert.deepEqual(muted.api, { 8: { class_type: 'SaveImage', inputs: {} } });
  // Bypassed host: its IMAGE output has no IMAGE input to fall back on, so the
  // consumer loses that input; give the host an IMAGE input to see it routed.
  const g = hostGraph(4, true);
  g.nodes[2].inputs.push({ name: 'image', type: 'IMAGE', link: 4 });
  g.nodes.push(n(20, 'Img', { out: [['IMAGE', [4]]] }));
  g.links.push([4, 20, 0, 7, 2, 'IMAGE']);
  const { api } = convert(g);
  assert.deepEqual(api[8].inputs, { images: ['20', 0] });
  assert.equal(api[7], undefined);
});

test('nested subgraphs expand in two passes and promoted values go into each host copy', () => {
  const inner = {
    id: UUID2,
    name: 'Leaf',
    inputs: [{ name: 'v' }],
    outputs: [{ name: 'o' }],
    nodes: [n(1, 'PrimitiveString', { in: [['value', 1, 'STRING', true]], out: [['STRING', [2]]], wv: ['leaf'] })],
    links: [
      { id: 1, origin_id: -10, origin_slot: 0, target_id: 1, target_slot: 0 },
      { id: 2, origin_id: 1, origin_slot: 0, target_id: -20, target_slot: 0 },
    ],
  };
  const outer = {
    id: UUID,
    name: 'Outer',
    inputs: [],
    outputs: [{ name: 'o' }],
    nodes: [
      n(3, UUID2, {
        in: [['v', null, 'STRING', true]],
        out: [['STRING', [5]]],
        wv: ['from outer'],
        props: { proxyWidgets: [['-1', 'v']] },
      }),
    ],
    links: [{ id: 5, origin_id: 3, origin_slot: 0, target_id: -20, target_slot: 0 }],
  };
  const g = ui(
    [
      n(1, UUID, { out: [['STRING', [1]]] }),
      n(2, UUID, { out: [['STRING', [2]]], props: { proxyWidgets: [['3', 'v']] }, wv: ['second host'] }),
      n(4, 'PreviewAny', {
        in: [
          ['a', 1, 'STRING'],
          ['b', 2, 'STRING'],
        ],
      }),
    ],
    [
      [1, 1, 0, 4, 0, 'STRING'],
      [2, 2, 0, 4, 1, 'STRING'],
    ],
    { definitions: { subgraphs: [outer, inner] } },
  );
  const { api, logs } = convert(g);
  assert.equal(logs.filter((l) => l.startsWith('ℹ️ サブグラフ展開ループ開始')).length, 2);
  const [a, b] = [api[4].inputs.a[0], api[4].inputs.b[0]];
  assert.equal(api[a].inputs.value, 'from outer');
  assert.equal(api[b].inputs.value, 'second host');
  assert.notEqual(a, b);
});

test('expanded ids never collide when the counters are missing or low', () => {
  const g = hostGraph(0, true);
  g.last_node_id = 0;
  g.last_link_id = 0;
  g.nodes.push(n(9, 'CheckpointLoaderSimple', { out: [['MODEL', [50]]], wv: ['keep.safetensors'] }));
  g.nodes.push(n(11, 'Sink', { in: [['m', 50, 'MODEL']] }));
  g.links.push([50, 9, 0, 11, 0, 'MODEL']);
  const { api } = convert(g);
  assert.equal(api[9].class_type, 'CheckpointLoaderSimple');
  assert.deepEqual(api[11].inputs, { m: ['9', 0] });
  const flat = flattenSubgraphs(g);
  const linkIds = flat.links.map((l) => l[0]);
  assert.equal(new Set(linkIds).size, linkIds.length);
  const nodeIds = flat.nodes.map((x) => x.id);
  assert.equal(new Set(nodeIds).size, nodeIds.length);
});

// What the studio's form relies on from the real workflows.
test('real workflows convert into graphs ComfyUI can run', () => {
  const info = readObjectInfo();
  for (const name of fixtureNames()) {
    const api = convertUiWorkflowToApiFormat(readFixture(name), info);
    for (const [id, node] of graphEntries(api)) {
      assert.ok(info[node.class_type], `${name}: ${id} class ${node.class_type} unknown`);
      assert.ok(!/note/i.test(node.class_type), `${name}: note kept`);
      for (const v of Object.values(node.inputs)) {
        if (Array.isArray(v)) assert.ok(api[v[0]], `${name}: ${id} links to missing ${v[0]}`);
      }
    }
  }
});

test('real workflows: values that only sound conversion keeps', () => {
  const info = readObjectInfo();
  const qwen = convertUiWorkflowToApiFormat(readFixture('image_qwen_image_edit_2509.json'), info);
  assert.deepEqual(qwen[111].inputs, {
    clip: ['38', 0],
    vae: ['39', 0],
    image1: ['390', 0],
    prompt: 'Replace the cat with a dalmatian',
  });
  assert.equal(qwen[108], undefined);

  const wan = convertUiWorkflowToApiFormat(readFixture('03_video_wan2_2_14B_i2v_subgraphed.json'), info);
  const sampler = Object.values(wan).find(
    (x) => x.class_type === 'KSamplerAdvanced' && x.inputs.add_noise === 'enable',
  );
  assert.deepEqual(
    { ...sampler.inputs, model: 0, positive: 0, negative: 0, latent_image: 0 },
    {
      model: 0,
      positive: 0,
      negative: 0,
      latent_image: 0,
      add_noise: 'enable',
      noise_seed: 0,
      steps: 4,
      cfg: 1,
      sampler_name: 'euler',
      scheduler: 'simple',
      start_at_step: 0,
      end_at_step: 2,
      return_with_leftover_noise: 'enable',
    },
  );

  const ace = convertUiWorkflowToApiFormat(readFixture('05_audio_ace_step_1_t2a_song_subgraphed.json'), info);
  const enc = Object.values(ace).find((x) => x.class_type === 'TextEncodeAceStepAudio');
  assert.ok(enc.inputs.lyrics.startsWith('Verse\nNeon rain'));
  assert.equal(Object.values(ace).find((x) => x.class_type === 'EmptyAceStepLatentAudio').inputs.seconds, 60);
  assert.ok(!Object.values(ace).some((x) => x.class_type === 'LoadAudio'));

  const fan = convertUiWorkflowToApiFormat(readFixture('subgraph-primitive-fanout-multi-host.json'), info);
  const ints = graphEntries(fan)
    .filter(([, x]) => x.class_type === 'PrimitiveInt')
    .map(([, x]) => x.inputs.value);
  const strs = graphEntries(fan)
    .filter(([, x]) => x.class_type === 'PrimitiveString')
    .map(([, x]) => x.inputs.value);
  assert.deepEqual(ints, [11, 22]);
  assert.deepEqual(strs, ['first-host', 'second-host']);

  const dup = convertUiWorkflowToApiFormat(readFixture('subgraph-nested-duplicate-ids.json'), info);
  const texts = graphEntries(dup)
    .filter(([, x]) => x.class_type === 'PrimitiveStringMultiline')
    .map(([, x]) => x.inputs.value);
  assert.deepEqual(texts, ['Outer\n', 'Inner 1\n', 'Inner 2\n', 'Inner 3\n']);
  assert.equal(dup[2].class_type, 'PreviewAny');

  // Three levels, each concatenating the level above with its own text.
  const nested = convertUiWorkflowToApiFormat(readFixture('subgraph-nested-promotion.json'), info);
  const text = (id) => {
    const nd = nested[id];
    if (nd.class_type === 'PrimitiveStringMultiline') return nd.inputs.value;
    return text(nd.inputs.string_a[0]) + text(nd.inputs.string_b[0]);
  };
  assert.equal(text(nested[2].inputs.source[0]), 'Outer\nInner 1\nInner 2\nInner 3\n');
});

test('one subgraph input feeding two inner nodes; a reroute loop ends', () => {
  const def = {
    id: UUID,
    name: 'Fan',
    inputs: [{ name: 'm' }],
    outputs: [{ name: 'a' }, { name: 'b' }],
    nodes: [
      n(1, 'A', { in: [['model', 1, 'MODEL']], out: [['X', [3]]] }),
      n(2, 'B', { in: [['model', 2, 'MODEL']], out: [['X', [4]]] }),
    ],
    links: [
      { id: 1, origin_id: -10, origin_slot: 0, target_id: 1, target_slot: 0 },
      { id: 2, origin_id: -10, origin_slot: 0, target_id: 2, target_slot: 0 },
      { id: 3, origin_id: 1, origin_slot: 0, target_id: -20, target_slot: 0 },
      { id: 4, origin_id: 2, origin_slot: 0, target_id: -20, target_slot: 1 },
    ],
  };
  const g = ui(
    [
      n(1, 'Model', { out: [['MODEL', [1]]] }),
      n(2, UUID, {
        in: [['m', 1, 'MODEL']],
        out: [
          ['X', [2]],
          ['X', [3]],
        ],
      }),
      n(3, 'Sink', {
        in: [
          ['a', 2, 'X'],
          ['b', 3, 'X'],
        ],
      }),
      n(4, 'Reroute', { in: [['', 5, '*']], out: [['X', [4]]] }),
      n(5, 'Reroute', { in: [['', 4, '*']], out: [['X', [5]]] }),
      n(6, 'Sink2', { in: [['x', 5, 'X']] }),
    ],
    [
      [1, 1, 0, 2, 0, 'MODEL'],
      [2, 2, 0, 3, 0, 'X'],
      [3, 2, 1, 3, 1, 'X'],
      [4, 4, 0, 5, 0, 'X'],
      [5, 5, 0, 4, 0, 'X'],
    ],
    { definitions: { subgraphs: [def] } },
  );
  const before = JSON.stringify(g);
  const { api } = convert(g);
  assert.equal(JSON.stringify(g), before);
  assert.deepEqual(api[3].inputs, { a: ['7', 0], b: ['8', 0] });
  assert.deepEqual(api[7].inputs, { model: ['1', 0] });
  assert.deepEqual(api[8].inputs, { model: ['1', 0] });
  assert.deepEqual(api[6].inputs, {});
});
