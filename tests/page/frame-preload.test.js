// Every module the page imports is announced in index.html, so the web view fetches
// the whole graph at once instead of one import level at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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
  seen.delete(entry);
  return [...seen].map((f) => '/' + f).sort();
}

test('index.html preloads exactly the modules main.js imports', () => {
  const html = fs.readFileSync(path.join(PUBLIC, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]).sort();
  const graph = importGraph('main.js');
  assert.ok(graph.length > 5, 'the import graph was read');
  assert.deepEqual(preloaded, graph);
});
