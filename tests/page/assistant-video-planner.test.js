// The long-video planner: its system prompts, the reply's parsing and tag
// clean-up, the plan it writes, and one run through the direct request and
// through the app's command.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, refused, bodyOf } from '../support/fake-fetch.js';

let p;
let vp;
let emptyRefMedia;
let fetchHandler = () => jsonResponse({});
let fetchCalls;
before(async () => {
  quietConsole();
  fetchCalls = installFetch((call, n) => fetchHandler(call, n));
  p = await setupStudioPage();
  await import('../../public/js/assistant/index.js');
  vp = await import('../../public/js/assistant/videoPlanner.js');
  ({ emptyRefMedia } = await import('../../public/js/studio/state.js'));
});

beforeEach(() => {
  p.window.localStorage.clear();
  delete p.window.__SHELL__;
  p.logs.length = 0;
  p.alerts.length = 0;
  fetchCalls.length = 0;
  p.studio.syncRefMedia = emptyRefMedia();
});

const COMMON_HEAD = (n) => [
  'You are an AI video prompt engineer for the MiniMax H3 multi-scene video model.',
  `Your task is to convert the Japanese scenario into an exact ${n}-scene video production plan.`,
  '',
  'RULES:',
  '1. LANGUAGE:',
  '   - Visual descriptions, art style, lighting, camera actions MUST be in cinematic English.',
  '   - Spoken dialogue MUST be in Japanese inside quotation marks 「...」.',
];
const COMMON_MIDDLE = [
  '3. FACIAL CONSISTENCY & PROMPT BREVITY (CRITICAL):',
  '   - ALL facial identity, character appearance, and style rules MUST be placed ONLY in ===SHARED_PROMPT===.',
  '   - NEVER re-describe faces, hairstyles, or clothing inside individual scene prompts (===SCENE_N===).',
  '   - In individual scenes, refer to characters solely by their tag (e.g. <Picture 1>) or simple role without adding extra physical descriptions.',
  '   - Keep each scene prompt very concise (1-2 sentences) strictly covering current action, camera motion, and dialogue. This prevents prompt token bloat and ensures the AI model keeps the face strictly consistent across all scenes without drift.',
  '4. SCENES:',
  '   - Each scene prompt must be 1-2 compact sentences covering action, camera movement, and Japanese dialogue.',
];
const FORMAT = (shared) => [
  'OUTPUT FORMAT:',
  'Strictly output using the tags below. Do NOT output greetings, markdown backticks (```), or explanations.',
  '',
  '===SHARED_PROMPT===',
  shared,
  '',
  '===SCENE_1===',
  '[Scene 1 actions, camera motion in English, dialogue with (S1)/(S2) in Japanese]',
  '',
  '===SCENE_2===',
  '[Scene 2 continuing action in English, dialogue with (S1)/(S2) in Japanese]',
];
const SPEAKERS = '   - Use speaker tags before Japanese dialogue: (S1) 「...」, (S2) 「...」.';

