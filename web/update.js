// The "关于与更新" pane: the version (also in the window bar), the update channel, the automatic
// check switch, check / download / install, and the download progress while it runs.

import { $, amPost, api, escapeHtml, postJSON } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';

const upd = {
  state: { phase: 'idle', currentVersion: '--', enabled: true },
  pollTimer: null,
  pollBusy: false,
};

function updMB(bytes) {
  const n = Number(bytes) || 0;
  return n ? (n / 1048576).toFixed(1) + ' MB' : '';
}

function updDev(s) { return s.edition === 'dev'; }

function buildUpdatePane() {
  const host = $('#updateHost');
  if (!host || host.dataset.built) return;
  host.dataset.built = '1';
  host.innerHTML =
    '<div class="row"><div><b>当前版本</b><p class="hint"><span id="updVersion">v--</span> · <span id="updChannel">稳定版</span></p></div></div>' +
    '<div class="row"><div><b>自动检查更新</b></div>' +
    '<button class="switch" id="updAutoSwitch" role="switch" aria-checked="false" aria-label="自动检查更新"></button></div>' +
    '<p class="upd-info" id="updInfo"></p>' +
    '<div class="upd-progress hidden" id="updProgress"><div class="upd-bar"><i id="updBarFill"></i></div>' +
    '<span id="updPct">0%</span> <span class="muted" id="updStage"></span></div>' +
    '<div class="row upd-actions"><button class="btn ghost" id="updCheck">检查更新</button>' +
    '<button class="btn hidden" id="updInstall">下载并安装</button></div>' +
    '<p class="hint">更新包下载后会校验大小、SHA256 和签名；安装时管家会短暂退出，装完自动重新打开，本地数据不迁移。</p>';
  $('#updCheck').addEventListener('click', updCheck);
  $('#updInstall').addEventListener('click', updInstallClick);
  $('#updAutoSwitch').addEventListener('click', updToggleAuto);
}

function updInfoText(s) {
  if (!s.enabled) return '开发版不参与在线更新；要测升级请用安装版。';
  switch (s.phase) {
    case 'checking': return '正在检查更新…';
    case 'latest': return '已是最新版本（v' + s.currentVersion + '）。';
    case 'available': {
      let t = '发现新版本 v' + (s.remoteVersion || '');
      if (s.size) t += ' · ' + updMB(s.size);
      if (s.notes) t += ' · ' + s.notes;
      return t;
    }
    case 'downloading': return '正在下载 v' + (s.remoteVersion || '') + '…';
    case 'ready': return 'v' + (s.remoteVersion || '') + ' 已下载并校验通过，点「立即安装」重启升级。';
    case 'installing': return '安装包已拉起，管家马上退出并重启，请稍候。';
    case 'error': return s.error || '更新失败，请重试。';
    default: return '启动 20 秒后自动检查一次，之后每 6 小时一次。';
  }
}

function renderUpdate(s) {
  if (!s || typeof s !== 'object') return;
  upd.state = s;
  buildUpdatePane();
  const dev = updDev(s);
  const ver = 'v' + s.currentVersion + (dev ? ' Beta' : '');
  $('#appVersion').textContent = ver;
  if (dev) document.title = 'Qarvel电脑管家 · Beta';
  const busy = s.phase === 'downloading' || s.phase === 'installing';
  // Every value below goes in as text: notes and times come unsigned from the server.
  $('#updVersion').textContent = ver;
  $('#updChannel').textContent = dev ? '开发版 · 不参与在线更新' : s.channel === 'beta' ? '内测版' : '稳定版';
  const sw = $('#updAutoSwitch');
  sw.classList.toggle('on', !!s.autoCheck);
  sw.setAttribute('aria-checked', s.autoCheck ? 'true' : 'false');
  sw.disabled = !s.enabled;
  const check = $('#updCheck');
  check.disabled = !s.enabled || s.phase === 'checking' || busy;
  const inst = $('#updInstall');
  inst.classList.toggle('hidden', !(s.enabled && (s.phase === 'available' || s.phase === 'ready')));
  inst.disabled = busy;
  inst.textContent = s.phase === 'ready' ? '立即安装' : '下载并安装';
  $('#updInfo').textContent = updInfoText(s);
  $('#updateBadge').classList.toggle('hidden', !(s.phase === 'available' || s.phase === 'ready'));
  $('#updProgress').classList.toggle('hidden', !busy);
  if (busy) {
    const pct = Math.max(0, Math.min(100, Number(s.percent) || 0));
    $('#updBarFill').style.width = pct + '%';
    $('#updPct').textContent = pct + '%';
    $('#updStage').textContent = s.phase === 'installing' ? '正在退出安装' : '下载 ' + updMB(s.downloaded) + ' / ' + updMB(s.size);
  }
}

