// The boost tab: memory figures and ring, process cards with trim, end and suspend, the one-tap
// boost with its progress poll, the standby purge and the process ranking with AI explanations.
// loadOverview also paints the home dock. Process names, paths, reasons and model replies come
// from the machine: every one is escaped, and buttons carry only a pid or an index in data
// attributes, read back by one delegated listener per area.

import { icon } from './icons.js';
import { $, amPost, api, escapeHtml, fmtSize } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { homeState } from './home.js';

const BOOST_LAST_KEY = 'qarvel.boost.last';
const boost = {
  memList: [],
  timer: null,
  procRows: [],
};
const memSelected = new Set();

(function buildBoostPage() {
  const el = document.getElementById('page-boost');
  el.dataset.empty = '0';
  el.innerHTML =
    '<div id="boostHome">' +
    '<div class="page-head"><h2>加速</h2><p class="hint">内存、启动项、占用排行，三件事一次看清</p>' +
    '<span class="head-actions muted">只整理非关键进程，不改启动项</span></div>' +
    '<div class="boost-runbar hidden" id="boostRunBar"><span class="brb-icon" id="brbIcon"></span>' +
    '<div class="brb-text"><b id="brbTitle"></b><span class="muted" id="brbLine"></span></div>' +
    '<b class="brb-freed" id="brbFreed"></b><button class="icon-btn" id="brbClose" aria-label="关闭">×</button></div>' +
    '<div class="boost-hero">' +
    '<div class="boost-ring"><svg viewBox="0 0 160 160" width="160" height="160">' +
    '<circle cx="80" cy="80" r="68" class="ring-bg"/><circle cx="80" cy="80" r="68" class="ring-fg" id="boostRingFg" transform="rotate(-90 80 80)"/></svg>' +
    '<div class="ring-center"><b id="boostPct">--</b><span>%</span><small>内存占用</small></div></div>' +
    '<div class="boost-rocket" aria-hidden="true">' + icon('rocket') + '</div>' +
    '<div class="boost-figs">' +
    '<div><span class="muted">已用 / 总量</span><b id="bfUsed">--</b></div>' +
    '<div><span class="muted">提交内存</span><b id="bfCommit">--</b></div>' +
    '<div><span class="muted">可释放</span><b id="bfFree">--</b></div>' +
    '<div><span class="muted">上次加速</span><b id="bfLast">还没有记录</b></div></div>' +
    '<div class="boost-go"><button class="btn primary big" id="btnBoost">一键加速</button><p class="muted" id="boostForecast"></p></div>' +
    '</div>' +
    '<div class="net-panel"><div class="page-head"><h3>实时加速</h3>' +
    '<p class="hint">勾上就释放它的工作集，关键进程自动跳过；挂起只是暂停占 CPU，内存和进度都留着</p>' +
    '<div class="head-actions"><button class="btn ghost" id="btnSmartPick">智能勾选</button><button class="btn ghost" id="btnMemRefresh">刷新</button></div></div>' +
    '<div class="proc-cards" id="procCards"><div class="muted">读取中…</div></div>' +
    '<div class="proc-foot"><span class="muted" id="memSelHint">已选 0 项 · 共 0 MB</span>' +
    '<button class="btn ghost" id="btnStandby">清理备用内存</button><button class="btn danger" id="btnMemKill">结束所选进程</button></div>' +
    '<p class="muted boost-note">整理出来的页面先进备用缓存，“可用”不一定马上涨；svchost、explorer、Defender 这类关键系统进程一律不动；' +
    '内存长期紧张，加内存条才是根治。</p></div>' +
    '<div class="net-panel hidden" id="memResult"><h3>处理结果</h3><p id="memResultHead"></p><pre class="mono" id="memResultLog"></pre></div>' +
    '<div class="boost-entries">' +
    '<button class="boost-entry" data-boost-sub="subStartup"><b>开机加速</b><span id="bootLine" class="muted"></span></button>' +
    '<button class="boost-entry" data-boost-sub="subProc"><b>谁在吃资源</b><span class="muted">完整进程排行，AI 帮你判断能不能关</span></button>' +
    '</div></div>' +
    '<div id="subProc" class="boost-sub hidden"><button class="btn ghost back" data-boost-home>‹ 返回</button>' +
    '<div class="page-head"><h2>谁在吃资源</h2></div>' +
    '<div class="net-panel"><div class="page-head"><h3>进程排行</h3><p class="hint">点「解读」用 AI 判断这个进程能不能关</p></div>' +
    '<table class="data-table"><thead><tr><th>进程</th><th>内存</th><th>CPU</th><th>磁盘</th><th>路径</th><th></th></tr></thead>' +
    '<tbody id="procTable"></tbody></table></div></div>';

  el.addEventListener('click', (e) => {
    const sub = e.target.closest('[data-boost-sub]');
    if (sub) { showBoostSub(sub.dataset.boostSub); return; }
    if (e.target.closest('[data-boost-home]')) { showBoostHome(); return; }
    const sus = e.target.closest('button[data-suspend]');
    if (sus) { suspendProc(sus, Number(sus.dataset.suspend), sus.dataset.on === '1'); return; }
    const ex = e.target.closest('button[data-explain]');
    if (ex) { const p = boost.procRows[Number(ex.dataset.explain)]; if (p) explainProc(p.name, p.path, p.memMB); }
  });
  el.addEventListener('change', (e) => {
    const box = e.target.closest('input[data-pick]');
    if (!box) return;
    const pid = Number(box.dataset.pick);
    if (box.checked) memSelected.add(pid); else memSelected.delete(pid);
    box.closest('.proc-card').classList.toggle('picked', box.checked);
    updateMemSel();
  });
  // Icons that fail to load hide; error events do not bubble, so listen in the capture phase.
  el.addEventListener('error', (e) => { if (e.target.tagName === 'IMG') e.target.classList.add('hidden'); }, true);
  $('#btnBoost').addEventListener('click', runBoostStream);
  $('#btnSmartPick').addEventListener('click', smartPick);
  $('#btnMemRefresh').addEventListener('click', () => loadMemory(true));
  $('#btnMemKill').addEventListener('click', confirmMemKill);
  $('#btnStandby').addEventListener('click', runStandby);
  $('#btnMemKill').disabled = true;
  $('#brbClose').addEventListener('click', () => $('#boostRunBar').classList.add('hidden'));
  paintBoostLast();
})();

