// Against the real ComfyUI 0.8.2, the first release here with the Flux.2 nodes that
// the delivered image workflows use: each delivered workflow goes through the
// studio page as a user sends it (tab, pictures, prompt, generate) and is accepted
// by the real validation, with and without each picture its form takes; the run
// then fails on the empty stand-in models. The page's own refusals and its report
// of ComfyUI's are checked here too, and the generation end to end as against 0.3.64.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { tempDir } from '../support/servers.js';
import {
  COMFY_REAL_NEXT,
  filesReferenced,
  postPrompt,
  postUpscaleMissing,
  solidPng,
  startRealComfy,
} from '../support/real-comfy.js';
import { consoleText, openStudioPage, waitLog, waitPicture } from '../support/studio-browser.js';
import {
  CORS_ARGS,
  INVERT,
  generateInvertEndToEnd,
  readShipped,
  shippedNames,
  shippedUrl,
  startRealStudio,
} from '../support/real-generation.js';

const FIRST = '01_画像反転.json';
// Two pictures blended: neither can be left out.
const MIX = {
  file: '02_ミックス合成.json',
  graph: {
    76: {
      class_type: 'LoadImage',
      inputs: { image: 'person_1.png', upload: 'image' },
      _meta: { title: '画像1 (人物など)' },
    },
    81: {
      class_type: 'LoadImage',
      inputs: { image: 'person_2.png', upload: 'image' },
      _meta: { title: '画像2 (衣服など)' },
    },
    90: {
      class_type: 'ImageBlend',
      inputs: { image1: ['76', 0], image2: ['81', 0], blend_factor: 0.5, blend_mode: 'normal' },
    },
    91: { class_type: 'SaveImage', inputs: { filename_prefix: 'mix', images: ['90', 0] } },
  },
};
// The mask output of a picture into a save node: refused for the link, no model involved.
const MASK = {
  file: '03_マスク保存.json',
  graph: {
    1: { class_type: 'LoadImage', inputs: { image: 'person_1.png', upload: 'image' }, _meta: { title: '画像1' } },
    2: { class_type: 'SaveImage', inputs: { filename_prefix: 'mask', images: ['1', 1] } },
  },
};
const PROMPT = 'a quiet harbour at dawn, test prompt';

let comfy;
let studio;
let picturesDir;
const pictures = {};

before(async () => {
  const models = [...new Set(shippedNames.flatMap((f) => filesReferenced(readShipped(f)).models))];
  comfy = await startRealComfy({ root: COMFY_REAL_NEXT, args: CORS_ARGS, models });
  picturesDir = tempDir('kq7-next-pictures-');
  // Two pictures of different sizes and colours for the image slots.
  for (const [name, w, h, rgb] of [
    ['red-person.png', 24, 32, [200, 30, 60]],
    ['blue-clothes.png', 32, 24, [20, 60, 220]],
  ]) {
    pictures[name] = path.join(picturesDir, name);
    fs.writeFileSync(pictures[name], solidPng(w, h, rgb));
  }
  studio = await startRealStudio(comfy, {
    ...Object.fromEntries(shippedNames.map((f) => [f, shippedUrl(f)])),
    [FIRST]: INVERT,
    [MIX.file]: MIX.graph,
    [MASK.file]: MASK.graph,
  });
});

after(async () => {
  await studio?.close();
  await comfy?.stop();
  if (picturesDir) fs.rmSync(picturesDir, { recursive: true, force: true });
});

test('this is the ComfyUI release with the Flux.2 nodes', async () => {
  const stats = await (await fetch(`${comfy.url}/system_stats`)).json();
  assert.equal(stats.system.comfyui_version, '0.8.2');
  const info = await (await fetch(`${comfy.url}/object_info/CLIPLoader`)).json();
  assert.ok(info.CLIPLoader.input.required.type[0].includes('flux2'));
});

