// The toolbox's file pages: "文件粉碎", "桌面整理" and "最近文档", each a section of its own under
// #pages; the frame calls loadShred, loadDeskorg and loadRecent when a page opens.

import { $, api, escapeHtml, figCard, fmtSize, hintP, panelHtml, postJSON, roundHalfUp1 } from './common.js';
import { dialog, dialogConfirm } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';
import { bigKey, BigList } from './biglist.js';

(function buildFilePages() {
  const add = (key, html) => addToolPage(key, '<button class="btn ghost back" data-back>‹ 工具箱</button>' + html);
  const head = (title, hintId, hint, actions) => '<div class="page-head"><h2>' + title + '</h2><p class="hint" id="' + hintId +
    '">' + hint + '</p><div class="head-actions">' + actions + '</div></div>';

  add('shred', head('文件粉碎', 'shredHead', '多遍覆写后删除，常规恢复工具捞不回来',
    '<select id="shredPasses"><option value="3" selected>3 遍（推荐）</option><option value="1">1 遍（快）</option>' +
    '<option value="7">7 遍（最彻底）</option></select><button class="btn ghost" id="btnShredCheck">预检</button>' +
    '<button class="btn primary" id="btnShredRun">开始粉碎</button>') +
    panelHtml('要粉碎的路径', '一行一个，文件和文件夹都收；先点预检看清楚会删什么，再动手', '',
      '<textarea id="shredPaths" class="shred-input" rows="6" spellcheck="false" placeholder="' +
      'C:\\Users\\Administrator\\Desktop\\旧资料.zip&#10;D:\\临时\\导出的录像"></textarea>' +
      '<div class="hidden" id="shredSummary"><div class="ft-figs">' + figCard('shredCount', '待粉碎', '') +
      figCard('shredSize', '总大小', '') + figCard('shredPassesShow', '覆写遍数', '') + '</div><div id="shredSkip"></div></div>') +
    panelHtml('执行记录', 'SSD 有磨损均衡，物理层面不承诺绝对不可恢复；机械盘是三遍真写', '',
      '<div class="hidden" id="shredProgress"><div class="ft-stage"><b id="shredStage">准备中</b>' +
      '<span class="muted" id="shredCountShow"></span></div><div class="ft-track"><div class="ft-bar" id="shredBar"></div></div>' +
      '<div class="muted mono" id="shredCur"></div></div><div id="shredLog">还没开始。</div>'));

  add('deskorg', head('桌面整理', 'doHead', '桌面顶层的散落文件，按类型归进「整理归档」',
    '<button class="btn ghost" id="btnDoScan">重新扫描</button><button class="btn ghost" id="btnDoUndo">撤销上次</button>' +
    '<button class="btn primary" id="btnDoApply">整理选中的</button>') +
    '<div class="ft-figs">' + figCard('doCount', '待整理', '个') + figCard('doSize', '合计', 'MB') + figCard('doFolders', '桌面文件夹', '个不动') +
    figCard('doLast', '上次整理', '', { unitId: 'doLastUnit' }) + '</div>' +
    panelHtml('待归类文件', '只动桌面顶层的文件；文件夹、隐藏文件、desktop.ini 不碰。移动不覆盖同名文件，重名自动加序号。', '',
      '<p class="damaged-note hidden" id="doRefused" role="alert"></p><div id="doList"><div class="muted">正在扫桌面…</div></div>' +
      '<p class="muted" id="doNote">每一批移动都写撤销记录（保留最近 50 批），「撤销上次」能把整批文件放回原位。</p>'));

  add('recent', head('最近文档', 'recentHint', '桌面、文档、下载，最近 60 天改过的文件',
    '<button class="btn" id="btnRecentRefresh">重新扫描</button>') +
    panelHtml('最近改过的文件', '只读本地目录，不上传、不移动；打开和定位都按扫描时的路径白名单校验。', '',
      '<div id="recentList"><div class="muted">正在扫…</div></div>'));
})();

// ---- 文件粉碎 ----
const shred = {
  timer: null,
};

function shredPathList() {
  return $('#shredPaths').value.split('\n').map((s) => s.trim()).filter(Boolean);
}

function shredNoPaths() {
  dialog('还没填路径', '<p>先在上面填要粉碎的文件或文件夹，一行一个。</p>');
}

