'use strict';
// The DNS picker page on a fake machine: the adapter panel, results from a canned scan, and
// writing through the real server's in-process netsh, with every server text shown literally.
const fs = require('fs');
const path = require('path');
const { openTool, waitDialog, json } = require('./pages');

const NAME = '<b>以太网</b>';

const RESULTS = [
  { name: '<i>阿里 DNS</i>', company: '阿里云', primary: '223.5.5.5', secondary: '223.6.6.6', ms: 31, ok: true, detail: '3 个常用域名最快 31 ms' },
  { name: '百度 DNS', company: '百度', primary: '180.76.76.76', secondary: '180.76.76.76', ms: 40, ok: true, detail: '' },
  { name: 'CNNIC', company: '<u>中国互联网络信息中心</u>', primary: '1.2.4.8', secondary: '210.2.4.8', ms: 0, ok: false, detail: '解析失败：x' },
];

module.exports = {
  seed(home, env) {
    const machine = path.join(path.dirname(home), 'machine');
    fs.mkdirSync(path.join(machine, 'c'), { recursive: true });
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({
      mounts: { 'C:\\': 'c' }, userName: 'u', computerName: 'E2EPC', elevated: true,
      env: { VELTRANE_HOME: 'C:\\Users\\u\\AppData\\Local\\Veltrane', USERPROFILE: 'C:\\Users\\u' },
      adapters: [{ guid: '{0B000000-0000-0000-0000-000000000002}', name: NAME, addresses: ['10.0.0.5'], gateway: '10.0.0.1',
        dhcp: true, dhcpDns: ['10.0.0.1'], staticDns: [] }],
    }));
    env.VELTRANE_MACHINE = machine;
  },

  tests: [
    ['the adapter panel and the results show server texts as text', async (t) => {
      const { page } = t;
      await page.route('**/api/dnspick/scan', (r) => r.fulfill(json(RESULTS)));
      await openTool(page, 'dnspick');
      await page.waitForFunction(() => document.querySelector('#dnsIface b'));
      t.eq(await page.textContent('#dnsIface b'), NAME, 'adapter name as text');
      t.eq(await page.textContent('#dnsIface .muted'), '当前 DNS：10.0.0.1', 'servers');
      t.eq(await page.textContent('#dnsList'), '还没测。点右上「开始测速」，大约 10 秒。', 'before a scan');
      await page.click('#btnDnsScan');
      await page.waitForSelector('#dnsList .net-row');
      const rows = await page.$$eval('#dnsList .net-row', (els) => els.map((e) => [e.className, e.querySelector('b').textContent,
        e.querySelector('.muted').textContent, e.querySelector('.mono').textContent, e.querySelector('button').disabled]));
      t.eq(rows, [
        ['net-row best', '<i>阿里 DNS</i> · 最快', '阿里云 · 223.5.5.5 / 223.6.6.6', '31 ms', false],
        ['net-row', '百度 DNS', '百度 · 180.76.76.76', '40 ms', false],
        ['net-row', 'CNNIC', '<u>中国互联网络信息中心</u> · 1.2.4.8 / 210.2.4.8', '不可用', true],
      ], 'rows');
      t.eq(await page.textContent('#dnsHead'), '测完了，挑一个写进网卡就行', 'hint');
      t.eq(await page.textContent('#btnDnsScan'), '重新测速', 'button');
      t.eq(await page.$$eval('#page-dnspick i, #page-dnspick u, #dnsIface b b', (els) => els.length), 0, 'no elements from data');
    }],

    ['a scan where no server answered says so in the hint, not that it is done', async (t) => {
      const { page } = t;
      const down = RESULTS.map((r) => ({ ...r, ms: 0, ok: false, detail: '解析失败：网络不可达<br>' }));
      await page.route('**/api/dnspick/scan', (r) => r.fulfill(json(down)));
      await openTool(page, 'dnspick');
      await page.click('#btnDnsScan');
      await page.waitForSelector('#dnsList .net-row');
      t.eq(await page.textContent('#dnsHead'), '全部不可用：解析失败：网络不可达<br>', 'hint');
      t.eq(await page.$$eval('#dnsList .net-row.best', (els) => els.length), 0, 'no fastest row');
      t.eq(await page.textContent('#btnDnsScan'), '重新测速', 'button');
    }],

    ['writing asks first, goes through netsh and reloads the adapter; DHCP puts it back', async (t) => {
      const { page } = t;
      await page.route('**/api/dnspick/scan', (r) => r.fulfill(json(RESULTS)));
      const sent = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/dnspick/apply')) sent.push(r.postDataJSON()); });
      await openTool(page, 'dnspick');
      await page.waitForFunction(() => document.querySelector('#dnsIface b'));
      await page.click('#btnDnsScan');
      await page.waitForSelector('#dnsList .net-row');
      await page.click('#dnsList .net-row:nth-child(2) button');
      await waitDialog(page, '写入 DNS');
      t.eq(await page.textContent('#dlgBody'), '把 百度 DNS 写到网卡「' + NAME + '」：主 180.76.76.76' +
        '会覆盖网卡上现有的 DNS 设置；想还原就用「切回自动获取」。', 'confirmation');
      t.eq(await page.textContent('#dlgOk'), '写入', 'confirm button');
      await page.click('#dlgOk');
      await waitDialog(page, '已写入');
      t.eq(await page.textContent('#dlgBody'), 'DNS 已更新，之后打开的网站会走新的解析。', 'done');
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#dnsIface .muted').textContent === '当前 DNS：180.76.76.76');
      t.eq(sent, [{ iface: NAME, primary: '180.76.76.76', secondary: '180.76.76.76' }], 'request');

      await page.click('#btnDnsDhcp');
      await waitDialog(page, '切回自动获取');
      t.eq(await page.textContent('#dlgOk'), '切回自动', 'confirm button');
      await page.click('#dlgOk');
      await waitDialog(page, '已写入');
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#dnsIface .muted').textContent === '当前 DNS：10.0.0.1');
      t.eq(sent[1], { iface: NAME, primary: '', secondary: '' }, 'DHCP request');
    }],

    ['a refused write shows the server\'s message', async (t) => {
      const { page } = t;
      await page.route('**/api/dnspick/scan', (r) => r.fulfill(json(RESULTS)));
      await page.route('**/api/dnspick/apply', (r) => r.fulfill(json({ error: '网卡已变化，请刷新后再试<br>' }, 400)));
      await openTool(page, 'dnspick');
      await page.click('#btnDnsScan');
      await page.waitForSelector('#dnsList .net-row');
      await page.click('#dnsList .net-row:nth-child(1) button');
      await waitDialog(page, '写入 DNS');
      await page.click('#dlgOk');
      await waitDialog(page, '没写成');
      t.eq(await page.textContent('#dlgBody'), '网卡已变化，请刷新后再试<br>', 'message as text');
    }],
  ],
};
