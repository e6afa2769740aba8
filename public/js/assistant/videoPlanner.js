// The AI video prompt panel of long-video graphs: a story in Japanese becomes
// a shared prompt and one short prompt per scene, written into the plan.
import { studioState } from '../studio/state.js';
import { findPlanJsonNode, findScenePromptEditorNode } from '../studio/graph.js';
import { parsePlan, stringifyPlan, textToLines, DEFAULT_SCENE_LENGTH, DEFAULT_SCENE_STEPS } from '../studio/plan.js';
import { renderScenePromptsEditorUI } from '../studio/scenePrompts.js';
import { errorMessage, fetchJsonWithTimeout, getShellInvoke, logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { getUseLLMSetting } from '../core/settings.js';
import { saveWorkflowToLocal } from '../studio/stateFileUi.js';

export const LLAMA_CHAT_URL = 'http://127.0.0.1:8089/v1/chat/completions';
export const DIRECT_TIMEOUT_MS = 300000;
export const MIN_SCENES = 2;
export const MAX_SCENES = 99;
export const DEFAULT_SCENES = 3;

export const PARSE_FAILED = 'プロンプトの生成結果をパースできませんでした。再度お試しください。';
export const NO_PLAN_NODE = 'ワークフロー内に plan_json を持つノードが見つかりません。';
export const NO_REPLY = 'LLMから有効な応答を受信できませんでした。';
export const NO_SERVER =
  'LLMサーバーとの通信に失敗しました。ブラウザで直接開いているため、デスクトップアプリのコマンドも利用できません。';
export const REPLY_CUT =
  'LLMの応答が最大トークン数に達して途中で切れました。シーン数を減らすか、ストーリーを短くして再度お試しください。';
export const GRAPH_CHANGED =
  '生成中に別のワークフローが読み込まれたため、結果を反映しませんでした。元のワークフローで再度お試しください。';

const TAG_IN_STORY = /<Picture\s*(\d+)>/gi;

// The server's answer to a request that does not fit its context.
export function contextOverflowMessage(error) {
  const counts =
    Number.isInteger(error.n_prompt_tokens) && Number.isInteger(error.n_ctx)
      ? `（入力 ${error.n_prompt_tokens} トークン / 上限 ${error.n_ctx} トークン）`
      : '';
  return `ストーリーと指示がLLMのコンテキスト長に収まりませんでした${counts}。ストーリーを短くするか、シーン数を減らして再度お試しください。`;
}

// Picture numbers (1-based, ascending) that the plan may name: every slot
// holding a file and every tag written in the story.
export function activePictureNumbers(story, images) {
  const set = new Set();
  (Array.isArray(images) ? images : []).forEach((f, i) => {
    if (f) set.add(i + 1);
  });
  for (const m of String(story ?? '').matchAll(TAG_IN_STORY)) {
    const n = Number(m[1]);
    if (n !== 0) set.add(n);
  }
  return [...set].sort((a, b) => a - b);
}

export function loadedPictureList(images) {
  const out = [];
  (Array.isArray(images) ? images : []).forEach((f, i) => {
    if (f) out.push(`<Picture ${i + 1}> (${(f && f.name) || `Image ${i + 1}`})`);
  });
  return out.join(', ');
}

const tag = (n) => `<Picture ${n}>`;

function pictureRules(pictures) {
  const speakers = '   - Use speaker tags before Japanese dialogue: (S1) 「...」, (S2) 「...」.';
  if (pictures.length === 0) {
    return {
      rule: [
        '2. CHARACTERS & VISUAL IDENTITY:',
        "   - Clearly define characters' facial features, hairstyle, age, and clothing in ===SHARED_PROMPT===.",
        '   - FACIAL CONSISTENCY: Explicitly include: "Strictly preserve identical facial identity, features, and hairstyle across all scenes."',
        '   - CRITICAL RULE: No reference pictures are provided. Under NO circumstances should you output any "<Picture ...>" tags (e.g. <Picture 1>, <Picture 2>). Strictly describe characters using descriptive English text only.',
        speakers,
      ],
      shared:
        'Cinematic style, lighting, character appearance (concise facial features, hairstyle, clothing), strictly preserve identical face across all scenes, persistent speaker IDs ((S1), (S2)), mood, BGM.',
    };
  }
  if (pictures.length === 1) {
    const p = tag(pictures[0]);
    return {
      rule: [
        '2. CHARACTERS & PICTURES:',
        `   - Exactly one reference picture is provided: ${p}.`,
        `   - "人物1" (main character) corresponds to ${p}.`,
        `   - FACIAL CONSISTENCY: In ===SHARED_PROMPT===, explicitly include: "Use ${p} for exact facial identity, features, and hairstyle. Preserves identical face across all scenes."`,
        `   - CRITICAL RULE: Only use ${p}. Under NO circumstances should you invent or output any other picture tags (such as <Picture 2> or higher).`,
        speakers,
      ],
      shared: `Cinematic style, lighting, use ${p} for exact facial identity and features (preserves identical face across all scenes), character role/outfit, persistent speaker IDs ((S1), (S2)), mood, BGM.`,
    };
  }
  const tags = pictures.map(tag).join(', ');
  const mapping = pictures.map((n, k) => `"人物${k + 1}" corresponds to ${tag(n)}`).join(', ');
  const faces =
    pictures.map((n) => `use ${tag(n)} for exact facial identity`).join(', ') +
    '; preserves identical faces across all scenes.';
  return {
    rule: [
      '2. CHARACTERS & PICTURES:',
      `   - Reference pictures provided: ${tags}.`,
      `   - Character mapping: ${mapping}.`,
      `   - FACIAL CONSISTENCY: In ===SHARED_PROMPT===, explicitly include: "${faces}"`,
      `   - CRITICAL RULE: Only use provided picture tags (${tags}). Under NO circumstances should you invent or output any non-existent picture tags.`,
      speakers,
    ],
    shared: `Cinematic style, lighting, ${faces}, character roles/outfits, persistent speaker IDs ((S1), (S2)), mood, BGM.`,
  };
}

// The system prompt for count scenes; loadedList is empty when no slot holds a file.
export function buildLongVideoSystemPrompt(count, pictures, loadedList) {
  const { rule, shared } = pictureRules(pictures);
  const lines = [
    'You are an AI video prompt engineer for the MiniMax H3 multi-scene video model.',
    `Your task is to convert the Japanese scenario into an exact ${count}-scene video production plan.`,
    '',
    'RULES:',
    '1. LANGUAGE:',
    '   - Visual descriptions, art style, lighting, camera actions MUST be in cinematic English.',
    '   - Spoken dialogue MUST be in Japanese inside quotation marks 「...」.',
    ...rule,
    '3. FACIAL CONSISTENCY & PROMPT BREVITY (CRITICAL):',
    '   - ALL facial identity, character appearance, and style rules MUST be placed ONLY in ===SHARED_PROMPT===.',
    '   - NEVER re-describe faces, hairstyles, or clothing inside individual scene prompts (===SCENE_N===).',
    '   - In individual scenes, refer to characters solely by their tag (e.g. <Picture 1>) or simple role without adding extra physical descriptions.',
    '   - Keep each scene prompt very concise (1-2 sentences) strictly covering current action, camera motion, and dialogue. This prevents prompt token bloat and ensures the AI model keeps the face strictly consistent across all scenes without drift.',
    '4. SCENES:',
    '   - Each scene prompt must be 1-2 compact sentences covering action, camera movement, and Japanese dialogue.',
  ];
  if (loadedList) {
    const noun = pictures.length > 1 ? 'pictures' : 'picture';
    lines.push(`5. REFERENCE ASSETS: Currently loaded reference ${noun}: ${loadedList}.`);
  }
  lines.push(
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
  );
  for (let k = 3; k <= count; k++) {
    lines.push(`===SCENE_${k}===`, `[Scene ${k} continuing action in English, dialogue with (S1)/(S2) in Japanese]`);
  }
  return lines.join('\n') + '\n';
}

export function buildLongVideoMessages(story, count, pictures, loadedList) {
  return [
    { role: 'system', content: buildLongVideoSystemPrompt(count, pictures, loadedList) },
    {
      role: 'user',
      content: `Scenario:\n${story}\n\nGenerate the ${count}-scene plan now. Start immediately with ===SHARED_PROMPT===:`,
    },
  ];
}

// A reasoning block (or one left open at the end) is no part of the answer.
export function stripReasoning(text) {
  let s = String(text);
  for (;;) {
    const open = s.indexOf('<think>');
    if (open < 0) break;
    const close = s.indexOf('</think>', open);
    if (close < 0) {
      s = s.slice(0, open);
      break;
    }
    s = s.slice(0, open) + s.slice(close + '</think>'.length);
  }
  return s.trim();
}

// White space as Unicode has it (line breaks and U+3000 included).
const WS = '\\p{White_Space}';
const PIC = `<Picture${WS}*\\d+>`;
const runOfSpace = new RegExp(`${WS}{2,}`, 'gu');

export function sanitizePictureTags(text, allowed) {
  if (typeof text !== 'string' || text === '') return text;
  let s = text;
  const keep = Array.isArray(allowed) ? allowed : [];
  if (keep.length === 0) {
    s = s.replace(new RegExp(`${WS}*\\(${WS}*${PIC}${WS}*\\)`, 'giu'), '');
    s = s.replace(new RegExp(`${PIC}${WS}*(?:/|and|,)${WS}*${PIC}`, 'giu'), '');
    s = s.replace(new RegExp(`${WS}*${PIC}`, 'giu'), '');
    s = s.replace(new RegExp(`${WS}*,${WS}*,`, 'gu'), ',');
    s = s.replace(new RegExp(`\\bfor${WS}*,${WS}*`, 'giu'), '');
  } else {
    s = s.replace(new RegExp(`<Picture${WS}*(\\d+)>`, 'giu'), (m, d) => (keep.includes(Number(d)) ? m : ''));
  }
  return s.replace(runOfSpace, ' ').trim();
}

const sharedMarker = () => new RegExp(`===${WS}*SHARED[ _]?PROMPT${WS}*===`, 'iu');
const sceneMarker = (k) => new RegExp(`===${WS}*SCENE[ _]?${k}${WS}*===`, 'iu');

function afterMarker(text, re, from = 0) {
  const m = re.exec(text.slice(from));
  return m ? { start: from + m.index, end: from + m.index + m[0].length } : null;
}

export const fallbackScene = (k) => `Scene ${k}: continuing action and Japanese dialogue based on scenario.`;

export function parseLongVideoLLMResponse(reply, count, allowed) {
  const cleaned = String(reply ?? '')
    .replace(/```[A-Za-z]*\n?/g, '')
    .replace(/```/g, '')
    .trim();
  let shared = '';
  const sm = afterMarker(cleaned, sharedMarker());
  if (sm) {
    const next = afterMarker(cleaned, sceneMarker(1), sm.end);
    shared = sanitizePictureTags(cleaned.slice(sm.end, next ? next.start : cleaned.length).trim(), allowed);
  }
  const scenes = [];
  for (let k = 1; k <= count; k++) {
    const m = afterMarker(cleaned, sceneMarker(k));
    if (!m) {
      scenes.push('');
      continue;
    }
    const next = k < count ? afterMarker(cleaned, sceneMarker(k + 1), m.end) : null;
    scenes.push(sanitizePictureTags(cleaned.slice(m.end, next ? next.start : cleaned.length).trim(), allowed));
  }
  if (!shared && scenes.every((s) => !s)) {
    return {
      sharedPrompt: sanitizePictureTags(cleaned, allowed),
      scenePrompts: scenes.map((_, i) => fallbackScene(i + 1)),
    };
  }
  return { sharedPrompt: shared, scenePrompts: scenes };
}

const FACE_WORDS = ['facial', 'identical face', 'same face', 'face identity'];

// The shared prompt with the face-identity line in front unless it speaks of faces already.
export function withFaceIdentityLine(shared, pictures) {
  const text = String(shared ?? '').trim();
  const low = text.toLowerCase();
  if (FACE_WORDS.some((w) => low.includes(w))) return text;
  const line = pictures.length
    ? `Use ${pictures.map(tag).join(' and ')} for exact facial identity (preserves identical face across all scenes).`
    : 'Preserve identical facial identity and features across all scenes.';
  return `${line}\n${text}`.trim();
}

const nonZero = (v) => v !== undefined && v !== null && v !== 0 && v !== '' && v !== '0';
export const randomSeed = () => String(Math.floor(Math.random() * 1000000000));

// The plan with the planner's shared prompt and exactly count new shots.
export function applyPlannerResult(plan, shared, scenePrompts, seed = randomSeed) {
  const old = Array.isArray(plan.shots) ? plan.shots : [];
  const shots = scenePrompts.map((text, i) => {
    const prev = old[i] && typeof old[i] === 'object' ? old[i] : {};
    return {
      prompt: textToLines(String(text ?? '')).filter((l) => l.trim() !== ''),
      length: nonZero(prev.length) ? prev.length : DEFAULT_SCENE_LENGTH,
      steps: nonZero(prev.steps) ? prev.steps : DEFAULT_SCENE_STEPS,
      seed: nonZero(prev.seed) ? prev.seed : seed(),
    };
  });
  return { ...plan, prompt_prefix: textToLines(shared), shots };
}

// { reply } with the answer's text, { failure } with a message for the user when the
// server said the request cannot work (the app's command would meet the same), or
// nothing when the app's command should be tried instead.
async function askServerDirectly(messages) {
  // Inside the program the story goes only to a server of ours: when another user's program
  // holds the port, the app's command is asked, which says so.
  const shellInvoke = getShellInvoke();
  if (shellInvoke) {
    const holder = await Promise.resolve()
      .then(() => shellInvoke('get_llm_server_holder'))
      .catch(() => null);
    if (holder === 'other') return {};
  }
  try {
    const { res, data } = await fetchJsonWithTimeout(
      LLAMA_CHAT_URL,
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          messages,
          temperature: 0.4,
          max_tokens: 3072,
          chat_template_kwargs: { enable_thinking: false },
        }),
      },
      DIRECT_TIMEOUT_MS,
    );
    const error = data && typeof data.error === 'object' && data.error;
    if (!res.ok) {
      if (error && error.type === 'exceed_context_size_error') return { failure: contextOverflowMessage(error) };
      return {};
    }
    if (!data) {
      console.warn('[AI動画プロンプト生成] unreadable answer from the LLM server');
      return {};
    }
    const choice = data.choices && data.choices[0];
    if (choice && choice.finish_reason === 'length') return { failure: REPLY_CUT };
    const content = choice && choice.message && choice.message.content;
    return typeof content === 'string' && content !== '' ? { reply: content } : {};
  } catch (err) {
    console.warn('[AI動画プロンプト生成] direct request failed, trying the app command:', err);
    return {};
  }
}

