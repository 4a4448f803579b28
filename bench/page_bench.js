'use strict';
// The page with long lists, in Debian's chromium through playwright-core (1280×800), against stubbed
// routes: a loopback server of this script's serves the page's files from a web folder and answers
// every /api route from fixtures (the clean scan as a real event stream, in chunks), so only the page's
// own work is timed. Given a second folder (for example the page before a change: `git archive <commit>
// web | tar -x -C /tmp/before`), the same cases run on it too, side by side. Figures and the goals:
//   - first paint of the frame while every read is still unanswered (≤ 300 ms), and the home score
//     after the overview answers;
//   - 1,000 installed programs, opened from the tab while the store's 22 cards answer after the
//     list: list shown after the first reply of /api/software (≤ 300 ms); main-thread work of one
//     keystroke in the search (≤ 50 ms) and of one filter chip (≤ 100 ms);
//   - 10,000 findings: shown after the first reply that says the scan is done (≤ 1 s); one row's
//     忽略 (≤ 50 ms);
//   - 3,000 clean candidates streamed: the longest main-thread task (≤ 100 ms) and the review
//     shown after the stream's last event (≤ 1 s).
// Main-thread work is the renderer's task time (CDP Performance.getMetrics TaskDuration) between
// the act and a quiet moment after it, less the page's idle work over as long; it includes the
// input's own dispatch. A case that runs past its limit prints ">limit".
// Usage: node bench/page_bench.js [web-folder] [peer-web-folder]   (run with nice -n 0)
//
// With --binary, the same browser drives the real program instead, on a fake machine with 1,000
// installed programs and a quick-scan folder of 10,000 files that the signature store names:
//   - the scan of 10,000 hits from its button to the list: the longest main-thread task and the
//     tasks over 50 ms (none over 50 ms), and the list shown after the first reply that says the
//     scan is done (≤ 300 ms);
//   - the 1,000 programs opened from the tab: the list shown after the first reply of
//     /api/software (≤ 300 ms) and after the tab's click;
//   - scrolling the 1,000 programs top to bottom by the mouse wheel: the same task figures (none
//     over 50 ms), and whether any column moved (header cells, and each row's cells under them).
// A peer web folder there is served in place of the binary's own files, over the same binary.
// PAGE_BENCH_LOAD=n keeps n busy processes running beside the real-binary cases (a loaded machine).
//   node bench/page_bench.js --binary path/to/veltrane [peer-web-folder]
const http = require('node:http');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startServer: startBinary } = require('../e2e/harness');
const { layMachine, regScript } = require('../e2e/machine');

const CHROMIUM = process.env.VELTRANE_CHROMIUM || '/usr/bin/chromium';
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const CASE_MS = Number(process.env.PAGE_BENCH_CASE_MS) || 120000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- fixtures ----
const PUBLISHERS = ['Contoso Ltd', 'Fabrikam', 'Northwind Traders', 'Microsoft Corporation', 'Tailspin', 'Litware'];
const programs = Array.from({ length: 1000 }, (_, i) => ({
  id: 'HKLM64|App' + i, name: (i === 987 ? 'Zebra Far Down Tool' : 'Program ' + i + (i % 9 === 0 ? ' Runtime' : '')),
  publisher: PUBLISHERS[i % PUBLISHERS.length], version: '1.' + (i % 30) + '.' + i, sizeMB: 1000 - i + 0.5,
  scope: i % 5 === 0 ? 'HKCU' : 'HKLM64', installDate: '2024-0' + (1 + (i % 9)) + '-1' + (i % 10),
}));
// The store's catalogue as the server gives it, each card with its icon.
const CATS = ['沟通', '浏览器', '办公', '影音', '工具', '远程', '存储', '开发'];
const storeItems = Array.from({ length: 22 }, (_, i) => ({ id: 'app' + i, name: 'Store App ' + i, category: CATS[i % CATS.length],
  desc: '第 ' + i + ' 款常用软件', tags: ['免费'], sizeHint: (10 + i) + ' MB', download: i % 2 === 0, installed: i % 4 === 0,
  installedName: 'Program ' + i, installedVer: '1.0' }));