test('system prompt: no picture, one picture, several pictures', () => {
  const none =
    [
      ...COMMON_HEAD(2),
      '2. CHARACTERS & VISUAL IDENTITY:',
      "   - Clearly define characters' facial features, hairstyle, age, and clothing in ===SHARED_PROMPT===.",
      '   - FACIAL CONSISTENCY: Explicitly include: "Strictly preserve identical facial identity, features, and hairstyle across all scenes."',
      '   - CRITICAL RULE: No reference pictures are provided. Under NO circumstances should you output any "<Picture ...>" tags (e.g. <Picture 1>, <Picture 2>). Strictly describe characters using descriptive English text only.',
      SPEAKERS,
      ...COMMON_MIDDLE,
      ...FORMAT(
        'Cinematic style, lighting, character appearance (concise facial features, hairstyle, clothing), strictly preserve identical face across all scenes, persistent speaker IDs ((S1), (S2)), mood, BGM.',
      ),
    ].join('\n') + '\n';
  assert.equal(vp.activePictureNumbers('昔々', emptyRefMedia().images).length, 0);
  assert.equal(vp.buildLongVideoSystemPrompt(2, [], ''), none);

  // No slot set, but the story names <Picture 2>: the one-picture rule, no assets line.
  const story = '美しい娘< picture2>と<PICTURE 2>、<Picture 0>';
  assert.deepEqual(vp.activePictureNumbers(story, emptyRefMedia().images), [2]);
  const one =
    [
      ...COMMON_HEAD(4),
      '2. CHARACTERS & PICTURES:',
      '   - Exactly one reference picture is provided: <Picture 2>.',
      '   - "人物1" (main character) corresponds to <Picture 2>.',
      '   - FACIAL CONSISTENCY: In ===SHARED_PROMPT===, explicitly include: "Use <Picture 2> for exact facial identity, features, and hairstyle. Preserves identical face across all scenes."',
      '   - CRITICAL RULE: Only use <Picture 2>. Under NO circumstances should you invent or output any other picture tags (such as <Picture 2> or higher).',
      SPEAKERS,
      ...COMMON_MIDDLE,
      ...FORMAT(
        'Cinematic style, lighting, use <Picture 2> for exact facial identity and features (preserves identical face across all scenes), character role/outfit, persistent speaker IDs ((S1), (S2)), mood, BGM.',
      ),
      '===SCENE_3===',
      '[Scene 3 continuing action in English, dialogue with (S1)/(S2) in Japanese]',
      '===SCENE_4===',
      '[Scene 4 continuing action in English, dialogue with (S1)/(S2) in Japanese]',
    ].join('\n') + '\n';
  assert.equal(vp.buildLongVideoSystemPrompt(4, [2], vp.loadedPictureList(emptyRefMedia().images)), one);

  // Pictures 1 and 3 loaded.
  const images = emptyRefMedia().images;
  images[0] = { name: 'girl.png' };
  images[2] = { name: '' };
  const pics = vp.activePictureNumbers('', images);
  assert.deepEqual(pics, [1, 3]);
  const faces =
    'use <Picture 1> for exact facial identity, use <Picture 3> for exact facial identity; preserves identical faces across all scenes.';
  const several =
    [
      ...COMMON_HEAD(3),
      '2. CHARACTERS & PICTURES:',
      '   - Reference pictures provided: <Picture 1>, <Picture 3>.',
      '   - Character mapping: "人物1" corresponds to <Picture 1>, "人物2" corresponds to <Picture 3>.',
      `   - FACIAL CONSISTENCY: In ===SHARED_PROMPT===, explicitly include: "${faces}"`,
      '   - CRITICAL RULE: Only use provided picture tags (<Picture 1>, <Picture 3>). Under NO circumstances should you invent or output any non-existent picture tags.',
      SPEAKERS,
      ...COMMON_MIDDLE,
      '5. REFERENCE ASSETS: Currently loaded reference pictures: <Picture 1> (girl.png), <Picture 3> (Image 3).',
      ...FORMAT(
        `Cinematic style, lighting, ${faces}, character roles/outfits, persistent speaker IDs ((S1), (S2)), mood, BGM.`,
      ),
      '===SCENE_3===',
      '[Scene 3 continuing action in English, dialogue with (S1)/(S2) in Japanese]',
    ].join('\n') + '\n';
  assert.equal(vp.buildLongVideoSystemPrompt(3, pics, vp.loadedPictureList(images)), several);
  const single = emptyRefMedia().images;
  single[4] = { name: 'a.png' };
  assert.match(
    vp.buildLongVideoSystemPrompt(2, [5], vp.loadedPictureList(single)),
    /\n5\. REFERENCE ASSETS: Currently loaded reference picture: <Picture 5> \(a\.png\)\.\nOUTPUT FORMAT:/,
  );

  assert.deepEqual(vp.buildLongVideoMessages('物語', 3, [], '')[1], {
    role: 'user',
    content: 'Scenario:\n物語\n\nGenerate the 3-scene plan now. Start immediately with ===SHARED_PROMPT===:',
  });
});

