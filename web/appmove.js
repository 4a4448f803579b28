// The toolbox's "软件搬家" page: installed programs' folders on C:, a target drive and root folder,
// the pre-flight, the move with its progress bar, and moving the last program back. The frame
// calls loadAppmove when the page opens.

import { $, amPost, api, escapeHtml, figCard } from './common.js';
import { dialog, dialogConfirm } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';

(function buildAppmovePage() {
  addToolPage('appmove', '<button class="btn ghost back" data-back>‹ 工具箱</button>' +
    '<div class="page-head"><h2>软件搬家</h2><p class="hint" id="amHead">把装在 C 盘的软件整体挪到别的盘</p>' +
    '<div class="head-actions"><select id="amTarget"></select>' +
    '<input id="amRoot" value="AppMove" placeholder="搬家目录名" title="该盘下的搬家根目录名" spellcheck="false">' +
    '<button class="btn ghost" id="btnAmScan">重新扫描</button><button class="btn ghost" id="btnAmUndo">搬回上次</button></div></div>' +
    '<div class="ft-figs">' + figCard('amCan', '可搬', '个') + figCard('amTotal', '估算可释放', 'GB') + figCard('amFree', '目标盘剩余', 'GB') +
    figCard('amCount', '已装目录', '个') + '</div>' +
    '<div class="ft-panel"><div class="page-head"><h3>候选目录</h3><p class="hint">只列装在 C 盘的软件安装目录；已经在别的盘的、' +
    '在保护区里的、正在运行的都会标出原因。</p></div>' +
    '<div class="hidden" id="amProgress"><div class="ft-track"><div class="ft-bar am-bar" id="amBar"></div></div>' +
    '<div class="muted" id="amProg">准备中…</div></div>' +
    '<div id="amList"><div class="muted">正在读取已装软件…</div></div>' +
    '<p class="muted">过程是「先复制、再改名、后链接」：复制阶段源目录不动，软件照常能用；改名失败说明有进程占用，会直接放弃且源目录完好。' +
    '搬完可用「搬回上次」拆链接搬回原位。</p></div>');
})();

const AM_PHASE = { copy: '正在复制', rename: '正在切换目录', link: '正在建链接', verify: '正在验证', cleanup: '正在清理旧目录', done: '完成' };
const am = {
  apps: [],
  drives: [],
  timer: null,
  sizes: {}, // path -> measured MB, filled in after the list
  sizeLoad: 0, // which load the size polls belong to
};

const amGB = (mb) => ((Number(mb) || 0) / 1024).toFixed(1);
const amSize = (mb) => (Number(mb) >= 1024 ? amGB(mb) + ' GB' : Math.round(Number(mb) || 0) + ' MB');
const amMsg = (e, fallback) => (e && e.message) || fallback;
// A folder's measured size once known, the uninstall entry's figure until then.
const amMB = (a) => (a.path in am.sizes ? am.sizes[a.path] : a.sizeMB);

async function loadAppmove() {
  const load = ++am.sizeLoad;
  $('#amList').innerHTML = '<div class="muted">正在读取已装软件…</div>';
  let drives, apps;
  try {
    [drives, apps] = await Promise.all([api('/api/appmove/drives'), api('/api/appmove/list')]);
  } catch (e) {
    $('#amList').innerHTML = '<div class="err">' + escapeHtml(amMsg(e, '读取失败')) + '</div>';
    return;
  }
  am.drives = Array.isArray(drives) ? drives : [];
  am.apps = Array.isArray(apps) ? apps : [];
  am.sizes = {};
  fillAmDrives();
  renderAppmove();
  amSizes(load);
}

