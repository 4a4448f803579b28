// The account: login dialog (password, SMS code, QR), the account menu, the profile, the daily
// sign-in and logging out.

import { $, amPost, api, escapeHtml } from './common.js';
import { dialog, dialogConfirm, modalClosed, modalOpened } from './dialog.js';

// auth.state is the last status answer (tasks added); a logged-in user's status is read again every 5 minutes.
const auth = {
  state: { loggedIn: false, user: null },
  loginMode: 'pwd',
  smsTimer: null,
};

const PHONE_RE = /^1[3-9]\d{9}$/;

export function authUser() { return auth.state.loggedIn && auth.state.user ? auth.state.user : null; }
function authName(u) { return (u && (u.nickname || u.username)) || ''; }

export function authGlyph(name) {
  const s = String(name || '');
  const cjk = s.match(/[\u4e00-\u9fa5]/);
  if (cjk) return cjk[0];
  const first = Array.from(s)[0];
  return first ? first.toUpperCase() : 'Q';
}

export function maskPhone(p) {
  const s = String(p || '');
  if (s.length < 7) return s;
  return s.slice(0, 3) + '****' + s.slice(-4);
}

function fmtQuota(v) { return typeof v === 'number' && isFinite(v) ? v.toFixed(2) : '--'; }

function authPoints(u) {
  if (u && typeof u.points_balance === 'number') return u.points_balance;
  if (typeof auth.state.points === 'number') return auth.state.points;
  return '--';
}

function avatarSrc(u) { return u && u.avatar ? '/api/auth/avatar?v=' + encodeURIComponent(u.username || 'u') : ''; }

// The glyph stays underneath; an image that fails to load is removed and uncovers it.
function paintAvatar(el, src, glyph) {
  el.textContent = glyph;
  if (!src) return;
  const img = document.createElement('img');
  img.alt = '';
  img.addEventListener('error', () => img.remove());
  img.setAttribute('src', src);
  el.append(img);
}

