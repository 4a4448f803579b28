// The "软件下载" block of the drawer's advanced settings: whether winget downloads go through the
// system proxy, which proxy was found, and whether winget's own proxy setting is on.

import { $, amPost, api, escapeHtml } from './common.js';
import { dialog } from './dialog.js';
import { registerPage } from './tabs.js';

function buildNetProxy() {
  const host = $('#advHost');
  if (!host || $('#netProxyBlock')) return;
  const box = document.createElement('div');
  box.id = 'netProxyBlock';
  box.className = 'adv-block';
  box.innerHTML =
    '<div class="row"><div><b>软件下载</b><p class="hint">winget 走系统代理</p></div></div>' +
    '<div class="row"><div><b>下载走系统代理</b></div>' +
    '<button class="switch" id="netProxy" role="switch" aria-checked="false" aria-label="下载走系统代理"></button></div>' +
    '<p class="hint" id="netProxyHint">读取中…</p>' +
    '<p class="hint">winget 官方源在国内没有镜像，托管在代码托管站上的安装包有时会报 0x80072ee2 下载失败。' +
    '这个开关给挂着代理的用户用；默认直连，网络失败本来也会自动重试一次。</p>' +
    '<p class="hint">勾上后，管家会先开启 winget 的全局管理员设置 ProxyCommandLineOptions（只需开一次，不开的话 --proxy 参数不生效）；' +
    '开不了就自动改回直连。</p>' +
    '<p class="hint" id="netProxyFeature">winget 代理开关：读取中…</p>';
  host.prepend(box);
  $('#netProxy').addEventListener('click', toggleNetProxy);
}

function paintNetProxy(on) {
  const sw = $('#netProxy');
  sw.classList.toggle('on', !!on);
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
}

function renderNetProxy(r) {
  buildNetProxy();
  if (!r || typeof r !== 'object') return;
  paintNetProxy(r.proxy);
  $('#netProxyHint').textContent = r.detected
    ? '当前系统代理：' + r.detected + (r.proxy ? '（下载已走它）' : '（勾上才会走它）')
    : '系统里没检测到代理：本机直连，勾上也没有额外作用。挂着代理（比如梯子或公司代理）时再勾。';
  // The POST reply carries no feature: the line keeps what the last read showed.
  if (typeof r.feature === 'boolean') {
    $('#netProxyFeature').textContent = r.feature
      ? 'winget 代理开关：已启用（ProxyCommandLineOptions）。'
      : 'winget 代理开关：未启用。挂代理时才用得上，勾上后管家会尝试自动开启。';
  }
}

async function loadNetProxy() {
  buildNetProxy();
  try {
    const r = await api('/api/store/net');
    if (r && !r.error) renderNetProxy(r);
  } catch (e) { /* a failed read changes nothing */ }
}

async function toggleNetProxy() {
  const sw = $('#netProxy');
  const was = sw.classList.contains('on');
  paintNetProxy(!was);
  try {
    const r = await amPost('/api/store/net', { proxy: !was });
    renderNetProxy(r);
    dialog(r.proxy ? '下载走系统代理' : '下载已改回直连',
      '<p>' + escapeHtml(r.detected ? '代理：' + r.detected : '系统里没检测到代理，仍是直连。') + '</p>');
  } catch (e) {
    paintNetProxy(was);
    dialog('设置失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

loadNetProxy();

registerPage('settings', loadNetProxy);
