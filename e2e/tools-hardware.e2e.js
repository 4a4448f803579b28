'use strict';
// The hardware page against the real binary on a fake machine whose registry the suite seeds; the
// health block with records routed in, model names and reasons shown as text.
const fs = require('node:fs');
const path = require('node:path');
const { openTool, json } = require('./pages');

const GB = 1073741824;
const CLASS = 'HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}';
const HKLM = [
  'Windows Registry Editor Version 5.00', '',
  '[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0]', '"ProcessorNameString"="Intel(R) Core(TM) i5-8500 <b>CPU</b>"', '',
  '[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS]', '"BaseBoardManufacturer"="ASUSTeK"', '"BaseBoardProduct"="PRIME B360M-A"',
  '"BIOSVendor"="American Megatrends Inc."', '"BIOSVersion"="2001"', '"BIOSReleaseDate"="03/08/2023"', '',
  '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]', '"ProductName"="Windows 10 Pro"', '"DisplayVersion"="23H2"',
  '"CurrentBuildNumber"="22000"', '',
  `[${CLASS}\\0000]`, '"DriverDesc"="NVIDIA GeForce RTX 3060"', '',
  `[${CLASS}\\0001]`, '"DriverDesc"="NVIDIA GEFORCE RTX 3060"', '',
  `[${CLASS}\\0002]`, '"DriverDesc"="Microsoft Basic Render Driver"', '',
  `[${CLASS}\\0003]`, '"DriverDesc"="Microsoft Remote Display Adapter"', '', '',
].join('\r\n');

const rows = (page, card) => page.$$eval('#hwGrid .hw-card', (cards, title) => {
  const c = cards.find((x) => x.querySelector('h3').textContent === title);
  return c ? [...c.querySelectorAll('.hw-row')].map((r) => [...r.children].map((e) => e.textContent)) : null;
}, card);

async function healthDrawn(page) {
  await page.waitForFunction(() => {
    const h = document.querySelector('#hwHealth');
    return h && !h.textContent.includes('正在读 SMART…');
  });
}

const DISK = {
  index: 0, model: 'Samsung <img src=x onerror=alert(1)>', serial: 'S3Z1<i>NB</i>', ok: true, reason: '', tempC: 61,
  powerOnHours: 1234567, powerCycles: 0, lifeLeft: 25, reallocated: 2, pending: 1, wear: -1, verdict: '警告',
  notes: ['有 1 个待重映射扇区，疑似坏道，建议尽快备份', '温度 61℃，偏高，检查一下机箱风道'],
};
const NONE = { index: -1, model: '', serial: '', ok: false, reason: '读不到物理盘列表，需要管理员权限', tempC: 0, powerOnHours: 0,
  powerCycles: 0, lifeLeft: 0, reallocated: 0, pending: 0, wear: 0, verdict: '无数据', notes: null };