// The settings page imports this file, so its opener comes in from the start-up.
export function buildAccount({ openSettings }) {
  $('#accountHost').innerHTML =
    '<button class="btn login-btn" id="btnLogin">登录</button>' +
    '<div class="acct hidden" id="acctWrap">' +
    '<button class="avatar-btn" id="avatarBtn" aria-label="账号"><span class="av" id="barAvatar">Q</span></button>' +
    '<div class="acct-menu" id="acctMenu">' +
    '<div class="am-head"><span class="av av40" id="menuAvatar">Q</span><div class="am-who"><b id="amName">未登录</b><div class="am-sub" id="amSub">登录后使用Lisvo额度</div></div></div>' +
    '<div class="am-quota"><div><span>Lisvo额度</span><b id="amQuota">--</b></div><div><span>积分</span><b id="amPoints">--</b></div></div>' +
    '<button class="am-item" data-am="profile">账号与设备</button>' +
    '<button class="am-item" data-am="switch">切换账号</button>' +
    '<button class="am-item" data-am="signin">每日签到<i class="am-badge hidden" id="amSigned">已签</i></button>' +
    '<button class="am-item" data-am="settings">设置</button>' +
    '<button class="am-item am-logout" data-am="logout">退出登录</button>' +
    '</div></div>';
  document.body.insertAdjacentHTML('beforeend',
    '<div class="mask hidden" id="loginMask"><div class="dialog login-dlg" role="dialog" aria-modal="true">' +
    '<div class="dlg-head"><h3>登录Lisvo账号</h3><button class="dlg-x" id="loginX" aria-label="关闭">×</button></div>' +
    '<div class="dlg-body">' +
    '<div class="seg" id="loginTabs"><button data-mode="pwd">账号密码</button><button data-mode="sms">验证码</button><button data-mode="qr">扫码</button></div>' +
    '<div class="login-pane" data-pane="pwd"><input id="loginAccount" placeholder="Lisvo账号 / 邮箱 / 手机号" autocomplete="username">' +
    '<input id="loginPassword" type="password" placeholder="密码" autocomplete="current-password">' +
    '<p class="hint">登录后 AI 研判走你自己的Lisvo额度；不登录也能用本地清理和体检。</p></div>' +
    '<div class="login-pane" data-pane="sms"><input id="loginPhone" placeholder="手机号（11 位）" inputmode="numeric">' +
    '<div class="sms-row"><input id="loginCode" placeholder="6 位验证码" inputmode="numeric"><button class="btn ghost" id="btnSmsCode">获取验证码</button></div>' +
    '<p class="hint">手机号下没有账号时自动建号；同一号码 60 秒内只能发一次。</p></div>' +
    '<div class="login-pane" data-pane="qr"><div class="qr-frame">扫码登录</div><p class="qr-tip">正在接入Lisvo客户端扫码授权</p>' +
    '<p class="hint" id="qrHint">布局已就位，接口接入后即可使用</p></div>' +
    '<p class="login-err" id="loginErr"></p></div>' +
    '<div class="dlg-foot"><button class="btn ghost" id="loginLater">暂不登录</button><button class="btn primary" id="loginSubmit">登录</button></div>' +
    '</div></div>');

  $('#btnLogin').addEventListener('click', openLogin);
  $('#avatarBtn').addEventListener('click', (e) => { e.stopPropagation(); $('#acctWrap').classList.toggle('open'); });
  document.addEventListener('click', (e) => { if (!e.target.closest('#acctWrap')) $('#acctWrap').classList.remove('open'); });
  $('#acctMenu').addEventListener('click', (e) => {
    const item = e.target.closest('[data-am]');
    if (!item) return;
    $('#acctWrap').classList.remove('open');
    // Hover keeps the menu shown until the pointer leaves; a choice hides it at once.
    $('#acctWrap').classList.add('chosen');
    ({ profile: openProfile, switch: openLogin, signin: openSignIn, settings: openSettings, logout: confirmLogout })[item.dataset.am]();
  });
  $('#acctWrap').addEventListener('mouseleave', () => $('#acctWrap').classList.remove('chosen'));

  $('#loginX').addEventListener('click', closeLogin);
  $('#loginLater').addEventListener('click', closeLogin);
  $('#loginMask').addEventListener('click', (e) => { if (e.target === e.currentTarget) closeLogin(); });
  $('#loginTabs').addEventListener('click', (e) => {
    const b = e.target.closest('[data-mode]');
    if (b) setLoginMode(b.dataset.mode);
  });
  $('#btnSmsCode').addEventListener('click', sendSmsCode);
  $('#loginSubmit').addEventListener('click', submitLogin);
}

function loginError(text) { $('#loginErr').textContent = text || ''; }

function openLogin() {
  loginError('');
  const u = authUser();
  $('#loginAccount').value = u ? (u.username || '') : '';
  $('#loginPassword').value = '';
  $('#loginCode').value = '';
  setLoginMode('pwd');
  $('#loginMask').classList.remove('hidden');
  modalOpened($('#loginMask'), closeLogin);  // Enter in its fields presses 登录
}

function closeLogin() {
  $('#loginMask').classList.add('hidden');
  modalClosed($('#loginMask'));
}

async function setLoginMode(mode) {
  auth.loginMode = mode;
  for (const b of document.querySelectorAll('#loginTabs [data-mode]')) b.classList.toggle('active', b.dataset.mode === mode);
  for (const p of document.querySelectorAll('#loginMask .login-pane')) p.classList.toggle('hidden', p.dataset.pane !== mode);
  $('#loginSubmit').classList.toggle('hidden', mode === 'qr');
  loginError('');
  // Only on a switch inside the open layer: on opening, the layer gives its first field the focus,
  // and a late focus here would pull it back from a field the user has already tabbed to.
  if (!$('#loginMask').classList.contains('hidden')) {
    if (mode === 'pwd') $('#loginAccount').focus();
    else if (mode === 'sms') $('#loginPhone').focus();
  }
  if (mode !== 'qr') return;
  try {
    const r = await api('/api/auth/qr');
    $('#qrHint').textContent = (r && r.message) || '扫码登录正在接入';
  } catch (e) {
    $('#qrHint').textContent = '扫码服务未响应';
  }
}

