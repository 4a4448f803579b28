'use strict';
// The page with long lists, in Debian's chromium through playwright-core (1280×800), against stubbed
// routes: a loopback server of this script's serves the page's files from a web folder and answers
// every /api route from fixtures (the clean scan as a real event stream, in chunks), so only the page's
// own work is timed. Given a second folder (for example the page before a change: `git archive <commit>
// web | tar -x -C /tmp/before`), the same cases run on it too, side by side. Figures and the goals:
//   - first paint of the frame while every read is still unanswered (≤ 300 ms), and the home score
//     after the overview answers;
//   - 1,000 installed programs: list shown after the reply (≤ 300 ms); main-thread work of one
//     keystroke in the search (≤ 50 ms) and of one filter chip (≤ 100 ms);
//   - 10,000 findings: shown after the last progress reply (≤ 1 s); one row's 忽略 (≤ 50 ms);
//   - 3,000 clean candidates streamed: the longest main-thread task (≤ 100 ms) and the review
//     shown after the stream's last event (≤ 1 s).
// Main-thread work is the renderer's task time (CDP Performance.getMetrics TaskDuration) between
// the act and a quiet moment after it, less the page's idle work over as long; it includes the
// input's own dispatch. A case that runs past its limit prints ">limit".
// Usage: node bench/page_bench.js [web-folder] [peer-web-folder]   (run with nice -n 0)
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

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
      case '/api/av/scan': avPolls = 0; json({ id: 't1' }); return;
      case '/api/av/progress':
        avPolls++;
        json(avPolls < 2 ? { id: 't1', done: false, stage: '快速扫描', scanned: 10, threats: [] }
          : { id: 't1', done: true, stage: '完成', scanned: 20000, threats });
        return;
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

// Marks in the page: when replies resolve, when the stream's done event arrives, and long tasks.
function marks() {
  window.__bench = { replies: {}, longest: 0, doneAt: 0 };
  const f = window.fetch;
  window.fetch = function (u, ...rest) {
    return f.call(this, u, ...rest).then((r) => { (window.__bench.replies[String(u).split('?')[0]] ||= []).push(performance.now()); return r; });
  };
  const ES = window.EventSource;
  window.EventSource = class extends ES {
    constructor(u) {
      super(u);
      this.addEventListener('message', (m) => { if (m.data.includes('"type":"done"')) window.__bench.doneAt = performance.now(); });
    }
  };
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__bench.longest = Math.max(window.__bench.longest, e.duration); })
    .observe({ type: 'longtask', buffered: true });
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
  const hold = { delayMs: 0, overviewMs: 0 };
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
    {  // installed programs
      const { context, page, cdp } = await fresh();
      await page.goto(srv.base + '/');
      await page.click('.tab[data-tab="apps"]');
      await page.click('#appsSeg [data-view="installed"]');
      const at = await frameWhen(page, () => document.querySelectorAll('#swTable tr[data-id]').length > 0 &&
        /1000/.test(document.getElementById('swSummary').textContent));
      const reply = await page.evaluate(() => { const r = window.__bench.replies['/api/software']; return r ? r[r.length - 1] : 0; });
      out.programs = at < 0 ? -1 : at - reply;
      if (at < 0) console.error('programs not shown: ' + await page.evaluate(() => [$('#swSummary').textContent,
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
      const reply = await page.evaluate(() => { const r = window.__bench.replies['/api/av/progress']; return r ? r[r.length - 1] : 0; });
      out.findings = at < 0 ? -1 : at - reply;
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
  ['findings', '10,000 findings shown after the last progress reply', 1000],
  ['ignore', '忽略 on one finding, main-thread work', 50],
  ['longest', '3,000 clean candidates: longest main-thread task', 100],
  ['review', 'review shown after the stream ends', 1000],
];

async function main() {
  const dirs = process.argv.slice(2).map((d) => path.resolve(d));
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
