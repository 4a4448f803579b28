// The toolbox's network pages: "网络诊断", "端口占用", "网络流量" and "DNS 优选". Each builds its own
// section under #pages; the frame calls loadNetdiag, loadPorts, loadNetflow and loadDnspick when a
// page opens.

import { $, amPost, api, escapeHtml, figCard } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';
import { bigDebounce, bigKey, BigList } from './biglist.js';

(function buildNetPages() {
  const add = addToolPage;
  add('netdiag', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>网络诊断</h2>' +
    '<p class="hint">全程只读：不改 DNS、不清缓存、不动网卡设置</p><button class="btn primary" id="btnNetRun">开始诊断</button></div>' +
    '<div id="netList"><div class="empty-state"><p>点「开始诊断」，会依次查本机 IP、网关、公网、DNS 和Qarvel后端连通性。</p></div></div>');
  add('ports', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>端口占用</h2>' +
    '<p class="hint">只读 netstat，按监听优先排序；进程名拿不到时只显示 PID</p>' +
    '<input id="portFilter" placeholder="筛选端口或进程名" style="width:180px">' +
    '<button class="btn" id="btnPortRefresh">刷新</button></div>' +
    '<table class="net-table" id="portTable"><thead><tr><th>协议</th><th>本地地址</th><th>状态</th><th>PID</th><th>进程</th></tr></thead>' +
    '<tbody id="portBody"><tr><td colspan="5" class="muted">读取端口…</td></tr></tbody></table><p class="muted" id="portInfo"></p>');
  const fig = (id, label, unit) => figCard(id, label, unit, { cls: 'nf-fig' });
  add('netflow', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>网络流量</h2>' +
    '<p class="hint" id="nfHead">网卡实时速率与联网进程</p><label class="muted">自动刷新 ' +
    '<button class="switch on" id="nfAuto" aria-label="自动刷新"></button></label>' +
    '<button class="btn" id="btnNfRefresh">刷新</button></div>' +
    '<div class="nf-figs">' + fig('nfDown', '下载', 'KB/s') + fig('nfUp', '上传', 'KB/s') + fig('nfConns', 'TCP 连接', '条') +
    fig('nfTime', '采样时间') + '</div>' +
    '<div class="net-panel"><div class="page-head"><h3>网卡</h3><p class="hint">系统每秒统计的瞬时速率，不含虚拟网卡与隧道</p></div>' +
    '<div id="nfIfaces"><div class="muted">读取中…</div></div></div>' +
    '<div class="net-panel"><div class="page-head"><h3>联网进程</h3><p class="hint">按已建立连接数排序，只列前 40 个；进程维度分不出字节数（那需要内核驱动），这里给连接与远端</p></div>' +
    '<div id="nfProcs"><div class="muted">读取中…</div></div></div>');
  add('dnspick', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>DNS 优选</h2>' +
    '<p class="hint" id="dnsHead">测一遍公共 DNS 的真实解析速度</p>' +
    '<button class="btn primary" id="btnDnsScan">开始测速</button><button class="btn" id="btnDnsDhcp">切回自动获取</button></div>' +
    '<div class="net-panel"><div class="page-head"><h3>当前网卡</h3><p class="hint">改之前先看清楚现在用的是什么</p></div>' +
    '<div id="dnsIface"><div class="muted">读取中…</div></div></div>' +
    '<div class="net-panel"><div class="page-head"><h3>测速结果</h3><p class="hint">三次解析取最快，按 3 个常用域名的总耗时排序；只测不改，写网卡要点确认</p></div>' +
    '<div id="dnsList"><div class="muted">还没测。点右上「开始测速」，大约 10 秒。</div></div></div>');
})();

