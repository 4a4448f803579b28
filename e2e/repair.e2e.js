'use strict';
// Repair, first aid and the component-store card, with the server's replies stubbed (PowerShell and
// DISM cannot answer here) and every server text shown literally.

const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
const XSS = '<img src=x onerror=alert(1)>';
const task = (over) => ({ id: 'comps-1', name: '组件存储清理（WinSxS）', running: true, done: false, success: false,
  output: [], started: '2026-12-15T10:00:00+08:00', finished: '0001-01-01T00:00:00Z', ...over });

module.exports = {
  tests: [
    ['the card posts the clean action, shows it was submitted, and reloads the clean page when the job ends', async (t) => {
      const { page } = t;
      const posted = [];
      let scans = 0;
      let release;
      const gate = new Promise((r) => { release = r; });
      await page.route('**/api/clean/scan', (r) => { scans++; r.fulfill(json([])); });
      await page.route('**/api/repair/deep', (r) => { posted.push(r.request().postDataJSON()); r.fulfill(json(task())); });
      await page.route('**/api/repair/task*', async (r) => {
        await gate;
        r.fulfill(json(task({ running: false, done: true, success: true, output: [XSS, '[完成] 命令正常结束'] })));
      });
      await page.click('.tab[data-tab="clean"]');
      await page.click('#caLinkDeep');
      await page.click('#btnCompClean');
      t.eq(await page.textContent('#dlgTitle'), '清理组件存储', 'dialog');
      const before = scans;
      await page.click('#dlgOk');
      await page.waitForSelector('#compLog:not(.hidden)');
      t.eq(posted, [{ action: 'comps' }], 'posted');
      t.eq(await page.textContent('#compOutput'), '已提交，DISM 正在工作…', 'submitted');
      t.eq(await page.textContent('#compState'), '运行中…', 'state');
      release();
      await page.waitForFunction(() => document.querySelector('#compState').textContent === '已完成');
      t.eq(await page.textContent('#compOutput'), XSS + '\n[完成] 命令正常结束', 'output as text');
      t.eq(await page.textContent('#dlgTitle'), '组件存储清理（WinSxS）结束', 'end dialog');
      for (let i = 0; i < 200 && scans <= before; i++) await page.waitForTimeout(25);
      t.check(scans > before, 'loadClean ran after the job');
      t.eq(await page.$$eval('#compLog img, #dlgBody img', (els) => els.length), 0, 'no elements from data');
    }],

    ['a rescue whose first step fails lists all four steps, escaped', async (t) => {
      const { page } = t;
      const report = { score: 68, level: 'risk', riskCount: 1, warnCount: 2, admin: false,
        scannedAt: '2026-12-15T10:00:00+08:00', checks: [
          { id: 'disk', title: '系统盘空间', status: 'risk', value: XSS, detail: XSS, action: 'tab', target: 'clean' },
          { id: 'dns', title: 'DNS 解析', status: 'ok', value: '127.0.0.1', detail: 'Qarvel后端域名解析正常', fix: 'dns' }] };
      await page.route('**/api/firstaid', (r) => r.fulfill(json(report)));
      await page.route('**/api/firstaid/rescue', (r) => r.fulfill(json({ steps: [
        { name: '刷新 DNS 缓存', ok: false, output: XSS }, { name: '清空用户临时目录', ok: true, output: '临时目录已清理' },
        { name: '重建图标缓存', ok: true, output: '' }, { name: '清理缩略图缓存', ok: true, output: '' }] })));
      await page.click('.tab[data-tab="tools"]');
      await page.click('.tool-card[data-tool="firstaid"]');
      await page.waitForSelector('#faList .fa-row');
      t.eq(await page.textContent('#faHero h3'), '发现 1 项风险，建议先急救', 'hero');
      t.eq(await page.textContent('#faHero .fa-score b'), '68', 'score');
      await page.waitForFunction(() => !document.querySelector('#btnFaRescue').disabled);
      await page.click('#btnFaRescue');
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#dlgTitle').textContent.startsWith('急救完成'));
      t.eq(await page.textContent('#dlgTitle'), '急救完成（3/4）', 'title');
      t.eq(await page.$$eval('#dlgBody .fa-step', (els) => els.length), 4, 'four steps');
      t.eq(await page.$$eval('#dlgBody img, #faList img', (els) => els.length), 0, 'no elements from data');
    }],
  ],
};
