'use strict';
// The look of every page and tool at two window widths: no sideways scrolling, no text running out
// of its box, no class without a rule, no disabled control that looks enabled, header buttons at the
// right end, a sans-serif face for Latin text; and the finished states of progress and the score ring.
// Figures this machine cannot produce on demand (installed software, a finished scan, a full check)
// are stubbed in the routes' formats.
const path = require('node:path');
const { audit, AUDIT_ALLOW } = require('./visual_audit');
const { json } = require('./pages');

// VELTRANE_E2E_SHOTS=1 keeps a screenshot of every view in the suite's out folder, for a look.
const SHOTS = process.env.VELTRANE_E2E_SHOTS === '1';

const LONG = 'Contoso Enterprise Developer Toolchain Platform Runtime Components Redistributable Package';

// Installed software with the cells that used to break: scope, date, size, a long name.
const SOFTWARE = Array.from({ length: 6 }, (_, i) => ({
  id: 'app' + i, name: i ? 'App ' + i : LONG, publisher: i ? 'Vendor ' + i : LONG + ' Corporation', version: '10.0.19041.' + (1000 + i),
  sizeMB: 898.4 - i, scope: i % 2 ? 'HKLM64' : 'HKCU', installDate: '2023-05-05',
}));

// Every view the walk visits: a name and how to get there from any other view.
const tab = (key) => async (page) => page.click(`.tab[data-tab="${key}"]`);
const tool = (key) => async (page) => page.evaluate(async (k) => (await import('/tabs.js')).showTool(k), key);
const VIEWS = [
  ['首页', tab('home')],
  ['清理', tab('clean')],
  ['清理 › 定时清理', async (p) => { await tab('clean')(p); await p.click('#caLinkSchedule'); }],
  ['清理 › 深度清理', async (p) => { await p.click('#caScheduleBack'); await p.click('#caLinkDeep'); }],
  ['加速', async (p) => { await p.click('#caDeepBack'); await tab('boost')(p); }],
  ['杀毒', tab('av')],
  ['杀毒 › 隔离区', async (p) => p.click('#dockQuar')],
  ['杀毒 › 行为监控', async (p) => p.click('#dockBx')],
  ['杀毒 › 扫描历史', async (p) => p.click('#dockHist')],
  ['杀毒 › 引擎', async (p) => p.click('#dockEngine')],
  ['软件商店', tab('apps')],
  ['软件商店 › 已装软件', async (p) => p.click('#appsSeg [data-view="installed"]')],
  ['工具箱', tab('tools')],
  ...['shred', 'recover', 'ctxmenu', 'dnspick', 'deskorg', 'netflow', 'appmove', 'health', 'repair', 'firstaid', 'patch',
    'hwdriver', 'startup', 'netdiag', 'filescan', 'ports', 'logs', 'popups', 'radar', 'recent', 'hardware']
    .map((k) => ['工具 ' + k, tool(k)]),
  ['设置', tab('settings')],
  // The dark theme (switched on in the skin pane, as a user does) over pages with every kind of control.
  ['暗色 首页', async (p) => { await p.click('#skinDark'); await tab('home')(p); }],
  ['暗色 加速', tab('boost')],
  ['暗色 清理 › 深度清理', async (p) => { await tab('clean')(p); await p.click('#caLinkDeep'); }],
  ['暗色 工具 firstaid', async (p) => { await p.click('#caDeepBack'); await tool('firstaid')(p); }],
  ['暗色 工具 recover', tool('recover')],
];

