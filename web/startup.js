// Start-up items in two places that share one list and one row renderer: the boost tab's sub-view
// and the toolbox page. Names, commands and sources come from the machine and are escaped; a row's
// button carries the item's id (escaped) and one delegated listener per view finds the item.

import { $, amPost, api, escapeHtml, showDamaged, storedItems } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';
import { BigList } from './biglist.js';

export const su = {
  items: [],
  fixing: false,
};

function suKey(it) {
  const id = String(it.id || '');
  const i = id.indexOf('|');
  return i >= 0 ? id.slice(i + 1) : String(it.name || '');
}

function shortCmd(s) {
  s = String(s || '');
  return s.length > 72 ? s.slice(0, 69) + '…' : s;
}

export function fmtSec(v) {
  const n = Number(v);
  if (typeof v !== 'number' || !isFinite(n) || !(n > 0)) return '--';
  if (n >= 100) return String(Math.round(n));
  return String(Math.round(n * 10) / 10).replace(/\.0$/, '');
}

const SU_COLS = '<thead><tr><th>状态</th><th>名称</th><th>影响</th><th>位置</th><th>启动命令</th><th></th></tr></thead>';
const SU_MACHINE = ['HKLM64', 'HKLM32', 'CommonStartup', 'TaskScheduler'];
const SU_GONE_TIP = '指向的程序已经不在了，禁用不影响任何功能';

(function buildStartupPages() {
  document.getElementById('page-boost').insertAdjacentHTML('beforeend',
    '<div id="subStartup" class="boost-sub hidden"><button class="btn ghost back" data-boost-home>‹ 返回</button>' +
    '<div class="page-head"><h2>开机启动管理</h2></div>' +
    '<div class="su-cards">' +
    '<div class="su-card"><span class="muted">开机启动项</span><b id="suOnNum">--</b><span id="suOnText"></span><small class="muted">当前会随开机一起跑的程序</small></div>' +
    '<div class="su-card"><span class="muted">已禁用</span><b id="suOffNum">--</b><span id="suOffText"></span><small class="muted" id="suOffHint">随时可以恢复</small></div>' +
    '<div class="su-card"><span class="muted">已失效</span><b id="suBadNum">--</b><span id="suBadText"></span><small class="muted">' + SU_GONE_TIP + '</small></div>' +
    '</div>' +
    '<div class="net-panel"><div class="page-head"><h3>启动项列表</h3><p class="hint">只动注册表 Run 键和启动文件夹，不碰服务与驱动</p>' +
    '<div class="head-actions"><button class="btn ghost" id="suRefresh">刷新</button><button class="btn ghost" id="suListBad">列出已失效</button></div></div>' +
    '<table class="data-table" id="suTable">' + SU_COLS + '<tbody></tbody></table>' +
    '<p class="muted">禁用时原来的启动命令存进本地备份；启动文件夹里的快捷方式会挪到备份目录，恢复时放回原处。</p></div></div>');
  addToolPage('startup', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>启动项管理</h2>' +
    '<p class="hint">注册表、启动文件夹、计划任务三处自启；禁用都留备份，随时恢复</p>' +
    '<div class="head-actions"><button class="btn" id="startupReload">重新读取</button><button class="btn ghost" id="startupListBad">列出已失效</button>' +
    '<button class="btn primary" id="startupFixBad">禁用失效项</button></div></div>' +
    '<div class="su-stats"><span>在跑 <b id="stOn">0</b> 项 <small class="muted">随开机一起加载</small></span>' +
    '<span>已禁用 <b id="stOff">0</b></span><span>已失效 <b id="stBad">0</b></span><span>计划任务 <b id="stTask">0</b></span></div>' +
    '<div class="net-panel"><div class="page-head"><h3>启动项列表</h3><p class="hint">微软自带的计划任务不在列表里，它们管更新和维护，禁了容易出怪问题</p></div>' +
    '<table class="data-table" id="startupTable">' + SU_COLS + '<tbody></tbody></table>' +
    '<p class="muted">关掉的项都留备份：注册表项存命令，快捷方式挪走，计划任务用 Disable-ScheduledTask 置为禁用；服务和驱动一律不碰。</p></div>');
  bindStartupPage();
})();

