// Translation, enhancement, the automatic translation before a run and tag
// insertion, against a desktop shell stand-in.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setupStudioPage, loadGraph } from '../support/studio-page.js';
import { fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';

let p;
let llm;
before(async () => {
  quietConsole();
  installFetch(() => jsonResponse({}));
  p = await setupStudioPage();
  await import('../../public/js/assistant/index.js');
  llm = await import('../../public/js/assistant/llm.js');
});

beforeEach(() => {
  p.window.localStorage.clear();
  delete p.window.__SHELL__;
  p.logs.length = 0;
});

const PH = (n) => `__PRESERVE_JP_QUOTE_${n}__`;

test('masking: only quoted spans holding Japanese, never across a line break', () => {
  const cases = [
    ['corner brackets are not quote marks', '少女が「こんにちは」と言う', '少女が「こんにちは」と言う', []],
    ['straight quotes', 'She says "こんにちは" softly', `She says ${PH(0)} softly`, ['"こんにちは"']],
    ['mixed marks open and close', 'a “おはよう" b `やあ` c', `a ${PH(0)} b ${PH(1)} c`, ['“おはよう"', '`やあ`']],
    ['English quote stays', 'say "hello" and "猫"', `say "hello" and ${PH(0)}`, ['"猫"']],
    ['a line break inside ends no span', 'x "こん\nにちは" y', 'x "こん\nにちは" y', []],
    ['empty quotes', 'a "" b', 'a "" b', []],
    ['empty input', '', '', []],
  ];
  for (const [name, input, masked, originals] of cases) {
    const r = llm.maskQuotedJapanese(input);
    assert.equal(r.maskedText, masked, name);
    assert.deepEqual(
      r.preservedMap.map((e) => e.original),
      originals,
      name,
    );
    assert.deepEqual(
      r.preservedMap.map((e) => e.placeholder),
      originals.map((_, i) => PH(i)),
      name,
    );
    assert.equal(llm.unmaskQuotedJapanese(r.maskedText, r.preservedMap), input, `${name}: round trip`);
  }
  assert.deepEqual(llm.maskQuotedJapanese(null), { maskedText: null, preservedMap: [] });
});

// The same cases as the native masking's (it is handed the page's masked text).
test('masking: the cases shared with the native side', () => {
  const { cases } = JSON.parse(fs.readFileSync(new URL('../cases/quote-masking.json', import.meta.url), 'utf8'));
  for (const c of cases) {
    const r = llm.maskQuotedJapanese(c.text);
    assert.equal(r.maskedText, c.page.masked, c.name);
    assert.deepEqual(
      r.preservedMap.map((e) => [e.placeholder, e.original]),
      c.page.spans,
      c.name,
    );
    // The native side gives its own spans back first (its test); the page's follow.
    assert.equal(llm.unmaskQuotedJapanese(c.page.masked, r.preservedMap), c.text, c.name);
  }
});

test('unmasking: marks the model put around a placeholder are absorbed once', () => {
  const map = [{ placeholder: PH(0), original: '"こんにちは"' }];
  const cases = [
    [`She says “${PH(0)}” softly`, 'She says "こんにちは" softly'],
    [`She says "${PH(0)}" softly`, 'She says "こんにちは" softly'],
    [`She says ' ${PH(0)} ' softly`, 'She says "こんにちは" softly'],
    [`She says ${PH(0)} softly`, 'She says "こんにちは" softly'],
    [`${PH(0)}${PH(0)}`, '"こんにちは""こんにちは"'],
    ['no placeholder', 'no placeholder'],
  ];
  for (const [text, want] of cases) assert.equal(llm.unmaskQuotedJapanese(text, map), want, text);
  // Two spans: a span put back never lends its closing mark to the next one.
  const two = llm.maskQuotedJapanese('"こんにちは" "ありがとう"').preservedMap;
  const pairs = [
    [`${PH(0)} ${PH(1)}`, '"こんにちは" "ありがとう"'],
    [`"${PH(0)}" "${PH(1)}"`, '"こんにちは" "ありがとう"'],
    [`“${PH(0)}”“${PH(1)}”`, '"こんにちは""ありがとう"'],
    [`She said "Hello" ${PH(1)}`, 'She said "Hello" "ありがとう"'],
  ];
  for (const [text, want] of pairs) assert.equal(llm.unmaskQuotedJapanese(text, two), want, text);
  assert.equal(llm.unmaskQuotedJapanese('a $& b', []), 'a $& b');
  assert.equal(llm.unmaskQuotedJapanese(PH(0), [{ placeholder: PH(0), original: '"$&"' }]), '"$&"');
});

test('translation: skips, the shell call with quotes kept, the hint and cancel', async () => {
  // Switch off: input back, no call.
  const off = fakeShell({ translate_prompt: () => 'x' });
  p.window.__SHELL__ = off.shell;
  p.window.localStorage.setItem('app_settings_use_llm', 'false');
  assert.equal(await llm.translatePromptWithLLM('猫'), '猫');
  assert.ok(p.logs.includes('[翻訳スキップ] 設定でLLMサポートが無効化されているため英訳をスキップしました'));
  p.window.localStorage.clear();
  // Nothing Japanese outside quotes: no call, no dialog.
  for (const text of ['Hi "こんにちは" there', 'A girl says "こんにちは" "ありがとう" and waves', 'x “あ”“い” y'])
    assert.equal(await llm.translatePromptWithLLM(text), text);
  assert.deepEqual(off.calls, []);
  assert.equal(p.byId('translation-loading-modal'), null);

  const shell = fakeShell({
    translate_prompt: ({ prompt }) => prompt.replace('少女が', 'a girl ').replace(/\s+/g, ' '),
  });
  p.window.__SHELL__ = shell.shell;
  assert.equal(await llm.translatePromptWithLLM('少女が "こんにちは" と言う'), 'a girl "こんにちは" と言う');
  assert.deepEqual(shell.calls, [{ cmd: 'translate_prompt', args: { prompt: `少女が ${PH(0)} と言う` } }]);
  assert.ok(p.isHidden('translation-loading-modal'));

  p.window.__SHELL__ = fakeShell({ translate_prompt: '' }).shell;
  assert.equal(await llm.translatePromptWithLLM('猫'), '猫', 'an empty answer gives the input');

  const native = 'LLM サーバー (port 8089) への接続に失敗しました: refused';
  p.window.__SHELL__ = fakeShell({ translate_prompt: () => Promise.reject(new Error(native)) }).shell;
  await assert.rejects(llm.translatePromptWithLLM('猫'), { message: native + llm.SERVER_STARTING_HINT });
  // A server that took the request and did not answer in time is not starting.
  const slow = `LLM サーバー (port 8089) への接続に失敗しました (35秒待機タイムアウト): Operation timed out after 45000 milliseconds with 0 bytes received`;
  p.window.__SHELL__ = fakeShell({ translate_prompt: () => Promise.reject(new Error(slow)) }).shell;
  await assert.rejects(llm.translatePromptWithLLM('猫'), { message: slow + llm.SLOW_REPLY_HINT });
  p.window.__SHELL__ = fakeShell({ translate_prompt: () => Promise.reject('bad reply') }).shell;
  await assert.rejects(llm.translatePromptWithLLM('猫'), { message: 'bad reply' });

  // Cancel: rejects at once while the native call is still pending.
  let finish;
  p.window.__SHELL__ = fakeShell({
    translate_prompt: () =>
      new Promise((r) => {
        finish = r;
      }),
  }).shell;
  const pending = llm.translatePromptWithLLM('猫');
  assert.ok(!p.isHidden('translation-loading-modal'));
  p.byId('btn-cancel-translation').click();
  await assert.rejects(pending, { message: '翻訳処理を途中中断（キャンセル）しました。' });
  assert.ok(p.isHidden('translation-loading-modal'));
  assert.ok(p.logs.includes('[翻訳中断] ✋ 翻訳処理を途中中断（キャンセル）しました。'));
  finish('late');

  // Outside the shell: input back after the skip line.
  delete p.window.__SHELL__;
  assert.equal(await llm.translatePromptWithLLM('猫'), '猫');
  assert.ok(p.logs.some((l) => l.startsWith('[翻訳スキップ] ブラウザで直接')));
});

test('enhancement: stored system prompt, user message, trimmed reply, errors with the hint', async () => {
  const shell = fakeShell({ get_llm_enhance_prompt: 'SYS', llm_chat: '  better prompt \n' });
  p.window.__SHELL__ = shell.shell;
  assert.equal(await llm.enhancePromptWithLLM('a cat'), 'better prompt');
  assert.deepEqual(shell.calls[1], {
    cmd: 'llm_chat',
    args: {
      messages: [
        { role: 'system', content: 'SYS' },
        { role: 'user', content: 'Please enhance this prompt: a cat' },
      ],
    },
  });
  const fallback = fakeShell({ get_llm_enhance_prompt: () => Promise.reject(new Error('x')), llm_chat: ' ' });
  p.window.__SHELL__ = fallback.shell;
  assert.equal(await llm.enhancePromptWithLLM('a cat'), 'a cat', 'a blank reply gives the input');
  assert.equal(fallback.calls[1].args.messages[0].content, llm.DEFAULT_ENHANCE_PROMPT);
  assert.equal(llm.DEFAULT_ENHANCE_PROMPT.split('\n').length, 10);
  p.window.__SHELL__ = fakeShell({
    get_llm_enhance_prompt: 'S',
    llm_chat: () => Promise.reject(new Error('接続できません')),
  }).shell;
  await assert.rejects(llm.enhancePromptWithLLM('a cat'), { message: '接続できません' + llm.SERVER_STARTING_HINT });
  const slow = 'LLM サーバーへの接続に失敗しました: Timeout was reached';
  p.window.__SHELL__ = fakeShell({
    get_llm_enhance_prompt: 'S',
    llm_chat: () => Promise.reject(new Error(slow)),
  }).shell;
  await assert.rejects(llm.enhancePromptWithLLM('a cat'), { message: slow + llm.SLOW_REPLY_HINT });
});

test('record rules of the automatic translation', () => {
  const cases = [
    // [name, record before, area text, step, record after]
    [
      'Japanese record, first run',
      { ja: '猫', en: '', lang: 'ja' },
      '猫',
      { translate: '猫' },
      { ja: '猫', en: '', lang: 'ja' },
    ],
    [
      'English record',
      { ja: '', en: 'cat', lang: 'en' },
      'cat',
      { send: 'cat', unchanged: false },
      { ja: '', en: 'cat', lang: 'en' },
    ],
    [
      'unchanged Japanese sends its English',
      { ja: '猫', en: 'cat', lang: 'ja', lastTranslatedJa: '猫' },
      '猫',
      { send: 'cat', unchanged: true },
      { ja: '猫', en: 'cat', lang: 'ja', lastTranslatedJa: '猫' },
    ],
    [
      'edited Japanese is translated again',
      { ja: '猫', en: 'cat', lang: 'ja', lastTranslatedJa: '猫' },
      '犬',
      { translate: '犬' },
      { ja: '犬', en: 'cat', lang: 'ja', lastTranslatedJa: '猫' },
    ],
    [
      'English edited in an English area',
      { ja: '猫', en: 'cat', lang: 'en', lastTranslatedJa: '猫' },
      'a black cat',
      { send: 'a black cat', unchanged: true },
      { ja: '猫', en: 'a black cat', lang: 'en', lastTranslatedJa: '猫' },
    ],
    [
      'new Japanese in an English area that had a translation',
      { ja: '猫', en: 'cat', lang: 'en', lastTranslatedJa: '猫' },
      '犬',
      { translate: '犬' },
      { ja: '犬', en: 'cat', lang: 'en', lastTranslatedJa: '猫' },
    ],
    [
      'Japanese typed into a fresh English area',
      { ja: '', en: 'cat', lang: 'en' },
      '犬',
      { translate: '犬' },
      { ja: '犬', en: 'cat', lang: 'en' },
    ],
  ];
  for (const [name, before, value, step, after] of cases) {
    const record = { ...before };
    assert.deepEqual(llm.planPromptTranslation(record, value), step, name);
    assert.deepEqual(record, after, name);
  }
  assert.deepEqual(llm.newPromptRecord('猫です'), { ja: '猫です', en: '', lang: 'ja' });
  assert.deepEqual(llm.newPromptRecord('cat'), { ja: '', en: 'cat', lang: 'en' });
});

test('automatic translation over the prompt areas', async () => {
  const container = p.byId('sync-prompts-container');
  container.replaceChildren();
  const area = (id, text) => {
    const ta = p.document.createElement('textarea');
    ta.id = `sync-prompt-text-${id}`;
    ta.value = text;
    container.append(ta);
    return ta;
  };
  const ja = area('6', '少女');
  const en = area('7', 'blurry');
  area('8', '   ');
  llm.resetSyncPromptsStorage();
  let fail = false;
  const shell = fakeShell({
    translate_prompt: ({ prompt }) => (fail ? Promise.reject(new Error('boom')) : `EN(${prompt})`),
  });
  p.window.__SHELL__ = shell.shell;
  const sent = () => shell.calls.filter((c) => c.cmd === 'translate_prompt').map((c) => c.args.prompt);

  await llm.autoTranslateAllPrompts();
  assert.equal(ja.value, '少女', 'a Japanese area keeps its Japanese');
  assert.equal(p.studio.syncPromptsData['6'], 'EN(少女)');
  assert.equal(p.studio.syncPromptsData['7'], 'blurry');
  assert.equal(p.studio.syncPromptsData['8'], undefined);
  assert.deepEqual(sent(), ['少女']);

  await llm.autoTranslateAllPrompts();
  assert.deepEqual(sent(), ['少女'], 'unchanged Japanese is not translated again');
  assert.equal(p.studio.syncPromptsData['6'], 'EN(少女)');
  assert.ok(p.logs.includes('[自動翻訳スキップ] 日本語プロンプトに変更がないため、既存の翻訳結果を使用します。'));

  // The English area changed to Japanese: translated and replaced, twice over.
  en.value = '猫';
  await llm.autoTranslateAllPrompts();
  assert.equal(en.value, 'EN(猫)');
  assert.equal(p.studio.syncPromptsData['7'], 'EN(猫)');
  en.value = '犬';
  await llm.autoTranslateAllPrompts();
  assert.equal(en.value, 'EN(犬)', 'new Japanese is never sent as the old translation');
  assert.equal(p.studio.syncPromptsData['7'], 'EN(犬)');
  assert.deepEqual(sent(), ['少女', '猫', '犬']);

  // A failure stops at the failing area; the ones before keep their values.
  ja.value = '少年';
  en.value = '鳥';
  fail = true;
  await assert.rejects(llm.autoTranslateAllPrompts(), { message: 'boom' });
  assert.ok(p.logs.includes('[自動翻訳エラー] boom'));
  assert.equal(en.value, '鳥');
  assert.equal(p.studio.syncPromptsData['7'], 'EN(犬)');
  container.replaceChildren();
});

test('language-model switch shows and hides its controls', () => {
  const box = p.byId('input-auto-translate-prompt');
  const btn = p.document.createElement('button');
  btn.id = 'btn-magic-9';
  p.document.body.append(btn);
  llm.applyLLMSetting(false);
  assert.equal(box.parentElement.style.display, 'none');
  assert.equal(box.checked, false);
  assert.equal(box.disabled, true);
  assert.equal(btn.style.display, 'none');
  llm.applyLLMSetting(true);
  assert.equal(box.parentElement.style.display, 'flex');
  assert.equal(box.disabled, false);
  assert.equal(box.checked, false, 'not ticked again');
  assert.equal(box.title, '生成実行時に日本語プロンプトを英語に自動翻訳します');
  assert.equal(btn.style.display, '');
  btn.remove();
});

test('tag insertion: blanks only where needed, at the remembered caret', () => {
  const cases = [
    ['ab', 1, 1, 'a <Picture 2> b', 14],
    ['', 0, 0, '<Picture 2> ', 12],
    ['a ', 2, 2, 'a <Picture 2> ', 14],
    ['a b', 1, 2, 'a <Picture 2> b', 14],
    ['xyz', 1, 2, 'x <Picture 2> z', 14],
  ];
  for (const [text, s, e, want, caret] of cases) {
    assert.deepEqual(llm.spliceTag(text, s, e, '<Picture 2>'), { text: want, caret }, text);
  }

  llm.installTagInsertionListeners();
  p.byId('sync-prompts-section').classList.remove('hidden'); // as once a graph with a prompt is loaded
  const container = p.byId('sync-prompts-container');
  container.replaceChildren();
  const ta = p.document.createElement('textarea');
  ta.id = 'sync-prompt-text-1';
  ta.value = 'ab';
  container.append(ta);
  let typed = 0;
  ta.addEventListener('input', () => typed++);
  ta.focus();
  ta.setSelectionRange(1, 1);
  ta.dispatchEvent(new p.window.Event('keyup', { bubbles: true }));

  const card = p.document.createElement('div');
  card.className = 'ref-image-card';
  const label = p.document.createElement('span');
  label.className = 'ref-media-label ref-tag-clickable';
  label.setAttribute('data-tag', '<Picture 2>');
  const clearBtn = p.document.createElement('button');
  clearBtn.className = 'btn-clear-media';
  clearBtn.setAttribute('data-tag', '<Picture 9>');
  card.append(label, clearBtn);
  p.document.body.append(card);
  clearBtn.click();
  assert.equal(ta.value, 'ab', 'a clear button inserts nothing');
  label.click();
  assert.equal(ta.value, 'a <Picture 2> b');
  assert.equal(ta.selectionStart, 14, 'the caret stands after the second blank');
  assert.equal(typed, 1);
  assert.ok(p.logs.includes('[タグ挿入] カーソル位置に <Picture 2> を挿入しました'));
  card.remove();
  container.replaceChildren();
});

test('tag insertion: never into a dialog or a box that was closed or hidden', async () => {
  const { buildPart } = await import('../../public/js/core/dom.js');
  llm.installTagInsertionListeners();
  p.byId('sync-prompts-section').classList.remove('hidden'); // as once a graph with a prompt is loaded
  const container = p.byId('sync-prompts-container');
  container.replaceChildren();
  const prompt = p.document.createElement('textarea');
  prompt.id = 'sync-prompt-text-7';
  prompt.value = 'cat';
  container.append(prompt);
  const focusAt = (area) => {
    area.focus();
    area.setSelectionRange(0, 0);
    area.dispatchEvent(new p.window.Event('keyup', { bubbles: true }));
  };
  const dock = p.document.createElement('div');
  const wizardBox = p.document.createElement('textarea');
  dock.append(wizardBox);
  p.document.body.append(dock);
  buildPart('settings-modal');
  buildPart('preset-manager-modal');
  const settings = p.byId('settings-modal');
  const editor = p.byId('preset-manager-modal');
  const subject = p.byId('input-movie-preset-subject');
  const systemPrompt = p.byId('input-settings-llm-translate-prompt');
  subject.value = '';
  systemPrompt.value = '';

  const cases = [
    // [what, the box last clicked, made hidden afterwards]
    ["the preset editor's subject, then the editor closed", subject, editor],
    ["the settings dialog's system prompt, dialog open", systemPrompt, null],
    ['a box of the dock, then the dock hidden', wizardBox, dock],
  ];
  for (const [what, box, closed] of cases) {
    llm.llmState.lastFocusedPromptTextarea = null;
    prompt.value = 'cat';
    for (const el of [settings, editor, dock]) el.classList.remove('hidden');
    focusAt(box);
    if (closed) closed.classList.add('hidden');
    p.logs.length = 0;
    llm.insertTagToActivePrompt('<Picture 1>');
    assert.equal(box.value, '', what);
    assert.equal(prompt.value, 'cat <Picture 1> ', what);
  }
  for (const el of [settings, editor]) el.classList.add('hidden');
  dock.remove();

  // No prompt box shown anywhere: nothing is inserted and the log says so.
  container.classList.add('hidden');
  prompt.value = 'cat';
  p.logs.length = 0;
  llm.insertTagToActivePrompt('<Picture 1>');
  assert.equal(prompt.value, 'cat');
  assert.ok(!p.logs.some((l) => l.includes('を挿入しました')), p.logs.join('\n'));
  assert.ok(p.logs.includes('[タグ挿入] <Picture 1> を挿入できるプロンプト入力欄がありません。'));
  container.classList.remove('hidden');
  container.replaceChildren();
});

test('automatic-translation switch: read once, every change stored in both places', async () => {
  const fresh = () => {
    const old = p.byId('input-auto-translate-prompt');
    const box = old.cloneNode(true);
    box.checked = true;
    old.replaceWith(box);
    return box;
  };
  // Outside the shell the stored key decides.
  p.window.localStorage.setItem('auto_translate_prompt', 'false');
  let box = fresh();
  llm.wireAutoTranslateSwitch();
  assert.equal(llm.getAutoTranslatePromptEnabled(), false);
  assert.equal(box.checked, false);

  // Inside the shell the app's setting decides; a change goes to the app and the key.
  const shell = fakeShell({ get_auto_translate_setting: true, set_auto_translate_setting: null });
  p.window.__SHELL__ = shell.shell;
  box = fresh();
  box.checked = false;
  llm.wireAutoTranslateSwitch();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(llm.getAutoTranslatePromptEnabled(), true);
  assert.equal(box.checked, true);
  box.checked = false;
  box.dispatchEvent(new p.window.Event('change'));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(llm.getAutoTranslatePromptEnabled(), false);
  assert.deepEqual(shell.calls.at(-1), { cmd: 'set_auto_translate_setting', args: { enabled: false } });
  assert.equal(p.window.localStorage.getItem('auto_translate_prompt'), 'false');
  assert.ok(p.logs.includes('プロンプトの自動英訳を無効に設定しました。'));
  llm.setAutoTranslatePromptEnabled(true);
});

// Node ids that name members of Object.prototype are keys like any other: the
// conversion, the form and the translation records keep them as their own entries and
// never write into, or read from, the page's prototypes.
// A prompt node with the given id feeding a save node, as the editor saves it (parsed
// from text, as a file is).
function uiWorkflow(id, text) {
  return JSON.parse(
    JSON.stringify({
      nodes: [
        {
          id,
          type: 'CLIPTextEncode',
          widgets_values: [text],
          inputs: [],
          outputs: [{ name: 'CONDITIONING', type: 'CONDITIONING', links: [1] }],
        },
        { id: 2, type: 'SaveImage', widgets_values: ['out'], inputs: [{ name: 'images', link: 1 }], outputs: [] },
      ],
      links: [[1, id, 0, 2, 0, 'IMAGE']],
    }),
  );
}

const prototypeUntouched = () => {
  assert.deepEqual(Object.getOwnPropertyNames(Object.prototype).sort(), PROTOTYPE_NAMES);
  assert.equal({}.ja, undefined);
  assert.equal(Object.getPrototypeOf({}), Object.prototype);
};
const PROTOTYPE_NAMES = Object.getOwnPropertyNames(Object.prototype).sort();

for (const id of ['__proto__', 'constructor', 'toString']) {
  test(`node id ${id}: conversion, form and translation records`, async () => {
    // Conversion: the node is an own entry of the graph, the graph an ordinary record.
    const api = p.conversion.convertUiWorkflowToApiFormat(uiWorkflow(id, 'はじめの文'));
    assert.ok(Object.hasOwn(api, id));
    assert.equal(Object.getPrototypeOf(api), Object.prototype);
    assert.deepEqual(JSON.parse(JSON.stringify(api))[id], {
      inputs: { text: 'はじめの文' },
      class_type: 'CLIPTextEncode',
    });
    assert.deepEqual(api['2'].inputs.images, [id, 0]);
    prototypeUntouched();

    // Form: the box shows the node's own text; typing lands in the form's record.
    loadGraph(p, api);
    const ta = p.byId(`sync-prompt-text-${id}`);
    assert.ok(ta, 'a prompt box for the node');
    assert.equal(ta.value, 'はじめの文');
    ta.value = '森の猫';
    ta.dispatchEvent(new p.window.Event('input'));
    assert.ok(Object.hasOwn(p.studio.syncPromptsData, id));
    assert.equal(p.studio.syncPromptsData[id], '森の猫');
    prototypeUntouched();

    // Translation records: one per node, its own.
    llm.resetSyncPromptsStorage();
    const shell = fakeShell({ translate_prompt: ({ prompt }) => `EN(${prompt})` });
    p.window.__SHELL__ = shell.shell;
    try {
      await llm.autoTranslateAllPrompts();
    } finally {
      delete p.window.__SHELL__;
    }
    const record = llm.getSyncPromptsStorage()[id];
    assert.ok(Object.hasOwn(llm.getSyncPromptsStorage(), id));
    assert.equal(record.ja, '森の猫');
    assert.equal(record.en, 'EN(森の猫)');
    assert.equal(p.studio.syncPromptsData[id], 'EN(森の猫)');
    assert.deepEqual(
      shell.calls.filter((c) => c.cmd === 'translate_prompt').map((c) => c.args.prompt),
      ['森の猫'],
    );
    prototypeUntouched();
  });
}

test('ids of prototype members read as absent where a form has no such node', () => {
  loadGraph(p, {
    1: { class_type: 'CLIPTextEncode', inputs: { text: 'a' } },
    2: { class_type: 'SaveImage', inputs: { images: ['1', 0] } },
  });
  for (const key of ['__proto__', 'constructor', 'toString', 'hasOwnProperty']) {
    for (const map of ['syncPromptsData', 'syncImagesData', 'syncNumericParams', 'syncStringParams']) {
      assert.equal(p.studio[map][key], undefined, `${map}.${key}`);
    }
    assert.equal(llm.getSyncPromptsStorage()[key], undefined);
  }
});
