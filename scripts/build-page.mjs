// Bundles the page's modules, from the entry public/main.js, into the one script the page
// loads (public/app.js): the web view then fetches and compiles one file at start instead
// of the whole import graph. The modules stay as they are for the unit tests and for
// reading. `make build`, and the test targets that load the page, run this first.
import { build } from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export const pageBuildOptions = {
  entryPoints: [path.join(root, 'public', 'main.js')],
  outfile: path.join(root, 'public', 'app.js'),
  bundle: true,
  format: 'esm',
  platform: 'browser',
  // Smaller and quicker to parse; the names stay, so stack traces in the log still read.
  minifyWhitespace: true,
  minifySyntax: true,
  legalComments: 'none',
  logLevel: 'warning',
};

if (process.argv[1] === fileURLToPath(import.meta.url)) await build(pageBuildOptions);
