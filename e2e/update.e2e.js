'use strict';
// The "关于与更新" pane against a loopback fake of the update server (the web host), with manifests
// signed here by a key made for the run.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
// The raw key is the last 32 bytes of the DER public key.
const RAW_KEY = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
const INSTALLER = Buffer.alloc(1572864, 7);  // 1.5 MB
const SHA = crypto.createHash('sha256').update(INSTALLER).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let offer = { version: '2.0', notes: '<b>x</b>', delayMs: 0 };

function manifest(origin) {
  const m = { channel: 'stable', version: offer.version, url: 'QarvelVeltrane-setup.exe', size: INSTALLER.length, sha256: SHA,
    notes: offer.notes, mandatory: false, published_at: '2026-12-01T10:00:00+08:00' };
  const resolved = origin + '/download/veltrane/QarvelVeltrane-setup.exe';
  const payload = [m.channel, m.version, resolved, m.sha256, String(m.size), String(m.mandatory)].join('\n');
  m.signature = crypto.sign(null, Buffer.from(payload, 'utf8'), privateKey).toString('base64');
  return m;
}

async function stateOf(page) { return page.evaluate(async () => (await import('/common.js')).api('/api/update/state')); }

async function waitPhase(page, phase) {
  for (let i = 0; i < 100; i++) {
    const s = await stateOf(page);
    if (s.phase === phase) return s;
    await sleep(100);
  }
  throw new Error('phase never became ' + phase);
}

async function dialogText(page, title) {
  await page.waitForSelector('#dlgMask:not(.hidden)');
  const got = await page.textContent('#dlgTitle');
  if (got !== title) throw new Error(`dialog ${JSON.stringify(got)}, want ${JSON.stringify(title)}`);
  return page.textContent('#dlgBody');
}

module.exports = {
  env: { VELTRANE_TEST_UPDATE_KEY: RAW_KEY },
  // Automatic checks off, so the 20 s check cannot move the phase under a test.
  seed(home) { fs.writeFileSync(path.join(home, 'update.json'), '{"auto_check": false}'); },
  fakes: {
    web: async (r) => {
      const origin = 'https://' + r.headers.host;
      if (r.path === '/download/veltrane/stable.json') return { json: manifest(origin) };
      if (r.path === '/download/veltrane/QarvelVeltrane-setup.exe') {
        if (offer.delayMs) await sleep(offer.delayMs);
        return { body: INSTALLER, headers: { 'Content-Type': 'application/octet-stream' } };
      }
      return { status: 404, json: { msg: 'no such path' } };
    },
  },
  beforeEach() { offer = { version: '2.0', notes: '<b>x</b>', delayMs: 0 }; },
  tests: [
    ['the bar and the pane show the running version', async (t) => {
      const { page } = t;
      await page.waitForFunction(() => document.querySelector('#appVersion').textContent === 'v1.0.0.49');
      await page.click('.tab[data-tab="settings"]');
      t.eq(await page.textContent('#updVersion'), 'v1.0.0.49', 'pane version');
      t.eq(await page.textContent('#updChannel'), '稳定版', 'channel');
      t.eq(await page.textContent('#updInfo'), '启动 20 秒后自动检查一次，之后每 6 小时一次。', 'idle line');
      t.check(!(await page.isVisible('#updInstall')), 'no install button before a check');
      t.check(!(await page.$eval('#updAutoSwitch', (b) => b.classList.contains('on'))), 'switch off as saved');
    }],
    ['check, download and a launch that fails here', async (t) => {
      const { page } = t;
      offer.delayMs = 1500;
      await page.click('.tab[data-tab="settings"]');
      await page.click('#updCheck');
      await page.waitForFunction(() => document.querySelector('#updInfo').textContent.startsWith('发现新版本'));
      t.eq(await page.textContent('#updInfo'), '发现新版本 v2.0 · 1.5 MB · <b>x</b>', 'info line');
      t.eq(await page.$$eval('#updInfo b', (els) => els.length), 0, 'notes stay text');
      t.check(await page.isVisible('#updateBadge'), 'badge shows');
      t.eq(await page.textContent('#updInstall'), '下载并安装', 'download button');

      await page.click('#updInstall');
      await page.waitForSelector('#updProgress:not(.hidden)');
      t.check((await page.textContent('#updInfo')).startsWith('正在下载 v2.0'), 'downloading line');
      t.check((await page.textContent('#updStage')).startsWith('下载 '), 'stage');
      await page.waitForFunction(() => document.querySelector('#updInstall').textContent === '立即安装', null, { timeout: 15000 });
      t.check(await page.isHidden('#updProgress'), 'progress gone once ready');
      t.eq(await page.textContent('#updInfo'), 'v2.0 已下载并校验通过，点「立即安装」重启升级。', 'ready line');
      const s = await stateOf(page);
      t.eq([s.phase, s.percent, s.downloaded], ['ready', 100, 1572864], 'ready state');

      await page.click('#updInstall');
      const body = await dialogText(page, '安装更新');
      t.check(body.includes('安装过程会先退出管家') && body.includes('v2.0'), 'confirm text');
      await page.click('#dlgOk');
      const err = await dialogText(page, '安装失败');
      t.check(err.includes('没有应用程序与此操作的指定文件有关联'), 'launch error: ' + err);
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#updInfo').textContent.startsWith('v2.0 已下载'));
      t.eq(await page.textContent('#updInstall'), '立即安装', 'offered again');
      const after = await stateOf(page);
      t.eq(after.phase, 'ready', 'phase after the failed launch');
      t.check(after.error.startsWith('拉起安装包失败：'), 'launch error kept: ' + after.error);
    }],
    ['nothing newer, and the switch', async (t) => {
      const { page } = t;
      offer.version = '1.0.0.49';
      await page.click('.tab[data-tab="settings"]');
      await page.click('#updCheck');
      const body = await dialogText(page, '已是最新版本');
      t.eq(body, '当前 v1.0.0.49，没有可用的新版本。', 'latest dialog');
      await page.click('#dlgOk');
      t.eq(await page.textContent('#updInfo'), '已是最新版本（v1.0.0.49）。', 'latest line');
      t.check(await page.isHidden('#updateBadge'), 'no badge');
      await page.click('#updAutoSwitch');
      await page.waitForFunction(() => document.querySelector('#updAutoSwitch').classList.contains('on'));
      t.eq(JSON.parse(fs.readFileSync(path.join(t.home, 'update.json'), 'utf8')), { auto_check: true }, 'saved preference');
    }],
  ],
};
