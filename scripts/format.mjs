#!/usr/bin/env node
// Formats the tracked sources, or with --check lists what differs and fails.
//   C++ (src/, tests/native/, tests/support/native/, bench/*.c): clang-format-14 with .clang-format
//   page and tests (public/, tests/, scripts/, bench/ *.js, *.mjs): Prettier with .editorconfig + .prettierrc.json
//   server/ (*.py): Ruff (formatter and linter), settings below
// The versions are pinned: clang-format-14 by scripts/install-deps.sh, Prettier and Ruff by package.json.
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as prettier from 'prettier';
import ruffWasm from '@astral-sh/ruff-wasm-nodejs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const check = process.argv.includes('--check');

const RUFF_SETTINGS = {
  'line-length': 120,
  'indent-width': 4,
  format: { 'quote-style': 'double', 'indent-style': 'space' },
  lint: { select: ['E4', 'E7', 'E9', 'F'] },
};

function tracked(...patterns) {
  const out = execFileSync('git', ['ls-files', '-z', '--', ...patterns], { cwd: root, encoding: 'utf8' });
  return out.split('\0').filter(Boolean);
}

const differing = [];
const problems = [];

function clangFormat() {
  const files = tracked(
    'src/*.cpp',
    'src/*.h',
    'src/*.c',
    'tests/native/*.cpp',
    'tests/support/native/*.h',
    'bench/*.c',
  );
  if (!files.length) return;
  const args = check ? ['--dry-run', '--Werror', '--style=file'] : ['-i', '--style=file'];
  const r = spawnSync('clang-format-14', [...args, ...files], { cwd: root, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.error) throw new Error(`clang-format-14 could not run (make deps installs it): ${r.error.message}`);
  if (r.status === 0) return;
  if (!check) throw new Error(r.stderr);
  // --dry-run reports "<file>:<line>:<col>: error: code should be clang-formatted".
  const named = new Set();
  for (const line of r.stderr.split('\n')) {
    const m = /^(.+?):\d+:\d+: error:/.exec(line);
    if (m) named.add(path.relative(root, path.resolve(root, m[1])));
  }
  if (!named.size) throw new Error(r.stderr);
  differing.push(...named);
}

async function prettierFiles() {
  const files = tracked('public/*.js', 'tests/*.js', 'tests/*.mjs', 'scripts/*.mjs', 'bench/*.mjs');
  for (const f of files) {
    const file = path.join(root, f);
    const text = readFileSync(file, 'utf8');
    const options = { ...(await prettier.resolveConfig(file, { editorconfig: true })), filepath: file };
    const formatted = await prettier.format(text, options);
    if (formatted === text) continue;
    if (check) differing.push(f);
    else writeFileSync(file, formatted);
  }
}

function ruff() {
  const ws = new ruffWasm.Workspace(RUFF_SETTINGS, ruffWasm.PositionEncoding.Utf16);
  for (const f of tracked('server/*.py')) {
    const file = path.join(root, f);
    const text = readFileSync(file, 'utf8');
    const formatted = ws.format(text);
    if (formatted !== text) {
      if (check) differing.push(f);
      else writeFileSync(file, formatted);
    }
    for (const d of ws.check(check ? text : formatted)) {
      problems.push(`${f}:${d.start_location.row}:${d.start_location.column}: ${d.code ?? ''} ${d.message}`);
    }
  }
}

clangFormat();
await prettierFiles();
ruff();
for (const p of problems) console.log(p);
if (check) for (const f of differing) console.log(`not formatted: ${f}`);
if (problems.length || differing.length) {
  console.log(
    check
      ? `${differing.length} file(s) not formatted, ${problems.length} lint problem(s); make format rewrites the formatting`
      : `${problems.length} lint problem(s) left to fix by hand`,
  );
  process.exit(1);
}