const ICON_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#4f46e5"/></svg>';
const upgrades = Array.from({ length: 40 }, (_, i) => ({ id: 'Vendor.Program' + i * 7, name: 'Program ' + i * 7,
  current: '1.0', available: '2.0' }));
const threats = Array.from({ length: 10000 }, (_, i) => ({
  name: (i % 3 ? 'Susp.Test.' : 'Win.Test.') + i, level: i % 3 ? 'suspicious' : 'malware', score: 40 + (i % 60),
  path: 'C:\\Users\\me\\Downloads\\folder' + (i % 50) + '\\file' + i + '.exe', reason: i % 2 ? '可疑的节名与导入表' : '',
  sha256: 'ab'.repeat(32), md5: 'cd'.repeat(16), size: 1000 + i,
}));
const candidates = Array.from({ length: 3000 }, (_, i) => ({ id: 'c' + i, key: 'k' + i, name: '缓存目录 ' + i,
  label: '缓存目录 ' + i, sizeMB: (i % 500) + 0.25, kind: 'dir', source: i % 7 ? 'rule' : 'discovered',
  verdict: ['safe', 'caution', 'keep'][i % 3], reason: '第 ' + i + ' 项的理由' }));

// ---- the stub server ----
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function startServer(webDir, hold) {
  let avPolls = 0;
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const json = (body) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
    if (!u.pathname.startsWith('/api/')) {
      const file = path.join(webDir, u.pathname === '/' ? 'index.html' : path.normalize(u.pathname).replace(/^[/\\]+/, ''));
      if (!file.startsWith(webDir) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(fs.readFileSync(file));
      return;
    }
    if (hold.delayMs) {
      setTimeout(() => answer(u, res, json), u.pathname === '/api/overview' ? hold.overviewMs : hold.delayMs);
      return;
    }
    answer(u, res, json);
  });
  const answer = (u, res, json) => {
    switch (u.pathname) {
      case '/api/software': json(programs); return;
      case '/api/store/upgrades': json({ items: upgrades }); return;
      // The catalogue answers a little after the installed list, as the real one does, so its cards
      // and icons land while the list is drawn.
      case '/api/store': setTimeout(() => json(storeItems), hold.storeMs || 0); return;
      case '/api/store/icon': res.writeHead(200, { 'Content-Type': 'image/svg+xml' }); res.end(ICON_SVG); return;
      case '/api/av/scan': avPolls = 0; json({ id: 't1' }); return;
      case '/api/av/progress': {  // as the server answers a window: from, at most limit, and the count
        avPolls++;
        const all = avPolls < 2 ? [] : threats;
        const from = Number(u.searchParams.get('from')) || 0;
        const to = u.searchParams.has('limit') ? from + Number(u.searchParams.get('limit')) : all.length;
        json({ id: 't1', done: avPolls >= 2, stage: avPolls < 2 ? '快速扫描' : '完成', scanned: avPolls < 2 ? 10 : 20000,
          threats: all.slice(from, to), threatCount: all.length });
        return;
      }
      case '/api/av/status': json({ engine: 'Qarvel', version: '1.0', realtime: true, quarantine: 0, rules: 1 }); return;
      case '/api/clean/scan/stream': cleanStream(res); return;
      case '/api/software/icon': res.writeHead(404); res.end(); return;
      case '/api/overview': json({ cpuPercent: 12, memPercent: 40, disks: [] }); return;
      default: json({});
    }
  };
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    base: 'http://127.0.0.1:' + server.address().port,
    close() { server.closeAllConnections(); server.close(); },
  })));
}