// ---- 网络诊断 ----
async function runNetdiag() {
  const btn = $('#btnNetRun');
  const box = $('#netList');
  btn.disabled = true;
  box.innerHTML = '<div class="muted">诊断中…</div>';
  try {
    const j = await api('/api/netdiag');
    if (!Array.isArray(j)) throw new Error((j && j.error) || '没有拿到诊断结果');
    const okCount = j.filter((c) => c.ok).length;
    const all = okCount === j.length;
    box.innerHTML = '<div class="net-panel"><div class="page-head"><h3>连通性检查</h3><p class="hint">' +
      escapeHtml(okCount + '/' + j.length + ' 项正常 · 全程只读，不动 DNS、不清缓存、不改网卡') + '</p>' +
      '<span class="tag ' + (all ? 'safe' : 'caution') + '">' + (all ? '网络通畅' : '有异常项') + '</span></div>' +
      j.map((c) => '<div class="net-check ' + (c.ok ? 'ok' : 'bad') + '"><div><b>' + (c.ok ? '✓' : '✕') + ' ' +
        escapeHtml(c.title) + '</b>' + (c.latencyMs ? ' <span class="mono">' + escapeHtml(c.latencyMs) + ' ms</span>' : '') +
        '</div><div class="muted">' + escapeHtml(c.detail) + '</div></div>').join('') + '</div>';
  } catch (e) {
    box.innerHTML = '<div class="err">诊断失败：' + escapeHtml(e && e.message) + '</div>';
  } finally {
    btn.disabled = false;
  }
}

function loadNetdiag() { runNetdiag(); }

// ---- 端口占用 ----
const ports = {
  rows: [],
  list: null,
};

const portRow = (r) => '<tr><td>' + escapeHtml(r.proto) + '</td><td class="mono">' + escapeHtml(r.local) +
  '</td><td>' + (r.state === 'LISTENING' ? '<b class="hl">监听</b>' : escapeHtml(r.state)) + '</td><td class="mono">' +
  escapeHtml(r.pid) + '</td><td>' + (r.name ? escapeHtml(r.name) : '—') + '</td></tr>';

function renderPorts() {
  const kw = $('#portFilter').value.trim().toLowerCase();
  const rows = kw ? ports.rows.filter((r) => ((r.local || '') + ' ' + (r.name || '') + ' ' + r.pid).toLowerCase().includes(kw)) : ports.rows;
  if (!ports.list) ports.list = new BigList($('#portBody'), { cols: 5, key: bigKey, row: portRow, rowHeight: 37 });
  ports.list.set(rows, '<tr><td colspan="5" class="muted">' + (ports.rows.length ? '没有匹配的端口' : '没有读到端口') + '</td></tr>');
  const listening = ports.rows.filter((r) => r.state === 'LISTENING').length;
  $('#portInfo').textContent = '共 ' + ports.rows.length + ' 条，其中监听 ' + listening + ' 条' + (kw ? '，筛选出 ' + rows.length + ' 条' : '');
}

async function loadPorts() {
  const btn = $('#btnPortRefresh');
  btn.disabled = true;
  try {
    const j = await api('/api/tools/ports');
    if (!j || j.error) throw new Error((j && j.error) || '读取失败');
    ports.rows = j.ports || [];
    renderPorts();
  } catch (e) {
    $('#portBody').innerHTML = '<tr><td colspan="5" class="err">读取失败：' + escapeHtml(e && e.message) + '</td></tr>';
  } finally {
    btn.disabled = false;
  }
}

// ---- 网络流量 ----
const netflow = {
  timer: null,
  list: null,
};

function fmtRate(v) {
  const n = Number(v) || 0;
  if (n >= 1024) return (n / 1024).toFixed(1) + ' M';
  if (n >= 10) return n.toFixed(0);
  return n.toFixed(1);
}

