'use strict';
// The pop-up blocker and the permission radar. The harness runs without a display, so the server's
// desktop is empty: lists with windows are stubbed in the routes' formats, while the switch, the
// refused close of a window no scan found and the empty radar come from the real server.
const { openTool, dlgText, waitDialog, record, json, HOSTILE } = require('./pages');

const ITEMS = [
  { hwnd: 4097, title: HOSTILE, process: 'ad.exe', path: 'C:\\Temp\\ad.exe', class: 'Chrome_WidgetWin_1', width: 400, height: 300,
    score: 95, reasons: ['标题含「红包」', '无标题栏的浮层窗口'], foreground: true },
  { hwnd: 4098, title: '', process: 'news.exe', path: '', class: 'X', width: 800, height: 600, score: 55,
    reasons: ['标题含「推广」'], foreground: false },
  { hwnd: 4099, title: '今日特价', process: 'shop.exe', path: 'C:\\shop.exe', class: 'X', width: 600, height: 400, score: 55,
    reasons: ['标题含「特惠」'], foreground: false },
];
const REPORT = {
  startupOn: 2, startupDead: 1, popupCount: 1, high: 2, scannedAt: '2026-12-16 03:00:00',
  items: [
    { category: 'startup', title: HOSTILE, detail: 'C:\\Temp\\run.exe powershell', risk: 100, riskText: '高',
      reasons: ['开机自动启动', '启动命令指向的程序已不存在', HOSTILE], scope: 'HKCU', name: 'Bad' },
    { category: 'popup', title: '<b>红包</b>', detail: 'C:\\ad.exe', risk: 60, riskText: '中', reasons: ['标题含「红包」'],
      hwnd: 4242, process: 'ad.exe' },
    { category: 'startup', title: 'ok', detail: 'C:\\ok.exe', risk: 10, riskText: '低', reasons: ['开机自动启动'], scope: 'HKCU', name: 'ok' },
  ],
};
const rowTexts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const noElementsFromData = (page, box) => page.$$eval(box + ' img, ' + box + ' .rd-title b, ' + box + ' .pp-title b', (els) => els.length);

