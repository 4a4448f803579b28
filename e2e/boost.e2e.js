'use strict';
// The boost tab and the start-up pages. Figures come from this machine; lists it cannot produce on
// demand (many large processes, missing start-up targets, boot records) are stubbed in the routes'
// formats. One test ends a real child of ours from the page, with the server's fence on.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { openTool, dlgText, waitDialog, record, json, HOSTILE } = require('./pages');

const INFO = { totalMB: 16000, availMB: 6000, usedMB: 10000, percent: 62.5, commitMB: 0, commitUsedMB: 0, admin: false };
const proc = (pid, name, memMB, extra) => ({ pid, name, memMB, cpuPct: 0, path: 'C:\\p\\' + pid + '.exe', critical: false,
  reason: '', foreground: false, suspended: false, ioMBs: 0, ...extra });

// Stubs "/api/memory" (list or figures) with procs; returns the list of queries seen.
async function stubMemory(page, procs) {
  const seen = [];
  await page.route(/\/api\/memory(\?|$)/, (r) => {
    const q = new URL(r.request().url()).search;
    seen.push(q);
    r.fulfill(json({ info: INFO, procs: q.includes('procs=0') ? null : procs, compressMB: 0 }));
  });
  return seen;
}

async function openBoost(page) {
  await page.click('.tab[data-tab="boost"]');
  await page.waitForSelector('#procCards .proc-card, #procCards .muted:not(:empty)');
}

const cardNames = (page) => page.$$eval('#procCards .pc-title', (els) => els.map((e) => e.textContent));
const picked = (page) => page.$$eval('#procCards input:checked', (els) => els.map((e) => Number(e.dataset.pick)));

const STARTUP = [
  { id: 'HKCU|gone1', name: 'gone1', command: 'C:\\gone1.exe', scope: 'HKCU', source: 'HKCU Run', exists: false, enabled: true },
  { id: 'HKLM64|gone"2', name: 'gone"2', command: 'C:\\gone2.exe <b>x</b>', scope: 'HKLM64', source: 'HKLM Run', exists: false, enabled: true },
  { id: 'UserStartup|' + HOSTILE + '.lnk', name: HOSTILE, command: '"C:\\x.exe" ' + HOSTILE, scope: 'UserStartup', source: 'Startup', exists: false, enabled: true },
  { id: 'TaskScheduler|\\T', name: 'T', command: 'C:\\t.exe', scope: 'TaskScheduler', source: '计划任务', exists: false, enabled: true },
  { id: 'HKCU|ok', name: 'ok', command: 'x'.repeat(100), scope: 'HKCU', source: 'HKCU Run', exists: true, enabled: true },
  { id: 'HKCU|off', name: 'off', command: 'C:\\gone.exe', scope: 'HKCU', source: 'HKCU Run', exists: false, enabled: false },
];

let home = '';

