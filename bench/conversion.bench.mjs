// Conversion of a generated 500-node editor workflow with nested subgraphs,
// against JSON.parse of the same file's text. Goal: conversion <= 3x the parse.
// Run: node bench/conversion.bench.mjs
import { convertUiWorkflowToApiFormat, setConversionLogger } from '../public/js/studio/conversion.js';

setConversionLogger(() => {});

const INNER = '00000000-0000-4000-8000-000000000002';
const OUTER = '00000000-0000-4000-8000-000000000001';
const objectInfo = {
  MyScale: {
    input: {
      required: {
        image: ['IMAGE'],
        factor: ['FLOAT', {}],
        seed: ['INT', { control_after_generate: true }],
        method: [['a', 'b']],
      },
    },
  },
};

function node(id, type, inputs, outputs, widgets, extra = {}) {
  return {
    id,
    type,
    mode: 0,
    pos: [id * 10, id * 5],
    size: [300, 120],
    flags: {},
    order: id,
    inputs: inputs.map(([name, link, t]) => ({ name, type: t, link })),
    outputs: outputs.map(([t, links]) => ({ name: t, type: t, links })),
    properties: { 'Node name for S&R': type },
    widgets_values: widgets,
    ...extra,
  };
}

// A chain of `count` image nodes inside a definition: input -> ... -> output.
function chainDefinition(id, name, count, nestedHost) {
  const nodes = [];
  const links = [];
  let linkId = 1;
  let prev = -10;
  for (let i = 1; i <= count; i++) {
    const type =
      nestedHost && i === Math.ceil(count / 2)
        ? nestedHost
        : i % 4 === 0
          ? 'Reroute'
          : i % 3 === 0
            ? 'MyScale'
            : 'ImageScaleBy';
    const lin = linkId++;
    links.push({ id: lin, origin_id: prev, origin_slot: 0, target_id: i, target_slot: 0, type: 'IMAGE' });
    const widgets = type === 'MyScale' ? [1.5, 42, 'randomize', 'a'] : type === 'ImageScaleBy' ? ['lanczos', 1.0] : [];
    nodes.push(
      node(i, type, [['image', lin, 'IMAGE']], [['IMAGE', [linkId]]], widgets, i % 7 === 0 ? { mode: 4 } : {}),
    );
    prev = i;
  }
  links.push({ id: linkId, origin_id: prev, origin_slot: 0, target_id: -20, target_slot: 0, type: 'IMAGE' });
  return {
    id,
    name,
    inputs: [{ name: 'image', type: 'IMAGE' }],
    outputs: [{ name: 'IMAGE', type: 'IMAGE' }],
    nodes,
    links,
  };
}

function generate() {
  const inner = chainDefinition(INNER, 'inner', 20, null);
  const outer = chainDefinition(OUTER, 'outer', 20, INNER);
  const nodes = [];
  const links = [];
  let id = 1;
  let linkId = 1;
  nodes.push(node(id, 'LoadImage', [], [['IMAGE', [linkId]]], ['in.png', 'image']));
  let prev = id++;
  // 12 outer hosts (each 20 + nested 20 nodes) with 37 plain nodes before each: ~500 nodes in the file.
  for (let h = 0; h < 12; h++) {
    for (let k = 0; k < 37; k++) {
      const lin = linkId++;
      links.push([lin, prev, 0, id, 0, 'IMAGE']);
      nodes.push(
        node(
          id,
          k % 2 ? 'MyScale' : 'ImageScaleBy',
          [['image', lin, 'IMAGE']],
          [['IMAGE', [linkId]]],
          k % 2 ? [2, 7, 'fixed', 'b'] : ['nearest', 1.0],
        ),
      );
      prev = id++;
    }
    const lin = linkId++;
    links.push([lin, prev, 0, id, 0, 'IMAGE']);
    nodes.push(node(id, OUTER, [['image', lin, 'IMAGE']], [['IMAGE', [linkId]]], []));
    prev = id++;
  }
  const lin = linkId++;
  links.push([lin, prev, 0, id, 0, 'IMAGE']);
  nodes.push(node(id, 'SaveImage', [['images', lin, 'IMAGE']], [], ['out']));
  return {
    last_node_id: id,
    last_link_id: linkId,
    nodes,
    links,
    definitions: { subgraphs: [outer, inner] },
    extra: { ds: { scale: 1 } },
    version: 0.4,
  };
}

const text = JSON.stringify(generate());
const parsed = JSON.parse(text);
const api = convertUiWorkflowToApiFormat(parsed, objectInfo);
const uiNodes = parsed.nodes.length + parsed.definitions.subgraphs.reduce((n, d) => n + d.nodes.length, 0);

function median(fn, rounds) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

for (let i = 0; i < 200; i++) {
  JSON.parse(text);
  convertUiWorkflowToApiFormat(parsed, objectInfo);
}
const parseMs = median(() => JSON.parse(text), 200);
const convertMs = median(() => convertUiWorkflowToApiFormat(parsed, objectInfo), 200);
const ratio = convertMs / parseMs;
console.log(
  `file: ${(text.length / 1024).toFixed(1)} KiB, ${uiNodes} editor nodes, ${Object.keys(api).length} API nodes`,
);
console.log(`JSON.parse: ${parseMs.toFixed(3)} ms (median)`);
console.log(`conversion: ${convertMs.toFixed(3)} ms (median)`);
console.log(`ratio: ${ratio.toFixed(2)}x (goal <= 3x) ${ratio <= 3 ? 'OK' : 'OVER'}`);
