import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';
import { settle } from '../support/fake-timers.js';
import { registerHooks, hooks } from '../../public/js/core/hooks.js';
import { addLogListener } from '../../public/js/core/api.js';
import { buildPart } from '../../public/js/core/dom.js';
import {
  checkAppVersionStatus,
  getApiFormatSetting,
  setApiFormatSetting,
  updateApiButtonTooltip,
  initAppMenuBar,
  openSettingsModal,
  saveSettingsModal,
  resetAppSettingsModal,
  openAboutModal,
  isOpenableUrl,
  toggleSidebarVisibility,
} from '../../public/js/frame/dialogs.js';
import { stopLoadDisplayForTests } from '../../public/js/env/loadDisplay.js';

const defaults = { ...hooks };
const logs = [];
addLogListener((_l, msg) => logs.push(String(msg)));
let env;
let hookCalls;

beforeEach(() => {
  stopLoadDisplayForTests();
  env = setupDom();
  installFetch(() => jsonResponse({}));
  quietConsole();
  logs.length = 0;
  hookCalls = [];
  registerHooks({
    ...defaults,
    setUseLLMSetting: (v) => hookCalls.push(['setUseLLMSetting', v]),
    applyLLMSetting: (v) => hookCalls.push(['applyLLMSetting', v]),
    setAutoTranslatePromptEnabled: (v) => hookCalls.push(['setAutoTranslatePromptEnabled', v]),
    saveModelUrlSettings: () => hookCalls.push(['saveModelUrlSettings']),
    loadWizardGenrePresets: async () => hookCalls.push(['loadWizardGenrePresets']),
    defaultTranslatePromptText: () => 'DEFAULT-T',
    defaultEnhancePromptText: () => 'DEFAULT-E',
  });
});

function versionShell(reply, extra = {}) {
  const fs = fakeShell({ check_version_status: reply, open_update_url: null, open_ad_url: null, ...extra });
  window.__SHELL__ = fs.shell;
  return fs;
}

const barShown = () => env.byId('ad-notice-bar').style.display === 'flex';

test('version check outside the shell does nothing', async () => {
  const calls = installFetch(() => jsonResponse({}));
  await checkAppVersionStatus();
  assert.equal(calls.length, 0);
  assert.ok(env.isHidden('version-status-indicator'));
  assert.ok(!barShown());
});

test('version badge and notice follow the reply', async (t) => {
  const base = { status: '', ad_text: '', ad_url: '', ad_icon: '', ad_enabled: false };
  const cases = [
    [
      'status with blanks',
      { status: '  新バージョン 1.1 ', ad_enabled: false },
      { badge: '新バージョン 1.1', bar: false },
    ],
    ['blank status', { status: '   ' }, { badge: null, bar: false }],
    ['notice without address', { ad_enabled: true, ad_text: 'お知らせ', ad_url: '' }, { badge: null, bar: false }],
    [
      'notice disabled',
      { ad_enabled: false, ad_text: 'お知らせ', ad_url: 'https://e.test/' },
      { badge: null, bar: false },
    ],
    [
      'notice with icon',
      { ad_enabled: true, ad_text: 'お知らせ', ad_url: 'https://e.test/a', ad_icon: ' NEW ' },
      { bar: true, icon: 'NEW' },
    ],
    [
      'notice with blank icon',
      { ad_enabled: true, ad_text: 'お知らせ', ad_url: 'https://e.test/a', ad_icon: '  ' },
      { bar: true, icon: null },
    ],
  ];
  for (const [name, reply, want] of cases) {
    await t.test(name, async () => {
      env = setupDom();
      versionShell({ ...base, ...reply });
      await checkAppVersionStatus();
      if (want.badge !== undefined) {
        assert.equal(env.isHidden('version-status-indicator'), want.badge === null);
        if (want.badge) {
          assert.equal(env.byId('version-status-text').textContent, want.badge);
          assert.equal(env.byId('version-status-indicator').title, 'クリックして最新版の情報を確認する');
        }
      }
      assert.equal(barShown(), want.bar);
      if (want.bar) {
        assert.equal(env.byId('ad-notice-text').textContent, 'お知らせ');
        assert.equal(env.byId('ad-notice-bar').title, `お知らせ (${reply.ad_url})`);
        assert.equal(env.isHidden('ad-notice-badge'), want.icon === null);
        assert.equal(env.byId('ad-notice-badge').textContent, want.icon ?? '');
      }
    });
  }
});

