// Form builder: image slots, prompt box (or Scene Prompts editor), parameter
// fields and the reference panel, built from the loaded API graph.
import { studioState, batchMediaSlotOptions } from './state.js';
import { classifyWorkflow, shownPromptNode, formHasContent } from './formModel.js';
import { findPlanJsonNode, findScenePromptEditorNode } from './graph.js';
import { renderParamFields, updateWorkflowOutputSizeDisplay } from './fields.js';
import { renderRefPanel, wireRefPanel } from './refPanel.js';
import { renderScenePromptsEditorUI } from './scenePrompts.js';
import { wizard } from './assistantBridge.js';
import { byId, el, show, hide, clear, errorMessage, wireDropBox } from './dom.js';
import { logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';
import { getUseLLMSetting } from '../core/settings.js';
import { comfyState } from '../env/connection.js';
import { dict } from '../core/dict.js';
import { EVENTS, emit } from '../core/events.js';

export function updateSyncButtonState() {
  const gen = byId('btn-sync-generate');
  if (!gen) return;
  const off = !comfyState.isComfyConnected;
  gen.disabled = off;
  for (const id of ['btn-snapshot-generate', 'btn-sync-interrupt']) {
    const b = byId(id);
    if (b) b.disabled = off;
  }
  const save = byId('btn-save-current-workflow');
  if (save) save.disabled = !studioState.loadedSyncWorkflow;
}

export function updateBatchMediaSlotOptions() {
  const list = byId('select-batch-media-slot');
  if (!list) return;
  const current = list.value;
  list.replaceChildren(...batchMediaSlotOptions().map(([value, text]) => el('option', { value, text })));
  list.value = batchMediaSlotOptions().some(([v]) => v === current) ? current : 'image_0';
}

export function fileToDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error('read failed'));
    r.readAsDataURL(file);
  });
}

const IMAGE_NAME = /\.(jpg|jpeg|png|webp|bmp|gif)$/i;
export const looksLikeImage = (f) => (f.type || '').startsWith('image/') || IMAGE_NAME.test(f.name || '');

export function setupDynamicImageUpload(boxId, inputId, previewId, onFileSelected) {
  const box = byId(boxId);
  const input = byId(inputId);
  const preview = byId(previewId);
  if (!box || !input) return;
  box.title = 'クリックで画像を選択 / D&D / マウスホイールで表示サイズ変更';
  const handle = (file) => {
    fileToDataUrl(file)
      .then((url) => {
        if (!preview) return;
        preview.src = url;
        show(preview);
        const ph = box.querySelector('.upload-placeholder');
        if (ph) hide(ph);
      })
      .catch((err) => console.error('image read failed', err));
    onFileSelected(file);
  };
  box.addEventListener(
    'wheel',
    (ev) => {
      ev.preventDefault();
      const current = box.getBoundingClientRect().height;
      const h = Math.min(800, Math.max(80, current + (ev.deltaY < 0 ? 30 : -30)));
      const grid = byId('sync-images-container');
      const boxes = grid ? [...grid.querySelectorAll('.image-upload-box')] : [];
      for (const b of boxes.length ? boxes : [box]) {
        b.style.height = `${h}px`;
        b.style.minHeight = `${h}px`;
      }
    },
    { passive: false },
  );
  wireDropBox(box, input, (file, dropped) => {
    if (!dropped) {
      handle(file);
      return;
    }
    if (!looksLikeImage(file)) {
      alert('画像ファイルを選択してください。');
      return;
    }
    try {
      const dt = new DataTransfer();
      dt.items.add(file);
      input.files = dt.files;
    } catch {
      /* no DataTransfer (tests): the file is handled all the same */
    }
    handle(file);
  });
}

// Empties one image slot (also used by the capture of a later module).
export function clearImageSlot(id, title) {
  delete studioState.syncImagesData[id];
  delete studioState.serializedImagesCache[id];
  const preview = byId(`sync-preview-img-${id}`);
  if (preview) {
    preview.removeAttribute('src');
    hide(preview);
  }
  const box = byId(`sync-upload-box-${id}`);
  const ph = box && box.querySelector('.upload-placeholder');
  if (ph) show(ph);
  const input = byId(`sync-input-file-${id}`);
  if (input) input.value = '';
  hide(byId(`btn-clear-sync-img-${id}`));
  if (title !== undefined) logToConsole(`ノード ${id} (${title}) の画像をクリアしました。`);
}

