'use strict';
// The check-up page: the scan (stubbed in the collection script's shape, since PowerShell cannot
// answer here), its six blocks and the analysis dialog, with every machine text shown literally.
const { json, HOSTILE } = require('./pages');

const REPORT = {
  startup: [{ name: HOSTILE, command: '"C:\\gone.exe" ' + HOSTILE, location: 'HKLM', user: 'Public', exists: false },
    { name: 'ok', command: 'C:\\ok.exe', location: 'HKCU', user: 'u', exists: true }],
  services: Array.from({ length: 31 }, (_, i) => ({ name: 'svc' + i, displayName: i ? 'S' + i : '', state: 'Running',
    startMode: 'Auto', pathName: 'C:\\s' + i + '.exe' })),
  tasks: [],
  hosts: [HOSTILE],
  conns: [{ remoteAddr: '1.2.3.4', remotePort: 443, pid: 77, process: '' }],
  recentExe: null,
  system: { caption: 'Windows 11 Pro', version: '10.0', build: '22631', installDate: '', lastBoot: '', uptimeHours: 5.2 },
  scanTime: '2026-12-15 10:00:00',
};

async function openHealth(page) {
  await page.click('.tab[data-tab="tools"]');
  await page.click('.tool-card[data-tool="health"]');
  await page.waitForSelector('#page-health.active');
}

async function scanThenAnalyse(page) {
  await openHealth(page);
  await page.click('#btnHealth');
  await page.waitForSelector('.health-block');
  await page.click('#btnAiReport');
  await page.waitForFunction(() => document.getElementById('dlgTitle').textContent === 'AI 体检报告');
}

module.exports = {
  tests: [
    ['without PowerShell the real scan fails with the runner\'s error', async (t) => {
      const { page } = t;
      await openHealth(page);
      t.eq(await page.textContent('#healthBody'), '还没有扫描结果，点右上角「开始扫描」。', 'empty state');
      t.eq(await page.isDisabled('#btnAiReport'), true, 'AI 研判 waits for a check-up');
      await page.click('#btnHealth');
      await page.waitForSelector('#healthBody .err');
      t.check((await page.textContent('#healthBody .err')).startsWith('扫描失败：'), 'failure shown');
      t.eq(await page.textContent('#btnHealth'), '开始扫描', 'button reads 开始扫描 again');
      t.eq(await page.isDisabled('#btnAiReport'), true, 'still nothing to analyse');
    }],

    ['a check-up renders six blocks with caps and empty texts, all as text', async (t) => {
      const { page } = t;
      await page.route('**/api/health/scan', (r) => r.fulfill(json(REPORT)));
      await openHealth(page);
      await page.click('#btnHealth');
      await page.waitForSelector('.health-block');
      const blocks = await page.$$eval('.health-block', (els) => els.map((e) => [e.querySelector('h3').textContent,
        e.querySelector('.page-head .muted').textContent, e.querySelectorAll('.health-row, .mono').length]));
      t.eq(blocks.map((b) => b[0]), ['启动项', '非系统服务', '自定义计划任务', '外联连接', 'hosts 记录', '近期下载的可执行文件'], 'titles');
      t.eq(blocks[1][1], '31', 'full count of services');
      t.eq(await page.$$eval('.health-block:nth-of-type(2) .health-row', (els) => els.length), 30, 'first 30 services');
      t.eq(await page.textContent('.health-block:nth-of-type(2) .health-row b'), 'svc0', 'name when display name is empty');
      t.check((await page.textContent('#healthBody')).includes('无自定义计划任务'), 'empty tasks');
      t.check((await page.textContent('#healthBody')).includes('近 14 天下载目录无可执行文件'), 'null list counts as empty');
      t.check((await page.textContent('#healthBody')).includes('pid 77'), 'pid when the process has no name');
      t.eq(await page.textContent('.warn'), '发现 1 个目标文件缺失的启动项', 'missing targets');
      t.eq(await page.textContent('.tag.unknown'), '文件缺失', 'tag');
      t.check((await page.textContent('#healthBody')).includes(HOSTILE), 'hostile texts shown literally');
      t.eq(await page.$$eval('#healthBody img', (els) => els.length), 0, 'no element made from data');
      t.check((await page.textContent('.health-sum')).includes('Windows 11 Pro · Build 22631 · 开机 5.2 小时 · 扫描于 2026-12-15 10:00:00'), 'summary');
      t.eq(await page.isDisabled('#btnAiReport'), false, 'AI 研判 enabled');
    }],

    ['sizes under 1 MB read in KB, and a missing build leaves no separator', async (t) => {
      const { page } = t;
      const exe = (name, sizeMB) => ({ path: 'C:\\Users\\u\\Downloads\\' + name, sizeMB, modTime: '2026-12-14 09:00' });
      await page.route('**/api/health/scan', (r) => r.fulfill(json({ ...REPORT, system: { ...REPORT.system, build: '' },
        recentExe: [exe('big.exe', 2.5), exe('small.exe', 0.3), exe('tiny.exe', 0)] })));
      await openHealth(page);
      await page.click('#btnHealth');
      await page.waitForSelector('.health-block');
      t.eq(await page.$$eval('.health-block:nth-of-type(6) .health-row .mono', (els) => els.map((e) => e.textContent)),
        ['2.5 MB · 2026-12-14 09:00', '307 KB · 2026-12-14 09:00', '不到 0.1 MB · 2026-12-14 09:00'], 'sizes');
      t.eq(await page.textContent('.health-sum'), 'Windows 11 Pro · 开机 5.2 小时 · 扫描于 2026-12-15 10:00:00', 'summary');
    }],

    ['AI 研判 sends the stored check-up and shows the report escaped with its line breaks', async (t) => {
      const { page } = t;
      let sent = null;
      await page.route('**/api/health/scan', (r) => r.fulfill(json(REPORT)));
      await page.route('**/api/ai/health', (r) => { sent = r.request().postDataJSON(); r.fulfill(json({ report: 'a\n' + HOSTILE, source: 'ai' })); });
      await scanThenAnalyse(page);
      t.eq(sent && sent.scanTime, REPORT.scanTime, 'the stored check-up is posted');
      t.eq(await page.$$eval('#dlgBody .ai-report br', (els) => els.length), 1, 'line break kept');
      t.check((await page.textContent('#dlgBody .ai-report')).includes(HOSTILE), 'report as text');
      t.eq(await page.$$eval('#dlgBody img', (els) => els.length), 0, 'no element from the report');
      t.eq(await page.textContent('#dlgBody p.muted'), '来源：豆包大模型（建议仅供参考）', 'source');
    }],

    ['the real analysis without a login answers with the rule report', async (t) => {
      const { page } = t;
      await page.route('**/api/health/scan', (r) => r.fulfill(json(REPORT)));
      await scanThenAnalyse(page);
      t.check((await page.textContent('#dlgBody .ai-report')).startsWith('【系统概况】Windows 11 Pro，Build 22631，已开机 5.2 小时。'), 'rules');
      t.eq(await page.textContent('#dlgBody p.muted'), '来源：本地规则（建议仅供参考）', 'source');
    }],
  ],
};
