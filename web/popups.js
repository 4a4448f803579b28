// The toolbox pages "弹窗拦截" and "权限雷达". Titles, processes, paths, commands and reasons come
// from other programs' windows and start-up entries: every one is escaped, and each row's button
// carries only an index into the list the page holds.

import { $, amPost, api, escapeHtml, figCard, fillList, postJSON } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';

(function buildPopupPages() {
  const back = '<button class="btn ghost back" data-back>‹ 工具箱</button>';
  addToolPage('popups', back + '<div class="page-head"><h2>弹窗拦截</h2><p class="hint" id="ppStatus">扫一遍，看看谁在弹广告</p>' +
    '<label class="muted pp-auto">自动拦截 <button class="switch" id="ppAuto" role="switch" aria-checked="false" aria-label="自动拦截"></button></label>' +
    '<button class="btn primary" id="ppScan">扫一遍</button><button class="btn" id="ppCloseSel">关掉选中的</button></div>' +
    '<div class="net-panel"><p class="muted">只做三件事：枚举可见窗口、按特征打分、发 WM_CLOSE 点 ×。不注入进程、不改别人代码。' +
    '打 80 分以上的才会被自动拦截；系统窗口壳和输入法这些进程根本不参与打分。</p>' +
    '<div class="page-head"><h3>疑似推广窗口</h3><p class="hint" id="ppHint">还没扫描</p></div>' +
    '<div id="ppList"><div class="empty-state"><p>点右上角「扫一遍」，可疑窗口会按分数从高到低排出来，勾上就一起关掉。</p></div></div></div>');
  const fig = (id, label, unit, cls) => figCard(id, label, unit, { cls: 'su-card' + (cls ? ' ' + cls : '') });
  addToolPage('radar', back + '<div class="page-head"><h2>权限雷达</h2><p class="hint" id="rdStatus">开机自启、失效项、疑似推广弹窗，一张表按风险排</p>' +
    '<button class="btn primary" id="rdScan">扫一遍</button></div>' +
    '<div class="su-cards rd-figs">' + fig('rdOn', '开机自启', '项') + fig('rdDead', '失效启动项', '项') + fig('rdPop', '疑似弹窗', '个') +
    fig('rdHigh', '高风险', '条', 'danger') + '</div>' +
    '<div class="net-panel"><div class="page-head"><h3>风险清单</h3><p class="hint">禁用启动项会留本地备份，随时可恢复；关弹窗只发窗口关闭消息，不杀进程。</p></div>' +
    '<div id="rdList"><div class="empty-state"><p>点右上角「扫一遍」，按风险从高到低列出来。</p></div></div></div>');
  $('#ppScan').addEventListener('click', scanPopups);
  $('#ppCloseSel').addEventListener('click', () => {
    const picked = [...document.querySelectorAll('#ppList input[data-pp]:checked')].map((b) => pp.items[Number(b.dataset.pp)]);
    if (picked.length) closePopups(picked.filter(Boolean).map((it) => it.hwnd));
  });
  $('#ppList').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-pp]');
    const it = b && pp.items[Number(b.dataset.pp)];
    if (it) closePopups([it.hwnd]);
  });
  $('#ppAuto').addEventListener('click', toggleAutoPopups);
  $('#rdScan').addEventListener('click', loadRadar);
  $('#rdList').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-rd]');
    const it = b && radar.items[Number(b.dataset.rd)];
    if (!it) return;
    if (it.category === 'popup') radarClose(it); else radarDisable(it);
  });
})();

// The page's scan button reads "扫描中…" and stays disabled while run runs.
async function whileScanning(btn, run) {
  btn.disabled = true;
  btn.textContent = '扫描中…';
  try {
    await run();
  } finally {
    btn.disabled = false;
    btn.textContent = '扫一遍';
  }
}

// ---- 弹窗拦截 ----
const pp = {
  items: [],
  scanned: false,
  autoBound: false,
};

function setPopupSwitch(on) {
  const s = $('#ppAuto');
  s.classList.toggle('on', on);
  s.setAttribute('aria-checked', String(on));
}

async function loadPopups() {
  if (!pp.autoBound) {
    pp.autoBound = true;
    try {
      const j = await api('/api/popups/auto');
      if (j && typeof j.auto === 'boolean') setPopupSwitch(j.auto);
    } catch (e) { /* the switch stays as it is */ }
  }
  if (!pp.scanned) {
    pp.scanned = true;
    await scanPopups();
  }
}

async function toggleAutoPopups() {
  const want = !$('#ppAuto').classList.contains('on');
  setPopupSwitch(want);
  try {
    const j = await amPost('/api/popups/auto', { auto: want });
    if (j && typeof j.auto === 'boolean' && j.auto !== want) setPopupSwitch(j.auto);
  } catch (e) { /* ignored: the next visit reads the stored switch */ }
}

async function scanPopups() {
  await whileScanning($('#ppScan'), async () => {
    try {
      const j = await api('/api/popups/scan');
      if (!j || j.error) throw new Error(j && j.error);
      pp.items = Array.isArray(j.items) ? j.items : [];
      const n = pp.items.length;
      $('#ppStatus').textContent = n ? '扫到 ' + n + ' 个可疑窗口' : '没扫到可疑弹窗';
      $('#ppHint').textContent = n ? '按可疑分从高到低，勾上的会被关掉' : '这一轮没发现推广窗口';
      renderPopups();
    } catch (e) {
      $('#ppList').innerHTML = '<div class="err">扫描失败，稍后再试。</div>';
    }
  });
}

