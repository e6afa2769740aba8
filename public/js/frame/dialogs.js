// About and Settings dialogs, the reproduction-code format, the version badge
// and the notice bar. Texts from the version server go in as plain text.
import { getShell, getShellInvoke, logToConsole } from '../core/api.js';
import {
  defaultApiFormat,
  fetchNativeSetting,
  forgetStoredSetting,
  getApiFormatSetting,
  getUseLLMSetting,
  inProgram,
  pullSetting,
  saveSetting,
  storeSetting,
} from '../core/settings.js';
import { hooks } from '../core/hooks.js';
import { setDebugPanelVisible } from '../core/folders.js';
import { loadComfyuiSettings, wireComfyuiSettings } from '../env/connection.js';
import { wireErrorDialogs } from '../env/errorDialogs.js';
import { startLoadDisplay, wireRequirementsButton } from '../env/loadDisplay.js';
import { buildPart, builtById, byId, whenBuilt } from '../core/dom.js';
import { beginModelListSession, fillModelList } from '../downloads/modelList.js';

const show = (el) => el && el.classList.remove('hidden');
const hide = (el) => el && el.classList.add('hidden');

function callShell(cmd, args = {}) {
  const shellInvoke = getShellInvoke();
  if (!shellInvoke) return null;
  return Promise.resolve().then(() => shellInvoke(cmd, args));
}

// Reproduction-code format.
export { getApiFormatSetting };

export function apiFormatLabel(format) {
  if (format === 'curl') return 'cURL';
  if (format === 'python') return 'Python';
  return 'PowerShell';
}

export function updateApiButtonTooltip(format) {
  const btn = byId('btn-copy-powershell');
  if (!btn) return;
  btn.title = `再現用${apiFormatLabel(format || getApiFormatSetting())}コードをコピー`;
}

export function setApiFormatSetting(format) {
  saveSetting('apiFormat', format || defaultApiFormat());
  updateApiButtonTooltip(format);
}

// Version badge and notice bar.
export function isOpenableUrl(url) {
  return typeof url === 'string' && (url.startsWith('http://') || url.startsWith('https://'));
}

function onActivate(el, action) {
  el.onclick = action;
  el.onkeydown = (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      action(e);
    }
  };
}

function showVersionBadge(status) {
  const badge = byId('version-status-indicator');
  const text = byId('version-status-text');
  if (!badge || !text || typeof status !== 'string' || status.trim() === '') return;
  text.textContent = status.trim();
  show(badge);
  badge.title = 'クリックして最新版の情報を確認する';
  onActivate(badge, () => {
    callShell('open_update_url')?.catch((err) => console.warn('Failed to open update url:', err));
  });
}

function readClosedAdUrl() {
  try {
    return sessionStorage.getItem('closed_ad_url');
  } catch {
    return null;
  }
}

function showAdNotice(vs) {
  const adText = typeof vs.ad_text === 'string' ? vs.ad_text : '';
  const adUrl = typeof vs.ad_url === 'string' ? vs.ad_url : '';
  if (vs.ad_enabled !== true || !adText || !adUrl) return;
  if (readClosedAdUrl() === adUrl) return;
  const bar = byId('ad-notice-bar');
  const textEl = byId('ad-notice-text');
  if (!bar || !textEl) return;
  textEl.textContent = adText;
  const badge = byId('ad-notice-badge');
  if (badge) {
    const icon = typeof vs.ad_icon === 'string' ? vs.ad_icon.trim() : '';
    badge.textContent = icon;
    badge.classList.toggle('hidden', icon === '');
  }
  bar.style.display = 'flex';
  bar.title = `${adText} (${adUrl})`;
  const link = byId('ad-notice-link');
  if (link) {
    onActivate(link, () => {
      // Only web addresses are handed to the opener.
      if (!isOpenableUrl(adUrl)) {
        console.warn('Notice address refused (not http/https):', adUrl);
        return;
      }
      callShell('open_ad_url', { url: adUrl })?.catch((err) => console.warn('Failed to open notice url:', err));
    });
  }
  const close = byId('ad-notice-close');
  if (close) {
    close.onclick = (e) => {
      e.stopPropagation();
      bar.style.display = 'none';
      try {
        sessionStorage.setItem('closed_ad_url', adUrl);
      } catch {
        /* refused */
      }
    };
  }
}

export async function checkAppVersionStatus() {
  const shellInvoke = getShellInvoke();
  if (!shellInvoke) return;
  try {
    const vs = await shellInvoke('check_version_status', {});
    if (!vs || typeof vs !== 'object') return;
    showVersionBadge(vs.status);
    showAdNotice(vs);
  } catch (err) {
    console.debug('[VersionCheck] skipped or offline:', err);
  }
}