function buildImageSlot(slot) {
  const id = slot.id;
  const clearBtn = el('button', {
    type: 'button',
    id: `btn-clear-sync-img-${id}`,
    className: 'btn-clear-media hidden',
    text: '🗑️',
    title: 'クリア',
  });
  const preview = el('img', { id: `sync-preview-img-${id}`, className: 'upload-preview hidden', alt: 'プレビュー' });
  const capture = el('button', {
    type: 'button',
    className: 'btn btn-action-extra btn-capture-screen',
    'data-target': id,
    title: '画面キャプチャ',
    text: '📷 キャプチャ',
  });
  const col = el('div', { className: 'form-group' }, [
    el('div', { className: 'image-slot-header ref-card-header' }, [el('label', { text: slot.title }), clearBtn]),
    el('div', { id: `sync-upload-box-${id}`, className: 'image-upload-box' }, [
      el('input', { type: 'file', id: `sync-input-file-${id}`, accept: 'image/*', className: 'hidden' }),
      el('div', { className: 'upload-placeholder' }, [
        el('span', { className: 'upload-icon', text: '📷' }),
        el('span', { text: '画像を選択/D&D' }),
      ]),
      preview,
    ]),
    el('div', { className: 'image-extra-actions' }, [capture]),
  ]);
  return { col, clearBtn, preview, capture };
}

function wireImageSlot(slot, parts) {
  const { id, title } = slot;
  setupDynamicImageUpload(`sync-upload-box-${id}`, `sync-input-file-${id}`, `sync-preview-img-${id}`, (file) => {
    studioState.syncImagesData[id] = file;
    logToConsole(`ノード ${id} (${title}) に画像を設定しました: ${file.name}`);
    fileToDataUrl(file)
      .then((dataUrl) => {
        studioState.serializedImagesCache[id] = { name: file.name, type: file.type, dataUrl };
      })
      .catch((err) => console.error('image read failed', err));
  });
  const sync = () =>
    show(parts.clearBtn, !parts.preview.classList.contains('hidden') && !!parts.preview.getAttribute('src'));
  if (typeof MutationObserver !== 'undefined') {
    new MutationObserver(sync).observe(parts.preview, { attributes: true, attributeFilter: ['class', 'src'] });
  }
  parts.clearBtn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    clearImageSlot(id, title);
  });
  parts.capture.addEventListener('click', () => hooks.startScreenCapture(id, `sync-preview-img-${id}`));
}

// Elements of one prompt box; the translate and enhance buttons are not shown
// while the language model is off.
function promptBoxElements(p) {
  const id = p.id;
  const ta = el('textarea', { id: `sync-prompt-text-${id}`, rows: 6, placeholder: 'プロンプトを入力してください...' });
  ta.value = studioState.syncPromptsData[id] ?? p.defaultText ?? '';
  const tBtn = el('button', {
    type: 'button',
    id: `btn-translate-en-${id}`,
    className: 'btn-clear-media',
    text: '🇺🇸 英訳',
    title: 'LLM (Qwen3-4B) で英語に翻訳します',
  });
  const mBtn = el(
    'button',
    {
      type: 'button',
      id: `btn-magic-${id}`,
      className: 'btn-clear-media',
      title: 'LLMでプロンプトを詳細な英語表現に拡張・改善します',
    },
    magicLabel(),
  );
  const uBtn = el('button', {
    type: 'button',
    id: `btn-undo-magic-${id}`,
    className: 'btn-clear-media hidden',
    text: '↩️',
    title: '拡張・翻訳前のプロンプトに戻す',
  });
  const cBtn = el('button', {
    type: 'button',
    className: 'btn-clear-media',
    text: '🗑️',
    title: 'プロンプト入力をクリア',
  });
  if (!getUseLLMSetting()) {
    tBtn.style.display = 'none';
    mBtn.style.display = 'none';
  }
  const group = el('div', { className: 'form-group' }, [
    el('div', { className: 'prompt-label-row' }, [
      el('label', { for: ta.id, text: p.title }),
      el('div', { className: 'prompt-actions' }, [tBtn, mBtn, uBtn, cBtn]),
    ]),
    ta,
  ]);
  return { id, title: p.title, group, ta, tBtn, mBtn, uBtn, cBtn, remembered: '' };
}

const magicLabel = () => [el('span', { className: 'magic-icon', text: '✨' }), ' 英訳＆改善'];

// Every change of the text reaches the prompt values and the wizard's buttons.
function setPromptText(box, text) {
  box.ta.value = text;
  studioState.syncPromptsData[box.id] = text;
  emit(EVENTS.promptsEdited);
}

// A result that differs replaces the text; the text before is kept for the undo.
function takeLLMResult(box, text, result) {
  if (!result || result === text) return false;
  box.remembered = box.ta.value;
  setPromptText(box, result);
  show(box.uBtn);
  return true;
}

function wirePromptTranslate(box) {
  const { ta, tBtn } = box;
  tBtn.addEventListener('click', async () => {
    const text = ta.value.trim();
    if (!text) return;
    const before = [...tBtn.childNodes].map((c) => c.cloneNode(true));
    tBtn.disabled = true;
    tBtn.textContent = '⏳ 翻訳中...';
    try {
      const result = await hooks.translatePromptWithLLM(text);
      if (takeLLMResult(box, text, result)) logToConsole(`[翻訳完了] 英語に翻訳しました:\n  "${text}" → "${result}"`);
      else logToConsole('[翻訳注意] 翻訳結果が入力値と同じか空でした');
    } catch (err) {
      logToConsole(`[翻訳失敗] 翻訳に失敗しました: ${errorMessage(err)}`);
    } finally {
      tBtn.disabled = false;
      tBtn.replaceChildren(...before);
    }
  });
}

