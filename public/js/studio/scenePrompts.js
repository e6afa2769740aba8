// Scene Prompts editor: the shared prompt and one card per scene of a plan node.
import { studioState } from './state.js';
import { parsePlan, stringifyPlan, linesToText, textToLines, sharedPromptOf, extractPromptFromPlanJson, newScene, cutTime } from './plan.js';
import { el, show, hide, errorMessage } from './dom.js';
import { wizard } from './assistantBridge.js';
import { logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';

function llmButton(props, useLLM) {
  const b = el('button', { type: 'button', ...props });
  if (!useLLM) b.style.display = 'none';
  return b;
}

export function renderScenePromptsEditorUI(planId, planNode, container, sceneEditorEntry) {
  if (!container || !planNode || !planNode.inputs) return;
  const plan = parsePlan(planNode.inputs.plan_json);
  if (!Array.isArray(plan.shots)) plan.shots = [];
  const writeBack = () => {
    planNode.inputs.plan_json = stringifyPlan(plan);
    studioState.syncPromptsData[planId] = extractPromptFromPlanJson(planNode.inputs.plan_json);
  };
  const rebuild = () => renderScenePromptsEditorUI(planId, planNode, container, sceneEditorEntry);
  const useLLM = hooks.getUseLLMSetting();

  let group = document.getElementById(`scene-prompts-group-${planId}`);
  if (group) group.replaceChildren();
  else {
    group = el('div', { id: `scene-prompts-group-${planId}`, className: 'scene-prompts-wrapper form-group' });
    container.append(group);
  }

  const editorTitle = sceneEditorEntry && sceneEditorEntry[1] && sceneEditorEntry[1]._meta ? sceneEditorEntry[1]._meta.title : '';
  const title = editorTitle && editorTitle !== 'Scene Prompts' ? editorTitle : 'シーンプロンプト';
  const addBtn = el('button', { type: 'button', id: 'btn-add-scene-main', className: 'btn secondary sm', text: '➕ シーン追加' });
  group.append(el('div', { className: 'scene-prompts-header' }, [
    el('span', { className: 'scene-prompts-title', text: `🎬 ${title}` }),
    el('span', { className: 'scene-prompts-badge', text: `${plan.shots.length} シーン` }),
    el('div', { className: 'scene-prompts-note', text: '💡 各シーン（カット）のプロンプトを個別に編集・英訳できます。「➕ シーン追加」でカット数を自由に追加・調整できます。' }),
    addBtn,
  ]));

  // Shared prompt card.
  const shared = el('textarea', { id: `scene-shared-prompt-textarea-${planId}`, rows: 3, placeholder: '全シーン共通の指示（キャラクターの外見、全体の舞台設定、照明、BGM・音響ルールなど）...' });
  shared.value = sharedPromptOf(plan);
  const tShared = llmButton({ id: `btn-translate-shared-${planId}`, className: 'btn-clear-media', text: '🇺🇸 英訳', title: '共通プロンプトを英語に翻訳' }, useLLM);
  const mShared = llmButton({ id: `btn-magic-shared-${planId}`, className: 'btn-clear-media', text: '✨ 英訳＆改善', title: '共通プロンプトを英訳＆改善' }, useLLM);
  const cShared = el('button', { type: 'button', id: `btn-clear-shared-${planId}`, className: 'btn-clear-media', text: '🗑️', title: '共通プロンプトをクリア' });
  group.append(el('div', { className: 'shared-prompt-card' }, [
    el('div', { className: 'scene-card-header' }, [el('span', { text: '🌐 全シーン共通プロンプト (Shared Prompt)' }), el('div', { className: 'scene-card-actions' }, [tShared, mShared, cShared])]),
    el('div', { className: 'scene-prompts-note', text: '💡 全シーン共通のテーマ（主役・舞台設定・BGM）や参照素材（<Picture 1>など）の共通指示を入力します。全シーンの先頭に自動で連結されます。' }),
    shared,
  ]));
  shared.addEventListener('input', () => {
    plan.prompt_prefix = textToLines(shared.value);
    writeBack();
  });
  cShared.addEventListener('click', () => {
    shared.value = '';
    delete plan.prompt_prefix;
    writeBack();
  });
  const sharedLLM = (btn, fnName, running, done, errWord) => btn.addEventListener('click', async () => {
    const text = shared.value.trim();
    if (!text) return;
    btn.disabled = true;
    btn.textContent = running;
    try {
      const result = await hooks[fnName](text);
      if (result) {
        shared.value = result;
        plan.prompt_prefix = textToLines(result);
        writeBack();
      }
    } catch (err) {
      logToConsole(`共通プロンプト${errWord}エラー: ${errorMessage(err)}`);
    } finally {
      btn.disabled = false;
      btn.textContent = done;
    }
  });
  sharedLLM(tShared, 'translatePromptWithLLM', '翻訳中...', '🇺🇸 英訳', '翻訳');
  sharedLLM(mShared, 'enhancePromptWithLLM', '改善中...', '✨ 英訳＆改善', '改善');

  // Scene cards.
  const list = el('div', { id: `scene-prompts-list-${planId}`, className: 'scene-prompts-cards-list' });
  group.append(list);
  plan.shots.forEach((shot, i) => {
    const n = i + 1;
    const ds = { sceneIdx: String(i) };
    const ta = el('textarea', { className: 'scene-prompt-textarea', dataset: ds, rows: 4, placeholder: `シーン${n} のプロンプト（主な出来事・カメラワーク・セリフ）を入力...` });
    ta.value = linesToText(shot && shot.prompt);
    const tBtn = llmButton({ className: 'btn-clear-media btn-translate-scene', dataset: ds, text: '🇺🇸 英訳', title: '英語に翻訳' }, useLLM);
    const mBtn = llmButton({ className: 'btn-clear-media btn-magic-scene', dataset: ds, text: '✨ 英訳＆改善', title: '英訳＆改善' }, useLLM);
    const uBtn = el('button', { type: 'button', className: 'btn-clear-media btn-undo-scene hidden', dataset: ds, text: '↩️', title: '元に戻す' });
    const cBtn = el('button', { type: 'button', className: 'btn-clear-media btn-clear-scene', dataset: ds, text: '🗑️', title: 'このシーンのプロンプトをクリア' });
    const actions = [tBtn, mBtn, uBtn, cBtn];
    let dBtn = null;
    if (plan.shots.length > 1) {
      dBtn = el('button', { type: 'button', className: 'btn-clear-media btn-delete-scene', dataset: ds, text: '❌ 削除', title: 'このシーンを削除' });
      actions.push(dBtn);
    }
    list.append(el('div', { className: 'scene-card', 'data-scene-idx': String(i) }, [
      el('div', { className: 'scene-card-header' }, [el('span', { text: `🎬 シーン${n}` }), el('div', { className: 'scene-card-actions' }, actions)]),
      ta,
    ]));

    let remembered = null;
    const typed = () => ta.dispatchEvent(new Event('input', { bubbles: true }));
    ta.addEventListener('input', () => {
      if (plan.shots[i]) {
        plan.shots[i] = { ...plan.shots[i], prompt: textToLines(ta.value) };
        writeBack();
      }
      const w = wizard();
      if (Array.isArray(w.timestamps) && w.timestamps[i]) {
        w.timestamps[i].action = ta.value;
        hooks.savePromptWizardData();
        const field = document.querySelector(`.wiz-ts-action[data-idx="${i}"]`);
        if (field && field.value !== ta.value) field.value = ta.value;
      }
      hooks.updateWizardApplyButtonState();
    });
    cBtn.addEventListener('click', () => {
      ta.value = '';
      typed();
    });
    uBtn.addEventListener('click', () => {
      if (remembered === null) return;
      ta.value = remembered;
      typed();
      hide(uBtn);
    });
    const sceneLLM = (btn, fnName, running, okHead, failHead, alertEmpty) => btn.addEventListener('click', async () => {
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
          remembered = ta.value;
          show(uBtn);
          ta.value = result;
          typed();
          logToConsole(`[シーン${n} ${okHead}\n  "${text}" → "${result}"`);
        }
      } catch (err) {
        logToConsole(`[シーン${n} ${failHead}] ${errorMessage(err)}`);
      } finally {
        btn.disabled = false;
        btn.textContent = before;
      }
    });
    sceneLLM(tBtn, 'translatePromptWithLLM', '⏳ 翻訳中...', '翻訳完了] 英語に翻訳しました:', '翻訳失敗', false);
    sceneLLM(mBtn, 'enhancePromptWithLLM', '✨ 改善中...', '改善完了] プロンプトを改善しました:', '改善失敗', true);
    if (dBtn) {
      dBtn.addEventListener('click', () => {
        if (plan.shots.length <= 1) return;
        plan.shots.splice(i, 1);
        writeBack();
        const w = wizard();
        if (Array.isArray(w.timestamps) && w.timestamps.length > i) {
          w.timestamps.splice(i, 1);
          hooks.savePromptWizardData();
        }
        rebuild();
        hooks.renderPromptWizardUI();
        logToConsole(`シーン${n} を削除しました（現在のシーン数: ${plan.shots.length}）。`);
      });
    }
  });

  addBtn.addEventListener('click', () => {
    const k = plan.shots.length;
    plan.shots.push(newScene(k));
    writeBack();
    const w = wizard();
    if (!Array.isArray(w.timestamps)) w.timestamps = [];
    w.timestamps.push({ time: cutTime(k), action: '', camera: '', sound: '' });
    hooks.savePromptWizardData();
    rebuild();
    hooks.renderPromptWizardUI();
    logToConsole(`シーン${k + 1} を追加しました（カット数: ${k + 1}）。`);
  });
}
