'use strict';
// The software page against the real binary on a fake machine: the installed list over the shared
// uninstall fixture as hive files plus a few keys of our own (filters, summary, hostile registry
// text), the detail and uninstall dialogs, leftovers from a seeded watch file, the upgrade dots and
// the row's update button driven by a fake winget.exe on the machine's search path.
const fs = require('node:fs');
const path = require('node:path');
const { clockPoll, dlgText, waitDialog, record, json, HOSTILE, until } = require('./pages');
const { layMachine, regScript, scriptText, wingetTable } = require('./machine');

const HOSTILE_ID = 'HKLM64|x"|\'<';
const UN = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const HKLM_UN = 'HKEY_LOCAL_MACHINE\\' + UN;
const HKCU_UN = 'HKEY_CURRENT_USER\\' + UN;
let m = null;

// The fake winget: "upgrade" and "list" print their tables; an upgrade of one package says it is
// downloading, then waits for the test: gate 1 draws its bar as winget does (frames after carriage
// returns, no line feed until the bar ends), gate 2 ends it ("ok" succeeds).
// It gives up when the scratch folder goes, so no run leaves it behind.
function fakeWinget(dir) {
  return `#!/bin/sh
m='${dir}'
case "$1" in
upgrade)
  [ "$2" = --id ] || { cat "$m/upgrades.txt"; exit 0; }
  printf '正在下载 https://127.0.0.1/%s.msi\\r\\n' "$3"
  until [ -e "$m/gate.$3.1" ]; do [ -d "$m" ] || exit 1; sleep 0.05; done
  printf '\\r  ▒▒▒▒▒▒▒▒▒▒▒▒   0%%\\r  ██████▒▒▒▒▒▒  38%%'
  until [ -e "$m/gate.$3.2" ]; do [ -d "$m" ] || exit 1; sleep 0.05; done
  printf '\\r\\n'
  if [ "$(cat "$m/gate.$3.2")" = ok ]; then printf '已成功安装\\r\\n'; exit 0; fi
  printf '安装失败：<坏了>\\r\\n'; exit 1;;
list) cat "$m/list.txt"; exit 0;;
show) exit 0;;
*) printf '不认识的命令\\r\\n'; exit 1;;
esac
`;
}
const gate = (pkg, n, text = '') => fs.writeFileSync(path.join(m.dir, `gate.${pkg}.${n}`), text);

async function openInstalled(page) {
  await page.click('.tab[data-tab="apps"]');
  await page.click('#appsSeg [data-view="installed"]');
  await page.waitForSelector('#swTable tr[data-id]');
}

const summary = (page) => page.textContent('#swSummary');
const rowOf = (page, name) => page.locator('#swTable tr[data-id]', { hasText: name });
// The page's state object, from its module: a handle for waits, whose test runs in the page each frame.
const swPageOf = (page) => page.evaluateHandle(async () => (await import('/software.js')).swPage);
const chipCounts = (page) => page.$$eval('#swFilters .sw-count', (s) => s.map((e) => e.textContent));

// One tick of the paused page clock; when it sends a poll, waits for the answer to be handled.
const onePoll = (page) => clockPoll(page, '/api/store/winget/', 800);
const upgText = (page, pkg) => page.$eval(`[data-upg="${pkg}"]`, (b) => b.textContent);

// Polls until the update button of pkg reads text.
const pollUntil = (page, pkg, text) => until(async () => await upgText(page, pkg).catch(() => '') === text,
  { tries: 200, step: () => onePoll(page), what: async () => `${pkg} never read ${text}, last ${await upgText(page, pkg).catch(() => '?')}` });

