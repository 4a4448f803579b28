'use strict';
// The home page and the resident watch in the page. The watch's own routes are the real server's;
// figures that this machine cannot produce on demand (full disks, Defender, junk sizes, slow or
// silent routes) are stubbed in the routes' formats.
const fs = require('node:fs');
const path = require('node:path');
const { record, waitDialog, dlgText, pauseClock, watchReads, json } = require('./pages');

const XSS = '<img src=x onerror="window.hit=1">';
const C_OK = { drive: 'C:', totalGB: 100, usedGB: 50, freeGB: 50, percent: 50 };
const overview = (memPercent, disks = [C_OK]) => ({ cpuPercent: 12.3, cpuCores: 8, memTotalMB: 16000, memUsedMB: 8000,
  memPercent, disks, topProcs: null });
const GUARD_ON = { available: true, realTimeOn: true };
// Defender as this host answers: not there.
const GUARD_GONE = { available: false, note: '防护由系统 Microsoft Defender 提供，本程序不另装引擎' };
// The antivirus engine's own summary, as "/api/av/status" sends it (the fields the page reads).
const avStatus = (realtime) => ({ engine: 'Qarvel查杀引擎', version: '1.0.0', rules: 20, realtime, dbVersion: '20260301' });
const broken = (r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'boom' });
const proc = (pid, critical = false) => ({ pid, name: 'p' + pid, memMB: 500 - pid, cpuPct: 0, path: '', critical,
  reason: '', foreground: false, suspended: false, ioMBs: 0 });
const memory = (percent, procs = []) => ({ info: { totalMB: 16000, availMB: 8000, usedMB: 8000, percent }, procs, compressMB: 0 });
const junk = (key, sizeMB, extra) => ({ key, label: key, level: 'safe', default: true, sizeMB, ...extra });
const startupItems = (n) => Array.from({ length: n }, (_, i) => ({ id: 'HKCU|a' + i, name: 'a' + i, enabled: true, exists: true }));

// Stubs each path with a reply, a handler (route) => ..., or null for a request that never answers.
async function stub(page, routes) {
  for (const [p, reply] of Object.entries(routes)) {
    await page.route((u) => u.pathname === p, (r) => {
      if (reply === null) return undefined;
      if (typeof reply === 'function') return reply(r);
      return r.fulfill(json(reply));
    });
  }
}

// The figures of a quiet machine; each test overrides what it is about.
function homeRoutes(over) {
  return { '/api/overview': overview(40), '/api/guard': GUARD_ON, '/api/av/status': avStatus(true), '/api/startup': [], '/api/clean/scan': [],
    '/api/memory': memory(40), '/api/av/db': { version: '20260301' }, ...over };
}

const score = async (page) => [await page.textContent('#homeScore'), await page.textContent('#homeWord')];
const waitScore = (page, want) => page.waitForFunction((w) => document.querySelector('#homeScore').textContent === w, want);
const rowText = (page, key) => page.evaluate(async (k) => {
  const r = (await import('/home.js')).expState.rows[k];
  return r ? [r.el.querySelector('.exp-stat').textContent, r.el.querySelector('.exp-desc').textContent] : null;
}, key);

// Moves the page's fake clock in steps until cond holds in the page (real replies arrive between steps).
async function runUntil(page, cond, arg) {
  for (let i = 0; i < 400; i++) {
    if (await page.evaluate(cond, arg)) return true;
    await page.clock.runFor(250);
  }
  return false;
}