// Posts the check and shows its summary; the answer, or null when the request failed.
async function shredCheck(paths) {
  const btn = $('#btnShredCheck');
  btn.disabled = true;
  btn.textContent = '预检中…';
  try {
    const j = await postJSON('/api/shred/check', { paths });
    $('#shredSummary').classList.remove('hidden');
    $('#shredCount').textContent = (j.count || 0) + ' 个文件';
    $('#shredSize').textContent = fmtSize(j.bytesMB);
    $('#shredPassesShow').textContent = $('#shredPasses').value + ' 遍';
    const skipped = Array.isArray(j.skipped) ? j.skipped : [];
    $('#shredSkip').innerHTML = skipped.length ? '<div class="muted">以下会被跳过：</div>' + skipped.map((s) =>
      '<div class="shred-skip" title="' + escapeHtml(s) + '">' + escapeHtml(s) + '</div>').join('') : '';
    if (j.error) dialog('预检提示', '<p>' + escapeHtml(j.error) + '</p>');
    return j;
  } catch (e) {
    dialog('预检失败', '<p>' + escapeHtml(e && e.message) + '</p>');
    return null;
  } finally {
    btn.disabled = false;
    btn.textContent = '预检';
  }
}

async function shredCheckClick() {
  const paths = shredPathList();
  if (!paths.length) { shredNoPaths(); return; }
  await shredCheck(paths);
}

// The list is read once: what the confirmation names is what the run posts, whatever is typed
// while the dialog is open.
async function shredRun() {
  const paths = shredPathList();
  if (!paths.length) { shredNoPaths(); return; }
  const chk = await shredCheck(paths);
  if (!chk || !chk.count) {
    dialog('没有可粉碎的文件', '<p>预检结果是 0 个文件，先确认路径是否正确。</p>');
    return;
  }
  const passes = parseInt($('#shredPasses').value, 10) || 3;
  dialogConfirm('确认粉碎', '<p>将对 <b>' + escapeHtml(chk.count) + '</b> 个文件（' + escapeHtml(fmtSize(chk.bytesMB)) +
    '）做 <b>' + escapeHtml(passes) + '</b> 遍覆写，然后删除。</p>' + hintP('删除后不可恢复，回收站里也找不回。确认路径无误再继续。'),
  '确认粉碎', () => shredLaunch(paths, passes));
}

function shredResetButton() {
  const btn = $('#btnShredRun');
  btn.disabled = false;
  btn.textContent = '开始粉碎';
}

export async function shredLaunch(paths, passes) {
  shredStop();
  const btn = $('#btnShredRun');
  btn.disabled = true;
  btn.textContent = '粉碎中…';
  $('#shredProgress').classList.remove('hidden');
  $('#shredLog').textContent = '覆写中…';
  try {
    const j = await postJSON('/api/shred/run', { paths, passes });
    if (!j || !j.id) throw new Error((j && j.error) || '没能启动粉碎任务');
    shredWatch(j.id);
  } catch (e) {
    $('#shredLog').innerHTML = '<span class="err">' + escapeHtml((e && e.message) || '没能启动粉碎任务') + '</span>';
    shredResetButton();
  }
}

function shredStop() {
  if (shred.timer) clearInterval(shred.timer);
  shred.timer = null;
}

function shredWatch(id) {
  shredStop();
  const timer = setInterval(() => shredPoll(id, timer), 700);
  shred.timer = timer;
  shredPoll(id, timer);
}

async function shredPoll(id, timer) {
  let j;
  try {
    j = await api('/api/shred/progress?id=' + encodeURIComponent(id));
  } catch (e) {
    return;
  }
  // A newer run, or an earlier reading that saw the end, has taken over.
  if (shred.timer !== timer || !j || j.error) return;
  $('#shredStage').textContent = j.done ? '已完成' : '覆写中…';
  $('#shredCountShow').textContent = (j.total || 0) + ' 个 · ' + fmtSize(j.bytesMB);
  $('#shredCur').textContent = j.current || '';
  $('#shredBar').classList.toggle('indeterminate', !j.done);
  if (j.done) {
    shredStop();
    shredDone(j);
  }
}

function shredDone(j) {
  shredResetButton();
  const total = j.total || 0;
  const failed = j.failed || 0;
  const ok = total - failed;
  const s = ((j.elapsedMs || 0) / 1000).toFixed(1);
  const rows = failed && Array.isArray(j.failedAt) ?
    j.failedAt.map((f) => '<div class="shred-fail" title="' + escapeHtml(f) + '">' + escapeHtml(f) + '</div>').join('') : '';
  $('#shredLog').innerHTML = '<div>' + escapeHtml('成功 ' + ok + '/' + total + ' 个，用时 ' + s + ' 秒。') + '</div>' + rows;
  dialog('粉碎完成', '<p>共 <b>' + escapeHtml(total) + '</b> 个文件，成功 <b>' + escapeHtml(ok) + '</b>，失败 <b>' +
    escapeHtml(failed) + '</b>，用时 ' + escapeHtml(s) + ' 秒。</p>' + hintP('失败的多是被占用或没有权限，关掉相关程序再来一次。'));
}