// The scan as the server sends it: candidates in chunks of 50 every 20 ms, then the verdicts, then done.
async function cleanStream(res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const send = (ev) => 'data: ' + JSON.stringify(ev) + '\n\n';
  res.write(send({ type: 'mode', mode: 'local' }) + send({ type: 'phase', stage: 'enum', message: '枚举中' }));
  for (let i = 0; i < candidates.length; i += 50) {
    res.write(candidates.slice(i, i + 50).map((c) => send({ type: 'enum', id: c.id, name: c.name, sizeMB: c.sizeMB, source: c.source })).join(''));
    await sleep(20);
  }
  res.write(send({ type: 'phase', stage: 'ai', message: '研判中' }));
  for (let i = 0; i < candidates.length; i += 50) {
    res.write(candidates.slice(i, i + 50).map((c) => send({ type: 'ai', id: c.id, verdict: c.verdict, reason: c.reason })).join(''));
    await sleep(20);
  }
  res.end(send({ type: 'done', mode: 'local', entries: candidates }));
}

// Marks in the page: when replies resolve, when the stream's done event and the first progress
// reply of a finished scan arrive, and long tasks (the longest, how many, their time in all).
function marks() {
  window.__bench = { replies: {}, longest: 0, longCount: 0, longMs: 0, doneAt: 0, scanDoneAt: 0, appsAt: 0, installedAt: 0 };
  document.addEventListener('click', (e) => {
    const on = (sel) => e.target.closest && e.target.closest(sel);
    if (on('.tab[data-tab="apps"]')) window.__bench.appsAt = performance.now();
    if (on('#appsSeg [data-view="installed"]')) window.__bench.installedAt = performance.now();
  }, true);
  const f = window.fetch;
  window.fetch = function (u, ...rest) {
    return f.call(this, u, ...rest).then((r) => {
      const at = performance.now();
      const route = String(u).split('?')[0];
      (window.__bench.replies[route] ||= []).push(at);
      if (route === '/api/av/progress' && !window.__bench.scanDoneAt) {
        r.clone().text().then((t) => { if (!window.__bench.scanDoneAt && t.includes('"done":true')) window.__bench.scanDoneAt = at; });
      }
      return r;
    });
  };
  const ES = window.EventSource;
  window.EventSource = class extends ES {
    constructor(u) {
      super(u);
      this.addEventListener('message', (m) => { if (m.data.includes('"type":"done"')) window.__bench.doneAt = performance.now(); });
    }
  };
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) {
      const b = window.__bench;
      b.longest = Math.max(b.longest, e.duration);
      b.longCount++;
      b.longMs += e.duration;
    }
  }).observe({ type: 'longtask', buffered: true });
}

// Resolves in the page to the time of the first frame after cond holds (polled each frame).
const frameWhen = (page, cond, arg, limit = CASE_MS) => page.evaluate(([src, a, lim]) => new Promise((resolve) => {
  const test = new Function('a', 'return (' + src + ')(a)');
  const t0 = performance.now();
  const step = () => {
    if (test(a)) { requestAnimationFrame(() => resolve(performance.now())); return; }
    if (performance.now() - t0 > lim) { resolve(-1); return; }
    requestAnimationFrame(step);
  };
  step();
}), [cond.toString(), arg, limit]);

// The installed view open with n programs' rows in it. Watched from before the clicks that open it,
// so the figure is the page's and not how soon the driver looks.
const listShown = (n) => {
  const view = document.getElementById('av-installed');
  const sum = document.getElementById('swSummary');
  return !!view && !view.classList.contains('hidden') && document.querySelectorAll('#swTable tr[data-id]').length > 0 &&
    sum.textContent.startsWith('共 ' + n + ' 个软件');
};

// The tab, then its installed view a frame later, clicked by the page itself: the driver's own
// waits for a settled target (hundreds of ms, varying) would otherwise be most of the figure.
const openInstalled = (page) => page.evaluate(() => new Promise((resolve) => {
  document.querySelector('.tab[data-tab="apps"]').click();
  requestAnimationFrame(() => { document.querySelector('#appsSeg [data-view="installed"]').click(); resolve(); });
}));

// When the page first had both the list's data and its view: the later of the first reply of
// /api/software after the tab's click (a page that reads again, or waits on the store first, shows
// the list later than that) and the click on the view.
const listAsked = (page) => page.evaluate(() => {
  const b = window.__bench;
  const r = (b.replies['/api/software'] || []).find((x) => x >= b.appsAt);
  return r === undefined ? -1 : Math.max(r, b.installedAt);
});

