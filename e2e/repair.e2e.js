'use strict';
// Repair, first aid and the component-store card. PowerShell and DISM cannot answer here: the real
// server shows how their absence reads, and stubbed replies show success paths, every server text
// shown literally.
const { openTool, dlgText, waitDialog, json, HOSTILE } = require('./pages');

const task = (over) => ({ id: 'comps-1', name: '组件存储清理（WinSxS）', running: true, done: false, success: false,
  output: [], started: '2026-12-15T10:00:00+08:00', finished: '0001-01-01T00:00:00Z', ...over });

// Opens the deep-clean panel and the card's dialog behind button.
async function openCardDialog(page, button, title) {
  await page.click('.tab[data-tab="clean"]');
  await page.click('#caLinkDeep');
  await page.click(button);
  await waitDialog(page, title);
}

module.exports = {
  tests: [
    ['the card posts the clean action, shows it was submitted, and reloads the clean page and overview when the job ends', async (t) => {
      const { page } = t;
      const posted = [];
      let release;
      const gate = new Promise((r) => { release = r; });
      await page.route('**/api/clean/scan', (r) => r.fulfill(json([])));
      await page.route('**/api/repair/deep', (r) => { posted.push(r.request().postDataJSON()); r.fulfill(json(task())); });
      await page.route('**/api/repair/task*', async (r) => {
        await gate;
        r.fulfill(json(task({ running: false, done: true, success: true, output: [HOSTILE, '[完成] 命令正常结束'] })));
      });
      await openCardDialog(page, '#btnCompClean', '清理组件存储');
      t.eq(await page.textContent('#dlgOk'), '知道了', 'default button');
      await page.click('#dlgOk');
      await page.waitForSelector('#compLog:not(.hidden)');
      t.eq(posted, [{ action: 'comps' }], 'posted');
      t.eq(await page.textContent('#compOutput'), '已提交，DISM 正在工作…', 'submitted');
      t.eq(await page.textContent('#compState'), '运行中…', 'state');
      t.eq(await page.textContent('#compName'), '组件存储清理（WinSxS）', 'name');
      // Only requests after the job ends count: the frame loads both once at start.
      const reloads = Promise.all(['/api/clean/scan', '/api/overview'].map((p) => page.waitForRequest((q) => q.url().endsWith(p))));
      release();
      await page.waitForFunction(() => document.querySelector('#compState').textContent === '已完成');
      t.eq(await page.textContent('#compOutput'), HOSTILE + '\n[完成] 命令正常结束', 'output as text');
      await waitDialog(page, '组件存储清理（WinSxS）结束');
      t.check((await dlgText(page)).includes('已完成。'), 'end text');
      await reloads;
      t.eq(await page.$$eval('#compLog img, #dlgBody img', (els) => els.length), 0, 'no elements from data');
      await page.click('#dlgOk');
      await page.click('#compClose');
      t.check(await page.isHidden('#compLog'), 'log folded');
    }],

    ['the analysis against the real server ends with an error, as PowerShell is missing here', async (t) => {
      const { page } = t;
      await openCardDialog(page, '#btnCompAnalyze', '分析组件存储');
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#compState').textContent === '已结束（有错误）');
      await waitDialog(page, '组件存储分析（WinSxS）结束');
      t.check((await dlgText(page)).includes('已结束，输出里有错误信息。'), 'end text');
      const out = await page.textContent('#compOutput');
      t.check(out.startsWith('[退出] ') && out.includes('PowerShell'), 'last line: ' + out);
    }],

    ['a card whose start is refused says so and shows no log', async (t) => {
      const { page } = t;
      await page.route('**/api/repair/deep', (r) => r.fulfill(json({ error: '未知的深度修复项: ' + HOSTILE }, 400)));
      await openCardDialog(page, '#btnCompClean', '清理组件存储');
      await page.click('#dlgOk');
      await waitDialog(page, '启动失败');
      t.eq(await dlgText(page), '未知的深度修复项: ' + HOSTILE, 'error as text');
      t.check(await page.isHidden('#compLog'), 'no log');
    }],

    ['the repair page without admin rights: deep buttons off, a quick repair fails with the runner\'s error', async (t) => {
      const { page } = t;
      await openTool(page, 'repair');
      await page.waitForFunction(() => document.querySelector('#repairStatus').textContent !== '需要管理员权限才能跑深度修复');
      t.eq(await page.textContent('#repairStatus'), '当前非管理员：深度修复需以管理员身份运行', 'status');
      t.eq(await page.$$eval('.repair-deep', (els) => els.map((b) => [b.disabled, b.style.opacity])),
        [[true, '0.5'], [true, '0.5'], [true, '0.5']], 'deep buttons');
      await page.click('.repair-quick[data-action="flushdns"]');
      await waitDialog(page, '修复失败');
      t.check((await dlgText(page)).includes('本机没有 Windows PowerShell'), 'runner error: ' + await dlgText(page));
      t.check(!(await page.isDisabled('.repair-quick[data-action="flushdns"]')), 'button back on');
    }],

    ['a deep repair is confirmed, polled and its output shown as text', async (t) => {
      const { page } = t;
      const posted = [];
      await page.route('**/api/repair/admin', (r) => r.fulfill(json({ isAdmin: true })));
      await page.route('**/api/repair/deep', (r) => {
        posted.push(r.request().postDataJSON());
        r.fulfill(json(task({ id: 'sfc-1', name: 'SFC 系统文件检查修复' })));
      });
      await page.route('**/api/repair/task*', (r) => {
        r.fulfill(json(task({ id: 'sfc-1', name: 'SFC 系统文件检查修复', running: false, done: true,
          output: [HOSTILE, '[err] 拒绝访问', '[退出] exit status 3'] })));
      });
      await openTool(page, 'repair');
      await page.waitForFunction(() => document.querySelector('#repairStatus').textContent === '已获得管理员权限');
      t.check(!(await page.isDisabled('.repair-deep[data-action="sfc"]')), 'deep enabled');
      await page.click('.repair-deep[data-action="sfc"]');
      await waitDialog(page, '确认执行');
      t.check((await dlgText(page)).startsWith('即将执行：SFC 系统文件'), 'confirm text');
      await page.click('#dlgOk');
      await waitDialog(page, '修复结束');
      t.eq(posted, [{ action: 'sfc' }], 'posted');
      t.eq(await page.textContent('#repairState'), '已结束(有错误)', 'state');
      t.eq(await page.textContent('#repairOutput'), HOSTILE + '\n[err] 拒绝访问\n[退出] exit status 3', 'output');
      t.check((await dlgText(page)).startsWith('SFC 系统文件检查修复 已结束。'), 'end text');
      t.eq(await page.$$eval('#repairLog img, #dlgBody img', (els) => els.length), 0, 'no elements from data');
      await page.route('**/api/repair/quick', (r) => r.fulfill(json({ output: ' \r\n' })));
      await page.click('#dlgOk');
      await page.click('.repair-quick[data-action="iconcache"]');
      await waitDialog(page, '修复完成');
      t.eq(await page.$$eval('#dlgBody b, #dlgBody pre', (els) => els.map((e) => e.textContent)), ['图标缓存', '完成'], 'blank output');
    }],

    ['a rescue whose first step fails lists all four steps, escaped', async (t) => {
      const { page } = t;
      const report = { score: 68, level: 'risk', riskCount: 1, warnCount: 2, admin: false,
        scannedAt: '2026-12-15T10:00:00+08:00', checks: [
          { id: 'disk', title: '系统盘空间', status: 'risk', value: HOSTILE, detail: HOSTILE, action: 'tab', target: 'clean' },
          { id: 'dns', title: 'DNS 解析', status: 'ok', value: '127.0.0.1', detail: 'Qarvel后端域名解析正常', fix: 'dns' }] };
      let scans = 0;
      await page.route('**/api/firstaid', (r) => { scans++; r.fulfill(json(report)); });
      await page.route('**/api/firstaid/rescue', (r) => r.fulfill(json({ steps: [
        { name: '刷新 DNS 缓存', ok: false, output: HOSTILE }, { name: '清空用户临时目录', ok: true, output: '临时目录已清理' },
        { name: '重建图标缓存', ok: true, output: '' }, { name: '清理缩略图缓存', ok: true, output: '' }] })));
      await openTool(page, 'firstaid');
      await page.waitForSelector('#faList .fa-row');
      t.eq(await page.textContent('#faHero h3'), '发现 1 项风险，建议先急救', 'hero');
      t.eq(await page.textContent('#faHero .fa-score b'), '68', 'score');
      t.eq(await page.$$eval('#faHero .tag', (els) => els.map((e) => e.textContent)),
        ['普通权限（深度修复受限）', '风险 1', '提醒 2', '不自动改系统'], 'tags');
      t.eq(await page.$$eval('#faList .fa-row button', (els) => els.map((e) => e.textContent)), ['去查看'], 'row buttons');
      await page.waitForFunction(() => !document.querySelector('#btnFaRescue').disabled);
      await page.click('#btnFaRescue');
      await waitDialog(page, '一键急救');
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#dlgTitle').textContent.startsWith('急救完成'));
      t.eq(await page.textContent('#dlgTitle'), '急救完成（3/4）', 'title');
      t.eq(await page.$$eval('#dlgBody .fa-step', (els) => els.map((e) => e.textContent)),
        ['刷新 DNS 缓存 有报错' + HOSTILE, '清空用户临时目录 完成临时目录已清理', '重建图标缓存 完成', '清理缩略图缓存 完成'], 'four steps');
      await page.waitForFunction(() => !document.querySelector('#btnFaRescue').disabled);
      t.eq(scans, 2, 'checked again after the rescue');
      t.eq(await page.$$eval('#dlgBody img, #faList img', (els) => els.length), 0, 'no elements from data');
      await page.click('#dlgOk');
      await page.click('#faList [data-fa-tab]');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'clean', 'row opens its tab');
    }],
  ],
};
