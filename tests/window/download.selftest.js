// The page saves a file and is told once it is written, with the path.
const told = new Promise((resolve) => window.__SHELL__.event.listen('page_download', (e) => resolve(e.payload)));
const blob = new Blob(['{"type":"x"}'], { type: 'application/json' });
const a = document.createElement('a');
a.href = URL.createObjectURL(blob);
a.download = 'state.json';
document.body.appendChild(a);
a.click();
const notice = await told;
const ok = notice.name === 'state.json' && notice.outcome === 'saved' && /\/state\.json$/.test(notice.path);
return {
  passed: ok ? 1 : 0,
  failed: ok ? 0 : 1,
  lines: [`${ok ? 'ok' : 'FAIL'} the page is told the file was written: ${JSON.stringify(notice)}`],
};
