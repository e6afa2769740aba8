// Command router, server addresses, the page log and the start-up dialog.

// Native commands the router hands to the shell when the page runs inside it. Every other
// name, and every name outside the shell, goes to the application API server
// (`check_comfyui_status` among them: app.py checks the page's own ComfyUI port).
export const SHELL_COMMANDS = Object.freeze([
  'check_qwen_model',
  'start_qwen_download',
  'get_qwen_download_progress',
  'restart_llm_server',
  'download_model',
  'get_model_download_progress',
  'check_version_status',
  'open_update_url',
  'open_support_url',
  'open_ad_url',
  'get_cpu_usage',
  'get_gpu_usage',
  'get_gpu_name',
  'check_nvidia_gpu',
  'translate_prompt',
  'llm_chat',
  'get_models_config',
  'save_user_models_config',
  'reset_user_models_config',
]);

// The other native commands the page uses: called through getShellInvoke's function, never
// through the router, each call guarded by the shell's presence. With SHELL_COMMANDS this is
// every native name the page may call (a native test holds both against the command table).
export const DIRECT_SHELL_COMMANDS = Object.freeze([
  'get_llm_enabled',
  'set_llm_enabled',
  'get_auto_translate_setting',
  'set_auto_translate_setting',
  'get_llm_translate_prompt',
  'set_llm_translate_prompt',
  'get_llm_enhance_prompt',
  'set_llm_enhance_prompt',
  'get_api_format_setting',
  'set_api_format_setting',
  'get_prompt_assistant_visible',
  'set_prompt_assistant_visible',
  'get_selected_studio',
  'set_selected_studio',
  'reset_app_settings',
  'get_app_version',
  'run_custom_nodes_install_requirements',
  'get_api_server_holder',
  'get_llm_server_holder',
]);

export const API_ORIGIN = 'http://127.0.0.1:8388';
export const DEFAULT_STARTUP_TITLE = '起動処理中です。しばらくお待ちください。';

// Frame elements, filled by the start-up sequence; null until then.
export const refs = {
  consoleOutput: null,
  startupModal: null,
  startupModalTitle: null,
  startupModalMsg: null,
  statusDot: null,
  statusText: null,
  sidebarResizer: null,
  panelResizer: null,
  syncPanel: null,
};

// The text of anything a call rejects with: an Error's message, else the value as text.
export function errorMessage(err) {
  return err && typeof err.message === 'string' ? err.message : String(err);
}

export function getShell() {
  return typeof window !== 'undefined' && window.__SHELL__ ? window.__SHELL__ : null;
}

// The one place the page takes the shell's invoke function from: the current form
// (`core.invoke`) first, else, unless `currentOnly`, the older top-level one.
function shellInvokeFunction(currentOnly) {
  const shell = getShell();
  if (!shell) return null;
  if (shell.core && typeof shell.core.invoke === 'function') return shell.core.invoke.bind(shell.core);
  if (!currentOnly && typeof shell.invoke === 'function') return shell.invoke.bind(shell);
  return null;
}

// The shell's invoke function, or null in a plain browser.
export function getShellInvoke() {
  return shellInvokeFunction(false);
}

// Only the current form of the shell's invoke (the load display and the
// requirements installer accept no other).
export function getShellCoreInvoke() {
  return shellInvokeFunction(true);
}

// Set when another user's program holds app.py's port: from then on the page sends that
// server nothing (every address of app.py goes through getApiUrl).
let apiServerRefusal = null;

// `message` says why; null lifts the refusal (tests).
export function refuseApiServer(message) {
  apiServerRefusal = message == null ? null : String(message);
}

export function apiServerRefused() {
  return apiServerRefusal;
}

// An address of app.py; throws once app.py's port is known to be another user's.
export function getApiUrl(endpoint) {
  const text = String(endpoint);
  if (text.startsWith('http://') || text.startsWith('https://')) return text;
  if (apiServerRefusal) throw new Error(apiServerRefusal);
  const path = text.startsWith('/') ? text : '/' + text;
  const loc = typeof location !== 'undefined' ? location : null;
  if (loc && loc.protocol === 'http:' && loc.port === '8388') return path;
  return API_ORIGIN + path;
}

// getApiUrl for callers that have other places to try: null instead of the refusal.
export function apiUrlOrNull(endpoint) {
  return apiServerRefusal ? null : getApiUrl(endpoint);
}

export class TimeoutError extends Error {
  constructor(ms) {
    super(`Request timed out after ${ms} ms`);
    this.name = 'TimeoutError';
  }
}

