// The toolbox page "右键菜单管理": the shell's context-menu handlers with a switch each. Names and
// DLL paths come from other programs' registry entries and are escaped; a switch carries only its
// row's index into the list the page holds.

import { $, api, escapeHtml, postJSON } from './common.js';
import { dialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';

const cm = {
  items: [],
};

(function buildCtxMenuPage() {
  addToolPage('ctxmenu', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>右键菜单管理</h2>' +
    '<p class="hint" id="cmStatus">读一遍右键里挂着的扩展，关掉不用的</p>' +
    '<div class="head-actions"><button class="btn" id="cmReload">重新读取</button></div></div>' +
    '<div class="net-panel"><p>只动 CLSID 型扩展（第三方软件常挂的那些）。禁用写的是当前用户的 Blocked 名单，原注册表项一字不改，随时能开回来。系统自带项默认不动。</p>' +
    '<div class="su-cards hidden" id="cmFigs">' +
    '<div class="su-card"><span class="muted">扩展总数</span><b id="cmTotal"></b></div>' +
    '<div class="su-card"><span class="muted">已禁用</span><b id="cmBlocked"></b></div>' +
    '<div class="su-card"><span class="muted">可开关</span><b id="cmToggle"></b></div></div></div>' +
    '<div class="net-panel"><div class="page-head"><h3>扩展清单</h3><p class="hint">按位置分组，开关即时生效，资源管理器下次打开右键就变</p></div>' +
    '<div id="cmList"></div></div>');
  $('#cmReload').addEventListener('click', loadCtxMenu);
  $('#cmList').addEventListener('click', (e) => {
    const sw = e.target.closest('button[data-cm]');
    if (sw) switchCtxMenu(sw, cm.items[Number(sw.dataset.cm)]);
  });
})();

async function loadCtxMenu() {
  const list = $('#cmList');
  list.innerHTML = '<div class="muted">读取中…</div>';
  let j;
  try {
    j = await api('/api/ctxmenu/list');
  } catch (e) {
    list.innerHTML = '<div class="err">读取失败，稍后再试。</div>';
    return;
  }
  cm.items = Array.isArray(j) ? j : [];
  drawCtxMenu();
}

// The file name of a DLL path, without its quotes.
function cmDllName(dll) {
  const parts = String(dll || '').replace(/"/g, '').split(/[\\/]/);
  return parts[parts.length - 1];
}

function drawCtxMenu() {
  const blocked = cm.items.filter((x) => x.blocked).length;
  $('#cmTotal').textContent = cm.items.length + ' 项';
  $('#cmBlocked').textContent = blocked + ' 项';
  $('#cmToggle').textContent = cm.items.filter((x) => x.canToggle).length + ' 项';
  $('#cmFigs').classList.remove('hidden');
  $('#cmStatus').textContent = cm.items.length ? '读到 ' + cm.items.length + ' 项右键扩展，' + blocked + ' 项已禁用' : '没读到右键扩展';
  if (!cm.items.length) {
    $('#cmList').innerHTML = '<div class="muted">这个位置没有第三方右键扩展。</div>';
    return;
  }
  $('#cmList').innerHTML = cm.items.map((it, i) => {
    const line = [it.scope, cmDllName(it.dll)].filter(Boolean).join(' · ');
    const control = it.canToggle
      ? '<button class="switch' + (it.blocked ? '' : ' on') + '" role="switch" aria-checked="' + !it.blocked +
        '" aria-label="开关" data-cm="' + i + '"></button>'
      : '<span class="muted">不支持开关</span>';
    return '<div class="net-row cm-row"><div><b>' + escapeHtml(it.name) + '</b><div class="muted" title="' +
      escapeHtml(it.dll) + '">' + escapeHtml(line) + '</div></div>' + control + '</div>';
  }).join('');
}

async function switchCtxMenu(sw, it) {
  if (!it) return;
  const off = sw.classList.contains('on');
  sw.classList.toggle('on', !off);
  let j = null;
  try {
    j = await postJSON('/api/ctxmenu/set', { clsid: it.clsid, off });
  } catch (e) { j = null; }
  if (!j || j.error) {
    sw.classList.toggle('on', off);
    dialog('没改成', '<p>' + escapeHtml((j && j.error) || '操作失败') + '</p>');
    return;
  }
  it.blocked = off;
  drawCtxMenu();
}

registerPage('ctxmenu', loadCtxMenu);