export async function generateLongVideoPromptsWithLLM(story, count) {
  const images = studioState.syncRefMedia && studioState.syncRefMedia.images;
  const pictures = activePictureNumbers(story, images);
  const messages = buildLongVideoMessages(story, count, pictures, loadedPictureList(images));
  const direct = await askServerDirectly(messages);
  if (direct.failure) throw new Error(direct.failure);
  let reply = direct.reply ?? null;
  if (reply === null) {
    const shellInvoke = getShellInvoke();
    if (!shellInvoke) throw new Error(NO_SERVER);
    reply = await shellInvoke('llm_chat', { messages });
  }
  if (typeof reply !== 'string' || reply === '') throw new Error(NO_REPLY);
  const parsed = parseLongVideoLLMResponse(stripReasoning(reply), count, pictures);
  return { ...parsed, activePictures: pictures };
}

function setBusy(button) {
  const before = {
    children: [...button.childNodes].map((c) => c.cloneNode(true)),
    style: button.getAttribute('style'),
  };
  button.disabled = true;
  button.style.opacity = '0.6';
  button.style.cursor = 'wait';
  const spin = document.createElement('span');
  spin.className = 'spinner-sm';
  button.replaceChildren(spin, ' プロンプトに反映中...');
  return () => {
    button.disabled = false;
    if (before.style === null) button.removeAttribute('style');
    else button.setAttribute('style', before.style);
    button.replaceChildren(...before.children);
  };
}