async function walk(t, width, height) {
  const { page } = t;
  await page.route((u) => u.pathname === '/api/software', (r) => r.fulfill(json(SOFTWARE)));
  await page.setViewportSize({ width, height });
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('.tool-card').length > 0);
  // Each problem is named once, at the first view that shows it.
  const seen = new Set();
  const check = async (name) => {
    for (const p of await page.evaluate(audit, AUDIT_ALLOW)) {
      const key = p.replace(/ \(.*/, '');
      if (seen.has(key)) continue;
      seen.add(key);
      t.check(false, `${width} px, ${name}: ${p}`);
    }
    if (SHOTS) await page.screenshot({ path: path.join(t.outDir, `${width}-${name.replace(/[ ›]+/g, '-')}.png`) });
  };
  for (const [name, go] of VIEWS) {
    await go(page);
    // Loaders answer from this machine in a moment; the check waits for what they draw.
    await page.waitForTimeout(350);
    await check(name);
  }
  // The list dialog of dead start-up items: long paths stay inside, the list scrolls, the last row shows.
  await tab('settings')(page);
  await page.click('#skinDark');
  await tab('boost')(page);
  await page.evaluate(async (long) => {
    const { su, listBadStartup } = await import('/startup.js');
    su.items = Array.from({ length: 40 }, (_, i) => ({ id: 'HKCU|x' + i, name: 'dead' + i, enabled: true, exists: false,
      command: 'C:\\Program Files\\' + long.replace(/ /g, '') + '\\bin\\' + i + '\\launcher-with-a-very-long-name.exe --background' }));
    listBadStartup();
  }, LONG);
  const dlg = await page.evaluate(() => {
    const list = document.querySelector('#dlgBody .dlg-list');
    const body = document.querySelector('#dlgBody');
    const box = document.querySelector('.dialog').getBoundingClientRect();
    list.scrollTop = list.scrollHeight;
    const last = list.lastElementChild.getBoundingClientRect();
    const lr = list.getBoundingClientRect();
    return { fits: box.bottom <= innerHeight && box.top >= 0, wide: body.scrollWidth > body.clientWidth || list.scrollWidth > list.clientWidth,
      scrolls: list.scrollHeight > list.clientHeight, lastShown: last.bottom <= lr.bottom + 1 && last.top >= lr.top - 1 };
  });
  t.check(dlg.fits, `${width} px: the dialog fits the window`);
  t.check(!dlg.wide, `${width} px: the dialog's paths stay inside it`);
  t.check(dlg.scrolls && dlg.lastShown, `${width} px: the dialog's list scrolls to its last row`);
  await check('已失效 dialog');
  await page.click('#dlgOk');
  // Table cells never wrap; a cut name shows its whole text on hover.
  await tab('apps')(page);
  await page.click('#appsSeg [data-view="installed"]');
  await page.waitForFunction(() => document.querySelectorAll('#swTable tr[data-id]').length === 6);
  const cut = await page.evaluate(() => {
    const wrapped = [];
    for (const td of document.querySelectorAll('#swTable td, #swTable th')) {
      for (const n of td.childNodes) {
        if (n.nodeType !== 3 || !n.textContent.trim()) continue;
        const r = document.createRange();
        r.selectNodeContents(n);
        if (new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size > 1) wrapped.push(n.textContent);
      }
    }
    const name = document.querySelector('#swTable tr[data-id="app0"] .sw-name');
    name.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    return { wrapped, cut: name.scrollWidth > name.clientWidth, title: name.title, text: name.textContent };
  });
  t.eq(cut.wrapped, [], `${width} px: table cells that wrap`);
  t.check(cut.cut && cut.title === cut.text, `${width} px: a long name is cut and shows its whole text on hover (${JSON.stringify(cut)})`);
}

