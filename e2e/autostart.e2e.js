'use strict';
// The log-on switch on a fresh host profile: the Run key is there, switching on sticks across a
// restart, and the registry is written inside the test's scratch folder.
const fs = require('node:fs');
const path = require('node:path');

const enabled = async (t) => (await (await fetch(t.base + '/api/autostart')).json()).enabled;

async function openSwitch(page) {
  await page.click('#btnGear');
  await page.waitForSelector('#autostartSwitch');
}

module.exports = {
  tests: [
    ['the switch turns on, stays on after a restart, and turns off', async (t) => {
      const { page } = t;
      await openSwitch(page);
      t.eq(await page.getAttribute('#autostartSwitch', 'aria-checked'), 'false', 'off on a fresh profile');
      t.eq(await page.textContent('#autostartHost .hint'), '只写当前用户的启动项，随时在这儿关掉，卸载不需要额外清理。', 'hint');

      await page.click('#autostartSwitch');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '已开启开机自启', 'dialog title');
      t.eq(await page.textContent('#dlgBody'), '已设为开机自启，下次登录会自动在后台跑', 'dialog body');
      await page.click('#dlgOk');
      t.eq(await page.getAttribute('#autostartSwitch', 'aria-checked'), 'true', 'switch on');

      const hives = path.join(t.env.XDG_STATE_HOME, 'veltrane', 'registry');
      t.check(fs.existsSync(hives) && fs.readdirSync(hives).some((f) => /^HKU\..*\.reg$/.test(f)), 'user hive written in the scratch folder');

      await t.restart();
      t.eq(await enabled(t), true, 'GET /api/autostart after a restart');
      await page.reload();
      await openSwitch(page);
      await page.waitForSelector('#autostartSwitch.on');

      await page.click('#autostartSwitch');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '已关闭开机自启', 'off dialog title');
      t.eq(await page.textContent('#dlgBody'), '已关闭开机自启', 'off dialog body');
      t.eq(await page.getAttribute('#autostartSwitch', 'aria-checked'), 'false', 'switch off');
      t.eq(await enabled(t), false, 'stored off');
    }],

    ['a failed switch shows the error', async (t) => {
      const { page } = t;
      await page.route('**/api/autostart', (r) => (r.request().method() === 'POST'
        ? r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"写入开机自启失败：<拒绝访问。>"}' })
        : r.continue()));
      await openSwitch(page);
      await page.click('#autostartSwitch');
      await page.waitForSelector('#dlgMask:not(.hidden)');
      t.eq(await page.textContent('#dlgTitle'), '设置失败', 'title');
      t.eq(await page.textContent('#dlgBody'), '写入开机自启失败：<拒绝访问。>', 'body shown as text');
      t.eq(await page.getAttribute('#autostartSwitch', 'aria-checked'), 'false', 'switch unchanged');
    }],
  ],
};
