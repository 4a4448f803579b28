'use strict';
// Runs every e2e/*.e2e.js (or the ones named) against the given binary, several at once.
// Usage: node e2e/run.js path/to/veltrane [name.e2e.js ...]
// Each suite runs in a process of its own (e2e/harness.js) with its own server on a free port, browser
// and scratch folder; its lines are printed together when it ends. VELTRANE_E2E_JOBS sets how many run
// at once (default: half the cores this process may use, at least two), VELTRANE_E2E_SUITE_S the
// seconds a suite may take, VELTRANE_E2E_OUT where screenshots and each suite's server.out go (default
// build/e2e, one folder a suite).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const HARNESS = path.join(__dirname, 'harness.js');
// The suite's own limit, then a margin for it to say so before it is killed.
const SUITE_S = Number(process.env.VELTRANE_E2E_SUITE_S) || 600;
const GRACE_MS = 30000;

function jobs() {
  const n = Number(process.env.VELTRANE_E2E_JOBS);
  if (Number.isInteger(n) && n > 0) return n;
  // A suite keeps about two cores busy (browser, sanitizer-built server, node). One suite a core
  // made every suite 2-3 times slower and the slowest neared its limit, for a longer run in all.
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  return Math.max(2, Math.floor(cores / 2));
}

// Runs one suite; resolves to {suite, ok, text, ms}.
function runOne(bin, file, outDir, tmp) {
  const suite = path.basename(file);
  const started = Date.now();
  return new Promise((resolve) => {
    fs.mkdirSync(tmp, { recursive: true });
    fs.rmSync(outDir, { recursive: true, force: true });  // what is there is this run's
    // Its own process group, so a suite that will not end can be killed with its server.
    const child = spawn(process.execPath, [HARNESS, bin, file, outDir], {
      env: { ...process.env, TMPDIR: tmp, VELTRANE_E2E_SUITE_S: String(SUITE_S) },
      stdio: ['ignore', 'pipe', 'pipe'], detached: true,
    });
    running.add(child);
    const chunks = [];
    child.stdout.on('data', (c) => chunks.push(c));
    child.stderr.on('data', (c) => chunks.push(c));
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone already */ }
    }, SUITE_S * 1000 + GRACE_MS);
    const done = (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      let text = Buffer.concat(chunks).toString('utf8').trimEnd();
      const ok = code === 0 && !killed;
      const add = (line) => { text = text ? text + '\n' + line : line; };
      if (killed) add(`FAIL ${suite}\n  killed: no end after ${SUITE_S} s`);
      else if (!ok && !/^FAIL /m.test(text)) add(`FAIL ${suite}\n  ended with ${signal ? 'signal ' + signal : 'code ' + code}`);
      fs.mkdirSync(outDir, { recursive: true });
      fs.writeFileSync(path.join(outDir, 'log.txt'), text + '\n');
      resolve({ suite, ok, text, ms: Date.now() - started });
    };
    child.on('error', (e) => { chunks.push(Buffer.from(String(e))); done(1, null); });
    child.on('close', done);
  });
}

const running = new Set();
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const c of running) { try { process.kill(-c.pid, 'SIGTERM'); } catch { /* gone */ } }
    process.exit(1);
  });
}

async function main() {
  const [bin, ...only] = process.argv.slice(2);
  if (!bin) { console.error('usage: node e2e/run.js path/to/veltrane [suite ...]'); process.exit(2); }
  const binary = path.resolve(bin);
  if (!fs.existsSync(binary)) { console.error(`FAIL: no binary at ${binary}`); process.exit(1); }
  const outRoot = path.resolve(process.env.VELTRANE_E2E_OUT || 'build/e2e');
  fs.mkdirSync(outRoot, { recursive: true });
  const specs = [...new Set((only.length ? only : fs.readdirSync(__dirname).filter((f) => f.endsWith('.e2e.js')).sort())
    .map((f) => path.join(__dirname, path.basename(f))))];
  for (const s of specs) if (!fs.existsSync(s)) { console.error(`FAIL: no suite ${s}`); process.exit(1); }
  // The longest first (a suite's size tells its time well enough), so the last to start are short
  // and no slot runs alone at the end.
  const size = new Map(specs.map((s) => [s, fs.statSync(s).size]));
  specs.sort((a, b) => size.get(b) - size.get(a));
  // Every suite's temp folders live under one folder of this run's, removed at the end. Names stay
  // short: chromium's singleton socket lies under TMPDIR and a socket path has at most 107 bytes.
  const runTmp = fs.mkdtempSync(path.join(os.tmpdir(), 've2e-'));
  const width = Math.min(jobs(), specs.length);
  console.log(`${specs.length} suites, ${width} at a time`);
  const started = Date.now();
  const results = [];
  const queue = specs.slice();
  await Promise.all(Array.from({ length: width }, async () => {
    while (queue.length) {
      const n = specs.length - queue.length;
      const file = queue.shift();
      const name = path.basename(file, '.e2e.js');
      const r = await runOne(binary, file, path.join(outRoot, name), path.join(runTmp, String(n)));
      results.push(r);
      console.log(r.text + `\n${r.ok ? 'pass' : 'FAIL'} ${r.suite} (${(r.ms / 1000).toFixed(1)} s)`);
    }
  }));
  fs.rmSync(runTmp, { recursive: true, force: true });
  const failed = results.filter((r) => !r.ok);
  const slow = results.slice().sort((a, b) => b.ms - a.ms).slice(0, 5)
    .map((r) => `${r.suite} ${(r.ms / 1000).toFixed(1)} s`).join(', ');
  console.log(`\n${results.length - failed.length} suites passed, ${failed.length} failed` +
    (failed.length ? ': ' + failed.map((r) => r.suite).join(', ') : '') +
    `; ${((Date.now() - started) / 1000).toFixed(1)} s in all, ${width} at a time\nslowest: ${slow}`);
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
