import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';

let p;
before(async () => {
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
});

const planGraph = (plan) => ({
  1: { class_type: 'MiniMaxH3ChainPlan', inputs: { plan_json: plan, width: 1280 } },
  2: { class_type: 'MiniMaxH3ChainScenePromptEditor', inputs: {}, _meta: { title: 'Scene Prompts' } },
});
const cards = () => [...p.document.querySelectorAll('#scene-prompts-list-1 .scene-card')];
const input = (el, value) => {
  el.value = value;
  el.dispatchEvent(new p.window.Event('input'));
};
const wizardCuts = () => p.hooks.getPromptWizardData().timestamps;

test('empty plan: no scenes, adding one creates scene_1 and the 0-4s cut', () => {
  p.hooks.setPromptWizardData({ currentStep: 'step1', timestamps: [], refRoles: { images: {}, videos: {} } });
  const g = planGraph('');
  loadGraph(p, g, 'movie');
  assert.equal(p.document.querySelector('.scene-prompts-badge').textContent, '0 シーン');
  assert.equal(p.document.querySelector('.scene-prompts-title').textContent, '🎬 シーンプロンプト');
  assert.equal(cards().length, 0);
  p.byId('btn-add-scene-main').click();
  const plan = JSON.parse(g[1].inputs.plan_json);
  assert.deepEqual(plan.shots, [{ id: 'scene_1', prompt: [], length: 243, steps: 20, seed: '6101' }]);
  assert.deepEqual(wizardCuts(), [{ time: '0-4s', action: '', camera: '', sound: '' }]);
  assert.equal(cards().length, 1);
  assert.equal(cards()[0].querySelector('.btn-delete-scene'), null);
  assert.ok(p.logs.includes('シーン1 を追加しました（カット数: 1）。'));
});

test('editing scenes and the shared prompt rewrites plan_json and the prompt value', () => {
  const g = planGraph(
    JSON.stringify({
      prompt_prefix: 'one\ntwo',
      shots: [
        { id: 'a', prompt: ['x'] },
        { id: 'b', prompt: 'y' },
      ],
    }),
  );
  p.hooks.setPromptWizardData({
    timestamps: [
      { time: '0-4s', action: 'x' },
      { time: '4-8s', action: 'y' },
    ],
  });
  loadGraph(p, g, 'movie');
  const shared = p.byId('scene-shared-prompt-textarea-1');
  assert.equal(shared.value, 'one\ntwo');
  input(shared, 'one\ntwo\nthree');
  assert.deepEqual(JSON.parse(g[1].inputs.plan_json).prompt_prefix, ['one', 'two', 'three']);
  assert.equal(g[1].inputs.plan_json, JSON.stringify(JSON.parse(g[1].inputs.plan_json), null, 2));
  const ta = cards()[1].querySelector('textarea');
  input(ta, 'new y');
  assert.deepEqual(JSON.parse(g[1].inputs.plan_json).shots[1], { id: 'b', prompt: ['new y'] });
  assert.equal(wizardCuts()[1].action, 'new y');
  assert.equal(p.studio.syncPromptsData[1], 'one\ntwo\nthree\n\nx\n\nnew y');
  // delete the first scene: the other keeps its id, headings renumber
  cards()[0].querySelector('.btn-delete-scene').click();
  const plan = JSON.parse(g[1].inputs.plan_json);
  assert.deepEqual(
    plan.shots.map((s) => s.id),
    ['b'],
  );
  assert.equal(cards()[0].querySelector('.scene-card-header span').textContent, '🎬 シーン1');
  assert.equal(wizardCuts().length, 1);
});

test('global_prompt shows as the shared prompt and stays after an edit', () => {
  const g = planGraph(JSON.stringify({ global_prompt: ['g1', 'g2'], shots: [] }));
  loadGraph(p, g, 'movie');
  const shared = p.byId('scene-shared-prompt-textarea-1');
  assert.equal(shared.value, 'g1\ng2');
  input(shared, 'changed');
  const plan = JSON.parse(g[1].inputs.plan_json);
  assert.deepEqual(plan.global_prompt, ['g1', 'g2']);
  assert.deepEqual(plan.prompt_prefix, ['changed']);
});

test('scene translation fills the text, undo brings it back, texts stay text', async () => {
  const g = planGraph(JSON.stringify({ shots: [{ id: 'a', prompt: ['<script>x</script>猫'] }] }));
  loadGraph(p, g, 'movie');
  const ta = cards()[0].querySelector('textarea');
  assert.equal(ta.value, '<script>x</script>猫');
  assert.equal(p.document.querySelectorAll('#scene-prompts-list-1 script').length, 0);
  const saved = p.hooks.translatePromptWithLLM;
  p.hooks.translatePromptWithLLM = async () => 'cat';
  cards()[0].querySelector('.btn-translate-scene').click();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(ta.value, 'cat');
  assert.deepEqual(JSON.parse(g[1].inputs.plan_json).shots[0].prompt, ['cat']);
  assert.ok(p.logs.includes('[シーン1 翻訳完了] 英語に翻訳しました:\n  "<script>x</script>猫" → "cat"'));
  cards()[0].querySelector('.btn-undo-scene').click();
  assert.equal(ta.value, '<script>x</script>猫');
  p.hooks.translatePromptWithLLM = async () => {
    throw new Error('down');
  };
  cards()[0].querySelector('.btn-translate-scene').click();
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(p.logs.includes('[シーン1 翻訳失敗] down'));
  p.hooks.translatePromptWithLLM = saved;
});
