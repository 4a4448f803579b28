// System repair, first aid, and the component-store card of the clean page's deep panel.

import { $, api, escapeHtml, hintP, postJSON, runLogged } from './common.js';
import { dialog, dialogConfirm } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';
import { loadOverview } from './boost.js';
import { loadClean } from './clean-ai.js';

(function addRepairPages() {
  const quick = [['flushdns', 'DNS 缓存', '刷新域名解析缓存'], ['iconcache', '图标缓存', '桌面图标异常/白块'],
    ['thumbcache', '缩略图缓存', '图片预览不显示'], ['temp', '临时目录', '清空用户临时文件']];
  const deep = [['sfc', 'SFC 系统文件', '扫描并修复系统文件（5-15 分钟）'], ['dism', 'DISM 映像修复', '修复系统组件存储（10-20 分钟）'],
    ['chkdsk', '磁盘检查', '只读扫描 C 盘错误']];
  const btn = (cls, [a, label, hint]) => '<button class="btn ' + cls + '" data-action="' + a + '" data-label="' + label +
    '"><b>' + label + '</b><span class="hint">' + hint + '</span></button>';
  addToolPage('repair', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>系统修复</h2>' +
    '<p class="hint" id="repairStatus">需要管理员权限才能跑深度修复</p></div>' +
    '<div class="card"><h3>快速修复</h3><p class="hint">秒级，随时可做</p><div id="repairQuick">' +
    quick.map((q) => btn('repair-quick', q)).join('') + '</div></div>' +
    '<div class="card"><h3>深度修复</h3><p class="hint">耗时较长，期间可以正常用电脑</p><div id="repairDeep">' +
    deep.map((d) => btn('repair-deep', d)).join('') + '</div>' +
    '<div class="comp-log hidden" id="repairLog"><div><b id="repairName"></b> <span id="repairState"></span></div>' +
    '<pre id="repairOutput"></pre></div></div>');
  addToolPage('firstaid', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>系统急救箱</h2>' +
    '<p class="hint">扫描只读；急救只做刷新 DNS、清临时目录、重建图标/缩略图缓存</p>' +
    '<button class="btn" id="btnFaScan">重新检查</button><button class="btn primary" id="btnFaRescue" disabled>一键急救</button></div>' +
    '<div class="fa-hero" id="faHero"></div><div id="faList"></div>' +
    '<div class="card"><h3>深度急救</h3><p class="hint">SFC 系统文件、DISM 映像、磁盘检查、网络堆栈重置</p>' +
    '<button class="btn" data-tool="repair">打开系统修复 ›</button>' +
    '<p class="hint">这几项耗时 5-20 分钟，部分需要管理员权限，统一放在「系统修复」里跑，急救箱不重复造一套。</p></div>');
})();

const outputText = (t) => ((t && t.output) || []).join('\n');

// Polls one repair task until it stops running; tick sees each reply, end the last one.
function pollRepairTask(id, everyMs, tick, end) {
  let timer = null;
  const once = async () => {
    let t;
    try { t = await api('/api/repair/task?id=' + encodeURIComponent(id)); } catch (e) { return; }
    if (!t || t.error) return;
    tick(t);
    if (!t.running) {
      clearInterval(timer);
      end(t);
    }
  };
  timer = setInterval(once, everyMs);
  once();
  return timer;
}

async function checkAdmin() {
  let r;
  try { r = await api('/api/repair/admin'); } catch (e) { return; }
  if (!r || r.error) return;
  const st = $('#repairStatus');
  if (st) st.textContent = r.isAdmin ? '已获得管理员权限' : '当前非管理员：深度修复需以管理员身份运行';
  document.querySelectorAll('.repair-deep').forEach((b) => {
    b.disabled = !r.isAdmin;
    b.style.opacity = r.isAdmin ? '1' : '0.5';
  });
}

const repair = {
  timer: null,
  compTimer: null,
};
function watchRepair(task) {
  clearInterval(repair.timer);
  $('#repairLog').classList.remove('hidden');
  $('#repairName').textContent = task.name || '';
  repair.timer = pollRepairTask(task.id, 2000, (t) => {
    const out = $('#repairOutput');
    out.textContent = outputText(t);
    out.scrollTop = out.scrollHeight;
    $('#repairState').textContent = t.running ? '运行中…' : t.success ? '已完成' : '已结束(有错误)';
  }, (t) => dialog('修复结束', escapeHtml(t.name) + ' 已结束。<p class="hint">详细输出见修复页日志区。</p>'));
}

