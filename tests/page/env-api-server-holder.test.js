// Inside the program the page asks who holds app.py's port before it talks to it: another
// user's server there is told to the user and sent nothing.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, quietConsole, fakeShell } from '../support/dom.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';
import { settle } from '../support/fake-timers.js';
import { refs, getApiUrl, apiUrlOrNull, logToConsole, refuseApiServer, API_ORIGIN } from '../../public/js/core/api.js';
import { saveSetting } from '../../public/js/core/settings.js';
import { loadWizardGenrePresets } from '../../public/js/assistant/wizard.js';
import {
  checkApiServerHolder,
  waitForBackendReady,
  API_PORT_TAKEN_TITLE,
  API_PORT_TAKEN_TEXT,
} from '../../public/js/env/connection.js';

let env;

function start(holder) {
  const shell =
    holder === undefined ? null : fakeShell({ get_api_server_holder: holder, set_prompt_assistant_visible: null });
  env = setupDom({ shell: shell && shell.shell });
  quietConsole();
  refs.startupModal = env.byId('startup-modal');
  refs.startupModalTitle = env.byId('startup-modal-title');
  refs.startupModalMsg = env.byId('startup-modal-msg');
  refs.consoleOutput = env.byId('console-output');
  return shell;
}

beforeEach(() => refuseApiServer(null));

test('app.py is waited for as before when its port is ours, free, unknown, or outside the program', async (t) => {
  for (const holder of ['ours', 'none', 'unknown', undefined]) {
    await t.test(String(holder), async () => {
      const shell = start(holder);
      const calls = installFetch(() => jsonResponse(true));
      assert.equal(await waitForBackendReady(1000, 1), true);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].url, API_ORIGIN + '/api/check_comfyui_status');
      if (shell)
        assert.deepEqual(
          shell.calls.map((c) => c.cmd),
          ['get_api_server_holder'],
        );
      assert.equal(apiUrlOrNull('/api/x'), API_ORIGIN + '/api/x');
    });
  }
});

test("another user's server on app.py's port: the start-up dialog says so and nothing reaches it", async () => {
  start('other');
  const calls = installFetch(() => jsonResponse(true));
  assert.equal(await waitForBackendReady(1000, 3), false);
  assert.equal(refs.startupModalTitle.textContent, API_PORT_TAKEN_TITLE);
  assert.equal(refs.startupModalMsg.textContent, API_PORT_TAKEN_TEXT);
  assert.ok(!refs.startupModal.classList.contains('hidden'));
  // Later lines go to the log, not over the reason.
  logToConsole('ほかの行');
  assert.equal(refs.startupModalMsg.textContent, API_PORT_TAKEN_TEXT);
  assert.ok(refs.consoleOutput.textContent.includes(API_PORT_TAKEN_TEXT));

  // Neither the log, a setting, the presets nor any other address of app.py goes out.
  saveSetting('assistantVisible', false);
  await loadWizardGenrePresets();
  await settle();
  assert.throws(() => getApiUrl('/api/get_comfyui_info'), { message: API_PORT_TAKEN_TEXT });
  assert.equal(apiUrlOrNull('/presets_jp.json'), null);
  assert.ok(
    calls.every((c) => !c.url.includes(':8388')),
    calls.map((c) => c.url).join(', '),
  );
  assert.ok(
    calls.some((c) => c.url.includes('wizard_genre_presets')),
    'the page still reads its own copy',
  );
  // ComfyUI's addresses are not app.py's.
  assert.equal(getApiUrl('http://127.0.0.1:8188/object_info'), 'http://127.0.0.1:8188/object_info');
});

test("the page's first requests take the holder the program saw as the page loaded, when it tells", async (t) => {
  const cases = [
    // [holder at load, the program's answer now, asked?, refused?]
    ['ours', 'other', false, false],
    ['other', 'ours', false, true],
    ['none', 'other', true, true],
    ['none', 'ours', true, false],
    ['unknown', 'other', true, true],
  ];
  for (const [atLoad, now, asked, refused] of cases) {
    await t.test(`${atLoad} at load, ${now} now`, async () => {
      refuseApiServer(null);
      const shell = fakeShell({ get_api_server_holder: now }, { holderAtLoad: atLoad });
      env = setupDom({ shell: shell.shell });
      quietConsole();
      assert.equal(await checkApiServerHolder({ atLoad: true }), refused);
      assert.equal(shell.calls.length, asked ? 1 : 0);
      // Later checks (the wait for app.py) always ask.
      refuseApiServer(null);
      await checkApiServerHolder();
      assert.equal(shell.calls.at(-1).cmd, 'get_api_server_holder');
    });
  }
});
