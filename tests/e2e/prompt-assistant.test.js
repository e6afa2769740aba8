// The prompt assistant in a browser, served by app.py against the fake ComfyUI
// and the fake llama-server, with a stand-in for the desktop shell whose
// translation asks the fake server as the app does: translate a prompt and
// undo it; plan a long video into scene prompts, directly and, with the server
// gone, through the app's chat command.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakeLlama } from '../support/fake-llama.js';
import { startStudio, waitLog } from '../support/studio-browser.js';

const FIXTURES = new URL('../../../shared/fixtures/workflows/', import.meta.url);

const LONG_VIDEO = {
  1: {
    class_type: 'MiniMaxH3ChainPlanModern',
    inputs: {
      plan_json: JSON.stringify({
        defaults: { steps: 20 },
        shots: [{ id: 's1', prompt: ['old'], length: 81, steps: 9, seed: '5' }],
      }),
      width: 1280,
      height: 720,
    },
    _meta: { title: 'Production Plan' },
  },
  2: {
    class_type: 'MiniMaxH3ReferenceToVideo',
    inputs: { plan: ['1', 0] },
    _meta: { title: 'Reference Conditioning' },
  },
  3: { class_type: 'SaveVideo', inputs: { video: ['2', 0], filename_prefix: 'long' } },
};

// The planner's reply; the reasoning block holds markers that must not be read.
const PLAN_REPLY = [
  '<think>',
  '===SHARED_PROMPT===',
  'not this',
  '</think>',
  '===SHARED_PROMPT===',
  'Warm cinematic light, the same face in every scene.',
  '===SCENE_1===',
  'The girl opens the door. (S1) 「こんにちは」',
  '===SCENE_2===',
  'They talk by the fire <Picture 7>.',
  '===SCENE_3===',
  'Morning comes.',
].join('\n');

let studio;
before(async () => {
  studio = await startStudio({
    workflows: { '01_画像生成.json': new URL('default.json', FIXTURES), '15_長尺動画.json': LONG_VIDEO },
  });
});
after(() => studio?.close());

// Installed before the page's scripts: the shell's commands the assistant uses.
function installShell() {
  const calls = [];
  const answers = { get_llm_enabled: true, get_auto_translate_setting: false, get_llm_enhance_prompt: 'enhance' };
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === 'translate_prompt') {
      const res = await fetch('http://127.0.0.1:8089/v1/chat/completions', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          messages: [
            { role: 'system', content: 'translate' },
            { role: 'user', content: args.prompt },
          ],
        }),
      });
      const body = await res.json();
      return body.choices[0].message.content.replace(/<think>[\s\S]*?<\/think>/g, '').trim();
    }
    if (cmd === 'llm_chat') return window.__chatReply;
    return cmd in answers ? answers[cmd] : null;
  };
  window.__SHELL__ = { core: { invoke }, invoke, event: { listen: async () => 1, unlisten: () => {} } };
  window.__shellCalls = calls;
}

const openPage = () => studio.open({ beforeLoad: (page) => page.addInitScript(installShell) });

test('translate a prompt through the language model, then undo', async () => {
  const llama = await startFakeLlama();
  const { context, page, errors, alerts } = await openPage();
  try {
    const box = page.locator('#sync-prompt-text-6');
    const japanese = '桜の木の下で、少女が "こんにちは" 笑顔で歩いている';
    await box.fill(japanese);
    await page.locator('#btn-translate-en-6').click();
    await page.waitForFunction((t) => document.getElementById('sync-prompt-text-6').value !== t, japanese);
    assert.equal(await box.inputValue(), 'under a cherry tree, a girl "こんにちは" smiling is walking');
    const sent = llama.requests().map((b) => b.messages[1].content);
    assert.deepEqual(
      sent,
      ['桜の木の下で、少女が __PRESERVE_JP_QUOTE_0__ 笑顔で歩いている'],
      'the spoken line stays out of the model',
    );
    assert.ok(await page.locator('#translation-loading-modal').isHidden());
    await waitLog(page, '[翻訳完了] 英語に翻訳しました:');

    const undo = page.locator('#btn-undo-magic-6');
    await undo.click();
    assert.equal(await box.inputValue(), japanese);
    assert.ok(await undo.isHidden());
    await waitLog(page, '↩️ プロンプトを拡張・翻訳前に戻しました。');
    assert.deepEqual(alerts, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await llama.stop();
  }
});

const sceneTexts = (page) =>
  page.locator('#scene-prompts-list-1 .scene-card textarea').evaluateAll((tas) => tas.map((t) => t.value));

test('plan a long video into scene prompts, directly and through the app command', async () => {
  const llama = await startFakeLlama({ chat: { content: PLAN_REPLY } });
  const { context, page, errors, alerts } = await openPage();
  let stopped = false;
  try {
    await page.locator('#mode-tab-container .tab-btn', { hasText: '長尺動画' }).click();
    await waitLog(page, 'ワークフロー 15_長尺動画.json のロードと復元が完了しました。');
    await page.locator('#sync-ai-video-prompt-section').waitFor();
    assert.equal(await page.locator('#ai-video-scenes-count').inputValue(), '3');

    await page.locator('#ai-video-user-prompt').fill('娘が戸口に立ち、夜を明かす。');
    await page.locator('#btn-ai-video-generate').click();
    await waitLog(page, '✨ AIによる長尺動画プロンプト（3シーン）の生成と反映が完了しました！');
    assert.equal(
      await page.locator('#scene-shared-prompt-textarea-1').inputValue(),
      'Warm cinematic light, the same face in every scene.',
    );
    assert.deepEqual(await sceneTexts(page), [
      'The girl opens the door. (S1) 「こんにちは」',
      'They talk by the fire.',
      'Morning comes.',
    ]);
    const [request] = llama.requests();
    assert.equal(request.temperature, 0.4);
    assert.equal(request.max_tokens, 3072);
    assert.match(
      request.messages[1].content,
      /^Scenario:\n娘が戸口に立ち、夜を明かす。\n\nGenerate the 3-scene plan now\./,
    );
    assert.ok(await page.locator('#btn-ai-video-generate').isEnabled());

    // The server is gone: the app's chat command answers instead.
    await llama.stop();
    stopped = true;
    await page.evaluate(() => {
      window.__chatReply =
        '===SHARED_PROMPT===\nSoft light.\n===SCENE_1===\nA door opens.\n===SCENE_2===\nA fire burns.';
    });
    await page.locator('#ai-video-scenes-count').selectOption('2');
    await page.locator('#btn-ai-video-generate').click();
    await waitLog(page, '✨ AIによる長尺動画プロンプト（2シーン）の生成と反映が完了しました！');
    const shared = await page.locator('#scene-shared-prompt-textarea-1').inputValue();
    assert.match(
      shared,
      /^Use <Picture \d+>.* for exact facial identity \(preserves identical face across all scenes\)\.\nSoft light\.$|^Preserve identical facial identity and features across all scenes\.\nSoft light\.$/,
    );
    assert.deepEqual(await sceneTexts(page), ['A door opens.', 'A fire burns.']);
    const chats = await page.evaluate(() => window.__shellCalls.filter((c) => c.cmd === 'llm_chat').length);
    assert.equal(chats, 1);
    assert.deepEqual(alerts, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    if (!stopped) await llama.stop();
  }
});
