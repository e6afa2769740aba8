// The page's side of the local language model: its switch, the automatic
// translation before a run, translation and enhancement through the shell,
// quoted Japanese kept out of translations, and reference tags put at the caret.
import { errorMessage, getShellInvoke, logToConsole } from '../core/api.js';
import { fetchNativeSetting, getUseLLMSetting, saveSetting, storedSetting } from '../core/settings.js';
import { hasJapanese } from '../core/japanese.js';
import { studioState } from '../studio/state.js';
import { hooks } from '../core/hooks.js';
import { dict } from '../core/dict.js';
import { saveWorkflowToLocal } from '../studio/stateFileUi.js';
import { byId } from '../core/dom.js';

export const DEFAULT_TRANSLATE_PROMPT =
  "You are a specialized Japanese to English translator for AI image generation prompts. Translate the user's Japanese prompt into a clear, descriptive English prompt suitable for image generation models. If the input contains existing tags (such as <Picture 1>), preserve them exactly as they are. DO NOT invent or add any new tags (such as <Picture 1>, <Picture 2>) if they are NOT in the input text. If the text contains placeholders or quoted Japanese text, preserve placeholders and quoted Japanese exactly as they are. Output ONLY the translated English prompt string with no explanations or added tags.";

export const DEFAULT_ENHANCE_PROMPT = [
  'You are an expert Prompt Engineer for AI image generation (e.g. FLUX, Stable Diffusion).',
  "Your task is to take the user's input prompt and rewrite it into a highly detailed, rich, and visually stunning English prompt.",
  '',
  'Guidelines for enhancement:',
  '1. Preserve the core subject and intent of the original user prompt.',
  '2. Add rich visual details: subject features, clothing, expression, dynamic pose.',
  '3. Add lighting & atmosphere: cinematic lighting, rim light, ambient warmth, golden hour, soft volumetric light, etc.',
  '4. Add environment & background: detailed background elements, depth of field, subtle textures.',
  '5. Add camera & style keywords: photorealistic, 8k resolution, masterpiece, smooth composition, shallow depth of field.',
  '6. Output format: Output ONLY the enhanced English prompt. Do not include introductory text, conversation, or quotation marks.',
].join('\n');

export const SERVER_STARTING_HINT =
  ' (※LLMサーバーがまだ起動準備中の可能性があります。数秒〜数十秒待ってから再度お試しください)';
export const SLOW_REPLY_HINT =
  ' (※LLMサーバーは起動していますが、時間内に応答がありませんでした。PCの負荷が高い可能性があります。負荷が下がってから再度お試しください)';
export const CANCELLED_TEXT = '翻訳処理を途中中断（キャンセル）しました。';
const CANCEL_REASON = 'ユーザーにより翻訳処理が途中中断（キャンセル）されました。';

// Module state of the assistant's translation side.
export const llmState = {
  autoTranslatePromptEnabled: true,
  syncPromptsStorage: dict(), // node id -> translation record
  lastFocusedPromptTextarea: null,
  lastSelectionStart: 0,
  lastSelectionEnd: 0,
};

// Shows or hides every language-model control; stores nothing.
export function applyLLMSetting(enabled) {
  const on = !!enabled;
  const box = byId('input-auto-translate-prompt');
  if (box) {
    const wrap = box.parentElement;
    if (wrap) wrap.style.display = on ? 'flex' : 'none';
    if (on) {
      box.disabled = false;
      box.title = '生成実行時に日本語プロンプトを英語に自動翻訳します';
    } else {
      box.checked = false;
      box.disabled = true;
    }
  }
  if (typeof document === 'undefined') return;
  for (const e of document.querySelectorAll('[id^="btn-translate-en-"], [id^="btn-magic-"]')) {
    e.style.display = on ? '' : 'none';
  }
}

export function setAutoTranslatePromptEnabled(on) {
  llmState.autoTranslatePromptEnabled = !!on;
}