// About dialog.
// The version goes into the dialog now or, while it is not built yet, when it is.
export async function updateAboutModalVersion() {
  const pending = callShell('get_app_version');
  if (!pending) return;
  try {
    const version = await pending;
    if (!version) return;
    whenBuilt('about-modal', () => {
      const el = byId('about-app-version');
      if (el) el.textContent = `Ver ${version}`;
    });
  } catch (err) {
    console.warn('Failed to get app version:', err);
  }
}

export async function openAboutModal() {
  buildPart('about-modal');
  await updateAboutModalVersion();
  show(byId('about-modal'));
}

export function closeAboutModal() {
  hide(builtById('about-modal'));
}

// Settings dialog.
function fillPromptFromShell(setting, areaId) {
  const area = byId(areaId);
  if (!area) return;
  fetchNativeSetting(setting)
    ?.then((text) => {
      area.value = text ?? '';
    })
    .catch((err) => console.warn(`Failed to read ${setting}:`, err));
}

export function openSettingsModal() {
  const modal = buildPart('settings-modal');
  if (!modal) return;
  loadComfyuiSettings();
  beginModelListSession();
  Promise.resolve()
    .then(() => hooks.loadModelsConfiguration())
    .then(() => fillModelList())
    .catch((err) => console.warn('Failed to load models configuration:', err));
  const useLlm = byId('input-settings-use-llm');
  if (useLlm) useLlm.checked = !!getUseLLMSetting();
  const formatSelect = byId('select-settings-api-format');
  if (formatSelect) formatSelect.value = getApiFormatSetting();
  pullSetting('apiFormat')
    ?.then((format) => {
      if (format && formatSelect) formatSelect.value = format;
      updateApiButtonTooltip(format || defaultApiFormat());
    })
    .catch((err) => console.warn('Failed to get api format:', err));
  fillPromptFromShell('translatePrompt', 'input-settings-llm-translate-prompt');
  fillPromptFromShell('enhancePrompt', 'input-settings-llm-enhance-prompt');
  show(modal);
}

export function closeSettingsModal() {
  hide(builtById('settings-modal'));
}

export function saveSettingsModal() {
  const useLlm = byId('input-settings-use-llm');
  if (useLlm) {
    hooks.setUseLLMSetting(useLlm.checked);
    logToConsole(`設定を保存しました (LLMサポート: ${useLlm.checked ? '有効' : '無効'})`);
  }
  const formatSelect = byId('select-settings-api-format');
  if (formatSelect) {
    setApiFormatSetting(formatSelect.value);
    logToConsole(`再現API形式を保存しました (${formatSelect.value})`);
  }
  // The system prompts live only in the program.
  const shellPresent = inProgram();
  const translateArea = byId('input-settings-llm-translate-prompt');
  if (translateArea && shellPresent) {
    saveSetting('translatePrompt', translateArea.value);
    logToConsole('英訳用システムプロンプトを保存しました。');
  }
  const enhanceArea = byId('input-settings-llm-enhance-prompt');
  if (enhanceArea && shellPresent) {
    saveSetting('enhancePrompt', enhanceArea.value);
    logToConsole('英訳＆改善用システムプロンプトを保存しました。');
  }
  try {
    hooks.saveModelUrlSettings();
  } catch (err) {
    console.warn('Failed to save model URLs:', err);
  }
  closeSettingsModal();
}

async function promptOrDefault(setting, fallback) {
  const pending = fetchNativeSetting(setting);
  if (!pending) return fallback;
  try {
    const text = await pending;
    return text ? text : fallback;
  } catch {
    return fallback;
  }
}