async function loadUpdate() {
  buildUpdatePane();
  try {
    const s = await api('/api/update/state');
    if (s && s.phase) renderUpdate(s);
  } catch (e) { /* the pane keeps what it shows */ }
}

function updStartPolling() {
  if (upd.pollTimer) return;
  upd.pollTimer = setInterval(async () => {
    if (upd.pollBusy) return;
    upd.pollBusy = true;
    try {
      const s = await api('/api/update/state');
      if (s && s.phase) renderUpdate(s);
    } catch (e) { /* the next tick asks again */ }
    upd.pollBusy = false;
    if (upd.state.phase !== 'downloading' && upd.state.phase !== 'installing') {
      clearInterval(upd.pollTimer);
      upd.pollTimer = null;
    }
  }, 800);
}

// The check answers its state with its error too, so it is read here rather than through amPost.
async function updCheck() {
  const btn = $('#updCheck');
  btn.disabled = true;
  btn.textContent = '检查中…';
  let j = null;
  try {
    j = await postJSON('/api/update/check');
  } catch (e) {
    j = { error: String(e && e.message || e) };
  }
  if (j && j.state) renderUpdate(j.state);
  if (j && j.error) dialog('检查更新失败', '<p>' + escapeHtml(j.error) + '</p>');
  else if (j && !j.hasUpdate) dialog('已是最新版本', '<p>当前 v' + escapeHtml(upd.state.currentVersion) + '，没有可用的新版本。</p>');
  btn.textContent = '检查更新';
  renderUpdate(upd.state);
}

function updInstallClick() {
  if (upd.state.phase === 'ready') return updConfirmInstall();
  if (upd.state.phase === 'available') return updDownload();
}

async function updDownload() {
  const btn = $('#updInstall');
  btn.disabled = true;
  try {
    const r = await amPost('/api/update/download');
    renderUpdate(r.state);
    updStartPolling();
  } catch (e) {
    dialog('下载失败', '<p>' + escapeHtml(e && e.message) + '</p>');
    btn.disabled = false;
  }
}

function updConfirmInstall() {
  dialogConfirm('安装更新', '<p>安装过程会先退出管家，装完自动重新打开；本地数据和登录状态都保留。</p><p>新版本：v' +
    escapeHtml(upd.state.remoteVersion) + '</p>', '立即安装', async () => {
    hideDialog();
    $('#updInfo').textContent = '正在拉起安装包，请稍候…';
    try {
      const r = await amPost('/api/update/install');
      renderUpdate(r.state);
      updStartPolling();
    } catch (e) {
      dialog('安装失败', '<p>' + escapeHtml(e && e.message) + '</p>');
      loadUpdate();
    }
  });
}

async function updToggleAuto() {
  const sw = $('#updAutoSwitch');
  if (sw.disabled) return;
  sw.disabled = true;
  try {
    const r = await amPost('/api/update/auto', { enabled: !sw.classList.contains('on') });
    renderUpdate(r.state);
  } catch (e) {
    dialog('设置失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
  sw.disabled = !upd.state.enabled;
}

loadUpdate();
setInterval(loadUpdate, 120000);

registerPage('settings', loadUpdate);
