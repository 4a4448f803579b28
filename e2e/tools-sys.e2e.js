'use strict';
// The system pages: patches and drivers, with server texts shown literally.
const { openTool, json } = require('./pages');

const STATUS = {
  osVersion: 'Microsoft Windows 10 <b>专业版</b> 10.0.19045', osBuild: '19045', hotfixCount: 1,
  hotfixes: [{ id: 'KB5032189', description: '<i>Security Update</i>', installed: '2023-11-15' }],
  lastChecked: '2026-12-01 09:00:00', autoUpdate: true, note: '系统自动更新处于默认状态。',
};

module.exports = {
  tests: [
    ['patches list hotfixes and pending updates as text, and a forced search asks again', async (t) => {
      const { page } = t;
      const pending = [];
      await page.route('**/api/patch', (r) => r.fulfill(json(STATUS)));
      await page.route('**/api/patch/pending*', (r) => {
        pending.push(new URL(r.request().url()).search);
        r.fulfill(json({ ok: true, count: 2, sizeMB: 0.1, cached: pending.length === 1, busy: false,
          items: [{ title: '<script>x</script> 更新', kb: 'KB1', severity: 'Critical', sizeMB: 0.04 },
            { title: 'b', kb: '', severity: '', sizeMB: 0 }],
          checked: '2026-12-01 09:00:00', note: '以下更新只做展示，安装请走系统「设置 → Windows 更新」' }));
      });
      await openTool(page, 'patch');
      await page.waitForSelector('#patchPending .patch-item');
      t.check((await page.textContent('#patchBody .patch-sum')).startsWith('Microsoft Windows 10 <b>专业版</b> 10.0.19045 · Build 19045 · 已装补丁 1 条'), 'summary');
      t.eq(await page.textContent('#patchBody .patch-fix .muted'), '<i>Security Update</i> · 2023-11-15', 'hotfix row');
      t.eq(await page.$$eval('#patchPending .patch-item .muted', (els) => els.map((e) => e.textContent)),
        ['KB1 · Critical · 0.04 MB', '— · 未标等级 · 大小未知'], 'pending rows');
      t.eq(await page.textContent('#patchPending .hint'), '2 条 · 0.1 MB · 缓存', 'head');
      t.eq(await page.$$eval('#patchBody script, #patchBody .patch-sum b, #patchBody i', (els) => els.length), 0, 'no elements from data');
      t.eq(await page.textContent('#btnPendingAgain'), '重查', 'cached result offers a new search');
      await page.click('#btnPendingAgain');
      await page.waitForFunction(() => document.querySelector('#btnPendingAgain') &&
        document.querySelector('#btnPendingAgain').textContent === '再查一次');
      t.eq(pending, ['', '?force=1'], 'first unforced, then forced');
    }],

    ['a failed pending search says so, and the scan shows its message', async (t) => {
      const { page } = t;
      await page.route('**/api/patch', (r) => r.fulfill(json({ ...STATUS, osBuild: '', hotfixes: null, hotfixCount: 0, note: '' })));
      await page.route('**/api/patch/pending*', (r) => r.fulfill(json({ ok: false, count: 0, sizeMB: 0, items: null,
        checked: '', note: '查询超时（100 秒），Windows 更新服务可能正在忙', cached: false, busy: false })));
      await page.route('**/api/patch/scan', (r) => r.fulfill(json({ message: '启动 powershell 失败：<坏>', ok: false })));
      await openTool(page, 'patch');
      await page.waitForSelector('#patchPending .tag');
      t.eq(await page.textContent('#patchPending .tag'), '没查到', 'mark');
      t.eq(await page.textContent('#patchPending p.muted'), '查询超时（100 秒），Windows 更新服务可能正在忙', 'note');
      t.check((await page.textContent('#patchBody')).includes('未读取到补丁记录'), 'no hotfixes');
      t.eq(await page.textContent('#patchBody .patch-sum'), 'Microsoft Windows 10 <b>专业版</b> 10.0.19045 · 已装补丁 0 条',
        'no separator beside a missing value');
      await page.click('#btnPatchScan');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '触发失败', 'a failed run is not called triggered');
      t.eq(await page.textContent('#dlgBody'), '启动 powershell 失败：<坏>', 'message as text');
    }],

    ['a scan that ran says triggered, with its output', async (t) => {
      const { page } = t;
      await page.route('**/api/patch', (r) => r.fulfill(json(STATUS)));
      await page.route('**/api/patch/pending*', (r) => r.fulfill(json({ ok: true, count: 0, sizeMB: 0, items: [],
        checked: '', note: '系统当前没有待装更新', cached: false, busy: false })));
      await page.route('**/api/patch/scan', (r) => r.fulfill(json({ message: '已触发更新扫描（不会自动安装）\r\n', ok: true })));
      await openTool(page, 'patch');
      await page.click('#btnPatchScan');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '扫描已触发', 'dialog');
      t.check((await page.textContent('#dlgBody')).startsWith('已触发更新扫描（不会自动安装）'), 'output');
    }],

    ['drivers group by class in the fixed order and mark old and unsigned ones', async (t) => {
      const { page } = t;
      const dev = (name, cls, extra) => ({ name, class: cls, status: 'OK', version: '1.0', date: '2020-01-01',
        provider: 'Intel', signed: true, inf: 'oem1.inf', old: false, ...extra });
      await page.route('**/api/driver/list', (r) => r.fulfill(json({ count: 4, unsigned: 1, old: 1,
        items: [dev('<img src=x onerror=alert(1)>', 'net', { old: true }), dev('Intel UHD', 'Display', { signed: false, version: '', provider: '' }),
          dev('', 'WEIRD', {}), dev('Second GPU', 'DISPLAY', {})],
        checked: '2026-12-01 09:00:00', note: '有 1 个设备驱动没有数字签名，注意来源' })));
      await openTool(page, 'hwdriver');
      await page.waitForSelector('#hwdrvBody .drv-group');
      t.eq(await page.$$eval('#hwdrvBody .drv-group h3', (els) => els.map((e) => e.textContent)), ['显卡', '网卡', 'WEIRD'], 'groups');
      t.eq(await page.$$eval('#hwdrvBody .drv-item b', (els) => els.map((e) => e.textContent)),
        ['Intel UHD 未签名', 'Second GPU', '<img src=x onerror=alert(1)> 旧', '未命名设备'], 'rows');
      t.eq(await page.textContent('#hwdrvBody .drv-item .muted'), '— · 2020-01-01 · —', 'dashes');
      t.eq(await page.$$eval('#hwdrvBody img', (els) => els.length), 0, 'no elements from data');
      t.check((await page.textContent('#hwdrvBody .drv-sum')).startsWith('设备驱动 4 项 · 旧 1 · 未签名 1'), 'summary');
    }],

    ['the export shows the path, or why it was not made', async (t) => {
      const { page } = t;
      await page.route('**/api/driver/list', (r) => r.fulfill(json({ count: 0, items: [], unsigned: 0, old: 0, checked: '', note: '' })));
      let ok = true;
      await page.route('**/api/driver/export', (r) => r.fulfill(json(ok
        ? { path: 'C:\\Users\\u\\Desktop\\驱动清单-20261201-0900.html', count: 3, kb: 2.3, ok: true, note: '已导出 3 项设备驱动清单，2.3 KB；重装系统后照型号去官网下驱动' }
        : { path: '', count: 0, kb: 0, ok: false, note: '读取驱动清单失败: <坏>' })));
      await openTool(page, 'hwdriver');
      // The placeholder is a muted line too: wait until the reply has replaced it.
      await page.waitForFunction(() => { const m = document.querySelector('#hwdrvBody .muted'); return m && !m.textContent.startsWith('读取中'); });
      t.eq(await page.textContent('#hwdrvBody .muted'), '没读到驱动信息', 'empty');
      await page.click('#btnHwDrvExport');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '驱动清单已导出', 'success');
      t.eq(await page.textContent('#dlgBody .mono'), 'C:\\Users\\u\\Desktop\\驱动清单-20261201-0900.html', 'path');
      t.eq(await page.textContent('#btnHwDrvExport'), '导出驱动清单', 'button back');
      await page.click('#dlgOk');
      ok = false;
      await page.click('#btnHwDrvExport');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '导出没做成', 'failure');
      t.eq(await page.textContent('#dlgBody'), '读取驱动清单失败: <坏>', 'note as text');
    }],
  ],
};