test('server texts show as text, never as markup', async () => {
  versionShell({
    status: '<img src=x onerror=alert(1)>',
    ad_enabled: true,
    ad_text: '<b>bold</b>',
    ad_url: 'https://e.test/',
    ad_icon: '<i>!</i>',
  });
  await checkAppVersionStatus();
  assert.equal(env.byId('version-status-text').textContent, '<img src=x onerror=alert(1)>');
  assert.equal(env.byId('version-status-text').querySelector('img'), null);
  assert.equal(env.byId('ad-notice-text').querySelector('b'), null);
  assert.equal(env.byId('ad-notice-badge').querySelector('i'), null);
});

test('badge click, Enter and Space open the update page; other keys do not', async () => {
  const { calls } = versionShell({ status: 'v2', ad_enabled: false });
  await checkAppVersionStatus();
  const badge = env.byId('version-status-indicator');
  badge.click();
  const enter = new window.KeyboardEvent('keydown', { key: 'Enter', cancelable: true, bubbles: true });
  badge.dispatchEvent(enter);
  assert.ok(enter.defaultPrevented);
  badge.dispatchEvent(new window.KeyboardEvent('keydown', { key: ' ', cancelable: true }));
  badge.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'a', cancelable: true }));
  await settle();
  assert.equal(calls.filter((c) => c.cmd === 'open_update_url').length, 3);
});

test('notice click opens its address; closing hides it for the session, another address shows again', async () => {
  const reply = { status: 'v2', ad_enabled: true, ad_text: 'お知らせ', ad_url: 'https://e.test/a', ad_icon: '' };
  const { calls } = versionShell(reply);
  await checkAppVersionStatus();
  env.byId('ad-notice-link').click();
  await settle();
  assert.deepEqual(calls.at(-1), { cmd: 'open_ad_url', args: { url: 'https://e.test/a' } });

  env.byId('ad-notice-close').click();
  await settle();
  assert.ok(!barShown());
  assert.equal(sessionStorage.getItem('closed_ad_url'), 'https://e.test/a');
  assert.equal(calls.filter((c) => c.cmd === 'open_ad_url').length, 1, 'the close click does not reach the notice');

  env.byId('version-status-indicator').classList.add('hidden');
  await checkAppVersionStatus();
  assert.ok(!env.isHidden('version-status-indicator'), 'the badge shows again');
  assert.ok(!barShown(), 'but not the closed notice');

  versionShell({ ...reply, ad_url: 'https://e.test/b' });
  await checkAppVersionStatus();
  assert.ok(barShown());
});

test('a notice address that is not http or https is never handed to the opener', async () => {
  assert.equal(isOpenableUrl('https://a'), true);
  assert.equal(isOpenableUrl('http://a'), true);
  assert.equal(isOpenableUrl('HTTP://a'), false);
  assert.equal(isOpenableUrl('file:///etc/passwd'), false);
  const { calls } = versionShell({ status: '', ad_enabled: true, ad_text: 'x', ad_url: 'javascript:alert(1)' });
  await checkAppVersionStatus();
  assert.ok(barShown());
  env.byId('ad-notice-link').click();
  await settle();
  assert.equal(calls.filter((c) => c.cmd === 'open_ad_url').length, 0);
});

