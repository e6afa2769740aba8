// Parameter fields: numeric groups, size toggle, megapixels, aspect ratio, duration.
import { studioState } from './state.js';
import { graphEntries, isLongVideoWorkflow } from './graph.js';
import { isMovieWorkflowFile } from './catalogue.js';
import { snapSize } from './formModel.js';
import { outputSizeHintText } from './size.js';
import { byId, el, show } from './dom.js';
import { logToConsole } from '../core/api.js';
import { hooks } from '../core/hooks.js';

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

function isVideoWorkflow() {
  return (
    isLongVideoWorkflow(studioState.loadedSyncWorkflow) ||
    studioState.activeMode === 'movie' ||
    isMovieWorkflowFile(studioState.activeWorkflowFilename)
  );
}

export function updateWorkflowOutputSizeDisplay() {
  const hint = byId('sync-aspect-ratio-hint');
  if (!hint) return;
  hint.textContent = outputSizeHintText(
    studioState.loadedSyncWorkflow,
    studioState.syncNumericParams,
    studioState.syncStringParams,
  );
}

// Size toggles of the form: one per size group, all showing the one size mode.
const sizeToggles = (root) => [...root.querySelectorAll('.size-mode-selector input[type="checkbox"]')];

export function updateSizeInputsState() {
  const auto = studioState.sizeMode === 'auto' && studioState.activeMode !== 'text_to_image' && !isVideoWorkflow();
  const container = byId('sync-params-container');
  const box = byId('sync-size-mode');
  if (box) box.checked = auto;
  if (!container) return;
  for (const toggle of sizeToggles(container)) toggle.checked = auto;
  for (const input of container.querySelectorAll('input[type="number"]')) {
    if (!/\.(width|height)$/.test(input.id)) continue;
    input.disabled = auto;
    const item = input.closest('.sync-param-item');
    if (!item) continue;
    item.classList.toggle('disabled-param', auto);
    item.style.opacity = auto ? '0.5' : '1';
    item.style.pointerEvents = auto ? 'none' : '';
  }
}

function megapixelKeys() {
  return graphEntries(studioState.loadedSyncWorkflow)
    .filter(([, n]) => n && n.inputs && isNum(n.inputs.megapixels))
    .map(([id]) => `${id}.megapixels`);
}

function storeNumber(item, key, v) {
  if (item.name === 'megapixels') {
    studioState.syncNumericParams[key] = v;
    for (const k of megapixelKeys()) studioState.syncNumericParams[k] = v;
  } else {
    studioState.syncNumericParams[key] = v;
  }
}

function numericItem(item) {
  const key = `${item.id}.${item.name}`;
  const isSize = item.name === 'width' || item.name === 'height';
  let value = item.defaultValue;
  if (isSize && value !== 0) value = snapSize(value);
  const input = el('input', { type: 'number', id: `sync-param-${key}`, className: 'text-input sync-param-input' });
  input.step = Number.isInteger(item.defaultValue) ? '1' : '0.1';
  if (isSize) {
    input.step = '32';
    input.min = '64';
    input.max = '4096';
    input.title = '32の倍数で指定してください';
  }
  input.value = String(value);
  storeNumber(item, key, value);

  input.addEventListener('input', () => {
    const v = parseFloat(input.value);
    if (Number.isNaN(v)) return;
    storeNumber(item, key, v);
    if (item.name === 'megapixels') updateWorkflowOutputSizeDisplay();
  });
  input.addEventListener('change', () => {
    let v = parseFloat(input.value);
    if (Number.isNaN(v)) return;
    if (isSize) {
      const snapped = snapSize(v);
      if (snapped !== v) {
        logToConsole(
          `⚠️ ${item.name === 'width' ? '横' : '縦'}サイズは32の倍数である必要があるため、${v} から ${snapped} に自動調整しました。`,
        );
        v = snapped;
        input.value = String(v);
      }
    }
    storeNumber(item, key, v);
    logToConsole(`パラメータ ${item.label} (${item.groupTitle}) を ${v} に変更しました。`);
    updateWorkflowOutputSizeDisplay();
    if (studioState.activeMode === 'movie') hooks.renderPromptWizardUI();
  });

  const label = el('label', { text: item.label, for: input.id });
  const children = [label];
  if (isSize) {
    children.push(
      el('div', { className: 'sync-param-direction' }, [
        el('span', { text: item.name === 'width' ? '横 (Width)：' : '縦 (Height)：' }),
        el('span', { className: 'sync-param-note', text: '※32の倍数' }),
      ]),
    );
  }
  if (item.unit) {
    const unit = el('span', { className: 'sync-param-unit', text: item.unit });
    if (item.unit === 'M') unit.title = 'メガピクセル（100万画素）';
    children.push(el('div', { className: 'sync-param-input-row' }, [input, unit]));
  } else {
    children.push(input);
  }
  return el('div', { className: 'sync-param-item' }, children);
}

