// Shapes of real editor files, each on a small graph made for it, converted and
// then checked the way ComfyUI checks a prompt against its /object_info.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convertUiWorkflowToApiFormat, setConversionLogger } from '../../public/js/studio/conversion.js';
import { graphEntries } from '../../public/js/studio/graph.js';
import { n, ui, readFixture, fixtureNames, readObjectInfo } from '../support/studio-fixtures.js';
import { validatePrompt, isMissingFileChoice } from '../support/comfy-validate.js';

setConversionLogger(null);

const INFO = {
  Loader: { input: { required: { ckpt: [['a.safetensors', 'b.safetensors']] } }, output: ['MODEL'] },
  IntSrc: { input: { required: { value: ['INT', {}] } }, output: ['INT'] },
  Pass: { input: { required: { model: ['MODEL'] } }, output: ['MODEL'] },
  Sampler: {
    input: {
      required: {
        model: ['MODEL'],
        seed: ['INT', { default: 0, min: 0, control_after_generate: true }],
        steps: ['INT', { default: 20, min: 1, max: 100 }],
      },
    },
    input_order: { required: ['model', 'seed', 'steps'] },
    output: ['LATENT'],
  },
  Newer: {
    input: {
      required: {
        samples: ['LATENT'],
        a: ['INT', { default: 1 }],
        b: ['FLOAT', { default: 0.5 }],
        mode: [['x', 'y']],
        name: ['COMBO', { options: ['p', 'q'] }],
        flag: ['BOOLEAN', { default: true }],
      },
      optional: { extra: ['INT', { default: 3 }] },
    },
    input_order: { required: ['samples', 'a', 'b', 'mode', 'name', 'flag'], optional: ['extra'] },
    output: ['LATENT'],
  },
  Keyed: { input: { required: { samples: ['LATENT'], a: ['INT', {}] } }, output: ['LATENT'] },
  Decode: { input: { required: { samples: ['LATENT'] } }, output: ['IMAGE'] },
  Out: { input: { required: { images: ['IMAGE'] } }, output: [], output_node: true },
};

const UUID = '11111111-2222-3333-4444-555555555555';
const UUID2 = 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee';
const sub = (id, name, inputs, nodes, links) => ({
  id,
  name,
  inputs: inputs.map((x) => ({ name: x })),
  outputs: [{ name: 'o' }, { name: 'p' }],
  nodes,
  links: links.map(([lid, o, os, t, ts]) => ({
    id: lid,
    origin_id: o,
    origin_slot: os,
    target_id: t,
    target_slot: ts,
  })),
});
const sampler = (id, links, wv, out = []) =>
  n(id, 'Sampler', {
    in: [
      ['model', links[0], 'MODEL'],
      ['seed', links[1], 'INT', true],
      ['steps', links[2], 'INT', true],
    ],
    out: [['LATENT', out]],
    wv,
  });
// Decode -> Out after a LATENT link `lid` from `from`.
const tail = (lid, from, slot = 0) => ({
  nodes: [
    n(900 + lid, 'Decode', { in: [['samples', lid, 'LATENT']], out: [['IMAGE', [800 + lid]]] }),
    n(950 + lid, 'Out', { in: [['images', 800 + lid, 'IMAGE']] }),
  ],
  links: [
    [lid, from, slot, 900 + lid, 0, 'LATENT'],
    [800 + lid, 900 + lid, 0, 950 + lid, 0, 'IMAGE'],
  ],
});
const withTails = (nodes, links, tails, extra) =>
  ui([...nodes, ...tails.flatMap((t) => t.nodes)], [...links, ...tails.flatMap((t) => t.links)], extra);

const byClass = (api, cls) => graphEntries(api).filter(([, x]) => x.class_type === cls);
const feeding = (api, lid) => api[String(900 + lid)].inputs.samples[0];

// A subgraph saved before proxyWidgets: inputs model (link only), seed, steps.
function olderSubgraph(seedLinked) {
  const def = sub(
    UUID,
    'Older',
    ['model', 'seed', 'steps'],
    [sampler(1, [11, 12, 13], [1, 'fixed', 5], [14]), sampler(2, [15, 16, null], [2, 'fixed', 6])],
    [
      [11, -10, 0, 1, 0],
      [15, -10, 0, 2, 0],
      [12, -10, 1, 1, 1],
      [16, -10, 1, 2, 1],
      [13, -10, 2, 1, 2],
      [14, 1, 0, -20, 0],
    ],
  );
  return withTails(
    [
      n(20, 'Loader', { out: [['MODEL', [1]]], wv: ['a.safetensors'] }),
      n(23, 'IntSrc', { out: [['INT', seedLinked ? [2] : []]], wv: [99] }),
      n(10, UUID, {
        in: [
          ['model', 1, 'MODEL'],
          ['seed', seedLinked ? 2 : null, 'INT', true],
          ['steps', null, 'INT', true],
        ],
        out: [['LATENT', [3]]],
        wv: [777, 33],
      }),
    ],
    [[1, 20, 0, 10, 0, 'MODEL'], ...(seedLinked ? [[2, 23, 0, 10, 1, 'INT']] : [])],
    [tail(3, 10)],
    { definitions: { subgraphs: [def] } },
  );
}

