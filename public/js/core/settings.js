// The page's settings, each written and read only here. One row per setting says
// where it is kept: `native`, the getter and setter of the program's config.json
// (used only inside the program); `server`, what app.py keeps of it (inside and outside
// the program, for the settings app.py itself starts with); `local`, the page's copy in
// local storage, kept where the page must read a setting at once or where no program
// is around to keep it.
import { apiUrlOrNull, getApiUrl, getShellInvoke, reportSettingNotSaved } from './api.js';
import { isLinuxPlatform } from './platform.js';

const onOff = {
  encode: (v) => (v ? 'true' : 'false'),
  // A missing key gives the row's default; any other text counts as off.
  decode: (text) => text === 'true',
};

export const SETTINGS = Object.freeze({
  useLlm: {
    native: { get: 'get_llm_enabled', set: 'set_llm_enabled', arg: 'enabled' },
    local: { key: 'app_settings_use_llm', ...onOff },
    fallback: true,
    label: 'LLMサポート',
  },
  autoTranslate: {
    native: { get: 'get_auto_translate_setting', set: 'set_auto_translate_setting', arg: 'enabled' },
    local: { key: 'auto_translate_prompt', ...onOff },
    fallback: null,
    label: null, // a refused write goes to the developer console only
  },
  apiFormat: {
    native: { get: 'get_api_format_setting', set: 'set_api_format_setting', arg: 'format' },
    local: {
      key: 'app_settings_api_format',
      encode: (v) => v || defaultApiFormat(),
      decode: (text) => text || defaultApiFormat(),
    },
    get fallback() {
      return defaultApiFormat();
    },
    label: '再現API形式',
  },
  assistantVisible: {
    native: { get: 'get_prompt_assistant_visible', set: 'set_prompt_assistant_visible', arg: 'visible' },
    server: { save: '/api/save_prompt_assistant_visibility', arg: 'visible' },
    // The key holds whether the dock is collapsed: the opposite of visible.
    local: { key: 'tessel_assistant_collapsed', encode: (v) => (v ? '0' : '1'), decode: (text) => text !== '1' },
    fallback: true,
    label: 'プロンプトアシスタントの表示',
  },
  selectedStudio: {
    native: { get: 'get_selected_studio', set: 'set_selected_studio', arg: 'studio' },
    server: { load: '/api/get_selected_studio', save: '/api/save_selected_studio', arg: 'studio' },
    fallback: null,
    label: '選択中のスタジオ',
  },
  translatePrompt: {
    native: { get: 'get_llm_translate_prompt', set: 'set_llm_translate_prompt', arg: 'prompt' },
    fallback: null,
    label: '英訳用システムプロンプト',
  },
  enhancePrompt: {
    native: { get: 'get_llm_enhance_prompt', set: 'set_llm_enhance_prompt', arg: 'prompt' },
    fallback: null,
    label: '英訳＆改善用システムプロンプト',
  },
});

// The reproduction-code format until the user picks one: what the system has at hand
// (a Linux desktop rarely has PowerShell; config.json's default says the same).
export function defaultApiFormat() {
  return isLinuxPlatform() ? 'curl' : 'powershell';
}

function row(name) {
  if (!Object.hasOwn(SETTINGS, name)) throw new Error(`unknown setting "${name}"`);
  return SETTINGS[name];
}

// True inside the program, where config.json is the settings' home.
export function inProgram() {
  return !!getShellInvoke();
}

// The page's own copy, at once: the row's fallback when none is stored or storage is refused.
export function storedSetting(name) {
  const { local, fallback } = row(name);
  if (!local) return fallback;
  let text = null;
  try {
    text = localStorage.getItem(local.key);
  } catch {
    text = null;
  }
  return text === null ? fallback : local.decode(text);
}

export function storeSetting(name, value) {
  const { local } = row(name);
  if (!local) return;
  try {
    localStorage.setItem(local.key, local.encode(value));
  } catch {
    /* refused storage: the value still applies for this session */
  }
}

export function forgetStoredSetting(name) {
  const { local } = row(name);
  if (!local) return;
  try {
    localStorage.removeItem(local.key);
  } catch {
    /* refused */
  }
}

// Inside the program: a promise of the native value (rejects when the program fails).
// Outside it: null, and the caller keeps what the page has.
export function fetchNativeSetting(name) {
  const { native } = row(name);
  const shellInvoke = getShellInvoke();
  if (!shellInvoke || !native) return null;
  return Promise.resolve().then(() => shellInvoke(native.get, {}));
}

// Like fetchNativeSetting, and the page's copy is rewritten to the answer: the program wins.
export function pullSetting(name) {
  const pending = fetchNativeSetting(name);
  if (!pending) return null;
  return pending.then((value) => {
    storeSetting(name, value);
    return value;
  });
}

function reportFailure(name, err) {
  const { label } = row(name);
  if (label) reportSettingNotSaved(label, err);
  else console.warn(`Failed to save ${name}:`, err);
}

// Writes the value to every home its row names: the page's copy, the program (inside
// it only) and app.py. `extra` travels with the value (the studio's workflow file).
// Resolves when the program answered; a failure is reported, never thrown.
export function saveSetting(name, value, extra = {}) {
  const { native, server } = row(name);
  storeSetting(name, value);
  const shellInvoke = getShellInvoke();
  const nativeDone =
    shellInvoke && native
      ? Promise.resolve()
          .then(() => shellInvoke(native.set, { [native.arg]: value, ...extra }))
          .then(
            () => true,
            (err) => {
              reportFailure(name, err);
              return false;
            },
          )
      : Promise.resolve(null);
  const serverUrl = server && server.save ? apiUrlOrNull(server.save) : null;
  if (serverUrl) {
    fetch(serverUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ [server.arg]: value, ...extra }),
    }).catch(() => {});
  }
  return nativeDone;
}

// The remembered studio: inside the program its answer when it has one, else app.py's
// `selected_studio`, then its `selected_workflow`; null when neither remembers one.
export async function loadSelectedStudio() {
  const pending = fetchNativeSetting('selectedStudio');
  if (pending) {
    try {
      const v = await pending;
      if (v) return v;
    } catch (err) {
      console.error('get_selected_studio failed', err);
    }
  }
  try {
    const res = await fetch(getApiUrl(SETTINGS.selectedStudio.server.load));
    const data = await res.json();
    if (data && data.success === true) return data.selected_studio || data.selected_workflow || null;
  } catch {
    /* nothing remembered */
  }
  return null;
}

// The language-model switch as the page holds it: on unless stored otherwise.
export function getUseLLMSetting() {
  return storedSetting('useLlm');
}

// The reproduction-code format as the page holds it.
export function getApiFormatSetting() {
  return storedSetting('apiFormat');
}