// Runs `run(signal)` under a time limit: when it runs out the request is
// aborted and the call rejects, so a hung peer never stalls its caller.
async function withTimeout(run, timeoutMs) {
  if (!timeoutMs) return run(undefined);
  const controller = new AbortController();
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new TimeoutError(timeoutMs));
    }, timeoutMs);
  });
  try {
    return await Promise.race([run(controller.signal), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export function fetchWithTimeout(url, options = {}, timeoutMs = 0) {
  return withTimeout((signal) => fetch(url, signal ? { ...options, signal } : options), timeoutMs);
}

// Like fetchWithTimeout, but the limit also covers reading the body. Resolves
// { res, data }: data is the parsed JSON of the answer (an error answer's too, for
// its details), else null.
export function fetchJsonWithTimeout(url, options = {}, timeoutMs = 0) {
  return withTimeout(async (signal) => {
    const res = await fetch(url, signal ? { ...options, signal } : options);
    let data = null;
    try {
      data = await res.json();
    } catch (err) {
      if (err && err.name === 'AbortError') throw err;
    }
    return { res, data };
  }, timeoutMs);
}

function buildServerRequest(cmd, args) {
  if (cmd === 'check_comfyui_status') {
    // The page's ComfyUI port travels along, so app.py checks the same one.
    const port = args && args.port != null ? '?port=' + encodeURIComponent(String(args.port)) : '';
    return { url: getApiUrl('/api/check_comfyui_status') + port, init: { method: 'GET' } };
  }
  if (cmd === 'get_comfyui_history') {
    const query = new URLSearchParams();
    for (const [k, v] of Object.entries(args || {})) query.append(k, String(v));
    const qs = query.toString();
    return { url: getApiUrl('/api/get_comfyui_history') + (qs ? '?' + qs : ''), init: { method: 'GET' } };
  }
  return {
    url: getApiUrl('/api/' + cmd),
    init: {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    },
  };
}

// `options.timeoutMs` bounds server requests of callers that must not hang.
export async function invoke(cmd, args = {}, options = {}) {
  const native = SHELL_COMMANDS.includes(cmd) ? getShellInvoke() : null;
  if (native) return native(cmd, args);

  const { url, init } = buildServerRequest(cmd, args);
  // The limit covers the reply's body as well as its headers.
  return withTimeout((signal) => readServerReply(url, signal ? { ...init, signal } : init), options.timeoutMs || 0);
}

async function readServerReply(url, init) {
  const res = await fetch(url, init);
  if (!res.ok) {
    const body = await res.text();
    throw new Error(body || `Server error: ${res.status}`);
  }
  const type = res.headers.get('content-type') || '';
  if (type.includes('application/json')) return res.json();
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const logListeners = new Set();

// Extra receivers of every log line, called as fn(line, message, options) (the error
// dialogs, tests). Returns an unsubscribe.
export function addLogListener(fn) {
  logListeners.add(fn);
  return () => logListeners.delete(fn);
}

// `options.error` marks a line that reports an error: only those are screened
// for memory and model errors, so a logged graph whose prompt happens to hold
// such words opens no dialog.
export function logToConsole(message, options = {}) {
  const line = `[${new Date().toLocaleTimeString()}] ${String(message)}`;

  const out = refs.consoleOutput;
  if (out) {
    out.textContent += '\n' + line;
    out.scrollTop = out.scrollHeight;
  }
  console.log(line);
  const statusbar = typeof document !== 'undefined' ? document.getElementById('statusbar-text') : null;
  if (statusbar) statusbar.textContent = line;
  // While the dialog says why ComfyUI does not come up, that text stays in view.
  if (refs.startupModalMsg && !refs.startupModalMsg.classList.contains('problem'))
    refs.startupModalMsg.textContent = line;

  for (const fn of logListeners) {
    try {
      fn(line, message, options);
    } catch {
      /* a listener never breaks the log */
    }
  }

  try {
    invoke('log_frontend', { message: line }).catch(() => {});
  } catch {
    /* dropped */
  }
}

// A native setting the shell could not write: the user is told, not only the
// developer console, so a change that is lost never looks saved.
export function reportSettingNotSaved(what, err) {
  console.warn(`Failed to save ${what}:`, err);
  logToConsole(`設定を保存できませんでした（${what}）: ${errorMessage(err)}`);
}

export function generateUUID() {
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = (Math.random() * 16) | 0;
    return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
  });
}

export function showStartupModal(title = DEFAULT_STARTUP_TITLE, msg = null) {
  if (!refs.startupModal) return;
  if (refs.startupModalTitle) refs.startupModalTitle.textContent = title;
  if (refs.startupModalMsg) {
    const statusbar = document.getElementById('statusbar-text');
    refs.startupModalMsg.textContent = msg != null ? msg : statusbar ? statusbar.textContent : '';
  }
  refs.startupModal.classList.remove('hidden');
}

export function hideStartupModal() {
  if (refs.startupModal) refs.startupModal.classList.add('hidden');
}