module.exports = {
  tests: [
    ['the pop-up page scans once, shows window texts as text, and keeps the switch in the server', async (t) => {
      const { page } = t;
      const scans = record(page, '/api/popups/scan');
      await page.route('**/api/popups/scan', (r) => r.fulfill(json({ items: ITEMS, count: ITEMS.length })));
      await openTool(page, 'popups');
      await page.waitForSelector('#ppList .pp-row');
      t.eq(await page.textContent('#ppStatus'), '扫到 3 个可疑窗口', 'status');
      t.eq(await page.textContent('#ppHint'), '按可疑分从高到低，勾上的会被关掉', 'hint');
      t.eq(await rowTexts(page, '#ppList .pp-title'), [HOSTILE, '（无标题窗口）', '今日特价'], 'titles as text');
      t.eq(await rowTexts(page, '#ppList .pp-fg'), ['· 当前在前台'], 'foreground mark');
      t.eq(await rowTexts(page, '#ppList .pp-row:first-child .muted'),
        ['ad.exe · C:\\Temp\\ad.exe', '400×300 · 标题含「红包」、无标题栏的浮层窗口'], 'first row');
      t.eq(await rowTexts(page, '#ppList .pp-row:nth-child(2) .muted'), ['news.exe', '800×600 · 标题含「推广」'], 'row without a path');
      t.eq(await rowTexts(page, '#ppList .pp-score.hot'), ['95 分'], 'amber from 80');
      t.eq(await noElementsFromData(page, '#ppList'), 0, 'no elements from data');

      t.eq(await page.getAttribute('#ppAuto', 'aria-checked'), 'false', 'switch as stored');
      const autos = record(page, '/api/popups/auto');
      const posted = page.waitForResponse((r) => r.url().endsWith('/api/popups/auto') && r.request().method() === 'POST');
      await page.click('#ppAuto');
      await posted;
      t.eq(await page.getAttribute('#ppAuto', 'aria-checked'), 'true', 'switch on');
      t.eq(autos.map((a) => a.body), [{ auto: true }], 'switch posted');
      t.eq(await page.evaluate(() => fetch('/api/popups/auto').then((r) => r.json())), { auto: true }, 'stored by the server');

      await page.click('#page-popups [data-back]');
      await openTool(page, 'popups');
      await page.waitForSelector('#ppList .pp-row');
      t.eq(scans.length, 1, 'a later visit keeps the list');
    }],

    ['closing: a window the server never listed is not closed, ticked ones go from the list', async (t) => {
      const { page } = t;
      await page.route('**/api/popups/scan', (r) => r.fulfill(json({ items: ITEMS, count: ITEMS.length })));
      await openTool(page, 'popups');
      await page.waitForSelector('#ppList .pp-row');
      // The real server: handle 4098 was no candidate of its own scan.
      await page.click('#ppList .pp-row:nth-child(2) button');
      await waitDialog(page, '没关掉');
      t.eq(await dlgText(page), '窗口没响应关闭消息，可能它自己要弹广告、也可能是已经自己消失了。过一会儿重新扫一遍。', 'message');
      await page.click('#dlgOk');

      const closes = record(page, '/api/popups/close');
      await page.click('#ppCloseSel');
      t.eq(closes.length, 0, 'nothing ticked, nothing sent');
      await page.route('**/api/popups/close', (r) => r.fulfill(json({ closed: 1 })));
      await page.check('#ppList .pp-row:nth-child(1) input');
      await page.check('#ppList .pp-row:nth-child(3) input');
      await page.click('#ppCloseSel');
      await page.waitForFunction(() => document.querySelectorAll('#ppList .pp-row').length === 1);
      t.eq(closes.map((c) => c.body), [{ hwnds: [4097, 4099] }], 'ticked handles');
      t.eq(await page.textContent('#ppStatus'), '关掉了 1 个窗口', 'status counts what closed');
      t.eq(await rowTexts(page, '#ppList .pp-title'), ['（无标题窗口）'], 'every sent row removed');
    }],

    ['an empty scan and a failed one say so', async (t) => {
      const { page } = t;
      await openTool(page, 'popups');
      await page.waitForFunction(() => document.querySelector('#ppStatus').textContent === '没扫到可疑弹窗');
      t.eq(await page.textContent('#ppHint'), '这一轮没发现推广窗口', 'hint');
      t.eq(await page.textContent('#ppList'), '这轮没扫到疑似推广窗口。有广告弹出来时再扫，命中率更高。', 'empty list');
      t.eq(await page.textContent('#ppScan'), '扫一遍', 'button back');
      await page.route('**/api/popups/scan', (r) => r.abort());
      await page.click('#ppScan');
      await page.waitForSelector('#ppList .err');
      t.eq(await page.textContent('#ppList'), '扫描失败，稍后再试。', 'failure');
    }],

    ['the radar ranks rows as text, closes through the server and disables through start-up', async (t) => {
      const { page } = t;
      const scans = record(page, '/api/radar');
      await page.route('**/api/radar', (r) => r.fulfill(json(REPORT)));
      await openTool(page, 'radar');
      await page.waitForSelector('#rdList .rd-row');
      t.eq(await page.textContent('#rdStatus'), '开机自启 2 项 · 失效 1 项 · 疑似弹窗 1 个 · 2026-12-16 03:00:00', 'status');
      t.eq(await rowTexts(page, '.rd-figs b'), ['2', '1', '1', '2'], 'figures');
      t.eq(await page.$$eval('#rdList .rd-row', (els) => els.map((e) => e.className)), ['rd-row high', 'rd-row mid', 'rd-row low'], 'classes');
      t.eq(await rowTexts(page, '#rdList .rd-cat'), ['启动', '弹窗', '启动'], 'categories');
      t.eq(await rowTexts(page, '#rdList .rd-title'), [HOSTILE, '<b>红包</b>', 'ok'], 'titles as text');
      t.eq(await page.getAttribute('#rdList .rd-row:first-child .rd-title', 'title'), HOSTILE, 'tooltip');
      t.eq(await rowTexts(page, '#rdList .rd-risk'), ['高 100', '中 60', '低 10'], 'risk chips');
      t.eq(await rowTexts(page, '#rdList .rd-row:first-child .rd-reason'), ['开机自动启动', '启动命令指向的程序已不存在', HOSTILE], 'reasons');
      t.eq(await rowTexts(page, '#rdList button'), ['禁用', '关掉', '禁用'], 'actions');
      t.eq(await noElementsFromData(page, '#rdList'), 0, 'no elements from data');

      // The real server refuses a handle that its own scans never listed.
      await page.click('#rdList .rd-row:nth-child(2) button');
      await waitDialog(page, '关掉这个弹窗？');
      t.eq(await dlgText(page), '只发送窗口关闭消息，等于替它点右上角 ×，不会杀进程。', 'close question');
      const closes = record(page, '/api/popups/close');
      await page.click('#dlgOk');
      await waitDialog(page, '没关掉');
      t.eq(await dlgText(page), '窗口没关掉，可能已经自己消失或不允许关闭', 'not closed');
      t.eq(closes.map((c) => c.body), [{ hwnds: [4242] }], 'one handle');
      await page.click('#dlgOk');

      const toggles = record(page, '/api/startup/toggle');
      await page.route('**/api/startup/toggle', (r) => r.fulfill(json({ message: '已禁用开机启动（可随时恢复）' })));
      await page.click('#rdList .rd-row:first-child button');
      await waitDialog(page, '禁用这个开机启动？');
      t.check((await dlgText(page)).startsWith(HOSTILE + ' 以后不会随开机自动跑'), 'name as text');
      const again = page.waitForRequest((r) => r.url().endsWith('/api/radar'));
      await page.click('#dlgOk');
      await waitDialog(page, '已禁用开机启动');
      t.check((await dlgText(page)).startsWith('已禁用开机启动（可随时恢复）'), 'reply message');
      t.eq(toggles.map((c) => c.body), [{ scope: 'HKCU', name: 'Bad', enabled: false }], 'toggle body');
      await again;
      t.eq(scans.length, 2, 'scanned again after disabling');
    }],

    ['an empty radar from the server, and a failed one', async (t) => {
      const { page } = t;
      await openTool(page, 'radar');
      await page.waitForSelector('#rdList .empty-state');
      t.eq(await page.textContent('#rdList'), '没有发现需要处理的启动项或推广弹窗。', 'empty');
      t.eq(await rowTexts(page, '.rd-figs b'), ['0', '0', '0', '0'], 'figures');
      await page.route('**/api/radar', (r) => r.fulfill(json({ error: '<i>坏</i>' }, 500)));
      await page.click('#rdScan');
      await page.waitForSelector('#rdList .err');
      t.eq(await page.textContent('#rdList'), '<i>坏</i>', 'error as text');
    }],
  ],
};
