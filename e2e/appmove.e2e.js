'use strict';
// The app-mover page against the real binary on a fake machine with C: and D:: the drive selector,
// the target preview, sizes, the pre-flight dialogs, a real move with its progress and the undo.
const fs = require('node:fs');
const path = require('node:path');
const { clockPoll, userEnv, openTool, dlgText, waitDialog, record, pauseClock, json } = require('./pages');

let machine = '';
const host = (win) => path.join(machine, win[0].toLowerCase(), ...win.slice(3).split('\\'));
const PF = 'C:\\Program Files';
const APP = PF + '\\R&D Tool';

function put(win, data) {
  const p = host(win);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, data);
}

const candidate = (name, sizeMB, extra) => ({ name, path: PF + '\\' + name, drive: 'C:', sizeMB, running: false, canMove: true,
  why: '', mainExe: '', version: '', publisher: '', vendor: '其他厂商', ...extra });

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const U = 'C:\\Users\\u';
    const e = userEnv(U);
    fs.mkdirSync(host(U + '\\AppData\\Local\\Temp'), { recursive: true });
    fs.mkdirSync(host('D:\\x'), { recursive: true });
    put(APP + '\\tool.exe', 'MZ-tool');
    put(APP + '\\data\\a.bin', Buffer.alloc(300000, 1));
    const G = 1 << 30;
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c', 'D:\\': 'd' },
      drives: [{ letter: 'C', type: 'fixed', totalBytes: 100 * G, freeBytes: 10 * G },
        { letter: 'D', type: 'fixed', totalBytes: 500 * G, freeBytes: 200 * G }],
      env: e, userName: 'u', computerName: 'E2EPC' }));
    env.VELTRANE_MACHINE = machine;
    const reg = path.join(machine, 'state', 'registry');
    fs.mkdirSync(reg, { recursive: true });
    const root = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
    fs.writeFileSync(path.join(reg, 'HKLM.reg'), 'Windows Registry Editor Version 5.00\r\n\r\n' +
      `[${root}\\RD]\r\n"DisplayName"="R&D Tool"\r\n"InstallLocation"="C:\\\\Program Files\\\\R&D Tool"\r\n` +
      '"Publisher"="Tencent"\r\n"DisplayVersion"="2.1"\r\n"EstimatedSize"=dword:00000200\r\n\r\n');
  },

  tests: [
    ['only C: disables the selector, the preview asks for a target and 搬走 refuses', async (t) => {
      const { page } = t;
      await page.route('**/api/appmove/drives', (r) => r.fulfill(json([{ drive: 'C:', freeMB: 2048, totalMB: 9000 }])));
      const checks = record(page, '/api/appmove/check');
      await openTool(page, 'appmove');
      await page.waitForSelector('#amList .am-row');
      t.eq(await page.$eval('#amTarget', (s) => [s.disabled, s.textContent]), [true, '没有其他磁盘'], 'selector');
      t.eq(await page.textContent('#amList .am-row .muted + .muted'), '先选目标盘和搬家目录', 'preview');
      t.eq(await page.textContent('#amFree'), '--', 'free figure');
      await page.click('#amList [data-am]');
      await waitDialog(page, '没有目标位置');
      t.eq(await dlgText(page), '先选好目标盘，并填一个搬家目录名再搬。', 'dialog');
      t.eq(checks.length, 0, 'nothing posted');
    }],

    ['the root name keeps one folder name and sizes read as GB or whole MB', async (t) => {
      const { page } = t;
      await page.route('**/api/appmove/list', (r) => r.fulfill(json([candidate('Big', 1536), candidate('Small', 300.4),
        candidate('Held', 10, { canMove: false, why: '正在运行：<b>h.exe</b>' })])));
      await openTool(page, 'appmove');
      await page.waitForSelector('#amList .am-row');
      t.eq(await page.$$eval('.am-size', (s) => s.map((e) => e.textContent)), ['1.5 GB', '300 MB', '10 MB'], 'sizes');
      t.eq(await page.textContent('#amCan'), '2', 'movable');
      t.eq(await page.textContent('#amTotal'), '1.8', 'estimate');
      t.eq(await page.textContent('#amFree'), '200.0', 'free on D:');
      t.eq(await page.textContent('#amTarget option'), 'D: 剩余 200.0 GB', 'drive option');
      t.eq(await page.textContent('.am-row .small'), '正在运行：<b>h.exe</b>', 'why shown as text');
      await page.fill('#amRoot', '..\\x\\y');
      t.eq(await page.textContent('.am-dst'), '目标 D:\\..xy\\其他厂商\\Big', 'sanitised root');
      await page.fill('#amRoot', ' \\/:*?"<>| ');
      t.eq(await page.textContent('.am-row .muted + .muted'), '先选目标盘和搬家目录', 'nothing left');
    }],

    ['measured sizes fill in after the list, and the polls stop once none is pending', async (t) => {
      const { page } = t;
      await page.clock.install({ time: new Date('2026-01-01T00:00:00') });
      await page.route('**/api/appmove/list', (r) => r.fulfill(json([candidate('Big', 0), candidate('Small', 300)])));
      const big = { path: PF + '\\Big', sizeMB: 2048, files: 9 };
      const replies = [{ sizes: [big], pending: 1 }, { sizes: [big, { path: PF + '\\Small', sizeMB: 512, files: 3 }], pending: 0 }];
      const asked = record(page, '/api/appmove/sizes');
      await page.route('**/api/appmove/sizes', (r) => r.fulfill(json(replies[Math.min(asked.length - 1, 1)])));
      await page.reload();
      await pauseClock(page);
      await openTool(page, 'appmove');
      const sizes = () => page.$$eval('.am-size', (s) => s.map((e) => e.textContent));
      await page.waitForFunction(() => document.querySelector('.am-size')?.textContent === '2.0 GB');
      t.eq(await sizes(), ['2.0 GB', '300 MB'], 'one measured, one still the entry\'s figure');
      t.eq(await page.textContent('#amTotal'), '2.3', 'estimate with the measured size');
      await clockPoll(page, '/api/appmove/sizes', 1000);
      await page.waitForFunction(() => document.querySelectorAll('.am-size')[1].textContent === '512 MB');
      t.eq(await sizes(), ['2.0 GB', '512 MB'], 'both measured');
      t.eq(await page.textContent('#amTotal'), '2.5', 'estimate');
      await page.clock.runFor(5000);
      t.eq(asked.length, 2, 'no poll once none is pending');
    }],

    ['progress shows the copy figures, then 96 % past the copy', async (t) => {
      const { page } = t;
      await page.clock.install({ time: new Date('2026-01-01T00:00:00') });
      const replies = [
        { phase: 'copy', totalMB: 480, copiedMB: 120.4, percent: 25.1, done: false },
        { phase: 'link', totalMB: 480, copiedMB: 0, percent: 0, done: false },
      ];
      let n = 0;
      await page.route('**/api/appmove/run', (r) => r.fulfill(json({ id: '7', name: 'Big', dst: 'D:\\AppMove\\x\\Big' })));
      await page.route('**/api/appmove/progress', (r) => r.fulfill(json({ id: '7', name: 'Big', ...replies[Math.min(n++, 1)] })));
      await page.reload();
      await openTool(page, 'appmove');
      await pauseClock(page);
      await page.evaluate(async () => (await import('/appmove.js')).amRun('C:\\Program Files\\Big', 'D:\\AppMove'));
      t.eq(await page.textContent('#amHead'), 'Big → D:\\AppMove\\x\\Big', 'status line');
      t.check(!(await page.isHidden('#amProgress')), 'progress shown');
      await page.clock.runFor(900);
      await page.waitForFunction(() => document.querySelector('#amProg').textContent !== '正在复制…');
      t.eq(await page.textContent('#amProg'), '正在复制 120 / 480 MB（25%）', 'copy text');
      t.eq(await page.$eval('#amBar', (b) => b.style.width), '25.1%', 'bar');
      await page.clock.runFor(900);
      await page.waitForFunction(() => document.querySelector('#amProg').textContent === '正在建链接…');
      t.eq(await page.$eval('#amBar', (b) => b.style.width), '96%', 'bar past the copy');
    }],

    ['a real move ends in 搬好了 and the undo puts the program back', async (t) => {
      const { page } = t;
      await openTool(page, 'appmove');
      await page.waitForSelector('#amList [data-am]');
      t.eq(await page.textContent('.am-dst'), '目标 D:\\AppMove\\腾讯\\R&D Tool', 'preview');
      await page.click('#amList [data-am]');
      await waitDialog(page, '搬到别的盘');
      t.check((await dlgText(page)).includes('从 ' + APP + ' → D:\\AppMove\\腾讯\\R&D Tool'), 'confirmation: ' + await dlgText(page));
      await page.click('#dlgOk');
      await waitDialog(page, '搬好了');
      t.check((await dlgText(page)).startsWith('R&D Tool 已搬到 D:\\AppMove\\腾讯\\R&D Tool，原位置现在是链接目录。'), 'done dialog');
      t.check(fs.lstatSync(host(APP)).isSymbolicLink(), 'old path is a link');
      t.eq(fs.readFileSync(host(APP + '\\tool.exe'), 'utf8'), 'MZ-tool', 'opens the copy');
      t.eq(fs.statSync(host('D:\\AppMove\\腾讯\\R&D Tool\\data\\a.bin')).size, 300000, 'copy holds the bytes');
      t.eq(await page.textContent('#amHead'), 'R&D Tool 已搬到 D:\\AppMove\\腾讯\\R&D Tool', 'status line');
      await page.click('#dlgOk');
      const lists = record(page, '/api/appmove/list');
      await page.click('#btnAmUndo');
      await waitDialog(page, '搬回上次');
      await page.click('#dlgOk');
      await waitDialog(page, '已搬回');
      t.eq(await dlgText(page), 'R&D Tool 已搬回 ' + APP, 'undo message');
      await page.waitForFunction(() => document.querySelector('#amList [data-am]'));
      t.check(lists.length >= 1, 'the page reloads');
      t.check(fs.lstatSync(host(APP)).isDirectory(), 'a real folder again');
      t.eq(fs.statSync(host(APP + '\\data\\a.bin')).size, 300000, 'program whole at C:');
      t.check(!fs.existsSync(host('D:\\AppMove\\腾讯\\R&D Tool')), 'copy on D: gone');
      const p = await page.evaluate(async () => (await fetch('/api/appmove/progress')).status);
      t.eq(p, 404, 'no record after the undo');
    }],
  ],
};