document.addEventListener('click', async (e) => {
  const q = e.target.closest('.repair-quick');
  if (q) {
    q.disabled = true;
    try {
      const r = await postJSON('/api/repair/quick', { action: q.dataset.action });
      if (r.error) dialog('修复失败', escapeHtml(r.error));
      else dialog('修复完成', '<b>' + escapeHtml(q.dataset.label) + '</b><pre>' + escapeHtml(String(r.output || '').trim() || '完成') + '</pre>');
    } catch (err) {
      dialog('修复失败', escapeHtml(err.message || String(err)));
    } finally { q.disabled = false; }
    return;
  }
  const d = e.target.closest('.repair-deep');
  if (d) {
    dialog('确认执行', '即将执行：' + escapeHtml(d.dataset.label) +
      '<p class="hint">深度修复耗时较长，执行期间可以切到别的页面，结果会实时显示在日志区。</p>');
    $('#dlgOk').addEventListener('click', async () => {
      let r;
      try { r = await postJSON('/api/repair/deep', { action: d.dataset.action }); } catch (err) { r = { error: err.message || String(err) }; }
      if (r.error) dialog('启动失败', escapeHtml(r.error));
      else watchRepair(r);
    });
  }
});

// ---- the component-store card ----
function watchComp(task) {
  clearInterval(repair.compTimer);
  $('#compLog').classList.remove('hidden');
  $('#compName').textContent = task.name || '组件存储';
  $('#compState').textContent = '运行中…';
  $('#compOutput').textContent = '已提交，DISM 正在工作…';
  repair.compTimer = pollRepairTask(task.id, 3000, (t) => {
    $('#compOutput').textContent = outputText(t) || '（暂无输出）';
  }, (t) => {
    $('#compState').textContent = t.success ? '已完成' : '已结束（有错误）';
    dialog(t.name + '结束', '<b>' + escapeHtml(t.name) + '</b> ' + (t.success ? '已完成。' : '已结束，输出里有错误信息。') +
      '<p class="hint">详细输出见清理页下方日志区。</p>');
    runLogged(loadClean);
    runLogged(loadOverview);
  });
}

function startComp(action, title, bodyHtml) {
  dialog(title, bodyHtml);
  $('#dlgOk').addEventListener('click', async () => {
    let r;
    try { r = await postJSON('/api/repair/deep', { action }); } catch (err) { r = { error: err.message || String(err) }; }
    if (r.error) dialog('启动失败', escapeHtml(r.error));
    else watchComp(r);
  });
}

document.addEventListener('click', (e) => {
  if (e.target.closest('#btnCompAnalyze')) {
    startComp('compsanalyze', '分析组件存储', '调用 DISM 分析 WinSxS 里有多少能被安全回收的旧组件。' +
      '<p class="hint">约 1–3 分钟，只分析不删除，期间可以继续用电脑。</p>');
  } else if (e.target.closest('#btnCompClean')) {
    startComp('comps', '清理组件存储', '执行 DISM 官方组件清理，回收被旧版本更新占用的空间。' +
      '<p class="hint">约 5–20 分钟，期间电脑可以正常使用，但不建议中途关机。</p><p class="hint">不加 /ResetBase，已安装的更新仍然可以卸载。</p>');
  } else if (e.target.closest('#compClose')) {
    e.preventDefault();
    $('#compLog').classList.add('hidden');
  }
});

// ---- first aid ----
const firstaid = {
  busy: false,
  shown: false,
};

function faHero(cls, score, title, sub, tags) {
  $('#faHero').className = 'fa-hero ' + cls;
  $('#faHero').innerHTML = '<div class="fa-score"><b>' + escapeHtml(score) + '</b><span>健康分</span></div><div><h3>' +
    escapeHtml(title) + '</h3><p class="hint">' + escapeHtml(sub) + '</p>' +
    (tags || []).map((t) => '<span class="tag">' + escapeHtml(t) + '</span>').join(' ') + '</div>';
}

const FA_WORD = { ok: '正常', warn: '提醒', risk: '风险' };

function faRow(c) {
  const st = FA_WORD[c.status] ? c.status : 'ok';
  let go = '';
  if (c.action === 'tool') go = '<button class="btn small" data-tool="' + escapeHtml(c.target) + '">去处理</button>';
  else if (c.action === 'tab') go = '<button class="btn small" data-fa-tab="' + escapeHtml(c.target) + '">去查看</button>';
  return '<div class="fa-row ' + st + '"><b>' + escapeHtml(c.title) + '</b> <span>' + escapeHtml(c.value) + '</span> ' +
    '<span class="fa-st">' + FA_WORD[st] + '</span>' + (c.fix ? ' <span class="tag">可一键急救</span>' : '') +
    hintP(c.detail) + go + '</div>';
}

