// The wizard's record and a long-video plan kept in step.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';

let p;
let bridge;
let emptyRefMedia;
before(async () => {
  quietConsole();
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
  await import('../../public/js/assistant/index.js');
  bridge = await import('../../public/js/assistant/planBridge.js');
  ({ emptyRefMedia } = await import('../../public/js/studio/state.js'));
});

const record = (over = {}) => ({
  currentStep: 'step1',
  subject: '',
  scene: '',
  bgm: '',
  timestamps: [],
  refRoles: { images: {}, videos: {}, audios: {} },
  ...over,
});

beforeEach(() => {
  p.hooks.setPromptWizardData(record());
  p.studio.syncRefMedia = emptyRefMedia();
  p.logs.length = 0;
});

const planGraph = (plan) => ({
  1: {
    class_type: 'MiniMaxH3ChainPlan',
    inputs: { plan_json: typeof plan === 'string' ? plan : JSON.stringify(plan), width: 1280 },
  },
  2: { class_type: 'MiniMaxH3ChainScenePromptEditor', inputs: {}, _meta: { title: 'Scene Prompts' } },
});
const planOf = (g) => JSON.parse(g[1].inputs.plan_json);
const file = (name) => ({ name });

test('the wizard reaches the bridge through the page hooks', () => {
  for (const name of ['syncThemeToSharedPrompt', 'syncWizardCutsToScenePrompts', 'syncScenePromptsToWizardCuts']) {
    assert.equal(p.hooks[name], bridge[name], name);
  }
  assert.equal(typeof p.hooks.getSyncPromptsStorage(), 'object');
});

test('theme part and reference lines of the shared prompt', () => {
  const themes = [
    [{ subject: '少女。', scene: '海辺' }, '少女、海辺にて。'],
    [{ subject: 'a girl', scene: 'the beach.' }, 'a girl at the beach.'],
    [{ subject: ' a girl ' }, 'a girl.'],
    [{ scene: '森' }, '森.'],
    [{ subject: 'a girl', scene: 'the beach', bgm: 'soft piano.' }, 'a girl at the beach. soft piano.'],
    [{ bgm: 'ピアノ' }, 'ピアノ.'],
    [{ subject: '㐀', scene: 'x' }, '㐀、xにて。'],
    [{}, ''],
  ];
  for (const [r, want] of themes) assert.equal(bridge.wizardThemePart(r), want, JSON.stringify(r));

  const media = emptyRefMedia();
  media.images[0] = file('a.png');
  media.images[2] = file('c.png');
  media.videos[1] = file('v.mp4');
  media.audios[0] = file('s.wav');
  const r = record({
    subject: 'a girl',
    refRoles: { images: { 2: { role: 'the dress' }, 5: { role: 'no file, no line' } }, videos: {}, audios: {} },
  });
  assert.equal(
    bridge.buildWizardSharedPromptText(r, media),
    [
      'a girl.',
      '@Image 1 (<Picture 1>) defines appearance and features.',
      '@Image 3 (<Picture 3>) defines the dress.',
      '@Video 2 (<Video 2>) defines motion pacing and camera movement.',
      '@Audio 1 (<Audio 1>) defines background music, dialogue voice, and atmospheric sound.',
    ].join('\n\n'),
  );
  assert.equal(bridge.buildWizardSharedPromptText(record(), emptyRefMedia()), '');
  // The wizard's own composition also lists slots that only have a role.
  const withRoles = bridge.referenceRoleParts(r, emptyRefMedia(), { defaults: ['a', 'b', 'c'], withRoleOnly: true });
  assert.deepEqual(withRoles, [
    '@Image 3 (<Picture 3>) defines the dress.',
    '@Image 6 (<Picture 6>) defines no file, no line.',
  ]);
});

test('cuts to shots', () => {
  const five = {
    defaults: { steps: 30 },
    extra: 'kept',
    prompt_prefix: ['old'],
    shots: [1, 2, 3, 4, 5].map((i) => ({
      id: `s${i}`,
      prompt: ['x'],
      length: 100 + i,
      steps: 10 + i,
      seed: `${i}`,
      note: i,
    })),
  };
  const cut = (time, action) => ({ time, action, camera: '', sound: '' });
  const cases = [
    [
      'three cuts onto five shots',
      five,
      [cut('0-1s', 'a'), cut('1-2s', 'b\nc'), cut('2-3s', '')],
      'theme',
      {
        ...five,
        prompt_prefix: ['theme'],
        shots: [
          { id: 's1', prompt: ['a'], length: 101, steps: 11, seed: '1', note: 1 },
          { id: 's2', prompt: ['b', 'c'], length: 102, steps: 12, seed: '2', note: 2 },
          { id: 's3', prompt: [], length: 103, steps: 13, seed: '3', note: 3 },
        ],
      },
    ],
    [
      'one two-line cut onto a plan without shots',
      { defaults: { steps: 20 }, shots: [] },
      [cut('0-4s', ' one\ntwo ')],
      '',
      {
        defaults: { steps: 20 },
        shots: [{ id: 'scene_1', prompt: ['one', 'two'], length: 243, steps: 20, seed: '6101' }],
      },
    ],
    [
      'no cuts at all',
      { shots: [] },
      [],
      '',
      { shots: [{ id: 'scene_1', prompt: [], length: 243, steps: 20, seed: '6101' }] },
    ],
    [
      'zero and empty values are kept, an empty id is not',
      { shots: [{ id: '', length: 0, steps: 0, seed: '' }, 'junk'] },
      [cut('0-1s', 'a'), cut('1-2s', 'b')],
      '',
      {
        shots: [
          { id: 'scene_1', length: 0, steps: 0, seed: '', prompt: ['a'] },
          { id: 'scene_2', prompt: ['b'], length: 243, steps: 20, seed: '6102' },
        ],
      },
    ],
    [
      'an empty shared prompt keeps the old one',
      { prompt_prefix: ['keep'], shots: [] },
      [cut('0-1s', 'a')],
      '',
      { prompt_prefix: ['keep'], shots: [{ id: 'scene_1', prompt: ['a'], length: 243, steps: 20, seed: '6101' }] },
    ],
  ];
  for (const [name, plan, cuts, shared, want] of cases) {
    assert.deepEqual(bridge.cutsToShots(plan, cuts, shared), want, name);
  }
});