function barClass(v) { return v >= 85 ? 'max' : v >= 65 ? 'hi' : ''; }

function paintBar(el, v) {
  if (!el) return;
  el.style.width = Math.min(Number(v) || 0, 100) + '%';
  el.className = 'bar-fill ' + barClass(v);
}

function setText(sel, text, title) {
  const el = $(sel);
  if (!el) return;
  el.textContent = text;
  if (title !== undefined) el.title = title;
}

// ---- overview and home dock ----
export async function loadOverview() {
  let j;
  try { j = await api('/api/overview'); } catch (e) { return; }
  if (!j || j.error) return;
  setText('#dockCpuVal', Number(j.cpuPercent).toFixed(1) + '%');
  paintBar($('#dockCpuBar'), j.cpuPercent);
  setText('#dockCpuHint', '核心数 ' + j.cpuCores);
  setText('#dockMemVal', Number(j.memPercent).toFixed(1) + '%');
  paintBar($('#dockMemBar'), j.memPercent);
  setText('#dockMemHint', j.memUsedMB + ' / ' + j.memTotalMB + ' MB');
  const disks = j.disks || [];
  const c = disks.find((d) => String(d.drive).startsWith('C'));
  setText('#dockDiskHint', c ? 'C: ' + c.freeGB + ' GB 可用' : disks.length + ' 个分区');
  const rows = $('#dockDisks');
  if (rows) {
    rows.innerHTML = disks.map((d) => {
      const letter = String(d.drive).replace(/[\\:]/g, '');
      const pct = Math.min(Number(d.percent) || 0, 100);
      const tip = letter + ' 盘已用 ' + d.percent + '%，剩 ' + d.freeGB + ' / 共 ' + d.totalGB + ' GB';
      return '<div class="dock-disk" title="' + escapeHtml(tip) + '"><span>' + escapeHtml(letter) +
        '</span><i class="bar"><i class="bar-fill ' + barClass(pct) + '" style="width:' + pct + '%"></i></i><span>' +
        escapeHtml(d.freeGB) + 'G</span></div>';
    }).join('');
  }
  homeState.ov = j;
  paintBoostHero(j);
}