module.exports = {
  seed(home) {
    const alerts = [
      { key: 'disk-Q:', level: 'critical', title: XSS, detail: '<b>只剩 1.0 GB</b>', time: '2026-03-02 10:00:00' },
      { key: 'disk-P:', level: 'warn', title: 'P 盘', detail: 'x', time: '2026-03-02 10:00:00' },
    ];
    fs.writeFileSync(path.join(home, 'alerts.json'), JSON.stringify(alerts, null, 2));
  },

  tests: [
    ['score table: every cost at once is clamped to 20, tags follow the figures', async (t) => {
      const { page } = t;
      await stub(page, homeRoutes({
        '/api/overview': overview(86, [{ drive: 'c:', totalGB: 100, usedGB: 91, freeGB: 9, percent: 91 }]),
        '/api/av/status': avStatus(false), '/api/startup': startupItems(15),
        '/api/clean/scan': [junk('a', 1000), junk('b', 500), junk('c', 4000, { level: 'caution' }), junk('d', 800, { default: false })],
      }));
      await page.reload();
      await page.waitForFunction(() => ['启动项', '可清'].every((w) => document.querySelector('#homeTags').textContent.includes(w)));
      t.eq(await score(page), ['20', '需优化'], 'score');
      t.eq(await page.textContent('#homeTitle'), '该收拾一下了', 'title');
      t.eq(await page.$$eval('#homeTags .home-tag', (els) => els.map((e) => e.textContent)),
        ['CPU 12%', '内存 86%', 'C 盘剩 9 GB', '可清 1.5 GB', '启动项 15'], 'tags');
      t.eq(await page.evaluate(() => document.querySelector('#homeRingFill').style.stroke), 'rgb(239, 68, 68)', 'ring colour');
    }],

    ['protection costs only once known: 88 before the engine answers, 70 after', async (t) => {
      const { page } = t;
      let release;
      const gate = new Promise((r) => { release = r; });
      await stub(page, homeRoutes({
        '/api/overview': overview(72),
        '/api/av/status': async (r) => { await gate; await r.fulfill(json(avStatus(false))); },
      }));
      await page.reload();
      await waitScore(page, '88');
      t.eq(await score(page), ['88', '优秀'], 'before the engine');
      release();
      await waitScore(page, '70');
      t.eq(await score(page), ['70', '良好'], 'protection off');
    }],

    ['the ring paints from the overview alone when the slow routes never answer', async (t) => {
      const { page } = t;
      await stub(page, { '/api/clean/scan': null, '/api/startup': null, '/api/guard': null, '/api/av/status': null });
      await page.reload();
      await page.waitForFunction(() => document.querySelector('#homeScore').textContent !== '--');
      t.check(/^\d+$/.test(await page.textContent('#homeScore')), 'a score');
      t.check((await page.textContent('#homeTags')).startsWith('CPU '), 'the CPU tag');
    }],

    ['a junk scan past 45 s times out and the later steps still run; no C: disk costs nothing', async (t) => {
      const { page } = t;
      await page.clock.install();
      await stub(page, homeRoutes({ '/api/clean/scan': null, '/api/overview': overview(40, [{ ...C_OK, drive: 'D:' }]) }));
      await page.reload();
      await waitScore(page, '100');
      await pauseClock(page);
      await page.click('#btnOneTap');
      t.eq(await page.textContent('#oneTapLabel'), '正在体验…', 'busy label');
      t.check(await page.isDisabled('#expClose'), 'fold disabled while busy');
      await page.clock.runFor(3000);
      t.eq(await rowText(page, 'clean'), ['扫描中', '临时文件、日志、缩略图缓存 · 已扫 3s'], 'the clean row counts seconds');
      await page.clock.runFor(41000);
      t.eq((await rowText(page, 'clean'))[0], '扫描中', 'the junk scan is still waited for at 44 s');
      t.check(await runUntil(page, () => document.querySelector('#expTitle').textContent === '体验完成'), 'the check ends');
      t.eq(await rowText(page, 'clean'), ['!没扫成', '读取垃圾清单失败：接口超时'], 'clean row');
      t.eq(await rowText(page, 'disk'), ['✓读取完成', '暂未读到磁盘信息'], 'disk row');
      t.eq(await rowText(page, 'av'), ['✓已开启', '实时防护运行中 · 病毒库 20260301 · Defender 实时防护已开'], 'av row');
      t.eq(await page.textContent('#oneTapLabel'), '一键体验', 'nothing to optimise');
    }],

    ['an unreadable protection status alone is no finding', async (t) => {
      const { page } = t;
      await stub(page, homeRoutes({ '/api/av/status': broken, '/api/guard': { available: false, note: 'Defender 不在' },
        '/api/memory': memory(40, [proc(1), proc(2)]), '/api/startup': startupItems(3) }));
      await page.reload();
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#expTitle').textContent === '体验完成');
      t.eq(await rowText(page, 'av'), ['!读不到状态', '读不到本程序的实时防护状态'], 'av row');
      t.eq(await rowText(page, 'mem'), ['✓占用 40%', '内存不紧张，没必要硬压'], 'mem row');
      t.eq(await rowText(page, 'startup'), ['✓自启 3 项', '都是正常的自启项，不会替你关'], 'startup row');
      t.eq(await page.textContent('#expSub'), '查了 5 项，状态不错', 'head');
      t.eq(await page.textContent('#oneTapLabel'), '一键体验', 'button stays');
      t.check((await page.textContent('#expFoot')).includes('保持现状就行'), 'summary');
    }],

    ['立即优化 at 50 % memory cleans the safe keys, polls every 600 ms and trims the 12 pids', async (t) => {
      const { page } = t;
      await page.clock.install();
      const procs = [proc(1, true)];
      for (let i = 0; i < 14; i++) procs.push(proc(10 + i));
      let polls = 0;
      await stub(page, homeRoutes({
        '/api/memory': memory(50, procs),
        '/api/clean/scan': [junk('a', 300), junk('b', 200), junk('c', 900, { level: 'caution' }), junk('z', 0)],
        '/api/clean/run': { id: 'clean 1' },
        '/api/clean/progress': (r) => { polls++; return r.fulfill(json({ id: 'clean 1', done: polls >= 3, index: polls, total: 2, freedMB: polls * 100 })); },
        '/api/memory/trim': { freedMB: 321, items: [] },
      }));
      const runs = record(page, '/api/clean/run');
      const trims = record(page, '/api/memory/trim');
      const progress = record(page, '/api/clean/progress');
      await page.reload();
      await page.click('#btnOneTap');
      t.check(await runUntil(page, () => document.querySelector('#expTitle').textContent === '体验完成'), 'the check ends');
      t.eq(await rowText(page, 'clean'), ['!500 MB', '发现 2 项可清理，合计 500 MB'], 'clean row');
      t.eq(await page.textContent('#oneTapLabel'), '立即优化', 'one finding');
      await pauseClock(page);
      await watchReads(page, '/api/clean/progress');
      await page.click('#btnOneTap');
      t.check(await runUntil(page, () => document.querySelector('#expTitle').textContent === '优化完成'), 'optimising ends');
      t.eq(runs.map((r) => r.body), [{ keys: ['a', 'b'] }], 'safe keys posted');
      t.check(progress.every((r) => r.url.endsWith('?id=clean%201')), 'id encoded');
      const log = (await page.evaluate(() => window.reads)).flatMap((r) => (r.answered ? [r.sent, r.answered] : [r.sent]));
      t.eq(log.length, 6, 'three polls');
      const gaps = [log[2] - log[1], log[4] - log[3]];
      t.check(gaps.every((g) => g >= 600 && g < 700), 'each poll 600 ms after the last answer: ' + gaps);
      t.eq(trims.map((r) => r.body), [{ pids: procs.slice(1, 13).map((p) => p.pid) }], 'first 12 non-critical pids');
      t.eq(await rowText(page, 'clean'), ['✓已清理', '释放 300 MB，共 2 项'], 'clean row');
      t.eq(await rowText(page, 'mem'), ['✓已整理', '12 个进程，占用下降 321 MB'], 'mem row');
      t.eq(await page.textContent('#expSub'), '做完 5 项，该清的都清了', 'head');
      t.eq(await page.textContent('#expFoot'), '释放磁盘 300 MB，内存下降 321 MB。启动项和防护只做检查，没有替你改设置。', 'summary');
      t.eq(await page.textContent('#oneTapLabel'), '一键体验', 'back to checking');
    }],

    ['the protection row is the engine\'s own switch; Defender is named only where it answered', async (t) => {
      const { page } = t;
      let own = avStatus(true);
      let guard = GUARD_GONE;
      await stub(page, homeRoutes());
      // Registered last, so they answer first: each request reads the variables.
      await page.route((u) => u.pathname === '/api/av/status', (r) => r.fulfill(json(own)));
      await page.route((u) => u.pathname === '/api/guard', (r) => r.fulfill(json(guard)));
      await page.reload();
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#expTitle').textContent === '体验完成');
      t.eq(await rowText(page, 'av'), ['✓已开启', '实时防护运行中 · 病毒库 20260301'], 'own on, Defender unreadable');
      t.eq(await page.textContent('#expSub'), '查了 5 项，状态不错', 'nothing found');

      own = avStatus(false);
      guard = GUARD_ON;
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#expTitle').textContent === '体验完成');
      t.eq(await rowText(page, 'av'), ['!已关闭', '病毒库 20260301 · 实时防护没开，建议回杀毒页打开 · Defender 实时防护已开'],
        'own off, Defender on');
      t.eq(await page.textContent('#expSub'), '查了 5 项，发现 1 项可以优化', 'counted');
    }],

    ['立即优化 reads the protection again and shows only what it read', async (t) => {
      const { page } = t;
      let own = (r) => r.fulfill(json(avStatus(true)));
      await stub(page, homeRoutes({
        '/api/clean/scan': [junk('a', 300)], '/api/clean/run': { id: 'c1' },
        '/api/clean/progress': { id: 'c1', done: true, index: 1, total: 1, freedMB: 300 },
      }));
      await page.route((u) => u.pathname === '/api/av/status', (r) => own(r));
      await page.reload();
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#expTitle').textContent === '体验完成');
      t.eq(await rowText(page, 'av'), ['✓已开启', '实时防护运行中 · 病毒库 20260301 · Defender 实时防护已开'], 'checked on');
      t.eq(await page.textContent('#oneTapLabel'), '立即优化', 'junk to clean');
      own = broken;
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#expTitle').textContent === '优化完成');
      t.eq(await rowText(page, 'av'), ['!读不到状态', '读不到本程序的实时防护状态'], 'unread after optimising');
      t.eq(await page.textContent('#expSub'), '做完 4 项，该清的都清了', 'the unread row is not done');
    }],

    ['the alert bar shows stored alerts as text and a dismissal hides one', async (t) => {
      const { page } = t;
      await page.waitForSelector('#alertBar [data-dismiss="disk-Q:"]');
      t.check(!(await page.evaluate(() => window.hit)), 'no markup from the title ran');
      t.eq(await page.$$eval('#alertBar img, #alertBar b b', (els) => els.length), 0, 'no elements from data');
      const item = '#alertBar .alert-item:has([data-dismiss="disk-Q:"])';
      t.eq(await page.textContent(item + ' b'), XSS, 'title as text');
      t.eq(await page.textContent(item + ' .alert-text span'), '<b>只剩 1.0 GB</b>', 'detail as text');
      t.check(await page.$eval(item, (el) => el.classList.contains('critical')), 'critical style');
      t.eq(await page.textContent(item + ' .alert-dot'), '!', 'critical dot');
      t.eq(await page.textContent('#alertBar .alert-item:has([data-dismiss="disk-P:"]) .alert-dot'), 'i', 'warn dot');
      const posts = record(page, '/api/watch/dismiss');
      await page.click('#alertBar [data-dismiss="disk-Q:"]');
      await page.waitForFunction(() => !document.querySelector('#alertBar [data-dismiss="disk-Q:"]'));
      t.eq(posts.map((p) => p.body), [{ key: 'disk-Q:' }], 'dismiss posted');
      await page.reload();
      await page.waitForSelector('#alertBar [data-dismiss="disk-P:"]');
      t.check(!(await page.$('#alertBar [data-dismiss="disk-Q:"]')), 'still hidden after a reload');
    }],

    ['the daily check row reads the watch every minute and 立即巡检 shows the report', async (t) => {
      const { page } = t;
      await page.clock.install();
      let reads = 0;
      const watchRoute = (u) => u.pathname === '/api/watch';
      await page.route(watchRoute, (r) => {
        reads++;
        return r.fulfill(json({ alerts: [], lastReport: null, lastCheck: '', nextRun: '2026-03-03 09:00', watching: true, autostart: true }));
      });
      await page.reload();
      await page.waitForFunction(() => document.querySelector('#watchInfo').textContent !== '读取中…');
      t.eq(await page.textContent('#watchInfo'), '还没跑过巡检｜下次自动巡检 2026-03-03 09:00', 'no report yet');
      t.check(await page.$eval('#autostartSwitch', (el) => el.classList.contains('on')), 'log-on switch from the watch');
      t.check(await page.isHidden('#alertBar'), 'no alerts, no bar');
      const before = reads;
      await page.clock.runFor(60000);
      for (let i = 0; i < 200 && reads === before; i++) await new Promise((r) => setTimeout(r, 20));
      t.eq(reads, before + 1, 'one read a minute');

      await page.unroute(watchRoute);
      await page.click('#btnGear');
      await page.click('#btnReportNow');
      await waitDialog(page, '巡检完成');
      const body = await dlgText(page);
      t.check(/^.+内存 \d+%（\d+ \/ \d+ MB）· C 盘可用 [\d.]+ GB · 启动项 \d+ 个 · 病毒库 0 天$/.test(body), 'report line: ' + body);
      await page.waitForFunction(() => document.querySelector('#watchInfo').textContent.startsWith('上次巡检 '));
      t.check(/^上次巡检 \d{4}-\d\d-\d\d \d\d:\d\d：.+｜下次 \d{4}-\d\d-\d\d 09:00$/.test(await page.textContent('#watchInfo')), 'info line');
      t.eq(await page.textContent('#btnReportNow'), '立即巡检', 'button restored');
      t.check(await page.isEnabled('#btnReportNow'), 'enabled again');
    }],
  ],
};
