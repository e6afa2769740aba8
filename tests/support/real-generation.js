// The generation end to end against a real ComfyUI, the same for every release
// the tests run: the studio page, opened on a LoadImage → ImageInvert → SaveImage
// graph with the sample picture in its slot, generates, follows the job, shows
// and saves the picture; the same graph again is answered from ComfyUI's cache.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { APP_URL, connectAppToComfy, launchChromium, startAppPy, tempDir } from './servers.js';
import { waitLog, waitPicture } from './studio-browser.js';

// The workflows delivered with the program.
const SHIPPED = new URL('../../server/workflows/', import.meta.url);
export const shippedNames = fs
  .readdirSync(SHIPPED)
  .filter((f) => f.endsWith('.json'))
  .sort();
export const shippedUrl = (f) => new URL(encodeURIComponent(f), SHIPPED);
export const readShipped = (f) => JSON.parse(fs.readFileSync(shippedUrl(f), 'utf8'));

// app.py on a fresh home and workflow folder (workflows: file name -> graph, or the
// URL of a file to copy), connected to a real ComfyUI started with
// --enable-cors-header APP_URL, and Chromium. close() stops them and removes the folders.
export async function startRealStudio(comfy, workflows) {
  const studio = { home: tempDir('kq7-real-home-'), workflows: tempDir('kq7-real-workflows-') };
  studio.close = async () => {
    await studio.browser?.close();
    await studio.app?.stop();
    for (const dir of [studio.home, studio.workflows]) fs.rmSync(dir, { recursive: true, force: true });
  };
  for (const [name, graph] of Object.entries(workflows)) {
    const file = path.join(studio.workflows, name);
    if (graph instanceof URL) fs.copyFileSync(graph, file);
    else fs.writeFileSync(file, JSON.stringify(graph));
  }
  studio.app = await startAppPy({ home: studio.home, args: ['--no-browser', '--workflows-dir', studio.workflows] });
  await connectAppToComfy(comfy.port);
  studio.browser = await launchChromium();
  return studio;
}

export const CORS_ARGS = ['--enable-cors-header', APP_URL];

// Model-free: the upload, a real node run and a saved file.
export const INVERT = {
  1: { class_type: 'LoadImage', inputs: { image: 'person_1.png', upload: 'image' }, _meta: { title: '画像1' } },
  2: { class_type: 'ImageInvert', inputs: { image: ['1', 0] } },
  3: { class_type: 'SaveImage', inputs: { filename_prefix: 'invert', images: ['2', 0] } },
};

export const messagesOf = (ws, type) => ws.filter((m) => m.type === type).map((m) => m.data);

// { context, page, errors, alerts, ws } of openStudioPage on INVERT; comfy of startRealComfy.
export async function generateInvertEndToEnd({ context, page, errors, alerts, ws }, comfy) {
  const out = tempDir('kq7-real-out-');
  await page.locator('#btn-sync-generate').click();
  const src = await waitPicture(page);
  await waitLog(page, '画像生成の実行が完了しました。');
  const file = /filename=(invert_\d+_\.png)&subfolder=&type=output/.exec(src);
  assert.ok(file, src);
  const saved = path.join(comfy.baseDir, 'output', file[1]);
  assert.equal(fs.readFileSync(saved).subarray(1, 4).toString(), 'PNG');
  // The job's run as ComfyUI told it: each node in turn, then the end. Nodes without a
  // step loop send no step progress, so the overlay's percent stays a valid value throughout.
  assert.deepEqual(
    messagesOf(ws, 'executing').map((d) => d.node),
    ['1', '2', '3', null],
  );
  assert.equal(messagesOf(ws, 'execution_success').length, 1);
  assert.ok(await page.evaluate(() => window.__overlayShown));
  const percents = await page.evaluate(() => window.__percents);
  assert.ok(percents.length > 0 && percents.every((p) => /^(\d|[1-9]\d|100)%$/.test(p)), percents.join());
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  const uploaded = fs.readdirSync(path.join(comfy.baseDir, 'input'));
  assert.ok(
    uploaded.some((f) => f.startsWith('person_1')),
    uploaded.join(),
  );

  // The same graph again: ComfyUI answers from its cache, and the picture is still shown.
  const before = ws.length;
  await page.evaluate(() => {
    document.getElementById('generated-image').classList.add('hidden');
    document.getElementById('generated-image').removeAttribute('src');
  });
  await page.locator('#btn-sync-generate').click();
  const again = await waitPicture(page);
  assert.match(again, new RegExp(`filename=${file[1]}&`));
  const later = ws.slice(before);
  const cached = later.filter((m) => m.type === 'execution_cached').map((m) => m.data.nodes);
  assert.deepEqual(
    cached.map((n) => [...n].sort()),
    [['1', '2', '3']],
  );
  assert.equal(fs.readdirSync(path.join(comfy.baseDir, 'output')).filter((f) => f.startsWith('invert')).length, 1);

  await page.locator('#input-batch-output-folder').fill(out);
  await page.locator('#btn-save-image').click();
  await waitLog(page, '保存しました:');
  const copies = fs.readdirSync(out);
  assert.equal(copies.length, 1);
  assert.deepEqual(fs.readFileSync(path.join(out, copies[0])), fs.readFileSync(saved));
  assert.ok(
    alerts.some((a) => a.startsWith('指定された出力フォルダに画像を保存しました！')),
    alerts.join('|'),
  );
  assert.deepEqual(errors, []);
  await context.close();
  fs.rmSync(out, { recursive: true, force: true });
}
