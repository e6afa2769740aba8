// Start-up benchmark: launch to page interactive (the page's first request to the
// application API server on 127.0.0.1:8388, observed from outside) and the memory (PSS)
// of all the processes of the program, against a bare GTK + WebKitGTK window in the same run.
// Then the CPU all of the program's processes use over 30 s of an idle studio connected to a
// fake ComfyUI (the program starts its own app.py for this part).
// Run under an X server and a session bus of its own:
// `xvfb-run -a bash scripts/own-session.sh node bench/startup.mjs [runs]` (make bench does this);
// `--idle` measures only the idle CPU.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const runs = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) || 9);
// The page's scheme, origin and loopback pattern, from the one place the program takes them.
const identity = fs.readFileSync(path.join(root, 'src', 'context', 'identity.h'), 'utf8');
const constant = (name) => {
  const m = new RegExp(`${name}\\s*=\\s*"([^"]*)"`).exec(identity);
  if (!m) throw new Error(`${name} not found in src/context/identity.h`);
  return m[1];
};
const bareWindow = path.join(root, 'build', 'bare-window');
// The bare window showing a page folder through the program's own scheme and origin.
const bareWithPage = (folder) => [
  bareWindow,
  '--page',
  folder,
  constant('kAssetScheme'),
  constant('kAssetOrigin') + constant('kStartPath'),
  constant('kLoopbackCorsPattern'),
];
const pageDir = path.join(root, 'public');