function loadShred() {}

// ---- 桌面整理 ----
const DO_CATS = ['文档', '图片', '视频', '音频', '压缩包', '安装包', '快捷方式', '其他'];
const deskorg = {
  plan: null,
};

const oneDec = (v) => (Number(v) || 0).toFixed(1);

function doLastBatch() {
  const b = deskorg.plan && deskorg.plan.lastBatch;
  return b && b.count ? b : null;
}

async function loadDeskorg() {
  $('#doList').innerHTML = '<div class="muted">正在扫桌面…</div>';
  try {
    const j = await api('/api/deskorg/scan');
    if (!j || j.error) throw new Error((j && j.error) || '扫描失败');
    deskorg.plan = j;
  } catch (e) {
    $('#doList').innerHTML = '<div class="err">' + escapeHtml((e && e.message) || '扫描失败') + '</div>';
    return;
  }
  renderDeskorg();
}

function renderDeskorg() {
  const p = deskorg.plan;
  const items = Array.isArray(p.items) ? p.items : [];
  $('#doCount').textContent = String(p.count || 0);
  $('#doSize').textContent = oneDec(p.bytesMB);
  $('#doFolders').textContent = String(p.folders || 0);
  const last = doLastBatch();
  $('#doLast').textContent = last ? String(last.time || '').slice(5, 16) : '无';
  $('#doLastUnit').textContent = last ? '移动 ' + last.count + ' 个' : '';
  // A Desktop setting the organiser will not follow is said here, not only in the process log.
  const refused = Array.isArray(p.refused) ? p.refused : [];
  $('#doRefused').textContent = refused.join('；');
  $('#doRefused').classList.toggle('hidden', !refused.length);
  $('#doHead').textContent = items.length ? '桌面有 ' + (p.count || 0) + ' 个散落文件，共 ' + oneDec(p.bytesMB) + ' MB' :
    '桌面很干净，没有要整理的文件';
  if (!items.length) {
    $('#doList').innerHTML = '<div class="muted">桌面顶层没有散落文件，或者只有文件夹。</div>';
    return;
  }
  let html = '';
  for (const cat of DO_CATS) {
    const rows = [];
    items.forEach((it, i) => { if (it.category === cat) rows.push([it, i]); });
    if (!rows.length) continue;
    html += '<div class="do-group"><div class="do-cat">' + escapeHtml(cat) + '<span class="do-num">' + rows.length + '</span></div>' +
      rows.map(([it, i]) => '<label class="do-row"><input type="checkbox" checked data-idx="' + i + '"><span class="do-main"><b>' +
        escapeHtml(it.name) + '</b><span class="muted">' + escapeHtml((it.from || '') + ' · ' + (it.modified || '')) +
        '</span></span><span class="do-size">' + (it.sizeMB < 0.1 ? '&lt;0.1' : escapeHtml(oneDec(it.sizeMB))) + ' MB</span></label>')
        .join('') + '</div>';
  }
  $('#doList').innerHTML = html;
}

function doChosen() {
  const items = (deskorg.plan && deskorg.plan.items) || [];
  return [...document.querySelectorAll('#doList input[data-idx]:checked')].map((c) => items[Number(c.dataset.idx)]).filter(Boolean);
}

// Shows an apply or undo failure, or its result; the plan is read again either way after a success.
async function doPostAndReport(path, body, failTitle, report) {
  let j;
  try {
    j = await postJSON(path, body);
    if (!j || j.error) throw new Error((j && j.error) || '操作失败');
  } catch (e) {
    dialog(failTitle, '<p>' + escapeHtml((e && e.message) || '操作失败') + '</p>');
    return;
  }
  const errs = Array.isArray(j.errors) ? j.errors.slice(0, 5) : [];
  report(j, errs.length ? hintP(errs.join('；')) : '');
  loadDeskorg();
}

function doApply() {
  const chosen = doChosen();
  if (!chosen.length) { dialog('没选文件', '<p>先勾上要整理的文件。</p>'); return; }
  const mb = roundHalfUp1(chosen.reduce((a, it) => a + (Number(it.sizeMB) || 0), 0));
  const cats = [...new Set(chosen.map((it) => it.category))].join(' / ');
  const paths = chosen.map((it) => it.path);
  dialogConfirm('整理桌面', '<p>把 <b>' + chosen.length + '</b> 个文件（约 ' + oneDec(mb) + ' MB）移进「整理归档」：</p>' + hintP(cats) +
    hintP('文件夹不动；同名文件不会被覆盖，自动加序号；这一批可以「撤销上次」整批放回。'), '开始整理',
  () => doPostAndReport('/api/deskorg/apply', { paths }, '没整理成', (j, errs) => dialog('整理完成', '<p>移动 <b>' +
    escapeHtml(j.moved || 0) + '</b> 个，失败 ' + escapeHtml(j.failed || 0) + ' 个，共 ' + escapeHtml(j.bytesMB || 0) + ' MB。</p>' + errs)));
}

