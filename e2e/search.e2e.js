'use strict';
// The global search overlay against the real binary on a fake machine: the frame's keys, the
// debounce and the dropping of late replies, ranked rows and what each kind of hit opens. No
// recent documents exist until the last test writes one, so the list starts out not ready.
const fs = require('node:fs');
const path = require('node:path');
const { userEnv, dlgText, waitDialog, record, HOSTILE } = require('./pages');

let machine = '';
const host = (win) => path.join(machine, win[0].toLowerCase(), ...win.slice(3).split('\\'));
const SID = 'S-1-5-21-1000-1000-1000-1001';
const DOC = 'C:\\Users\\u\\Desktop\\plan.docx';
const EMPTY_HINT = '输入关键词，功能、已装软件、最近文档一起搜。';

const shown = (page) => page.evaluate(() => !document.querySelector('#searchMask').classList.contains('hidden'));
const hint = (page) => page.textContent('#searchList .search-hint');
const rows = (page) => page.$$eval('#searchList .search-row', (rs) => rs.map((r) => [r.querySelector('.sr-kind').textContent,
  r.querySelector('b').textContent, r.querySelector('.muted').textContent, r.querySelector('.sr-go').textContent,
  r.classList.contains('sel')]));
const searchFor = (q) => (u) => u.pathname === '/api/search' && u.searchParams.get('q') === q;

