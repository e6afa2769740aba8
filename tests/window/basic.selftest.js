// Runs inside the page of the real program, after selftest-checks.js; returns {passed, failed, lines}.
// The caption follows the page, whose branding sets the product name once it has run.
let win = await selftestWindow();
for (let i = 0; i < 50 && win.title !== 'Korvel Lumeria for ComfyUI'; i++) {
  await new Promise((r) => setTimeout(r, 100));
  win = await selftestWindow();
}
check('window is labelled main', win.label === 'main', win.label);
check('window title', win.title === 'Korvel Lumeria for ComfyUI', win.title);
check('light theme where the desktop prefers dark', win.dark_theme === false, String(win.dark_theme));
check('window is 1280 x 800', win.width === 1280 && win.height === 800, `${win.width}x${win.height}`);
check('page served from the embedded assets', location.origin === 'app://127.0.0.1', location.href);
check('page loaded', document.readyState !== 'loading' && !!document.querySelector('body'));
check('global shell interface', typeof window.__SHELL__?.core?.invoke === 'function');
const shell = window.__SHELL__;
await shell.core.invoke('set_api_format_setting', { format: 'curl' });
check('settings round trip', (await shell.core.invoke('get_api_format_setting')) === 'curl');
let unknown = null;
try {
  await shell.core.invoke('no_such_command', {});
} catch (e) {
  unknown = e;
}
check(
  'unknown command refused',
  unknown instanceof Error && unknown.message.includes('no_such_command'),
  String(unknown),
);
let badArg = null;
try {
  await shell.core.invoke('set_auto_translate_setting', { enabled: 'true' });
} catch (e) {
  badArg = e;
}
check('argument error names the key', badArg instanceof Error && badArg.message.includes('enabled'), String(badArg));
const cpu = await shell.core.invoke('get_cpu_usage', {});
check('CPU load answers a percentage', typeof cpu === 'number' && cpu >= 0 && cpu <= 100, String(cpu));
check('app name', (await shell.app.getName()) === 'Korvel Lumeria for ComfyUI');
const res = await fetch('/samples/../main.js').catch(() => null);
check('asset fetch works', !!res);
return { passed, failed, lines };
