// Start-up benchmark: launch to page interactive (the page's first request to the
// application API server on 127.0.0.1:8388, observed from outside) and the memory (PSS)
// of all the processes of the program, against a bare GTK + WebKitGTK window in the same run.
// Run under an X server: `xvfb-run -a node bench/startup.mjs [runs]` (make bench does this).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv[2] || 5);
const programs = {
  ours: path.join(root, 'build', 'korvel-lumeria'),
  bare: path.join(root, 'build', 'bare-window'),
};

let onRequest = null;
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/api/') && onRequest) onRequest();
  res.writeHead(200, { 'Access-Control-Allow-Origin': req.headers.origin || '*', 'Content-Type': 'application/json' });
  res.end('false');
});
await new Promise((resolve, reject) => {
  server.once('error', (e) => reject(new Error(`127.0.0.1:8388 is taken (${e.code}); stop what uses it first`)));
  server.listen(8388, '127.0.0.1', resolve);
});

function descendants(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parent.set(Number(d), ppid);
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parent) if (pp === out[i]) out.push(p);
  return out;
}

function pssKiB(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch { /* gone */ }
  }
  return sum;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function once(name) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kl-bench-'));
  const env = { ...process.env, HOME: home, USERPROFILE: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), KL_TEST_DIALOGS: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' };
  const seen = new Promise((resolve) => { onRequest = () => { onRequest = null; resolve(performance.now()); }; });
  const t0 = performance.now();
  const child = spawn(programs[name], [], { env, detached: true, stdio: 'ignore' });
  const t1 = await Promise.race([seen, sleep(60000).then(() => null)]);
  if (t1 === null) throw new Error(`${name}: the page made no request within 60 s`);
  await sleep(1500); // let the page settle before reading memory
  const pss = pssKiB(descendants(child.pid));
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* ended */ }
  await sleep(300);
  fs.rmSync(home, { recursive: true, force: true });
  return { ms: t1 - t0, pss };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const results = { ours: [], bare: [] };
await once('bare'); await once('ours'); // warm the caches for both alike
for (let i = 0; i < runs; i++) for (const name of ['bare', 'ours']) results[name].push(await once(name));
server.close();

const row = (name) => {
  const ms = median(results[name].map((r) => r.ms)), kib = median(results[name].map((r) => r.pss));
  console.log(`${name.padEnd(5)} launch to interactive ${ms.toFixed(0).padStart(6)} ms   PSS ${(kib / 1024).toFixed(1).padStart(7)} MiB`);
  return { ms, kib };
};
const ours = row('ours'), bare = row('bare');
const tr = ours.ms / bare.ms, mr = ours.kib / bare.kib;
console.log(`time ratio ${tr.toFixed(2)} (goal <= 1.20)   memory ratio ${mr.toFixed(2)} (goal <= 1.15)`);