function paintBoostHero(j) {
  setText('#boostPct', Number(j.memPercent).toFixed(0));
  paintBoostRing(j.memPercent);
  setText('#bfUsed', j.memUsedMB + ' / ' + j.memTotalMB + ' MB');
}

function paintBoostRing(pct) {
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  const c = 2 * Math.PI * 68;
  const fg = $('#boostRingFg');
  fg.style.strokeDasharray = String(c);
  fg.style.strokeDashoffset = String(c * (1 - p / 100));
  fg.style.stroke = p >= 85 ? 'var(--danger)' : p >= 70 ? '#f59e0b' : 'var(--accent)';
}

// ---- memory figures and cards ----
function isOwnProc(p) { return String(p.name || '').toLowerCase().startsWith('veltrane'); }
// Own processes are locked like critical ones, so no automatic pick may choose them.
function isLocked(p) { return p.critical || isOwnProc(p); }
function isPickable(p) { return !isLocked(p) && !p.foreground && p.memMB >= 100; }

export function loadMemoryNumbers() { return loadMemory(false); }

async function loadMemory(withList) {
  let j;
  try { j = await api(withList ? '/api/memory?n=25' : '/api/memory?n=0&procs=0'); } catch (e) { return; }
  if (!j || j.error || !j.info) return;
  const info = j.info;
  setText('#boostPct', Number(info.percent).toFixed(0));
  paintBoostRing(info.percent);
  const pressure = info.percent >= 85 ? '内存紧张：会频繁用页面文件，建议加内存条'
    : info.percent >= 70 ? '偏高：偶尔会用到页面文件' : '正常：内存还宽裕';
  setText('#bfUsed', info.usedMB + ' / ' + info.totalMB + ' MB',
    pressure + ' · 可用 ' + info.availMB + ' MB' + (info.admin === false ? ' · 非管理员，备用内存清理不可用' : ''));
  setText('#bfCommit', info.commitMB ? Math.round(info.commitUsedMB / info.commitMB * 100) + '% · ' +
    fmtSize(info.commitUsedMB) + ' / ' + fmtSize(info.commitMB) : '--');
  if (!withList) return;
  boost.memList = Array.isArray(j.procs) ? j.procs : [];
  const live = new Set(boost.memList.map((p) => p.pid));
  for (const pid of [...memSelected]) if (!live.has(pid)) memSelected.delete(pid);
  renderBoostCards();
  const sum = (list) => list.reduce((s, p) => s + (Number(p.memMB) || 0), 0);
  setText('#bfFree', fmtSize(sum(boost.memList.filter((p) => !p.critical))));
  const y = sum(boost.memList.filter(isPickable));
  setText('#boostForecast', y && info.totalMB ? '智能勾选那批约 ' + fmtSize(y) + '，整理后占用大概 ' +
    Math.round((info.usedMB - y) / info.totalMB * 100) + '%' : '');
}

function lockTag(p) {
  if (isOwnProc(p)) return '本程序';
  const r = String(p.reason || '');
  if (r.includes('正在使用')) return '使用中';
  if (r.includes('自身')) return '本程序';
  return '系统保护';
}

