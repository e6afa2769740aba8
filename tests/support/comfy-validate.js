// Checks an API-format graph against a /object_info catalogue the way ComfyUI
// validates a prompt before it runs it: the class exists, every required input
// is there, a link names an existing node and an output slot whose type fits,
// numbers are numbers inside their bounds, choices are in their lists, and at
// least one output node exists. Every node is checked, not only those that
// feed an output, so a conversion fault cannot hide behind an unused node.
// Returns a list of { node, input, type, detail }; empty when ComfyUI would run it.

const isLink = (v) =>
  Array.isArray(v) &&
  v.length === 2 &&
  (typeof v[0] === 'string' || typeof v[0] === 'number') &&
  Number.isInteger(v[1]);

function inputType(spec) {
  if (!Array.isArray(spec)) return { type: undefined, opts: {} };
  const opts = spec[1] && typeof spec[1] === 'object' ? spec[1] : {};
  if (Array.isArray(spec[0])) return { type: 'COMBO', choices: spec[0], opts };
  if (spec[0] === 'COMBO') return { type: 'COMBO', choices: Array.isArray(opts.options) ? opts.options : null, opts };
  return { type: spec[0], opts };
}

// ComfyUI: "*" fits anything; otherwise every type of the output must be one the input takes.
function typesFit(received, wanted) {
  if (received === '*' || wanted === '*') return true;
  const r = String(received)
    .split(',')
    .map((s) => s.trim());
  const w = new Set(
    String(wanted)
      .split(',')
      .map((s) => s.trim()),
  );
  return r.every((t) => w.has(t));
}

function checkValue(value, { type, choices, opts }) {
  if (type === 'INT' || type === 'FLOAT') {
    if (typeof value !== 'number' || !Number.isFinite(value))
      return ['invalid_input_type', `${JSON.stringify(value)} is not a number`];
    if (typeof opts.min === 'number' && value < opts.min) return ['value_smaller_than_min', `${value} < ${opts.min}`];
    if (typeof opts.max === 'number' && value > opts.max) return ['value_bigger_than_max', `${value} > ${opts.max}`];
    return null;
  }
  if (type === 'STRING' && typeof value !== 'string')
    return ['invalid_input_type', `${JSON.stringify(value)} is not text`];
  if (type === 'BOOLEAN' && typeof value !== 'boolean')
    return ['invalid_input_type', `${JSON.stringify(value)} is not a boolean`];
  if (type === 'COMBO' && Array.isArray(choices) && !choices.includes(value)) {
    return ['value_not_in_list', `${JSON.stringify(value)} not in list`];
  }
  return null;
}

export function validatePrompt(prompt, objectInfo) {
  const errors = [];
  const fail = (node, input, type, detail) => errors.push({ node, input, type, detail });
  if (!prompt || typeof prompt !== 'object' || Array.isArray(prompt)) {
    fail(null, null, 'invalid_prompt', 'not an object');
    return errors;
  }
  let outputs = 0;
  for (const [id, node] of Object.entries(prompt)) {
    if (!node || typeof node !== 'object' || typeof node.class_type !== 'string') {
      fail(id, null, 'invalid_prompt', 'no class_type');
      continue;
    }
    const info = objectInfo[node.class_type];
    if (!info) {
      fail(id, null, 'missing_node_type', node.class_type);
      continue;
    }
    if (info.output_node) outputs++;
    const inputs = node.inputs && typeof node.inputs === 'object' ? node.inputs : {};
    const declared = { ...(info.input.optional || {}), ...(info.input.required || {}) };
    for (const name of Object.keys(info.input.required || {})) {
      if (!(name in inputs)) fail(id, name, 'required_input_missing', node.class_type);
    }
    for (const [name, value] of Object.entries(inputs)) {
      const spec = declared[name];
      if (!spec) continue; // ComfyUI ignores inputs the class does not declare
      const t = inputType(spec);
      if (isLink(value)) {
        const src = prompt[String(value[0])];
        const srcInfo = src && objectInfo[src.class_type];
        if (!src) {
          fail(id, name, 'bad_linked_input', `links to missing node ${value[0]}`);
          continue;
        }
        if (!srcInfo) continue; // reported on the source node itself
        const outs = Array.isArray(srcInfo.output) ? srcInfo.output : [];
        if (value[1] < 0 || value[1] >= outs.length) {
          fail(id, name, 'bad_linked_input', `node ${value[0]} has no output ${value[1]}`);
          continue;
        }
        const received = Array.isArray(outs[value[1]]) ? 'COMBO' : outs[value[1]];
        if (!typesFit(received, t.type)) fail(id, name, 'return_type_mismatch', `${received} into ${t.type}`);
        continue;
      }
      const bad = checkValue(value, t);
      if (bad) fail(id, name, bad[0], bad[1]);
    }
  }
  if (outputs === 0) fail(null, null, 'prompt_no_outputs', 'no output node');
  return errors;
}

// A choice that names a file (a model or a picture) which the machine that gave
// the catalogue did not have: ComfyUI reports it, the studio offers the download.
export function isMissingFileChoice(error) {
  return (
    error.type === 'value_not_in_list' && /\.(safetensors|ckpt|pt|pth|bin|gguf|sft|png|jpe?g|webp)"/i.test(error.detail)
  );
}