function group(title, items, extra) {
  return el('div', { className: 'sync-param-node-group' }, [
    el('div', { className: 'sync-param-node-title', text: title }),
    extra,
    el('div', { className: 'sync-params-grid' }, items),
  ]);
}

// The first size group's toggle keeps the id other parts look for; later
// groups get their own, so no id appears twice.
function sizeToggle(groupId, first) {
  const id = first ? 'sync-size-mode' : `sync-size-mode-${groupId}`;
  const box = el('input', { type: 'checkbox', id });
  box.checked = studioState.sizeMode === 'auto';
  box.addEventListener('change', () => {
    studioState.sizeMode = box.checked ? 'auto' : 'custom';
    logToConsole(`サイズ指定方法を ${box.checked ? '元画像サイズ自動' : '数値で直接指定'} に変更しました。`);
    updateSizeInputsState();
  });
  return el(
    'div',
    {
      id: first ? 'size-mode-selector-wrapper' : `size-mode-selector-wrapper-${groupId}`,
      className: 'size-mode-selector',
    },
    [box, el('label', { for: id, text: '元画像サイズ' })],
  );
}

function durationGroup(item) {
  item.placed = true;
  const key = `${item.id}.${item.name}`;
  const input = el('input', { type: 'number', id: `sync-param-${key}`, className: 'text-input sync-param-input' });
  input.min = String(item.min);
  input.max = String(item.max);
  input.step = String(item.step);
  input.value = String(item.defaultValue);
  studioState.syncNumericParams[key] = item.defaultValue;
  input.addEventListener('change', () => {
    const v = parseFloat(input.value);
    if (Number.isNaN(v)) return;
    const c = Math.min(item.max, Math.max(item.min, v));
    studioState.syncNumericParams[key] = c;
    input.value = String(c);
    logToConsole(`${item.noun}を ${c} 秒に設定しました。`);
  });
  show(byId('sync-params-section'));
  return group(item.group, [
    el('div', { className: 'sync-param-item sync-param-duration' }, [
      el('label', { for: input.id, text: item.label }),
      el('div', { className: 'sync-param-input-row' }, [
        input,
        el('span', { className: 'sync-param-unit', text: '秒' }),
      ]),
    ]),
  ]);
}

function choiceGroup(item) {
  item.placed = true;
  const key = `${item.id}.${item.name}`;
  const select = el('select', { id: `sync-param-str-${key}`, className: 'select-input' });
  const values = item.options.map(([v]) => v);
  if (item.defaultValue && !values.includes(item.defaultValue))
    select.append(el('option', { value: item.defaultValue, text: item.defaultValue }));
  for (const [v, text] of item.options) select.append(el('option', { value: v, text }));
  select.value = item.defaultValue;
  studioState.syncStringParams[key] = item.defaultValue;
  select.addEventListener('change', () => {
    studioState.syncStringParams[key] = select.value;
    logToConsole(`アスペクト比を「${select.value}」に設定しました。`);
    updateWorkflowOutputSizeDisplay();
  });
  const children = [el('label', { for: select.id, text: item.label }), select];
  if (item.name === 'aspect_ratio')
    children.push(el('div', { id: 'sync-aspect-ratio-hint', className: 'sync-aspect-hint' }));
  show(byId('sync-params-section'));
  return group(item.name === 'aspect_ratio' ? 'アスペクト比設定' : item.title, [
    el('div', { className: 'sync-param-item' }, children),
  ]);
}

const isStepsGroup = (items) =>
  items.some((i) => i.label.includes('ステップ')) ||
  ['ステップ', 'lightning', 'lora'].some((w) => items[0].groupTitle.toLowerCase().includes(w));

export function renderParamFields(c) {
  const container = byId('sync-params-container');
  if (!container) return;
  show(byId('sync-params-section'), c.numeric.length > 0);
  const groups = new Map();
  for (const item of c.numeric) {
    if (!groups.has(item.id)) groups.set(item.id, []);
    groups.get(item.id).push(item);
  }
  const sizeAllowed = studioState.activeMode !== 'text_to_image' && !isVideoWorkflow();
  let toggles = 0;
  for (const items of groups.values()) {
    const hasSize = items.some((i) => i.name === 'width' || i.name === 'height');
    const toggle = hasSize && sizeAllowed ? sizeToggle(items[0].id, toggles++ === 0) : null;
    const g = group(items[0].groupTitle, items.map(numericItem), toggle);
    if (isStepsGroup(items)) for (const d of c.durations) if (!d.placed) container.append(durationGroup(d));
    container.append(g);
    if (items.some((i) => i.name === 'megapixels')) {
      const ar = c.choices.find((x) => x.name === 'aspect_ratio' && !x.placed);
      if (ar) container.append(choiceGroup(ar));
    }
  }
  for (const d of c.durations) if (!d.placed) container.append(durationGroup(d));
  for (const ch of c.choices) if (!ch.placed) container.append(choiceGroup(ch));
  Object.assign(studioState.syncNumericParams, c.fixedNumeric);
  // The fields follow the size mode as soon as they exist.
  updateSizeInputsState();
}
