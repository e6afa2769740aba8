// Copies the self-hosted typefaces from the npm font packages into public/fonts/
// and writes one style sheet for them, so the page never reaches an outside host.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outDir = path.join(root, 'public', 'fonts');
const families = [
  { pkg: 'outfit', family: 'Outfit', weights: [300, 400, 500, 600, 700] },
  { pkg: 'noto-sans-jp', family: 'Noto Sans JP', weights: [300, 400, 500, 700] },
];

const stampPath = path.join(outDir, '.stamp');
const stampText = JSON.stringify(families);
if (fs.existsSync(stampPath) && fs.readFileSync(stampPath, 'utf8') === stampText) process.exit(0);

fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(path.join(outDir, 'files'), { recursive: true });
let css = '/* Generated at build time from the npm font packages. */\n';
for (const { pkg, family, weights } of families) {
  const pkgDir = path.join(root, 'node_modules', '@fontsource', pkg);
  for (const w of weights) {
    const text = fs.readFileSync(path.join(pkgDir, `${w}.css`), 'utf8');
    // Keep only the woff2 source of each face; every engine we serve reads it.
    css += text.replace(/src:\s*url\(\.\/files\/([^)]+\.woff2)\)\s*format\('woff2'\)[^;]*;/g, (_, file) => {
      fs.copyFileSync(path.join(pkgDir, 'files', file), path.join(outDir, 'files', file));
      // An installed copy of the face stands in if a file cannot be read.
      return `src: url(/fonts/files/${file}) format('woff2'), local('${family}');`;
    });
  }
}
fs.writeFileSync(path.join(outDir, 'fonts.css'), css);
fs.writeFileSync(stampPath, stampText);
