// Generating in a browser, served by app.py against the fake ComfyUI: a
// text-to-image job with progress, picture and saving; a graph rejected for a
// missing model handed to the model analysis; stop; a batch over two files; a
// WebSocket dropped during a job.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { APP_URL, connectAppToComfy, startFakeComfy, tempDir } from '../support/servers.js';
import {
  catchModelHandOver,
  consoleText,
  generateIntoModelHandOver,
  startStudio,
  textToImage,
  waitLog,
  waitPicture,
} from '../support/studio-browser.js';

const FIXTURES = new URL('../../../shared/fixtures/workflows/', import.meta.url);
const CKPT = 'v1-5-pruned-emaonly-fp16.safetensors';

const EDIT = {
  10: { class_type: 'LoadImage', inputs: { image: 'a.png', upload: 'image' }, _meta: { title: '画像2' } },
  11: { class_type: 'LoadImage', inputs: { image: 'b.png', upload: 'image' }, _meta: { title: '画像1' } },
  12: { class_type: 'CLIPTextEncode', inputs: { text: 'two people', clip: ['13', 1] } },
  13: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: CKPT } },
  14: { class_type: 'SaveImage', inputs: { images: ['11', 0], filename_prefix: 'edit' } },
};

let studio;
before(async () => {
  studio = await startStudio({
    config: { debug: true },
    workflows: {
      '01_画像編集.json': EDIT,
      '02_画像生成.json': new URL('default.json', FIXTURES),
      '03_モデル確認.json': textToImage('not-downloaded.safetensors'),
      // Two outputs, one of them on a missing model: ComfyUI runs the other one.
      '04_一部不足.json': {
        ...textToImage(CKPT),
        20: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'not-downloaded.safetensors' } },
        21: { class_type: 'VAEDecode', inputs: { samples: ['3', 0], vae: ['20', 2] } },
        22: { class_type: 'SaveImage', inputs: { filename_prefix: 'second', images: ['21', 0] } },
      },
    },
    // Slow enough steps that a stop or a dropped socket lands inside the job.
    comfy: { models: [`checkpoints/${CKPT}`], args: ['--steps', '12', '--step-delay', '0.15'] },
  });
});
after(() => studio?.close());

