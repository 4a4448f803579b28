'use strict';
// The "软件下载" block of the advanced settings: the detected proxy shows with its password hidden,
// the switch sticks across a restart, and a failed save puts the switch back.
const { waitDialog, dlgTitle, dlgText } = require('./pages');

async function openBlock(page) {
  await page.click('#btnGear');
  await page.waitForSelector('#netProxy', { state: 'attached' });
  await page.evaluate(() => { document.querySelector('#advBlock').open = true; });
  await page.waitForFunction(() => document.querySelector('#netProxyFeature').textContent !== 'winget 代理开关：读取中…');
}

const hint = (page) => page.textContent('#netProxyHint');

module.exports = {
  env: { HTTPS_PROXY: 'user:secret@h.test:8080' },
  tests: [
    ['the block shows the proxy and the switch sticks across a restart', async (t) => {
      const { page } = t;
      await openBlock(page);
      t.eq(await page.textContent('#advBlock summary .hint'), '软件下载 · winget 代理', 'summary hint');
      t.eq(await page.getAttribute('#netProxy', 'aria-checked'), 'false', 'off by default');
      t.eq(await hint(page), '当前系统代理：http://***@h.test:8080（勾上才会走它）', 'status line');
      t.eq(await page.textContent('#netProxyFeature'), 'winget 代理开关：未启用。挂代理时才用得上，勾上后管家会尝试自动开启。', 'feature line');
      t.check(!(await page.textContent('#advHost')).includes('secret'), 'the password is never shown');

      await page.click('#netProxy');
      await waitDialog(page, '下载走系统代理');
      t.eq(await dlgText(page), '代理：http://***@h.test:8080', 'dialog text');
      await page.click('#dlgOk');
      t.eq(await page.getAttribute('#netProxy', 'aria-checked'), 'true', 'switch on');
      t.eq(await hint(page), '当前系统代理：http://***@h.test:8080（下载已走它）', 'status line when on');

      await t.restart();
      await page.reload();
      await openBlock(page);
      await page.waitForSelector('#netProxy.on');

      await page.click('#netProxy');
      await waitDialog(page, '下载已改回直连');
      t.eq(await dlgTitle(page), '下载已改回直连', 'off dialog');
      t.eq(await page.getAttribute('#netProxy', 'aria-checked'), 'false', 'switch off');
    }],

    ['a failed save puts the switch back', async (t) => {
      const { page } = t;
      await page.route('**/api/store/net', (r) => (r.request().method() === 'POST'
        ? r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"写入失败：<拒绝访问。>"}' })
        : r.continue()));
      await openBlock(page);
      await page.click('#netProxy');
      await waitDialog(page, '设置失败');
      t.eq(await dlgText(page), '写入失败：<拒绝访问。>', 'message as text');
      t.eq(await page.getAttribute('#netProxy', 'aria-checked'), 'false', 'switch back off');
    }],

    ['without a proxy the block says the machine goes direct', async (t) => {
      const { page } = t;
      await page.route('**/api/store/net', (r) => r.fulfill({ status: 200, contentType: 'application/json',
        body: '{"detected":"","feature":true,"proxy":false}' }));
      await openBlock(page);
      t.eq(await hint(page), '系统里没检测到代理：本机直连，勾上也没有额外作用。挂着代理（比如梯子或公司代理）时再勾。', 'direct');
      t.eq(await page.textContent('#netProxyFeature'), 'winget 代理开关：已启用（ProxyCommandLineOptions）。', 'feature on');
    }],
  ],
};