export async function resetAppSettingsModal() {
  const ok = confirm(
    'アプリの設定を初期状態に戻しますか？\n\n・LLMサポート: 有効\n・英訳／改善用プロンプト: 初期値\n・再現APIコード形式: PowerShell\n・自動英訳: 有効',
  );
  if (!ok) return;
  const pending = callShell('reset_app_settings');
  if (pending) {
    try {
      await pending;
    } catch (err) {
      console.warn('Failed to reset app settings:', err);
    }
  }
  hooks.setUseLLMSetting(true);
  setApiFormatSetting(defaultApiFormat());
  forgetStoredSetting('autoTranslate');
  const useLlm = byId('input-settings-use-llm');
  if (useLlm) useLlm.checked = true;
  const formatSelect = byId('select-settings-api-format');
  if (formatSelect) formatSelect.value = defaultApiFormat();
  const translateArea = byId('input-settings-llm-translate-prompt');
  if (translateArea) {
    translateArea.value = await promptOrDefault('translatePrompt', hooks.defaultTranslatePromptText());
  }
  const enhanceArea = byId('input-settings-llm-enhance-prompt');
  if (enhanceArea) {
    enhanceArea.value = await promptOrDefault('enhancePrompt', hooks.defaultEnhancePromptText());
  }
  hooks.setAutoTranslatePromptEnabled(true);
  const autoTranslate = byId('input-auto-translate-prompt');
  if (autoTranslate) autoTranslate.checked = true;
  logToConsole('アプリ設定を初期状態にリセットしました。');
  alert('設定を初期状態に戻しました。');
}

function wireOverlayClose(modal, close) {
  modal?.addEventListener('click', (e) => {
    if (e.target === modal) close();
  });
}

function pullUseLLMSetting() {
  const pending = fetchNativeSetting('useLlm');
  if (!pending) {
    hooks.applyLLMSetting(getUseLLMSetting());
    return;
  }
  pending
    .then((enabled) => {
      const changed = !!enabled !== getUseLLMSetting();
      storeSetting('useLlm', !!enabled);
      hooks.applyLLMSetting(!!enabled);
      // The genre presets were loaded before this answer, in the stored language.
      if (changed) Promise.resolve(hooks.loadWizardGenrePresets()).catch(() => {});
    })
    .catch((err) => {
      console.warn('Failed to get llm setting:', err);
      hooks.applyLLMSetting(getUseLLMSetting());
    });
}

function pullApiFormatSetting() {
  const pending = pullSetting('apiFormat');
  if (!pending) {
    updateApiButtonTooltip(getApiFormatSetting());
    return;
  }
  pending
    .then((format) => {
      updateApiButtonTooltip(format || defaultApiFormat());
    })
    .catch((err) => {
      console.warn('Failed to get api format:', err);
      updateApiButtonTooltip(getApiFormatSetting());
    });
}

function listenMenuEvents() {
  const shell = getShell();
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
  Promise.resolve(shell.event.listen('menu-settings', () => openSettingsModal())).catch(() => {});
  Promise.resolve(shell.event.listen('menu-about', () => openAboutModal())).catch(() => {});
}

function wirePromptToggle(buttonId, wrapperId) {
  const wrapper = byId(wrapperId);
  byId(buttonId)?.addEventListener('click', () => wrapper?.classList.toggle('hidden'));
}

// Flips the side panel and its resizer together. Nothing calls it: the debug flag
// decides whether the panel shows.
export function toggleSidebarVisibility() {
  const sidebar = document.querySelector('aside.sidebar');
  if (!sidebar) return;
  const showIt = sidebar.classList.contains('hidden') || sidebar.style.display === 'none';
  setDebugPanelVisible(showIt);
  logToConsole(showIt ? '詳細パネル（サイドバー）を表示しました。' : '詳細パネル（サイドバー）を非表示にしました。');
}

// Sets up every menu-driven dialog once; returns at once. The dialogs themselves are
// wired when they are built, at their first opening.
export function initAppMenuBar() {
  whenBuilt('about-modal', (aboutModal) => {
    byId('btn-close-about-modal')?.addEventListener('click', closeAboutModal);
    byId('btn-about-modal-ok')?.addEventListener('click', closeAboutModal);
    wireOverlayClose(aboutModal, closeAboutModal);
  });
  updateAboutModalVersion();

  whenBuilt('settings-modal', (settingsModal) => {
    byId('btn-close-settings-modal')?.addEventListener('click', closeSettingsModal);
    byId('btn-settings-modal-save')?.addEventListener('click', saveSettingsModal);
    byId('btn-settings-modal-reset')?.addEventListener('click', () => resetAppSettingsModal());
    wireOverlayClose(settingsModal, closeSettingsModal);
    try {
      hooks.wireModelUrlSettings();
    } catch (err) {
      console.warn('model URL section wiring failed:', err);
    }
    wireRequirementsButton();
    wireComfyuiSettings();
    wirePromptToggle('btn-toggle-translate-prompt', 'wrapper-settings-translate-prompt');
    wirePromptToggle('btn-toggle-enhance-prompt', 'wrapper-settings-enhance-prompt');
  });

  pullUseLLMSetting();
  pullApiFormatSetting();
  listenMenuEvents();

  wireErrorDialogs();
  startLoadDisplay();
}
