// A save whose dialog is cancelled is told to the page as cancelled, with nothing written.
const told = new Promise((resolve) => window.__SHELL__.event.listen('page_download', (e) => resolve(e.payload)));
const a = document.createElement('a');
a.href = URL.createObjectURL(new Blob(['{"type":"x"}'], { type: 'application/json' }));
a.download = 'state.json';
document.body.appendChild(a);
a.click();
const notice = await told;
const ok = notice.name === 'state.json' && notice.outcome === 'cancelled' && !('path' in notice);
return {
  passed: ok ? 1 : 0,
  failed: ok ? 0 : 1,
  lines: [`${ok ? 'ok' : 'FAIL'} the page is told the save was cancelled: ${JSON.stringify(notice)}`],
};