// The list answers before its folders are measured: their sizes are fetched until none is pending.
async function amSizes(load) {
  let r;
  try {
    r = await api('/api/appmove/sizes');
  } catch (e) {
    return;
  }
  if (load !== am.sizeLoad || !r) return;
  for (const s of Array.isArray(r.sizes) ? r.sizes : []) am.sizes[s.path] = Number(s.sizeMB) || 0;
  amFigures();
  document.querySelectorAll('#amList [data-am-size]').forEach((el) => {
    el.textContent = amSize(amMB(am.apps[Number(el.dataset.amSize)]));
  });
  if (r.pending > 0) setTimeout(() => amSizes(load), 1000);
}

function amFigures() {
  const movable = am.apps.filter((a) => a.canMove);
  $('#amCan').textContent = movable.length;
  $('#amTotal').textContent = amGB(movable.reduce((s, a) => s + (Number(amMB(a)) || 0), 0));
  $('#amCount').textContent = am.apps.length;
}

function fillAmDrives() {
  const sel = $('#amTarget');
  const others = am.drives.filter((d) => d.drive !== 'C:').sort((a, b) => (b.freeMB || 0) - (a.freeMB || 0));
  if (!others.length) {
    sel.innerHTML = '<option value="">没有其他磁盘</option>';
    sel.disabled = true;
  } else {
    sel.disabled = false;
    sel.innerHTML = others.map((d) => '<option value="' + escapeHtml(d.drive) + '">' +
      escapeHtml(d.drive + ' 剩余 ' + amGB(d.freeMB) + ' GB') + '</option>').join('');
  }
  updateAmFree();
}

