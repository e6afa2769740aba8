import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  extractPromptFromPlanJson,
  injectPromptToPlanJson,
  parsePlan,
  sharedPromptOf,
  stringifyPlan,
  defaultPlan,
} from '../../public/js/studio/plan.js';

test('extraction', () => {
  const plan = { prompt_prefix: ['a', '  ', ''], shots: [{ prompt: ['x', 'y'] }, { prompt: '' }, { prompt: ' z ' }] };
  assert.equal(extractPromptFromPlanJson(JSON.stringify(plan)), 'a\n\nx\ny\n\nz');
  assert.equal(extractPromptFromPlanJson(plan), 'a\n\nx\ny\n\nz');
  const def = stringifyPlan(defaultPlan());
  assert.equal(extractPromptFromPlanJson(def), def);
  assert.equal(extractPromptFromPlanJson('not json'), 'not json');
  assert.equal(extractPromptFromPlanJson(''), '');
  assert.equal(extractPromptFromPlanJson(undefined), '');
});

test('injection', () => {
  const def = stringifyPlan(defaultPlan());
  assert.equal(injectPromptToPlanJson(def, extractPromptFromPlanJson(def)), def);
  assert.deepEqual(JSON.parse(injectPromptToPlanJson('', 'l1\nl2')).shots, [
    { id: 'shot_1', prompt: ['l1', 'l2'], length: 243, steps: 20, seed: '0' },
  ]);
  const three = {
    prompt_prefix: ['s'],
    shots: [
      { id: 'a', prompt: ['1'] },
      { id: 'b', prompt: ['2'] },
      { id: 'c', prompt: ['3'] },
    ],
  };
  const out = JSON.parse(injectPromptToPlanJson(JSON.stringify(three), ' new '));
  assert.deepEqual(out, {
    prompt_prefix: ['s'],
    shots: [
      { id: 'a', prompt: ['new'] },
      { id: 'b', prompt: ['2'] },
      { id: 'c', prompt: ['3'] },
    ],
  });
  assert.equal(injectPromptToPlanJson('{bad', 'x'), '{bad');
  for (const notPlan of ['null', '[]', '5']) {
    assert.deepEqual(JSON.parse(injectPromptToPlanJson(notPlan, 'p')).shots[0].prompt, ['p'], notPlan);
  }
  assert.equal(injectPromptToPlanJson('{}', ''), '{}');
  assert.equal(injectPromptToPlanJson('{}', ' {"shots":[]} '), '{"shots":[]}');
});

test('reading plans', () => {
  assert.deepEqual(parsePlan('nope'), defaultPlan());
  assert.equal(sharedPromptOf({ prompt_prefix: 'one\ntwo' }), 'one\ntwo');
  assert.equal(sharedPromptOf({ global_prompt: ['g1', 'g2'] }), 'g1\ng2');
  assert.equal(sharedPromptOf({}), '');
});