// Our page cut down to its layers, each shown in the bare window: the document alone, then
// with the style sheets, then with the typefaces too. A small module in place of the page
// script makes the request that ends the measurement, where the page script would run.
const tempDirs = [];
function phaseFolder(name, edit) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kl-phase-${name}-`));
  tempDirs.push(dir);
  for (const f of fs.readdirSync(pageDir)) {
    if (f !== 'index.html') fs.symlinkSync(path.join(pageDir, f), path.join(dir, f));
  }
  fs.writeFileSync(
    path.join(dir, 'phase-probe.js'),
    "fetch('http://127.0.0.1:8388/api/phase-probe').catch(() => {});\n",
  );
  fs.writeFileSync(path.join(dir, 'index.html'), edit(fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8')));
  return dir;
}
const withoutScript = (html) =>
  html
    .replace(/<script\b[^>]*>\s*<\/script>\s*/g, '')
    .replace(/<link rel="modulepreload"[^>]*>\s*/g, '')
    .replace('</head>', '<script type="module" src="/phase-probe.js"></script>\n</head>');
const keepSheets = (html, keep) =>
  html.replace(/<link rel="stylesheet" href="([^"]+)">\s*/g, (tag, href) => (keep(href) ? tag : ''));
const isFontSheet = (href) => href.startsWith('/fonts/');

const programs = {
  ours: [process.env.KL_BENCH_PROGRAM || path.join(root, 'build', 'korvel-lumeria')],
  bare: [bareWindow],
  page: bareWithPage(pageDir),
  dom: bareWithPage(phaseFolder('dom', (h) => keepSheets(withoutScript(h), () => false))),
  style: bareWithPage(phaseFolder('style', (h) => keepSheets(withoutScript(h), (href) => !isFontSheet(href)))),
  fonts: bareWithPage(phaseFolder('fonts', withoutScript)),
};

let onRequest = null;
const server = http.createServer((req, res) => {
  if (onRequest) onRequest(req.url);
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
    } catch {
      /* gone */
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parent) if (pp === out[i]) out.push(p);
  return out;
}

// PSS of each process by its name (KiB).
function pssKiB(pids) {
  const per = {};
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      if (m) per[name] = (per[name] || 0) + Number(m[1]);
    } catch {
      /* gone */
    }
  }
  return per;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh home for one start: nothing of the user's settings or caches is read.
function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kl-bench-'));
  const env = {
    ...process.env,
    HOME: home,
    USERPROFILE: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    KL_TEST_DIALOGS: '1',
    NO_AT_BRIDGE: '1',
  };
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  // As on a user's machine, app.py's modules load from their bytecode cache (the warm-up
  // run writes it), not compiled anew at each of the start's Python runs.
  delete env.PYTHONDONTWRITEBYTECODE;
  return { home, env };
}

async function once(name) {
  const { home, env } = freshHome();
  // All three paint without compositing, as ours chooses to where no graphics driver
  // renders (the bare window would otherwise composite in software GL).
  env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
  const seen = new Promise((resolve) => {
    onRequest = (url) => {
      onRequest = null;
      resolve([performance.now(), url]);
    };
  });
  const t0 = performance.now();
  const [program, ...args] = programs[name];
  const child = spawn(program, args, { env, detached: true, stdio: 'ignore' });
  const first = await Promise.race([seen, sleep(60000).then(() => null)]);
  if (first === null) throw new Error(`${name}: the page made no request within 60 s`);
  const [t1, url] = first;
  // CPU the web process had used by then: steadier than the time on a shared machine, and
  // it tells whether the page's first layout ran before its script or after.
  const webCpuMs = 1000 * cpuSeconds(descendants(child.pid), 'WebKitWebProces');
  await sleep(1500); // let the page settle before reading memory
  const perProcess = pssKiB(descendants(child.pid));
  const pss = Object.values(perProcess).reduce((a, b) => a + b, 0);
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    /* ended */
  }
  await sleep(300);
  fs.rmSync(home, { recursive: true, force: true });
  return { ms: t1 - t0, pss, perProcess, url: url.split('?')[0], webCpuMs };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Clock ticks of user + system CPU used so far by each of the processes.
function cpuTicks(pids) {
  const out = new Map();
  for (const p of pids) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ').pop().split(' ');
      out.set(p, Number(f[11]) + Number(f[12]));
    } catch {
      /* gone */
    }
  }
  return out;
}
const TICKS_PER_S = 100;
// User + system CPU seconds used so far by those of the processes whose name is `comm`.
function cpuSeconds(pids, comm) {
  let ticks = 0;
  for (const [p, t] of cpuTicks(pids)) {
    try {
      if (fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === comm) ticks += t;
    } catch {
      /* gone */
    }
  }
  return ticks / TICKS_PER_S;
}

// Whether something holds an open TCP connection to 127.0.0.1:<port> (the page's socket).
function connectedTo(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(f, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const c = line.trim().split(/\s+/);
      if (c.length > 3 && c[2].endsWith(hex) && c[3] === '01') return true;
    }
  }
  return false;
}

// CPU of all the program's processes over `seconds` of an idle studio connected to a fake
// ComfyUI, as % of one core, with the share of each process.
async function idleCpu(seconds = 30) {
  const { home, env } = freshHome();
  const fake = spawn('/usr/bin/python3', [path.join(root, 'tests', 'fakes', 'fake_comfyui.py'), '--port', '8188'], {
    stdio: 'ignore',
  });
  const child = spawn(programs.ours[0], [], { env, detached: true, stdio: 'ignore' });
  try {
    const until = performance.now() + 90000;
    while (!connectedTo(8188) && performance.now() < until) await sleep(250);
    if (!connectedTo(8188)) throw new Error('idle: the studio did not connect to the fake ComfyUI within 90 s');
    await sleep(10000); // start-up work and the start-up dialog's close are not idle
    const names = new Map();
    const pids = descendants(child.pid);
    for (const p of pids) {
      try {
        names.set(p, fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim());
      } catch {
        /* gone */
      }
    }
    const a = cpuTicks(pids);
    await sleep(seconds * 1000);
    const b = cpuTicks(descendants(child.pid));
    const per = new Map();
    for (const [p, t] of b) {
      const name = names.get(p) || 'new';
      per.set(name, (per.get(name) || 0) + t - (a.get(p) || 0));
    }
    const total = [...per.values()].reduce((x, y) => x + y, 0);
    const pct = (t) => (100 * t) / TICKS_PER_S / seconds;
    return { total: pct(total), per: [...per].map(([n, t]) => `${n} ${pct(t).toFixed(1)}`).join(', ') };
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* ended */
    }
    await sleep(2000);
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* ended */
    }
    fake.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const idleOnly = process.argv.includes('--idle');
if (!idleOnly) {
  const names = ['bare', 'dom', 'style', 'fonts', 'page', 'ours'];
  const results = Object.fromEntries(names.map((n) => [n, []]));
  for (const name of names) await once(name); // warm the caches for all alike
  for (let i = 0; i < runs; i++) for (const name of names) results[name].push(await once(name));

  const labels = { ours: 'ours', bare: 'bare window, one-line page', page: 'bare window, our page' };
  const row = (name) => {
    const ms = median(results[name].map((r) => r.ms)),
      fastest = Math.min(...results[name].map((r) => r.ms)),
      webCpu = median(results[name].map((r) => r.webCpuMs)),
      kib = median(results[name].map((r) => r.pss));
    const procs = new Set(results[name].flatMap((r) => Object.keys(r.perProcess)));
    const each = [...procs].map(
      (p) => `${p} ${(median(results[name].map((r) => r.perProcess[p] || 0)) / 1024).toFixed(1)}`,
    );
    const firsts = [...new Set(results[name].map((r) => r.url))].join(' ');
    console.log(
      `${labels[name].padEnd(26)} launch to interactive ${ms.toFixed(0).padStart(6)} ms (fastest ${fastest.toFixed(0)}, web process CPU ${webCpu.toFixed(0)} ms)   PSS ${(kib / 1024).toFixed(1).padStart(7)} MiB   [${each.join(', ')}]   first request ${firsts}`,
    );
    return { ms, kib };
  };
  const ours = row('ours'),
    page = row('page'),
    bare = row('bare');
  console.log(`median of ${runs} alternating runs`);
  const ratio = (a, b, what, goal) =>
    console.log(
      `${what.padEnd(44)} time ${(a.ms / b.ms).toFixed(2)}${goal ? ` (goal <= ${goal})` : ''}   memory ${(a.kib / b.kib).toFixed(2)}`,
    );
  ratio(ours, bare, 'ours / bare window with the one-line page', '1.5, memory <= 1.3');
  ratio(ours, page, 'ours / bare window with our page (shell)', '1.1');
  ratio(page, bare, 'bare with our page / one-line page (page)');

  // What each layer of the page adds, in the bare window, then the program's own part.
  const phases = [
    ['bare', 'one-line page'],
    ['dom', "our page's document alone"],
    ['style', '+ style sheets'],
    ['fonts', '+ typefaces'],
    ['page', '+ page script (our page)'],
    ['ours', '+ the program (ours)'],
  ];
  console.log('phase table (medians; each row adds one layer to the row above)');
  // The time to the first request depends on whether the web process lays the page out
  // before the script runs or after; its CPU by then shows which happened.
  let before = null;
  for (const [name, label] of phases) {
    const ms = median(results[name].map((r) => r.ms)),
      webCpu = median(results[name].map((r) => r.webCpuMs)),
      mib = median(results[name].map((r) => r.pss)) / 1024;
    const step = before
      ? `${ms - before.ms >= 0 ? '+' : ''}${(ms - before.ms).toFixed(0)} ms, ${mib - before.mib >= 0 ? '+' : ''}${(mib - before.mib).toFixed(1)} MiB`
      : '';
    console.log(
      `  ${label.padEnd(28)} ${ms.toFixed(0).padStart(6)} ms ${(ms / bare.ms).toFixed(2).padStart(6)}x   web CPU ${webCpu.toFixed(0).padStart(5)} ms   PSS ${mib.toFixed(1).padStart(6)} MiB   ${step}`,
    );
    before = { ms, mib };
  }
}
for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
server.close();
const idle = await idleCpu();
console.log(
  `idle connected studio: CPU ${idle.total.toFixed(1)} % of one core over 30 s, all processes (goal <= 2)   [${idle.per}]`,
);
