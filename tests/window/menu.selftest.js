// The native menu bar as GTK shows it, and the events its items send to the page.
// menu.test.sh clicks the items while this waits.
// Runs after selftest-checks.js.

const bar = await selftestQuery('selftest_menu');
const shape = bar.map(
  (m) => `${m.label}: ` + m.items.map((i) => (i.separator ? '---' : `${i.id}=${i.label}`)).join(', '),
);
check(
  'menu bar shape',
  JSON.stringify(shape) ===
    JSON.stringify([
      'ファイル: settings=設定..., ---, quit=終了',
      'ヘルプ: manual=ヘルプ・マニュアル, get-latest-info=最新情報の取得, ---, about=製品情報',
    ]),
  JSON.stringify(shape),
);
check(
  'every item enabled',
  bar.every((m) => m.items.every((i) => i.separator || i.sensitive)),
);

const got = [];
const both = new Promise((resolve) => {
  for (const name of ['menu-settings', 'menu-about']) {
    window.__SHELL__.event.listen(name, (e) => {
      got.push({ event: e.event, payload: e.payload });
      if (got.length >= 2) resolve();
    });
  }
});
await Promise.race([both, new Promise((r) => setTimeout(r, 60000))]);
check(
  '設定... sends menu-settings with null',
  got[0]?.event === 'menu-settings' && got[0]?.payload === null,
  JSON.stringify(got),
);
check(
  '製品情報 sends menu-about with null',
  got[1]?.event === 'menu-about' && got[1]?.payload === null,
  JSON.stringify(got),
);
// A little time for a wrong extra event to show up.
await new Promise((r) => setTimeout(r, 500));
check('no other menu event', got.length === 2, JSON.stringify(got));
return { passed, failed, lines };