test('unlike 0.3.64, a missing file among choices of the newer form is refused up front, as a missing model', async () => {
  const { status, body } = await postUpscaleMissing(comfy);
  assert.equal(status, 400, JSON.stringify(body));
  const [err] = body.node_errors['2'].errors;
  assert.deepEqual(
    [err.type, err.extra_info.input_name, err.extra_info.received_value],
    ['value_not_in_list', 'model_name', 'missing.pth'],
  );
});

// The studio on the given workflow tab, its sample pictures left behind by the switch.
async function studioOn(file) {
  const opened = await openStudioPage(studio.browser, { comfyPort: comfy.port, firstFile: FIRST });
  if (file !== FIRST) {
    await opened.page.locator(`#mode-tab-container .tab-btn[data-filename="${file}"]`).click();
    await waitLog(opened.page, `ワークフロー ${file} のロードと復元が完了しました。`);
  }
  return opened;
}

async function choosePicture(page, nodeId, name) {
  await page.locator(`#sync-input-file-${nodeId}`).setInputFiles(pictures[name]);
  await waitLog(page, `に画像を設定しました: ${name}`);
}

// Presses the button and answers what the page posted to /prompt and ComfyUI's reply.
async function send(page, button) {
  const isPrompt = (r) => r.url().endsWith('/prompt') && r.method() === 'POST';
  const posted = page.waitForRequest(isPrompt, { timeout: 120000 });
  const replied = page.waitForResponse((r) => isPrompt(r.request()), { timeout: 120000 });
  await page.locator(button).click();
  const sent = JSON.parse((await posted).postData()).prompt;
  const res = await replied;
  return { sent, status: res.status(), reply: await res.json() };
}

// Every subset of the image slots, the full one first.
function subsets(ids) {
  return ids.reduce((all, id) => all.flatMap((s) => [[...s, id], s]), [[]]);
}

// Back to the first tab and again to the workflow: its form starts empty, as after any switch.
async function reopenTab(page, file) {
  for (const f of [FIRST, file]) {
    await page.locator(`#mode-tab-container .tab-btn[data-filename="${f}"]`).click();
    await waitLog(page, `ワークフロー ${f} のロードと復元が完了しました。`);
  }
}

for (const file of shippedNames) {
  test(`${file}: sent by the page with and without each picture, accepted by the real validation`, async () => {
    const loaded = readShipped(file);
    assert.ok(!Array.isArray(loaded.nodes), `${file} is in API form`);
    const imageIds = Object.keys(loaded).filter((id) => loaded[id].class_type === 'LoadImage');
    const names = Object.keys(pictures);
    const runs = subsets(imageIds).map((ids) => ({ ids, button: '#btn-sync-generate' }));
    const { context, page, errors, alerts } = await studioOn(file);
    // The movie studio's one-frame button sends its own graph: once, without pictures.
    if (await page.locator('#btn-snapshot-generate').isVisible())
      runs.push({ ids: [], button: '#btn-snapshot-generate' });
    for (const [i, { ids, button }] of runs.entries()) {
      const label = `${file} ${button} pictures [${ids.join()}]`;
      if (i > 0) await reopenTab(page, file);
      await page.evaluate(() => {
        document.getElementById('console-output').textContent = '';
      });
      for (const [k, id] of ids.entries()) await choosePicture(page, id, names[k % names.length]);
      const box = page.locator('#sync-prompts-container textarea[id^="sync-prompt-text-"]:visible').first();
      const promptNode = (await box.getAttribute('id')).replace('sync-prompt-text-', '');
      await box.fill(PROMPT);

      const { sent, status, reply } = await send(page, button);
      assert.equal(status, 200, `${label}: ${JSON.stringify(reply)}`);
      assert.deepEqual(reply.node_errors, {}, label);
      assert.match(reply.prompt_id, /^[0-9a-f-]{36}$/, label);
      assert.ok(Object.values(sent[promptNode].inputs).includes(PROMPT), `${label}: the prompt filled in is sent`);
      const sentImages = Object.keys(sent).filter((id) => sent[id].class_type === 'LoadImage');
      assert.deepEqual(sentImages.sort(), [...ids].sort(), `${label}: only the slots with a picture are sent`);
      for (const id of sentImages) assert.ok(fs.existsSync(path.join(comfy.baseDir, 'input', sent[id].inputs.image)));
      if (button === '#btn-snapshot-generate') {
        assert.ok(
          Object.values(sent).some((n) => n.class_type === 'SaveImage' && n.inputs.filename_prefix === 'Snapshot_'),
        );
      }
      // Accepted, the job then fails on the empty stand-in model, as the page tells;
      // the model error dialog that may follow is closed for the next run.
      await waitLog(page, 'ノード実行エラー: ', 120000);
      assert.doesNotMatch(await consoleText(page), /バリデーションエラー/, label);
      await page.evaluate(() => {
        for (const id of ['model-error-modal', 'memory-error-modal'])
          document.getElementById(id)?.classList.add('hidden');
      });
    }
    assert.ok(!alerts.some((a) => a.startsWith('同期生成の送信に失敗しました')), `${file}: ${alerts.join('|')}`);
    assert.deepEqual(errors, [], file);
    await context.close();
  });
}

