'use strict';
// The store view against the real binary on a fake machine: the catalogue's cards, chips and local
// filter over two installed programs in the hives, a direct install whose installer comes from a
// loopback vendor (verification mode: nothing is launched), the official pages through the opener,
// and the whole-source search and its silent install through a fake winget.exe.
const fs = require('node:fs');
const path = require('node:path');
const { clockPoll, dlgText, waitDialog, record, until } = require('./pages');
const { layMachine, regScript, wingetTable } = require('./machine');

const HKLM_UN = 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const FIREFOX = 'Mozilla Firefox (x64 zh-CN)';
const HOSTILE = '<svg onload=alert(1)>&pkg=x';
const HOSTILE_VER = '1.0"<u>';  // a version need only start with a digit
const SIZE = 1 << 20;
let m = null;
let release = null;  // lets the held download finish

// One installer that stops at half until the test releases it; every other vendor address is 404.
function vendor(req) {
  if (req.path !== '/wechat/WeChatSetup.exe') return { status: 404, body: 'no' };
  return {
    write(res) {
      res.writeHead(200, { 'Content-Length': SIZE });
      res.write(Buffer.alloc(SIZE / 2, 1));
      new Promise((r) => { release = r; }).then(() => res.end(Buffer.alloc(SIZE / 2, 2)));
    },
  };
}

// The fake winget: "search" prints its table, "list" the installed one, and "install" adds the
// package to that list and succeeds.
function fakeWinget(dir) {
  return `#!/bin/sh
m='${dir}'
case "$1" in
search) cat "$m/search.txt"; exit 0;;
list) cat "$m/list.txt"; exit 0;;
install) printf '%s %s 3.0 winget\\r\\n' "$3" "$3" >>"$m/list.txt"; printf '已成功安装\\r\\n'; exit 0;;
show) exit 0;;
*) exit 1;;
esac
`;
}

const card = (page, id) => page.locator(`#storeGrid .st-card[data-id="${id}"]`);
const wgCardOf = (page, pkg) => page.locator(`#storeGrid .st-wg[data-pkg="${pkg}"]`);

async function openStore(page) {
  await page.click('.tab[data-tab="apps"]');
  await page.waitForSelector('#storeGrid .st-card');
}

// One tick of the paused page clock; when it sends a poll, waits for the answer to be handled.
const onePoll = (page) => clockPoll(page, '/api/store/progress', 600);

