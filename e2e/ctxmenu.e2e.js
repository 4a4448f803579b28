'use strict';
// The context-menu page against the real binary on a fake machine whose registry holds a handler
// registered for files and folders, one with a CLSID that is no GUID, one without a CLSID and one
// with a hostile name. Switching writes the user's Blocked key, which the test reads from the hive.
const fs = require('node:fs');
const path = require('node:path');
const { userEnv, openTool, dlgText, waitDialog, record, HOSTILE } = require('./pages');

let machine = '';
const SID = 'S-1-5-21-1000-1000-1000-1001';
const ACME = '{D3A3C1A0-1111-2222-3333-444455556666}';
const userHive = () => { try { return fs.readFileSync(path.join(machine, 'state', 'registry', `HKU.${SID}.reg`), 'utf8'); } catch { return ''; } };

const status = (page) => page.textContent('#cmStatus');
const figures = (page) => page.$$eval('#cmFigs b', (bs) => bs.map((b) => b.textContent));
const rows = (page) => page.$$eval('#cmList .cm-row', (rs) => rs.map((r) => [r.querySelector('b').textContent,
  r.querySelector('.muted').textContent, r.querySelector('.switch') ? r.querySelector('.switch').classList.contains('on') : null]));
const switchOf = (page, i) => page.locator('#cmList .cm-row').nth(i).locator('.switch');

async function open(page) {
  await openTool(page, 'ctxmenu');
  await page.waitForSelector('#cmList .cm-row');
}

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const U = 'C:\\Users\\u';
    fs.mkdirSync(path.join(machine, 'c', 'Users', 'u', 'AppData', 'Local', 'Temp'), { recursive: true });
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c' }, env: userEnv(U),
      userName: 'u', userSid: SID, computerName: 'E2EPC' }));
    env.VELTRANE_MACHINE = machine;
    const reg = path.join(machine, 'state', 'registry');
    fs.mkdirSync(reg, { recursive: true });
    const cls = 'HKEY_LOCAL_MACHINE\\Software\\Classes';
    const h = (where, name) => `[${cls}\\${where}\\shellex\\ContextMenuHandlers\\${name}]\r\n`;
    fs.writeFileSync(path.join(reg, 'HKLM.reg'), 'Windows Registry Editor Version 5.00\r\n\r\n' +
      h('*', 'AcmeMenu') + `@="${ACME}"\r\n\r\n` + h('*', 'Broken') + '@="{bad}"\r\n\r\n' + h('*', 'Plain') + '\r\n' +
      h('Directory', 'AcmeMenu') + '@="d3a3c1a0-1111-2222-3333-444455556666"\r\n\r\n' +
      h('Directory\\Background', HOSTILE) + '@="{0AB1C2D3-AAAA-BBBB-CCCC-DDDDEEEEFFFF}"\r\n\r\n' +
      `[${cls}\\CLSID\\${ACME}\\InProcServer32]\r\n@="\\"C:\\\\Program Files\\\\Acme\\\\menu.dll\\""\r\n\r\n`);
  },

  tests: [
    ['the list, its figures and names shown as text', async (t) => {
      const { page } = t;
      let alerted = false;
      page.on('dialog', (d) => { alerted = true; d.dismiss(); });
      await open(page);
      t.eq(await figures(page), ['5 项', '0 项', '4 项'], 'figures');
      t.check(await page.isVisible('#cmFigs'), 'figures shown');
      t.eq(await status(page), '读到 5 项右键扩展，0 项已禁用', 'status');
      t.eq(await rows(page), [
        ['AcmeMenu', '文件 · 所有用户 · menu.dll', true], ['Broken', '文件 · 所有用户', true], ['Plain', '文件 · 所有用户', null],
        ['AcmeMenu', '文件夹 · 所有用户 · menu.dll', true], [HOSTILE, '桌面空白 · 所有用户', true]], 'rows');
      t.eq(await page.locator('#cmList .cm-row').nth(2).locator('span.muted').textContent(), '不支持开关', 'no switch');
      t.eq(await page.locator('#cmList .cm-row').nth(0).locator('div.muted').getAttribute('title'),
        '"C:\\Program Files\\Acme\\menu.dll"', 'the DLL path as a tooltip');
      t.eq(await page.$$eval('#cmList img', (x) => x.length), 0, 'no element made from a name');
      t.check(!alerted, 'no script ran');
    }],

    ['switching a handler off and on writes only the Blocked list', async (t) => {
      const { page } = t;
      await open(page);
      const sets = record(page, '/api/ctxmenu/set');
      await switchOf(page, 0).click();
      await page.waitForFunction(() => document.querySelector('#cmStatus').textContent === '读到 5 项右键扩展，1 项已禁用');
      t.eq(sets.map((s) => s.body), [{ clsid: ACME, off: true }], 'the request');
      t.eq((await rows(page)).map((r) => r[2]), [false, true, null, true, true], 'only the switched row changes until reread');
      t.check(userHive().includes('Shell Extensions\\Blocked]') && userHive().includes(`"${ACME}"=""`), 'blocked for the user');
      await page.click('#cmReload');
      await page.waitForFunction(() => document.querySelector('#cmStatus').textContent === '读到 5 项右键扩展，2 项已禁用');
      t.eq((await rows(page)).map((r) => r[2]), [false, true, null, false, true], 'both rows of the handler');
      await switchOf(page, 3).click();
      await page.waitForFunction(() => document.querySelector('#cmStatus').textContent === '读到 5 项右键扩展，1 项已禁用');
      await switchOf(page, 0).click();
      await page.waitForFunction(() => document.querySelector('#cmStatus').textContent === '读到 5 项右键扩展，0 项已禁用');
      t.eq(sets.map((s) => s.body.off), [true, false, false], 'both switched on again');
      t.check(!userHive().includes(ACME), 'the value is gone');
    }],

    ['a refused switch turns back and says why', async (t) => {
      const { page } = t;
      await open(page);
      await switchOf(page, 1).click();
      await waitDialog(page, '没改成');
      t.eq(await dlgText(page), 'CLSID 格式不对', 'the reason');
      t.check(await switchOf(page, 1).evaluate((b) => b.classList.contains('on')), 'the switch is back on');
      t.check(!userHive().includes('{BAD}'), 'nothing written');
    }],

    ['a reply that is not a list, and a failed request', async (t) => {
      const { page } = t;
      await page.route('**/api/ctxmenu/list', (r) => r.fulfill({ contentType: 'application/json', body: '{"error":"x"}' }));
      await openTool(page, 'ctxmenu');
      await page.waitForFunction(() => document.querySelector('#cmStatus').textContent === '没读到右键扩展');
      t.eq(await page.textContent('#cmList'), '这个位置没有第三方右键扩展。', 'empty list');
      t.eq(await figures(page), ['0 项', '0 项', '0 项'], 'figures');
      await page.unroute('**/api/ctxmenu/list');
      await page.route('**/api/ctxmenu/list', (r) => r.abort());
      await page.click('#cmReload');
      await page.waitForFunction(() => document.querySelector('#cmList').textContent === '读取失败，稍后再试。');
    }],
  ],
};