async function readNetflow() {
  let j;
  try {
    j = await api('/api/netflow/now');
    if (!j || j.error) throw new Error((j && j.error) || '读取失败');
  } catch (e) {
    $('#nfIfaces').innerHTML = '<div class="err">' + escapeHtml((e && e.message) || '读取失败') + '</div>';
    return;
  }
  $('#nfDown').textContent = fmtRate(j.totalDn);
  $('#nfUp').textContent = fmtRate(j.totalUp);
  $('#nfConns').textContent = String(j.totalConns || 0);
  $('#nfTime').textContent = j.time || '--';
  $('#nfHead').textContent = fmtRate(j.totalDn) + ' KB/s 下载 · ' + fmtRate(j.totalUp) + ' KB/s 上传';
  const ifs = j.ifaces || [];
  $('#nfIfaces').innerHTML = ifs.length ? ifs.map((f) => '<div class="net-row"><div><b>' + escapeHtml(f.name) +
    '</b><div class="muted">' + escapeHtml('链路 ' + f.linkMbps + ' Mbps · 占用 ' + f.util + '%') + '</div></div><span class="mono">' +
    escapeHtml('↓' + fmtRate(f.recvKBps) + ' ↑' + fmtRate(f.sentKBps) + ' KB/s') + '</span></div>').join('')
    : '<div class="muted">没有活动网卡。</div>';
  if (!netflow.list) netflow.list = new BigList($('#nfProcs'), { key: (p) => p.pid + '|' + p.name, row: nfProcRow, rowHeight: 52 });
  netflow.list.set(j.procs || [], '<div class="muted">当前没有 TCP 连接。</div>');
}

function nfProcRow(p) {
  const parts = [p.conns + ' 条连接', '已建立 ' + p.estab];
  if (p.listen > 0) parts.push('监听 ' + p.listen);
  const remotes = (p.remotes || []).length ? ' · ' + p.remotes.join(', ') : '';
  return '<div class="net-row"><div><b>' + escapeHtml(p.name) + '</b><div class="muted">' +
    escapeHtml('pid ' + p.pid + ' · ' + parts.join(' · ') + remotes) + '</div></div><span>' + escapeHtml(p.estab + ' 活跃') +
    '</span></div>';
}

function nfActive() {
  const p = document.getElementById('page-netflow');
  return !!p && p.classList.contains('active');
}

function nfStart() {
  if (netflow.timer) clearInterval(netflow.timer);
  netflow.timer = setInterval(() => { if (nfActive()) readNetflow(); }, 2000);
}

function nfStop() {
  if (netflow.timer) clearInterval(netflow.timer);
  netflow.timer = null;
}

function loadNetflow() {
  readNetflow();
  if ($('#nfAuto').classList.contains('on')) nfStart(); else nfStop();
}

$('#btnNetRun').addEventListener('click', runNetdiag);
$('#btnPortRefresh').addEventListener('click', loadPorts);
$('#portFilter').addEventListener('input', bigDebounce(renderPorts, 150));
$('#btnNfRefresh').addEventListener('click', readNetflow);
$('#nfAuto').addEventListener('click', () => {
  const on = $('#nfAuto').classList.toggle('on');
  if (on) nfStart(); else nfStop();
});

// ---- DNS 优选 ----
const dnspick = {
  ifaceName: '',
  results: [],
};

async function loadDnsIface() {
  const box = $('#dnsIface');
  try {
    const j = await api('/api/dnspick/iface');
    dnspick.ifaceName = (j && j.name) || '';
    const dns = (j && Array.isArray(j.dns)) ? j.dns : [];
    box.innerHTML = '<div><b>' + escapeHtml(dnspick.ifaceName || '未识别到活动网卡') + '</b></div><div class="muted mono">' +
      escapeHtml('当前 DNS：' + (dns.length ? dns.join('  /  ') : '自动获取')) + '</div>';
  } catch (e) {
    dnspick.ifaceName = '';
    box.innerHTML = '<div><b>未识别到活动网卡</b></div>';
  }
}

