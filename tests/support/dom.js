// jsdom set-up for page tests: loads public/index.html (scripts not run) and
// exposes the window's globals the page modules read at call time.
import fs from 'node:fs';
import { JSDOM } from 'jsdom';

export const INDEX_HTML = fs.readFileSync(new URL('../../public/index.html', import.meta.url), 'utf8');

export function setupDom({ url = 'http://localhost/', html = INDEX_HTML, shell = null } = {}) {
  const dom = new JSDOM(html, { url, pretendToBeVisual: true });
  const win = dom.window;
  const alerts = [];
  const opened = [];
  const state = { confirmAnswer: true, confirms: [] };
  win.alert = (msg) => alerts.push(String(msg));
  win.confirm = (msg) => {
    state.confirms.push(String(msg));
    return state.confirmAnswer;
  };
  win.open = (url, target) => {
    opened.push({ url: String(url), target });
    return null;
  };
  if (shell) win.__SHELL__ = shell;
  Object.assign(globalThis, {
    window: win,
    document: win.document,
    localStorage: win.localStorage,
    sessionStorage: win.sessionStorage,
    location: win.location,
    alert: win.alert,
    confirm: win.confirm,
  });
  const byId = (id) => win.document.getElementById(id);
  return {
    dom,
    window: win,
    document: win.document,
    byId,
    alerts,
    opened,
    confirms: state.confirms,
    setConfirm(answer) {
      state.confirmAnswer = answer;
    },
    // A dialog still waiting in its template to be built is not shown either.
    isHidden: (id) => {
      const found = byId(id);
      if (found) return found.classList.contains('hidden');
      const waiting = [...win.document.querySelectorAll('template[data-part]')].some((t) =>
        t.content.getElementById(id),
      );
      if (!waiting) throw new Error(`no element ${id} in the page`);
      return true;
    },
  };
}

// A desktop shell stand-in: `handlers` maps a command to a value or a
// function (args) -> value; a thrown error or rejected promise rejects.
export function fakeShell(
  handlers = {},
  { appName = 'Korvel Lumeria for ComfyUI', coreInvoke = true, holderAtLoad = 'none' } = {},
) {
  const calls = [];
  const listeners = {};
  const call = async (cmd, args = {}) => {
    calls.push({ cmd, args });
    if (!Object.hasOwn(handlers, cmd)) throw new Error(`command ${cmd} not found`);
    const h = handlers[cmd];
    return typeof h === 'function' ? h(args) : h;
  };
  const shell = {
    invoke: call,
    event: {
      listen: async (name, handler) => {
        listeners[name] = handler;
        return Object.keys(listeners).length;
      },
      unlisten: () => {},
    },
    app: { getName: async () => appName, apiServerHolderAtLoad: holderAtLoad },
  };
  if (coreInvoke) shell.core = { invoke: call };
  return { shell, calls, listeners, emit: (name, payload = null) => listeners[name]?.({ event: name, payload }) };
}

// The page logs to the developer console a lot; tests keep their output readable.
export function quietConsole() {
  for (const level of ['log', 'warn', 'error', 'debug']) console[level] = () => {};
}

// The system the page believes it runs on (navigator.platform): 'Linux x86_64' or
// 'Win32'. Node 20 has no navigator; later Nodes have one of their own.
export function usePlatform(platform) {
  Object.defineProperty(globalThis, 'navigator', { value: { platform }, configurable: true, writable: true });
}