function resetSmsButton() {
  clearInterval(auth.smsTimer);
  auth.smsTimer = null;
  const b = $('#btnSmsCode');
  b.disabled = false;
  b.textContent = '获取验证码';
}

async function sendSmsCode() {
  const phone = $('#loginPhone').value.trim();
  if (!PHONE_RE.test(phone)) { loginError('请输入正确的 11 位手机号'); return; }
  const b = $('#btnSmsCode');
  b.disabled = true;
  b.textContent = '发送中…';
  try {
    await amPost('/api/auth/sms', { phone });
  } catch (e) {
    resetSmsButton();
    loginError(e && e.message);
    return;
  }
  loginError('');
  let left = 60;
  b.textContent = left + 's 后重发';
  auth.smsTimer = setInterval(() => {
    left--;
    if (left <= 0) { resetSmsButton(); return; }
    b.textContent = left + 's 后重发';
  }, 1000);
}

async function submitLogin() {
  const b = $('#loginSubmit');
  b.disabled = true;
  b.textContent = '登录中…';
  try {
    let path, body;
    if (auth.loginMode === 'sms') {
      const phone = $('#loginPhone').value.trim();
      const code = $('#loginCode').value.trim();
      if (!PHONE_RE.test(phone)) { loginError('请输入正确的 11 位手机号'); return; }
      if (!code) { loginError('请输入验证码'); return; }
      path = '/api/auth/smsLogin';
      body = { phone, code };
    } else {
      const account = $('#loginAccount').value.trim();
      const password = $('#loginPassword').value;
      if (!account || !password) { loginError('请输入账号和密码'); return; }
      path = '/api/auth/login';
      body = { account, password };
    }
    let r;
    try {
      r = await amPost(path, body);
    } catch (e) {
      loginError(e && e.message);
      return;
    }
    await loadAuth();
    closeLogin();
    const u = r.user || {};
    let html = '<p>欢迎，<b>' + escapeHtml(u.nickname || u.username) + '</b></p>' +
      '<p class="hint">Lisvo额度：' + fmtQuota(r.aiBalance) + ' 分 · 登录有效期 30 天</p>';
    if (Array.isArray(r.accounts) && r.accounts.length > 1) {
      html += '<p class="hint">这个手机号下有 ' + r.accounts.length + ' 个账号，当前登录的是最早创建的那个。</p>';
    }
    dialog('登录成功', html);
  } finally {
    b.disabled = false;
    b.textContent = '登录';
  }
}

export async function loadAuth() {
  let st;
  try { st = await api('/api/auth/status'); } catch (e) { return; }
  if (!st || typeof st !== 'object' || typeof st.loggedIn !== 'boolean') return;
  auth.state = st;
  paintAccount();
  if (authUser()) await loadAuthTasks();
}

function paintAccount() {
  const u = authUser();
  $('#btnLogin').classList.toggle('hidden', !!u);
  $('#acctWrap').classList.toggle('hidden', !u);
  $('#amSigned').classList.add('hidden');
  if (!u) {
    $('#amName').textContent = '未登录';
    $('#amSub').textContent = '登录后使用Lisvo额度';
    $('#amQuota').textContent = '--';
    $('#amPoints').textContent = '--';
    paintAvatar($('#barAvatar'), '', 'Q');
    paintAvatar($('#menuAvatar'), '', 'Q');
    return;
  }
  const name = authName(u);
  const glyph = authGlyph(name);
  $('#amName').textContent = name || 'Qarvel用户';
  $('#amSub').textContent = u.username && u.username !== name ? '@' + u.username : (maskPhone(u.phone) || 'Qarvel账号');
  $('#amQuota').textContent = fmtQuota(auth.state.aiBalance);
  $('#amPoints').textContent = String(authPoints(u));
  paintAvatar($('#barAvatar'), avatarSrc(u), glyph);
  paintAvatar($('#menuAvatar'), avatarSrc(u), glyph);
}

async function loadAuthTasks() {
  let r;
  try { r = await api('/api/auth/tasks'); } catch (e) { return; }
  if (!r || !r.loggedIn || r.error) return;
  auth.state.tasks = r.data;
  $('#amSigned').classList.toggle('hidden', !(r.data && r.data.signed_today));
}