test('text to image: progress, the picture through /view, a drawn seed, saving into the output folder', async () => {
  const out = tempDir('kq7-gen-out-');
  const { context, page, errors, alerts } = await studio.open({ tab: { label: '画像生成', file: '02_画像生成.json' } });
  await page.locator('#sync-prompt-text-6').fill('a red fox in the snow, CUDA out of memory');
  await page.locator('#input-sync-seed').fill('-1');
  await page.locator('#btn-sync-generate').click();
  const src = await waitPicture(page);
  assert.match(src, /^\/view\?filename=[^&]+_\d+_\.png&subfolder=&type=output&t=\d+$/);
  await waitLog(page, '画像生成の実行が完了しました。');

  const percents = await page.evaluate(() => window.__percents);
  assert.ok(percents.includes('50%') && percents.includes('100%'), percents.join());
  assert.ok(await page.evaluate(() => window.__overlayShown));
  assert.ok(await page.locator('#progress-overlay').isHidden());
  assert.ok(await page.locator('#placeholder-msg').isHidden());
  assert.equal(await page.locator('#btn-save-image').isEnabled(), true);

  const seed = Number(await page.locator('#input-sync-seed').inputValue());
  assert.ok(Number.isInteger(seed) && seed >= 0 && seed < 1e12, String(seed));
  const history = await (await fetch(`${APP_URL}/api/get_comfyui_history?port=${studio.comfy.port}`)).json();
  const entries = Object.values(history);
  const job = entries[entries.length - 1].prompt;
  const clientId = await page.evaluate(async () => (await import('/app.js')).state.studioState.clientId);
  assert.equal(job[3].client_id, clientId);
  assert.equal(job[2]['3'].inputs.seed, seed);
  assert.equal(job[2]['6'].inputs.text, 'a red fox in the snow, CUDA out of memory');
  // The logged graph holds those words, yet no error dialog opens.
  assert.ok(await page.locator('#memory-error-modal').isHidden());
  assert.match(await consoleText(page), /送信データ: \{/);

  await page.locator('#input-batch-output-folder').fill(out);
  await page.locator('#btn-save-image').click();
  await waitLog(page, '保存しました:');
  const saved = fs.readdirSync(out);
  assert.equal(saved.length, 1);
  assert.match(saved[0], /^\d{8}_\d{6}\.png$/);
  assert.equal(fs.readFileSync(path.join(out, saved[0])).subarray(1, 4).toString(), 'PNG');
  assert.ok(
    alerts.includes(`指定された出力フォルダに画像を保存しました！\nパス: ${path.join(out, saved[0])}`),
    alerts.join('|'),
  );
  assert.deepEqual(errors, []);
  await context.close();
  fs.rmSync(out, { recursive: true, force: true });
});

test('a graph rejected for a missing model hands its node errors to the model analysis, no failure alert', async () => {
  const { context, page, errors, alerts } = await studio.open({
    tab: { label: 'モデル確認', file: '03_モデル確認.json' },
  });
  const { reply, graph } = await generateIntoModelHandOver(page, alerts);
  const err = reply.node_errors['4'].errors[0];
  assert.equal(err.type, 'value_not_in_list');
  assert.equal(err.extra_info.received_value, 'not-downloaded.safetensors');
  assert.equal(graph['4'].inputs.ckpt_name, 'not-downloaded.safetensors');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a graph accepted in part is followed to its picture and its node errors still reach the model analysis', async () => {
  const { context, page, errors, alerts } = await studio.open({ tab: { label: '一部不足', file: '04_一部不足.json' } });
  await catchModelHandOver(page);
  await page.locator('#btn-sync-generate').click();
  const src = await waitPicture(page);
  assert.match(src, /^\/view\?filename=ComfyUI_\d+_\.png/);
  const handed = await page.evaluate(() => window.__handed.map((h) => h.reply));
  assert.equal(handed.length, 1);
  assert.ok(handed[0].prompt_id);
  assert.equal(handed[0].node_errors['20'].errors[0].extra_info.received_value, 'not-downloaded.safetensors');
  await waitLog(page, '画像生成の実行が完了しました。');
  assert.ok(!alerts.some((a) => a.startsWith('同期生成の送信に失敗しました')), alerts.join('|'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('stop interrupts the running job and closes the overlay', async (t) => {
  // A ComfyUI whose job runs far longer than the test needs, so the stop always lands inside it.
  const slow = await startFakeComfy({
    corsOrigin: APP_URL,
    models: [`checkpoints/${CKPT}`],
    args: ['--steps', '600', '--step-delay', '0.1'],
  });
  t.after(() => slow.stop());
  const { context, page, errors } = await studio.open({
    tab: { label: '画像生成', file: '02_画像生成.json' },
    comfyPort: slow.port,
  });
  await page.locator('#btn-sync-generate').click();
  await page.waitForFunction(() => window.__percents.some((p) => p !== '0%'), null, { timeout: 30000 });
  await page.locator('#btn-sync-interrupt').click();
  await waitLog(page, '生成の中断リクエストを送信しました。');
  await waitLog(page, 'ジョブが中断されました。');
  await waitLog(page, '画像生成の実行が停止されました。');
  assert.ok(!(await consoleText(page)).includes('画像生成の実行が完了しました。'));
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  assert.ok(await page.locator('#generated-image').isHidden(), 'nothing shown for the stopped job');
  assert.equal(await page.locator('#btn-save-image').isDisabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a job that fails after an earlier picture says so in an alert and leaves no picture as its result', async () => {
  const { context, page, errors, alerts } = await studio.open({ tab: { label: '画像生成', file: '02_画像生成.json' } });
  await page.locator('#sync-prompt-text-6').fill('a red fox');
  await page.locator('#btn-sync-generate').click();
  await waitPicture(page);
  await waitLog(page, '画像生成の実行が完了しました。');
  await page.locator('#sync-prompt-text-6').fill('a red fox FAKE_EXECUTION_ERROR');
  await page.locator('#btn-sync-generate').click();
  await waitLog(page, '画像生成の実行がエラーで失敗しました。');
  const log = await consoleText(page);
  assert.equal(log.split('画像生成の実行が完了しました。').length, 2, 'only the first job was done');
  assert.ok(
    alerts.some((a) => a.startsWith('画像生成中にエラーが発生しました:\nRuntimeError: fake execution error')),
    alerts.join('|'),
  );
  assert.ok(await page.locator('#generated-image').isHidden(), "the earlier picture is not this job's");
  assert.ok(await page.locator('#placeholder-msg').isVisible());
  assert.equal(await page.locator('#btn-save-image').isDisabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a batch over two files ends with both outputs saved and the end told once', async () => {
  const input = tempDir('kq7-gen-batch-in-');
  const out = tempDir('kq7-gen-batch-out-');
  const png = fs.readFileSync(new URL('../../public/samples/person_1.png', import.meta.url));
  fs.writeFileSync(path.join(input, 'alice.png'), png);
  fs.writeFileSync(path.join(input, 'bob.png'), png);
  const { context, page, errors, alerts } = await studio.open();
  await page.locator('#input-batch-enable').check();
  await page.locator('#input-batch-input-folder').fill(input);
  await page.locator('#input-batch-output-folder').fill(out);
  await page.locator('#btn-sync-generate').click();
  await waitLog(page, '🎉 バッチ処理が完了しました！総数: 2 枚', 60000);
  // The polling has stopped, so no later status tick can tell the end again.
  assert.equal(await page.evaluate(async () => (await import('/app.js')).generation.isBatchPolling()), false);
  const done = alerts.filter((a) => a.startsWith('バッチ処理が正常に完了しました！'));
  assert.deepEqual(done, ['バッチ処理が正常に完了しました！\n総数 2 枚の画像を出力フォルダに保存しました。']);
  const saved = fs.readdirSync(out).sort();
  assert.equal(saved.length, 2, saved.join());
  assert.ok(saved[0].startsWith('alice') && saved[1].startsWith('bob'), saved.join());
  assert.ok(await page.locator('#batch-progress-overlay').isHidden());
  assert.equal(await page.locator('#btn-save-image').isEnabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
  fs.rmSync(input, { recursive: true, force: true });
  fs.rmSync(out, { recursive: true, force: true });
});

test('a WebSocket dropped during a job reconnects and picks the end up from the history', async () => {
  // The first connection is cut where the job's output would arrive, so only
  // ComfyUI's history can tell the page how the job ended.
  let first = true;
  const { context, page, errors } = await studio.open({
    tab: { label: '画像生成', file: '02_画像生成.json' },
    beforeLoad: (p) =>
      p.routeWebSocket(/\/ws\?clientId=/, (ws) => {
        const server = ws.connectToServer();
        if (!first) return;
        first = false;
        let cut = false;
        server.onMessage((m) => {
          if (cut) return;
          let type = null;
          try {
            type = JSON.parse(m).type;
          } catch {
            /* a preview frame */
          }
          if (type === 'executed') {
            cut = true;
            ws.close({ code: 1011, reason: 'dropped' });
            return;
          }
          ws.send(m);
        });
      }),
  });
  await page.locator('#btn-sync-generate').click();
  await waitLog(page, 'WebSocket 接続がクローズしました。再接続を試みます...');
  const src = await waitPicture(page);
  assert.match(src, /^\/view\?filename=[^&]+_\d+_\.png/);
  const log = await consoleText(page);
  assert.match(log, /接続が切れている間に終了したジョブの結果を履歴から取得しました。/);
  assert.match(log, /画像生成の実行が完了しました。/);
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  assert.ok(await page.locator('#startup-modal').isHidden());
  assert.equal(await page.locator('#btn-save-image').isEnabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('after a reconnect that hears nothing of the job, its end still comes from the history', async (t) => {
  // ComfyUI forgets a client id whose old socket closes after the new one opened:
  // the job runs on, but the new socket gets none of its messages.
  const slow = await startFakeComfy({
    corsOrigin: APP_URL,
    models: [`checkpoints/${CKPT}`],
    args: ['--steps', '40', '--step-delay', '0.15'],
  });
  t.after(() => slow.stop());
  await connectAppToComfy(slow.port);
  t.after(() => connectAppToComfy(studio.comfy.port));
  let connections = 0;
  const { context, page, errors } = await studio.open({
    tab: { label: '画像生成', file: '02_画像生成.json' },
    comfyPort: slow.port,
    beforeLoad: (p) =>
      p.routeWebSocket(/\/ws\?clientId=/, (ws) => {
        const server = ws.connectToServer();
        connections++;
        if (connections === 1) {
          server.onMessage((m) => {
            ws.send(m);
            if (typeof m === 'string' && m.includes('"progress"')) ws.close({ code: 1011, reason: 'dropped' });
          });
        } else {
          server.onMessage(() => {});
        }
      }),
  });
  await page.locator('#btn-sync-generate').click();
  await waitLog(page, 'WebSocket 接続がクローズしました。再接続を試みます...');
  await waitLog(page, 'WebSocket 接続がオープンしました。');
  const src = await waitPicture(page);
  assert.match(src, /^\/view\?filename=[^&]+_\d+_\.png/);
  assert.match(await consoleText(page), /接続が切れている間に終了したジョブの結果を履歴から取得しました。/);
  await page.waitForFunction(() => document.getElementById('progress-overlay').classList.contains('hidden'));
  assert.deepEqual(errors, []);
  await context.close();
});
