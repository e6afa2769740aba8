// The model address list of the settings dialog: reading pasted lines, the
// differences saved against the defaults, and when the list is saved at all.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { setupDom, fakeShell, quietConsole } from '../support/dom.js';
import { installFetch, jsonResponse } from '../support/fake-fetch.js';
import { settle } from '../support/fake-timers.js';
import {
  KNOWN_MODEL_URLS,
  catalogue,
  catalogueUrl,
  loadModelsConfiguration,
  modelsConfigState,
} from '../../public/js/downloads/catalogue.js';
import {
  generateModelCsvText,
  parseModelCsvText,
  userModelsDiff,
  statusText,
  fillModelList,
  beginModelListSession,
  saveModelUrlSettings,
  wireModelUrlSettings,
} from '../../public/js/downloads/modelList.js';

let env;
beforeEach(() => {
  env = setupDom();
  quietConsole();
  installFetch(() => jsonResponse({}));
});

test('reading the list', () => {
  const cases = [
    [
      'a tab separates and commas stay in the address',
      'a.gguf\thttps://x.example/a,b,c',
      { 'a.gguf': 'https://x.example/a,b,c' },
      1,
      0,
    ],
    [
      'a spreadsheet header row is skipped, not counted',
      'ファイル名\tURL\r\nFILENAME, url\r\nb.gguf\thttps://x/b',
      { 'b.gguf': 'https://x/b' },
      1,
      0,
    ],
    ['a line with only a name is malformed', 'lonely.gguf\nc.gguf, https://x/c', { 'c.gguf': 'https://x/c' }, 1, 1],
    ['an empty name is malformed', ', https://x/d', {}, 0, 1],
    [
      'quotes at either end are removed, each on its own',
      `"q.gguf", 'https://x/q'\n"r.gguf, https://x/r'`,
      { 'q.gguf': 'https://x/q', 'r.gguf': 'https://x/r' },
      2,
      0,
    ],
    [
      'comments and blank lines are ignored',
      '# note\n// note\n   \nd.gguf, https://x/d',
      { 'd.gguf': 'https://x/d' },
      1,
      0,
    ],
    [
      'a model-host page address becomes its download address',
      'e.gguf, https://huggingface.co/o/r/blob/main/blob/e.gguf',
      { 'e.gguf': 'https://huggingface.co/o/r/resolve/main/blob/e.gguf' },
      1,
      0,
    ],
    [
      'other hosts keep /blob/',
      'f.gguf, https://other.example/blob/f',
      { 'f.gguf': 'https://other.example/blob/f' },
      1,
      0,
    ],
    ['the same file twice: the second wins, both count', 'g.gguf, one\ng.gguf, two', { 'g.gguf': 'two' }, 2, 0],
    ['an empty address is kept and counted', 'h.gguf,', { 'h.gguf': '' }, 1, 0],
  ];
  for (const [name, text, models, validCount, errorCount] of cases) {
    assert.deepEqual(parseModelCsvText(text), { models, validCount, errorCount }, name);
  }
  assert.equal(statusText({ validCount: 3, errorCount: 0 }), '有効: 3 件');
  assert.equal(statusText({ validCount: 1, errorCount: 1 }), '有効: 1 件 (⚠️ 書式不正: 1 行)');
  assert.equal(
    generateModelCsvText({ 'b.gguf': 'B', 'B.gguf': 'C', 'a.gguf': 'A' }),
    'B.gguf, C\na.gguf, A\nb.gguf, B',
  );
});

test('what is saved: only what the user changed in the list as shown', () => {
  const base = { 'kept.gguf': 'K', 'removed.gguf': 'R', 'changed.gguf': 'C', 'emptied.gguf': 'E', 'back.gguf': 'B' };
  const previous = { 'mine.gguf': 'M', 'dropped.gguf': 'X', 'back.gguf': 'B2', 'gone.gguf': null };
  const shown = { ...base, 'back.gguf': 'B2', 'mine.gguf': 'M', 'dropped.gguf': 'X' };
  const listed = {
    'kept.gguf': 'K',
    'changed.gguf': 'C2',
    'emptied.gguf': '',
    'back.gguf': 'B',
    'mine.gguf': 'M',
    'new.gguf': 'N',
  };
  assert.deepEqual(userModelsDiff({ base, shown, previous }, listed), {
    'mine.gguf': 'M', // left as shown: the user's entry stays
    'gone.gguf': null, // not shown, not listed: the user's deletion stays
    'removed.gguf': null, // deleted, the table beneath has it
    'changed.gguf': 'C2',
    'emptied.gguf': '',
    'new.gguf': 'N',
  });
  assert.deepEqual(userModelsDiff({ base, shown, previous }, shown), previous, 'untouched: as before');
  assert.deepEqual(userModelsDiff({}, { 'a.gguf': 'A' }), { 'a.gguf': 'A' });
});