function wirePromptEnhance(box) {
  const { ta, mBtn } = box;
  mBtn.addEventListener('click', async () => {
    const text = ta.value.trim();
    if (!text) {
      alert('プロンプトを入力してください。');
      return;
    }
    mBtn.classList.add('loading');
    mBtn.textContent = '✨ 改善中...';
    try {
      const result = await hooks.enhancePromptWithLLM(text);
      if (takeLLMResult(box, text, result)) logToConsole('✨ プロンプトを詳細な英語表現に改善しました。');
    } catch (err) {
      logToConsole(`[プロンプト拡張エラー] ⚠️ 拡張処理に失敗しました: ${errorMessage(err)}`);
    } finally {
      mBtn.classList.remove('loading');
      mBtn.replaceChildren(...magicLabel());
    }
  });
}

function wirePromptEditing(box) {
  const { ta, uBtn, cBtn } = box;
  ta.addEventListener('input', () => {
    studioState.syncPromptsData[box.id] = ta.value;
    emit(EVENTS.promptsEdited);
  });
  uBtn.addEventListener('click', () => {
    if (!box.remembered) return;
    setPromptText(box, box.remembered);
    hide(uBtn);
    logToConsole('↩️ プロンプトを拡張・翻訳前に戻しました。');
  });
  cBtn.addEventListener('click', () => {
    setPromptText(box, '');
    hide(uBtn);
    logToConsole(`プロンプト（${box.title}）をクリアしました。`);
  });
}

function buildPromptBox(p) {
  const box = promptBoxElements(p);
  wirePromptEditing(box);
  wirePromptTranslate(box);
  wirePromptEnhance(box);
  return box.group;
}

export function renderDynamicUI(workflow) {
  const imagesGrid = byId('sync-images-container');
  const promptList = byId('sync-prompts-container');
  clear(imagesGrid);
  clear(promptList);
  clear(byId('sync-params-container'));
  studioState.syncImagesData = dict();
  studioState.syncPromptsData = dict();
  studioState.syncNumericParams = dict();
  studioState.syncStringParams = dict();
  emit(EVENTS.formRebuilt);

  const c = classifyWorkflow(workflow, { mode: studioState.activeMode });

  // Batch targets follow the first four slots.
  for (let i = 1; i <= 4; i++) {
    const radio = byId(`batch-target-img${i}`);
    if (!radio) continue;
    const label = radio.closest('.radio-label');
    if (c.slots[i - 1]) {
      radio.value = c.slots[i - 1].id;
      show(label);
    } else {
      hide(label);
    }
  }

  // Images.
  show(byId('sync-images-section'), c.slots.length > 0);
  const wired = [];
  for (const slot of c.slots) {
    const parts = buildImageSlot(slot);
    imagesGrid?.append(parts.col);
    wired.push([slot, parts]);
  }

  // Prompts.
  for (const p of c.prompts) studioState.syncPromptsData[p.id] = p.defaultText;
  show(byId('sync-prompts-section'), c.prompts.length > 0);
  show(byId('prompt-panel-resizer'), c.prompts.length > 0);
  const plan = c.isLongVideo ? findPlanJsonNode(workflow) : undefined;
  if (plan) {
    const w = wizard();
    const cuts = Array.isArray(w.timestamps) ? w.timestamps : [];
    if (!cuts.some((t) => t && t.action)) hooks.syncScenePromptsToWizardCuts(plan[1]);
    renderScenePromptsEditorUI(plan[0], plan[1], promptList, findScenePromptEditorNode(workflow));
  } else {
    const p = shownPromptNode(workflow, c.prompts);
    if (p && promptList) promptList.append(buildPromptBox(p));
  }

  renderParamFields(c);
  const refPanel = renderRefPanel(workflow);

  const content = formHasContent(c);
  show(byId('sync-panel-placeholder'), !content);
  show(byId('sync-seed-section'), content);
  updateWorkflowOutputSizeDisplay();
  updateSyncButtonState();

  const batch = byId('sync-batch-section');
  const mode = studioState.activeMode;
  show(batch, content && mode !== 'text_to_image');
  const targets = byId('batch-target-wrapper');
  const media = byId('batch-media-slot-wrapper');
  const showMedia = (on) => {
    if (media) media.style.display = on ? '' : 'none';
    show(media, on);
  };
  if (mode === 'single') {
    hide(targets);
    showMedia(false);
  } else if (mode === 'multi') {
    show(targets);
    showMedia(false);
  } else {
    hide(targets);
    showMedia(true);
    updateBatchMediaSlotOptions();
  }

  hooks.renderPresetUI();
  hooks.renderPromptWizardUI();
  hooks.applyLLMSetting(getUseLLMSetting());
  hooks.applyAssistantClosedDefaultMode();

  for (const [slot, parts] of wired) wireImageSlot(slot, parts);
  if (refPanel) wireRefPanel(refPanel);
}