function amTargetRoot() {
  const drive = $('#amTarget').value;
  if (!drive) return '';
  const name = $('#amRoot').value.trim().replace(/[\\/:*?"<>|]/g, '');
  return name ? drive + '\\' + name : '';
}

function updateAmFree() {
  const d = am.drives.find((x) => x.drive === $('#amTarget').value);
  $('#amFree').textContent = d ? amGB(d.freeMB) : '--';
}

function renderAppmove() {
  amFigures();
  updateAmFree();
  if (!am.apps.length) {
    $('#amList').innerHTML = '<div class="muted">没有读到装在 C 盘的软件目录。</div>';
    return;
  }
  const root = amTargetRoot();
  $('#amList').innerHTML = am.apps.map((a, i) => {
    const last = String(a.path || '').split('\\').filter(Boolean).pop() || '';
    const preview = root ? '<div class="am-dst">' + escapeHtml('目标 ' + root + '\\' + (a.vendor || '') + '\\' + last) + '</div>' :
      '<div class="muted">先选目标盘和搬家目录</div>';
    const action = a.canMove ? '<button class="btn ghost" data-am="' + i + '">搬走</button>' :
      '<span class="muted small">' + escapeHtml(a.why) + '</span>';
    return '<div class="do-row am-row"><span class="do-main"><b>' + escapeHtml(a.name) + '</b><span class="muted">' +
      escapeHtml(a.path + (a.version ? ' · ' + a.version : '')) + '</span>' + preview + '</span><span class="am-size" data-am-size="' +
      i + '">' + escapeHtml(amSize(amMB(a))) + '</span>' + action + '</div>';
  }).join('');
}

async function amCheck(app) {
  const target = amTargetRoot();
  if (!target) {
    dialog('没有目标位置', '<p>先选好目标盘，并填一个搬家目录名再搬。</p>');
    return;
  }
  let r;
  try {
    r = await amPost('/api/appmove/check', { path: app.path, target });
  } catch (e) {
    dialog('预检失败', '<p>' + escapeHtml(amMsg(e, '检查失败')) + '</p>');
    return;
  }
  if (!r.canMove) {
    dialog('这个搬不了', '<p><b>' + escapeHtml(app.name) + '</b></p><p>' + escapeHtml((r.blockers || []).join('；')) + '</p>');
    return;
  }
  dialogConfirm('搬到别的盘', '<p><b>' + escapeHtml(app.name) + '</b>' + escapeHtml(' · ' + amSize(r.sizeMB) + ' · ' + r.files +
    ' 个文件') + '</p><p>' + escapeHtml('从 ' + r.path + ' → ' + r.target) + '</p><p class="hint">' +
    escapeHtml((r.warnings || []).join('；')) + '</p><p class="hint">复制期间源目录不动，软件照常能用；搬完这里会变成链接目录。</p>',
  '开始搬', () => amRun(app.path, target));
}

export async function amRun(path, target) {
  let job;
  try {
    job = await amPost('/api/appmove/run', { path, target });
  } catch (e) {
    dialog('没搬成', '<p>' + escapeHtml(amMsg(e, '启动失败')) + '</p>');
    return;
  }
  $('#amProgress').classList.remove('hidden');
  $('#amBar').style.width = '2%';
  $('#amProg').textContent = '正在复制…';
  $('#amHead').textContent = job.name + ' → ' + job.dst;
  if (am.timer) clearInterval(am.timer);
  const id = job.id;
  am.timer = setInterval(() => amPoll(id), 900);
}

function amStop() {
  if (am.timer) clearInterval(am.timer);
  am.timer = null;
}

async function amPoll(id) {
  let j;
  try {
    j = await api('/api/appmove/progress');
  } catch (e) {
    amStop();
    return;
  }
  if (!j || j.id !== id) {
    amStop();
    return;
  }
  const label = AM_PHASE[j.phase] || j.phase;
  if (j.phase === 'copy' && j.totalMB > 0) {
    $('#amBar').style.width = Math.max(2, j.percent || 0) + '%';
    $('#amProg').textContent = label + ' ' + Math.round(j.copiedMB || 0) + ' / ' + Math.round(j.totalMB) + ' MB（' +
      Math.round(j.percent || 0) + '%）';
  } else {
    $('#amBar').style.width = (j.done ? 100 : 96) + '%';
    $('#amProg').textContent = label + '…';
  }
  if (!j.done) return;
  amStop();
  $('#amProgress').classList.add('hidden');
  $('#amBar').style.width = '0';
  if (j.failed) {
    $('#amHead').textContent = '上次搬移失败';
    dialog('没搬成', '<p>' + escapeHtml(j.error || '未知错误') + '</p>');
  } else {
    $('#amHead').textContent = j.name + ' 已搬到 ' + j.dst;
    dialog('搬好了', '<p><b>' + escapeHtml(j.name) + '</b>' + escapeHtml(' 已搬到 ' + j.dst + '，原位置现在是链接目录。') +
      '</p><p class="hint">' + escapeHtml('耗时 ' + (Number(j.elapsedS) || 0).toFixed(1) +
      ' 秒。程序按老路径照常启动；想挪回去点「搬回上次」。') + '</p>');
  }
  loadAppmove();
}

function amUndo() {
  dialogConfirm('搬回上次', '<p>拆掉原位置的链接目录，把内容整个搬回 C 盘原位。</p><p class="hint">搬回过程同样先复制后删，' +
    '跨盘时会慢一些；中途失败会尽量把链接恢复，保证软件还能用。</p>', '搬回', async () => {
    try {
      const r = await amPost('/api/appmove/undo');
      dialog('已搬回', '<p>' + escapeHtml(r.message || '完成') + '</p>');
      loadAppmove();
    } catch (e) {
      dialog('没搬成', '<p>' + escapeHtml(amMsg(e, '回退失败')) + '</p>');
    }
  });
}

$('#btnAmScan').addEventListener('click', () => loadAppmove());
$('#btnAmUndo').addEventListener('click', amUndo);
$('#amTarget').addEventListener('change', () => renderAppmove());
$('#amRoot').addEventListener('input', () => renderAppmove());
$('#amList').addEventListener('click', (e) => {
  const b = e.target.closest('[data-am]');
  if (b) amCheck(am.apps[Number(b.dataset.am)]);
});

registerPage('appmove', loadAppmove);
