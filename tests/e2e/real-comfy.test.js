// Against the real ComfyUI 0.3.64: every shared fixture and every delivered workflow,
// converted by the page's conversion with the real catalogue, passes the real
// validation (or is refused for exactly the node classes this ComfyUI lacks);
// the studio page served by app.py generates with it, shows a cached run, its
// execution errors and its refusal of a model that is not there.
// The generation end to end, and the one check where the two releases' answers
// differ (choices of the newer form), run against 0.8.2 as well (real-comfy-next);
// the other cases meet the same validation, messages and replies in both releases
// and stay here, for the users of older releases.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { convertUiWorkflowToApiFormat, setConversionLogger } from '../../public/js/studio/conversion.js';
import { SAMPLE_PNG, postPrompt, postUpscaleMissing, stageFiles, startRealComfy } from '../support/real-comfy.js';
import {
  catchModelHandOver,
  consoleText,
  generateIntoModelHandOver,
  openStudioPage,
  textToImage,
  waitLog,
  waitPicture,
} from '../support/studio-browser.js';
import { fixtureNames, readFixture } from '../support/studio-fixtures.js';
import {
  CORS_ARGS,
  INVERT,
  generateInvertEndToEnd,
  messagesOf,
  readShipped,
  shippedNames,
  startRealStudio,
} from '../support/real-generation.js';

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

const EMPTY_CKPT = 'empty-stand-in.safetensors';
const FIRST = '01_画像編集.json';
const BROKEN_MODEL = { label: '壊れたモデル', file: '02_壊れたモデル.json' };
const NO_MODEL = { label: 'モデル確認', file: '03_モデル確認.json' };
const PART = { label: '一部不足', file: '04_一部不足.json' };
// The invert chain plus a second output on a model that is not there: ComfyUI runs the first.
const PARTLY_MISSING = {
  ...INVERT,
  20: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'not-downloaded.safetensors' } },
  21: { class_type: 'EmptyLatentImage', inputs: { width: 64, height: 64, batch_size: 1 } },
  22: { class_type: 'VAEDecode', inputs: { samples: ['21', 0], vae: ['20', 2] } },
  23: { class_type: 'SaveImage', inputs: { filename_prefix: 'second', images: ['22', 0] } },
};

let comfy;
let objectInfo;
const jobs = [];
let studio;

before(async () => {
  // The flag lets the browser form served by app.py in.
  comfy = await startRealComfy({ args: CORS_ARGS, models: [`checkpoints/${EMPTY_CKPT}`] });
  objectInfo = await (await fetch(`${comfy.url}/object_info`)).json();
  studio = await startRealStudio(comfy, {
    [FIRST]: INVERT,
    [BROKEN_MODEL.file]: textToImage(EMPTY_CKPT),
    [NO_MODEL.file]: textToImage('not-downloaded.safetensors'),
    [PART.file]: PARTLY_MISSING,
  });
});

after(async () => {
  await studio?.close();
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
  assert.equal(
    jobs.length,
    fixtureNames().length + shippedNames.length - NO_OUTPUT.length - Object.keys(NOT_IN_THIS_COMFYUI).length,
  );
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

test('a missing file among choices of the newer form passes validation here and fails the job at load', async () => {
  const { status, body } = await postUpscaleMissing(comfy);
  assert.equal(status, 200, JSON.stringify(body));
  assert.deepEqual(body.node_errors, {});
  const entry = await finished(body.prompt_id);
  assert.equal(entry.status.status_str, 'error');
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
    const absent = [
      ...new Set(
        Object.values(api)
          .map((n) => n.class_type)
          .filter((c) => !objectInfo[c]),
      ),
    ].sort();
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
        if (e.type === 'value_not_in_list')
          refusedChoices.add(`${rest.graph[id].class_type}.${input}=${e.extra_info.received_value}`);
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

const open = (opts = {}) => openStudioPage(studio.browser, { comfyPort: comfy.port, firstFile: FIRST, ...opts });

test('the page generates with the real ComfyUI: upload, progress, the picture, the file saved; a cached run still shows it', async () => {
  await generateInvertEndToEnd(await open(), comfy);
});

test("a checkpoint that is an empty file fails the job with ComfyUI's own execution error, shown in the page", async () => {
  const { context, page, errors, alerts, ws } = await open({ tab: BROKEN_MODEL });
  await page.locator('#btn-sync-generate').click();
  await waitLog(page, 'ノード実行エラー: ');
  await waitLog(page, '画像生成の実行がエラーで失敗しました。');
  const [error] = messagesOf(ws, 'execution_error');
  assert.ok(error, JSON.stringify(ws.map((m) => m.type)));
  assert.equal(error.node_id, '4');
  assert.ok(error.exception_message.length > 0);
  const log = await consoleText(page);
  assert.ok(log.includes(`ノード実行エラー: ${error.exception_type}: ${error.exception_message}`), log.slice(-600));
  assert.ok(!log.includes('画像生成の実行が完了しました。'), log.slice(-600));
  // The model dialog when the error names a broken model file, else an alert with the error.
  const told =
    (await page.locator('#model-error-modal').isVisible()) ||
    alerts.some((a) => a.includes(`${error.exception_type}: ${error.exception_message}`));
  assert.ok(told, alerts.join('|'));
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  assert.ok(await page.locator('#generated-image').isHidden());
  assert.deepEqual(errors, []);
  await context.close();
});

test('a model that is not there is refused by the real validation and handed to the model analysis', async () => {
  const { context, page, errors, alerts } = await open({ tab: NO_MODEL });
  const { reply, graph } = await generateIntoModelHandOver(page, alerts);
  const [err] = reply.node_errors['4'].errors;
  assert.equal(err.type, 'value_not_in_list');
  assert.equal(err.extra_info.input_name, 'ckpt_name');
  assert.equal(err.extra_info.received_value, 'not-downloaded.safetensors');
  assert.equal(graph['4'].inputs.ckpt_name, 'not-downloaded.safetensors');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a graph the real ComfyUI accepts in part is followed to its picture, its node errors handed to the model analysis', async () => {
  const { context, page, errors, alerts, ws } = await open({ tab: PART });
  // A tab switch starts with no picture: the user picks one.
  await page.locator('#sync-input-file-1').setInputFiles(SAMPLE_PNG);
  await waitLog(page, 'ノード 1 (画像1) に画像を設定しました: person_1.png');
  await catchModelHandOver(page);
  await page.locator('#btn-sync-generate').click();
  const src = await waitPicture(page);
  assert.match(src, /filename=invert_\d+_\.png&/);
  await waitLog(page, '画像生成の実行が完了しました。');
  const handed = await page.evaluate(() => window.__handed);
  assert.equal(handed.length, 1);
  const { reply } = handed[0];
  assert.match(reply.prompt_id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(Object.keys(reply.node_errors), ['20']);
  assert.equal(reply.node_errors['20'].errors[0].type, 'value_not_in_list');
  assert.equal(reply.node_errors['20'].errors[0].extra_info.received_value, 'not-downloaded.safetensors');
  assert.equal(messagesOf(ws, 'execution_success').length, 1);
  assert.ok(
    !messagesOf(ws, 'executing').some((d) => ['20', '21', '22', '23'].includes(d.node)),
    'the refused output never ran',
  );
  assert.ok(!alerts.some((a) => a.startsWith('同期生成の送信に失敗しました')), alerts.join('|'));
  assert.deepEqual(errors, []);
  await context.close();
});
