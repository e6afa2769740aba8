// The workflows delivered with the program: the default names the studio falls
// back on, graphs ComfyUI accepts, and file names that tell no lie about the kind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { isLongVideoWorkflow } from '../../public/js/studio/graph.js';
import { detectModeFromWorkflow } from '../../public/js/studio/catalogue.js';
import { readObjectInfo } from '../support/studio-fixtures.js';
import { validatePrompt, isMissingFileChoice } from '../support/comfy-validate.js';

const DIR = new URL('../../server/workflows/', import.meta.url);
const shipped = fs
  .readdirSync(DIR)
  .filter((f) => f.endsWith('.json'))
  .sort();
const read = (f) => JSON.parse(fs.readFileSync(new URL(encodeURIComponent(f), DIR), 'utf8'));

test('the default workflow of every studio mode is delivered, each of its kind', () => {
  const expected = {
    '11_画像編集.json': 'single',
    '12_ミックス画像編集.json': 'multi',
    '13_画像生成.json': 'text_to_image',
    '14_Quorvik.json': 'movie',
  };
  for (const [file, mode] of Object.entries(expected)) {
    assert.ok(shipped.includes(file), file);
    assert.equal(detectModeFromWorkflow(read(file)), mode, file);
  }
  assert.ok(
    shipped.some((f) => detectModeFromWorkflow(read(f)) === 'audio'),
    'a music workflow',
  );
});

test('every delivered workflow is a graph ComfyUI accepts, apart from model files not installed', () => {
  const info = readObjectInfo();
  for (const file of shipped) {
    const errors = validatePrompt(read(file), info).filter((e) => !isMissingFileChoice(e));
    assert.deepEqual(errors, [], file);
  }
});

test('no delivered file name makes a workflow a long video unless its graph is one', () => {
  for (const file of shipped) {
    const graph = read(file);
    assert.equal(isLongVideoWorkflow(graph, file), isLongVideoWorkflow(graph, ''), file);
  }
});
