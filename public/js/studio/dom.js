// Element helpers. Texts always go in as text, never as markup.
import { getShell } from '../core/api.js';

export { buildPart, builtById, byId, whenBuilt } from '../core/dom.js';

// A client position in canvas pixels (a canvas may be shown scaled to fit its dialog).
export function canvasPoint(canvas, clientX, clientY) {
  const box = canvas.getBoundingClientRect();
  const sx = box.width ? canvas.width / box.width : 1;
  const sy = box.height ? canvas.height / box.height : 1;
  return { x: (clientX - box.left) * sx, y: (clientY - box.top) * sy };
}

export function el(tag, props = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null) continue;
    if (k === 'text') e.textContent = v;
    else if (k === 'className') e.className = v;
    else if (k === 'title') e.title = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k === 'hidden') {
      if (v) e.classList.add('hidden');
    } else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of [].concat(children)) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function show(e, on = true) {
  if (e) e.classList.toggle('hidden', !on);
}
export const hide = (e) => show(e, false);

export function clear(e) {
  if (e) e.replaceChildren();
}

// Drag-and-drop and click-to-choose on a box; onFile gets the first file.
export function wireDropBox(box, input, onFile, { ignoreClickOn } = {}) {
  if (!box || !input) return;
  box.addEventListener('click', (ev) => {
    if (ev.target === input) return;
    if (ignoreClickOn && ignoreClickOn(ev.target)) return;
    input.click();
  });
  box.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    box.classList.add('dragover');
  });
  box.addEventListener('dragleave', () => box.classList.remove('dragover'));
  box.addEventListener('drop', (ev) => {
    ev.preventDefault();
    box.classList.remove('dragover');
    const f = ev.dataTransfer && ev.dataTransfer.files ? ev.dataTransfer.files[0] : null;
    if (f) onFile(f, true);
  });
  input.addEventListener('change', () => {
    const f = input.files && input.files[0];
    if (f) onFile(f, false);
  });
}

export { errorMessage } from '../core/api.js';

// In the program a download goes through the shell's save dialog, and the shell
// tells how each one ended ('page_download': its name and 'saved' with the path
// written, 'cancelled' or 'failed' with the error).
const waitingSaves = [];
let saveNotices = null;

function shellTellsSaves() {
  const shell = getShell();
  if (!shell || !shell.event || typeof shell.event.listen !== 'function') return null;
  if (!saveNotices) {
    saveNotices = Promise.resolve()
      .then(() =>
        shell.event.listen('page_download', (e) => {
          const p = e && e.payload && typeof e.payload === 'object' ? e.payload : {};
          const at = waitingSaves.findIndex((w) => w.name === p.name);
          const [w] = waitingSaves.splice(at >= 0 ? at : 0, 1);
          if (w) w.resolve({ outcome: String(p.outcome ?? 'failed'), path: p.path || '', error: p.error || '' });
        }),
      )
      .then(
        () => true,
        () => false,
      );
  }
  return saveNotices;
}

const OFFERED = { outcome: 'offered', path: '', error: '' };

// Hands a body to the web view as a download under the given name, at once.
// Answers how it ended: in the program once the file is written ('saved', with
// its path), 'cancelled' or 'failed' (with the error); in a browser 'offered',
// since the browser saves it on its own.
export function offerBlobDownload(blob, name) {
  const listening = shellTellsSaves();
  const waiting = listening ? { name } : null;
  const told = waiting ? new Promise((resolve) => (waiting.resolve = resolve)) : null;
  if (waiting) waitingSaves.push(waiting);
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  const later = () => setTimeout(() => URL.revokeObjectURL(url), 1000);
  if (!listening) {
    later();
    return Promise.resolve(OFFERED);
  }
  return listening.then((ok) => {
    if (!ok) {
      waitingSaves.splice(waitingSaves.indexOf(waiting), 1);
      later();
      return OFFERED;
    }
    // The body stays readable while the save dialog is open.
    return told.then((outcome) => {
      URL.revokeObjectURL(url);
      return outcome;
    });
  });
}
