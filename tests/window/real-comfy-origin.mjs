// A web page of another origin tries to queue a job on the real ComfyUI (port in
// argv[2]) started without its CORS flag: ComfyUI refuses it and runs nothing,
// while a request from the studio's own origin is let in.
import http from 'node:http';
import { SHELL_ORIGIN, launchChromium } from '../support/servers.js';

const comfy = `http://127.0.0.1:${process.argv[2]}`;
let failed = 0;
const check = (name, ok, detail = '') => {
  if (!ok) failed++;
  console.log(`${ok ? 'ok' : 'FAIL'} ${name}${detail ? ' - ' + detail : ''}`);
};
const graph = (prefix) => ({
  1: { class_type: 'EmptyImage', inputs: { width: 8, height: 8, batch_size: 1, color: 0 } },
  2: { class_type: 'SaveImage', inputs: { filename_prefix: prefix, images: ['1', 0] } },
});
const jobsSaving = async (prefix) =>
  Object.values(await (await fetch(`${comfy}/history`)).json()).filter((e) =>
    JSON.stringify(e.prompt[2]).includes(`"filename_prefix":"${prefix}"`),
  ).length;

const site = http.createServer((_, res) => res.end('<!doctype html><title>elsewhere</title>'));
await new Promise((r) => site.listen(0, 'localhost', r));
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(`http://localhost:${site.address().port}/`);
  const tried = await page.evaluate(
    async ({ url, body }) => {
      // A simple request needs no preflight: only ComfyUI's own check stands in its way.
      const blind = await fetch(`${url}/prompt`, { method: 'POST', mode: 'no-cors', body }).then(
        () => 'sent',
        (e) => String(e),
      );
      const read = await fetch(`${url}/system_stats`).then(
        (r) => r.status,
        (e) => e.name,
      );
      return { blind, read };
    },
    { url: comfy, body: JSON.stringify({ prompt: graph('elsewhere') }) },
  );
  check('the other page cannot read ComfyUI', tried.read === 'TypeError', String(tried.read));
  const own = await fetch(`${comfy}/prompt`, {
    method: 'POST',
    headers: { Origin: SHELL_ORIGIN, 'Content-Type': 'application/json' },
    body: JSON.stringify({ prompt: graph('own') }),
  });
  check('the studio origin is let in', own.status === 200, String(own.status));
  const other = await fetch(`${comfy}/prompt`, {
    method: 'POST',
    headers: { Origin: `http://localhost:${site.address().port}` },
    body: JSON.stringify({ prompt: graph('elsewhere') }),
  });
  check('ComfyUI refuses the other origin', other.status === 403, String(other.status));
  // The studio's job ran after anything the other page might have queued.
  for (let i = 0; i < 600 && (await jobsSaving('own')) === 0; i++) await new Promise((r) => setTimeout(r, 100));
  check('the studio job ran', (await jobsSaving('own')) === 1);
  check('nothing of the other page ran', (await jobsSaving('elsewhere')) === 0);
} finally {
  await browser.close();
  site.close();
}
process.exit(failed ? 1 : 0);
