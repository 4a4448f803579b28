'use strict';
// The network pages: diagnosis, ports and traffic, with server texts shown literally.

const { openTool, pauseClock, json } = require('./pages');

module.exports = {
  tests: [
    ['diagnosis lists each check with its latency and escapes details', async (t) => {
      const { page } = t;
      await page.route('**/api/netdiag', (r) => r.fulfill(json([
        { key: 'iface', title: '网卡与 IP', ok: true, detail: '<i>以太网</i> · IP 10.0.0.2', latencyMs: 0 },
        { key: 'gateway', title: '局域网网关', ok: false, detail: '网关 10.0.0.1 无响应，先查网线/路由器', latencyMs: 1503 },
      ])));
      await openTool(page, 'netdiag');
      await page.waitForSelector('#netList .net-check');
      t.eq(await page.$$eval('#netList .net-check', (els) => els.map((e) => e.className)), ['net-check ok', 'net-check bad'], 'marks');
      t.eq(await page.textContent('#netList .net-check.ok .muted'), '<i>以太网</i> · IP 10.0.0.2', 'detail as text');
      t.eq(await page.$$eval('#netList .mono', (els) => els.map((e) => e.textContent)), ['1503 ms'], 'latency only where timed');
      t.eq(await page.textContent('#netList .tag'), '有异常项', 'tag');
      t.check((await page.textContent('#netList .hint')).startsWith('1/2 项正常'), 'hint counts');
      t.eq(await page.$$eval('#netList i', (els) => els.length), 0, 'no elements from data');
    }],

    ['a diagnosis reply that is not a list is a failure', async (t) => {
      const { page } = t;
      await page.route('**/api/netdiag', (r) => r.fulfill(json({ error: '<坏>' })));
      await openTool(page, 'netdiag');
      await page.waitForSelector('#netList .err');
      t.eq(await page.textContent('#netList .err'), '诊断失败：<坏>', 'error text');
      t.eq(await page.isDisabled('#btnNetRun'), false, 'button enabled again');
    }],

    ['ports show the server\'s own listener and filter without a request', async (t) => {
      const { page } = t;
      let calls = 0;
      page.on('request', (r) => { if (r.url().includes('/api/tools/ports')) calls++; });
      await openTool(page, 'ports');
      await page.waitForSelector('#portBody td.mono');
      const rows = await page.$$eval('#portBody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      const own = rows.find((r) => r[1] === `127.0.0.1:${t.port}`);
      t.check(own, `the server listens on 127.0.0.1:${t.port}`);
      if (own) t.eq(own[2], '监听', 'listening shown as 监听');
      t.eq(rows[0][2], '监听', 'listeners first');
      await page.fill('#portFilter', ` ${t.port} `);
      // The filter waits for a pause in typing.
      await page.waitForFunction(() => document.querySelector('#portInfo').textContent.includes('，筛选出 '), null, { timeout: 20000 }).catch(() => {});
      t.check((await page.textContent('#portInfo')).includes('，筛选出 '), 'totals name the filtered count');
      const shown = await page.$$eval('#portBody tr', (trs) => trs.map((tr) => tr.cells[1] && tr.cells[1].textContent));
      t.check(shown.includes(`127.0.0.1:${t.port}`), 'the filter keeps our own row');
      await page.fill('#portFilter', 'no-such-port');
      await page.waitForFunction(() => document.querySelector('#portBody').textContent === '没有匹配的端口', null, { timeout: 20000 }).catch(() => {});
      t.eq(await page.textContent('#portBody'), '没有匹配的端口', 'no match');
      t.eq(calls, 1, 'filtering reads nothing new');
    }],

    ['port names are text and missing names show a dash', async (t) => {
      const { page } = t;
      await page.route('**/api/tools/ports', (r) => r.fulfill(json({ ports: [
        { proto: 'TCP', local: '0.0.0.0:80', foreign: '0.0.0.0:0', state: 'LISTENING', pid: 4, name: '<b>x</b>' },
        { proto: 'TCP', local: '127.0.0.1:5', foreign: '1.2.3.4:5', state: 'ESTABLISHED', pid: 9, name: '' },
      ] })));
      await openTool(page, 'ports');
      await page.waitForSelector('#portBody td.mono');
      const rows = await page.$$eval('#portBody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      t.eq(rows, [['TCP', '0.0.0.0:80', '监听', '4', '<b>x</b>'], ['TCP', '127.0.0.1:5', 'ESTABLISHED', '9', '—']], 'rows');
      t.eq(await page.textContent('#portInfo'), '共 2 条，其中监听 1 条', 'totals');
    }],

    ['traffic shows figures and rows and refreshes every 2 s while active', async (t) => {
      const { page } = t;
      await page.clock.install();
      let calls = 0;
      await page.route('**/api/netflow/now', (r) => {
        calls++;
        r.fulfill(json({ time: '12:00:0' + calls, ifaces: [{ name: '<b>eth0</b>', recvKBps: 2048, sentKBps: 12.4, linkMbps: 1000, util: 1.2 }],
          procs: [{ pid: 7, name: '<i>a</i>', conns: 3, estab: 2, listen: 1, remotes: ['10.0.0.1', '9.0.0.1'] }],
          totalUp: 12.4, totalDn: 2048, totalConns: 5, note: '' }));
      });
      await page.reload();
      await pauseClock(page);
      await openTool(page, 'netflow');
      await page.waitForFunction(() => document.querySelector('#nfTime').textContent !== '--');
      t.eq(await page.textContent('#nfDown'), '2.0 M', 'download rate');
      t.eq(await page.textContent('#nfUp'), '12', 'upload rate');
      t.eq(await page.textContent('#nfConns'), '5', 'connections');
      t.eq(await page.textContent('#nfHead'), '2.0 M KB/s 下载 · 12 KB/s 上传', 'hint');
      t.eq(await page.textContent('#nfIfaces b'), '<b>eth0</b>', 'interface name as text');
      t.eq(await page.textContent('#nfProcs .muted'), 'pid 7 · 3 条连接 · 已建立 2 · 监听 1 · 10.0.0.1, 9.0.0.1', 'process line');
      t.eq(await page.textContent('#nfProcs b'), '<i>a</i>', 'process name as text');
      const before = calls;
      await page.clock.runFor(2000);
      await page.waitForFunction((n) => document.querySelector('#nfTime').textContent === '12:00:0' + n, before + 1);
      t.eq(calls, before + 1, 'one reading per 2 s');
      await page.click('#nfAuto');
      await page.clock.runFor(6000);
      t.eq(calls, before + 1, 'auto refresh off stops the timer');
      await page.click('#nfAuto');
      await page.click('.tab[data-tab="tools"]');
      await page.clock.runFor(4000);
      t.eq(calls, before + 1, 'no reading while another page is active');
    }],
  ],
};