test('the generation end to end: upload, progress, the picture, the file saved; a cached run still shows it', async () => {
  await generateInvertEndToEnd(await studioOn(FIRST), comfy);
});

test('a mix of two pictures asks for the missing one before sending, and with both runs to its picture', async () => {
  // What the page spares the user: the graph with a picture taken out is refused by ComfyUI.
  const cut = structuredClone(MIX.graph);
  delete cut['81'];
  const refused = await postPrompt(comfy.url, cut);
  assert.equal(refused.status, 400);
  assert.ok(Object.keys(refused.body.node_errors).length > 0, JSON.stringify(refused.body));

  const { context, page, errors, alerts } = await studioOn(MIX.file);
  const posts = [];
  page.on('request', (r) => {
    if (/\/(prompt|upload\/image)$/.test(r.url())) posts.push(r.url());
  });
  for (const [id, needed] of [
    ['76', '画像2 (衣服など)'],
    ['81', '画像1 (人物など)'],
  ]) {
    await page.evaluate(() => {
      document.getElementById('console-output').textContent = '';
    });
    alerts.length = 0;
    await choosePicture(page, id, 'red-person.png');
    await page.locator('#btn-sync-generate').click();
    await waitLog(page, '画像が不足しているため生成を中止しました');
    assert.deepEqual(alerts, [
      `このワークフローには画像 「${needed}」 が必要です。\n画像を指定してから、もう一度実行してください。`,
    ]);
    await reopenTab(page, MIX.file);
  }
  assert.deepEqual(posts, [], 'nothing uploaded, nothing sent');

  await choosePicture(page, '76', 'red-person.png');
  await choosePicture(page, '81', 'blue-clothes.png');
  const { status, reply } = await send(page, '#btn-sync-generate');
  assert.equal(status, 200, JSON.stringify(reply));
  assert.match(await waitPicture(page, 120000), /filename=mix_\d+_\.png&/);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a refusal that is not about models shows ComfyUI's node and input in the failure alert", async () => {
  const { context, page, errors, alerts } = await studioOn(MASK.file);
  await choosePicture(page, '1', 'red-person.png');
  const { status, reply } = await send(page, '#btn-sync-generate');
  assert.equal(status, 400);
  assert.equal(reply.node_errors['2'].errors[0].type, 'return_type_mismatch', JSON.stringify(reply));
  await waitLog(page, 'バリデーションエラーがありますが、不足モデルは検出されませんでした。');
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  await waitLog(page, '同期生成エラー: ');
  assert.equal(alerts.length, 1, alerts.join('|'));
  assert.ok(
    alerts[0].startsWith(
      "同期生成の送信に失敗しました:\nComfyUI がワークフローを受け付けませんでした:\nノード 2 (SaveImage) の入力 'images': Return type mismatch between linked nodes",
    ),
    alerts[0],
  );
  assert.match(alerts[0], /MASK/);
  assert.deepEqual(errors, []);
  await context.close();
});
