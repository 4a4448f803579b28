'use strict';
// The software page against the real binary on a fake machine: the installed list over seeded uninstall
// keys (filters, summary, hostile registry text), the detail and uninstall dialogs, leftovers from a seeded
// watch file, the upgrade dots and the row's update button driven by a fake winget.exe.
const fs = require('node:fs');
const path = require('node:path');
const { userEnv, dlgText, waitDialog, record } = require('./pages');

const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

let machine = '';
const host = (win) => path.join(machine, win[0].toLowerCase(), ...win.slice(3).split('\\'));
const SID = 'S-1-5-21-1000-1000-1000-1001';
const HOSTILE_ID = 'HKLM64|x"|\'<';
const HOSTILE_NAME = '<img src=x onerror=alert(1)>';

function put(win, data, mode) {
  const p = host(win);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, data, mode ? { mode } : undefined);
}

const regFile = (root, keys) => 'Windows Registry Editor Version 5.00\r\n\r\n' + keys.map(([sub, vals]) =>
  `[${root}\\${sub}]\r\n` + Object.entries(vals).map(([k, v]) => `"${k}"=` +
    (typeof v === 'number' ? 'dword:' + v.toString(16).padStart(8, '0') : `"${v.replace(/\\/g, '\\\\')}"`)).join('\r\n') +
  '\r\n\r\n').join('');

const UN = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';

async function openInstalled(page) {
  await page.click('.tab[data-tab="apps"]');
  await page.click('#appsSeg [data-view="installed"]');
  await page.waitForSelector('#swTable tr[data-id]');
}

