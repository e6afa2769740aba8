// Runs after selftest-checks.js. Geometry only: each control's box inside its dialog's
// or dock's box, as the web view lays them out at the window's size.
const log = () => $('console-output')?.textContent || '';
window.alert = () => {};
window.confirm = () => true;
const app = await import('/app.js');
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const shot = (name) => fetch(`http://127.0.0.1:8399/shot?name=${name}`).catch(() => {});
const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
const box = (el) => el.getBoundingClientRect();
const r = (b) => `${Math.round(b.left)},${Math.round(b.top)}-${Math.round(b.right)},${Math.round(b.bottom)}`;
const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 &&
  inner.right <= outer.right + 0.5 &&
  inner.top >= outer.top - 0.5 &&
  inner.bottom <= outer.bottom + 0.5;
const view = () => ({ left: 0, top: 0, right: innerWidth, bottom: innerHeight });
const CONTROLS = 'button, select, input, canvas, textarea';
// Every shown control of `container` inside `outer` (the container's own box by default).
function controlsInside(name, container, outer = box(container)) {
  const out = [...container.querySelectorAll(CONTROLS)]
    .filter(visible)
    .filter((c) => !inside(box(c), outer))
    .map((c) => `${c.id || c.className || c.tagName} ${r(box(c))}`);
  check(`${name}: every control inside ${r(outer)}`, out.length === 0, out.join('; '));
}

const win = await selftestWindow();
check('window is 1280 x 800', win.width === 1280 && win.height === 800, `${win.width} x ${win.height}`);
check('connected to ComfyUI', await until(() => log().includes('準備完了。'), 100000), log().slice(-300));

// The memory-error dialog, its detail long enough to need its own scroll bar.
const detail = Array.from({ length: 30 }, (_, i) => `  File "model_management.py", line ${i}, in load`).join('\n');
for (const [form, text] of [
  ['memory', `RuntimeError: HostBuffer.read_file_slice failed\n${detail}`],
  ['gpu-memory', `torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB\n${detail}`],
]) {
  await app.errorDialogs.showMemoryErrorModal(text);
  await frame();
  const card = document.querySelector('#memory-error-modal .error-card');
  check(`${form} dialog inside the window`, inside(box(card), view()), r(box(card)));
  controlsInside(`${form} dialog`, card);
  const pre = $('memory-error-detail-text');
  const line = parseFloat(getComputedStyle(pre).lineHeight) || 16;
  check(`${form} detail shows several lines`, pre.clientHeight >= 4 * line, `${pre.clientHeight} px, line ${line}`);
  check(`${form} detail scrolls inside its box`, pre.scrollHeight > pre.clientHeight);
  const title = card.querySelector('.error-title').textContent;
  check(
    `${form} dialog speaks of this system`,
    form === 'gpu-memory'
      ? title.includes('GPU') && visible($('memory-error-gpu-form'))
      : title.includes('スワップ') && visible($('memory-error-ram-form')) && visible($('memory-error-models-dir')),
    title,
  );
  await shot(form);
  app.errorDialogs.hideMemoryErrorModal();
}

// The model download dialog: its track spans the card.
{
  // Shown as a model download shows it, without starting one.
  const part = document.querySelector('template[data-part="model-download-modal"]');
  part?.replaceWith(part.content.cloneNode(true));
  const modal = $('model-download-modal');
  modal.classList.remove('hidden');
  $('model-download-bar').style.width = '40%';
  await frame();
  const card = modal.querySelector('.model-download-card');
  const track = modal.querySelector('.model-download-track');
  const cs = getComputedStyle(card);
  const content = card.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  check(
    'download track spans its card',
    Math.abs(box(track).width - content) <= 1,
    `${box(track).width} of ${content}`,
  );
  check('download card inside the window', inside(box(card), view()), r(box(card)));
  controlsInside('download dialog', card);
  await shot('download');
  modal.classList.add('hidden');
}

// The movie studio's tab with the assistant dock, with and without the debug panel.
check('tabs listed', await until(() => document.querySelector('#mode-tab-container .tab-btn'), 30000));
const tab = [...document.querySelectorAll('#mode-tab-container .tab-btn')].find((b) =>
  b.dataset.filename.includes('Quorvik'),
);
check('movie tab present', !!tab);
tab?.click();
const apply = () => $('wiz-header-apply-btn');
check('scenario header shown', await until(() => apply() && visible(apply()), 30000), log().slice(-300));
for (const debug of [false, true]) {
  app.folders.setDebugPanelVisible(debug);
  await frame();
  const name = debug ? 'dock with the debug panel' : 'dock';
  const dock = $('sync-panel');
  check(`${name} inside the window`, inside(box(dock), view()), r(box(dock)));
  for (const header of dock.querySelectorAll('.dock-header, .assistant-section-header')) {
    if (visible(header))
      controlsInside(`${name} header ${header.textContent.trim().split(/\s/)[0]}`, header, box(dock));
  }
  // The dock's width comes from the panes beside it: they keep their controls too.
  for (const id of ['preview-panel', 'inspector-panel']) controlsInside(`${name}: ${id}`, $(id));
  const content = $('sync-panel-content');
  check(
    `${name} does not scroll sideways`,
    content.scrollWidth <= content.clientWidth,
    `scroll width ${content.scrollWidth}, box ${content.clientWidth}`,
  );
  await shot(debug ? 'dock-debug' : 'dock');
}
app.folders.setDebugPanelVisible(false);

// The pose and sketch editors fit the window, every control shown within the card.
for (const [name, open, close] of [
  ['pose', app.studio.openPoseEditor, 'btn-close-pose-modal'],
  ['sketch', app.studio.openSketchEditor, 'btn-close-sketch-modal'],
]) {
  open('1', 'preview-1');
  await frame();
  const card = $(close).closest('.modal-card');
  check(
    `${name} editor inside the window`,
    inside(box(card), view()),
    `${r(box(card))} in ${innerWidth} x ${innerHeight}`,
  );
  controlsInside(`${name} editor`, card);
  const canvas = card.querySelector('canvas');
  const side = Math.min(512, 0.88 * innerHeight - 130);
  check(
    `${name} canvas square, as large as the window allows`,
    Math.abs(box(canvas).width - side) <= 1 && Math.abs(box(canvas).height - side) <= 1,
    `${r(box(canvas))}, want ${side}`,
  );
  await shot(name);
  $(close).click();
}
return { passed, failed, lines };