test('a failing version check stays quiet', async () => {
  versionShell(() => Promise.reject(new Error('offline')));
  const debug = [];
  console.debug = (...a) => debug.push(a);
  await checkAppVersionStatus();
  assert.equal(debug[0][0], '[VersionCheck] skipped or offline:');
  assert.ok(env.isHidden('version-status-indicator'));
});

test('code format: stored copy, tooltip labels, unknown values kept', () => {
  assert.equal(getApiFormatSetting(), 'powershell');
  const cases = [
    ['curl', '再現用cURLコードをコピー'],
    ['python', '再現用Pythonコードをコピー'],
    ['powershell', '再現用PowerShellコードをコピー'],
    ['ruby', '再現用PowerShellコードをコピー'],
  ];
  for (const [stored, tooltip] of cases) {
    localStorage.setItem('app_settings_api_format', stored);
    updateApiButtonTooltip();
    assert.equal(env.byId('btn-copy-powershell').title, tooltip);
    assert.equal(localStorage.getItem('app_settings_api_format'), stored);
  }
  setApiFormatSetting('');
  assert.equal(localStorage.getItem('app_settings_api_format'), 'powershell');
});

test('menu set-up inside the shell pulls the native format and switch and listens to both menu events', async () => {
  const fs = fakeShell({
    get_app_version: '1.2.3',
    get_api_format_setting: 'curl',
    get_llm_enabled: false,
    get_gpu_name: '',
    get_cpu_usage: 0,
    get_gpu_usage: 0,
  });
  window.__SHELL__ = fs.shell;
  localStorage.setItem('app_settings_api_format', 'python');
  initAppMenuBar();
  await settle();
  stopLoadDisplayForTests();
  assert.equal(localStorage.getItem('app_settings_api_format'), 'curl');
  assert.equal(env.byId('btn-copy-powershell').title, '再現用cURLコードをコピー');
  assert.equal(localStorage.getItem('app_settings_use_llm'), 'false');
  assert.deepEqual(
    hookCalls.find((c) => c[0] === 'applyLLMSetting'),
    ['applyLLMSetting', false],
  );
  // The genre presets loaded before the answer were the stored (Japanese) ones.
  assert.equal(hookCalls.filter((c) => c[0] === 'loadWizardGenrePresets').length, 1);
  // The dialogs are built at their first opening; the version fetched at set-up waits for it.
  assert.ok(env.isHidden('about-modal') && !env.document.getElementById('about-modal'));
  buildPart('about-modal');
  assert.equal(env.byId('about-app-version').textContent, 'Ver 1.2.3');
  assert.deepEqual(Object.keys(fs.listeners).sort(), ['menu-about', 'menu-settings']);

  fs.emit('menu-settings');
  assert.ok(!env.isHidden('settings-modal'));
  env.byId('settings-modal').click();
  assert.ok(env.isHidden('settings-modal'), 'a click on the dimmed area closes it');
  fs.emit('menu-about');
  await settle();
  assert.ok(!env.isHidden('about-modal'));
  env.byId('btn-about-modal-ok').click();
  assert.ok(env.isHidden('about-modal'));
});

test('a native switch equal to the stored one reloads no presets', async () => {
  window.__SHELL__ = fakeShell({
    get_app_version: '1.0.0',
    get_api_format_setting: 'curl',
    get_llm_enabled: true,
    get_gpu_name: '',
    get_cpu_usage: 0,
    get_gpu_usage: 0,
  }).shell;
  localStorage.setItem('app_settings_use_llm', 'true');
  initAppMenuBar();
  await settle();
  stopLoadDisplayForTests();
  assert.deepEqual(
    hookCalls.find((c) => c[0] === 'applyLLMSetting'),
    ['applyLLMSetting', true],
  );
  assert.equal(hookCalls.filter((c) => c[0] === 'loadWizardGenrePresets').length, 0);
});