async function openAndType(page, text) {
  await page.click('#btnSearch');
  await page.waitForFunction(() => document.activeElement === document.querySelector('#searchInput'));
  await page.fill('#searchInput', text);
}

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Opens the overlay, types text and waits until its reply is drawn.
async function typed(page, text) {
  const reply = page.waitForResponse((r) => searchFor(text)(new URL(r.url())));
  await openAndType(page, text);
  await reply;
  await page.waitForFunction((empty) => document.querySelector('#searchList').textContent !== empty, EMPTY_HINT);
}

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const U = 'C:\\Users\\u';
    for (const d of [U + '\\AppData\\Local\\Temp', U + '\\Desktop', 'C:\\Tools']) fs.mkdirSync(host(d), { recursive: true });
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c' },
      drives: [{ letter: 'C', type: 'fixed' }], env: userEnv(U), userName: 'u', userSid: SID, computerName: 'E2EPC',
      searchPath: ['C:\\Tools'] }));
    env.VELTRANE_MACHINE = machine;
    const reg = path.join(machine, 'state', 'registry');
    fs.mkdirSync(reg, { recursive: true });
    const un = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
    fs.writeFileSync(path.join(reg, 'HKLM.reg'), 'Windows Registry Editor Version 5.00\r\n\r\n' +
      `[${un}\\Notes]\r\n"DisplayName"="Notes"\r\n"Publisher"="Vendor"\r\n"DisplayVersion"="2.0"\r\n\r\n` +
      `[${un}\\Odd]\r\n"DisplayName"="${HOSTILE}"\r\n"Publisher"="Img Corp"\r\n\r\n` +
      `[${un}\\Other]\r\n"DisplayName"="Player"\r\n"Publisher"="Acme"\r\n\r\n`);
  },

  tests: [
    ['the button, Ctrl+K, the background and Escape', async (t) => {
      const { page } = t;
      await page.click('.tab[data-tab="tools"]');
      await page.click('#btnSearch');
      t.check(await shown(page), 'the button opens it');
      t.eq(await hint(page), EMPTY_HINT, 'empty hint');
      t.eq(await page.getAttribute('#searchInput', 'placeholder'), '搜功能、软件、最近文档…', 'placeholder');
      t.eq(await page.textContent('.search-foot'), '↑↓ 选择　Enter 打开　Esc 关闭　Ctrl+K 随时唤起', 'footer');
      await page.waitForFunction(() => document.activeElement === document.querySelector('#searchInput'));
      await page.keyboard.press('Control+K');
      t.check(!(await shown(page)), 'Ctrl+K closes it');
      await page.keyboard.press('Control+k');
      t.check(await shown(page), 'Ctrl+K opens it');
      await page.mouse.click(5, 700);
      t.check(!(await shown(page)), 'a click on the background closes it');
      await page.keyboard.press('Control+k');
      await page.keyboard.press('Escape');
      t.check(!(await shown(page)), 'Escape closes it');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'home', 'and shows the home tab');
    }],

    ['fast typing sends one request, 160 ms after the last key', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      await page.clock.pauseAt(Date.now() + 60000);  // from here on only runFor moves the page's time
      const seen = record(page, '/api/search');
      await page.click('#btnSearch');
      await page.clock.runFor(30);
      // A pause shorter than the wait between two bursts: a timer kept from the first key would fire
      // 60 ms into the second wait.
      await page.keyboard.type('no');
      await page.clock.runFor(100);
      await page.keyboard.type('tes');
      await page.clock.runFor(159);
      t.eq(seen.length, 0, 'nothing while typing and until 160 ms after the last key');
      await page.clock.runFor(1);
      await page.waitForSelector('#searchList .search-row');
      t.eq(seen.map((s) => new URL(s.url).searchParams.get('q')), ['notes'], 'one request with the whole text');
      t.eq(await rows(page), [['软件', 'Notes', 'Vendor · 2.0', '查看 ›', true]], 'the hit');
    }],

    ['a late reply to an older query is dropped', async (t) => {
      const { page } = t;
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route(searchFor('no'), async (route) => {
        await held;
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ query: 'no', total: 1, filesReady: true,
          items: [{ kind: 'tool', title: '过期结果', subtitle: '', detail: '', action: 'tab', target: 'home', score: 100 }] }) });
      });
      const old = page.waitForRequest((r) => searchFor('no')(new URL(r.url())));
      await openAndType(page, 'no');
      await old;
      await page.fill('#searchInput', 'notes');
      await page.waitForSelector('#searchList .search-row');
      const late = page.waitForResponse((r) => searchFor('no')(new URL(r.url())));
      release();
      await late;
      await settle(page);
      t.eq((await rows(page)).map((r) => r[1]), ['Notes'], 'the newer reply stays');
    }],

    ['ranked rows, arrow keys that wrap, Enter opens a tool', async (t) => {
      const { page } = t;
      await typed(page, '弹窗');
      t.eq(await rows(page), [['功能', '弹窗拦截', '枚举推广窗口，按分数关闭', '查看 ›', true],
        ['功能', '权限雷达', '开机自启、失效启动项、推广弹窗', '查看 ›', false]], 'rows');
      const sel = async () => (await rows(page)).findIndex((r) => r[4]);
      await page.keyboard.press('ArrowUp');
      t.eq(await sel(), 1, 'up from the first wraps to the last');
      await page.keyboard.press('ArrowDown');
      t.eq(await sel(), 0, 'down from the last wraps to the first');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      t.check(!(await shown(page)), 'closed');
      t.check(await page.isVisible('#page-radar'), 'the radar page is shown');
    }],

    ['an app hit opens the installed list with its name in the search box', async (t) => {
      const { page } = t;
      await typed(page, 'notes');
      await page.keyboard.press('Enter');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'apps', 'apps tab');
      await page.waitForSelector('#av-installed:not(.hidden) #swTable tr[data-id]');
      t.eq(await page.inputValue('#swSearch'), 'Notes', 'search box');
      await page.waitForFunction(() => [...document.querySelectorAll('#swTable tr[data-id]')].every((r) => r.textContent.includes('Notes')));
    }],

    ['a hostile program name is shown as text', async (t) => {
      const { page } = t;
      let alerted = false;
      page.on('dialog', (d) => { alerted = true; d.dismiss(); });
      await typed(page, 'img');
      t.eq((await rows(page)).map((r) => r[1]), [HOSTILE], 'the name as text');
      t.eq(await page.$$eval('#searchList img', (x) => x.length), 0, 'no element made from it');
      t.check(!alerted, 'no script ran');
    }],

    ['no hits while the documents are not ready, and a failed request', async (t) => {
      const { page } = t;
      await typed(page, 'zzqq');
      t.eq(await hint(page), '没有找到“zzqq”；最近文档索引还在准备，稍后再试', 'not ready yet');
      await page.route(searchFor('boom'), (route) => route.abort());
      await page.fill('#searchInput', 'boom');
      await page.waitForFunction(() => document.querySelector('#searchList').textContent === '搜索接口没响应，稍后再试');
      await page.fill('#searchInput', '  ');
      t.eq(await hint(page), EMPTY_HINT, 'a blank box shows the hint at once');
    }],

    ['a document hit asks the server to open it, and a failure says so', async (t) => {
      const { page } = t;
      fs.writeFileSync(host(DOC), 'plan');
      const scanned = await page.evaluate(() => fetch('/api/recent').then((r) => r.json()));
      t.check(JSON.stringify(scanned).includes('plan.docx'), 'the scan found the document');
      const opens = record(page, '/api/recent/open');
      await typed(page, 'plan');
      const r = await rows(page);
      t.eq(r.map((x) => [x[0], x[1], x[2], x[3]]), [['文档', 'plan.docx', DOC, '打开 ›']], 'the row');
      const opened = page.waitForResponse((x) => x.url().endsWith('/api/recent/open'));
      await page.click('#searchList .search-row');
      await opened;
      t.eq(opens.map((o) => o.body), [{ path: DOC }], 'posted the path');
      t.check(!(await shown(page)), 'closed');
      await settle(page);
      t.check(await page.isHidden('#dlgMask'), 'an opened document raises no dialog');

      fs.rmSync(host(DOC));
      await typed(page, 'plan');
      await page.keyboard.press('Enter');
      await waitDialog(page, '打不开这个文件');
      t.eq(await dlgText(page), '文件不存在或已被移走：plan.docx', 'the server\'s reason');
      await page.click('#dlgOk');
      await typed(page, 'zzqq');
      t.eq(await hint(page), '没有找到“zzqq”', 'the documents are ready now');
    }],
  ],
};