module.exports = {
  seed(home, env) {
    m = layMachine(home, env, { searchPath: ['C:\\Tools'] });
    m.put('C:\\Program Files\\Editor\\editor.exe', 'MZ-editor');
    m.put('C:\\Tools\\un.exe', '#!/bin/sh\nexit 0\n', 0o755);
    m.put('C:\\Tools\\winget.exe', fakeWinget(m.dir), 0o755);
    const up = [['Python 3.12', 'Python.Python.3.12', '3.12.1', '3.12.4', 'winget'],
      ['Editor', 'Vendor.Editor', '1.0', '1.1', 'winget'], ['Notes', 'Vendor.Notes', '2.0', '2.1', 'winget']];
    fs.writeFileSync(path.join(m.dir, 'upgrades.txt'),
      wingetTable(['Name', 'Id', 'Version', 'Available', 'Source'], up, '3 upgrades available.'));
    fs.writeFileSync(path.join(m.dir, 'list.txt'), wingetTable(['Name', 'Id', 'Version', 'Source'],
      [['Notes', 'Vendor.Notes', '2.1', 'winget'], ['Editor', 'Vendor.Editor', '1.0', 'winget']]));

    m.addKeys(scriptText(fs.readFileSync(path.join(__dirname, '..', 'testing', 'testdata', 'uninstall.reg'))));
    m.addKeys(regScript([
      [HKLM_UN + '\\VC', { DisplayName: 'Microsoft Visual C++ 2015-2022 Redistributable (x64)', Publisher: 'Microsoft Corporation',
        DisplayVersion: '14.38', EstimatedSize: 20480, UninstallString: 'C:\\Tools\\un.exe' }],
      [HKLM_UN + '\\Editor', { DisplayName: 'Editor', Publisher: 'Vendor', DisplayVersion: '1.0', EstimatedSize: 10240,
        InstallLocation: 'C:\\Program Files\\Editor', UninstallString: 'C:\\Tools\\un.exe' }],
      [HKLM_UN + '\\x"|\'<', { DisplayName: HOSTILE, Publisher: '"|\'<', DisplayVersion: '9',
        UninstallString: 'C:\\Tools\\missing.exe' }],
      [HKLM_UN + '\\Py', { DisplayName: 'Python 3.12 (64-bit)', Publisher: 'Python Software Foundation',
        DisplayVersion: '3.12.1', EstimatedSize: 1024, UninstallString: 'C:\\Tools\\un.exe' }],
      [HKCU_UN + '\\PeaZip', { DisplayName: 'PeaZip', Publisher: 'Giorgio', DisplayVersion: '9.6', UninstallString: 'C:\\Tools\\un.exe' }],
      [HKCU_UN + '\\Notes', { DisplayName: 'Notes (User)', Publisher: 'Vendor', DisplayVersion: '2.0' }],
      // What an uninstaller left behind: a key with nothing to run, beside its folder.
      [HKCU_UN + '\\Old Tool', { InstallLocation: 'D:\\Apps\\Old Tool' }],
    ]));
    m.put('D:\\Apps\\Old Tool\\a.dat', Buffer.alloc(1 << 20));
    m.put('D:\\Apps\\Old Tool\\b.dat', Buffer.alloc(1 << 19));
    m.put('D:\\Apps\\Gone\\c.dat', Buffer.alloc(1 << 19));
    m.put(m.env.VELTRANE_HOME + '\\uninstall-watch.json', JSON.stringify([
      { id: 'HKCU|Old Tool', name: 'Old<Tool>', location: 'D:\\Apps\\Old Tool', at: 1700000000 },
      { id: 'HKLM64|Gone', name: 'Gone', location: 'D:\\Apps\\Gone', at: 1700000001 }]));
  },

  beforeEach(t) {
    t.page.on('dialog', (d) => { t.check(false, 'a page dialog opened: ' + d.message()); d.dismiss(); });
  },

  tests: [
    ['the list over the fixture: system rows, the five summary cases, sizes and hostile text', async (t) => {
      const { page } = t;
      await openInstalled(page);
      await page.waitForFunction((sw) => sw.upgLoadedAt > 0 && document.querySelectorAll('[data-upg]').length === 3, await swPageOf(page));
      t.eq(await chipCounts(page), ['20', '3', '6', '1'], 'chip counts: all, updates, user, system');
      t.check(await page.$eval('#swFilters [data-filter="updates"]', (c) => c.classList.contains('has-upd')), 'updates chip lit');
      const vc = rowOf(page, 'Microsoft Visual C++ 2015-2022 Redistributable (x64)');
      t.eq(await vc.locator('.sw-ops').textContent(), '系统组件', 'system row has no uninstall');
      await page.screenshot({ path: path.join(t.outDir, 'software-installed-1120x800.png') });

      const cases = [
        ['all', '', '共 20 个软件，合计 626.1 MB（按占用从大到小） · 3 个有新版本'],
        ['all', 'contoso', '匹配 3 个（共 20 个，合计 1.5 MB · 3 个有新版本）'],
        ['user', 'zip', '当前用户里匹配 1 个（本类共 6 个 · 3 个有新版本）'],
        ['updates', '', '可更新 3 个，点「更新」直接静默升级'],
        ['user', '', '当前用户 6 个，合计 164.5 MB（按占用从大到小） · 3 个有新版本'],
        ['system', '', '系统组件 1 个，合计 20 MB（按占用从大到小） · 3 个有新版本'],
      ];
      for (const [filter, q, want] of cases) {
        await page.click(`#swFilters [data-filter="${filter}"]`);
        await page.fill('#swSearch', q);
        // The search waits for a pause in typing.
        await page.waitForFunction((w) => document.querySelector('#swSummary').textContent === w, want, { timeout: 20000 }).catch(() => {});
        t.eq(await summary(page), want, `summary of ${filter} "${q}"`);
      }
      const empty = [['user', 'nothing-like-it', '没有匹配的软件'], ['system', 'zip', '没有匹配的软件']];
      for (const [filter, q, want] of empty) {
        await page.click(`#swFilters [data-filter="${filter}"]`);
        await page.fill('#swSearch', q);
        await page.waitForFunction((w) => document.querySelector('#swTable tbody').textContent === w, want, { timeout: 20000 }).catch(() => {});
        t.eq(await page.textContent('#swTable tbody'), want, `empty ${filter} "${q}"`);
      }
      await page.fill('#swSearch', '');
      await page.click('#swFilters [data-filter="all"]');
      await page.waitForFunction(() => document.querySelector('#swSummary').textContent.startsWith('共 20 个'));

      const hostile = rowOf(page, HOSTILE);
      t.eq(await hostile.getAttribute('data-id'), HOSTILE_ID, 'id kept whole in the attribute');
      t.eq(await hostile.locator('.sw-name').textContent(), HOSTILE, 'name as text');
      t.eq(await hostile.locator('.sw-name + .hint').textContent(), '"|\'<', 'publisher as text');
      t.eq(await page.$$eval('#swTable tbody img:not([loading])', (x) => x.length), 0, 'no element from the name');
      t.eq(await hostile.locator('td').nth(2).textContent(), '--', '0 MB shows --');
      await hostile.locator('.sw-name').click();
      await waitDialog(page, '软件详情');
      const d = await dlgText(page);
      t.check(d.includes(HOSTILE) && d.includes('"|\'< · v9'), 'the right program in the detail: ' + d);
      t.check(d.includes('占用0 MB'), '0 MB in the detail');
      t.eq(await page.$$eval('#dlgBody img:not([loading])', (x) => x.length), 0, 'no element in the detail');
      t.eq(await page.$$eval('#page-software *, #dlgBody *', (els) => els.filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')))
        .map((e) => e.outerHTML)), [], 'no inline handlers');
    }],

    ['the installed list draws from the tab\'s one read while the store is unanswered; the hidden store draws no card and, opened on the list, asks nothing', async (t) => {
      const { page } = t;
      const isStore = (r) => new URL(r.url()).pathname === '/api/store';
      const held = [];
      await page.route('**/api/store', (r) => { held.push(r); });
      // The tab's read of the list is still out when the view is chosen: the view draws from it.
      let first = null, lists = 0;
      const tabRead = new Promise((resolve) => page.route('**/api/software', (r) => {
        lists++;
        if (first) { r.continue(); return; }
        first = r;
        resolve();
      }));
      const asked = page.waitForRequest(isStore);
      await page.click('.tab[data-tab="apps"]');
      await Promise.all([asked, tabRead]);
      await page.click('#appsSeg [data-view="installed"]');
      await first.continue();
      await page.waitForFunction(() => document.querySelectorAll('#swTable tr[data-id]').length === 20 &&
        document.querySelector('#swSummary').textContent.startsWith('共 20 个软件'));
      t.eq(held.length, 1, 'the store is still held while the list shows');

      // Its reply lands on the hidden view: the cards and their icons wait for the view.
      await page.unroute('**/api/store');
      const replied = page.waitForResponse(isStore);
      await held[0].continue();
      await (await replied).finished();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      t.eq(await page.$$eval('#storeGrid .st-card', (c) => c.length), 0, 'no card drawn behind the list');
      t.eq(lists, 1, 'one read of the list for the tab and its view');
      await page.unroute('**/api/software');
      await page.click('#appsSeg [data-view="store"]');
      await page.waitForSelector('#storeGrid .st-card');

      // Back on the list, leaving the tab and coming back asks for the list alone.
      await page.click('#appsSeg [data-view="installed"]');
      await page.click('.tab[data-tab="home"]');
      const reads = record(page, '/api/');
      const listRead = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/software');
      await page.click('.tab[data-tab="apps"]');
      await listRead;
      t.eq(reads.filter((r) => new URL(r.url).pathname === '/api/store'), [], 'no store read for the list');
      await page.waitForSelector('#swTable tr[data-id]');
    }],

    ['icons fall back to the letter; no main program; 打开文件夹 reaches the opener', async (t) => {
      const { page } = t;
      const icons = [];
      page.on('response', (r) => { if (r.url().includes('/api/software/icon?')) icons.push(r.status()); });
      await openInstalled(page);
      const top = rowOf(page, 'Legacy Reader');
      await page.waitForFunction(() => !document.querySelector('#swTable tbody tr[data-id] img'));
      t.check(icons.length > 0 && icons.every((s) => s === 404), 'icon requests answered 404: ' + icons);
      t.eq(await top.locator('.sw-logo').textContent(), 'L', 'letter stays');

      await rowOf(page, 'Typed Values').locator('.sw-name').click();
      await waitDialog(page, '软件详情');
      t.check((await dlgText(page)).includes('主程序没找到可执行文件'), 'no main exe');
      t.check(await page.isDisabled('#dlgBody [data-open="run"]'), 'start disabled');
      await page.click('#dlgX');

      const opens = record(page, '/api/software/open');
      await rowOf(page, 'Editor').locator('.sw-name').click();
      await waitDialog(page, '软件详情');
      t.check((await dlgText(page)).includes('C:\\Program Files\\Editor'), 'install dir');
      await page.click('#dlgBody [data-open="folder"]');
      await page.waitForFunction(() => document.querySelector('#dlgMask').classList.contains('hidden'));
      t.eq(opens.map((o) => o.body), [{ id: 'HKLM64|Editor', target: 'folder' }], 'posted');
      const log = path.join(path.dirname(m.dir), 'opened');
      // The first line is the server's own start, opening its address in the browser.
      const opened = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter((l) => !l.startsWith('http')) : []);
      for (let i = 0; i < 100 && !opened().length; i++) await new Promise((r) => setTimeout(r, 50));
      t.eq(opened(), [m.host('C:\\Program Files\\Editor')], 'the opener got the folder');
    }],

    ['uninstall starts the fixture uninstaller or shows the server text', async (t) => {
      const { page } = t;
      await openInstalled(page);
      const posts = record(page, '/api/software/uninstall');
      await rowOf(page, 'PeaZip').locator('[data-un]').click();
      await waitDialog(page, '卸载 PeaZip');
      t.check((await dlgText(page)).includes('版本 9.6 · 占 0 MB。'), 'confirm hint: ' + await dlgText(page));
      await page.click('#dlgOk');
      await waitDialog(page, '已启动卸载程序');
      t.check((await dlgText(page)).includes('PeaZip'), 'server message: ' + await dlgText(page));
      await page.click('#dlgOk');

      await rowOf(page, HOSTILE).locator('[data-un]').click();
      await waitDialog(page, '卸载 ' + HOSTILE);
      await page.click('#dlgOk');
      await waitDialog(page, '卸载失败');
      t.check((await dlgText(page)).startsWith('启动卸载程序失败'), 'failure text: ' + await dlgText(page));
      t.eq(posts.map((p) => p.body.id), ['HKCU|PeaZip', HOSTILE_ID], 'ids posted');
    }],

    ['leftovers from the watch file: listed, kept, cleaned, then none', async (t) => {
      const { page } = t;
      await openInstalled(page);
      const removes = record(page, '/api/software/leftovers/remove');
      await page.click('#btnSwLeftover');
      await waitDialog(page, '卸载残留');
      const list = await dlgText(page);
      t.check(list.startsWith('共 2 处，目录合计 2 MB。'), 'head: ' + list);
      t.check(list.includes('清单里还留着一条空壳条目（点卸载也调不出东西） · 注册表登记键还在 · 目录还在 · 1.5 MB · 2 个文件'), 'leftoverWhat: ' + list);
      t.check(list.includes('Old<Tool>') && list.includes('D:\\Apps\\Old Tool'), 'name as text, location');
      await page.click('#dlgBody .sw-lo:has-text("Gone") [data-keep]');
      await waitDialog(page, '处理好了');
      await page.click('#dlgOk');

      await page.click('#btnSwLeftover');
      await waitDialog(page, '卸载残留');
      t.check((await dlgText(page)).startsWith('共 1 处'), 'the kept one is gone from the list');
      await page.click('#dlgBody [data-lo="0"] [data-clean]');
      await waitDialog(page, '清理残留');
      t.check((await dlgText(page)).includes('要把这些整个清掉：D:\\Apps\\Old Tool'), 'asks again: ' + await dlgText(page));
      await page.click('#dlgOk');
      await waitDialog(page, '处理好了');
      t.check((await dlgText(page)).includes('删掉了残留目录，释放 1.5 MB（2 个文件）'), 'server message: ' + await dlgText(page));
      t.check(!fs.existsSync(m.host('D:\\Apps\\Old Tool')), 'the folder went');
      t.check(fs.existsSync(m.host('D:\\Apps\\Gone')), 'the kept folder stays');
      await page.click('#dlgOk');
      t.eq(removes.map((r) => r.body), [{ id: 'HKLM64|Gone', forget: true }, { id: 'HKCU|Old Tool', forget: false }], 'remove posts');

      await page.click('#btnSwLeftover');
      await waitDialog(page, '没有卸载残留');
    }],

    ['name matching and button labels', async (t) => {
      const { page } = t;
      await page.click('.tab[data-tab="apps"]');
      const cases = [
        ['Microsoft Teams (User)', 'Teams', true], ['Google Chrome (64-bit)', 'Chrome', true],
        ['7-Zip (x64)', '7-Zip x64', true], ['7-Zip (x64)', '7-Zip (x64)', true], ['7-Zip (x64)', '7-Zip', false],
        ['Node.js LTS', 'Node.js', true], ['Node.js', 'Node.js LTS', true],
        ['Microsoft Edge', 'Microsoft Edge WebView2 Runtime', false], ['Microsoft Edge', 'Microsoft Edge', true],
        ['Foo Pro Suite', 'Foo', false], ['Foo', 'Foo Pro Suite', false], ['', '', false],
      ];
      const got = await page.evaluate(async (cs) => {
        const { swPage, swUpgradeFor } = await import('/software.js');
        return cs.map(([app, up]) => {
          swPage.upgrades = [{ id: 'x', name: up }];
          return [app, up, !!swUpgradeFor({ name: app })];
        });
      }, cases);
      t.eq(got, cases, 'matches');
      t.eq(await page.evaluate(async () => (await import('/software.js')).swCoreName('Mozilla  Firefox   (x64)   for Windows')),
        'firefox x64', 'core name');
      const labels = [
        [{ stage: 'download', pct: 37.6 }, 'upgrade', '下载 38%'], [{ stage: 'download', pct: 0 }, 'upgrade', '下载中…'],
        [{ stage: 'install' }, 'upgrade', '安装中…'], [{ stage: 'verify' }, 'upgrade', '核对中…'],
        [{ stage: 'queued' }, 'upgrade', '升级中…'], [{ stage: 'queued' }, 'install', '安装中…'],
      ];
      const shown = await page.evaluate(async (ls) => {
        const { upgradeLabel } = await import('/software.js');
        return ls.map(([p, op]) => upgradeLabel(p, op));
      }, labels);
      t.eq(shown, labels.map((l) => l[2]), 'labels');
    }],

    ['upgrade dots: none, then three from winget with the runtime warning', async (t) => {
      const { page } = t;
      await page.route('**/api/store/upgrades', (r) => r.fulfill(json({ available: true, items: [] })));
      await openInstalled(page);
      await page.waitForFunction((sw) => sw.upgLoadedAt > 0 && !sw.upgChecking, await swPageOf(page));
      t.check(await page.isHidden('#swTabDot') && await page.isHidden('#swSegDot'), 'both dots hidden');
      t.eq(await page.getAttribute('.tab[data-tab="apps"]', 'title'), null, 'no tooltip');
      t.eq(await page.$$eval('[data-upg]', (b) => b.length), 0, 'no update buttons');

      // A name winget cut with "…" reaches its row by the row the server found, so the tooltip and
      // the chip count the same two.
      await page.unroute('**/api/store/upgrades');
      await page.route('**/api/store/upgrades', (r) => r.fulfill(json({ available: true, items: [
        { id: 'Vendor.Editor', name: 'Editor', current: '1.0', available: '1.1', source: 'winget' },
        { id: 'Python.Python.3.12', name: 'Python 3.1…', current: '3.12.1', available: '3.12.4', source: 'winget', row: 'HKLM64|Py' },
      ] })));
      await page.reload();
      await openInstalled(page);
      await page.waitForFunction((sw) => sw.upgLoadedAt > 0 && !sw.upgChecking, await swPageOf(page));
      t.eq(await page.getAttribute('.tab[data-tab="apps"]', 'title'), '2 个软件有更新', 'cut names: tooltip');
      t.eq((await chipCounts(page))[1], '2', 'cut names: the updates chip');
      t.eq(await rowOf(page, 'Python 3.12').locator('[data-upg]').getAttribute('data-upg'), 'Python.Python.3.12', 'cut name on its row');

      await page.unroute('**/api/store/upgrades');
      await page.reload();
      await openInstalled(page);
      await page.waitForFunction((sw) => sw.upgrades.length === 3 && document.querySelectorAll('[data-upg]').length === 3,
        await swPageOf(page));
      t.check(await page.isVisible('#swTabDot') && await page.isVisible('#swSegDot'), 'both dots shown');
      t.eq(await page.getAttribute('.tab[data-tab="apps"]', 'title'), '3 个软件有更新', 'tooltip');
      const py = rowOf(page, 'Python 3.12').locator('[data-upg]');
      t.eq(await py.getAttribute('title'), '从 3.12.1 升到 3.12.4；运行时组件，升级前确认依赖', 'python warning');
      t.eq(await rowOf(page, 'Editor').locator('[data-upg]').getAttribute('title'), '从 1.0 升到 1.1', 'plain title');
    }],

    ['the update button through the fake winget: progress, failure, success and a lost task', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      await page.clock.pauseAt(Date.now() + 60000);
      await openInstalled(page);
      await page.waitForFunction(() => document.querySelectorAll('[data-upg]').length === 3);

      await page.click('[data-upg="Vendor.Editor"]');
      t.eq(await upgText(page, 'Vendor.Editor'), '连接中…', 'connecting');
      await pollUntil(page, 'Vendor.Editor', '下载中…');
      t.eq(await page.$$eval('[data-upg]', (bs) => bs.map((b) => [b.dataset.upg, b.disabled])),
        [['Vendor.Editor', true], ['Python.Python.3.12', true], ['Vendor.Notes', true]], 'every button disabled');
      gate('Vendor.Editor', 1);
      await pollUntil(page, 'Vendor.Editor', '下载 38%');
      gate('Vendor.Editor', 2, 'fail');
      await pollUntil(page, 'Vendor.Editor', '重试');
      const ed = page.locator('[data-upg="Vendor.Editor"]');
      t.eq(await ed.getAttribute('title'), 'winget 返回失败：安装失败：<坏了>', 'server text as tooltip');
      t.check(await ed.evaluate((b) => b.classList.contains('error')), 'red');
      t.check(!(await page.isDisabled('[data-upg="Vendor.Notes"]')), 'others enabled again');
      await page.clock.runFor(4100);
      t.eq(await upgText(page, 'Vendor.Editor'), '重试', 'still red before 4.2 s');
      await page.clock.runFor(100);
      t.eq(await upgText(page, 'Vendor.Editor'), '更新', 'back to 更新');

      await page.click('[data-upg="Vendor.Notes"]');
      await pollUntil(page, 'Vendor.Notes', '下载中…');
      gate('Vendor.Notes', 1);
      gate('Vendor.Notes', 2, 'ok');
      for (let i = 0; i < 200 && await page.$('[data-upg="Vendor.Notes"]'); i++) await onePoll(page);
      // The list reloads after a success; the page's clock stays still, so wait here in real time.
      for (let i = 0; i < 100 && await page.$$eval('[data-upg]', (b) => b.length) !== 2; i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
      t.eq(await page.$$eval('[data-upg]', (b) => b.map((x) => x.dataset.upg).sort()), ['Python.Python.3.12', 'Vendor.Editor'],
        'the upgraded row lost its button');
      t.eq(await page.getAttribute('.tab[data-tab="apps"]', 'title'), '2 个软件有更新', 'tooltip counts the rest');

      await page.click('[data-upg="Python.Python.3.12"]');
      await pollUntil(page, 'Python.Python.3.12', '下载中…');
      await t.restart();
      await pollUntil(page, 'Python.Python.3.12', '重试');
      t.eq(await page.getAttribute('[data-upg="Python.Python.3.12"]', 'title'), '任务丢了，可能管家重启过', 'lost task');
      gate('Python.Python.3.12', 1);
      gate('Python.Python.3.12', 2, 'fail');
    }],
  ],
};
