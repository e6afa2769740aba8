import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hooks, registerHooks } from '../../public/js/core/hooks.js';
import { EVENTS, emit, on } from '../../public/js/core/events.js';

test('a hook is registered only under a declared name and only as a function', () => {
  const before = hooks.renderWorkflowTabs;
  const cases = [
    { hooks: { noSuchHook: () => {} }, error: /unknown page hook "noSuchHook"/ },
    { hooks: { renderWorkflowTabs: 'not a function' }, error: /page hook "renderWorkflowTabs" must be a function/ },
    // One bad entry refuses the whole registration.
    { hooks: { renderWorkflowTabs: () => 'mine', typoHook: () => {} }, error: /unknown page hook "typoHook"/ },
  ];
  for (const c of cases) {
    assert.throws(() => registerHooks(c.hooks), c.error);
    assert.equal(hooks.renderWorkflowTabs, before);
  }
  assert.throws(() => {
    hooks.addedByAssignment = () => {};
  }, TypeError);
  const mine = () => 'mine';
  registerHooks({ renderWorkflowTabs: mine });
  assert.equal(hooks.renderWorkflowTabs, mine);
  registerHooks({ renderWorkflowTabs: before });
});

test('the prompt-assistant defaults keep the studio working without the assistant', async () => {
  assert.equal(await hooks.translatePromptWithLLM('猫'), '猫');
  assert.equal(await hooks.enhancePromptWithLLM('cat'), 'cat');
  const data = { currentStep: 'step2' };
  hooks.setPromptWizardData(data);
  assert.equal(hooks.getPromptWizardData(), data);
});

test('page events: only declared names, every listener heard even after one throws, and removable', () => {
  assert.throws(() => on('no-such-event', () => {}), /unknown page event "no-such-event"/);
  assert.throws(() => emit('formRebuilt'), /unknown page event "formRebuilt"/, 'the name, not the key');
  const heard = [];
  const offs = [
    on(EVENTS.formRebuilt, () => {
      heard.push('first');
      throw new Error('broken listener');
    }),
    on(EVENTS.formRebuilt, (detail) => heard.push(detail)),
  ];
  const warn = console.warn;
  console.warn = () => {};
  try {
    emit(EVENTS.formRebuilt, 'second');
    for (const off of offs) off();
    emit(EVENTS.formRebuilt, 'gone');
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(heard, ['first', 'second']);
});