test('sanitizing picture tags', () => {
  const cases = [
    ['none allowed: parenthesised tag with the blank before it', 'A girl (<Picture 1>) smiles', [], 'A girl smiles'],
    ['none allowed: a pair joined by and goes whole', 'Use <Picture 1> and <Picture 2> for faces', [], 'Use for faces'],
    ['none allowed: pairs joined by / and ,', 'x <Picture 1>/<picture 2> y <Picture 3> , <Picture 4> z', [], 'x y z'],
    [
      'none allowed: comma runs and a dangling for',
      'use <Picture 1> for, identical faces,, mood',
      [],
      'use identical faces, mood',
    ],
    ['none allowed: ideographic space and line breaks', 'a\u3000<Picture 1>\n\nb\nc', [], 'a b\nc'],
    ['allowed 1 and 3', 'Use <Picture 1>, <Picture 2> and <PICTURE 3>.', [1, 3], 'Use <Picture 1>, and <PICTURE 3>.'],
    ['allowed keeps single line breaks', 'a\nb  c', [1], 'a\nb c'],
    ['empty', '', [], ''],
  ];
  for (const [name, text, allowed, want] of cases) assert.equal(vp.sanitizePictureTags(text, allowed), want, name);
  assert.equal(vp.sanitizePictureTags(null, []), null);
});

test('parsing the reply', () => {
  const fb = vp.fallbackScene;
  const cases = [
    ['standard', '===SHARED_PROMPT===\nS\n===SCENE_1===\nA\n===SCENE_2===\nB', 2, [], 'S', ['A', 'B']],
    [
      'marker variants',
      '```text\n=== SHARED PROMPT ===\nS\n=== Scene 1 ===\nA\n===scene_2===\nB\n```',
      2,
      [],
      'S',
      ['A', 'B'],
    ],
    [
      'run together, lower case',
      '===sharedprompt===S===SCENE2===B===shared_prompt===X',
      2,
      [],
      'S===SCENE2===B===shared_prompt===X',
      ['', 'B===shared_prompt===X'],
    ],
    ['no marker at all', 'just a story', 3, [], 'just a story', [fb(1), fb(2), fb(3)]],
    [
      'no scene 1: the shared prompt runs to the end',
      '===SHARED_PROMPT===\nS\n===SCENE_2===\nB',
      2,
      [],
      'S\n===SCENE_2===\nB',
      ['', 'B'],
    ],
    [
      'skipped scene 2: scene 1 runs on',
      '===SHARED_PROMPT===S===SCENE_1===A===SCENE_3===C',
      3,
      [],
      'S',
      ['A===SCENE_3===C', '', 'C'],
    ],
    [
      'text after the last scene stays in it',
      '===SHARED_PROMPT===S===SCENE_1===A===SCENE_2===B\n===SCENE_3===\nextra',
      2,
      [],
      'S',
      ['A', 'B\n===SCENE_3===\nextra'],
    ],
    [
      'tags sanitized',
      '===SHARED_PROMPT===<Picture 1> and <Picture 2>, calm===SCENE_1===<Picture 2> runs',
      1,
      [1],
      '<Picture 1> and , calm',
      ['runs'],
    ],
  ];
  for (const [name, reply, n, allowed, shared, scenes] of cases) {
    assert.deepEqual(
      vp.parseLongVideoLLMResponse(reply, n, allowed),
      { sharedPrompt: shared, scenePrompts: scenes },
      name,
    );
  }
  assert.equal(
    vp.stripReasoning('<think>\n===SCENE_1=== no\n</think>\n\n===SHARED_PROMPT===S'),
    '===SHARED_PROMPT===S',
  );
  assert.equal(vp.stripReasoning('answer <think>cut off'), 'answer');
});