function doUndo() {
  const b = doLastBatch();
  if (!b) { dialog('没可撤销的', '<p>还没有整理记录。</p>'); return; }
  dialogConfirm('撤销上次整理', '<p>把上次整理的 <b>' + escapeHtml(b.count) + '</b> 个文件（' + escapeHtml(b.bytesMB || 0) +
    ' MB）从「整理归档」放回桌面原位。</p>' + hintP('记录时间：' + (b.time || '') + '。原位已被占用时自动加序号，不覆盖。'), '撤销',
  () => doPostAndReport('/api/deskorg/undo', undefined, '没撤成', (j, errs) => dialog('已撤销', '<p>还原 <b>' +
    escapeHtml(j.moved || 0) + '</b> 个，失败 ' + escapeHtml(j.failed || 0) + ' 个。</p>' + errs)));
}

// ---- 最近文档 ----
const RECENT_HINT = '桌面、文档、下载，最近 60 天改过的文件';

export function fmtBytes(n) {
  const v = Number(n);
  if (!v) return '0 B';
  const KB = 1024, MB = KB * 1024, GB = MB * 1024;
  if (v >= GB) return (v / GB).toFixed(1) + ' GB';
  if (v >= 10 * MB) return Math.round(v / MB) + ' MB';
  if (v >= MB) return (v / MB).toFixed(1) + ' MB';
  return Math.max(1, Math.round(v / KB)) + ' KB';
}

async function loadRecent() {
  const btn = $('#btnRecentRefresh');
  const box = $('#recentList');
  btn.disabled = true;
  btn.textContent = '扫描中…';
  $('#recentHint').textContent = RECENT_HINT;
  box.innerHTML = '<div class="muted">正在扫桌面、文档、下载…</div>';
  try {
    const j = await api('/api/recent');
    if (!j || !Array.isArray(j.items)) throw new Error((j && j.error) || '接口没返回列表');
    const items = j.items;
    if (!items.length) {
      box.innerHTML = '<div class="muted">最近 60 天这几个目录里没有改过的文档。</div>';
      return;
    }
    $('#recentHint').textContent = RECENT_HINT + ' · ' + items.length + ' 个';
    if (!recentDocs.list) recentDocs.list = new BigList(box, { key: bigKey, row: recentRow, rowHeight: 45 });
    recentDocs.list.set(items);
  } catch (e) {
    box.innerHTML = '<div class="err">' + escapeHtml((e && e.message) || '接口没返回列表') + '</div>';
  } finally {
    btn.disabled = false;
    btn.textContent = '重新扫描';
  }
}

const recentDocs = {
  list: null,
};
function recentRow(f) {
  const p = escapeHtml(f.path);
  return '<div class="recent-row"><div class="recent-name" title="' + p + '">' + escapeHtml(f.name) + '\u3000<span class="muted">' +
    escapeHtml(f.dir) + '</span></div><span class="recent-tag">' + escapeHtml(f.ext || '文件') + '</span><span class="recent-size">' +
    fmtBytes(f.size) + '</span><span class="muted recent-time">' + escapeHtml(f.modText) + '</span>' +
    '<button class="btn ghost small" data-act="open" data-path="' + p + '">打开</button>' +
    '<button class="btn ghost small" data-act="reveal" data-path="' + p + '">定位</button></div>';
}

async function recentAct(btn) {
  const act = btn.dataset.act;
  btn.disabled = true;
  let j = null;
  try { j = await postJSON('/api/recent/' + act, { path: btn.dataset.path }); } catch (e) { j = null; }
  btn.disabled = false;
  if (j && !j.error) return;
  dialog(act === 'open' ? '打不开' : '定位失败', '<p>' + escapeHtml((j && j.error) || '接口没响应') + '</p>' +
    hintP('如果文件刚被移走，点右上角重新扫描再试。'));
}

$('#btnShredCheck').addEventListener('click', shredCheckClick);
$('#btnShredRun').addEventListener('click', shredRun);
$('#btnDoScan').addEventListener('click', loadDeskorg);
$('#btnDoApply').addEventListener('click', doApply);
$('#btnDoUndo').addEventListener('click', doUndo);
$('#btnRecentRefresh').addEventListener('click', loadRecent);
$('#recentList').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-act]');
  if (b && !b.disabled) recentAct(b);
});

registerPage('shred', loadShred);
registerPage('deskorg', loadDeskorg);
registerPage('recent', loadRecent);