test('menu set-up outside the shell: tooltip from the stored copy, no listeners, About keeps its text', async () => {
  localStorage.setItem('app_settings_api_format', 'python');
  initAppMenuBar();
  await openAboutModal();
  assert.equal(env.byId('btn-copy-powershell').title, '再現用Pythonコードをコピー');
  assert.equal(env.byId('about-app-version').textContent, 'Ver 1.0.0');
  assert.ok(!env.isHidden('about-modal'));
});

test('opening the settings fills the choice and both prompts from the native side', async () => {
  window.__SHELL__ = fakeShell({
    get_api_format_setting: 'python',
    get_llm_translate_prompt: 'T-PROMPT',
    get_llm_enhance_prompt: () => Promise.reject(new Error('x')),
  }).shell;
  buildPart('settings-modal');
  env.byId('input-settings-llm-enhance-prompt').value = 'kept';
  openSettingsModal();
  assert.ok(!env.isHidden('settings-modal'), 'shown at once');
  await settle();
  assert.equal(env.byId('select-settings-api-format').value, 'python');
  assert.equal(env.byId('input-settings-llm-translate-prompt').value, 'T-PROMPT');
  assert.equal(env.byId('input-settings-llm-enhance-prompt').value, 'kept');
});

test('saving with nothing changed still sends the switch, the format and both prompts', async () => {
  const { shell, calls } = fakeShell({
    set_api_format_setting: null,
    set_llm_translate_prompt: null,
    set_llm_enhance_prompt: null,
  });
  window.__SHELL__ = shell;
  buildPart('settings-modal').classList.remove('hidden');
  env.byId('input-settings-llm-translate-prompt').value = 'A';
  env.byId('input-settings-llm-enhance-prompt').value = 'B';
  saveSettingsModal();
  await settle();
  assert.deepEqual(
    hookCalls.filter((c) => c[0] === 'setUseLLMSetting'),
    [['setUseLLMSetting', true]],
  );
  assert.deepEqual(calls, [
    { cmd: 'set_api_format_setting', args: { format: 'powershell' } },
    { cmd: 'set_llm_translate_prompt', args: { prompt: 'A' } },
    { cmd: 'set_llm_enhance_prompt', args: { prompt: 'B' } },
  ]);
  assert.deepEqual(logs, [
    '設定を保存しました (LLMサポート: 有効)',
    '再現API形式を保存しました (powershell)',
    '英訳用システムプロンプトを保存しました。',
    '英訳＆改善用システムプロンプトを保存しました。',
  ]);
  assert.ok(hookCalls.some((c) => c[0] === 'saveModelUrlSettings'));
  assert.ok(env.isHidden('settings-modal'));
});

// A setting the shell could not write is said so in the page, not only in the developer console.
test('saving a setting the shell could not write says it was not saved', async () => {
  const refuse = () => {
    throw new Error('設定ファイルに書き込めませんでした: Permission denied');
  };
  const { shell } = fakeShell({
    set_api_format_setting: refuse,
    set_llm_translate_prompt: null,
    set_llm_enhance_prompt: refuse,
  });
  window.__SHELL__ = shell;
  buildPart('settings-modal').classList.remove('hidden');
  saveSettingsModal();
  await settle();
  const notSaved = logs.filter((l) => l.startsWith('設定を保存できませんでした'));
  assert.deepEqual(notSaved, [
    '設定を保存できませんでした（再現API形式）: 設定ファイルに書き込めませんでした: Permission denied',
    '設定を保存できませんでした（英訳＆改善用システムプロンプト）: 設定ファイルに書き込めませんでした: Permission denied',
  ]);
  assert.equal(env.byId('statusbar-text').textContent.includes('設定を保存できませんでした'), true);
});