test('face line and the plan the planner writes', () => {
  const faces = [
    [
      'Warm light.',
      [1, 3],
      'Use <Picture 1> and <Picture 3> for exact facial identity (preserves identical face across all scenes).\nWarm light.',
    ],
    ['Warm light.', [], 'Preserve identical facial identity and features across all scenes.\nWarm light.'],
    ['  Keep the SAME FACE.  ', [1], 'Keep the SAME FACE.'],
  ];
  for (const [shared, pics, want] of faces) assert.equal(vp.withFaceIdentityLine(shared, pics), want);

  const plan = {
    defaults: { steps: 20 },
    other: 1,
    prompt_prefix: ['old'],
    shots: [
      { id: 'a', prompt: ['x'], length: 100, steps: 8, seed: '42', extra: true },
      { id: 'b', length: 0, steps: 0, seed: '0' },
      { id: 'c', length: 50, seed: '' },
    ],
  };
  let seeds = 0;
  const out = vp.applyPlannerResult(plan, 'L1\nL2', ['one\n\n two', '', 'three', 'four', 'five'], () =>
    String(++seeds),
  );
  assert.deepEqual(out, {
    defaults: { steps: 20 },
    other: 1,
    prompt_prefix: ['L1', 'L2'],
    shots: [
      { prompt: ['one', ' two'], length: 100, steps: 8, seed: '42' },
      { prompt: [], length: 243, steps: 20, seed: '1' },
      { prompt: ['three'], length: 50, steps: 20, seed: '2' },
      { prompt: ['four'], length: 243, steps: 20, seed: '3' },
      { prompt: ['five'], length: 243, steps: 20, seed: '4' },
    ],
  });
  const seed = Number(vp.randomSeed());
  assert.ok(Number.isInteger(seed) && seed >= 0 && seed <= 999999999);
  assert.equal(vp.applyPlannerResult(plan, 'S', ['a']).shots.length, 1, 'shots beyond the count go');
});

const REPLY =
  '<think>\nplan it\n</think>\n===SHARED_PROMPT===\nWarm cinematic light, <Picture 1> keeps the same face.\n===SCENE_1===\n<Picture 1> opens the door. (S1) 「こんにちは」\n===SCENE_2===\nThey talk by the fire <Picture 4>.\n===SCENE_3===\nMorning comes.';
const planGraph = () => ({
  1: {
    class_type: 'MiniMaxH3ChainPlan',
    inputs: {
      plan_json: JSON.stringify({
        defaults: { steps: 20 },
        shots: [{ id: 's', prompt: ['old'], length: 81, steps: 9, seed: '5' }],
      }),
    },
  },
  2: { class_type: 'MiniMaxH3ReferenceToVideo', inputs: {}, _meta: { title: 'Reference Conditioning' } },
});

function openPanel(graph) {
  loadGraph(p, graph, 'movie');
  const section = p.byId('sync-ai-video-prompt-section');
  assert.ok(section, 'the panel is drawn for a long-video graph');
  return section;
}

async function press(story, scenes = '3') {
  p.byId('ai-video-user-prompt').value = story;
  p.byId('ai-video-scenes-count').value = scenes;
  const button = p.byId('btn-ai-video-generate');
  button.click();
  // One run: wait until the button is given back.
  for (let i = 0; i < 200 && (button.disabled || p.logs.length === 0); i++) await new Promise((r) => setTimeout(r, 5));
  return button;
}

