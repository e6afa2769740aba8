// Serves public/ on a loopback port for browser tests of single page modules,
// plus extra pages given as { '/path': html }.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { ROOT } from './servers.js';

const PUBLIC = path.join(ROOT, 'public');
const TYPES = {
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.html': 'text/html',
  '.png': 'image/png',
  '.json': 'application/json',
};

export async function startStaticServer(pages = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (Object.hasOwn(pages, url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pages[url.pathname]);
      return;
    }
    const file = path.join(PUBLIC, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(PUBLIC + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// The page's own overlay and dialog markup, as index.html has it.
export function studioOverlaysHtml() {
  const html = fs.readFileSync(path.join(PUBLIC, 'index.html'), 'utf8');
  const m = /<!-- studio:overlays:begin -->([\s\S]*?)<!-- studio:overlays:end -->/.exec(html);
  if (!m) throw new Error('index.html has no studio overlays block');
  return m[1];
}