test('reset: declined does nothing; confirmed resets native and page copies and turns auto-translate back on', async () => {
  const { shell, calls } = fakeShell({
    reset_app_settings: null,
    set_api_format_setting: null,
    get_llm_translate_prompt: '',
    get_llm_enhance_prompt: 'NATIVE-E',
  });
  window.__SHELL__ = shell;
  env.setConfirm(false);
  await resetAppSettingsModal();
  assert.equal(calls.length, 0);

  env.setConfirm(true);
  localStorage.setItem('auto_translate_prompt', 'false');
  localStorage.setItem('app_settings_api_format', 'curl');
  env.byId('input-auto-translate-prompt').checked = false;
  buildPart('settings-modal').classList.remove('hidden');
  env.byId('input-settings-use-llm').checked = false;
  await resetAppSettingsModal();
  assert.deepEqual(
    calls.map((c) => c.cmd),
    ['reset_app_settings', 'set_api_format_setting', 'get_llm_translate_prompt', 'get_llm_enhance_prompt'],
  );
  assert.equal(localStorage.getItem('auto_translate_prompt'), null);
  assert.equal(localStorage.getItem('app_settings_api_format'), 'powershell');
  assert.ok(env.byId('input-settings-use-llm').checked);
  assert.ok(env.byId('input-auto-translate-prompt').checked);
  assert.equal(env.byId('input-settings-llm-translate-prompt').value, 'DEFAULT-T');
  assert.equal(env.byId('input-settings-llm-enhance-prompt').value, 'NATIVE-E');
  assert.deepEqual(
    hookCalls.filter((c) => c[0] !== 'saveModelUrlSettings'),
    [
      ['setUseLLMSetting', true],
      ['setAutoTranslatePromptEnabled', true],
    ],
  );
  assert.equal(logs.at(-1), 'アプリ設定を初期状態にリセットしました。');
  assert.deepEqual(env.alerts, ['設定を初期状態に戻しました。']);
  assert.ok(!env.isHidden('settings-modal'), 'the dialog stays open');
});

test('saving the switch off without the assistant still reaches the native setting and reloads the presets', async () => {
  const { shell, calls } = fakeShell({
    set_llm_enabled: null,
    set_api_format_setting: null,
    set_llm_translate_prompt: null,
    set_llm_enhance_prompt: null,
  });
  window.__SHELL__ = shell;
  registerHooks({
    setUseLLMSetting: defaults.setUseLLMSetting,
    fetchPresets: () => hookCalls.push(['fetchPresets']),
    loadWizardGenrePresets: () => hookCalls.push(['loadWizardGenrePresets']),
  });
  buildPart('settings-modal');
  env.byId('input-settings-use-llm').checked = false;
  saveSettingsModal();
  await settle();
  assert.equal(localStorage.getItem('app_settings_use_llm'), 'false');
  assert.deepEqual(calls[0], { cmd: 'set_llm_enabled', args: { enabled: false } });
  assert.deepEqual(
    hookCalls.filter((c) => c[0] !== 'saveModelUrlSettings'),
    [['applyLLMSetting', false], ['fetchPresets'], ['loadWizardGenrePresets']],
  );
  assert.equal(logs[0], '設定を保存しました (LLMサポート: 無効)');
});

test('the side panel toggle flips the panel and its resizer together and says so', () => {
  const sidebar = env.document.querySelector('aside.sidebar');
  const resizer = env.byId('sidebar-resizer');
  const shown = () => [
    !sidebar.classList.contains('hidden') && sidebar.style.display !== 'none',
    !resizer.classList.contains('hidden'),
  ];
  assert.deepEqual(shown(), [false, false]);
  toggleSidebarVisibility();
  assert.deepEqual(shown(), [true, true]);
  assert.ok(logs.at(-1).endsWith('詳細パネル（サイドバー）を表示しました。'), logs.at(-1));
  toggleSidebarVisibility();
  assert.deepEqual(shown(), [false, false]);
  assert.ok(logs.at(-1).endsWith('詳細パネル（サイドバー）を非表示にしました。'), logs.at(-1));
});