test('a run writes the reply into the plan, directly or through the app command', async () => {
  const g = planGraph();
  const section = openPanel(g);
  const select = p.byId('ai-video-scenes-count');
  assert.equal(select.options.length, 98);
  assert.equal(select.value, '3');
  assert.equal(select.options[0].textContent, '2 シーン (約20秒)');
  assert.equal(section.nextElementSibling, p.byId('sync-ref-media-section'), 'right above the reference media');
  const story = p.byId('ai-video-user-prompt');
  assert.equal(story.placeholder.split('\n').length, 4);
  story.value = 'draft';
  p.byId('btn-clear-ai-video-prompt').click();
  assert.equal(story.value, '');
  assert.ok(p.logs.includes('AIプロンプト作成のシナリオ入力をクリアしました。'));
  p.studio.syncRefMedia.images[0] = { name: 'girl.png' };

  fetchHandler = (call) =>
    call.url === vp.LLAMA_CHAT_URL ? jsonResponse({ choices: [{ message: { content: REPLY } }] }) : jsonResponse({});
  const button = await press('娘が訪ねてくる');
  const direct = fetchCalls.find((c) => c.url === vp.LLAMA_CHAT_URL);
  const body = bodyOf(direct);
  assert.deepEqual(Object.keys(body), ['messages', 'temperature', 'max_tokens', 'chat_template_kwargs']);
  assert.equal(body.temperature, 0.4);
  assert.equal(body.max_tokens, 3072);
  assert.deepEqual(body.chat_template_kwargs, { enable_thinking: false });
  assert.equal(direct.init.headers['Content-Type'], 'application/json');
  assert.match(body.messages[0].content, /Exactly one reference picture is provided: <Picture 1>\./);
  const plan = JSON.parse(g[1].inputs.plan_json);
  assert.deepEqual(plan.prompt_prefix, ['Warm cinematic light, <Picture 1> keeps the same face.']);
  assert.deepEqual(
    plan.shots.map((s) => s.prompt),
    [['<Picture 1> opens the door. (S1) 「こんにちは」'], ['They talk by the fire .'], ['Morning comes.']],
  );
  assert.deepEqual([plan.shots[0].length, plan.shots[0].steps, plan.shots[0].seed], [81, 9, '5']);
  assert.equal(
    p.byId('scene-shared-prompt-textarea-1').value,
    'Warm cinematic light, <Picture 1> keeps the same face.',
  );
  assert.equal(p.document.querySelectorAll('#scene-prompts-list-1 .scene-card').length, 3);
  assert.ok(p.logs.includes('✨ AIによる長尺動画プロンプト（3シーン）の生成と反映が完了しました！'));
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, '✨プロンプトに反映する');

  // The server refuses: the app's command answers; a reply without a face word gets the face line.
  fetchHandler = (call) => (call.url === vp.LLAMA_CHAT_URL ? refused() : jsonResponse({}));
  const shell = fakeShell({ llm_chat: '===SHARED_PROMPT===\nSoft light.\n===SCENE_1===\nA\n===SCENE_2===\nB' });
  p.window.__SHELL__ = shell.shell;
  p.logs.length = 0;
  await press('話', '2');
  const chats = shell.calls.filter((c) => c.cmd === 'llm_chat');
  assert.equal(chats.length, 1);
  assert.equal(
    chats[0].args.messages[1].content,
    'Scenario:\n話\n\nGenerate the 2-scene plan now. Start immediately with ===SHARED_PROMPT===:',
  );
  const plan2 = JSON.parse(g[1].inputs.plan_json);
  assert.deepEqual(plan2.prompt_prefix, [
    'Use <Picture 1> for exact facial identity (preserves identical face across all scenes).',
    'Soft light.',
  ]);
  assert.deepEqual(
    plan2.shots.map((s) => s.prompt),
    [['A'], ['B']],
  );
  assert.deepEqual(p.alerts, []);

  // The program's server asks for a key the page does not hold: its refusal goes straight
  // to the app's command, which sends the key.
  const unauthorized = { error: { code: 401, message: 'Invalid API Key', type: 'authentication_error' } };
  fetchHandler = (call) => (call.url === vp.LLAMA_CHAT_URL ? jsonResponse(unauthorized, 401) : jsonResponse({}));
  const keyed = fakeShell({ llm_chat: '===SHARED_PROMPT===\nKeyed.\n===SCENE_1===\nC\n===SCENE_2===\nD' });
  p.window.__SHELL__ = keyed.shell;
  await press('話', '2');
  assert.deepEqual(
    keyed.calls.map((c) => c.cmd),
    ['get_llm_server_holder', 'llm_chat'],
  );
  assert.deepEqual(
    JSON.parse(g[1].inputs.plan_json).shots.map((s) => s.prompt),
    [['C'], ['D']],
  );
  assert.deepEqual(p.alerts, []);

  // Another user's program holds the server's port: the story goes only to the app's
  // command (which refuses it with the reason), never to that server.
  fetchCalls.length = 0;
  fetchHandler = (call) =>
    call.url === vp.LLAMA_CHAT_URL ? jsonResponse({ choices: [{ message: { content: REPLY } }] }) : jsonResponse({});
  const taken = 'LLM サーバーのポート 8089 は別のユーザーのプログラムが使用しているため、送信しませんでした。';
  const guarded = fakeShell({
    get_llm_server_holder: 'other',
    llm_chat: () => Promise.reject(new Error(taken)),
  });
  p.window.__SHELL__ = guarded.shell;
  p.logs.length = 0;
  await press('話', '2');
  assert.equal(fetchCalls.filter((c) => c.url === vp.LLAMA_CHAT_URL).length, 0);
  assert.deepEqual(
    guarded.calls.map((c) => c.cmd),
    ['get_llm_server_holder', 'llm_chat'],
  );
  assert.ok(
    p.logs.some((l) => l.includes(taken)) || p.alerts.some((a) => a.includes(taken)),
    JSON.stringify([p.logs, p.alerts]),
  );
  p.alerts.length = 0;
});