function bindStartupPage() {
  $('#suRefresh').addEventListener('click', loadStartup);
  $('#startupReload').addEventListener('click', loadStartup);
  $('#suListBad').addEventListener('click', listBadStartup);
  $('#startupListBad').addEventListener('click', listBadStartup);
  $('#startupFixBad').addEventListener('click', fixBadStartup);
  for (const [sel, toolbox] of [['#suTable', false], ['#startupTable', true]]) {
    $(sel).addEventListener('click', (e) => {
      const btn = e.target.closest('button[data-su-id]');
      if (!btn) return;
      const it = su.items.find((x) => x.id === btn.dataset.suId);
      if (!it) return;
      if (!it.enabled) { toggleStartup(it, true); return; }
      const hint = toolbox && it.scope === 'TaskScheduler' ? '计划任务会被置为禁用状态，本页随时能一键恢复。'
        : '原来的启动命令会存进本地备份，在这个页面随时能一键恢复。';
      dialogConfirm('禁用这个开机启动？', '<p><b>' + escapeHtml(it.name) + '</b> 以后不会随开机自动跑，你想用的时候手动打开照样能用。</p>' +
        '<p class="hint">' + hint + '</p>', '禁用', () => { hideDialog(); toggleStartup(it, false); });
    });
  }
}

function suBodies() { return [$('#suTable tbody'), $('#startupTable tbody')]; }

function suRowAll(html) { for (const tb of suBodies()) tb.innerHTML = '<tr><td colspan="6">' + html + '</td></tr>'; }

async function loadStartup() {
  suRowAll('<span class="muted">读取中…</span>');
  loadBoot();
  try {
    const j = await api('/api/startup');
    if (j && !Array.isArray(j) && j.error) throw new Error(j.error);
    su.items = storedItems(j);
    for (const tb of suBodies()) showDamaged(tb && tb.closest('table'), (j && j.damaged) || '');
    renderStartup();
  } catch (e) {
    suRowAll('<span class="err">读取失败：' + escapeHtml(e && e.message) + '</span>');
  }
}

const suBad = () => su.items.filter((x) => x.enabled && x.exists === false);

function renderStartup() {
  const on = su.items.filter((x) => x.enabled).length;
  const off = su.items.length - on;
  const bad = suBad().length;
  $('#suOnNum').textContent = on;
  $('#suOnText').textContent = on + ' 项在跑';
  $('#suOffNum').textContent = off;
  $('#suOffText').textContent = off ? '可恢复' : '--';
  $('#suOffHint').textContent = off ? '禁用记录都在，随时恢复' : '还没禁用过任何项';
  $('#suBadNum').textContent = bad;
  $('#suBadText').textContent = bad ? '建议清掉' : '--';
  $('#stOn').textContent = on;
  $('#stOff').textContent = off;
  $('#stBad').textContent = bad;
  $('#stTask').textContent = su.items.filter((x) => x.scope === 'TaskScheduler').length;
  for (const tb of suBodies()) {
    if (!suLists.has(tb)) suLists.set(tb, new BigList(tb, { cols: 6, key: (it) => it.id, row: startupRowHtml, rowHeight: 45 }));
    suLists.get(tb).set(su.items, '<tr><td colspan="6" class="muted">没有读到启动项</td></tr>');
  }
}
const suLists = new Map();  // tbody -> its windowed rows

function startupRowHtml(it) {
  const status = !it.enabled ? '<span class="tag off">已禁用</span>'
    : it.exists === false ? '<span class="tag bad">已失效</span>' : '<span class="tag safe">启用</span>';
  const impact = it.exists === false ? '<span title="' + SU_GONE_TIP + '">无</span>'
    : SU_MACHINE.includes(it.scope) ? '<span class="tag caution" title="写在机器级位置，对所有用户生效，开机即加载">高</span>'
      : '<span title="只对当前登录用户生效，开机即加载">中</span>';
  return '<tr><td>' + status + '</td><td><b>' + escapeHtml(it.name) + '</b></td><td>' + impact +
    '</td><td class="muted">' + escapeHtml(it.source) + '</td><td class="mono" title="' + escapeHtml(it.command) + '">' +
    escapeHtml(shortCmd(it.command)) + '</td><td><button class="btn ghost sm" data-su-id="' + escapeHtml(it.id) + '">' +
    (it.enabled ? '禁用' : '恢复') + '</button></td></tr>';
}

