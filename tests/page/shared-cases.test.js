// The rules the page shares with app.py and the native side, held to the case
// tables in tests/cases/ that their tests read as well.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { hasJapanese, hasJapaneseOrExtensionA } from '../../public/js/core/japanese.js';
import { graphEntries, promptKeyOf, getLoadImageNodePriority, loadImageSlots } from '../../public/js/studio/graph.js';
import { classifyWorkflow } from '../../public/js/studio/formModel.js';
import { normalizeProgress } from '../../public/downloader.js';

const cases = (name) => JSON.parse(fs.readFileSync(new URL(`../cases/${name}`, import.meta.url), 'utf8'));

test('Japanese text', () => {
  for (const c of cases('japanese-text.json').cases) {
    assert.equal(hasJapanese(c.text), c.japanese, c.name);
    assert.equal(hasJapaneseOrExtensionA(c.text), c.withExtensionA, c.name);
  }
});

test('graph order, prompt keys, image slot order', () => {
  const t = cases('graph-rules.json');
  for (const c of t.graphOrder)
    assert.deepEqual(
      graphEntries(c.graph).map(([id]) => id),
      c.order,
      c.name,
    );
  for (const c of t.promptKeys) assert.equal(promptKeyOf(c.inputs) ?? null, c.key, c.name);
  for (const c of t.slotPriority) assert.equal(getLoadImageNodePriority('1', c.node), c.priority, c.name);
  for (const c of t.workflows) {
    assert.deepEqual(
      loadImageSlots(c.graph).map((s) => s.id),
      c.slots,
      c.name,
    );
    const form = classifyWorkflow(c.graph, { filename: 'w.json' });
    assert.deepEqual(
      form.slots.map((s) => s.id),
      c.slots,
      c.name,
    );
    // The form also takes a plan's text as a prompt; app.py's runs write prompts only.
    const prompts = form.prompts.filter((p) => p.key !== 'plan_json').map((p) => [p.id, p.key]);
    assert.deepEqual(prompts, c.prompts, c.name);
  }
});

const KINDS = {
  boolean: (v) => typeof v === 'boolean',
  string: (v) => typeof v === 'string',
  integer: (v) => Number.isInteger(v),
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  'string or null': (v) => v === null || typeof v === 'string',
};
// Two values of each kind that every field must tell apart.
const SAMPLES = {
  boolean: [false, true],
  string: ['', 'x'],
  integer: [0, 7],
  number: [0, 42.4],
  'string or null': [null, 'e'],
};

test('the download client makes its record from every field of the native one', () => {
  const { record, client } = cases('download-progress.json');
  const kindOf = Object.fromEntries(record.map((f) => [f.name, f.kind]));
  const native = (i) => Object.fromEntries(record.map((f) => [f.name, SAMPLES[f.kind][i]]));
  for (const i of [0, 1]) {
    const made = normalizeProgress(native(i));
    assert.deepEqual(
      Object.keys(made),
      client.map((f) => f.name),
    );
    for (const f of client) assert.ok(KINDS[f.kind](made[f.name]), `${f.name}: ${made[f.name]}`);
  }
  for (const f of client) {
    const [a, b] = SAMPLES[kindOf[f.from]].map((v) => normalizeProgress({ ...native(0), [f.from]: v })[f.name]);
    assert.notEqual(a, b, `${f.name} follows ${f.from}`);
  }
});