const cases = [
  {
    name: 'older subgraph: host values reach every inner input of that subgraph input, in input order',
    graph: () => olderSubgraph(false),
    check(api) {
      const [[, first], [, second]] = byClass(api, 'Sampler');
      assert.equal(first.inputs.seed, 777);
      assert.equal(first.inputs.steps, 33);
      assert.equal(second.inputs.seed, 777);
      assert.equal(second.inputs.steps, 6);
      assert.deepEqual(first.inputs.model, ['20', 0]);
    },
  },
  {
    name: 'older subgraph: a linked host input wins over its value',
    graph: () => olderSubgraph(true),
    check(api) {
      for (const [, s] of byClass(api, 'Sampler')) assert.deepEqual(s.inputs.seed, ['23', 0]);
      assert.equal(byClass(api, 'Sampler')[0][1].inputs.steps, 33);
    },
  },
  {
    name: 'widgets newer than the file get the default, else the first choice',
    graph: () =>
      withTails(
        [
          n(1, 'Loader', { out: [['MODEL', [1]]], wv: ['b.safetensors'] }),
          sampler(2, [1, null, null], [5], [2]),
          n(3, 'Newer', { in: [['samples', 2, 'LATENT']], out: [['LATENT', [3]]], wv: [7] }),
        ],
        [
          [1, 1, 0, 2, 0, 'MODEL'],
          [2, 2, 0, 3, 0, 'LATENT'],
        ],
        [tail(3, 3)],
      ),
    check(api) {
      assert.deepEqual(api[2].inputs, { model: ['1', 0], seed: 5, steps: 20 });
      assert.deepEqual(api[3].inputs, { samples: ['2', 0], a: 7, b: 0.5, mode: 'x', name: 'p', flag: true });
    },
  },
  {
    name: 'values saved by name keep the keys /object_info does not list',
    graph: () =>
      withTails(
        [
          n(1, 'Loader', { out: [['MODEL', [1]]], wv: ['a.safetensors'] }),
          sampler(2, [1, null, null], [1, 'fixed', 9], [2]),
          n(3, 'Keyed', {
            in: [['samples', 2, 'LATENT']],
            out: [['LATENT', [3]]],
            wv: { a: 4, added_at_run_time: 'kept', samples: 'never over a link' },
          }),
        ],
        [
          [1, 1, 0, 2, 0, 'MODEL'],
          [2, 2, 0, 3, 0, 'LATENT'],
        ],
        [tail(3, 3)],
      ),
    check(api) {
      assert.deepEqual(api[3].inputs, { samples: ['2', 0], a: 4, added_at_run_time: 'kept' });
    },
  },
  {
    name: 'SetNode/GetNode pass the value on like a wire and never reach ComfyUI',
    graph: () =>
      withTails(
        [
          n(1, 'Loader', { out: [['MODEL', [1]]], wv: ['a.safetensors'] }),
          n(2, 'SetNode', { in: [['MODEL', 1, 'MODEL']], out: [['*', []]], wv: ['base'] }),
          n(3, 'SetNode', { in: [['MODEL', null, 'MODEL']], out: [['*', []]], wv: ['unused'] }),
          n(4, 'GetNode', { out: [['MODEL', [2, 5]]], wv: ['base'] }),
          sampler(5, [2, null, null], [3, 'fixed', 4], [3]),
          n(6, 'Reroute', { in: [['', 5, '*']], out: [['MODEL', [6]]] }),
          sampler(7, [6, null, null], [3, 'fixed', 4], [7]),
          n(8, 'GetNode', { out: [['MODEL', [9]]], wv: ['nobody sets this'] }),
          n(9, 'Pass', { in: [['model', 9, 'MODEL']], out: [['MODEL', []]] }),
          n(10, 'Fast Groups Bypasser (rgthree)', { in: [['', null, '*']], out: [['OPT_CONNECTION', []]] }),
        ],
        [
          [1, 1, 0, 2, 0, 'MODEL'],
          [2, 4, 0, 5, 0, 'MODEL'],
          [5, 4, 0, 6, 0, 'MODEL'],
          [6, 6, 0, 7, 0, 'MODEL'],
          [9, 8, 0, 9, 0, 'MODEL'],
        ],
        [tail(3, 5), tail(7, 7)],
      ),
    check(api, errors) {
      assert.deepEqual(api[5].inputs.model, ['1', 0]);
      assert.deepEqual(api[7].inputs.model, ['1', 0]);
      for (const [, x] of graphEntries(api))
        assert.ok(!['SetNode', 'GetNode', 'Reroute', 'Fast Groups Bypasser (rgthree)'].includes(x.class_type));
      // A GetNode without its SetNode leaves the input empty, as ComfyUI then says.
      assert.deepEqual(api[9].inputs, {});
      return errors.filter((e) => !(e.node === '9' && e.type === 'required_input_missing'));
    },
  },
  {
    name: 'an unknown class that is no editor node is kept, so ComfyUI names it',
    graph: () => withTails([n(1, 'Mystery', { out: [['LATENT', [3]]] })], [], [tail(3, 1)]),
    check(api, errors) {
      assert.equal(api[1].class_type, 'Mystery');
      assert.deepEqual(
        errors.map((e) => [e.node, e.type]),
        [['1', 'missing_node_type']],
      );
      return [];
    },
  },
  {
    name: 'a subgraph input feeding several inner nodes from a host listed later keeps every link',
    graph: () => {
      const fan = sub(
        UUID,
        'Fan',
        ['m'],
        [sampler(1, [1, null, null], [1, 'fixed', 5], [3]), sampler(2, [2, null, null], [2, 'fixed', 5], [4])],
        [
          [1, -10, 0, 1, 0],
          [2, -10, 0, 2, 0],
          [3, 1, 0, -20, 0],
          [4, 2, 0, -20, 1],
        ],
      );
      const make = sub(
        UUID2,
        'Make',
        [],
        [n(1, 'Loader', { out: [['MODEL', [1]]], wv: ['a.safetensors'] })],
        [[1, 1, 0, -20, 0]],
      );
      return withTails(
        [
          n(1, UUID, {
            in: [['m', 1, 'MODEL']],
            out: [
              ['LATENT', [3]],
              ['LATENT', [4]],
            ],
          }),
          n(2, UUID2, { out: [['MODEL', [1]]] }),
        ],
        [[1, 2, 0, 1, 0, 'MODEL']],
        [tail(3, 1, 0), tail(4, 1, 1)],
        { definitions: { subgraphs: [fan, make] } },
      );
    },
    check(api) {
      const [[loader]] = byClass(api, 'Loader');
      const samplers = byClass(api, 'Sampler');
      assert.equal(samplers.length, 2);
      for (const [, s] of samplers) assert.deepEqual(s.inputs.model, [loader, 0]);
      assert.notEqual(feeding(api, 3), feeding(api, 4));
    },
  },
  {
    name: 'chained copies of one subgraph, the later copy listed first',
    graph: () => {
      const p = sub(
        UUID,
        'Chain',
        ['x'],
        [
          n(1, 'Pass', { in: [['model', 1, 'MODEL']], out: [['MODEL', [3]]] }),
          sampler(2, [2, null, null], [1, 'fixed', 5], [4]),
        ],
        [
          [1, -10, 0, 1, 0],
          [2, -10, 0, 2, 0],
          [3, 1, 0, -20, 0],
          [4, 2, 0, -20, 1],
        ],
      );
      return withTails(
        [
          n(2, UUID, {
            in: [['x', 2, 'MODEL']],
            out: [
              ['MODEL', []],
              ['LATENT', [4]],
            ],
          }),
          n(1, UUID, {
            in: [['x', 1, 'MODEL']],
            out: [
              ['MODEL', [2]],
              ['LATENT', [3]],
            ],
          }),
          n(3, 'Loader', { out: [['MODEL', [1]]], wv: ['a.safetensors'] }),
        ],
        [
          [1, 3, 0, 1, 0, 'MODEL'],
          [2, 1, 0, 2, 0, 'MODEL'],
        ],
        [tail(3, 1, 1), tail(4, 2, 1)],
        { definitions: { subgraphs: [p] } },
      );
    },
    check(api) {
      const first = feeding(api, 3);
      const second = feeding(api, 4);
      assert.deepEqual(api[first].inputs.model, ['3', 0]);
      const firstPass = byClass(api, 'Pass').find(([, x]) => x.inputs.model[0] === '3')[0];
      assert.deepEqual(api[second].inputs.model, [firstPass, 0]);
      const secondPass = byClass(api, 'Pass').find(([id]) => id !== firstPass);
      assert.equal(secondPass, undefined, 'the unused Pass of the second copy is dropped');
    },
  },
  {
    name: 'outputs holding null entries are skipped, inside and outside subgraphs',
    graph: () => {
      const def = sub(
        UUID,
        'Nulls',
        [],
        [{ ...n(1, 'Loader', { wv: ['a.safetensors'] }), outputs: [{ type: 'MODEL', links: [1] }, null] }],
        [[1, 1, 0, -20, 0]],
      );
      const g = withTails(
        [n(1, UUID, { out: [['MODEL', [1]]] }), sampler(2, [1, null, null], [1, 'fixed', 5], [3])],
        [[1, 1, 0, 2, 0, 'MODEL']],
        [tail(3, 2)],
        { definitions: { subgraphs: [def] } },
      );
      g.nodes[1].outputs.push(null);
      return g;
    },
    check(api) {
      const [[loader]] = byClass(api, 'Loader');
      assert.deepEqual(api[2].inputs.model, [loader, 0]);
    },
  },
  {
    name: 'expanded ids at and above 2^53 stay distinct and exact',
    graph: () => {
      const def = sub(
        UUID,
        'Big',
        ['m'],
        [
          sampler(1, [1, null, null], [1, 'fixed', 5], [2]),
          n(2, 'Newer', { in: [['samples', 2, 'LATENT']], out: [['LATENT', [3]]], wv: [1, 0.5, 'y', 'q', false] }),
        ],
        [
          [1, -10, 0, 1, 0],
          [2, 1, 0, 2, 0],
          [3, 2, 0, -20, 0],
        ],
      );
      const g = withTails(
        [
          n(1, 'Loader', { out: [['MODEL', [1]]], wv: ['a.safetensors'] }),
          n(2, UUID, { in: [['m', 1, 'MODEL']], out: [['LATENT', [3]]] }),
        ],
        [[1, 1, 0, 2, 0, 'MODEL']],
        [tail(3, 2)],
        { definitions: { subgraphs: [def] } },
      );
      g.last_node_id = 2 ** 53;
      return g;
    },
    check(api) {
      assert.ok(api['9007199254740993'], 'first inner node');
      assert.ok(api['9007199254740994'], 'second inner node');
      assert.deepEqual(api['9007199254740994'].inputs.samples, ['9007199254740993', 0]);
      assert.deepEqual(api['9007199254740993'].inputs.model, ['1', 0]);
      assert.equal(feeding(api, 3), '9007199254740994');
    },
  },
];