async function taskMs(cdp) {
  const m = await cdp.send('Performance.getMetrics');
  return m.metrics.find((x) => x.name === 'TaskDuration').value * 1000;
}

// The main-thread work of act: task time from before it to a quiet moment after it, less what the
// page does in a window of the same length without it (its clock and polls; the least of three).
async function work(cdp, act, settle = 400) {
  const idle = [];
  for (let i = 0; i < 3; i++) {
    const a = await taskMs(cdp);
    await sleep(settle);
    idle.push((await taskMs(cdp)) - a);
  }
  const a = await taskMs(cdp);
  await act();
  await sleep(settle);
  return Math.max(0, (await taskMs(cdp)) - a - Math.min(...idle));
}

const fmt = (ms, limit) => (ms < 0 ? '>' + (limit / 1000) + ' s' : Math.round(ms) + ' ms');
// Long tasks are reported from 50 ms up: none at all is "< 50 ms".
const fmtLong = (ms, limit) => (ms === 0 ? '< 50 ms' : fmt(ms, limit));

async function runAll(webDir) {
  const hold = { delayMs: 0, overviewMs: 0, storeMs: 0 };
  const srv = await startServer(webDir, hold);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
  const out = {};
  const fresh = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.route((u) => !u.href.startsWith(srv.base + '/'), (r) => r.abort());
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error: ' + e.message));
    await page.addInitScript(marks);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    return { context, page, cdp };
  };
  try {
    {  // the frame and the home score: every read answers after 1 s, the overview after 1.5 s
      Object.assign(hold, { delayMs: 1000, overviewMs: 1500 });
      const { context, page } = await fresh();
      await page.goto(srv.base + '/', { waitUntil: 'load' });
      const at = await frameWhen(page, () => document.getElementById('homeScore').textContent !== '--', null, 10000);
      const r = await page.evaluate(() => {
        const p = performance.getEntriesByName('first-contentful-paint')[0];
        const replies = Object.values(window.__bench.replies).flat();
        const ov = window.__bench.replies['/api/overview'];
        return { paint: p ? p.startTime : -1, first: replies.length ? Math.min(...replies) : Infinity, ov: ov ? ov[0] : 0 };
      });
      out.firstPaint = r.paint;
      out.paintFirst = r.paint >= 0 && r.paint < r.first;
      out.score = at < 0 || !r.ov ? -1 : at - r.ov;
      Object.assign(hold, { delayMs: 0 });
      await context.close();
    }
    {  // installed programs, opened from the tab (whose first view is the store)
      hold.storeMs = 150;
      const { context, page, cdp } = await fresh();
      await page.goto(srv.base + '/');
      await sleep(1000);
      const shown = frameWhen(page, listShown, 1000);
      await openInstalled(page);
      const at = await shown;
      const asked = await listAsked(page);
      out.programs = at < 0 || asked < 0 ? -1 : at - asked;
      if (at < 0) console.error('programs not shown: ' + await page.evaluate(() => [document.querySelector('#swSummary').textContent,
        document.querySelectorAll('#swTable tr[data-id]').length, JSON.stringify(window.__bench.replies)].join(' | ')));
      await sleep(1000);
      const keys = [];
      await page.focus('#swSearch');
      for (const ch of 'zebra f') keys.push(await work(cdp, () => page.keyboard.type(ch)));
      out.keystroke = Math.max(...keys);
      out.found = await page.evaluate(() => !!document.querySelector('#swTable tr[data-id="HKLM64|App987"]'));
      await page.fill('#swSearch', '');
      await sleep(1000);
      const chips = [];
      for (const f of ['user', 'system', 'all']) chips.push(await work(cdp, () => page.click('#swFilters [data-filter="' + f + '"]'), 600));
      out.chip = Math.max(...chips);
      await context.close();
    }
    {  // findings
      const { context, page, cdp } = await fresh();
      await page.goto(srv.base + '/');
      await page.click('.tab[data-tab="av"]');
      await page.click('#btnGdScan');
      const at = await frameWhen(page, () => document.querySelectorAll('#gdThreats .av-row').length > 0);
      const done = await page.evaluate(() => window.__bench.scanDoneAt);
      out.findings = at < 0 || !done ? -1 : at - done;
      if (at >= 0) {
        await sleep(1500);
        const ignore = page.locator('#gdThreats .av-row').first().locator('button', { hasText: '忽略' });
        out.ignore = await work(cdp, () => ignore.click(), 600);
      } else out.ignore = -1;
      await context.close();
    }
    {  // the clean stream
      const { context, page } = await fresh();
      await page.goto(srv.base + '/');
      await page.click('.tab[data-tab="clean"]');
      await sleep(500);
      await page.evaluate(() => { window.__bench.longest = 0; });
      await page.click('#caStart');
      const at = await frameWhen(page, () => !document.getElementById('caFoot').classList.contains('hidden') &&
        window.__bench.doneAt > 0);
      const b = await page.evaluate(() => window.__bench);
      out.review = at < 0 ? -1 : at - b.doneAt;
      out.longest = b.longest;
      await context.close();
    }
  } finally {
    await browser.close();
    srv.close();
  }
  return out;
}

