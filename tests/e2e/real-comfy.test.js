// Against the real ComfyUI: every shared fixture and every delivered workflow,
// converted by the page's conversion with the real catalogue, passes the real
// validation (or is refused for exactly the node classes this ComfyUI lacks).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { convertUiWorkflowToApiFormat, setConversionLogger } from '../../public/js/studio/conversion.js';
import { APP_URL } from '../support/servers.js';
import { postPrompt, stageFiles, startRealComfy } from '../support/real-comfy.js';
import { fixtureNames, readFixture } from '../support/studio-fixtures.js';

const SHIPPED = new URL('../../server/workflows/', import.meta.url);
const shippedNames = fs.readdirSync(SHIPPED).filter((f) => f.endsWith('.json')).sort();
const readShipped = (f) => JSON.parse(fs.readFileSync(new URL(encodeURIComponent(f), SHIPPED), 'utf8'));

// What newer ComfyUI releases have and 0.3.64 does not, by workflow: node classes,
// and choices ('Class.input=value') of classes it has.
const FLUX2 = { classes: ['EmptyFlux2LatentImage', 'Flux2Scheduler'], choices: ['CLIPLoader.type=flux2'] };
const NOT_IN_THIS_COMFYUI = {
  '11_画像編集.json': FLUX2,
  '12_ミックス画像編集.json': FLUX2,
  '13_画像生成.json': FLUX2,
};
// An editor test graph of primitives only: nothing in it makes an output.
const NO_OUTPUT = ['subgraph-primitive-fanout-multi-host.json'];
// Model-free graphs that run to the end, with the text their preview node shows.
const PREVIEW_TEXT = {
  'subgraph-nested-promotion.json': 'Outer\nInner 1\nInner 2\nInner 3\n',
  'subgraph-nested-duplicate-ids.json': 'Outer\nInner 1\nInner 2\nInner 3\n',
};

let comfy;
let objectInfo;
const jobs = [];

before(async () => {
  // The flag lets the browser form served by app.py in.
  comfy = await startRealComfy({ args: ['--enable-cors-header', APP_URL] });
  objectInfo = await (await fetch(`${comfy.url}/object_info`)).json();
});

after(async () => {
  await comfy?.stop();
});

// The history entry of a job once it has ended.
async function finished(id) {
  for (;;) {
    const entry = (await (await fetch(`${comfy.url}/history/${id}`)).json())[id];
    if (entry?.status?.completed || entry?.status?.status_str === 'error') return entry;
    await new Promise((r) => setTimeout(r, 200));
  }
}

function convert(graph) {
  if (!Array.isArray(graph.nodes)) return graph; // already in API form
  setConversionLogger(() => {});
  try {
    return convertUiWorkflowToApiFormat(graph, objectInfo);
  } finally {
    setConversionLogger(null);
  }
}

const workflows = () => [
  ...fixtureNames().map((name) => ({ name, graph: readFixture(name) })),
  ...shippedNames.map((name) => ({ name, graph: readShipped(name) })),
];

test('every shared fixture and delivered workflow is accepted by the real validation', async () => {
  let accepted = 0;
  for (const { name, graph } of workflows()) {
    if (NOT_IN_THIS_COMFYUI[name] || NO_OUTPUT.includes(name)) continue;
    const api = convert(graph);
    stageFiles(comfy.baseDir, api);
    const { status, body } = await postPrompt(comfy.url, api);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    assert.deepEqual(body.node_errors, {}, name);
    assert.match(body.prompt_id, /^[0-9a-f-]{36}$/, name);
    jobs.push({ name, id: body.prompt_id });
  }
  assert.equal(jobs.length, fixtureNames().length + shippedNames.length - NO_OUTPUT.length - Object.keys(NOT_IN_THIS_COMFYUI).length);
});

test('the model-free fixtures run to the end with the text their graph makes', async () => {
  // Every accepted job ends (those on empty model files fail at load); the server is idle after.
  for (const { name, id } of jobs) {
    const entry = await finished(id);
    if (PREVIEW_TEXT[name] === undefined) continue;
    assert.equal(entry.status.status_str, 'success', name);
    const texts = Object.values(entry.outputs).flatMap((o) => o.text || []);
    assert.deepEqual(texts, [PREVIEW_TEXT[name]], name);
  }
});

test('an editor graph without any output node is refused as having none', async () => {
  for (const name of NO_OUTPUT) {
    const { status, body } = await postPrompt(comfy.url, convert(readFixture(name)));
    assert.equal(status, 400, name);
    assert.equal(body.error.type, 'prompt_no_outputs', `${name}: ${JSON.stringify(body)}`);
  }
});

test('workflows with node classes this ComfyUI lacks are refused for exactly those classes', async () => {
  for (const [name, { classes, choices }] of Object.entries(NOT_IN_THIS_COMFYUI)) {
    const api = convert(readShipped(name));
    const absent = [...new Set(Object.values(api).map((n) => n.class_type).filter((c) => !objectInfo[c]))].sort();
    assert.deepEqual(absent, classes, name);
    stageFiles(comfy.baseDir, api);
    const { status, body } = await postPrompt(comfy.url, api);
    assert.equal(status, 400, name);
    assert.equal(body.error.type, 'invalid_prompt', `${name}: ${JSON.stringify(body)}`);
    const named = /^Cannot execute because node (\S+) does not exist\.$/.exec(body.error.message);
    assert.ok(named && classes.includes(named[1]), `${name}: ${body.error.message}`);
    assert.deepEqual(body.node_errors, {}, name);
    // Taken out of the graph, only the newer choices are refused: every other node is one this ComfyUI runs.
    const rest = withoutClasses(api, classes);
    const again = await postPrompt(comfy.url, rest.graph);
    const refusedChoices = new Set();
    const otherReasons = [];
    for (const [id, errs] of Object.entries(again.body.node_errors || {})) {
      for (const e of errs.errors) {
        const input = e.extra_info?.input_name;
        if (e.type === 'required_input_missing' && rest.cut.has(`${id}.${input}`)) continue;
        if (e.type === 'value_not_in_list') refusedChoices.add(`${rest.graph[id].class_type}.${input}=${e.extra_info.received_value}`);
        else otherReasons.push(`${id}: ${e.type} ${e.message} ${e.details}`);
      }
    }
    assert.deepEqual(otherReasons, [], name);
    assert.deepEqual([...refusedChoices].sort(), choices, name);
  }
});

// The graph without the nodes of the given classes; cut records the inputs that were wired to them.
function withoutClasses(api, classes) {
  const graph = structuredClone(api);
  const gone = new Set(Object.keys(graph).filter((id) => classes.includes(graph[id].class_type)));
  for (const id of gone) delete graph[id];
  const cut = new Set();
  for (const [id, node] of Object.entries(graph)) {
    for (const [input, value] of Object.entries(node.inputs || {})) {
      if (Array.isArray(value) && gone.has(String(value[0]))) {
        delete node.inputs[input];
        cut.add(`${id}.${input}`);
      }
    }
  }
  return { graph, cut };
}