function renderBoostCards() {
  const box = $('#procCards');
  if (!boost.memList.length) { box.innerHTML = '<div class="muted">没有可显示的进程。</div>'; updateMemSel(); return; }
  box.innerHTML = boost.memList.map((p) => {
    const locked = isLocked(p);
    const picked = memSelected.has(p.pid);
    let tag, action = '';
    if (locked) {
      tag = '<span class="tag caution" title="' + escapeHtml(p.reason || '系统进程') + '">' + lockTag(p) + '</span>';
    } else {
      tag = p.suspended ? '<span class="tag notice">已挂起</span>'
        : p.foreground ? '<span class="tag notice">前台在用</span>' : '<span class="tag safe">可释放</span>';
      action = '<button class="btn ghost sm" data-suspend="' + escapeHtml(p.pid) + '" data-on="' + (p.suspended ? '0' : '1') + '">' +
        (p.suspended ? '恢复' : '挂起') + '</button>';
    }
    return '<div class="proc-card' + (picked ? ' picked' : '') + (locked ? ' locked' : '') + '" data-pid="' + escapeHtml(p.pid) + '">' +
      '<input type="checkbox" data-pick="' + escapeHtml(p.pid) + '"' + (picked ? ' checked' : '') + (locked ? ' disabled' : '') + '>' +
      '<img class="proc-icon" alt="" src="/api/memory/icon?pid=' + encodeURIComponent(p.pid) + '">' +
      '<div class="pc-name"><b class="pc-title">' + escapeHtml(p.name) + '</b><span class="muted">pid ' + escapeHtml(p.pid) + '</span></div>' +
      '<span class="pc-mem">' + escapeHtml(p.memMB) + ' MB</span>' + tag + action + '</div>';
  }).join('');
  updateMemSel();
}

function updateMemSel() {
  const mb = boost.memList.filter((p) => memSelected.has(p.pid)).reduce((s, p) => s + (Number(p.memMB) || 0), 0);
  setText('#memSelHint', '已选 ' + memSelected.size + ' 项 · 共 ' + Math.round(mb) + ' MB');
  // Nothing picked, nothing to end: the button waits for a pick instead of offering a refusal.
  $('#btnMemKill').disabled = !memSelected.size;
}

async function suspendProc(btn, pid, on) {
  btn.disabled = true;
  const label = btn.textContent;
  btn.textContent = on ? '挂起中…' : '恢复中…';
  try {
    await amPost('/api/memory/suspend', { pids: [pid], on });
  } catch (e) {
    btn.disabled = false;
    btn.textContent = label;
    dialog('操作失败', escapeHtml(e && e.message));
    return;
  }
  loadMemory(true);
}

function smartPick() {
  memSelected.clear();
  const pick = boost.memList.filter(isPickable).slice(0, 8);
  if (!pick.length) {
    renderBoostCards();
    dialog('没有可勾选的', '当前没有“非前台、占用 ≥100MB”的进程。可以手动勾选，或点刷新列表。');
    return;
  }
  for (const p of pick) memSelected.add(p.pid);
  renderBoostCards();
}

// ---- run bar ----
// state: 'run' | 'done' | 'fail'
function setBoostRunBar(state, title, line, freedMB) {
  $('#boostRunBar').classList.remove('hidden');
  $('#boostRunBar').dataset.state = state;
  $('#brbIcon').className = 'brb-icon' + (state === 'run' ? ' spin' : '');
  $('#brbIcon').textContent = state === 'done' ? '✓' : state === 'fail' ? '×' : '';
  $('#brbTitle').textContent = title || '';
  $('#brbLine').textContent = line || '';
  $('#brbFreed').textContent = Number(freedMB) ? fmtSize(freedMB) : '';
}

// ---- end processes ----
function confirmMemKill() {
  if (!memSelected.size) { dialog('没有选中项', '先勾选要结束的进程。'); return; }
  const pids = [...memSelected];
  const lines = pids.map((pid) => {
    const p = boost.memList.find((x) => x.pid === pid);
    return '<li>' + escapeHtml(p ? p.name + '（' + p.memMB + ' MB）' : 'pid ' + pid) + '</li>';
  }).join('');
  dialogConfirm('确认结束进程', '<ul class="dlg-list">' + lines + '</ul><p class="hint">未保存的内容会丢失，确认无误再往下点。</p>',
    '确认结束', () => { hideDialog(); runMemKill(pids); });
}