function renderPopups() {
  fillList($('#ppList'), pp.items, '这轮没扫到疑似推广窗口。有广告弹出来时再扫，命中率更高。', (it, i) => {
    const reasons = Array.isArray(it.reasons) ? it.reasons.join('、') : '';
    return '<div class="pp-row"><input type="checkbox" data-pp="' + i + '"><div class="pp-main"><b class="pp-title">' +
      escapeHtml(it.title || '（无标题窗口）') + '</b>' + (it.foreground ? ' <span class="pp-fg">· 当前在前台</span>' : '') +
      '<div class="muted">' + escapeHtml(it.process) + (it.path ? ' · ' + escapeHtml(it.path) : '') + '</div>' +
      '<div class="muted">' + escapeHtml(it.width + '×' + it.height + ' · ' + reasons) + '</div></div>' +
      '<span class="pp-score' + (it.score >= 80 ? ' hot' : '') + '">' + escapeHtml(it.score) + ' 分</span>' +
      '<button class="btn ghost sm" data-pp="' + i + '">关掉</button></div>';
  });
}

async function closePopups(hwnds) {
  let j;
  try {
    j = await amPost('/api/popups/close', { hwnds });
  } catch (e) {
    return;
  }
  const n = Number(j && j.closed) || 0;
  if (n > 0) {
    pp.items = pp.items.filter((it) => !hwnds.includes(it.hwnd));
    renderPopups();
    $('#ppStatus').textContent = '关掉了 ' + n + ' 个窗口';
    return;
  }
  dialog('没关掉', '窗口没响应关闭消息，可能它自己要弹广告、也可能是已经自己消失了。过一会儿重新扫一遍。');
}

// ---- 权限雷达 ----
const radar = {
  items: [],
};

async function loadRadar() {
  const box = $('#rdList');
  await whileScanning($('#rdScan'), async () => {
    box.innerHTML = '<div class="muted">正在读启动项、枚举可见窗口…</div>';
    let j;
    try { j = await api('/api/radar'); } catch (e) { j = null; }
    if (!j || j.error) {
      box.innerHTML = '<div class="err">' + escapeHtml((j && j.error) || '接口没返回数据') + '</div>';
      return;
    }
    const num = (v) => Number(v) || 0;
    $('#rdOn').textContent = num(j.startupOn);
    $('#rdDead').textContent = num(j.startupDead);
    $('#rdPop').textContent = num(j.popupCount);
    $('#rdHigh').textContent = num(j.high);
    $('#rdStatus').textContent = '开机自启 ' + num(j.startupOn) + ' 项 · 失效 ' + num(j.startupDead) + ' 项 · 疑似弹窗 ' +
      num(j.popupCount) + ' 个 · ' + (j.scannedAt || '');
    radar.items = Array.isArray(j.items) ? j.items : [];
    renderRadar();
  });
}

function renderRadar() {
  fillList($('#rdList'), radar.items, '没有发现需要处理的启动项或推广弹窗。', (it, i) => {
    const risk = Number(it.risk) || 0;
    const level = risk >= 75 ? 'high' : risk >= 50 ? 'mid' : 'low';
    const popup = it.category === 'popup';
    const reasons = (Array.isArray(it.reasons) ? it.reasons : []).map((r) => '<span class="rd-reason">' + escapeHtml(r) + '</span>').join('');
    return '<div class="rd-row ' + level + '"><span class="rd-cat">' + (popup ? '弹窗' : '启动') + '</span><div class="rd-main">' +
      '<b class="rd-title" title="' + escapeHtml(it.title) + '">' + escapeHtml(it.title) + '</b>' +
      '<span class="rd-risk">' + escapeHtml((it.riskText || '低') + ' ' + risk) + '</span>' +
      '<div class="muted rd-detail" title="' + escapeHtml(it.detail) + '">' + escapeHtml(it.detail) + '</div>' +
      '<div class="rd-reasons">' + reasons + '</div></div>' +
      '<button class="btn ghost sm" data-rd="' + i + '">' + (popup ? '关掉' : '禁用') + '</button></div>';
  });
}

function radarClose(it) {
  if (!it.hwnd) return;
  dialogConfirm('关掉这个弹窗？', '只发送窗口关闭消息，等于替它点右上角 ×，不会杀进程。', '关掉', async () => {
    hideDialog();
    let msg = '';
    try {
      const j = await postJSON('/api/popups/close', { hwnds: [it.hwnd] });
      if (j && j.error) msg = j.error;
      else if (!(Number(j && j.closed) > 0)) msg = '窗口没关掉，可能已经自己消失或不允许关闭';
    } catch (e) {
      msg = '接口没响应';
    }
    if (msg) { dialog('没关掉', escapeHtml(msg)); return; }
    loadRadar();
  });
}

function radarDisable(it) {
  dialogConfirm('禁用这个开机启动？', '<p><b>' + escapeHtml(it.title) + '</b> 以后不会随开机自动跑，想用的时候手动打开照样能用。</p>' +
    '<p class="hint">原启动命令会存进本地备份，随时能恢复。</p>', '禁用', async () => {
    hideDialog();
    let r;
    try {
      r = await amPost('/api/startup/toggle', { scope: it.scope, name: it.name, enabled: false });
    } catch (e) {
      dialog('操作失败', escapeHtml(e && e.message));
      return;
    }
    dialog('已禁用开机启动', '<p>' + escapeHtml(r && r.message) + '</p><p class="hint">原启动命令已存本地备份，重新扫描后这项会消失。</p>');
    loadRadar();
  });
}

registerPage('popups', loadPopups);
registerPage('radar', loadRadar);
