// The check-up page "电脑体检": one read-only scan, six blocks, and the analysis of the last
// check-up. Every text of the report comes from the machine (or the model) and is escaped.

import { $, api, dotJoin, escapeHtml, fmtSizeKB, mutedDiv, postJSON } from './common.js';
import { dialog } from './dialog.js';

(function buildHealthPage() {
  const s = document.createElement('section');
  s.className = 'page tool-sub';
  s.id = 'page-health';
  s.dataset.empty = '0';
  s.innerHTML = '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>电脑体检</h2>' +
    '<p class="hint">采集启动项、服务、计划任务、hosts、外联连接，只读不改</p>' +
    '<div class="head-actions"><button class="btn ghost" id="btnAiReport" disabled>AI 研判</button>' +
    '<button class="btn primary" id="btnHealth">开始扫描</button></div></div>' +
    '<div id="healthBody"><div class="empty-state"><p>还没有扫描结果，点右上角「开始扫描」。</p></div></div>';
  document.getElementById('pages').appendChild(s);
})();

const health = {
  last: null,
};

const healthList = (v) => (Array.isArray(v) ? v : []);
// The collector gives tenths of a MB: below 1 MB the figure reads in KB, a 0 as what it means.
const healthSize = (mb) => (Number(mb) > 0 ? fmtSizeKB(mb) : '不到 0.1 MB');

function healthBlock(title, list, rowsHtml, emptyText, footHtml) {
  return '<div class="net-panel health-block"><div class="page-head"><h3>' + escapeHtml(title) + '</h3>' +
    '<span class="muted">' + list.length + '</span></div>' +
    (list.length ? rowsHtml : mutedDiv(emptyText)) + (footHtml || '') + '</div>';
}

function healthRow(main, sub, tagHtml) {
  return '<div class="health-row"><b>' + escapeHtml(main) + '</b>' + (tagHtml || '') +
    (sub ? '<div class="muted mono">' + escapeHtml(sub) + '</div>' : '') + '</div>';
}

function renderHealth(r) {
  const sys = r.system || {};
  const startup = healthList(r.startup);
  const services = healthList(r.services);
  const tasks = healthList(r.tasks);
  const conns = healthList(r.conns);
  const hosts = healthList(r.hosts);
  const files = healthList(r.recentExe);
  const missing = startup.filter((x) => !x.exists).length;
  const html = [
    '<p class="health-sum">' + escapeHtml(dotJoin([sys.caption, sys.build ? 'Build ' + sys.build : '',
      '开机 ' + (sys.uptimeHours || 0) + ' 小时', r.scanTime ? '扫描于 ' + r.scanTime : ''])) + '</p>',
    healthBlock('启动项', startup, startup.map((x) => healthRow(x.name, x.command,
      x.exists ? '' : ' <span class="tag unknown">文件缺失</span>')).join(''), '无',
      missing ? '<p class="warn">发现 ' + missing + ' 个目标文件缺失的启动项</p>' : ''),
    healthBlock('非系统服务', services, services.slice(0, 30).map((x) => healthRow(x.displayName || x.name, x.pathName)).join(''),
      '无非系统服务'),
    healthBlock('自定义计划任务', tasks, tasks.slice(0, 30).map((x) => healthRow(x.taskName, x.taskPath)).join(''),
      '无自定义计划任务'),
    healthBlock('外联连接', conns, conns.slice(0, 30).map((x) => healthRow(x.process || ('pid ' + x.pid),
      x.remoteAddr + ':' + x.remotePort)).join(''), '无外联连接'),
    healthBlock('hosts 记录', hosts, hosts.map((x) => '<div class="mono">' + escapeHtml(x) + '</div>').join(''), 'hosts 干净'),
    healthBlock('近期下载的可执行文件', files, files.map((x) => healthRow(String(x.path || '').split('\\').pop(),
      dotJoin([healthSize(x.sizeMB), x.modTime]))).join(''), '近 14 天下载目录无可执行文件'),
  ];
  $('#healthBody').innerHTML = html.join('');
}

async function runHealth() {
  const btn = $('#btnHealth');
  btn.disabled = true;
  btn.textContent = '扫描中…';
  $('#healthBody').innerHTML = '<div class="muted"><span class="spinner"></span>正在采集系统信息，约需 10–30 秒…</div>';
  try {
    const j = await api('/api/health/scan');
    if (!j || j.error) throw new Error((j && j.error) || '没有拿到体检结果');
    health.last = j;
    renderHealth(j);
    $('#btnAiReport').disabled = false;
  } catch (e) {
    $('#healthBody').innerHTML = '<div class="err">扫描失败：' + escapeHtml(e && e.message) + '</div>';
  } finally {
    btn.disabled = false;
    btn.textContent = '开始扫描';
  }
}

async function runHealthAI() {
  if (!health.last) return;
  dialog('AI 研判中…', '<p>正在把体检数据交给豆包分析，约 10-30 秒…</p>');
  try {
    const j = await postJSON('/api/ai/health', health.last);
    const text = (j && (j.report || j.error)) || '';
    dialog('AI 体检报告', '<div class="ai-report">' + escapeHtml(text).replace(/\n/g, '<br>') + '</div>' +
      '<p class="muted">来源：' + (j && j.source === 'ai' ? '豆包大模型' : '本地规则') + '（建议仅供参考）</p>');
  } catch (e) {
    dialog('研判失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

document.getElementById('btnHealth').addEventListener('click', runHealth);
document.getElementById('btnAiReport').addEventListener('click', runHealthAI);
