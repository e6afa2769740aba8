// Runs after selftest-checks.js.

// Right after the start: the server the program started may still be loading its model.
const { translatePromptWithLLM } = (await import('/app.js')).llm;
// The translation reaches the server as soon as it listens, which can be before the start
// sequence's next health check: the check of its log after the program ends needs that
// sequence done, so the end waits for its announcement (bounded, in case it came first).
let announced;
const serverAnnounced = new Promise((resolve) => (announced = resolve));
await window.__SHELL__.event.listen('llm-server-ready', () => announced());
let dialogShown = false;
const watch = new MutationObserver(() => {
  const m = $('translation-loading-modal');
  if (m && !m.classList.contains('hidden')) dialogShown = true;
});
watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
let result = null,
  error = '';
try {
  result = await translatePromptWithLLM('猫');
} catch (e) {
  error = String((e && e.message) || e);
}
watch.disconnect();
await Promise.race([serverAnnounced, new Promise((resolve) => setTimeout(resolve, 15000))]);
check(
  'the first translation comes back from the real server',
  typeof result === 'string' && result !== '' && result !== '猫',
  (error || JSON.stringify(result)).slice(0, 80),
);
check('the wait dialog showed while it waited', dialogShown);
// The server asks for the key the program holds: a page's request without it is refused.
let direct;
try {
  const res = await fetch('http://127.0.0.1:8089/v1/chat/completions', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ messages: [{ role: 'user', content: '猫' }], max_tokens: 1 }),
  });
  direct = res.status;
} catch (e) {
  direct = String(e);
}
check('a request without the key is refused', direct === 401, String(direct));
check('the wait dialog is gone afterwards', $('translation-loading-modal')?.classList.contains('hidden') === true);
return { passed, failed, lines };