const ROWS = [
  ['firstPaint', 'first paint of the frame, reads unanswered', 300],
  ['score', 'home score after the overview answers', null],
  ['programs', '1,000 programs shown after the reply', 300],
  ['keystroke', 'one keystroke in the search, main-thread work (worst of 7)', 50],
  ['chip', 'one filter chip, main-thread work (worst of 3)', 100],
  ['findings', '10,000 findings shown after the scan\'s done reply', 1000],
  ['ignore', '忽略 on one finding, main-thread work', 50],
  ['longest', '3,000 clean candidates: longest main-thread task', 100],
  ['review', 'review shown after the stream ends', 1000],
];


// ---- the real binary ----
const REAL_PROGRAMS = 1000;
const REAL_HITS = 10000;
const UNINSTALL = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';

// The fake machine: the programs as uninstall keys, the samples in the quick scan's Downloads and
// their hashes in the signature store.
function seedMachine(home, env) {
  const m = layMachine(home, env);
  m.addKeys(regScript(programs.map((p, i) => [UNINSTALL + '\\App' + i, {
    DisplayName: p.name, Publisher: p.publisher, DisplayVersion: p.version, EstimatedSize: Math.round(p.sizeMB * 1024),
    InstallDate: p.installDate.replace(/-/g, ''), UninstallString: 'C:\\Tools\\un' + i + '.exe' }])));
  const sigs = [];
  for (let i = 0; i < REAL_HITS; i++) {
    const body = 'page bench sample ' + i + '\n';
    m.put('C:\\Users\\u\\Downloads\\samples\\s' + i + '.exe', body);
    sigs.push(['s', crypto.createHash('sha256').update(body).digest('hex'), Buffer.byteLength(body), 'Test.Bench.' + i, ''].join('\t'));
  }
  m.put(m.env.VELTRANE_HOME + '\\av\\hashes.tsv', sigs.join('\n') + '\n');
}