export const getAutoTranslatePromptEnabled = () => llmState.autoTranslatePromptEnabled;

// Start-up, once: the switch comes from the shell (or the stored key outside
// it); each change of the checkbox is stored in both places.
export function wireAutoTranslateSwitch() {
  const box = byId('input-auto-translate-prompt');
  const pending = fetchNativeSetting('autoTranslate');
  if (pending) {
    pending
      .then((enabled) => {
        llmState.autoTranslatePromptEnabled = !!enabled;
        if (box) box.checked = !!enabled;
      })
      .catch((err) => console.warn('Failed to get auto translate setting:', err));
  } else {
    const stored = storedSetting('autoTranslate');
    if (stored !== null) llmState.autoTranslatePromptEnabled = stored;
    if (box) box.checked = llmState.autoTranslatePromptEnabled;
  }
  box?.addEventListener('change', () => {
    const on = !!box.checked;
    llmState.autoTranslatePromptEnabled = on;
    saveSetting('autoTranslate', on);
    logToConsole(`プロンプトの自動英訳を${on ? '有効' : '無効'}に設定しました。`);
  });
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A quote mark the model may put around a placeholder, and the blanks beside it.
const MARK = '["\u201C\u201D\']';
const BLANKS = '[ \\t]*';

// Quote marks that open or close a spoken line kept in Japanese.
const QUOTED_SPAN = /["`\u201C\u201D][^"`\u201C\u201D\r\n]+["`\u201C\u201D]/g;

export function maskQuotedJapanese(text) {
  if (typeof text !== 'string' || text === '') return { maskedText: text, preservedMap: [] };
  const preservedMap = [];
  const maskedText = text.replace(QUOTED_SPAN, (span) => {
    if (!hasJapanese(span)) return span;
    const placeholder = `__PRESERVE_JP_QUOTE_${preservedMap.length}__`;
    preservedMap.push({ placeholder, original: span });
    return placeholder;
  });
  // Marks that stand around a placeholder already in the text we send belong to
  // their neighbours (an English quote, the next span), never to the placeholder.
  for (const entry of preservedMap) {
    entry.neighboursQuoted = new RegExp(`${MARK}${BLANKS}${escapeRe(entry.placeholder)}${BLANKS}${MARK}`).test(
      maskedText,
    );
  }
  return { maskedText, preservedMap };
}

// Quote marks the model put around a placeholder go with it (the span brings
// its own), only as a pair and only where the text we sent had none; blanks go
// only together with such marks, so a bare placeholder keeps the spaces that
// separate it from its neighbours. One pass over the answer: a span put back is
// never read again, so its closing mark is never taken for a placeholder's.
export function unmaskQuotedJapanese(text, preservedMap) {
  if (!text || !Array.isArray(preservedMap) || preservedMap.length === 0) return text;
  const byPlaceholder = new Map(preservedMap.map((e) => [e.placeholder, e]));
  const alternatives = (entries) => entries.map((e) => escapeRe(e.placeholder)).join('|');
  const unwrapped = preservedMap.filter((e) => !e.neighboursQuoted);
  const wrapped = unwrapped.length ? `${MARK}${BLANKS}(${alternatives(unwrapped)})${BLANKS}${MARK}|` : '';
  const re = new RegExp(`${wrapped}(${alternatives(preservedMap)})`, 'g');
  return text.replace(re, (match, ...groups) => {
    const entry = byPlaceholder.get(groups.find((g) => typeof g === 'string' && byPlaceholder.has(g)));
    return entry ? entry.original : match;
  });
}

// The one wait dialog of all translations.
export function getOrCreateTranslationModal() {
  let modal = byId('translation-loading-modal');
  if (modal) return modal;
  modal = document.createElement('div');
  modal.id = 'translation-loading-modal';
  modal.className = 'modal-overlay hidden';
  modal.style.zIndex = '999999';
  const card = document.createElement('div');
  card.className = 'modal-card translation-modal-card';
  const icon = document.createElement('div');
  icon.className = 'translation-modal-icon';
  icon.textContent = '⏳';
  const title = document.createElement('h3');
  title.textContent = '翻訳処理中';
  const text = document.createElement('p');
  text.textContent = '翻訳処理中です。しばらくお待ちください。';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.id = 'btn-cancel-translation';
  cancel.className = 'btn danger';
  cancel.textContent = '🛑 中断';
  card.append(icon, title, text, cancel);
  modal.append(card);
  document.body.append(modal);
  return modal;
}

export function showTranslationModal(onCancel) {
  const modal = getOrCreateTranslationModal();
  modal.classList.remove('hidden');
  const btn = byId('btn-cancel-translation');
  if (btn) {
    btn.onclick = () => {
      hideTranslationModal();
      if (onCancel) onCancel();
    };
  }
}

export function hideTranslationModal() {
  byId('translation-loading-modal')?.classList.add('hidden');
}

// A request that timed out was taken by a running server that did not answer in
// time; only a refused or loading server may still be starting.
const NO_REPLY_IN_TIME = /timed out|Timeout was reached/i;

function withServerHint(err) {
  const text = errorMessage(err);
  if (NO_REPLY_IN_TIME.test(text)) return text + SLOW_REPLY_HINT;
  return text.includes('8089') || text.includes('接続') ? text + SERVER_STARTING_HINT : text;
}

export async function translatePromptWithLLM(promptText) {
  if (!getUseLLMSetting()) {
    logToConsole('[翻訳スキップ] 設定でLLMサポートが無効化されているため英訳をスキップしました');
    return promptText;
  }
  if (typeof promptText !== 'string' || promptText === '') return promptText;
  const { maskedText, preservedMap } = maskQuotedJapanese(promptText);
  if (!hasJapanese(maskedText)) return unmaskQuotedJapanese(maskedText, preservedMap);

  let cancelled = false;
  let cancel;
  const cancellation = new Promise((_, reject) => {
    cancel = () => {
      cancelled = true;
      reject(new Error(CANCEL_REASON));
    };
  });
  cancellation.catch(() => {}); // a cancel after the answer rejects nobody
  showTranslationModal(cancel);
  logToConsole(`[翻訳開始] LLMへ翻訳送信中: "${promptText}"`);
  try {
    const shellInvoke = getShellInvoke();
    if (!shellInvoke) {
      hideTranslationModal();
      logToConsole(
        '[翻訳スキップ] ブラウザで直接ページを開いているため、デスクトップアプリの翻訳コマンドを利用できません。',
      );
      return promptText;
    }
    const answer = await Promise.race([shellInvoke('translate_prompt', { prompt: maskedText }), cancellation]);
    hideTranslationModal();
    if (typeof answer !== 'string' || answer === '') return promptText;
    const result = unmaskQuotedJapanese(answer, preservedMap);
    logToConsole(`[翻訳成功] LLM応答: "${promptText}" → "${result}"`);
    return result;
  } catch (err) {
    hideTranslationModal();
    if (cancelled) {
      logToConsole('[翻訳中断] ✋ 翻訳処理を途中中断（キャンセル）しました。');
      throw new Error(CANCELLED_TEXT);
    }
    const text = withServerHint(err);
    logToConsole(`[翻訳エラー] ⚠️ 英訳処理でエラーが発生しました: ${text}`);
    throw new Error(text);
  }
}

export function enhanceMessages(systemPrompt, text) {
  return [
    { role: 'system', content: systemPrompt },
    { role: 'user', content: `Please enhance this prompt: ${text}` },
  ];
}

export async function enhancePromptWithLLM(promptText) {
  if (!getUseLLMSetting()) {
    logToConsole('[スキップ] 設定でLLMサポートがオフのためプロンプト拡張をスキップします');
    return promptText;
  }
  if (typeof promptText !== 'string' || promptText === '') return promptText;
  logToConsole('[拡張開始] LLMへプロンプト拡張送信中...');
  const shellInvoke = getShellInvoke();
  if (!shellInvoke) {
    logToConsole(
      '[拡張スキップ] ブラウザで直接ページを開いているため、デスクトップアプリのプロンプト拡張コマンドを利用できません。',
    );
    return promptText;
  }
  let systemPrompt = DEFAULT_ENHANCE_PROMPT;
  try {
    const stored = await shellInvoke('get_llm_enhance_prompt', {});
    if (typeof stored === 'string') systemPrompt = stored;
  } catch (err) {
    console.warn('Failed to get enhance prompt:', err);
  }
  let answer;
  try {
    answer = await shellInvoke('llm_chat', { messages: enhanceMessages(systemPrompt, promptText) });
  } catch (err) {
    throw new Error(withServerHint(err));
  }
  if (typeof answer !== 'string' || answer.trim() === '') return promptText;
  logToConsole('[拡張成功] LLMによるプロンプト拡張が完了しました。');
  return answer.trim();
}

// The record of one prompt area: which language it shows and the English to send.
export function newPromptRecord(value) {
  return hasJapanese(value) ? { ja: value, en: '', lang: 'ja' } : { ja: '', en: value, lang: 'en' };
}

// What a run does with one area's record: the Japanese to translate (or null)
// and, without a translation, the text to send. Updates the record from the
// area first; Japanese typed into an area that shows English becomes the
// record's Japanese, so it is never sent as the unchanged translation.
export function planPromptTranslation(record, value) {
  if (record.lang === 'ja' || hasJapanese(value)) record.ja = value;
  else record.en = value;
  const text = record.ja ? record.ja : hasJapanese(value) ? value : '';
  const changed = record.ja !== record.lastTranslatedJa;
  if (text && (changed || !record.en)) return { translate: text };
  if (record.en) return { send: record.en, unchanged: !changed && !!record.ja };
  return { send: value };
}

export async function autoTranslateAllPrompts() {
  const container = byId('sync-prompts-container');
  if (!container) return;
  const areas = [...container.querySelectorAll('textarea')].filter((a) => a.id.startsWith('sync-prompt-text-'));
  for (const area of areas) {
    const value = area.value.trim();
    if (!value) continue;
    const nodeId = area.id.slice('sync-prompt-text-'.length);
    const storage = llmState.syncPromptsStorage;
    if (!storage[nodeId]) storage[nodeId] = newPromptRecord(value);
    const record = storage[nodeId];
    const step = planPromptTranslation(record, value);
    if (step.translate !== undefined) {
      const text = step.translate;
      logToConsole(`[自動翻訳中] 日本語プロンプトが更新されたため英語変換中: "${text}"`);
      let result;
      try {
        result = await translatePromptWithLLM(text);
      } catch (err) {
        logToConsole(`[自動翻訳エラー] ${errorMessage(err)}`);
        throw err;
      }
      if (result && result !== text) {
        record.ja = text;
        record.en = result;
        record.lastTranslatedJa = text;
        studioState.syncPromptsData[nodeId] = result;
        saveWorkflowToLocal();
        logToConsole(`[自動翻訳完了] 英語プロンプトを準備しました:\n  "${text}" → "${result}"`);
        if (record.lang === 'en') area.value = result;
      }
    } else {
      studioState.syncPromptsData[nodeId] = step.send;
      if (step.unchanged) {
        logToConsole('[自動翻訳スキップ] 日本語プロンプトに変更がないため、既存の翻訳結果を使用します。');
      }
    }
  }
}

export function resetSyncPromptsStorage() {
  llmState.syncPromptsStorage = dict();
}

export const getSyncPromptsStorage = () => llmState.syncPromptsStorage;

// Whether an element and all around it are shown (the class `hidden`, an inline
// or computed display of none).
function shown(el) {
  const view = el.ownerDocument && el.ownerDocument.defaultView;
  for (let e = el; e; e = e.parentElement) {
    if (e.hidden || e.classList.contains('hidden') || e.style.display === 'none') return false;
    if (view && view.getComputedStyle(e).display === 'none') return false;
  }
  return true;
}

// The boxes the reference tags serve: the page's shown prompt text areas, never
// one in a dialog (the settings' system prompts, the preset editor) nor one that
// was closed or hidden since it had the focus.
export function servesTags(el) {
  if (!el || el.tagName !== 'TEXTAREA' || !el.isConnected) return false;
  return !el.closest('.modal-overlay') && shown(el);
}

// Caret memory: the last prompt text area that had the focus and its selection.
export function trackTextareaCursor(target) {
  if (!servesTags(target)) return;
  llmState.lastFocusedPromptTextarea = target;
  llmState.lastSelectionStart = target.selectionStart ?? 0;
  llmState.lastSelectionEnd = target.selectionEnd ?? 0;
}

function tagTarget() {
  const remembered = llmState.lastFocusedPromptTextarea;
  if (servesTags(remembered)) return { area: remembered, remembered: true };
  const first = (root) => (root ? [...root.querySelectorAll('textarea')].find(servesTags) : undefined);
  const area = first(byId('sync-prompts-container')) || first(document);
  return area ? { area, remembered: false } : null;
}

// Puts the tag into the text at [start, end), with a blank on each side where
// none is; answers the new text and the caret behind the inserted part.
export function spliceTag(text, start, end, tag) {
  const before = text.slice(0, start);
  const after = text.slice(end);
  const lead = before && !/\s$/.test(before) ? ' ' : '';
  const trail = /^\s/.test(after) ? '' : ' ';
  const inserted = lead + tag + trail;
  return { text: before + inserted + after, caret: start + inserted.length };
}

export function insertTagToActivePrompt(tagText) {
  if (!tagText) return;
  const target = tagTarget();
  if (!target) {
    logToConsole(`[タグ挿入] ${tagText} を挿入できるプロンプト入力欄がありません。`);
    return;
  }
  const { area } = target;
  const len = area.value.length;
  const start = target.remembered ? llmState.lastSelectionStart : (area.selectionStart ?? len);
  const end = target.remembered ? llmState.lastSelectionEnd : (area.selectionEnd ?? len);
  const from = Math.min(Math.max(0, start), len);
  const to = Math.min(Math.max(from, end), len);
  const { text, caret } = spliceTag(area.value, from, to, tagText);
  area.value = text;
  area.setSelectionRange(caret, caret);
  area.focus();
  trackTextareaCursor(area);
  area.dispatchEvent(new Event('input', { bubbles: true }));
  area.dispatchEvent(new Event('change', { bubbles: true }));
  logToConsole(`[タグ挿入] カーソル位置に ${tagText} を挿入しました`);
}

function onTagClick(ev) {
  const t = ev.target;
  if (!t || typeof t.closest !== 'function') return;
  if (t.closest('.btn-clear-media')) return;
  const button = t.closest('button');
  if (button && !button.classList.contains('ref-tag-clickable')) return;
  const holder = t.closest('.ref-tag-clickable, [data-tag]');
  const tag = holder ? holder.getAttribute('data-tag') : '';
  if (!tag) return;
  ev.preventDefault();
  ev.stopPropagation();
  insertTagToActivePrompt(tag);
}

let listening = false;
export function installTagInsertionListeners() {
  if (listening || typeof document === 'undefined') return;
  listening = true;
  const remember = (ev) => trackTextareaCursor(ev.target);
  document.addEventListener('focusin', remember);
  document.addEventListener('keyup', remember);
  document.addEventListener('mouseup', remember);
  document.addEventListener('selectionchange', () => trackTextareaCursor(document.activeElement));
  document.addEventListener('click', onTagClick);
}