export async function handleGenerateLongVideoPrompts(story, count, button) {
  if (!getUseLLMSetting()) {
    alert('設定メニューで「LLMサポート」が有効になっていることを確認してください。');
    return;
  }
  const restore = button ? setBusy(button) : () => {};
  logToConsole(`[AI動画プロンプト生成] シーン数: ${count}、シナリオ送信中...`);
  // The reply belongs to the graph on screen when the button was pressed.
  const graph = studioState.loadedSyncWorkflow;
  try {
    const result = await generateLongVideoPromptsWithLLM(story, count);
    if (!result.sharedPrompt || result.scenePrompts.length === 0) throw new Error(PARSE_FAILED);
    if (studioState.loadedSyncWorkflow !== graph) throw new Error(GRAPH_CHANGED);
    const found = findPlanJsonNode(graph);
    if (!found) throw new Error(NO_PLAN_NODE);
    const [planId, planNode] = found;
    const shared = withFaceIdentityLine(result.sharedPrompt, result.activePictures);
    const plan = applyPlannerResult(parsePlan(planNode.inputs.plan_json), shared, result.scenePrompts);
    planNode.inputs.plan_json = stringifyPlan(plan);
    const area = document.getElementById('sync-prompts-container');
    renderScenePromptsEditorUI(planId, planNode, area, findScenePromptEditorNode(graph));
    const box = document.getElementById(`scene-shared-prompt-textarea-${planId}`);
    if (box) box.value = shared;
    saveWorkflowToLocal();
    logToConsole(`✨ AIによる長尺動画プロンプト（${count}シーン）の生成と反映が完了しました！`);
  } catch (err) {
    const message = errorMessage(err);
    console.error('[AI動画プロンプト生成エラー]', err);
    logToConsole(`❌ AI動画プロンプト生成エラー: ${message}`);
    alert(`プロンプト生成に失敗しました: ${message}`);
  } finally {
    restore();
  }
}

