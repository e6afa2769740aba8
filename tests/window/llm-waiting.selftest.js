// A translation that waits for a server that never comes; the test ends the program
// meanwhile. The script itself never ends.
window.__SHELL__.core.invoke('translate_prompt', { prompt: '猫が歩いている' }).catch(() => {});
await new Promise(() => {});
