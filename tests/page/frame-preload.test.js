// The page loads one script, the bundle of main.js with every module it imports, so the
// web view fetches and compiles one file at start instead of the graph one level at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { pageBuildOptions } from '../../scripts/build-page.mjs';

const PUBLIC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'public');

function importGraph(entry) {
  const seen = new Set();
  const walk = (file) => {
    if (seen.has(file)) return;
    seen.add(file);
    const text = fs.readFileSync(path.join(PUBLIC, file), 'utf8');
    for (const m of text.matchAll(/^\s*(?:import|export)\s[^'"]*?['"](\.{1,2}\/[^'"]+)['"]/gm)) {
      walk(path.posix.join(path.posix.dirname(file), m[1]));
    }
    for (const m of text.matchAll(/^\s*import\s+['"](\.{1,2}\/[^'"]+)['"]/gm)) {
      walk(path.posix.join(path.posix.dirname(file), m[1]));
    }
  };
  walk(entry);
  return [...seen].sort();
}

test('index.html loads the one bundled script and preloads no module', () => {
  const html = fs.readFileSync(path.join(PUBLIC, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script type="module" src="/app.js">']);
  assert.doesNotMatch(html, /modulepreload/);
});

test('the bundle holds main.js and every module it imports, and imports nothing itself', async () => {
  const result = await build({ ...pageBuildOptions, write: false, metafile: true, logLevel: 'silent' });
  const [output] = Object.values(result.metafile.outputs);
  assert.deepEqual(output.imports, []);
  const bundled = Object.keys(result.metafile.inputs)
    .map((f) => path.relative(PUBLIC, path.resolve(f)).split(path.sep).join('/'))
    .sort();
  const graph = importGraph('main.js');
  assert.ok(graph.length > 5, 'the import graph was read');
  assert.deepEqual(bundled, graph);
});
