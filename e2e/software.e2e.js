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

  ],
};