// What a card's install button and bar showed, in order: every text and width it was given.
async function watchCard(page, id) {
  await page.evaluate((want) => {
    window.seenStore = [];
    new MutationObserver((recs) => {
      for (const r of recs) {
        const c = r.target.closest && r.target.closest('.st-card');
        if (!c || c.dataset.id !== want) continue;
        if (r.type === 'attributes' && r.target.tagName === 'I') window.seenStore.push('bar ' + r.target.style.width);
        if (r.type === 'childList' && r.target.tagName === 'BUTTON') window.seenStore.push(r.target.textContent);
      }
    }).observe(document.querySelector('#storeGrid'), { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
  }, id);
}
const seen = (page) => page.evaluate(() => window.seenStore.filter((s, i, a) => s !== a[i - 1]));

const pollUntil = (page, test, what) => until(() => page.evaluate(test), { step: () => onePoll(page), what });

// The lines the desktop opener got for the vendor's addresses.
function opened(origin) {
  const log = path.join(path.dirname(m.dir), 'opened');
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter((l) => l.startsWith(origin)) : [];
}

module.exports = {
  fakes: { store: vendor },
  env: { VELTRANE_STORE_NOLAUNCH: '1' },

  seed(home, env) {
    m = layMachine(home, env, { searchPath: ['C:\\Tools'] });
    m.put('C:\\Tools\\winget.exe', fakeWinget(m.dir), 0o755);
    fs.writeFileSync(path.join(m.dir, 'search.txt'), wingetTable(['Name', 'Id', 'Version', 'Source'], [
      ['7-Zip', '7zip.7zip', '23.01', 'winget'], [HOSTILE, 'Evil.Pkg', HOSTILE_VER, 'winget'], ['Notes', 'Vendor.Notes', '2.0', 'winget']]));
    fs.writeFileSync(path.join(m.dir, 'list.txt'), wingetTable(['Name', 'Id', 'Version', 'Source'],
      [['7-Zip', '7zip.7zip', '23.01', 'winget']]));
    m.addKeys(regScript([
      [HKLM_UN + '\\Firefox', { DisplayName: FIREFOX, Publisher: 'Mozilla', DisplayVersion: '128.0' }],
      [HKLM_UN + '\\7-Zip', { DisplayName: '7-Zip 23.01 (x64)', Publisher: 'Igor Pavlov', DisplayVersion: '23.01' }],
    ]));
  },

  beforeEach(t) {
    t.page.on('dialog', (d) => { t.check(false, 'a page dialog opened: ' + d.message()); d.dismiss(); });
  },

  tests: [
    ['the catalogue: 22 cards, chips in order, the local filter, actions and icons', async (t) => {
      const { page } = t;
      const icons = [];
      page.on('response', (r) => { if (r.url().includes('/api/store/icon?')) icons.push([r.url(), r.status()]); });
      await openStore(page);
      t.eq(await page.$$eval('#storeGrid .st-card', (c) => c.length), 22, 'cards');
      t.eq(await page.$$eval('#storeCats [data-cat]', (c) => c.map((x) => x.textContent)),
        ['全部', '沟通', '浏览器', '办公', '影音', '工具', '远程', '存储', '开发', '已装 2'], 'chips');
      t.eq(await page.textContent('#storeHeadSub'), '共 22 款常用软件，本机已装 2 款 · 安装包全部来自官方地址', 'subtitle');
      await page.waitForFunction(() => !document.querySelector('#storeGrid .st-card[data-id="firefox"] img'));
      await page.screenshot({ path: path.join(t.outDir, 'store-1120x800.png') });

      const ff = card(page, 'firefox');
      t.eq(await ff.locator('.st-acts').textContent(), '重新安装官网', 'installed direct row');
      t.eq(await ff.locator('.st-ok').textContent(), '已装 128.0', 'installed version');
      t.eq(await ff.locator('.st-logo').textContent(), 'F', 'the letter stays when the icon fails');
      t.eq(await card(page, '7zip').locator('.st-acts').textContent(), '官网', 'installed row without a download');
      t.eq(await card(page, 'dingtalk').locator('.st-acts').textContent(), '去官网下载官网', 'row without a download');
      t.eq(await card(page, 'wechat').locator('.st-acts').textContent(), '一键安装官网', 'direct row');
      const ffIcon = icons.map(([u]) => new URL(u)).find((u) => u.searchParams.get('id') === 'firefox');
      t.eq(ffIcon && [...ffIcon.searchParams], [['id', 'firefox'], ['n', FIREFOX]], 'installed icon asks for its own name');
      t.check(icons.every(([, s]) => s === 404), 'icons fail here: ' + icons.map((i) => i[1]));

      await page.click('#storeCats [data-cat="__installed"]');
      t.eq(await page.$$eval('#storeGrid .st-card', (c) => c.map((x) => x.dataset.id).sort()), ['7zip', 'firefox'], 'installed chip');
      await page.click('#storeCats [data-cat="办公"]');
      await page.fill('#storeSearch', 'im');
      // The filter waits for a pause in typing.
      await page.waitForFunction(() => document.querySelectorAll('#storeGrid .st-card').length === 1, null, { timeout: 20000 }).catch(() => {});
      t.eq(await page.$$eval('#storeGrid .st-card', (c) => c.map((x) => x.dataset.id)), ['feishu'], '"im" finds 飞书 by its desc');
      await page.fill('#storeSearch', 'no-such-thing');
      await page.waitForFunction(() => !document.querySelector('#storeGrid .st-card'), null, { timeout: 20000 }).catch(() => {});
      t.eq(await page.textContent('#storeGrid'), '没有匹配的软件，换个关键词试试。', 'nothing matches');

      // Nothing installed: the installed chip counts 0 and shows the empty text.
      const rows = await page.evaluate(async () => (await import('/common.js')).api('/api/store'));
      await page.route('**/api/store', (r) => r.fulfill({ contentType: 'application/json',
        body: JSON.stringify(rows.map((a) => ({ ...a, installed: false }))) }));
      await page.reload();
      await openStore(page);
      await page.click('#storeCats [data-cat="__installed"]');
      t.eq(await page.textContent('#storeCats [data-cat="__installed"]'), '已装 0', 'zero chip');
      t.eq(await page.textContent('#storeGrid'), '没有匹配的软件，换个关键词试试。', 'installed chip with none');
    }],

    ['install from a card: progress from the loopback vendor, done, reload; a 404 restores the button', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      await page.clock.pauseAt(Date.now() + 60000);
      await openStore(page);
      const reloads = [];
      page.on('request', (r) => { const p = new URL(r.url()).pathname; if (p === '/api/store' || p === '/api/software') reloads.push(p); });
      await watchCard(page, 'wechat');
      await card(page, 'wechat').locator('[data-store-install]').click();
      // The vendor holds the second half back, so the count stops at 50 until release.
      await pollUntil(page, () => document.querySelector('.st-card[data-id="wechat"] [data-store-install]').textContent === '下载 50%',
        'half way');
      t.eq(await card(page, 'wechat').locator('.st-bar i').evaluate((b) => b.style.width), '50%', 'the bar follows pct');
      release();
      await pollUntil(page, () => !document.querySelector('.st-card[data-id="wechat"] .st-bar i[style]'), 'the reload');
      const s = await seen(page);
      t.check(s[0] === '连接中…' && s.includes('下载 50%') && s.includes('bar 50%'), 'labels: ' + s);
      // A poll that saw 100 % before the end already set the bar: setting it again records nothing.
      t.eq([s.filter((x) => !x.startsWith('bar ')).pop(), s.filter((x) => x.startsWith('bar ')).pop()], ['已装好', 'bar 100%'], 'done: ' + s);
      for (let i = 0; i < 100 && reloads.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
      t.eq(reloads.sort(), ['/api/software', '/api/store'], 'both lists reload');
      t.check(fs.existsSync(m.host(m.env.VELTRANE_HOME + '\\downloads\\WeChatSetup.exe')), 'the installer stays, unlaunched');

      const ff = card(page, 'firefox').locator('[data-store-install]');
      t.eq(await ff.textContent(), '重新安装', 'before');
      await ff.click();
      await pollUntil(page, () => !document.querySelector('#dlgMask').classList.contains('hidden'), 'the dialog');
      await waitDialog(page, '没装成');
      t.eq(await dlgText(page), '官方服务器返回 404，可能链接已更新，改用「去官网」安装包还保留着，可再点一次重试；也可以点「官网」用浏览器下载。', 'dialog');
      t.eq(await ff.textContent(), '一键安装', 'after a failure');
      t.check(!(await ff.isDisabled()), 'enabled again');
      t.eq(await card(page, 'firefox').locator('.st-bar i').evaluate((b) => b.style.width), '0%', 'bar back to 0');
    }],

    ['a reload while a task runs shows 下载中… and does not resume the poll', async (t) => {
      const { page } = t;
      release = null;
      await openStore(page);
      const started = page.waitForResponse((r) => r.url().endsWith('/api/store/install'));
      await card(page, 'wechat').locator('[data-store-install]').click();
      await started;
      const again = await page.evaluate(() => fetch('/api/store/install', { method: 'POST',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: 'wechat' }) })
        .then(async (r) => [r.status, await r.json()]));
      t.eq(again, [400, { error: '这个软件正在下载/安装中，等它结束再点' }], 'a second start while the first runs');
      await page.clock.install();
      await page.reload();
      await page.clock.pauseAt(Date.now() + 60000);
      await openStore(page);
      const polls = record(page, '/api/store/progress');
      const btn = card(page, 'wechat').locator('[data-store-install]');
      t.eq(await btn.textContent(), '下载中…', 'from the row\'s task');
      t.check(await btn.isDisabled(), 'disabled');
      t.eq(await card(page, 'wechat').locator('.st-bar').count(), 1, 'the bar is there');
      await page.clock.runFor(3000);
      t.eq(polls.length, 0, 'no poll');
      for (let i = 0; i < 100 && !release; i++) await new Promise((r) => setTimeout(r, 50));
      release();
    }],

    ['failures: a refused install, an unreadable list and a failed search', async (t) => {
      const { page } = t;
      await openStore(page);
      // A row the server cannot install directly, through a card that still offers it.
      await card(page, 'wechat').evaluate((c) => { c.dataset.id = 'dingtalk'; });
      const btn = page.locator('.st-card[data-id="dingtalk"] [data-store-install]');
      await btn.click();
      await waitDialog(page, '装不上');
      t.eq(await dlgText(page), '这个软件没有直连安装包，请用「去官网」下载', 'server text');
      t.eq(await btn.textContent(), '一键安装', 'button back');
      t.check(!(await btn.isDisabled()), 'enabled');
      await page.click('#dlgOk');

      await page.route('**/api/store', (r) => r.abort());
      await page.evaluate(async () => (await import('/store.js')).loadStore());
      t.check((await page.textContent('#storeGrid')).startsWith('读取失败：'), 'list: ' + await page.textContent('#storeGrid'));
      await page.route('**/api/store/search?*', (r) => r.abort());
      await page.fill('#storeSearch', 'zip');
      await page.press('#storeSearch', 'Enter');
      await page.waitForSelector('#storeOnlineBar:not(.hidden)');
      t.check((await page.textContent('#storeOnlineBar span')).startsWith('微软 winget 官方源 · 「zip」共 0 条 · 搜索失败：'),
        'search: ' + await page.textContent('#storeOnlineBar span'));
    }],

    ['official pages reach the opener; an error reply opens 打不开官网', async (t) => {
      const { page } = t;
      const origin = t.env.VELTRANE_TEST_STORE_ORIGIN;
      const posts = record(page, '/api/store/open');
      await openStore(page);
      await card(page, 'dingtalk').locator('[data-store-open]', { hasText: '去官网下载' }).click();
      await card(page, 'firefox').locator('[data-store-open]', { hasText: '官网' }).click();
      for (let i = 0; i < 100 && opened(origin).length < 2; i++) await new Promise((r) => setTimeout(r, 50));
      t.eq(opened(origin).sort(), [origin + '/dingtalk/', origin + '/firefox/'], 'opened');
      await card(page, 'vlc').evaluate((c) => { c.dataset.id = 'gone'; });
      await page.locator('.st-card[data-id="gone"] [data-store-open]').first().click();
      await waitDialog(page, '打不开官网');
      t.eq(await dlgText(page), '清单里没有这个软件', 'server text');
      t.eq(posts.map((p) => p.body.id), ['dingtalk', 'firefox', 'gone'], 'posts');
    }],

    ['full search: empty box, cards from the fake winget, hostile text, leaving, no winget', async (t) => {
      const { page } = t;
      const searches = record(page, '/api/store/search');
      const icons = [];
      page.on('request', (r) => { if (r.url().includes('/api/store/icon?pkg=')) icons.push(new URL(r.url())); });
      await openStore(page);
      await page.press('#storeSearch', 'Enter');
      await waitDialog(page, '先输入关键词');
      t.eq(await dlgText(page), '例如「压缩」「播放器」「数据库」。', 'hint');
      t.eq(searches.length, 0, 'no request');
      await page.click('#dlgOk');

      await page.fill('#storeSearch', 'zip');
      await page.click('#btnStoreWeb');
      await page.waitForSelector('#storeGrid .st-wg');
      t.eq(await page.textContent('#btnStoreWeb'), '全库搜索', 'button back');
      t.eq(await page.textContent('#storeOnlineBar span'), '微软 winget 官方源 · 「zip」共 3 条', 'bar');
      t.eq(await page.textContent('#storeHeadSub'), '全库搜索「zip」 · 结果来自微软 winget 官方源', 'subtitle');
      t.eq(await wgCardOf(page, '7zip.7zip').locator('.st-tags').textContent(), '已装 v23.01', 'installed id');
      t.eq(await wgCardOf(page, '7zip.7zip').locator('.st-foot').textContent(), '本机已装已装好', 'installed foot');
      t.eq(await wgCardOf(page, 'Vendor.Notes').locator('.st-tags').textContent(), 'winget 官方源静默安装', 'tags');
      // The colours of the name's hue, worked out here from its UTF-16 units.
      let h = 0;
      for (const c of 'Notes') h = (h * 31 + c.charCodeAt(0)) % 360;
      const colours = await wgCardOf(page, 'Vendor.Notes').locator('.st-logo').evaluate((el, hue) => {
        const probe = document.createElement('span');
        probe.style.cssText = `background:hsl(${hue},72%,94%);color:hsl(${hue},58%,40%)`;
        document.body.append(probe);
        const want = [getComputedStyle(probe).backgroundColor, getComputedStyle(probe).color];
        probe.remove();
        return [[getComputedStyle(el).backgroundColor, getComputedStyle(el).color], want];
      }, h);
      t.eq(colours[0], colours[1], 'nameHue colours');
      t.eq(await wgCardOf(page, 'Vendor.Notes').locator('.st-logo').textContent(), 'N', 'letter');

      const evil = wgCardOf(page, 'Evil.Pkg');
      t.eq(await evil.locator('.st-name').textContent(), HOSTILE, 'name as text');
      t.eq(await evil.locator('.st-foot .hint').textContent(), '版本 ' + HOSTILE_VER, 'version as text');
      t.eq(await page.$$eval('#storeGrid svg, #storeGrid u', (x) => x.length), 0, 'no element from the name or version');
      t.eq(await page.$$eval('#page-software *', (els) => els.filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')))
        .map((e) => e.outerHTML)), [], 'no inline handlers');
      const evilIcon = icons.find((u) => u.searchParams.get('pkg') === 'Evil.Pkg');
      t.eq(evilIcon && [...evilIcon.searchParams], [['pkg', 'Evil.Pkg'], ['n', HOSTILE]], 'icon address keeps two parameters');

      await page.type('#storeSearch', 'x');
      t.check(await page.isHidden('#storeOnlineBar'), 'typing leaves search mode');
      await page.waitForFunction(() => !document.querySelector('#storeGrid .st-wg'), null, { timeout: 20000 }).catch(() => {});
      t.eq(await page.$$eval('#storeGrid .st-wg', (x) => x.length), 0, 'no search cards');

      const exe = m.host('C:\\Tools\\winget.exe');
      fs.renameSync(exe, exe + '.off');
      try {
        await page.fill('#storeSearch', 'zip');
        await page.press('#storeSearch', 'Enter');
        await page.waitForSelector('#storeOnlineBar:not(.hidden)');
        t.eq(await page.textContent('#storeOnlineBar span'), '微软 winget 官方源 · 「zip」共 0 条 · 本机没有 winget（装 App Installer 后可用）', 'no winget');
        t.eq(await page.textContent('#storeGrid'), '没搜到「zip」，换个词试试（英文名通常更准）。', 'empty panel');
      } finally {
        fs.renameSync(exe + '.off', exe);
      }
      await page.click('[data-store-back]');
      t.eq(await page.$$eval('#storeGrid .st-card', (c) => c.map((x) => x.dataset.id).sort()), ['7zip', 'bandizip'],
        'back to the filtered catalogue');
    }],

    ['a search sent within the typing pause is not overtaken by the local filter, before or after its reply', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      await page.clock.pauseAt(Date.now() + 60000);
      await openStore(page);
      let letGo;
      const held = new Promise((r) => { letGo = r; });
      await page.route('**/api/store/search?*', async (route) => { await held; await route.continue(); });
      await page.fill('#storeSearch', 'zip');
      await page.press('#storeSearch', 'Enter');
      await page.clock.runFor(1000);
      t.eq(await page.textContent('#storeGrid'), '正在微软官方源里搜「zip」…', 'the search still shows while its reply is out');
      letGo();
      await page.waitForSelector('#storeGrid .st-wg');
      await page.$eval('#storeGrid .st-wg', (c) => { c.dataset.drawn = 'once'; });
      await page.clock.runFor(1000);
      t.eq(await page.$$eval('#storeGrid .st-wg[data-drawn="once"]', (x) => x.length), 1, 'the cards are not drawn again');
      await page.unroute('**/api/store/search?*');
    }],

    ['a search card installs through the winget confirmation and turns 已装好 in place', async (t) => {
      const { page } = t;
      await openStore(page);
      await page.fill('#storeSearch', 'notes');
      await page.press('#storeSearch', 'Enter');
      await page.waitForSelector('#storeGrid .st-wg');
      const searches = record(page, '/api/store/search');
      await wgCardOf(page, 'Vendor.Notes').locator('[data-wg-install]').click();
      await waitDialog(page, '静默安装');
      t.check((await dlgText(page)).includes('「Notes」'), 'confirmation names it');
      await page.click('#dlgOk');
      await waitDialog(page, '装好了');
      await page.waitForFunction(() => {
        const b = document.querySelector('.st-wg[data-pkg="Vendor.Notes"] .st-acts button');
        return b && b.textContent === '已装好' && b.disabled;
      });
      t.eq(await wgCardOf(page, 'Vendor.Notes').locator('.st-tags').textContent(), '已装 v3.0', 'installed version');
      t.eq(searches.length, 0, 'no new search');
    }],
  ],
};