const summary = (page) => page.textContent('#swSummary');
const rowOf = (page, name) => page.locator('#swTable tr[data-id]', { hasText: name });
const chipCounts = (page) => page.$$eval('#swFilters .sw-count', (s) => s.map((e) => e.textContent));

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const U = 'C:\\Users\\u';
    const e = userEnv(U);
    fs.mkdirSync(host(U + '\\AppData\\Local\\Temp'), { recursive: true });
    fs.mkdirSync(host('D:\\x'), { recursive: true });
    put('C:\\Program Files\\Editor\\editor.exe', 'MZ-editor');
    put('C:\\Tools\\un.exe', '#!/bin/sh\nexit 0\n', 0o755);
    const pad = (cells) => cells.map((c, i) => c.padEnd([16, 22, 10, 10, 8][i])).join('').trimEnd();
    const table = [pad(['Name', 'Id', 'Version', 'Available', 'Source']), '-'.repeat(66),
      pad(['Python 3.12', 'Python.Python.3.12', '3.12.1', '3.12.4', 'winget']),
      pad(['Editor', 'Vendor.Editor', '1.0', '1.1', 'winget']),
      pad(['Notes', 'Vendor.Notes', '2.0', '2.1', 'winget']), '3 upgrades available.'].join('\\r\\n') + '\\r\\n';
    put('C:\\Tools\\winget.exe', '#!/bin/sh\ncase "$1" in\n' +
      `upgrade) [ "$2" = --id ] && { printf '安装失败：<坏了>\\r\\n'; exit 1; }; printf '${table}'; exit 0;;\n` +
      '*) printf \'安装失败：<坏了>\\r\\n\'; exit 1;;\nesac\n', 0o755);
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c', 'D:\\': 'd' },
      drives: [{ letter: 'C', type: 'fixed' }, { letter: 'D', type: 'fixed' }],
      env: e, userName: 'u', userSid: SID, computerName: 'E2EPC', searchPath: ['C:\\Tools'] }));
    env.VELTRANE_MACHINE = machine;
    const reg = path.join(machine, 'state', 'registry');
    fs.mkdirSync(reg, { recursive: true });
    fs.writeFileSync(path.join(reg, 'HKLM.reg'), regFile('HKEY_LOCAL_MACHINE\\' + UN, [
      ['VC', { DisplayName: 'Microsoft Visual C++ 2015-2022 Redistributable (x64)', Publisher: 'Microsoft Corporation',
        DisplayVersion: '14.38', EstimatedSize: 20480, UninstallString: 'C:\\Tools\\un.exe' }],
      ['Editor', { DisplayName: 'Editor', Publisher: 'Vendor', DisplayVersion: '1.0', EstimatedSize: 10240,
        InstallLocation: 'C:\\Program Files\\Editor', UninstallString: 'C:\\Tools\\un.exe' }],
      ['x"|\'<', { DisplayName: HOSTILE_NAME, Publisher: '"|\'<', DisplayVersion: '9', UninstallString: 'C:\\Tools\\missing.exe' }],
      ['Py', { DisplayName: 'Python 3.12 (64-bit)', Publisher: 'Python Software Foundation', DisplayVersion: '3.12.1',
        EstimatedSize: 1024, UninstallString: 'C:\\Tools\\un.exe' }],
    ]));
    fs.writeFileSync(path.join(reg, 'HKU.' + SID + '.reg'), regFile('HKEY_USERS\\' + SID + '\\' + UN, [
      ['PeaZip', { DisplayName: 'PeaZip', Publisher: 'Giorgio', DisplayVersion: '9.6', UninstallString: 'C:\\Tools\\un.exe' }],
      ['Notes', { DisplayName: 'Notes (User)', Publisher: 'Vendor', DisplayVersion: '2.0' }],
    ]));
  },

  tests: [
    ['the list over the fixture: system rows, filters, summary cases, sizes and hostile text', async (t) => {
      const { page } = t;
      await page.route('**/api/store/upgrades', (r) => r.fulfill(json({ available: true, items: [] })));
      await openInstalled(page);
      t.eq(await chipCounts(page), ['6', '0', '2', '1'], 'chip counts');
      const vc = rowOf(page, 'Microsoft Visual C++ 2015-2022 Redistributable (x64)');
      t.eq(await vc.locator('.sw-ops').textContent(), '系统组件', 'system row has no uninstall');
      t.eq(await summary(page), '共 6 个软件，合计 31 MB（按占用从大到小）', 'all, no search');
      const hostile = rowOf(page, HOSTILE_NAME);
      t.eq(await hostile.getAttribute('data-id'), HOSTILE_ID, 'id kept whole in the attribute');
      t.eq(await page.$$eval('#swTable tbody img:not([loading])', (x) => x.length), 0, 'no element from the name');
      t.eq(await hostile.locator('td').nth(2).textContent(), '--', '0 MB shows --');

      await page.fill('#swSearch', 'zip');
      t.eq(await summary(page), '匹配 1 个（共 6 个）', 'search in all');
      await page.click('#swFilters [data-filter="user"]');
      t.eq(await summary(page), '当前用户里匹配 1 个（本类共 2 个）', 'search in user, every shown row 0 MB');
      await page.fill('#swSearch', 'nothing-like-it');
      t.eq(await page.textContent('#swTable tbody'), '没有匹配的软件', 'no match');
      await page.fill('#swSearch', '');
      t.eq(await summary(page), '当前用户 2 个', 'user, no search, no size note');
      await page.click('#swFilters [data-filter="updates"]');
      t.eq(await summary(page), '可更新 0 个，点「更新」直接静默升级', 'updates');
      t.eq(await page.textContent('#swTable tbody'), '当前没有可更新的软件', 'empty updates');
      await page.click('#swFilters [data-filter="system"]');
      t.eq(await summary(page), '系统组件 1 个，合计 20 MB（按占用从大到小）', 'system');

      await page.click('#swFilters [data-filter="all"]');
      await rowOf(page, HOSTILE_NAME).locator('b').click();
      await waitDialog(page, '软件详情');
      t.check((await dlgText(page)).includes(HOSTILE_NAME), 'detail shows the name as text');
      t.check((await dlgText(page)).includes('没找到可执行文件'), 'no main exe');
      t.check((await dlgText(page)).includes('占用0 MB'), '0 MB in the detail');
      t.check(await page.isDisabled('#dlgBody [data-open="run"]'), 'start disabled');
    }],

    ['icons fall back to the letter; 打开文件夹 reaches the opener', async (t) => {
      const { page } = t;
      await page.route('**/api/software/icon?**', (r) => r.fulfill({ status: 404, body: 'no icon' }));
      await openInstalled(page);
      const editor = rowOf(page, 'Editor');
      await editor.locator('.sw-logo').waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll('#swTable tr[data-id]')]
        .some((r) => r.textContent.includes('Vendor') && !r.querySelector('img')));
      t.eq(await editor.locator('.sw-logo').textContent(), 'E', 'letter stays');
      const opens = record(page, '/api/software/open');
      await editor.locator('b').click();
      await waitDialog(page, '软件详情');
      t.check((await dlgText(page)).includes('C:\\Program Files\\Editor'), 'install dir');
      await page.click('#dlgBody [data-open="folder"]');
      await page.waitForFunction(() => document.querySelector('#dlgMask').classList.contains('hidden'));
      t.eq(opens.map((o) => o.body), [{ id: 'HKLM64|Editor', target: 'folder' }], 'posted');
      const log = path.join(path.dirname(machine), 'opened');
      const opened = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []);
      for (let i = 0; i < 100 && !opened().length; i++) await new Promise((r) => setTimeout(r, 50));
      t.eq(opened(), [host('C:\\Program Files\\Editor')], 'the opener got the folder');
    }],

    ['uninstall starts the fixture uninstaller or shows the server text; leftovers none and seeded', async (t) => {
      const { page } = t;
      await openInstalled(page);
      await rowOf(page, 'PeaZip').locator('[data-un]').click();
      await waitDialog(page, '卸载 PeaZip');
      await page.click('#dlgOk');
      await waitDialog(page, '已启动卸载程序');
      t.check((await dlgText(page)).includes('PeaZip'), 'server message: ' + await dlgText(page));
      await page.click('#dlgOk');

      await rowOf(page, HOSTILE_NAME).locator('[data-un]').click();
      await waitDialog(page, '卸载 ' + HOSTILE_NAME);
      await page.click('#dlgOk');
      await waitDialog(page, '卸载失败');
      t.check((await dlgText(page)).startsWith('启动卸载程序失败'), 'failure text: ' + await dlgText(page));
      await page.click('#dlgOk');

      await page.route('**/api/software/leftovers', (r) => r.fulfill(json([])));
      await page.click('#btnSwLeftover');
      await waitDialog(page, '没有卸载残留');
      await page.unroute('**/api/software/leftovers');
      const lo = { id: 'HKCU|Old', name: 'Old<Tool>', location: 'C:\\Old', sizeMB: 1.5, files: 3, kind: 'both',
        registry: 'HKCU\\...\\Old', keyExists: true, dirExists: true, ghost: false, at: 1 };
      await page.route('**/api/software/leftovers', (r) => r.fulfill(json([lo, { ...lo, id: 'HKCU|Two', name: 'Two' }])));
      const removes = [];
      await page.route('**/api/software/leftovers/remove', (r) => {
        removes.push(r.request().postDataJSON());
        r.fulfill(json({ message: '已清理' }));
      });
      await page.click('#btnSwLeftover');
      await waitDialog(page, '卸载残留');
      t.check((await dlgText(page)).includes('注册表登记键还在 · 目录还在 · 1.5 MB · 3 个文件'), 'leftoverWhat');
      t.check((await dlgText(page)).includes('Old<Tool>'), 'name as text');
      await page.click('#dlgBody [data-lo="0"] [data-keep]');
      await waitDialog(page, '处理好了');
      await page.click('#dlgOk');
      await page.click('#btnSwLeftover');
      await waitDialog(page, '卸载残留');
      await page.click('#dlgBody [data-lo="1"] [data-clean]');
      await waitDialog(page, '清理残留');
      await page.click('#dlgOk');
      await waitDialog(page, '处理好了');
      t.eq(removes, [{ id: 'HKCU|Old', forget: true }, { id: 'HKCU|Two', forget: false }], 'remove posts');
    }],

    ['name matching for upgrades', async (t) => {
      const { page } = t;
      await page.click('.tab[data-tab="apps"]');
      const cases = [
        ['Microsoft Teams (User)', 'Teams', true], ['Google Chrome (64-bit)', 'Chrome', true],
        ['7-Zip (x64)', '7-Zip x64', true], ['7-Zip (x64)', '7-Zip', false], ['Node.js LTS', 'Node.js', true],
        ['Node.js', 'Node.js LTS', true], ['Microsoft Edge', 'Microsoft Edge WebView2 Runtime', false],
        ['Microsoft Edge', 'Microsoft Edge', true], ['Foo Pro Suite', 'Foo', false], ['', '', false],
      ];
      const got = await page.evaluate((cs) => cs.map(([app, up]) => {
        swUpgrades = [{ id: 'x', name: up }];
        return [app, up, !!swUpgradeFor({ name: app })];
      }), cases);
      t.eq(got, cases, 'matches');
      t.eq(await page.evaluate(() => swCoreName('Mozilla  Firefox   (x64)   for Windows')), 'firefox x64', 'core name');
    }],

    ['upgrade dots and the update button with the fake winget', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      await openInstalled(page);
      await page.waitForFunction(() => !swUpgChecking);
      await page.evaluate(() => { swUpgrades = []; swUpgLoadedAt = 0; applySwUpdateBadges(); });
      t.check(await page.isHidden('#swTabDot'), 'tab dot hidden');
      t.check(await page.isHidden('#swSegDot'), 'segment dot hidden');
      t.eq(await page.getAttribute('.tab[data-tab="apps"]', 'title'), null, 'no tooltip');

      await page.evaluate(() => checkUpgrades());
      await page.waitForFunction(() => swUpgrades.length === 3);
      t.check(await page.isVisible('#swTabDot') && await page.isVisible('#swSegDot'), 'both dots shown');
      t.eq(await page.getAttribute('.tab[data-tab="apps"]', 'title'), '3 个软件有更新', 'tooltip');
      const py = rowOf(page, 'Python 3.12').locator('[data-upg]');
      t.check((await py.getAttribute('title')).endsWith('；运行时组件，升级前确认依赖'), 'python warning');

      const replies = [{ stage: 'download', pct: 37.6 }, { stage: 'download', pct: 0 }];
      let n = 0;
      await page.route('**/api/store/winget/progress?**', (r) => {
        const rep = replies[n++];
        if (rep) return r.fulfill(json({ id: 'T1', done: false, message: 'm', ...rep }));
        return r.fulfill(json({ error: '没有这个安装任务' }, 404));
      });
      await page.route('**/api/store/winget/install', (r) => r.fulfill(json({ id: 'T1' })));
      const ed = rowOf(page, 'Editor').locator('[data-upg]');
      await ed.click();
      t.eq(await ed.textContent(), '连接中…', 'connecting');
      t.check(await py.isDisabled(), 'other rows disabled');
      await page.clock.runFor(800);
      await page.waitForFunction(() => document.querySelector('[data-upg="Vendor.Editor"]').textContent === '下载 38%');
      await page.clock.runFor(800);
      await page.waitForFunction(() => document.querySelector('[data-upg="Vendor.Editor"]').textContent === '下载中…');
      await page.clock.runFor(800);
      await page.waitForFunction(() => document.querySelector('[data-upg="Vendor.Editor"]').textContent === '重试');
      t.eq(await ed.getAttribute('title'), '任务丢了，可能管家重启过', 'lost task');
      t.check(await ed.evaluate((b) => b.classList.contains('error')), 'red');
      t.check(!(await py.isDisabled()), 'others enabled again');
      await page.clock.runFor(4300);
      await page.waitForFunction(() => document.querySelector('[data-upg="Vendor.Editor"]').textContent === '更新');

    }],

    ['a failing operation of the fake winget turns the button red with its text', async (t) => {
      const { page } = t;
      await openInstalled(page);
      const ed = rowOf(page, 'Editor').locator('[data-upg]');
      await ed.waitFor();
      await ed.click();
      await page.waitForFunction(() => document.querySelector('[data-upg="Vendor.Editor"]').textContent === '重试');
      t.check((await ed.getAttribute('title')).length > 0, 'error as tooltip: ' + await ed.getAttribute('title'));
      t.check(await ed.evaluate((b) => b.classList.contains('error')), 'red');
    }],
  ],
};
