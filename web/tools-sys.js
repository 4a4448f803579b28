// The toolbox's system pages: "补丁更新", "驱动管理" and "硬件信息". Each builds its own section under
// #pages; the frame calls loadPatch, loadHwDriver and loadHardware when a page opens. Every value
// from the server is escaped: update titles, device names, providers and disk models come from the
// machine.

import { $, amPost, api, dotJoin, escapeHtml, fmtSize } from './common.js';
import { dialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';

(function buildSysPages() {
  const add = addToolPage;
  add('patch', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>补丁更新</h2>' +
    '<p class="hint">读已装补丁与更新通道，扫描只读、不自动安装</p>' +
    '<button class="btn" id="btnPatchQuery">刷新</button><button class="btn primary" id="btnPatchScan">扫描更新</button></div>' +
    '<div id="patchBody"><div class="muted">加载中…</div></div>');
  add('hwdriver', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>驱动管理</h2>' +
    '<p class="hint">只列版本、签名，能导出一份清单；驱动本身不下载、不安装</p>' +
    '<button class="btn" id="btnHwDrvScan">重新读取</button><button class="btn primary" id="btnHwDrvExport">导出驱动清单</button></div>' +
    '<div id="hwdrvBody"><div class="muted">读取中…</div></div>');
  add('hardware', '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>硬件信息</h2>' +
    '<p class="hint">CPU、主板、BIOS、内存、显卡、磁盘，全部本地读取</p>' +
    '<button class="btn primary" id="btnHwRefresh">刷新</button></div>' +
    '<div id="hwGrid" class="hw-grid"><div class="muted">正在读取…</div></div>');
})();

// ---- 补丁更新 ----
export async function loadPatch() {
  const box = $('#patchBody');
  box.innerHTML = '<div class="muted">查询中…</div>';
  try {
    const j = await api('/api/patch');
    if (j && j.error) throw new Error(j.error);
    const fixes = j.hotfixes || [];
    box.innerHTML = '<p class="patch-sum">' + escapeHtml(dotJoin([j.osVersion, j.osBuild ? 'Build ' + j.osBuild : '',
      '已装补丁 ' + (j.hotfixCount || 0) + ' 条', j.note])) + '</p>' +
      '<div class="net-panel"><div class="page-head"><h3>最近安装的补丁</h3><p class="hint">' + escapeHtml(fixes.length) +
      '</p></div>' +
      (fixes.length ? fixes.map((h) => '<div class="net-row patch-fix"><span class="mono">' + escapeHtml(h.id) +
        '</span><span class="muted">' + escapeHtml(h.description) + ' · ' + escapeHtml(h.installed) + '</span></div>').join('')
        : '<div class="muted">未读取到补丁记录</div>') +
      '</div><div id="patchPending"></div>';
    loadPending(false);
  } catch (e) {
    box.innerHTML = '<div class="err">查询失败：' + escapeHtml(e && e.message) + '</div>';
  }
}

async function loadPending(force) {
  const box = $('#patchPending');
  if (!box) return;
  box.innerHTML = '<div class="muted">待装更新查询中…要联网问 Windows 更新服务，第一次可能几十秒</div>';
  let j;
  try {
    j = await api('/api/patch/pending' + (force ? '?force=1' : ''));
    if (j && j.error) throw new Error(j.error);
  } catch (e) {
    box.innerHTML = '<div class="err">待装更新查询失败：' + escapeHtml(e && e.message) + '</div>';
    return;
  }
  let html;
  if (!j.ok) {
    html = '<div class="net-panel"><div class="page-head"><h3>待装更新</h3><span class="tag caution">没查到</span></div>' +
      '<p class="muted">' + escapeHtml(j.note) + '</p><button class="btn" id="btnPendingAgain">重查</button></div>';
  } else {
    const items = j.items || [];
    html = '<div class="net-panel"><div class="page-head"><h3>待装更新</h3><p class="hint">' +
      escapeHtml(j.count + ' 条 · ' + j.sizeMB + ' MB' + (j.cached ? ' · 缓存' : '')) + '</p></div>' +
      (items.length ? items.map((u) => '<div class="net-check patch-item"><b>' + escapeHtml(u.title) + '</b><div class="muted">' +
        escapeHtml((u.kb || '—') + ' · ' + (u.severity || '未标等级') + ' · ' + (u.sizeMB ? u.sizeMB + ' MB' : '大小未知')) +
        '</div></div>').join('') : '<div class="muted">没有待装更新</div>') +
      '<p class="muted">' + escapeHtml(j.note) + '</p><button class="btn" id="btnPendingAgain">' +
      (j.cached ? '重查' : '再查一次') + '</button></div>';
  }
  box.innerHTML = html;
  $('#btnPendingAgain').addEventListener('click', () => loadPending(true));
}

async function triggerPatchScan() {
  const btn = $('#btnPatchScan');
  btn.disabled = true;
  try {
    const j = await amPost('/api/patch/scan');
    // A run that failed is not a triggered scan: its own text under the failure's title.
    if (j && j.ok === false) {
      dialog('触发失败', '<p>' + escapeHtml(j.message || '触发失败') + '</p>');
      return;
    }
    dialog('扫描已触发', '<p>' + escapeHtml((j && j.message) || '已触发') + '</p><p class="muted">系统会在后台检查可用更新，不会自动安装任何补丁。</p>');
  } catch (e) {
    dialog('触发失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  } finally {
    btn.disabled = false;
  }
}

// ---- 驱动管理 ----
const DRIVER_GROUPS = ['DISPLAY', 'NET', 'MEDIA', 'BLUETOOTH', 'CAMERA', 'SCSIADAPTER', 'HIDCLASS', 'USB', 'KEYBOARD', 'MOUSE',
  'MONITOR', 'PRINTER', 'FIRMWARE', 'SECURITYDEVICES', 'BATTERY', 'MODEM', 'SMARTCARDREADER', 'VOLUME', 'IMAGE', 'SYSTEM'];
const DRIVER_CLASS_NAMES = {
  DISPLAY: '显卡', NET: '网卡', MEDIA: '声卡', SYSTEM: '系统设备', HIDCLASS: '输入设备', USB: 'USB 设备',
  SCSIADAPTER: '存储控制器', BLUETOOTH: '蓝牙', PRINTER: '打印机', MODEM: '调制解调器', SMARTCARDREADER: '智能卡',
  BATTERY: '电池', KEYBOARD: '键盘', MOUSE: '鼠标', MONITOR: '显示器', VOLUME: '磁盘卷', SECURITYDEVICES: '安全设备',
  CAMERA: '摄像头', IMAGE: '图像设备', FIRMWARE: '固件',
};

async function loadHwDriver() {
  const box = $('#hwdrvBody');
  box.innerHTML = '<div class="muted">读取中…设备多的机器要两三秒</div>';
  let j;
  try {
    j = await api('/api/driver/list');
    if (j && j.error) throw new Error(j.error);
  } catch (e) {
    box.innerHTML = '<div class="err">读取失败：' + escapeHtml(e && e.message) + '</div>';
    return;
  }
  const items = j.items || [];
  const groups = new Map();
  for (const d of items) {
    const key = String(d.class || '').toUpperCase() || '其它';
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(d);
  }
  const rank = (k) => { const i = DRIVER_GROUPS.indexOf(k); return i < 0 ? DRIVER_GROUPS.length : i; };
  const keys = [...groups.keys()].sort((a, b) => rank(a) - rank(b));
  const dash = (v) => (v ? v : '—');
  box.innerHTML = '<p class="drv-sum">设备驱动 <b>' + escapeHtml(j.count) + '</b> 项 · 旧 ' + escapeHtml(j.old) + ' · 未签名 ' +
    escapeHtml(j.unsigned) + ' · ' + escapeHtml(j.note) + '</p>' +
    (items.length ? keys.map((k) => '<div class="net-panel drv-group"><div class="page-head"><h3>' +
      escapeHtml(DRIVER_CLASS_NAMES[k] || k) + '</h3><p class="hint">' + escapeHtml(groups.get(k).length) + '</p></div>' +
      groups.get(k).map((d) => '<div class="net-check drv-item"><b>' + escapeHtml(d.name || '未命名设备') +
        (d.old ? ' <span class="tag caution">旧</span>' : '') + (d.signed ? '' : ' <span class="tag caution">未签名</span>') +
        '</b><div class="muted">' + escapeHtml([dash(d.version), dash(d.date), dash(d.provider)].join(' · ')) + '</div></div>').join('') +
      '</div>').join('') : '<div class="muted">没读到驱动信息</div>');
}

async function exportHwDriver() {
  const btn = $('#btnHwDrvExport');
  btn.disabled = true;
  btn.textContent = '导出中…';
  try {
    const j = await amPost('/api/driver/export');
    if (!j || !j.ok) throw new Error((j && j.note) || '导出失败');
    dialog('驱动清单已导出', '<p>' + escapeHtml(j.note) + '</p><p class="mono" style="word-break:break-all">' + escapeHtml(j.path) +
      '</p><p class="muted">清单是 HTML，双击就能在浏览器里看，也能拷给帮你重装的人。</p>');
  } catch (e) {
    dialog('导出没做成', '<p>' + escapeHtml(e && e.message) + '</p>');
  } finally {
    btn.disabled = false;
    btn.textContent = '导出驱动清单';
  }
}

// ---- 硬件信息 ----
function hwCard(title, rowsHtml, wide) {
  return '<div class="net-panel hw-card' + (wide ? ' wide' : '') + '"><h3>' + escapeHtml(title) + '</h3>' + rowsHtml + '</div>';
}

function hwRow(key, value) {
  const v = value === undefined || value === null || value === '' ? '未识别' : value;
  return '<div class="hw-row"><span class="muted">' + escapeHtml(key) + '</span><b>' + escapeHtml(v) + '</b></div>';
}

// A bar of a percentage: danger from 90, warning from 75 unless the caller colours it.
function hwBar(pct, cls) {
  const w = Math.max(0, Math.min(100, Number(pct) || 0));
  const c = cls !== undefined ? cls : (w >= 90 ? 'danger' : w >= 75 ? 'warn' : '');
  return '<div class="hw-bar"><i class="' + c + '" style="width:' + w + '%"></i></div>';
}

function hwThousands(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }

function hwHealthRecord(d) {
  if (!d.ok) {
    const reason = d.reason || '读不到这块盘的健康数据';
    return '<div class="hw-disk"><div class="hw-disk-head"><b>盘 ' + escapeHtml(d.index < 0 ? '?' : d.index) +
      '</b> <span class="tag unknown">无数据</span></div><p class="muted hw-reason">' + escapeHtml(reason) + '</p>' +
      (reason.includes('管理员') ? '<p class="hint hw-admin">硬盘健康要直接读盘的 SMART 数据，必须管理员权限；右键管家「以管理员身份运行」后刷新这一页就能看到。</p>' : '') +
      '</div>';
  }
  const tag = d.verdict === '警告' ? 'bad' : d.verdict === '注意' ? 'notice' : 'safe';
  const vals = [
    ['温度', d.tempC < 0 ? '--' : d.tempC + ' ℃'],
    ['通电时长', d.powerOnHours ? hwThousands(d.powerOnHours) + ' 小时' : '--'],
    ['通电次数', d.powerCycles ? d.powerCycles + ' 次' : '--'],
    ['坏扇区（重映射/待定）', d.reallocated + ' / ' + d.pending],
  ];
  let life = '';
  if (d.lifeLeft >= 0) {
    life = '<div class="hw-life"><span class="muted">剩余寿命</span>' +
      hwBar(d.lifeLeft, d.lifeLeft < 10 ? 'danger' : d.lifeLeft < 30 ? 'warn' : '') + '<b>' + escapeHtml(d.lifeLeft) + '%</b></div>';
  }
  return '<div class="hw-disk"><div class="hw-disk-head"><b>' + escapeHtml('盘 ' + d.index + ' ' + d.model) + '</b> <span class="tag ' +
    tag + '">' + escapeHtml(d.verdict) + '</span>' + (d.serial ? ' <span class="muted mono hw-serial">' + escapeHtml(d.serial) + '</span>' : '') +
    '</div><div class="hw-vals">' + vals.map(([k, v]) => '<div><span class="muted">' + escapeHtml(k) + '</span><b>' + escapeHtml(v) + '</b></div>').join('') +
    '</div>' + life + '<p class="muted hw-notes">' + escapeHtml((d.notes || []).join('；')) + '</p></div>';
}

async function loadHardwareHealth() {
  const box = $('#hwHealth');
  if (!box) return;
  try {
    const list = await api('/api/hardware/health');
    if (list && list.error) throw new Error(list.error);
    if (!$('#hwHealth')) return;
    box.innerHTML = !list || !list.length ? '<div class="muted">没读到物理盘。</div>' : list.map(hwHealthRecord).join('');
  } catch (e) {
    box.innerHTML = '<div class="err">' + escapeHtml(e && e.message) + '</div>';
  }
}

async function loadHardware() {
  const grid = $('#hwGrid');
  const btn = $('#btnHwRefresh');
  btn.disabled = true;
  grid.innerHTML = '<div class="muted">正在读取硬件信息…</div>';
  try {
    let j;
    try {
      j = await api('/api/hardware');
      if (j && j.error) throw new Error(j.error);
    } catch (e) {
      grid.innerHTML = '<div class="err">' + escapeHtml(e && e.message) + '</div>';
      return;
    }
    const memPct = Math.round(Number(j.memPercent) || 0);
    const gpus = j.gpu || [];
    const disks = j.disks || [];
    grid.innerHTML =
      hwCard('处理器', hwRow('型号', j.cpu) + hwRow('逻辑处理器', j.cores + ' 个') + hwRow('架构', j.arch)) +
      hwCard('系统', hwRow('计算机名', j.computerName) + hwRow('系统版本', j.os) + hwRow('主板', j.board) + hwRow('BIOS', j.bios)) +
      hwCard('内存', hwRow('总容量', fmtSize(j.memTotalMB)) + hwRow('已用', fmtSize(j.memUsedMB) + '（' + memPct + '%）') + hwBar(memPct)) +
      hwCard('显卡', gpus.length ? gpus.map((g) => hwRow('设备', g)).join('') : hwRow('设备', '未识别')) +
      hwCard('磁盘', disks.length ? disks.map((d) => '<div class="hw-drive"><div class="hw-row"><b>' + escapeHtml(d.drive) + '</b><span class="muted">' +
        escapeHtml(Number(d.freeGB).toFixed(1) + ' GB 可用 / ' + Number(d.totalGB).toFixed(1) + ' GB') + '</span></div>' +
        hwBar(Math.round(Number(d.usedPercent) || 0)) + '</div>').join('') : '<div class="muted">没有识别到本地固定磁盘。</div>', true) +
      hwCard('硬盘健康', '<div id="hwHealth"><div class="muted">正在读 SMART…</div></div>', true);
    // SMART reads are slow; the rest of the page is already drawn.
    await loadHardwareHealth();
  } finally {
    btn.disabled = false;
  }
}

$('#btnHwRefresh').addEventListener('click', loadHardware);
$('#btnPatchQuery').addEventListener('click', loadPatch);
$('#btnPatchScan').addEventListener('click', triggerPatchScan);
$('#btnHwDrvScan').addEventListener('click', loadHwDriver);
$('#btnHwDrvExport').addEventListener('click', exportHwDriver);

registerPage('patch', loadPatch);
registerPage('hwdriver', loadHwDriver);
registerPage('hardware', loadHardware);