module.exports = {
  seed(home, env) {
    const machine = path.join(path.dirname(home), 'machine');
    fs.mkdirSync(path.join(machine, 'c', 'Users', 'u', 'AppData', 'Local', 'Temp'), { recursive: true });
    fs.mkdirSync(path.join(machine, 'd'), { recursive: true });
    const U = 'C:\\Users\\u';
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({
      mounts: { 'C:\\': 'c', 'D:\\': 'd' },
      drives: [{ letter: 'C', type: 'fixed', fileSystem: 'NTFS', totalBytes: 100 * GB, freeBytes: 25 * GB },
        { letter: 'D', type: 'removable', fileSystem: 'FAT32', totalBytes: 8 * GB, freeBytes: 8 * GB }],
      memory: { total: 8 * GB, avail: 2 * GB, commitLimit: 0, committed: 0 },
      env: { USERPROFILE: U, LOCALAPPDATA: U + '\\AppData\\Local', TEMP: U + '\\AppData\\Local\\Temp', TMP: U + '\\AppData\\Local\\Temp',
        VELTRANE_HOME: U + '\\AppData\\Local\\Veltrane', USERNAME: 'u', SystemDrive: 'C:', SystemRoot: 'C:\\Windows' },
      userName: 'u', computerName: 'E2E-<PC>',
    }));
    fs.mkdirSync(path.join(machine, 'state', 'registry'), { recursive: true });
    fs.writeFileSync(path.join(machine, 'state', 'registry', 'HKLM.reg'), HKLM);
    env.VELTRANE_MACHINE = machine;
  },

  tests: [
    ['the summary comes from the seeded machine, and the health block follows it', async (t) => {
      const { page } = t;
      const order = [];
      page.on('request', (r) => { if (r.url().includes('/api/hardware')) order.push('ask ' + new URL(r.url()).pathname); });
      page.on('response', (r) => { if (r.url().includes('/api/hardware')) order.push('got ' + new URL(r.url()).pathname); });
      await openTool(page, 'hardware');
      await healthDrawn(page);
      const cpu = await rows(page, '处理器');
      t.eq([cpu[0], cpu[2]], [['型号', 'Intel(R) Core(TM) i5-8500 <b>CPU</b>'], ['架构', 'amd64']], 'processor');
      t.check(/^[1-9]\d* 个$/.test(cpu[1][1]), 'cores: ' + cpu[1][1]);
      t.eq(await rows(page, '系统'), [['计算机名', 'E2E-<PC>'], ['系统版本', 'Windows 11 Pro · 23H2 · Build 22000'],
        ['主板', 'ASUSTeK PRIME B360M-A'], ['BIOS', 'American Megatrends Inc. · 2001 · 03/08/2023']], 'system');
      t.eq(await rows(page, '内存'), [['总容量', '8 GB'], ['已用', '6 GB（75%）']], 'memory');
      t.eq(await rows(page, '显卡'), [['设备', 'NVIDIA GeForce RTX 3060']], 'adapters');
      t.eq(await rows(page, '磁盘'), [['C:\\', '25.0 GB 可用 / 100.0 GB']], 'fixed drives only');
      t.eq(await page.$eval('#hwGrid .hw-drive .hw-bar i', (e) => [e.style.width, e.className]), ['75%', 'warn'], 'drive bar');
      t.eq(order.slice(0, 3), ['ask /api/hardware', 'got /api/hardware', 'ask /api/hardware/health'], 'health asked after the summary');
      t.check((await page.textContent('#hwHealth .hw-disk-head b')).startsWith('盘 '), 'a health record of the host');
      t.eq(await page.$$eval('#hwGrid b', (els) => els.filter((e) => e.parentElement.tagName === 'B').length), 0, 'no elements from data');
      t.check(!(await page.isDisabled('#btnHwRefresh')), 'refresh enabled again');
    }],

    ['health records: values, bar, notes and names as text; without drives the admin hint', async (t) => {
      const { page } = t;
      let list = [DISK, { ...DISK, index: 1, model: 'WDC', serial: '', verdict: '注意', tempC: -1, powerOnHours: 0, powerCycles: 7,
        lifeLeft: -1, reallocated: 0, pending: 0, notes: ['剩余寿命 29%，还可以用，但别存唯一一份数据'] },
      { ...NONE, index: 2, reason: '这块盘不支持 SMART 读取：函数不正确。' }, { ...NONE, index: 3, reason: '' }];
      await page.route('**/api/hardware/health', (r) => r.fulfill(json(list)));
      await openTool(page, 'hardware');
      await healthDrawn(page);
      const heads = await page.$$eval('#hwHealth .hw-disk-head', (els) => els.map((e) => e.textContent));
      t.eq(heads, ['盘 0 Samsung <img src=x onerror=alert(1)> 警告 S3Z1<i>NB</i>', '盘 1 WDC 注意', '盘 2 无数据', '盘 3 无数据'], 'heads');
      t.eq(await page.$$eval('#hwHealth .hw-disk-head .tag', (els) => els.map((e) => e.className)),
        ['tag bad', 'tag notice', 'tag unknown', 'tag unknown'], 'verdict colours');
      const vals = await page.$$eval('#hwHealth .hw-vals', (els) => els.map((e) => [...e.querySelectorAll('b')].map((b) => b.textContent)));
      t.eq(vals, [['61 ℃', '1,234,567 小时', '--', '2 / 1'], ['--', '--', '7 次', '0 / 0']], 'values');
      t.eq(await page.$$eval('#hwHealth .hw-life', (els) => els.map((e) => [e.querySelector('i').style.width, e.querySelector('i').className,
        e.querySelector('b').textContent])), [['25%', 'warn', '25%']], 'life bar only where known');
      t.eq(await page.textContent('#hwHealth .hw-notes'), '有 1 个待重映射扇区，疑似坏道，建议尽快备份；温度 61℃，偏高，检查一下机箱风道', 'notes');
      t.eq(await page.$$eval('#hwHealth .hw-reason', (els) => els.map((e) => e.textContent)),
        ['这块盘不支持 SMART 读取：函数不正确。', '读不到这块盘的健康数据'], 'reasons');
      t.eq(await page.$$eval('#hwHealth img, #hwHealth i:not(.warn):not(.danger):not([style])', (els) => els.length), 0, 'no elements from data');
      t.eq(await page.$$eval('#hwHealth .hw-admin', (els) => els.length), 0, 'no admin hint');
      list = [NONE];
      await page.click('#btnHwRefresh');
      await page.waitForSelector('#hwHealth .hw-admin');
      t.eq(await page.textContent('#hwHealth .hw-disk-head'), '盘 ? 无数据', 'no drive record');
      t.eq(await page.textContent('#hwHealth .hw-admin'),
        '硬盘健康要直接读盘的 SMART 数据，必须管理员权限；右键管家「以管理员身份运行」后刷新这一页就能看到。', 'admin hint');
      list = [];
      await page.click('#btnHwRefresh');
      await page.waitForFunction(() => document.querySelector('#hwHealth') && document.querySelector('#hwHealth').textContent === '没读到物理盘。');
    }],

    ['failures show their message as text', async (t) => {
      const { page } = t;
      let summary = json({ error: '<b>读不到</b>' }, 500);
      await page.route('**/api/hardware', (r) => r.fulfill(summary));
      await page.route('**/api/hardware/health', (r) => r.fulfill(json({ error: '<i>坏</i>' }, 500)));
      await openTool(page, 'hardware');
      await page.waitForSelector('#hwGrid .err');
      t.eq(await page.textContent('#hwGrid .err'), '<b>读不到</b>', 'summary error');
      t.check(!(await page.isDisabled('#btnHwRefresh')), 'refresh enabled after a failure');
      summary = json({ computerName: '', cpu: '', cores: 4, arch: 'amd64', os: 'windows', board: '未识别', bios: '未识别',
        memTotalMB: 0, memUsedMB: 0, memPercent: 0, gpu: null, disks: [] });
      await page.click('#btnHwRefresh');
      await page.waitForSelector('#hwHealth .err');
      t.eq(await page.textContent('#hwHealth .err'), '<i>坏</i>', 'health error');
      t.eq(await rows(page, '显卡'), [['设备', '未识别']], 'no adapter');
      t.eq((await rows(page, '处理器'))[0], ['型号', '未识别'], 'empty value');
      t.eq(await rows(page, '内存'), [['总容量', '0 MB'], ['已用', '0 MB（0%）']], 'no memory figures');
      t.check((await page.textContent('#hwGrid')).includes('没有识别到本地固定磁盘。'), 'no drive');
    }],
  ],
};