async function runMemKill(pids) {
  setBoostRunBar('run', '正在结束进程…', '正在强制结束选中的进程');
  let r;
  try {
    r = await amPost('/api/memory/kill', { pids });
  } catch (e) {
    setBoostRunBar('fail', '结束失败', e && e.message);
    dialog('处理失败', escapeHtml(e && e.message));
    return;
  }
  $('#memResult').classList.remove('hidden');
  $('#memResultHead').textContent = r.message || '';
  $('#memResultLog').textContent = (r.items || []).map((it) => (it.ok ? '✓ ' : '× ') +
    (it.name || 'pid ' + it.pid) + ' (' + it.pid + ') — ' + (it.msg || '')).join('\n');
  memSelected.clear();
  loadMemory(true);
  loadOverview();
  setBoostRunBar('done', r.message, '进程总占用 ' + r.beforeRssMB + ' → ' + r.afterRssMB + ' MB', r.beforeRssMB - r.afterRssMB);
}

// ---- standby purge ----
async function runStandby() {
  setBoostRunBar('run', '正在清理备用内存…', '正在把 standby 缓存交还给系统');
  let r;
  try {
    r = await amPost('/api/memory/standby');
  } catch (e) {
    setBoostRunBar('fail', '清理失败', e && e.message);
    dialog('清理失败', escapeHtml(e && e.message));
    return;
  }
  loadMemory(false);
  setBoostRunBar('done', r.message, r.note || '备用内存已清理');
}

// ---- one-tap boost ----
function boostDone(btn) {
  btn.disabled = false;
  btn.textContent = '一键加速';
}

function boostFail(text) {
  setBoostRunBar('fail', '加速失败', text);
  dialog('加速失败', escapeHtml(text));
  boostDone($('#btnBoost'));
}

async function runBoostStream() {
  const btn = $('#btnBoost');
  if (btn.disabled) return;
  btn.disabled = true;
  btn.textContent = '加速中…';
  let pids = [...memSelected];
  try {
    if (!pids.length) {
      const j = await api('/api/memory?n=25');
      if (j && j.error) throw new Error(j.error);
      const list = (j && Array.isArray(j.procs)) ? j.procs : [];
      let pick = list.filter(isPickable).slice(0, 8);
      if (!pick.length) pick = list.filter((p) => !isLocked(p)).slice(0, 12);
      pids = pick.map((p) => p.pid);
    }
    if (!pids.length) {
      boostDone(btn);
      dialog('没什么可加速的', '当前没有可整理的进程。');
      return;
    }
    setBoostRunBar('run', '正在加速…', '准备处理 ' + pids.length + ' 个进程');
    const r = await amPost('/api/memory/trim/start', { pids });
    pollBoost(r.id, pids.length);
  } catch (e) {
    boostFail(e && e.message);
  }
}

function pollBoost(id, count) {
  if (boost.timer) clearInterval(boost.timer);
  let busy = false;
  const stop = () => { clearInterval(boost.timer); boost.timer = null; };
  boost.timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    let t;
    try {
      t = await api('/api/memory/trim/progress?id=' + encodeURIComponent(id));
      if (!t || t.error) throw new Error((t && t.error) || '读取进度失败');
    } catch (e) {
      stop();
      boostFail((e && e.message) || '读取进度失败');
      return;
    } finally { busy = false; }
    if (t.done) {
      stop();
      setBoostRunBar('done', t.message, '进程总占用 ' + t.beforeRssMB + ' → ' + t.afterRssMB + ' MB · 跳过 ' +
        t.skipped + ' · 失败 ' + t.failed, t.freedMB);
      saveBoostLast(fmtSize(t.freedMB), (t.items && t.items.length) || count);
      memSelected.clear();
      boostDone($('#btnBoost'));
      loadMemory(true);
      loadOverview();
      return;
    }
    setBoostRunBar('run', '正在加速…', t.index + '/' + t.total + ' · ' +
      (t.current ? '正在整理 ' + t.current + '（' + t.currentPid + '）' : '正在收尾统计…') +
      ' · 跳过 ' + t.skipped + ' · 失败 ' + t.failed, t.freedMB);
  }, 400);
}

function saveBoostLast(freed, n) {
  const d = new Date();
  const two = (v) => String(v).padStart(2, '0');
  const at = two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  try { localStorage.setItem(BOOST_LAST_KEY, JSON.stringify({ at, freed, n })); } catch (e) { /* storage full or off */ }
  paintBoostLast();
}