module.exports = {
  seed(h) { home = h; },

  tests: [
    ['cards lock critical and own processes, smart pick takes the first 8 large background ones, names stay text', async (t) => {
      const { page } = t;
      const procs = [proc(10, 'VELTRANE-helper', 900), proc(11, 'csrss.exe', 800, { critical: true, reason: '关键系统进程' }),
        proc(12, 'fg.exe', 700, { foreground: true }), proc(13, HOSTILE, 600, { suspended: true })];
      for (let i = 0; i < 9; i++) procs.push(proc(20 + i, 'big' + i, 500 - i));
      procs.push(proc(40, 'small', 99));
      await stubMemory(page, procs);
      await openBoost(page);
      t.eq((await cardNames(page)).slice(0, 4), ['VELTRANE-helper', 'csrss.exe', 'fg.exe', HOSTILE], 'names as text');
      t.eq(await page.$$eval('#page-boost img:not(.proc-icon)', (els) => els.length), 0, 'no elements from data');
      const card = (pid) => `#procCards .proc-card[data-pid="${pid}"]`;
      t.eq(await page.textContent(card(10) + ' .tag'), '本程序', 'own process tag');
      t.eq(await page.isDisabled(card(11) + ' input'), true, 'critical box disabled');
      t.eq(await page.$$eval(card(11) + ' button', (els) => els.length), 0, 'critical has no suspend');
      t.eq(await page.getAttribute(card(11) + ' .tag', 'title'), '关键系统进程', 'reason as tooltip');
      t.eq([await page.textContent(card(13) + ' .tag'), await page.textContent(card(13) + ' button')], ['已挂起', '恢复'], 'suspended row');
      t.eq(await page.textContent('#bfCommit'), '--', 'commit limit 0');
      t.eq(await page.isDisabled('#btnMemKill'), true, 'nothing picked: nothing to end');
      await page.click('#btnSmartPick');
      t.eq(await picked(page), [13, 20, 21, 22, 23, 24, 25, 26], 'first 8 of 100 MB or more, not critical or foreground');
      t.eq(await page.textContent('#memSelHint'), '已选 8 项 · 共 4079 MB', 'hint');
      t.eq(await page.isDisabled('#btnMemKill'), false, 'a pick can be ended');
      // A figures refresh keeps the selection.
      await page.evaluate(async () => (await import('/boost.js')).loadMemoryNumbers());
      t.eq((await picked(page)).length, 8, 'selection survives figures');
      for (const pid of [13, 20, 21, 22, 23, 24, 25, 26]) await page.uncheck(card(pid) + ' input');
      t.eq(await page.isDisabled('#btnMemKill'), true, 'every pick taken back: nothing to end');
    }],

    ['one-tap boost with nothing large trims the first 12 non-critical pids and keeps polling off the tab', async (t) => {
      const { page } = t;
      const procs = [proc(5, 'crit', 50, { critical: true })];
      for (let i = 0; i < 14; i++) procs.push(proc(100 + i, 'p' + i, 90 - i, { foreground: i === 0 }));
      await stubMemory(page, procs);
      const starts = record(page, '/api/memory/trim/start');
      let polls = 0;
      let release;
      const gate = new Promise((r) => { release = r; });
      await page.route('**/api/memory/trim/start', (r) => r.fulfill(json({ id: 'trim-1' })));
      await page.route('**/api/memory/trim/progress*', async (r) => {
        polls++;
        if (polls < 3) return r.fulfill(json({ id: 'trim-1', running: true, done: false, index: 1, total: 12, current: HOSTILE,
          currentPid: 100, freedMB: 1, failed: 0, skipped: 0 }));
        await gate;
        r.fulfill(json({ id: 'trim-1', running: false, done: true, index: 12, total: 12, current: '', currentPid: 0, freedMB: 300,
          failed: 1, skipped: 2, items: [], message: '处理 12 个进程，成功 9 个，累计释放 300 MB', beforeRssMB: 900, afterRssMB: 600 }));
      });
      await openBoost(page);
      await page.click('#btnBoost');
      await page.waitForFunction(() => document.querySelector('#brbLine').textContent.includes('正在整理'));
      t.eq(await page.textContent('#brbLine'), '1/12 · 正在整理 ' + HOSTILE + '（100） · 跳过 0 · 失败 0', 'progress line as text');
      t.eq(await page.textContent('#btnBoost'), '加速中…', 'busy button');
      await page.click('.tab[data-tab="home"]');
      release();
      await page.waitForFunction(() => document.querySelector('#btnBoost').textContent === '一键加速');
      t.eq(starts.map((s) => s.body), [{ pids: procs.slice(1, 13).map((p) => p.pid) }], 'first 12 non-critical pids');
      t.eq(await page.textContent('#brbTitle'), '处理 12 个进程，成功 9 个，累计释放 300 MB', 'done with the message');
      t.eq(await page.textContent('#brbLine'), '进程总占用 900 → 600 MB · 跳过 2 · 失败 1', 'done line');
      t.check((await page.textContent('#bfLast')).startsWith('300 MB · '), 'last boost stored');
      t.check(JSON.parse(await page.evaluate(() => localStorage.getItem('qarvel.boost.last'))).freed === '300 MB', 'record');
    }],

    ['a failing boost start says so and the button comes back', async (t) => {
      const { page } = t;
      await stubMemory(page, [proc(7, 'a', 200)]);
      await page.route('**/api/memory/trim/start', (r) => r.fulfill(json({ error: '<b>坏</b>' }, 400)));
      await openBoost(page);
      await page.click('#btnBoost');
      await waitDialog(page, '加速失败');
      t.eq(await dlgText(page), '<b>坏</b>', 'error as text');
      t.eq(await page.textContent('#btnBoost'), '一键加速', 'button reads 一键加速');
      t.eq(await page.textContent('#brbTitle'), '加速失败', 'run bar');
    }],

    ['the ranking scales CPU by logical processors, shows disk rates, and the explanation is text', async (t) => {
      const { page } = t;
      // An init script runs from the next load on: without the reload the page keeps the host's count.
      await page.addInitScript(() => Object.defineProperty(navigator, 'hardwareConcurrency', { get: () => 8 }));
      await page.reload();
      await page.route(/\/api\/memory(\?|$)/, (r) => r.fulfill(json({ info: INFO, compressMB: 0,
        procs: [proc(1, HOSTILE, 300, { cpuPct: 250, ioMBs: 123.4 }), proc(2, 'b', 200, { cpuPct: 0.8, ioMBs: 0.05, path: '' })] })));
      const asks = record(page, '/api/explain');
      await page.route('**/api/explain*', (r) => r.fulfill(json({ name: HOSTILE, summary: HOSTILE, advice: '<i>关</i>', risk: 'caution', source: 'ai' })));
      await openBoost(page);
      await page.click('[data-boost-sub="subProc"]');
      await page.waitForSelector('#procTable .pr-cpu');
      t.eq(await page.$$eval('#procTable .pr-cpu', (els) => els.map((e) => e.textContent)), ['31.3%', '—'], 'cpu');
      t.eq(await page.$$eval('#procTable .pr-io', (els) => els.map((e) => e.textContent)), ['123 MB/s', '—'], 'io');
      t.eq(await page.textContent('#procTable tr:nth-child(2) .pr-path'), '-', 'empty path');
      await page.click('#procTable button[data-explain="0"]');
      await waitDialog(page, '进程解读：' + HOSTILE);
      t.eq(await dlgText(page), '需留意这是什么：' + HOSTILE + '建议：<i>关</i>来源：豆包大模型 · 300 MB', 'reply as text');
      t.eq(await page.$$eval('#dlgBody img, #dlgBody i', (els) => els.length), 0, 'no elements from the reply');
      const q = new URL(asks[0].url).searchParams;
      t.eq([q.get('name'), q.get('path'), q.get('mem')], [HOSTILE, 'C:\\p\\1.exe', '300'], 'query');
      await page.click('#dlgOk');
      await page.click('#subProc [data-boost-home]');
      t.eq(await page.isVisible('#boostHome'), true, 'back to the main view');
    }],

    ['start-up tables share rows; switching off missing targets goes one at a time and lists the failure', async (t) => {
      const { page } = t;
      let items = STARTUP;
      await page.route('**/api/startup', (r) => r.fulfill(json(items)));
      await page.route('**/api/boot', (r) => r.fulfill(json({ available: true, last: { at: '2026-12-15 08:00', bootSec: 123.4, mainSec: 9.96, postSec: 0 },
        avgSec: 0, count: 1, records: [], note: '<b>n</b>' })));
      const toggles = [];
      let inFlight = 0, most = 0;
      await page.route('**/api/startup/toggle', async (r) => {
        const b = r.request().postDataJSON();
        toggles.push(b);
        inFlight++; most = Math.max(most, inFlight);
        await new Promise((res) => setTimeout(res, 20));
        inFlight--;
        r.fulfill(b.name === 'gone"2' && !b.enabled ? json({ error: '拒绝访问' }, 500) : json({ message: '已禁用开机启动（可随时恢复）' }));
      });
      await openTool(page, 'startup');
      await page.waitForSelector('#startupTable button[data-su-id]');
      t.eq(await page.$$eval('#startupTable tbody tr td:first-child', (els) => els.map((e) => e.textContent)),
        ['已失效', '已失效', '已失效', '已失效', '启用', '已禁用'], 'status tags');
      t.eq(await page.textContent('#startupTable tbody tr:nth-child(5) td.mono'), 'x'.repeat(69) + '…', 'short command');
      t.eq(await page.textContent('#startupTable tbody tr:nth-child(3) b'), HOSTILE, 'name as text');
      t.eq(await page.$$eval('#page-startup img, #subStartup img', (els) => els.length), 0, 'no elements from data');
      t.eq([await page.textContent('#stOn'), await page.textContent('#stOff'), await page.textContent('#stBad'), await page.textContent('#stTask')],
        ['5', '1', '4', '1'], 'stat bar');
      t.eq(await page.$$eval('#suTable tbody tr', (els) => els.length), 6, 'boost table has the same rows');
      await page.click('#startupFixBad');
      await waitDialog(page, '禁用 3 个失效项？');
      await page.click('#dlgOk');
      await waitDialog(page, '处理完成');
      t.eq(await dlgText(page), '已禁用 2 个，失败 1 个。gone"2（拒绝访问）', 'result');
      t.eq(toggles.map((b) => [b.scope, b.name, b.enabled]),
        [['HKCU', 'gone1', false], ['HKLM64', 'gone"2', false], ['UserStartup', HOSTILE + '.lnk', false]], 'keys, no task');
      t.eq(most, 1, 'one request at a time');
      // The quoted id still finds its row: restoring is at once, without a question.
      await page.click('#dlgOk');
      items = STARTUP.map((x) => (x.id === 'HKLM64|gone"2' ? { ...x, enabled: false } : x));
      await page.click('#startupReload');
      await page.waitForSelector('#startupTable tbody tr:nth-child(2) button:text("恢复")');
      toggles.length = 0;
      await page.click('#startupTable tbody tr:nth-child(2) button');
      await waitDialog(page, '已恢复开机启动');
      t.eq(toggles, [{ scope: 'HKLM64', name: 'gone"2', enabled: true }], 'restore request');
      // Boot line of the boost tab.
      await page.click('#dlgOk');
      await page.click('.tab[data-tab="boost"]');
      await page.waitForFunction(() => document.querySelector('#bootLine').textContent.includes('最近一次'));
      t.eq(await page.textContent('#bootLine'), '开机耗时 最近一次 123 秒 到桌面 10 秒 2026-12-15 08:00 系统事件日志记录', 'boot line');
      const secs = await page.evaluate(async () => {
        const { fmtSec } = await import('/startup.js');
        return [fmtSec(123.4), fmtSec(9.96), fmtSec(0), fmtSec(NaN), fmtSec(2.5)];
      });
      t.eq(secs, ['123', '10', '--', '--', '2.5'], 'fmtSec');
    }],

    ['only tasks among the missing targets: nothing is sent; switching off asks first', async (t) => {
      const { page } = t;
      await page.route('**/api/startup', (r) => r.fulfill(json([STARTUP[3], STARTUP[4]])));
      const toggles = record(page, '/api/startup/toggle');
      await page.route('**/api/startup/toggle', (r) => r.fulfill(json({ message: '已禁用开机启动（可随时恢复）' })));
      await openTool(page, 'startup');
      await page.waitForSelector('#startupTable button[data-su-id]');
      await page.click('#startupFixBad');
      await waitDialog(page, '只剩计划任务失效项');
      await page.click('#dlgOk');
      await page.click('#startupListBad');
      await waitDialog(page, '已失效的启动项');
      t.check((await dlgText(page)).startsWith('T — C:\\t.exe'), 'listed with its command');
      await page.click('#dlgOk');
      await page.click('#startupTable tbody tr:nth-child(1) button');
      await waitDialog(page, '禁用这个开机启动？');
      t.check((await dlgText(page)).includes('计划任务会被置为禁用状态，本页随时能一键恢复。'), 'task hint');
      t.eq(toggles.length, 0, 'nothing sent before OK');
      await page.click('#dlgOk');
      await waitDialog(page, '已禁用开机启动');
      t.eq(toggles.map((x) => x.body), [{ scope: 'TaskScheduler', name: '\\T', enabled: false }], 'one request');
    }],

    ['a real child of 300 MB is listed and ending it from the page removes its card', async (t) => {
      const { page } = t;
      const child = spawn('python3', ['-c', 'import time; b = b"x" * (300 << 20); print("ready", flush=True); time.sleep(100000)'],
        { stdio: ['ignore', 'pipe', 'ignore'] });
      const gone = new Promise((res) => child.once('exit', res));
      let killing = false;
      try {
        await new Promise((res) => child.stdout.once('data', res));
        // The list ranks the whole machine, where builds and other suites may hold more than 25 larger
        // processes: ask for the most the route gives, so the child's rank does not decide the test.
        // SIGKILL returns before the process is gone, and on a busy machine its exit can take longer
        // than the page takes to ask again: the list read after the kill waits until it has ended.
        await page.route(/\/api\/memory\?n=25$/, async (r) => {
          if (killing) await gone;
          await r.continue({ url: r.request().url().replace(/n=25$/, 'n=100') });
        });
        await page.click('.tab[data-tab="boost"]');
        const card = `#procCards .proc-card[data-pid="${child.pid}"]`;
        await page.waitForSelector(card);
        t.check(!(await page.textContent('#bfUsed')).startsWith('--'), 'figures from this machine');
        await page.check(card + ' input');
        await page.click('#btnMemKill');
        await waitDialog(page, '确认结束进程');
        killing = true;
        await page.click('#dlgOk');
        await page.waitForSelector('#memResult:not(.hidden)');
        t.check((await page.textContent('#memResultLog')).includes('(' + child.pid + ') — 已结束'), 'result card');
        await page.waitForSelector(card, { state: 'detached' });
        t.eq(await page.textContent('#memSelHint'), '已选 0 项 · 共 0 MB', 'selection cleared');
      } finally {
        child.kill('SIGKILL');
      }
    }],

    ['a damaged start-up backup: the notice above the list, the readable records switched back on, the rest named', async (t) => {
      const { page } = t;
      const file = path.join(home, 'startup-backup.json');
      fs.writeFileSync(file, '[{"scope":"HKCU","name":"Kept","command":"C:\\\\k.exe","filePath":"","disabledAt":""},\n' +
        ' {"scope":"HKCU","name":"Cut' + HOSTILE + '","command":"C:\\\\c.e');
      const kept = () => fs.readdirSync(home).filter((f) => f.startsWith('startup-backup.json.damaged-'));
      try {
        await openTool(page, 'startup');
        const note = page.locator('.damaged-note:has(+ #startupTable)');
        await note.waitFor();
        t.check(await note.isVisible(), 'the notice shows');
        const text = await note.textContent();
        t.check(text.includes(kept()[0]), 'it names the kept copy');
        t.check(text.endsWith('读不出、只在副本里的 1 条：Cut' + HOSTILE + '。'), 'it names the record only the copy holds: ' + text);
        t.eq(await page.locator('.damaged-note img').count(), 0, 'the name is text');
        const row = page.locator('#startupTable tbody tr', { hasText: 'Kept' });
        await row.locator('button', { hasText: '恢复' }).click();
        await page.waitForFunction(() => !/Kept/.test([...document.querySelectorAll('#startupTable tbody tr')]
          .filter((r) => r.textContent.includes('恢复')).map((r) => r.textContent).join('')));
        t.check(!JSON.parse(fs.readFileSync(file, 'utf8')).some((b) => b.name === 'Kept'), 'its record is used up');
      } finally {
        for (const f of kept()) fs.rmSync(path.join(home, f));
        fs.rmSync(file, { force: true });
      }
    }],
  ],
};