for (const c of cases) {
  test(`conversion: ${c.name}`, () => {
    const g = c.graph();
    const before = JSON.stringify(g);
    const api = convertUiWorkflowToApiFormat(g, INFO);
    assert.equal(JSON.stringify(g), before, 'the file is never changed');
    const errors = validatePrompt(api, INFO);
    const left = c.check(api, errors) ?? errors;
    assert.deepEqual(left, [], 'ComfyUI would reject the graph');
  });
}

test('the validator itself rejects what ComfyUI rejects', () => {
  const errs = validatePrompt(
    {
      1: { class_type: 'Loader', inputs: { ckpt: 'c.safetensors' } },
      2: { class_type: 'Sampler', inputs: { model: ['1', 1], seed: '5', steps: 0 } },
      3: { class_type: 'Decode', inputs: { samples: ['1', 0] } },
      4: { class_type: 'Out', inputs: { images: ['7', 0] } },
      5: { class_type: 'Newer', inputs: { samples: ['2', 0], a: 1, b: 1, mode: 'x', name: 'z', flag: 'yes' } },
    },
    INFO,
  ).map((e) => [e.node, e.input, e.type]);
  assert.deepEqual(errs, [
    ['1', 'ckpt', 'value_not_in_list'],
    ['2', 'model', 'bad_linked_input'],
    ['2', 'seed', 'invalid_input_type'],
    ['2', 'steps', 'value_smaller_than_min'],
    ['3', 'samples', 'return_type_mismatch'],
    ['4', 'images', 'bad_linked_input'],
    ['5', 'name', 'value_not_in_list'],
    ['5', 'flag', 'invalid_input_type'],
  ]);
  assert.deepEqual(
    validatePrompt({ 1: { class_type: 'Loader', inputs: {} } }, INFO).map((e) => e.type),
    ['required_input_missing', 'prompt_no_outputs'],
  );
});

// Whether a file holds any node that ComfyUI runs as an output, anywhere.
function fileHasOutputNode(file, info) {
  const all = [
    ...file.nodes,
    ...((file.definitions && file.definitions.subgraphs) || []).flatMap((d) => d.nodes || []),
  ];
  return all.some((x) => x && x.mode !== 2 && x.mode !== 4 && info[x.type] && info[x.type].output_node);
}

test('every shared workflow converts into a graph ComfyUI accepts, apart from files not installed', () => {
  const info = readObjectInfo();
  for (const name of fixtureNames()) {
    const file = readFixture(name);
    const errors = validatePrompt(convertUiWorkflowToApiFormat(file, info), info).filter(
      (e) => !isMissingFileChoice(e),
    );
    const expected = fileHasOutputNode(file, info) ? [] : ['prompt_no_outputs'];
    assert.deepEqual(
      errors.map((e) => e.type),
      expected,
      `${name}: ${JSON.stringify(errors)}`,
    );
  }
});