function paintBoostLast() {
  let rec = null;
  try { rec = JSON.parse(localStorage.getItem(BOOST_LAST_KEY) || 'null'); } catch (e) { rec = null; }
  if (rec && typeof rec === 'object') setText('#bfLast', rec.freed + ' · ' + rec.at, '上次加速释放 ' + rec.freed + '，处理 ' + rec.n + ' 个进程');
  else setText('#bfLast', '还没有记录', '');
}

// ---- sub-views ----
function showBoostHome() {
  $('#boostHome').classList.remove('hidden');
  document.querySelectorAll('#page-boost .boost-sub').forEach((s) => s.classList.add('hidden'));
}

function showBoostSub(id) {
  $('#boostHome').classList.add('hidden');
  document.querySelectorAll('#page-boost .boost-sub').forEach((s) => s.classList.toggle('hidden', s.id !== id));
  if (id === 'subProc') loadProcView();
}

async function loadProcView() {
  const tb = $('#procTable');
  tb.innerHTML = '<tr><td colspan="6" class="muted">读取中…</td></tr>';
  try {
    const j = await api('/api/memory?n=20');
    if (!j || j.error) throw new Error(j && j.error);
    renderProcs(Array.isArray(j.procs) ? j.procs : []);
  } catch (e) {
    tb.innerHTML = '<tr><td colspan="6" class="err">读取失败：' + escapeHtml(e && e.message) + '</td></tr>';
  }
}

function renderProcs(list) {
  boost.procRows = list;
  const tb = $('#procTable');
  if (!list.length) { tb.innerHTML = '<tr><td colspan="6" class="muted">没有可显示的进程。</td></tr>'; return; }
  const cores = navigator.hardwareConcurrency || 1;
  tb.innerHTML = list.map((p, i) => {
    const cpu = p.cpuPct >= 1 ? '<span title="' + escapeHtml('整机占比 · 单核 ' + p.cpuPct + '%') + '">' +
      (p.cpuPct / cores).toFixed(1) + '%</span>' : '—';
    const io = p.ioMBs >= 0.1 ? '<span title="读写合计，含网络与设备 IO">' +
      (p.ioMBs >= 100 ? Math.round(p.ioMBs) : Number(p.ioMBs).toFixed(1)) + ' MB/s</span>' : '—';
    return '<tr><td><b>' + escapeHtml(p.name) + '</b>' + (p.pid ? ' <span class="muted">' + escapeHtml(p.pid) + '</span>' : '') +
      '</td><td>' + escapeHtml(p.memMB) + ' MB</td><td class="pr-cpu">' + cpu + '</td><td class="pr-io">' + io +
      '</td><td class="pr-path" title="' + escapeHtml(p.path) + '">' + escapeHtml(p.path || '-') +
      '</td><td><button class="btn ghost sm" data-explain="' + i + '">解读</button></td></tr>';
  }).join('');
}

async function explainProc(name, path, mb) {
  dialog('正在分析…', 'AI 正在判断「' + escapeHtml(name) + '」是什么进程…');
  let r;
  try {
    r = await api('/api/explain?name=' + encodeURIComponent(name || '') + '&path=' + encodeURIComponent(path || '') +
      '&mem=' + encodeURIComponent(mb || 0));
    if (!r || r.error) throw new Error(r && r.error);
  } catch (e) {
    dialog('解读失败', escapeHtml(e && e.message));
    return;
  }
  const risk = r.risk === 'safe' ? ['safe', '安全'] : r.risk === 'caution' ? ['caution', '需留意'] : ['unknown', '未知'];
  dialog('进程解读：' + (name || ''), '<span class="tag ' + risk[0] + '">' + risk[1] + '</span>' +
    '<p>这是什么：' + escapeHtml(r.summary) + '</p><p>建议：' + escapeHtml(r.advice) + '</p>' +
    '<p class="muted">来源：' + (r.source === 'ai' ? '豆包大模型' : '本地规则库') + ' · ' + escapeHtml(mb) + ' MB</p>');
}

registerPage('boost', loadOverview);
registerPage('boost', loadMemory, true);
registerPage('memory', loadMemory, true);
