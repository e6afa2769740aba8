// The page's boxes answered on the screen by page-boxes.test.sh. Runs after selftest-checks.js.
const log = () => $('console-output')?.textContent || '';
const cancelled = await until(() => log().includes('ダウンロードがキャンセルされました'), 60000);
check('キャンセル of the start-up question reaches the page', cancelled, cancelled ? '' : log().slice(-300));
alert('試験: お知らせ\n二行目の文です。');
check('OK answers true', confirm('試験: 質問 1') === true);
check('Escape answers false', confirm('試験: 質問 2') === false);
return { passed, failed, lines };
