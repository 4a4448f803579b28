'use strict';
// The account parts of the frame: login dialog, account menu, profile and logout, against loopback
// fakes of the account service and the device backend.
const fs = require('node:fs');
const path = require('node:path');
const { pauseClock, HOSTILE } = require('./pages');

// What the fakes answer; each test starts from these.
const DEFAULTS = { nickname: '小林', username: 'lin', phone: '13812345678', avatar: '', accounts: 1, guardFail: '', noticeTitle: '维护通知',
  signed: false };
// A 1 x 1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
let state = { ...DEFAULTS };

const ok = (data, msg) => ({ json: { code: 1, msg: msg || '', data } });
const user = () => ({ id: 3, username: state.username, nickname: state.nickname, avatar: state.avatar, phone: state.phone, email: '' });

const fakes = {
  web: (r) => {
    switch (r.path) {
      case '/api/app/auth/login': return ok({ token: 'tok-pwd', user: user() });
      case '/api/app/auth/quickSms': return ok(null, '验证码已发送');
      case '/api/app/auth/quickLogin': {
        const accounts = Array.from({ length: state.accounts }, (_, i) => ({ id: i + 1, username: 'u' + i }));
        return ok({ token: 'tok-sms', user: user(), accounts });
      }
      case '/api/app/auth/profile': return ok(user());
      case '/api/v1/balance': return ok({ ai_balance: '12.50', points_balance: 40 });
      case '/api/app/task/today': return ok({ points_balance: 40, signin_streak: 3, signed_today: state.signed, tasks: [] });
      case '/api/app/task/signin': state.signed = true; return ok({ points: 5, msg: '签到成功', points_balance: 45, signin_streak: 4 });
      case '/a.png': return { body: PNG };
      default: return { status: 404, json: { msg: 'no such path' } };
    }
  },
  guard: (r) => {
    if (state.guardFail) return { status: 403, json: { code: 403, msg: state.guardFail } };
    if (r.path === '/v1/notice') return { json: { code: 0, data: { items: [{ title: state.noticeTitle, body: '今晚 22 点' }] } } };
    return { json: { code: 0, data: { uid: 7, account: state.username, configVersion: 'v1', items: {} } } };
  },
};

async function login(t) {
  await t.page.evaluate(async () => (await import('/common.js')).amPost('/api/auth/login', { account: 'lin', password: 'pw' }));
  await t.page.evaluate(async () => (await import('/account.js')).loadAuth());
}

// The server's login state as the page reads it.
const authStatus = (page) => page.evaluate(async () => (await import('/common.js')).api('/api/auth/status'));

async function dialogText(page, title) {
  await page.waitForSelector('#dlgMask:not(.hidden)');
  const got = await page.textContent('#dlgTitle');
  if (got !== title) throw new Error(`dialog ${JSON.stringify(got)}, want ${JSON.stringify(title)}`);
  return page.textContent('#dlgBody');
}

async function openMenuItem(page, label) {
  await page.click('#avatarBtn');
  await page.click(`#acctMenu .am-item:has-text("${label}")`);
}

const statusCalls = (page) => {
  const calls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/auth/status')) calls.push(r.url()); });
  return calls;
};

const statusReply = (page) => page.waitForResponse((r) => r.url().endsWith('/api/auth/status'));