// The shell's catalogue over a models.json the test can read: defaults, the
// user layer as saved, and the merge in which the user's null removes a file.
function catalogueShell(defaults, user) {
  const files = { user, writes: 0 };
  const shell = fakeShell({
    get_models_config: () => {
      const effective = { ...defaults };
      for (const [name, url] of Object.entries(files.user.models || {})) {
        if (url === null) delete effective[name];
        else effective[name] = url;
      }
      return {
        default_data: { models: { ...defaults }, folder_map: {} },
        user_data: structuredClone(files.user),
        effective_models: effective,
        effective_folder_map: {},
      };
    },
    save_user_models_config: ({ userConfig }) => {
      files.user = structuredClone(userConfig);
      files.writes += 1;
      return null;
    },
  });
  return { shell, files };
}

test('the list keeps the user: deletions stay deleted, an untouched save writes nothing, folding keeps edits', async () => {
  const [builtIn] = Object.keys(KNOWN_MODEL_URLS);
  const { shell, files } = catalogueShell({ 'd.gguf': 'https://x/d', 'e.gguf': 'https://x/e' }, {});
  env.window.__SHELL__ = shell.shell;
  wireModelUrlSettings();
  const area = env.byId('textarea-model-mgr-csv');
  const toggle = env.byId('btn-toggle-model-mgr');
  const openDialog = async () => {
    beginModelListSession();
    await loadModelsConfiguration();
    fillModelList();
  };
  const lines = () => area.value.split('\n');

  // Untouched: nothing is written.
  await openDialog();
  saveModelUrlSettings();
  await settle();
  assert.equal(files.writes, 0);
  assert.deepEqual(files.user, {});

  // Delete a default and a built-in line, fold and unfold the section: the edit is still there.
  await openDialog();
  toggle.click();
  area.value = lines()
    .filter((l) => !l.startsWith('d.gguf,') && !l.startsWith(`${builtIn},`))
    .join('\n');
  const edited = area.value;
  toggle.click();
  toggle.click();
  assert.ok(!env.isHidden('wrapper-settings-model-mgr'));
  assert.equal(area.value, edited, 'folding keeps the unsaved edit');
  saveModelUrlSettings();
  await settle();
  assert.deepEqual(files.user.models, { 'd.gguf': null, [builtIn]: null });

  // Reopened (or restarted): both stay gone, in the list and for downloads.
  await openDialog();
  assert.ok(!lines().some((l) => l.startsWith('d.gguf,') || l.startsWith(`${builtIn},`)), area.value);
  assert.ok(lines().includes('e.gguf, https://x/e'));
  assert.equal(catalogueUrl(builtIn), '');
  // An untouched save after that leaves models.json as it is.
  saveModelUrlSettings();
  await settle();
  assert.equal(files.writes, 1);
});