test('a run that fails, or whose graph was replaced, writes nothing', async () => {
  const g = planGraph();
  openPanel(g);
  const before = g[1].inputs.plan_json;

  // Switch off: alert, no request.
  p.window.localStorage.setItem('app_settings_use_llm', 'false');
  await press('話');
  assert.deepEqual(p.alerts, ['設定メニューで「LLMサポート」が有効になっていることを確認してください。']);
  assert.equal(fetchCalls.filter((c) => c.url === vp.LLAMA_CHAT_URL).length, 0);
  p.window.localStorage.clear();
  p.alerts.length = 0;

  // Empty story.
  p.byId('ai-video-user-prompt').value = '  ';
  p.byId('btn-ai-video-generate').click();
  assert.deepEqual(p.alerts, ['動画のストーリーやシナリオを日本語で入力してください。']);
  p.alerts.length = 0;

  // The real server's answer to a story that does not fit its 4096-token context.
  const overflow = {
    code: 400,
    message: 'request (6009 tokens) exceeds the available context size (4096 tokens), try increasing it',
    type: 'exceed_context_size_error',
    n_prompt_tokens: 6009,
    n_ctx: 4096,
  };
  const notAsked = () => fakeShell({ llm_chat: () => Promise.reject(new Error('the app command was asked')) });
  const cut = { choices: [{ finish_reason: 'length', message: { content: '===SHARED_PROMPT===\nSoft' } }] };
  assert.equal(
    vp.contextOverflowMessage(overflow),
    'ストーリーと指示がLLMのコンテキスト長に収まりませんでした（入力 6009 トークン / 上限 4096 トークン）。ストーリーを短くするか、シーン数を減らして再度お試しください。',
  );
  const cases = [
    ['outside the shell, server down', () => refused(), null, vp.NO_SERVER],
    [
      'the story overflows the context',
      () => jsonResponse({ error: overflow }, 400),
      notAsked(),
      vp.contextOverflowMessage(overflow),
    ],
    ['the reply was cut at its token limit', () => jsonResponse(cut), notAsked(), vp.REPLY_CUT],
    ['bad status, the command answers nothing', () => jsonResponse({}, 500), fakeShell({ llm_chat: '' }), vp.NO_REPLY],
    [
      'the command fails with its own text',
      () => jsonResponse({ choices: [] }),
      fakeShell({ llm_chat: () => Promise.reject(new Error('LLM サーバーに接続できません')) }),
      'LLM サーバーに接続できません',
    ],
  ];
  for (const [name, direct, shell, message] of cases) {
    fetchHandler = (call) => (call.url === vp.LLAMA_CHAT_URL ? direct() : jsonResponse({}));
    if (shell) p.window.__SHELL__ = shell.shell;
    else delete p.window.__SHELL__;
    p.logs.length = 0;
    await press('話');
    assert.deepEqual(p.alerts, [`プロンプト生成に失敗しました: ${message}`], name);
    assert.ok(p.logs.includes(`❌ AI動画プロンプト生成エラー: ${message}`), name);
    assert.equal(g[1].inputs.plan_json, before, name);
    p.alerts.length = 0;
  }

  // Another graph loaded while the model was thinking: nothing is written anywhere.
  let answer;
  fetchHandler = (call) =>
    call.url === vp.LLAMA_CHAT_URL
      ? new Promise((r) => {
          answer = r;
        })
      : jsonResponse({});
  p.byId('ai-video-user-prompt').value = '話';
  p.byId('btn-ai-video-generate').click();
  await new Promise((r) => setTimeout(r, 10));
  const other = planGraph();
  const otherBefore = other[1].inputs.plan_json;
  loadGraph(p, other, 'movie');
  answer(jsonResponse({ choices: [{ message: { content: REPLY } }] }));
  for (let i = 0; i < 200 && p.alerts.length === 0; i++) await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(p.alerts, [`プロンプト生成に失敗しました: ${vp.GRAPH_CHANGED}`]);
  assert.equal(g[1].inputs.plan_json, before);
  assert.equal(other[1].inputs.plan_json, otherBefore);
});