module.exports = {
  fakes,
  beforeEach(t) {
    state = { ...DEFAULTS };
    fs.rmSync(path.join(t.home, 'token.dat'), { force: true });
    fs.rmSync(path.join(t.home, 'guard_state.json'), { force: true });
  },
  tests: [
    ['password login welcomes the user and binds the device', async (t) => {
      const { page } = t;
      await page.waitForSelector('#btnLogin:not(.hidden)');
      t.eq(await page.textContent('#amName'), '未登录', 'menu before login');
      await page.click('#btnLogin');
      await page.fill('#loginAccount', '  lin ');
      await page.fill('#loginPassword', 'pw');
      await page.press('#loginPassword', 'Enter');
      const body = await dialogText(page, '登录成功');
      t.eq(await page.textContent('#dlgBody b'), '小林', 'nickname in bold');
      t.check(body.includes('Lisvo额度：12.50 分 · 登录有效期 30 天'), 'quota line: ' + body);
      t.check(!body.includes('个账号'), 'no accounts hint for a password login');
      t.check(await page.isHidden('#loginMask'), 'login dialog closed');
      t.check(await page.isVisible('#avatarBtn') && await page.isHidden('#btnLogin'), 'bar shows the avatar');
      t.eq(await page.textContent('#barAvatar'), '小', 'bar glyph');
      t.eq(await page.textContent('#amSub'), '@lin', 'second line');
      t.eq(await page.textContent('#amQuota'), '12.50', 'menu quota');
      const login = t.fakes.web.requests.find((r) => r.path === '/api/app/auth/login');
      t.eq(login && login.json, { account: 'lin', password: 'pw' }, 'login request');
      // The binding's own loop may attach too at its first pass, without a user table; the route's
      // attach is the one that names the account.
      const named = () => t.fakes.guard.requests.filter((r) => r.path === '/v1/auth/attach' && r.json && r.json.account === 'lin');
      for (let i = 0; i < 200 && !named().length; i++) await page.waitForTimeout(50);
      t.eq(named().length, 1, 'one attach with the username');
      t.eq(t.fakes.web.requests.filter((r) => r.path === '/api/app/auth/login').length, 1, 'one login');
    }],

    ['SMS: phone check, countdown and the two-accounts hint', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      await page.click('#btnLogin');
      await page.click('#loginTabs [data-mode="sms"]');
      await page.fill('#loginPhone', '12345678901');
      await page.click('#btnSmsCode');
      t.eq(await page.textContent('#loginErr'), '请输入正确的 11 位手机号', 'phone refused');
      t.check(!t.fakes.web.requests.some((r) => r.path === '/api/app/auth/quickSms'), 'no request for a bad phone');
      await page.fill('#loginPhone', '13812345678');
      await pauseClock(page);
      await page.click('#btnSmsCode');
      await page.waitForFunction(() => document.querySelector('#btnSmsCode').textContent === '60s 后重发');
      await page.clock.runFor(1000);
      t.eq(await page.textContent('#btnSmsCode'), '59s 后重发', 'after a second');
      t.check(await page.isDisabled('#btnSmsCode'), 'disabled while counting');
      await page.clock.runFor(59000);
      t.eq(await page.textContent('#btnSmsCode'), '获取验证码', 'after the minute');
      t.check(await page.isEnabled('#btnSmsCode'), 'enabled again');
      await page.click('#loginSubmit');
      t.eq(await page.textContent('#loginErr'), '请输入验证码', 'code needed');
      state.accounts = 2;
      await page.fill('#loginCode', '123456');
      await page.click('#loginSubmit');
      const body = await dialogText(page, '登录成功');
      t.check(body.includes('这个手机号下有 2 个账号，当前登录的是最早创建的那个。'), 'two-accounts hint: ' + body);
      const sent = t.fakes.web.requests.find((r) => r.path === '/api/app/auth/quickLogin');
      t.eq(sent && sent.json, { phone: '13812345678', code: '123456' }, 'no account id sent');
      t.eq(await page.textContent('#loginSubmit'), '登录', 'button restored');
    }],

    ['glyphs and the masked phone', async (t) => {
      const got = await t.page.evaluate(async () => {
        const { authGlyph, maskPhone } = await import('/account.js');
        return [authGlyph('abc'), authGlyph('ab中文'), authGlyph(''), authGlyph('é'),
          maskPhone('13812345678'), maskPhone('123456'), maskPhone('')];
      });
      t.eq(got, ['A', '中', 'Q', 'É', '138****5678', '123456', ''], 'glyphs and masks');
    }],

    ['names and notices from the services show as text', async (t) => {
      const { page } = t;
      let alerted = false;
      page.on('dialog', (d) => { alerted = true; d.dismiss(); });
      state.nickname = HOSTILE;
      state.noticeTitle = HOSTILE;
      await login(t);
      t.eq(await page.textContent('#amName'), HOSTILE, 'menu name');
      t.eq(await page.textContent('#barAvatar'), '<', 'bar glyph is the first character');
      t.eq(await page.$$eval('#accountHost img', (l) => l.length), 0, 'no image in bar or menu');
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      await page.evaluate(() => fetch('/api/guard/refresh', { method: 'POST' }));
      await openMenuItem(page, '账号与设备');
      const body = await dialogText(page, '账号与设备');
      t.check(body.includes(HOSTILE), 'profile shows the name as text');
      t.eq(await page.$$eval('#dlgBody .pf-notices b', (l) => l.map((b) => b.textContent)), [HOSTILE], 'notice title as text');
      t.eq(await page.$$eval('#dlgBody img', (l) => l.length), 0, 'no image in the profile');
      t.check(!alerted, 'nothing ran');
    }],

    ['profile shows the binding, or the backend error', async (t) => {
      const { page } = t;
      await login(t);
      await page.evaluate(() => fetch('/api/guard/refresh', { method: 'POST' }));
      await openMenuItem(page, '账号与设备');
      let body = await dialogText(page, '账号与设备');
      t.check(body.includes('已绑定') && body.includes('连接正常'), 'attached: ' + body);
      await page.click('#dlgOk');
      state.guardFail = '设备已停用';
      await page.evaluate(() => fetch('/api/guard/refresh', { method: 'POST' }));
      await openMenuItem(page, '账号与设备');
      body = await dialogText(page, '账号与设备');
      t.check(body.includes('未连接：设备已停用'), 'backend error: ' + body);
    }],

    ['logout happens only on OK', async (t) => {
      const { page } = t;
      await login(t);
      await openMenuItem(page, '退出登录');
      await dialogText(page, '退出登录');
      await page.click('#dlgCancel');
      t.eq((await authStatus(page)).loggedIn, true, 'cancel keeps the login');
      await openMenuItem(page, '退出登录');
      await dialogText(page, '退出登录');
      await page.click('#dlgX');
      t.eq((await authStatus(page)).loggedIn, true, 'closing keeps the login');
      await openMenuItem(page, '退出登录');
      await dialogText(page, '退出登录');
      await page.click('#dlgOk');
      await page.waitForFunction(() => document.querySelector('#dlgTitle').textContent === '已退出');
      t.eq(await page.textContent('#dlgBody'), '已清除本机登录令牌。', 'logout dialog');
      t.eq(await page.textContent('#amName'), '未登录', 'menu after logout');
      t.check(await page.isVisible('#btnLogin'), 'bar shows 登录');
      t.check(!fs.existsSync(path.join(t.home, 'token.dat')), 'token removed');
    }],

    ['the state reloads at load, every 5 minutes while logged in, and with the settings', async (t) => {
      const { page } = t;
      await page.clock.install();
      const calls = statusCalls(page);
      await page.reload();
      await page.waitForSelector('#btnLogin:not(.hidden)');
      t.eq(calls.length, 1, 'one load at start');
      await page.clock.runFor(5 * 60 * 1000);
      t.eq(calls.length, 1, 'no reload while logged out');
      await Promise.all([statusReply(page), page.click('#btnGear')]);
      t.eq(calls.length, 2, 'opening the settings reloads');
      await login(t);
      const before = calls.length;
      await Promise.all([statusReply(page), page.clock.runFor(5 * 60 * 1000)]);
      t.eq(calls.length, before + 1, 'reload after 5 minutes while logged in');
      // A failed load keeps what was shown.
      await page.route('**/api/auth/status', (r) => r.abort());
      await page.evaluate(async () => (await import('/account.js')).loadAuth());
      t.eq(await page.textContent('#amName'), '小林', 'failed load changed nothing');
      t.check(await page.isVisible('#avatarBtn'), 'still logged in on the bar');
    }],

    ['the avatar comes through the proxy, and a failed one leaves the glyph', async (t) => {
      const { page } = t;
      // Failed first: within one page the browser keeps an image it loaded for the same address.
      state.avatar = t.fakes.web.origin + '/gone.png';
      await login(t);
      t.eq(await page.textContent('#barAvatar'), '小', 'glyph before the image fails');
      await page.waitForFunction(() => !document.querySelector('#barAvatar img') && !document.querySelector('#menuAvatar img'));
      t.eq(await page.textContent('#barAvatar'), '小', 'glyph after a failed image');
      state.avatar = t.fakes.web.origin + '/a.png';
      await page.reload();
      await page.waitForSelector('#barAvatar img');
      t.eq(await page.getAttribute('#barAvatar img', 'src'), '/api/auth/avatar?v=lin', 'bar image source');
      await page.waitForFunction(() => { const i = document.querySelector('#barAvatar img'); return i && i.complete && i.naturalWidth === 1; });
      t.eq(t.fakes.web.requests.filter((r) => r.path === '/a.png').length, 1, 'one download of the image');
    }],

    ['daily sign-in, then the signed badge and its dialog', async (t) => {
      const { page } = t;
      await login(t);
      t.check(await page.isHidden('#amSigned'), 'no badge before signing');
      await openMenuItem(page, '每日签到');
      await page.waitForFunction(() => document.querySelector('#dlgTitle').textContent === '签到成功');
      const body = await page.textContent('#dlgBody');
      t.check(body.includes('+5 积分') && body.includes('已连续签到 4 天'), 'sign-in result: ' + body);
      await page.click('#dlgOk');
      await page.evaluate(async () => (await import('/account.js')).loadAuth());
      t.check(await page.$eval('#amSigned', (e) => !e.classList.contains('hidden')), 'badge shown');
      await openMenuItem(page, '每日签到');
      const again = await dialogText(page, '今天已签到');
      t.check(again.includes('已连续签到 3 天，明天再来。') && again.includes('积分余额 40'), 'already signed: ' + again);
    }],

    ['switching account fills the username; the login route takes POST only', async (t) => {
      const { page } = t;
      await login(t);
      const r = await page.evaluate(async () => {
        const res = await fetch('/api/auth/login');
        return [res.status, await res.json()];
      });
      t.eq(r, [405, { error: 'POST only' }], 'GET login');
      await page.click('#avatarBtn');
      await page.click('#acctMenu .am-item:has-text("切换账号")');
      t.eq(await page.inputValue('#loginAccount'), 'lin', 'switching fills the username');
      t.eq(await page.inputValue('#loginPassword'), '', 'password cleared');
      await page.fill('#loginAccount', '');
      await page.click('#loginSubmit');
      t.eq(await page.textContent('#loginErr'), '请输入账号和密码', 'empty account');
    }],
  ],
};
