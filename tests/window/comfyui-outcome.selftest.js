// Waits until the start-up ends in a connection or in a problem the page shows, and
// reports which (the test script checks the outcome it expects).
const lines = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (id) => document.getElementById(id);
const modal = $('startup-modal');
const hidden = () => modal.classList.contains('hidden') || getComputedStyle(modal).display === 'none';
const problem = () => $('startup-modal-msg').classList.contains('problem');
const t0 = Date.now();
// Well inside the page's two-minute wait for the server.
while (!hidden() && !problem() && Date.now() - t0 < 100000) await sleep(250);
lines.push(`outcome: ${hidden() ? 'connected' : problem() ? 'problem' : 'waiting'} after ${Date.now() - t0} ms`);
lines.push(`title: ${$('startup-modal-title').textContent}`);
lines.push(`message: ${$('startup-modal-msg').textContent.replace(/\n/g, ' | ')}`);
const dep = $('comfy-dependency-modal');
lines.push(`dependency dialog: ${dep && !dep.classList.contains('hidden') ? 'open' : 'closed'}`);
return { passed: 1, failed: 0, lines };
