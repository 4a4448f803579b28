'use strict';
// Small browser-test harness: starts the real binary on its port in a scratch home, drives Debian's
// chromium through playwright-core (never a downloaded browser), and runs the tests of each
// e2e/*.e2e.js. A suite exports {seed(home, env)?, tests: [[name, async (t) => {...}], ...]}; each test
// gets a fresh browser context and page already at the server's root, and t.check(cond, what).
// A seed may add to env (the server's), for example VELTRANE_MACHINE for a fake machine; its third
// argument holds the suite's fakes ({name: {origin, requests}}) for files that name their addresses.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startFakes } = require('./fakes');

const PORT = 8787;
const BASE = `http://127.0.0.1:${PORT}`;
const CHROMIUM = process.env.VELTRANE_CHROMIUM || '/usr/bin/chromium';
// Keep the browser off the network: no updates, sync, QUIC or first-run fetches.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function up() {
  try { await fetch(BASE + '/', { signal: AbortSignal.timeout(1000) }); return true; } catch { return false; }
}

// Every per-user folder the server, its tools and the browser might write into, inside dir: no
// test touches the real user's home or state. dir/t is TMPDIR (it holds the process log), dir/h is
// VELTRANE_HOME, and a stand-in xdg-open first on PATH records what would have been opened (and in
// opened.argc how many arguments it got).
function scratchEnv(dir) {
  const sub = (...p) => { const d = path.join(dir, ...p); fs.mkdirSync(d, { recursive: true }); return d; };
  const fakeBin = sub('bin');
  fs.writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "$@" >>"${dir}/opened"\necho $# >>"${dir}/opened.argc"\n`, { mode: 0o755 });
  const run = sub('xdg', 'run');
  fs.chmodSync(run, 0o700);
  return {
    ...process.env,
    HOME: sub('home'), TMPDIR: sub('t'), VELTRANE_HOME: sub('h'),
    XDG_CONFIG_HOME: sub('xdg', 'config'), XDG_DATA_HOME: sub('xdg', 'data'), XDG_STATE_HOME: sub('xdg', 'state'),
    XDG_CACHE_HOME: sub('xdg', 'cache'), XDG_RUNTIME_DIR: run,
    PATH: `${fakeBin}:${process.env.PATH}`,
  };
}

async function startServer(bin, seed, extraEnv, fakes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrane-e2e-'));
  const env = { ...scratchEnv(dir), ...extraEnv };
  const home = env.VELTRANE_HOME;
  if (seed) seed(home, env, fakes || {});
  const out = fs.openSync(path.join(dir, 'server.out'), 'w');
  // No window here: the program falls back to the default browser, which the stand-in records.
  env.VELTRANE_NET_FENCE = '1';  // probes never leave the machine
  env.VELTRANE_FENCE = String(process.pid);  // actions reach only processes the harness started
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  let child, exited;
  const launch = async () => {
    child = spawn(bin, [], { env, stdio: ['ignore', out, out] });
    exited = false;
    child.on('exit', () => { exited = true; });
    for (let i = 0; i < 100 && !exited; i++) { if (await up()) break; await sleep(100); }
    if (exited || !(await up())) {
      throw new Error('server did not start:\n' + fs.readFileSync(path.join(dir, 'server.out'), 'utf8'));
    }
  };
  const quit = async () => {
    if (exited) return;
    await fetch(BASE + '/api/quit', { method: 'POST' }).catch(() => {});
    for (let i = 0; i < 50 && !exited; i++) await sleep(100);
    if (!exited) child.kill('SIGKILL');
    for (let i = 0; i < 50 && !exited; i++) await sleep(100);
  };
  await launch();
  return {
    dir, home, env,
    // A new process on the same scratch folder, as after a reboot.
    async restart() { await quit(); await launch(); },
    async stop() {
      await quit();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function runSpec(file, bin, outDir) {
  const spec = require(path.resolve(file));
  const fakeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrane-fakes-'));
  const fakes = await startFakes(spec.fakes, fakeDir);
  const server = await startServer(bin, spec.seed, { ...fakes.env, ...(spec.env || {}) }, fakes.fakes);
  // launch() gives each run a fresh profile folder of its own under this temp dir.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, env: server.env });
  let failed = 0;
  try {
    for (const [name, fn] of spec.tests) {
      const context = await browser.newContext({ viewport: { width: 1120, height: 800 } });
      // Only our own server is reachable from the page.
      await context.route((u) => !u.href.startsWith(BASE + '/') && !u.protocol.startsWith('blob') && !u.protocol.startsWith('data'),
        (r) => r.abort());
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const problems = [];
      const t = {
        page, context, base: BASE, home: server.home, env: server.env, outDir, restart: () => server.restart(), fakes: fakes.fakes,
        check(cond, what) { if (!cond) problems.push(what); },
        eq(got, want, what) { if (JSON.stringify(got) !== JSON.stringify(want)) problems.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`); },
      };
      try {
        if (spec.beforeEach) await spec.beforeEach(t);
        await page.goto(BASE + '/');
        await fn(t);
      } catch (e) {
        problems.push(String(e && e.stack || e));
      }
      for (const e of errors) problems.push('page error: ' + e);
      await context.close();
      if (problems.length) {
        failed++;
        console.log(`FAIL ${path.basename(file)} › ${name}\n  ${problems.join('\n  ')}`);
      } else {
        console.log(`ok   ${path.basename(file)} › ${name}`);
      }
    }
  } finally {
    await browser.close();
    await server.stop();
    await fakes.close();
    fs.rmSync(fakeDir, { recursive: true, force: true });
  }
  return failed;
}

module.exports = { runSpec, startServer, scratchEnv, BASE, CHROMIUM_ARGS };