const PLACEHOLDER = [
  '映画的なスタイルで、暖かみのある照明と穏やかな日本アニメーション：',
  'むかしむかし、あるところに、おじいさん と おばあさん が暮らしていました。',
  'ある日、家の戸を開けると、美しい娘<Picture 1>が立っていました。',
  '美しい娘：「道に迷ってしまいました。今夜、泊めていただけませんか？」',
].join('\n');

function make(tagName, props = {}, children = []) {
  const e = document.createElement(tagName);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'text') e.textContent = v;
    else if (k === 'className') e.className = v;
    else e[k] = v;
  }
  e.append(...children);
  return e;
}

export function sceneCountFrom(select) {
  const n = parseInt(select ? select.value : '', 10);
  if (!Number.isFinite(n)) return DEFAULT_SCENES;
  return Math.min(MAX_SCENES, Math.max(MIN_SCENES, n));
}

export function renderAiVideoPromptSection(parentEl, refSectionEl) {
  document.getElementById('sync-ai-video-prompt-section')?.remove();
  const section = make('div', { id: 'sync-ai-video-prompt-section', className: 'ai-video-prompt-section' });
  const select = make('select', { id: 'ai-video-scenes-count', className: 'select-input' });
  for (let n = MIN_SCENES; n <= MAX_SCENES; n++) {
    const opt = make('option', { value: String(n), text: `${n} シーン (約${10 * n}秒)` });
    if (n === DEFAULT_SCENES) opt.selected = true;
    select.append(opt);
  }
  const clearBtn = make('button', {
    type: 'button',
    id: 'btn-clear-ai-video-prompt',
    className: 'btn-clear-media',
    text: '🗑️',
    title: 'シナリオ入力をクリア',
  });
  const story = make('textarea', { id: 'ai-video-user-prompt', rows: 4, placeholder: PLACEHOLDER });
  const generate = make(
    'button',
    { type: 'button', id: 'btn-ai-video-generate', className: 'btn success ai-video-generate-btn' },
    [
      make('span', { className: 'btn-icon', text: '✨' }),
      make('span', { className: 'btn-label', text: 'プロンプトに反映する' }),
    ],
  );
  const box = make('div', { className: 'ai-video-story-box' }, [
    make('div', { className: 'ai-video-story-title', text: '📝 シナリオ・ストーリー入力' }),
    make('div', { className: 'ai-video-story-row' }, [
      make('label', { htmlFor: select.id, text: 'シーン数(動画長):' }),
      select,
      clearBtn,
    ]),
    story,
  ]);
  section.append(
    make('h3', { className: 'section-heading', text: '🎬 AIプロンプト作成' }),
    make('div', {
      className: 'ai-video-hint',
      text: '💡 作りたい動画のあらすじを日本語で入力してください。AIが、指定シーン数の動画を生成するプロンプトを考案し、プロンプト指示欄に一括入力します。',
    }),
    box,
    generate,
  );
  clearBtn.addEventListener('click', () => {
    story.value = '';
    story.focus();
    logToConsole('AIプロンプト作成のシナリオ入力をクリアしました。');
  });
  generate.addEventListener('click', () => {
    const text = story.value.trim();
    if (!text) {
      alert('動画のストーリーやシナリオを日本語で入力してください。');
      story.focus();
      return;
    }
    handleGenerateLongVideoPrompts(text, sceneCountFrom(select), generate);
  });
  if (refSectionEl && refSectionEl.parentNode) refSectionEl.parentNode.insertBefore(section, refSectionEl);
  else parentEl?.append(section);
}