// n processes that keep a core busy each, until stopped.
function busy(n) {
  const kids = Array.from({ length: n }, () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  return () => { for (const k of kids) k.kill('SIGKILL'); };
}

const resetLong = (page) => page.evaluate(() => Object.assign(window.__bench, { longest: 0, longCount: 0, longMs: 0 }));
const longOf = (page) => page.evaluate(() => ({ longest: window.__bench.longest, count: window.__bench.longCount, ms: window.__bench.longMs }));

async function runReal(bin, webDir) {
  const server = await startBinary(bin, seedMachine, {});
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, env: server.env });
  const out = {};
  const fresh = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.route((u) => !u.href.startsWith(server.base + '/'), (r) => r.abort());
    if (webDir) {
      await context.route((u) => u.href.startsWith(server.base + '/') && !u.pathname.startsWith('/api/'), (r) => {
        const rel = new URL(r.request().url()).pathname;
        const file = path.join(webDir, rel === '/' ? 'index.html' : path.normalize(rel).replace(/^[/\\]+/, ''));
        if (!file.startsWith(webDir) || !fs.existsSync(file)) return r.fulfill({ status: 404, body: '' });
        return r.fulfill({ path: file });
      });
    }
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error: ' + e.message));
    await page.addInitScript(marks);
    return { context, page };
  };
  try {
    // The signature store loads after start; the scan would wait for it and time that too.
    for (let i = 0; i < 1200; i++) {
      const st = await (await fetch(server.base + '/api/av/status')).json();
      if (!st.loading && st.hashCount >= REAL_HITS) break;
      await sleep(100);
    }
    {  // the scan stream
      const { context, page } = await fresh();
      await page.goto(server.base + '/', { timeout: CASE_MS });
      await page.click('.tab[data-tab="av"]');
      await page.waitForFunction(() => document.querySelector('#gdHeroTitle').textContent !== '正在读取防护状态…');
      await sleep(1000);
      await resetLong(page);
      await page.click('#btnGdScan');
      const at = await frameWhen(page, () => document.querySelector('#gdScanTitle').textContent === '扫描完成' &&
        document.querySelectorAll('#gdThreats .av-row').length > 0);
      const done = await page.evaluate(() => window.__bench.scanDoneAt);
      out.scanEnd = at < 0 || !done ? -1 : at - done;
      out.scan = await longOf(page);
      out.polls = await page.evaluate(() => (window.__bench.replies['/api/av/progress'] || []).length);
      out.hits = await page.textContent('#gdResult');
      await context.close();
    }
    {  // the installed programs from the tab's click, then scrolling them
      const { context, page } = await fresh();
      await page.goto(server.base + '/', { timeout: CASE_MS });
      await sleep(1000);
      const shown = frameWhen(page, listShown, REAL_PROGRAMS);
      await openInstalled(page);
      const at = await shown;
      const asked = await listAsked(page);
      out.listShown = at < 0 || asked < 0 ? -1 : at - asked;
      const b = await page.evaluate(() => window.__bench);
      out.listNav = at < 0 ? -1 : at - b.appsAt;
      out.listReply = asked < 0 ? -1 : (b.replies['/api/software'] || []).find((x) => x >= b.appsAt) - b.appsAt;
      out.listReads = (b.replies['/api/software'] || []).filter((x) => x >= b.appsAt && x <= at).length;
      await sleep(1000);
      await resetLong(page);
      // Left edges of the header cells, and of the cells of the row nearest the viewport's middle.
      const edges = () => page.evaluate(() => {
        const left = (cells) => [...cells].map((c) => Math.round(c.getBoundingClientRect().left));
        const rows = [...document.querySelectorAll('#swTable tbody tr[data-id]')];
        const mid = rows.find((r) => r.getBoundingClientRect().bottom > innerHeight / 2);
        const se = document.scrollingElement;
        return { head: left(document.querySelectorAll('#swTable thead th')), row: mid ? left(mid.cells) : null,
          end: se.scrollTop + innerHeight >= se.scrollHeight - 2, last: !!document.querySelector('#swTable tr[data-id="HKLM64|App999"]') };
      });
      const first = await edges();
      let drift = 0, steps = 0, e = first;
      await page.mouse.move(640, 500);
      const t0 = Date.now();
      while (!(e.end && e.last) && Date.now() - t0 < CASE_MS) {
        await page.mouse.wheel(0, 400);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        e = await edges();
        steps++;
        for (let i = 0; i < first.head.length; i++) {
          drift = Math.max(drift, Math.abs(e.head[i] - first.head[i]));
          if (e.row) drift = Math.max(drift, Math.abs(e.row[i] - first.head[i]));
        }
      }
      out.scroll = await longOf(page);
      out.scrollSteps = e.end && e.last ? steps : -1;
      out.drift = drift;
      await context.close();
    }
  } finally {
    await browser.close();
    await server.stop();
  }
  return out;
}