test('the dialog saves the list only once it was filled in this opening', async () => {
  const shell = fakeShell({
    get_models_config: {
      default_data: { models: { 'd.gguf': 'https://x/d' }, folder_map: {} },
      user_data: { models: { 'u.gguf': 'https://x/u' }, folder_map: { UNETLoader: { unet_name: 'unet' } } },
      effective_models: { 'd.gguf': 'https://x/d', 'u.gguf': 'https://x/u' },
      effective_folder_map: {},
    },
    save_user_models_config: null,
  });
  env.window.__SHELL__ = shell.shell;
  wireModelUrlSettings();
  await loadModelsConfiguration();

  beginModelListSession();
  saveModelUrlSettings();
  await settle();
  assert.deepEqual(
    shell.calls.filter((c) => c.cmd === 'save_user_models_config'),
    [],
    'an unfilled list is not saved',
  );

  env.byId('btn-toggle-model-mgr').click();
  assert.ok(!env.isHidden('wrapper-settings-model-mgr'));
  const area = env.byId('textarea-model-mgr-csv');
  assert.ok(area.value.includes('d.gguf, https://x/d\n'));
  assert.equal(
    env.byId('label-model-mgr-csv-status').textContent,
    `有効: ${Object.keys(catalogue.ACTIVE_MODEL_URLS).length} 件`,
  );
  area.value = 'u.gguf, https://x/u2\nbroken line';
  area.dispatchEvent(new env.window.Event('input'));
  assert.equal(env.byId('label-model-mgr-csv-status').textContent, '有効: 1 件 (⚠️ 書式不正: 1 行)');

  saveModelUrlSettings();
  await settle();
  // Every line left out is withdrawn, the page's built-in ones too.
  const withdrawnBuiltIns = Object.fromEntries(Object.keys(KNOWN_MODEL_URLS).map((name) => [name, null]));
  const saved = shell.calls.filter((c) => c.cmd === 'save_user_models_config');
  assert.deepEqual(saved, [
    {
      cmd: 'save_user_models_config',
      args: {
        userConfig: {
          models: { ...withdrawnBuiltIns, 'd.gguf': null, 'u.gguf': 'https://x/u2' },
          folder_map: { UNETLoader: { unet_name: 'unet' } },
        },
      },
    },
  ]);
  assert.deepEqual(catalogue.ACTIVE_MODEL_URLS, { 'u.gguf': 'https://x/u2' });
  assert.deepEqual(modelsConfigState.userData.models, {
    ...withdrawnBuiltIns,
    'd.gguf': null,
    'u.gguf': 'https://x/u2',
  });

  // The next opening starts unfilled again.
  beginModelListSession();
  area.value = '';
  saveModelUrlSettings();
  await settle();
  assert.equal(shell.calls.filter((c) => c.cmd === 'save_user_models_config').length, 1);
  fillModelList();
  assert.equal(area.value, 'u.gguf, https://x/u2');
});

test('factory reset: asks, deletes the user layer, reloads and refills', async () => {
  let reset = false;
  const shell = fakeShell({
    reset_user_models_config: () => {
      reset = true;
      return null;
    },
    get_models_config: () => ({
      default_data: { models: { 'd.gguf': 'https://x/d' } },
      user_data: reset ? {} : { models: { 'd.gguf': null } },
      effective_models: reset ? { 'd.gguf': 'https://x/d' } : {},
      effective_folder_map: {},
    }),
  });
  env.window.__SHELL__ = shell.shell;
  wireModelUrlSettings();
  env.setConfirm(false);
  env.byId('btn-model-mgr-factory-reset').click();
  await settle();
  assert.equal(reset, false);
  assert.deepEqual(env.alerts, []);
  env.setConfirm(true);
  env.byId('btn-model-mgr-factory-reset').click();
  await settle();
  assert.equal(reset, true);
  assert.deepEqual(env.alerts, ['モデル設定を工場出荷状態に戻しました。']);
  assert.ok(env.byId('textarea-model-mgr-csv').value.includes('d.gguf, https://x/d'));
  assert.equal(
    env.confirms[0],
    'モデル設定を工場出荷状態に戻しますか？\n\n・models.json の変更を消去し、models.default.json の初期状態に復元します。',
  );
});

test('the settings dialog saved before its list was filled leaves the user layer alone', async () => {
  let answer = null;
  const shell = fakeShell({
    get_models_config: () => new Promise((r) => (answer = r)),
    save_user_models_config: null,
  });
  env.window.__SHELL__ = shell.shell;
  await import('../../public/js/downloads/index.js');
  const dialogs = await import('../../public/js/frame/dialogs.js');
  const saves = () => shell.calls.filter((c) => c.cmd === 'save_user_models_config');

  dialogs.openSettingsModal();
  dialogs.saveSettingsModal();
  await settle();
  assert.deepEqual(saves(), [], 'the catalogue had not answered yet');

  dialogs.openSettingsModal();
  answer({
    default_data: { models: { 'd.gguf': 'https://x/d' } },
    user_data: {},
    effective_models: { 'd.gguf': 'https://x/d' },
    effective_folder_map: {},
  });
  await settle();
  assert.ok(env.byId('textarea-model-mgr-csv').value.includes('d.gguf, https://x/d'));
  dialogs.saveSettingsModal();
  await settle();
  assert.deepEqual(saves(), [], 'an untouched list writes nothing');
  const area = env.byId('textarea-model-mgr-csv');
  area.value += '\nnew.gguf, https://x/new';
  dialogs.saveSettingsModal();
  await settle();
  assert.equal(saves().length, 1);
  assert.deepEqual(saves()[0].args.userConfig.models, { 'new.gguf': 'https://x/new' }, 'only the change is written');
});