async function toggleStartup(it, enabled) {
  let r;
  try {
    r = await amPost('/api/startup/toggle', { scope: it.scope, name: suKey(it), enabled });
  } catch (e) {
    dialog('操作失败', escapeHtml(e && e.message));
    return;
  }
  dialog(enabled ? '已恢复开机启动' : '已禁用开机启动', escapeHtml(r && r.message));
  loadStartup();
}

export function listBadStartup() {
  const bad = suBad();
  if (!bad.length) { dialog('没有失效启动项', '所有启用中的启动项，指向的程序都还在。'); return; }
  dialog('已失效的启动项', '<ul class="dlg-list">' + bad.map((x) => '<li>' + escapeHtml(x.name + ' — ' + shortCmd(x.command)) +
    '</li>').join('') + '</ul><p class="hint">这些指向的程序已经不在了，禁掉不影响任何功能。</p>');
}


function fixBadStartup() {
  if (su.fixing) return;
  const bad = suBad();
  if (!bad.length) { dialog('没有失效启动项', '现在没有可清理的失效项。'); return; }
  const targets = bad.filter((x) => x.scope !== 'TaskScheduler');
  if (!targets.length) {
    dialog('只剩计划任务失效项', '失效项全是计划任务，这一类留着不动 —— 任务指向的可能是系统组件，禁了容易出怪问题。');
    return;
  }
  dialogConfirm('禁用 ' + targets.length + ' 个失效项？', '<ul class="dlg-list">' + targets.map((x) => '<li>' + escapeHtml(x.name) +
    '</li>').join('') + '</ul><p class="hint">指向的程序已经不在了，禁掉不影响任何功能；记录进本地备份，随时能恢复。</p>', '禁用',
  async () => {
    hideDialog();
    su.fixing = true;
    let done = 0;
    const fails = [];
    try {
      for (const it of targets) {
        try {
          await amPost('/api/startup/toggle', { scope: it.scope, name: suKey(it), enabled: false });
          done++;
        } catch (e) {
          fails.push(it.name + '（' + (e && e.message) + '）');
        }
      }
    } finally { su.fixing = false; }
    dialog('处理完成', '<p>已禁用 ' + done + ' 个' + (fails.length ? '，失败 ' + fails.length + ' 个' : '') + '。</p>' +
      (fails.length ? '<ul class="dlg-list">' + fails.map((f) => '<li>' + escapeHtml(f) + '</li>').join('') + '</ul>' : ''));
    loadStartup();
  });
}

async function loadBoot() {
  const el = $('#bootLine');
  if (!el) return;
  let j;
  try {
    j = await api('/api/boot');
    if (!j || j.error) throw new Error(j && j.error);
  } catch (e) {
    el.innerHTML = '<span>开机耗时</span> <span class="err">读取失败：' + escapeHtml(e && e.message) + '</span>';
    return;
  }
  if (!j.available || !j.last) {
    el.innerHTML = '<span>开机耗时</span> <span class="muted">' + escapeHtml(j.note || '暂无可读记录') + '</span>';
    return;
  }
  const last = j.last;
  let html = '<span>开机耗时</span> 最近一次 <b>' + fmtSec(last.bootSec) + '</b> 秒';
  if (last.mainSec) html += ' <span class="muted">到桌面 ' + fmtSec(last.mainSec) + ' 秒</span>';
  if (last.at) html += ' <span class="muted">' + escapeHtml(last.at) + '</span>';
  if (j.avgSec) html += ' <span class="sep">|</span> 近 ' + escapeHtml(j.count) + ' 次平均 <b>' + fmtSec(j.avgSec) + '</b> 秒';
  html += ' <span class="muted boot-src" title="' + escapeHtml(j.note) + '">系统事件日志记录</span>';
  el.innerHTML = html;
}

registerPage('boost', loadStartup);
registerPage('startup', loadStartup);
