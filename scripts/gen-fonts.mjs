// Copies the self-hosted typefaces from the npm font packages into public/fonts/
// and writes one style sheet for them, so the page never reaches an outside host.
// Each face takes the font installed on the system first (the web view then maps the
// system's file instead of fetching and decoding dozens of pieces of the embedded one);
// the embedded pieces serve where the system has none.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outDir = path.join(root, 'public', 'fonts');
// The installed fonts of the same design, by weight: the full name and PostScript name
// (what Chromium matches), then the family (what WebKitGTK matches, at the weight the text
// asks for, so only where the system has that weight: Noto Sans CJK JP comes in Regular
// and Bold; Light and Medium only with the extra package, under their own family names).
const cjk = {
  300: ['Noto Sans CJK JP Light', 'NotoSansCJKjp-Light'],
  400: ['Noto Sans CJK JP', 'NotoSansCJKjp-Regular'],
  500: ['Noto Sans CJK JP Medium', 'NotoSansCJKjp-Medium'],
  700: ['Noto Sans CJK JP Bold', 'NotoSansCJKjp-Bold', 'Noto Sans CJK JP'],
};
const families = [
  { pkg: 'outfit', family: 'Outfit', weights: [300, 400, 500, 600, 700], local: () => ['Outfit'] },
  { pkg: 'noto-sans-jp', family: 'Noto Sans JP', weights: [300, 400, 500, 700], local: (w) => cjk[w] },
];

const stampPath = path.join(outDir, '.stamp');
const stampText = JSON.stringify({ families, cjk });
if (fs.existsSync(stampPath) && fs.readFileSync(stampPath, 'utf8') === stampText) process.exit(0);

fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(path.join(outDir, 'files'), { recursive: true });
let css = '/* Generated at build time from the npm font packages. */\n';
for (const { pkg, weights, local } of families) {
  const pkgDir = path.join(root, 'node_modules', '@fontsource', pkg);
  for (const w of weights) {
    const text = fs.readFileSync(path.join(pkgDir, `${w}.css`), 'utf8');
    // Keep only the woff2 source of each face; every engine we serve reads it.
    css += text.replace(/src:\s*url\(\.\/files\/([^)]+\.woff2)\)\s*format\('woff2'\)[^;]*;/g, (_, file) => {
      fs.copyFileSync(path.join(pkgDir, 'files', file), path.join(outDir, 'files', file));
      const installed = local(w).map((name) => `local('${name}')`);
      return `src: ${[...installed, `url(/fonts/files/${file}) format('woff2')`].join(', ')};`;
    });
  }
}
fs.writeFileSync(path.join(outDir, 'fonts.css'), css);
fs.writeFileSync(stampPath, stampText);
