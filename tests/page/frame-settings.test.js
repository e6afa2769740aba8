import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse, bodyOf } from '../support/fake-fetch.js';
import { settle } from '../support/fake-timers.js';
import {
  SETTINGS,
  storedSetting,
  saveSetting,
  pullSetting,
  loadSelectedStudio,
} from '../../public/js/core/settings.js';

let fetches;
beforeEach(() => {
  setupDom();
  quietConsole();
  fetches = installFetch(() => jsonResponse({}));
});

const NATIVE_OK = Object.fromEntries(Object.values(SETTINGS).flatMap((r) => [[r.native.set, null]]));

// Each row: the value saved, the local key and text it leaves, the native call in the
// program, and app.py's request (in and out of the program).
const SAVES = [
  ['useLlm', false, ['app_settings_use_llm', 'false'], { enabled: false }, null],
  ['autoTranslate', true, ['auto_translate_prompt', 'true'], { enabled: true }, null],
  ['apiFormat', 'curl', ['app_settings_api_format', 'curl'], { format: 'curl' }, null],
  [
    'assistantVisible',
    false,
    ['tessel_assistant_collapsed', '1'],
    { visible: false },
    ['/api/save_prompt_assistant_visibility', { visible: false }],
  ],
  [
    'selectedStudio',
    'movie',
    null,
    { studio: 'movie', workflow: 'w.json' },
    ['/api/save_selected_studio', { studio: 'movie', workflow: 'w.json' }],
  ],
  ['translatePrompt', 'T', null, { prompt: 'T' }, null],
];

test('a save reaches every home its row names, the program only inside it', async () => {
  for (const inside of [false, true]) {
    for (const [name, value, local, nativeArgs, server] of SAVES) {
      localStorage.clear();
      fetches.length = 0;
      const fs = fakeShell(NATIVE_OK);
      window.__SHELL__ = inside ? fs.shell : undefined;
      const extra = name === 'selectedStudio' ? { workflow: 'w.json' } : {};
      assert.equal(await saveSetting(name, value, extra), inside ? true : null, name);
      await settle();
      const where = `${name} ${inside ? 'in' : 'out of'} the program`;
      assert.deepEqual(fs.calls, inside ? [{ cmd: SETTINGS[name].native.set, args: nativeArgs }] : [], where);
      if (local) assert.equal(localStorage.getItem(local[0]), local[1], where);
      else assert.equal(localStorage.length, 0, where);
      assert.deepEqual(
        fetches.map((c) => [new URL(c.url).pathname, bodyOf(c)]),
        server ? [server] : [],
        where,
      );
    }
  }
});

test('the page copy reads its default when absent and the program wins at a pull', async () => {
  localStorage.clear();
  assert.deepEqual(['useLlm', 'autoTranslate', 'apiFormat', 'assistantVisible'].map(storedSetting), [
    true,
    null,
    'powershell',
    true,
  ]);
  localStorage.setItem('app_settings_use_llm', 'yes');
  localStorage.setItem('app_settings_api_format', '');
  assert.equal(storedSetting('useLlm'), false, 'any text but "true" is off');
  assert.equal(storedSetting('apiFormat'), 'powershell');

  window.__SHELL__ = undefined;
  assert.equal(pullSetting('assistantVisible'), null, 'nothing to pull outside the program');
  localStorage.setItem('tessel_assistant_collapsed', '1');
  window.__SHELL__ = fakeShell({ get_prompt_assistant_visible: true }).shell;
  assert.equal(await pullSetting('assistantVisible'), true);
  assert.equal(localStorage.getItem('tessel_assistant_collapsed'), '0');
});

test('a refused native save is reported and resolves false', async () => {
  window.__SHELL__ = fakeShell({}).shell;
  assert.equal(await saveSetting('apiFormat', 'python'), false);
  assert.equal(localStorage.getItem('app_settings_api_format'), 'python');
});

test('the remembered studio: the program first, then app.py', async () => {
  const cases = [
    [{ get_selected_studio: 'movie' }, {}, 'movie', 0],
    [{ get_selected_studio: null }, { success: true, selected_workflow: 'w.json' }, 'w.json', 1],
    [{}, { success: true, selected_studio: 'image' }, 'image', 1],
    [null, { success: false, selected_studio: 'image' }, null, 1],
  ];
  for (const [native, server, expected, asked] of cases) {
    window.__SHELL__ = native ? fakeShell(native).shell : undefined;
    fetches = installFetch(() => jsonResponse(server));
    assert.equal(await loadSelectedStudio(), expected);
    assert.equal(fetches.length, asked);
  }
});