module.exports = {
  tests: [
    ['every page and tool at 1280 × 800', (t) => walk(t, 1280, 800)],
    ['every page and tool at 1024 × 700', (t) => walk(t, 1024, 700)],

    ['the clean review at 1024 × 700: long names stay in their rows, 立即清理 with nothing picked looks disabled', async (t) => {
      const { page } = t;
      const ids = ['a', 'b', 'c', 'd'];
      const events = [{ type: 'mode', mode: 'local' }, ...ids.map((id) => ({ type: 'enum', id, name: id + ' ' + LONG, sizeMB: 898.4, source: 'catalogue', kind: 'dir' })),
        { type: 'done', mode: 'local', entries: ids.map((id) => ({ id, key: id, label: id + ' ' + LONG, kind: 'dir', sizeMB: 898.4,
          hitPaths: ['C:\\Users\\u\\AppData\\Local\\' + LONG.replace(/ /g, '') + '\\' + id], verdict: 'safe', mode: 'local', source: 'catalogue' })) }];
      await page.route('**/api/clean/scan/stream', (r) => r.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'retry: 1\n\n' + events.map((e) => 'data: ' + JSON.stringify(e) + '\n\n').join('') }));
      await page.setViewportSize({ width: 1024, height: 700 });
      await page.click('.tab[data-tab="clean"]');
      await page.click('#caStart');
      await page.waitForFunction(() => !document.querySelector('#caMainBtn').disabled && document.querySelector('#caMainBtn').offsetParent !== null);
      await page.evaluate(() => document.querySelectorAll('.ca-check:checked').forEach((c) => c.click()));
      t.eq(await page.isDisabled('#caMainBtn'), true, '立即清理 with nothing picked');
      for (const p of await page.evaluate(audit, AUDIT_ALLOW)) t.check(false, p);
      if (SHOTS) await page.waitForTimeout(1000).then(() => page.screenshot({ path: path.join(t.outDir, '1024-清理-review.png') }));
    }],

    ['the scan box stops moving once the scan has ended', async (t) => {
      const { page } = t;
      let polls = 0;
      await page.route((u) => u.pathname === '/api/av/scan', (r) => r.fulfill(json({ id: 'scan-1' })));
      await page.route((u) => u.pathname === '/api/av/progress', (r) => {
        polls++;
        const threats = [{ path: 'C:\\Users\\u\\Downloads\\bad.exe', name: 'Test.Bad', level: 'suspicious', score: 40 }];
        return r.fulfill(json(polls < 2 ? { id: 'scan-1', done: false, stage: '快速扫描', scanned: 3, threats: [] }
          : { id: 'scan-1', done: true, stage: '快速扫描', scanned: 9, threats }));
      });
      await page.click('.tab[data-tab="av"]');
      await page.click('#btnGdScan');
      await page.waitForFunction(() => document.querySelector('#gdScanTitle').textContent.includes('已扫描'));
      const moving = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running' &&
        a.effect && a.effect.target && document.querySelector('#gdScanBox').contains(a.effect.target)).length);
      t.check(await moving() > 0, 'the box moves while the scan runs');
      await page.waitForFunction(() => document.querySelector('#gdScanTitle').textContent === '扫描完成');
      // The box stops its animations on a frame after the title: wait for that, however late it comes.
      await page.waitForFunction(() => !document.getAnimations().some((a) => a.playState === 'running' &&
        a.effect && a.effect.target && document.querySelector('#gdScanBox').contains(a.effect.target)), null, { timeout: 20000 }).catch(() => {});
      t.eq(await moving(), 0, 'animations left in the box after 扫描完成');
      t.check(await page.evaluate(() => document.querySelector('#gdScanBox .av-done').getClientRects().length > 0 &&
        !document.querySelector('#gdScanBox .av-spin').getClientRects().length), 'a check in place of the spinner');
    }],

    ['after 立即优化 the ring is drawn from the figures read after the work', async (t) => {
      const { page } = t;
      let trimmed = false, cleaned = false;
      const C = { drive: 'C:', totalGB: 100, usedGB: 85, freeGB: 15, percent: 85 };
      const procs = Array.from({ length: 3 }, (_, i) => ({ pid: 100 + i, name: 'p' + i, memMB: 900, cpuPct: 0, path: '', critical: false,
        reason: '', foreground: false, suspended: false, ioMBs: 0 }));
      const routes = {
        '/api/overview': () => ({ cpuPercent: 10, cpuCores: 4, memTotalMB: 16000, memUsedMB: 8000, memPercent: trimmed ? 40 : 90, disks: [C], topProcs: null }),
        '/api/memory': () => ({ info: { totalMB: 16000, availMB: 1600, usedMB: 14400, percent: trimmed ? 40 : 90 }, procs, compressMB: 0 }),
        '/api/clean/scan': () => [{ key: 'a', label: 'a', level: 'safe', default: true, sizeMB: cleaned ? 600 : 1500 }],
        '/api/clean/run': () => ({ id: 'c1' }),
        '/api/clean/progress': () => { cleaned = true; return { id: 'c1', done: true, index: 1, total: 1, freedMB: 900 }; },
        '/api/memory/trim': () => { trimmed = true; return { freedMB: 800, items: [] }; },
        '/api/av/status': () => ({ engine: 'Qarvel查杀引擎', version: '1.0.0', rules: 20, realtime: true, dbVersion: '20260301' }),
        '/api/guard': () => ({ available: true, realTimeOn: true }),
        '/api/av/db': () => ({ version: '20260301' }),
        '/api/startup': () => [],
      };
      for (const [p, f] of Object.entries(routes)) await page.route((u) => u.pathname === p, (r) => r.fulfill(json(f())));
      await page.reload();
      await page.waitForFunction(() => document.querySelector('#homeWord').textContent === '需优化');
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#oneTapLabel').textContent === '立即优化', null, { timeout: 20000 });
      await page.click('#btnOneTap');
      await page.waitForFunction(() => document.querySelector('#expTitle').textContent === '优化完成', null, { timeout: 20000 });
      // The figures come back from the routes; the ring then follows them.
      await page.waitForFunction(() => document.querySelector('#homeScore').textContent === '85', null, { timeout: 20000 }).catch(() => {});
      const ring = await page.evaluate(() => {
        const text = (sel) => document.querySelector(sel).textContent;
        const fill = document.querySelector('#homeRingFill').style;
        return { score: text('#homeScore'), word: text('#homeWord'), title: text('#homeTitle'), offset: Number(fill.strokeDashoffset),
          full: parseFloat(fill.strokeDasharray) };
      });
      t.eq([ring.score, ring.word, ring.title], ['85', '良好', '还能再快一点'], 'the ring after 优化完成');
      t.check(Math.abs(ring.offset - ring.full * (1 - Number(ring.score) / 100)) < 0.5, 'the arc shows the score it prints');
    }],
  ],
};