function renderDnsResults() {
  const box = $('#dnsList');
  if (!dnspick.results.length) {
    box.innerHTML = '<div class="muted">没有结果。</div>';
    return;
  }
  box.innerHTML = dnspick.results.map((r, i) => {
    const best = i === 0 && r.ok;
    const second = r.secondary && r.secondary !== r.primary ? ' / ' + r.secondary : '';
    return '<div class="net-row' + (best ? ' best' : '') + '"><div><b>' + escapeHtml(r.name + (best ? ' · 最快' : '')) +
      '</b><div class="muted">' + escapeHtml(r.company + ' · ' + r.primary + second) + '</div></div>' +
      '<div><span class="mono">' + escapeHtml(r.ok ? r.ms + ' ms' : '不可用') + '</span> ' +
      '<button class="btn" data-dns-use="' + i + '"' + (r.ok ? '' : ' disabled') + '>用这个</button></div></div>';
  }).join('');
}

async function runDnsScan() {
  const btn = $('#btnDnsScan');
  btn.disabled = true;
  btn.textContent = '测速中…';
  $('#dnsList').innerHTML = '<div class="muted">正在解析测试域名，稍等几秒…</div>';
  try {
    const j = await api('/api/dnspick/scan');
    if (!Array.isArray(j)) throw new Error((j && j.error) || '测速失败');
    dnspick.results = j;
    // The done text only when some server answered; otherwise the failure's own words.
    const anyOk = j.some((r) => r.ok);
    $('#dnsHead').textContent = !j.length ? '没测到结果' : anyOk ? '测完了，挑一个写进网卡就行'
      : (j[0].detail ? '全部不可用：' + j[0].detail : '全部不可用');
    renderDnsResults();
    btn.textContent = '重新测速';
  } catch (e) {
    $('#dnsList').innerHTML = '<div class="err">' + escapeHtml((e && e.message) || '测速失败') + '</div>';
    btn.textContent = '开始测速';
  } finally {
    btn.disabled = false;
  }
}

async function dnsWrite(primary, secondary) {
  hideDialog();
  try {
    await amPost('/api/dnspick/apply', { iface: dnspick.ifaceName || '', primary, secondary });
    dialog('已写入', '<p>DNS 已更新，之后打开的网站会走新的解析。</p>');
    loadDnsIface();
  } catch (e) {
    dialog('没写成', '<p>' + escapeHtml((e && e.message) || '写入失败') + '</p>');
  }
}

function confirmDnsUse(r) {
  const second = r.secondary && r.secondary !== r.primary ? ' · 备 ' + r.secondary : '';
  dialogConfirm('写入 DNS', '<p>把 <b>' + escapeHtml(r.name) + '</b> 写到网卡「' + escapeHtml(dnspick.ifaceName || '当前网卡') + '」：</p>' +
    '<p class="mono">' + escapeHtml('主 ' + r.primary + second) + '</p>' +
    '<p class="hint">会覆盖网卡上现有的 DNS 设置；想还原就用「切回自动获取」。</p>', '写入',
  () => dnsWrite(r.primary, r.secondary));
}

function confirmDnsDhcp() {
  dialogConfirm('切回自动获取', '<p>会把网卡 DNS 改回 DHCP 自动下发。</p><p class="hint">如果原来是手动设的，这一步会把手动值清掉。</p>',
    '切回自动', () => dnsWrite('', ''));
}

(function wireDnspick() {
  $('#btnDnsScan').addEventListener('click', runDnsScan);
  $('#btnDnsDhcp').addEventListener('click', confirmDnsDhcp);
  $('#dnsList').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-dns-use]');
    if (!b || b.disabled) return;
    const r = dnspick.results[Number(b.dataset.dnsUse)];
    if (r && r.ok) confirmDnsUse(r);
  });
})();

function loadDnspick() { loadDnsIface(); }

registerPage('netdiag', loadNetdiag);
registerPage('ports', loadPorts);
registerPage('netflow', loadNetflow);
registerPage('dnspick', loadDnspick);