async function openProfile() {
  const u = authUser();
  if (!u) { openLogin(); return; }
  let g = {};
  try { g = (await api('/api/guard/status')) || {}; } catch (e) { g = {}; }
  const name = authName(u);
  const tasks = auth.state.tasks || {};
  const id = String(g.deviceId || '');
  const cell = (label, valueHtml) => '<div class="pf-cell"><span>' + label + '</span><b>' + valueHtml + '</b></div>';
  const link = g.attached ? '连接正常' : (g.lastError ? '未连接：' + g.lastError : '未连接');
  let html = '<div class="pf-card"><span class="av av52" id="pfAvatar"></span><div><b>' + escapeHtml(name || 'Qarvel用户') +
    '</b><div class="am-sub">@' + escapeHtml(u.username) + '</div></div><i class="pf-badge">已登录</i></div>' +
    '<div class="pf-grid">' +
    cell('Lisvo额度', fmtQuota(auth.state.aiBalance)) +
    cell('积分', escapeHtml(authPoints(u))) +
    cell('账户余额', escapeHtml(u.balance || '--')) +
    cell('连续签到', escapeHtml(tasks.signin_streak || 0) + ' 天') +
    cell('手机', escapeHtml(maskPhone(u.phone) || '--')) +
    cell('邮箱', escapeHtml(u.email || '--')) +
    '<div class="pf-cell"><span>本机设备</span><b id="pfDevice">' + (id ? escapeHtml(id.slice(0, 8)) + '…' : '--') + '</b></div>' +
    cell('设备绑定', g.attached ? '已绑定' : '未绑定') +
    cell('管家后台', escapeHtml(link)) +
    cell('当前套餐', escapeHtml(g.planName || g.plan || '免费版')) +
    '</div>';
  const notices = Array.isArray(g.notices) ? g.notices.slice(0, 3) : [];
  if (notices.length) {
    html += '<div class="pf-notices"><h4>公告</h4>' + notices.map((n) =>
      '<p><b>' + escapeHtml(n && n.title) + '</b> ' + escapeHtml(n && n.body) + '</p>').join('') + '</div>';
  }
  html += '<p class="hint">账号来自Qarvel auto 站，与Qarvel APP、Lisvo助手共用同一套；设备绑定只用于管家后台管理。</p>';
  dialog('账号与设备', html);
  if (id) $('#pfDevice').setAttribute('title', id);
  paintAvatar($('#pfAvatar'), avatarSrc(u), authGlyph(name));
}

async function openSignIn() {
  if (!authUser()) { openLogin(); return; }
  const tasks = auth.state.tasks || {};
  const streak = (n) => Math.max(1, Number(n) || 0);
  if (tasks.signed_today) {
    dialog('今天已签到', '<p>已连续签到 ' + streak(tasks.signin_streak) + ' 天，明天再来。</p><p>积分余额 ' +
      escapeHtml(typeof tasks.points_balance === 'number' ? tasks.points_balance : '--') + '</p>');
    return;
  }
  dialog('正在签到…', '<p>正在向Qarvel服务器提交…</p>');
  try {
    const r = await amPost('/api/auth/signin');
    const d = r.data || {};
    dialog('签到成功', '<p>+' + escapeHtml(d.points || 0) + ' 积分</p><p>已连续签到 ' + streak(d.signin_streak) +
      ' 天 · 积分余额 ' + escapeHtml(typeof d.points_balance === 'number' ? d.points_balance : '--') + '</p>');
    loadAuth();
  } catch (e) {
    dialog('签到失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

function confirmLogout() {
  dialogConfirm('退出登录', '<p>退出后 AI 研判会降级为本地规则库，本地清理和体检不受影响。</p>', '', async () => {
    let failed = null;
    try { await amPost('/api/auth/logout'); } catch (e) { failed = e; }
    await loadAuth();
    if (failed) dialog('退出失败', '<p>' + escapeHtml(failed.message) + '</p>');
    else dialog('已退出', '<p>已清除本机登录令牌。</p>');
  });
}