function faShowReport(r) {
  const checks = r.checks || [];
  const title = r.level === 'risk' ? '发现 ' + r.riskCount + ' 项风险，建议先急救'
    : r.level === 'warn' ? '有 ' + r.warnCount + ' 项提醒，问题不大' : '系统关键项都正常';
  const at = String(r.scannedAt || '');
  const tm = at.startsWith('0001') ? '--' : new Date(at).toLocaleTimeString();
  const tags = [r.admin ? '已以管理员运行' : '普通权限（深度修复受限）'];
  if (r.riskCount) tags.push('风险 ' + r.riskCount);
  if (r.warnCount) tags.push('提醒 ' + r.warnCount);
  tags.push('不自动改系统');
  faHero(r.level, r.score, title, '磁盘、关键服务、DNS、代理、hosts、自启、蓝屏、待重启，共 ' + checks.length + ' 项；扫描时间 ' + tm, tags);
  $('#faList').innerHTML = checks.length ? checks.map(faRow).join('') : '<p class="muted">没有检查项。</p>';
  firstaid.shown = true;
}

async function loadFirstaid() {
  if (firstaid.busy) return;
  firstaid.busy = true;
  const scan = $('#btnFaScan');
  const rescue = $('#btnFaRescue');
  scan.disabled = true;
  rescue.disabled = true;
  scan.textContent = '检查中…';
  if (!firstaid.shown) {
    faHero('', '--', '正在检查系统关键项…', '磁盘、服务、DNS、代理、hosts、自启、蓝屏、待重启，一起读，几秒内出结果。');
    $('#faList').innerHTML = '<p class="muted">正在扫描…</p>';
  }
  try {
    const r = await api('/api/firstaid');
    if (!r || r.error) throw new Error((r && r.error) || '没有结果');
    faShowReport(r);
    rescue.disabled = false;
  } catch (e) {
    firstaid.shown = false;
    faHero('', '--', '没读到检查结果', '稍后点「重新检查」再试。');
    $('#faList').innerHTML = '<p class="muted">系统急救箱接口没响应。</p>';
    dialog('急救检查失败', escapeHtml(e.message || String(e)));
  } finally {
    firstaid.busy = false;
    scan.disabled = false;
    scan.textContent = '重新检查';
  }
}

async function runRescue() {
  if (firstaid.busy) return;
  const scan = $('#btnFaScan');
  const rescue = $('#btnFaRescue');
  scan.disabled = true;
  rescue.disabled = true;
  try {
    const r = await postJSON('/api/firstaid/rescue');
    if (!r || r.error) throw new Error((r && r.error) || '没有结果');
    const steps = r.steps || [];
    const ok = steps.filter((s) => s.ok).length;
    dialog('急救完成（' + ok + '/' + steps.length + '）', '<p>下面四步已经跑完，正在重新检查。</p>' + steps.map((s) =>
      '<div class="fa-step"><b>' + escapeHtml(s.name) + '</b> ' + (s.ok ? '完成' : '有报错') +
      '<pre>' + escapeHtml(String(s.output || '').slice(0, 300)) + '</pre></div>').join(''));
    await loadFirstaid();
  } catch (e) {
    dialog('急救没跑完', escapeHtml(e.message || String(e)));
  } finally {
    scan.disabled = false;
    rescue.disabled = !firstaid.shown;
  }
}

document.addEventListener('click', (e) => {
  if (e.target.closest('#btnFaScan')) loadFirstaid();
  else if (e.target.closest('#btnFaRescue')) {
    dialogConfirm('一键急救', '<p>会做四件低风险的事：刷新 DNS 缓存、清空当前用户临时目录、重建图标缓存、清理缩略图缓存。</p>' +
      '<p class="hint">不会改服务、不会动驱动、不会删你的文档；清理中途可能有文件被占用而跳过，属正常。</p>', '开始急救', runRescue);
  }
});

// Shown before the first check.
faHero('', '--', '等待检查', '点右上角「重新检查」，先看清这台机器哪里不舒服。');
$('#faList').innerHTML = '<p class="muted">还没有检查结果，先扫一遍。</p>';

registerPage('health', checkAdmin);
registerPage('repair', checkAdmin);
registerPage('firstaid', loadFirstaid);
