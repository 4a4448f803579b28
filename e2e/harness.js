'use strict';
// Small browser-test harness: starts the real binary on a free port of its own (a test build's
// VELTRANE_TEST_ADDR) in a scratch home, drives Debian's chromium through playwright-core (never a
// downloaded browser), and runs the tests of each e2e/*.e2e.js. A suite exports
// {seed(home, env)?, tests: [[name, async (t) => {...}], ...]}; each test gets a page of its own already
// at the server's root (t.base, t.port), with nothing kept from the test before, and t.check(cond, what).
// A seed may add to env (the server's), for example VELTRANE_MACHINE for a fake machine; its third
// argument holds the suite's fakes ({name: {origin, requests}}) for files that name their addresses.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startFakes } = require('./fakes');

const CHROMIUM = process.env.VELTRANE_CHROMIUM || '/usr/bin/chromium';
// Keep the browser off the network: no updates, sync, QUIC or first-run fetches.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A sanitizer build on a busy machine can take a while to bind.
const START_MS = Number(process.env.VELTRANE_E2E_START_MS) || 60000;
// The line a test build prints once it listens: "Veltrane <version> (<edition>)：http://<address>/".
const LISTENING = /^Veltrane .*：http:\/\/(127\.0\.0\.1:\d+)\/$/m;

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
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'srv-'));
  const env = { ...scratchEnv(dir), ...extraEnv };
  const home = env.VELTRANE_HOME;
  if (seed) seed(home, env, fakes || {});
  const outFile = path.join(dir, 'server.out');
  const out = fs.openSync(outFile, 'a');
  // No window here: the program falls back to the default browser, which the stand-in records.
  env.VELTRANE_NET_FENCE = '1';  // probes never leave the machine
  env.VELTRANE_FENCE = String(process.pid);  // actions reach only processes this suite started
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // The first start takes any free port; a restart asks for the same one, so the page's origin holds.
  let addr = '127.0.0.1:0';
  let child, exited;
  const launch = async () => {
    const from = fs.statSync(outFile).size;
    child = spawn(bin, [], { env: { ...env, VELTRANE_TEST_ADDR: addr }, stdio: ['ignore', out, out] });
    exited = false;
    child.on('exit', () => { exited = true; });
    child.on('error', () => { exited = true; });
    const printed = () => {
      const m = LISTENING.exec(fs.readFileSync(outFile).subarray(from).toString('utf8'));
      return m && m[1];
    };
    let got = null;
    for (const end = Date.now() + START_MS; !got && !exited && Date.now() < end;) {
      got = printed();
      if (!got) await sleep(50);
    }
    got = got || printed();
    if (!got || exited) {
      if (!exited) child.kill('SIGKILL');
      const why = exited ? 'it exited' : `no address printed within ${START_MS} ms`;
      throw new Error(`server did not start on ${addr} (${why}):\n` + fs.readFileSync(outFile).subarray(from).toString('utf8'));
    }
    if (addr !== '127.0.0.1:0' && got !== addr) throw new Error(`server came back on ${got}, not ${addr}`);
    addr = got;
  };
  const quit = async () => {
    if (exited) return;
    await fetch(`http://${addr}/api/quit`, { method: 'POST', signal: AbortSignal.timeout(5000) }).catch(() => {});
    for (let i = 0; i < 100 && !exited; i++) await sleep(50);
    if (!exited) child.kill('SIGKILL');
    for (let i = 0; i < 100 && !exited; i++) await sleep(50);
  };
  // The server's output and its process log, which lies in the Windows TEMP: the scratch TMPDIR,
  // or the fake machine's.
  const logFiles = () => [outFile, ...fs.readdirSync(dir, { recursive: true })
    .filter((f) => /^Veltrane.*\.log$/.test(path.basename(f))).map((f) => path.join(dir, f))];
  const saveLogs = (to) => {
    fs.mkdirSync(to, { recursive: true });
    for (const f of logFiles()) fs.copyFileSync(f, path.join(to, path.basename(f)));
  };
  // Where each log ends now; logSince(mark) is what each wrote after it (its last lines), so a
  // failed test shows what the server said while it ran.
  const size = (f) => { try { return fs.statSync(f).size; } catch { return 0; } };
  const logMark = () => new Map(logFiles().map((f) => [f, size(f)]));
  const logSince = (mark, lines = 40) => logFiles().map((f) => {
    let text = '';
    try { text = fs.readFileSync(f).subarray(mark.get(f) || 0).toString('utf8').trimEnd(); } catch { /* gone */ }
    if (!text) return '';
    const all = text.split('\n');
    return `the server's ${path.basename(f)}${all.length > lines ? ` (its last ${lines} lines)` : ''}:\n` + all.slice(-lines).join('\n');
  }).filter(Boolean).join('\n');
  // Whatever ends this process, the server goes with it.
  const onExit = () => { if (child && !exited) child.kill('SIGKILL'); };
  process.on('exit', onExit);
  await launch();
  return {
    dir, home, env, saveLogs, logMark, logSince,
    get base() { return `http://${addr}`; },
    get port() { return Number(addr.split(':')[1]); },
    // A new process on the same scratch folder and port, as after a reboot.
    async restart() { await quit(); await launch(); },
    // keep: a folder that gets server.out and the process log, for a look after the run.
    async stop(keep) {
      await quit();
      process.off('exit', onExit);
      fs.closeSync(out);
      if (keep) saveLogs(keep);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let live = null;  // the running suite's server and out folder, for a suite that runs out of time

// A browser context that lends one page at a time, each in a renderer already started: a page kept
// open on a stylesheet of the server's origin holds that origin's renderer, so a test's page costs a
// third of the CPU of a fresh context's (a fresh renderer spends two CPU seconds before it draws).
// Between pages the origin's local storage and the cookies are cleared and every other page closed;
// what a page holds itself (routes, listeners, init scripts, its session storage) goes with it. A
// test that reaches the context, its clock included (Playwright's page clock is the context's),
// keeps that context to itself: it is closed after that test.
class Contexts {
  constructor(browser, base) { this.browser = browser; this.base = base; this.ctx = null; }

  async open() {
    this.ctx = await this.browser.newContext({ viewport: { width: 1120, height: 800 } });
    // Only our own server is reachable from a page.
    const base = this.base;
    await this.ctx.route((u) => !u.href.startsWith(base + '/') && !u.protocol.startsWith('blob') && !u.protocol.startsWith('data'),
      (r) => r.abort());
    this.anchor = await this.ctx.newPage();
    await this.anchor.goto(base + '/style.css');
  }

  async page() {
    if (this.ctx) {
      try {
        await this.anchor.evaluate(() => localStorage.clear());
        await this.ctx.clearCookies();
      } catch {
        // The renderer went down with the last test's page: start again.
        await this.ctx.close().catch(() => {});
        this.ctx = null;
      }
    }
    if (!this.ctx) await this.open();
    this.tainted = false;
    const page = await this.ctx.newPage();
    const taint = () => { this.tainted = true; };
    const ctx = this.ctx;
    return {
      context: ctx,
      taint,
      // Methods run on the page itself, so Playwright sees its own object.
      page: new Proxy(page, {
        get(target, prop) {
          if (prop === 'clock' || prop === 'context') taint();
          const v = Reflect.get(target, prop, target);
          return typeof v === 'function' ? v.bind(target) : v;
        },
      }),
      raw: page,
    };
  }

  async release() {
    if (!this.ctx) return;
    if (this.tainted) {
      await this.ctx.close();
      this.ctx = null;
      return;
    }
    for (const p of this.ctx.pages()) if (p !== this.anchor) await p.close();
  }
}

// Runs one suite; its lines go to log. outDir is the suite's own folder (screenshots, server.out).
// Returns the number of failed tests; a suite that cannot start counts as one.
async function runSpec(file, bin, outDir, log = console.log, progress = () => {}) {
  const suite = path.basename(file);
  const spec = require(path.resolve(file));
  fs.mkdirSync(outDir, { recursive: true });
  const fakeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'fakes-'));
  let fakes = null, server = null, browser = null;
  let failed = 0;
  try {
    try {
      fakes = await startFakes(spec.fakes, fakeDir);
      server = await startServer(bin, spec.seed, { ...fakes.env, ...(spec.env || {}) }, fakes.fakes);
      live = { server, outDir };
      // launch() gives each run a fresh profile folder of its own under this temp dir.
      browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, env: server.env });
    } catch (e) {
      log(`FAIL ${suite} › (start)\n  ${String(e && e.message || e).trimEnd().replace(/\n/g, '\n  ')}`);
      return 1;
    }
    const contexts = new Contexts(browser, server.base);
    for (const [name, fn] of spec.tests) {
      progress(name);
      const began = Date.now();
      const lent = await contexts.page();
      const { page } = lent;
      const base = server.base;
      const errors = [];
      lent.raw.on('pageerror', (e) => errors.push(String(e)));
      // The page's console and the server's logs, shown when the test fails.
      const consoleLines = [];
      lent.raw.on('console', (m) => { consoleLines.push(`${m.type()}: ${m.text()}`); if (consoleLines.length > 60) consoleLines.shift(); });
      const mark = server.logMark();
      const problems = [];
      const t = {
        page, get context() { lent.taint(); return lent.context; }, base, port: server.port, home: server.home, env: server.env, outDir,
        restart: () => server.restart(), fakes: fakes.fakes,
        check(cond, what) { if (!cond) problems.push(what); },
        eq(got, want, what) { if (JSON.stringify(got) !== JSON.stringify(want)) problems.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`); },
      };
      try {
        if (spec.beforeEach) await spec.beforeEach(t);
        await page.goto(base + '/');
        await fn(t);
      } catch (e) {
        problems.push(String(e && e.stack || e));
      }
      for (const e of errors) problems.push('page error: ' + e);
      await contexts.release();
      // Each test's seconds, so a slow one shows where the browser step's time goes.
      const took = `(${((Date.now() - began) / 1000).toFixed(1)} s)`;
      if (problems.length) {
        failed++;
        const said = [consoleLines.length ? 'the page\'s console:\n' + consoleLines.join('\n') : 'the page\'s console: (nothing)',
          server.logSince(mark) || 'the server wrote nothing during the test'].join('\n');
        log(`FAIL ${suite} › ${name} ${took}\n  ${problems.join('\n  ')}\n  ${said.replace(/\n/g, '\n    ')}`);
      } else {
        log(`ok   ${suite} › ${name} ${took}`);
      }
    }
  } finally {
    if (browser) await browser.close();
    if (server) await server.stop(outDir);
    live = null;
    if (fakes) await fakes.close();
    fs.rmSync(fakeDir, { recursive: true, force: true });
  }
  return failed;
}

// One suite in this process, as run.js starts it: node harness.js <binary> <suite file> <out folder>.
// It ends itself once it has run for VELTRANE_E2E_SUITE_S seconds, naming the test it was in.
async function main() {
  const [bin, file, outDir] = process.argv.slice(2);
  const limit = Number(process.env.VELTRANE_E2E_SUITE_S) || 600;
  let current = '(start)';
  setTimeout(() => {
    console.log(`FAIL ${path.basename(file)} › ${current}\n  the suite did not end within ${limit} s`);
    if (live) live.server.saveLogs(live.outDir);
    process.exit(1);
  }, limit * 1000).unref();
  const failed = await runSpec(file, bin, outDir, console.log, (name) => { current = name; });
  process.exit(failed ? 1 : 0);
}

if (require.main === module) main().catch((e) => { console.log(String(e && e.stack || e)); process.exit(1); });

module.exports = { runSpec, startServer, scratchEnv, CHROMIUM_ARGS };