async function mainReal(bin, peers) {
  const load = Number(process.env.PAGE_BENCH_LOAD) || 0;
  const runs = [[null, 'this binary'], ...peers.map((d) => [d, 'peer ' + path.basename(d)])];
  const results = [];
  const before = os.loadavg()[0];
  for (const [dir, name] of runs) {
    console.error('running ' + name + (load ? ' beside ' + load + ' busy processes' : '') + ' …');
    const stop = busy(load);
    try { results.push(await runReal(bin, dir)); } finally { stop(); }
  }
  const task = (l) => (l.count ? Math.round(l.longest) + ' ms, ' + l.count + ' over 50 ms (' + Math.round(l.ms) + ' ms)' : 'none over 50 ms');
  const rows = [
    ['scan of 10,000 hits: longest task', (r) => task(r.scan), 'none over 50 ms'],
    ['  the list shown after the done reply', (r) => fmt(r.scanEnd, CASE_MS), '≤ 300 ms'],
    ['  progress replies read', (r) => String(r.polls), ''],
    ['1,000 programs: the list shown after the reply', (r) => fmt(r.listShown, CASE_MS), '≤ 300 ms'],
    ['  the list shown after the tab\'s click', (r) => fmt(r.listNav, CASE_MS), ''],
    ['  the first reply after the tab\'s click', (r) => fmt(r.listReply, CASE_MS), 'as it answers'],
    ['  replies of /api/software until shown', (r) => String(r.listReads), ''],
    ['scrolling 1,000 programs: longest task', (r) => task(r.scroll), 'none over 50 ms'],
    ['  wheel steps to the last row', (r) => (r.scrollSteps < 0 ? 'not reached' : String(r.scrollSteps)), ''],
    ['  columns moved by', (r) => r.drift + ' px', '0 px'],
  ];
  console.log('real binary ' + bin + '; ' + os.cpus().length + ' cores, load average ' + before.toFixed(1) + ' at the start, ' +
    os.loadavg()[0].toFixed(1) + ' at the end' + (load ? '; ' + load + ' busy processes beside it' : ''));
  console.log('case'.padEnd(42) + runs.map(([, n]) => n.padStart(40)).join('') + '  goal');
  for (const [label, cell, goal] of rows) console.log(label.padEnd(42) + results.map((r) => cell(r).padStart(40)).join('') + '  ' + goal);
  console.log('result line: ' + results.map((r) => r.hits).join(' / '));
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--binary') {
    if (!args[1] || !fs.existsSync(args[1])) { console.error('FAIL: no binary at ' + args[1]); process.exit(1); }
    await mainReal(path.resolve(args[1]), args.slice(2).map((d) => path.resolve(d)));
    return;
  }
  const dirs = args.map((d) => path.resolve(d));
  if (!dirs.length) dirs.push(path.resolve(__dirname, '..', 'web'));
  for (const d of dirs) if (!fs.existsSync(path.join(d, 'index.html'))) { console.error('FAIL: no index.html in ' + d); process.exit(1); }
  const results = [];
  for (const d of dirs) {
    console.error('running on ' + d + ' …');
    results.push(await runAll(d));
  }
  console.log('case'.padEnd(62) + dirs.map((d, i) => (i ? 'peer ' : 'this ') + path.basename(d)).map((s) => s.padStart(14)).join('') + '  goal');
  for (const [k, label, goal] of ROWS) {
    const cells = results.map((r) => (k === 'longest' ? fmtLong : fmt)(r[k], CASE_MS).padStart(14)).join('');
    console.log(label.padEnd(62) + cells + '  ' + (goal ? '≤ ' + goal + ' ms' : 'as it answers'));
  }
  console.log('the frame painted before the first read answered: ' + results.map((r) => r.paintFirst).join(' / '));
  console.log('the far-down program found by the search: ' + results.map((r) => r.found).join(' / '));
}

main().catch((e) => { console.error(e); process.exit(1); });
