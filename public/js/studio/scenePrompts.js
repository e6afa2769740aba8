// Scene Prompts editor: the shared prompt and one card per scene of a plan node.
import { studioState } from './state.js';
import {
  parsePlan,
  stringifyPlan,
  linesToText,
  textToLines,
  sharedPromptOf,
  extractPromptFromPlanJson,
  newScene,
  cutTime,
} from './plan.js';
import { el, show, hide, errorMessage } from './dom.js';
import { wizard } from './assistantBridge.js';
import { logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { getUseLLMSetting } from '../core/settings.js';
import { EVENTS, emit } from '../core/events.js';

function llmButton(props, useLLM) {
  const b = el('button', { type: 'button', ...props });
  if (!useLLM) b.style.display = 'none';
  return b;
}

// The editor's own state: the plan being edited and how to store and redraw it.
function startEditor(planId, planNode, container, sceneEditorEntry) {
  const plan = parsePlan(planNode.inputs.plan_json);
  if (!Array.isArray(plan.shots)) plan.shots = [];
  const ed = { planId, planNode, container, sceneEditorEntry, plan, useLLM: getUseLLMSetting() };
  ed.writeBack = () => {
    planNode.inputs.plan_json = stringifyPlan(plan);
    studioState.syncPromptsData[planId] = extractPromptFromPlanJson(planNode.inputs.plan_json);
  };
  ed.rebuild = () => renderScenePromptsEditorUI(planId, planNode, container, sceneEditorEntry);
  return ed;
}

// Redrawn in place when the editor is already on the page.
function editorGroup(ed) {
  let group = document.getElementById(`scene-prompts-group-${ed.planId}`);
  if (group) group.replaceChildren();
  else {
    group = el('div', { id: `scene-prompts-group-${ed.planId}`, className: 'scene-prompts-wrapper form-group' });
    ed.container.append(group);
  }
  return group;
}

function buildEditorHeader(ed) {
  const entry = ed.sceneEditorEntry;
  const editorTitle = entry && entry[1] && entry[1]._meta ? entry[1]._meta.title : '';
  const title = editorTitle && editorTitle !== 'Scene Prompts' ? editorTitle : 'シーンプロンプト';
  const addBtn = el('button', {
    type: 'button',
    id: 'btn-add-scene-main',
    className: 'btn secondary sm',
    text: '➕ シーン追加',
  });
  addBtn.addEventListener('click', () => addScene(ed));
  return el('div', { className: 'scene-prompts-header' }, [
    el('span', { className: 'scene-prompts-title', text: `🎬 ${title}` }),
    el('span', { className: 'scene-prompts-badge', text: `${ed.plan.shots.length} シーン` }),
    el('div', {
      className: 'scene-prompts-note',
      text: '💡 各シーン（カット）のプロンプトを個別に編集・英訳できます。「➕ シーン追加」でカット数を自由に追加・調整できます。',
    }),
    addBtn,
  ]);
}

function wireSharedLLM(ed, shared, btn, fnName, running, done, errWord) {
  btn.addEventListener('click', async () => {
    const text = shared.value.trim();
    if (!text) return;
    btn.disabled = true;
    btn.textContent = running;
    try {
      const result = await hooks[fnName](text);
      if (result) {
        shared.value = result;
        ed.plan.prompt_prefix = textToLines(result);
        ed.writeBack();
      }
    } catch (err) {
      logToConsole(`共通プロンプト${errWord}エラー: ${errorMessage(err)}`);
    } finally {
      btn.disabled = false;
      btn.textContent = done;
    }
  });
}

function buildSharedPromptCard(ed) {
  const { planId, plan, useLLM } = ed;
  const shared = el('textarea', {
    id: `scene-shared-prompt-textarea-${planId}`,
    rows: 3,
    placeholder: '全シーン共通の指示（キャラクターの外見、全体の舞台設定、照明、BGM・音響ルールなど）...',
  });
  shared.value = sharedPromptOf(plan);
  const tShared = llmButton(
    {
      id: `btn-translate-shared-${planId}`,
      className: 'btn-clear-media',
      text: '🇺🇸 英訳',
      title: '共通プロンプトを英語に翻訳',
    },
    useLLM,
  );
  const mShared = llmButton(
    {
      id: `btn-magic-shared-${planId}`,
      className: 'btn-clear-media',
      text: '✨ 英訳＆改善',
      title: '共通プロンプトを英訳＆改善',
    },
    useLLM,
  );
  const cShared = el('button', {
    type: 'button',
    id: `btn-clear-shared-${planId}`,
    className: 'btn-clear-media',
    text: '🗑️',
    title: '共通プロンプトをクリア',
  });
  shared.addEventListener('input', () => {
    plan.prompt_prefix = textToLines(shared.value);
    ed.writeBack();
  });
  cShared.addEventListener('click', () => {
    shared.value = '';
    delete plan.prompt_prefix;
    ed.writeBack();
  });
  wireSharedLLM(ed, shared, tShared, 'translatePromptWithLLM', '翻訳中...', '🇺🇸 英訳', '翻訳');
  wireSharedLLM(ed, shared, mShared, 'enhancePromptWithLLM', '改善中...', '✨ 英訳＆改善', '改善');
  return el('div', { className: 'shared-prompt-card' }, [
    el('div', { className: 'scene-card-header' }, [
      el('span', { text: '🌐 全シーン共通プロンプト (Shared Prompt)' }),
      el('div', { className: 'scene-card-actions' }, [tShared, mShared, cShared]),
    ]),
    el('div', {
      className: 'scene-prompts-note',
      text: '💡 全シーン共通のテーマ（主役・舞台設定・BGM）や参照素材（<Picture 1>など）の共通指示を入力します。全シーンの先頭に自動で連結されます。',
    }),
    shared,
  ]);
}

// A scene's text is also the action of the wizard's cut of the same index.
function syncSceneToWizard(i, text) {
  const w = wizard();
  if (Array.isArray(w.timestamps) && w.timestamps[i]) {
    w.timestamps[i].action = text;
    emit(EVENTS.wizardDataChanged);
    const field = document.querySelector(`.wiz-ts-action[data-idx="${i}"]`);
    if (field && field.value !== text) field.value = text;
  }
  emit(EVENTS.promptsEdited);
}

function wireSceneLLM(card, btn, fnName, running, okHead, failHead, alertEmpty) {
  const { ta, uBtn, n } = card;
  btn.addEventListener('click', async () => {
    const text = ta.value.trim();
    if (!text) {
      if (alertEmpty) alert('プロンプトを入力してください。');
      return;
    }
    const before = btn.textContent;
    btn.disabled = true;
    btn.textContent = running;
    try {
      const result = await hooks[fnName](text);
      if (result && result !== text) {
        card.remembered = ta.value;
        show(uBtn);
        ta.value = result;
        card.typed();
        logToConsole(`[シーン${n} ${okHead}\n  "${text}" → "${result}"`);
      }
    } catch (err) {
      logToConsole(`[シーン${n} ${failHead}] ${errorMessage(err)}`);
    } finally {
      btn.disabled = false;
      btn.textContent = before;
    }
  });
}

function buildSceneCard(ed, shot, i) {
  const { plan, useLLM } = ed;
  const n = i + 1;
  const ds = { sceneIdx: String(i) };
  const ta = el('textarea', {
    className: 'scene-prompt-textarea',
    dataset: ds,
    rows: 4,
    placeholder: `シーン${n} のプロンプト（主な出来事・カメラワーク・セリフ）を入力...`,
  });
  ta.value = linesToText(shot && shot.prompt);
  const tBtn = llmButton(
    { className: 'btn-clear-media btn-translate-scene', dataset: ds, text: '🇺🇸 英訳', title: '英語に翻訳' },
    useLLM,
  );
  const mBtn = llmButton(
    { className: 'btn-clear-media btn-magic-scene', dataset: ds, text: '✨ 英訳＆改善', title: '英訳＆改善' },
    useLLM,
  );
  const uBtn = el('button', {
    type: 'button',
    className: 'btn-clear-media btn-undo-scene hidden',
    dataset: ds,
    text: '↩️',
    title: '元に戻す',
  });
  const cBtn = el('button', {
    type: 'button',
    className: 'btn-clear-media btn-clear-scene',
    dataset: ds,
    text: '🗑️',
    title: 'このシーンのプロンプトをクリア',
  });
  const actions = [tBtn, mBtn, uBtn, cBtn];
  if (plan.shots.length > 1) {
    const dBtn = el('button', {
      type: 'button',
      className: 'btn-clear-media btn-delete-scene',
      dataset: ds,
      text: '❌ 削除',
      title: 'このシーンを削除',
    });
    dBtn.addEventListener('click', () => deleteScene(ed, i));
    actions.push(dBtn);
  }

  const card = { ta, uBtn, n, remembered: null, typed: () => ta.dispatchEvent(new Event('input', { bubbles: true })) };
  ta.addEventListener('input', () => {
    if (plan.shots[i]) {
      plan.shots[i] = { ...plan.shots[i], prompt: textToLines(ta.value) };
      ed.writeBack();
    }
    syncSceneToWizard(i, ta.value);
  });
  cBtn.addEventListener('click', () => {
    ta.value = '';
    card.typed();
  });
  uBtn.addEventListener('click', () => {
    if (card.remembered === null) return;
    ta.value = card.remembered;
    card.typed();
    hide(uBtn);
  });
  wireSceneLLM(
    card,
    tBtn,
    'translatePromptWithLLM',
    '⏳ 翻訳中...',
    '翻訳完了] 英語に翻訳しました:',
    '翻訳失敗',
    false,
  );
  wireSceneLLM(
    card,
    mBtn,
    'enhancePromptWithLLM',
    '✨ 改善中...',
    '改善完了] プロンプトを改善しました:',
    '改善失敗',
    true,
  );
  return el('div', { className: 'scene-card', 'data-scene-idx': String(i) }, [
    el('div', { className: 'scene-card-header' }, [
      el('span', { text: `🎬 シーン${n}` }),
      el('div', { className: 'scene-card-actions' }, actions),
    ]),
    ta,
  ]);
}

function deleteScene(ed, i) {
  const { plan } = ed;
  if (plan.shots.length <= 1) return;
  plan.shots.splice(i, 1);
  ed.writeBack();
  const w = wizard();
  if (Array.isArray(w.timestamps) && w.timestamps.length > i) {
    w.timestamps.splice(i, 1);
    emit(EVENTS.wizardDataChanged);
  }
  ed.rebuild();
  hooks.renderPromptWizardUI();
  logToConsole(`シーン${i + 1} を削除しました（現在のシーン数: ${plan.shots.length}）。`);
}

function addScene(ed) {
  const { plan } = ed;
  const k = plan.shots.length;
  plan.shots.push(newScene(k));
  ed.writeBack();
  const w = wizard();
  if (!Array.isArray(w.timestamps)) w.timestamps = [];
  w.timestamps.push({ time: cutTime(k), action: '', camera: '', sound: '' });
  emit(EVENTS.wizardDataChanged);
  ed.rebuild();
  hooks.renderPromptWizardUI();
  logToConsole(`シーン${k + 1} を追加しました（カット数: ${k + 1}）。`);
}

export function renderScenePromptsEditorUI(planId, planNode, container, sceneEditorEntry) {
  if (!container || !planNode || !planNode.inputs) return;
  const ed = startEditor(planId, planNode, container, sceneEditorEntry);
  const group = editorGroup(ed);
  group.append(buildEditorHeader(ed), buildSharedPromptCard(ed));
  const list = el('div', { id: `scene-prompts-list-${planId}`, className: 'scene-prompts-cards-list' });
  group.append(list);
  ed.plan.shots.forEach((shot, i) => list.append(buildSceneCard(ed, shot, i)));
}
