// Runs after selftest-checks.js.

// Right after the start: the server the program started may still be loading its model.
const { translatePromptWithLLM } = await import('/js/assistant/llm.js');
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
check(
  'the first translation comes back from the real server',
  typeof result === 'string' && result !== '' && result !== '猫',
  (error || JSON.stringify(result)).slice(0, 80),
);
check('the wait dialog showed while it waited', dialogShown);
check('the wait dialog is gone afterwards', $('translation-loading-modal')?.classList.contains('hidden') === true);
return { passed, failed, lines };