test('shots to cuts', () => {
  const cases = [
    [
      'lines',
      { shots: [{ prompt: ['a', '', '  ', 'b'] }, { prompt: 'text' }, { prompt: 5 }] },
      [
        { time: '0-4s', action: 'a\nb', camera: '', sound: '' },
        { time: '4-8s', action: 'text', camera: '', sound: '' },
        { time: '8-12s', action: '', camera: '', sound: '' },
      ],
    ],
    ['no shots', { shots: [] }, null],
    ['no plan', null, null],
  ];
  for (const [name, plan, want] of cases) assert.deepEqual(bridge.shotsToCuts(JSON.stringify(plan)), want, name);

  const cuts = [{ time: '0-2s', action: 'mine' }];
  p.hooks.setPromptWizardData(record({ timestamps: cuts }));
  bridge.syncScenePromptsToWizardCuts({ inputs: { plan_json: '{"shots": []}' } });
  bridge.syncScenePromptsToWizardCuts({ inputs: { plan_json: 'not json' } });
  bridge.syncScenePromptsToWizardCuts({ inputs: { plan_json: 5 } });
  assert.equal(p.hooks.getPromptWizardData().timestamps, cuts, 'unchanged');
  bridge.syncScenePromptsToWizardCuts({ inputs: { plan_json: '{"shots": [{"prompt": ["x"]}]}' } });
  assert.deepEqual(p.hooks.getPromptWizardData().timestamps, [{ time: '0-4s', action: 'x', camera: '', sound: '' }]);
});

test('applying the wizard to a loaded long-video graph redraws the plan editor', () => {
  const g = planGraph({ defaults: { steps: 20 }, shots: [{ id: 'a', prompt: ['old'], length: 81, seed: '7' }] });
  loadGraph(p, g, 'movie');
  p.hooks.setPromptWizardData(
    record({
      subject: '少女',
      scene: '海辺',
      timestamps: [
        { time: '0-4s', action: '走る' },
        { time: '4-8s', action: '笑う' },
      ],
    }),
  );
  assert.equal(bridge.syncWizardCutsToScenePrompts(), true);
  const plan = planOf(g);
  assert.deepEqual(plan.prompt_prefix, ['少女、海辺にて。']);
  assert.deepEqual(plan.shots, [
    { id: 'a', prompt: ['走る'], length: 81, seed: '7', steps: 20 },
    { id: 'scene_2', prompt: ['笑う'], length: 243, steps: 20, seed: '6102' },
  ]);
  assert.equal(g[1].inputs.plan_json, JSON.stringify(plan, null, 2));
  assert.equal(p.studio.syncPromptsData['1'], '少女、海辺にて。\n\n走る\n\n笑う');
  assert.equal(p.document.querySelectorAll('#scene-prompts-list-1 .scene-card').length, 2);
  assert.equal(p.byId('scene-shared-prompt-textarea-1').value, '少女、海辺にて。');
  assert.ok(
    p.logs.includes(
      '🎬 シナリオ制作ツールのテーマ（Shared Prompt）およびカット割り（2カット）を Production Plan ノードに反映しました。',
    ),
  );

  // Theme sync: writes the shared prompt, removes it when empty, leaves a broken plan alone.
  p.hooks.setPromptWizardData(record({ subject: 'a cat' }));
  bridge.syncThemeToSharedPrompt();
  assert.deepEqual(planOf(g).prompt_prefix, ['a cat.']);
  assert.equal(p.byId('scene-shared-prompt-textarea-1').value, 'a cat.');
  assert.equal(p.studio.syncPromptsData['1'], '少女、海辺にて。\n\n走る\n\n笑う', 'the prompt value is not changed');
  p.hooks.setPromptWizardData(record());
  bridge.syncThemeToSharedPrompt();
  assert.equal('prompt_prefix' in planOf(g), false);
  g[1].inputs.plan_json = '{broken';
  bridge.syncThemeToSharedPrompt();
  assert.equal(g[1].inputs.plan_json, '{broken');
  // Cuts to shots replaces a broken plan by one built from the wizard.
  assert.equal(bridge.syncWizardCutsToScenePrompts(), true);
  assert.deepEqual(planOf(g), {
    defaults: { steps: 20 },
    shots: [{ id: 'scene_1', prompt: [], length: 243, steps: 20, seed: '6101' }],
  });

  // Without a plan node: the log line and false.
  p.studio.loadedSyncWorkflow = { 5: { class_type: 'KSampler', inputs: {} } };
  assert.equal(bridge.syncWizardCutsToScenePrompts(), false);
  assert.ok(p.logs.includes('⚠️ 長尺動画の plan_json ノードが見つかりませんでした。'));
  bridge.syncThemeToSharedPrompt();
});
