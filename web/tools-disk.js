// The toolbox's disk pages: "磁盘占用排查" (a scan with its folder ranking, big files and duplicate
// groups) and "文件恢复" (the recycle bin's entries put back). The frame calls loadFilescan and
// loadRecover when a page opens.

import { icon } from './icons.js';
import { $, amPost, api, errDiv, escapeHtml, figCard, fmtSize, hintP, mutedDiv, panelHtml,
  postJSON } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { addToolPage } from './toolbox.js';
import { bigKey, BigList } from './biglist.js';

(function buildDiskPages() {
  const back = '<button class="btn ghost back" data-back>‹ 工具箱</button>';

  addToolPage('filescan', back + '<div class="page-head"><h2>磁盘占用排查</h2><p class="hint" id="fsHead">扫一遍，先看是谁在吃硬盘</p>' +
    '<div class="head-actions"><select id="fsRoot"></select><button class="btn primary" id="btnFsScan">开始扫描</button></div></div>' +
    '<div class="ft-panel"><p class="hint">只读扫描，不删任何文件。大文件门槛 100 MB，重复文件按大小分组后逐字节复核（SHA-256）。</p>' +
    '<div class="hidden" id="fsProgress"><div class="ft-stage"><b id="fsStage">准备中</b><span class="muted" id="fsCount">0 个文件</span></div>' +
    '<div class="ft-track"><div class="ft-bar" id="fsBar"></div></div><div class="muted mono" id="fsCur"></div></div>' +
    '<div class="ft-figs hidden" id="fsStats">' + figCard('fsStatFiles', '扫描文件') + figCard('fsStatTotal', '总占用') +
    figCard('fsStatBig', '大文件') + figCard('fsStatDup', '重复可省') + '</div></div>' +
    panelHtml('文件夹占用排行', '按目录汇总到两级，50 MB 以上才进榜', '',
      '<div class="fs-drill hidden" id="fsDrillBar"><button class="btn ghost small" id="fsDrillBack">← 返回上级</button>' +
      '<span class="mono" id="fsDrillPath"></span></div><div id="fsRankList"><div class="muted">' +
      '还没扫描。扫完之后这里按占用从大到小列出文件夹，想腾空间就从上往下处理。</div></div>') +
    panelHtml('大文件', '100 MB 以上，按大小倒序', '', '<div id="fsBigList"><div class="muted">' +
      '还没扫描。点上面的「开始扫描」，扫完这里按大小倒序列出 100 MB 以上的大文件。</div></div>') +
    panelHtml('重复文件', '内容完全相同，每组留一份，其余可清进回收站', '<div class="head-actions"><span class="muted" id="fsDupSum">--</span>' +
      '<button class="btn primary" id="btnFsDupClean" disabled>清理选中</button></div>', '<div id="fsDupList"><div class="muted">' +
      '还没扫描。同一个扫描任务里会把内容完全相同的文件归成一组，每组只留一份就够。</div></div>'));

  const types = [['all', '全部类型'], ['folder', '文件夹'], ['image', '图片'], ['doc', '文档'], ['video', '视频'], ['audio', '音频'],
    ['archive', '压缩包'], ['other', '其他']];
  addToolPage('recover', back + '<div class="page-head"><h2>文件恢复</h2><p class="hint" id="rcHead">' +
    '读回收站里的记录，把误删的文件还原回原来的位置，不覆盖现有文件</p><div class="head-actions">' +
    '<button class="btn ghost" id="btnRcRefresh">重新扫描</button><button class="btn primary" id="btnRcRestore" disabled>还原选中</button></div></div>' +
    '<div class="rc-filters"><select id="rcType">' + types.map(([v, l]) => '<option value="' + v + '">' + l + '</option>').join('') +
    '</select><input id="rcSearch" type="search" placeholder="按文件名或原路径搜索"></div>' +
    '<div class="ft-figs">' + figCard('rcTotal', '回收站记录') + figCard('rcGood', '可还原') + figCard('rcBroken', '已损坏') + '</div>' +
    '<div class="ft-panel"><div id="rcList"><div class="muted">还没扫描。</div></div></div>');
})();


// ---- 磁盘占用排查 ----
const FS_NO_RANK = '没有超过 50 MB 的文件夹。';
const fscan = {
  timer: null,
  lastId: '',
  dups: [],
  badDrives: [],
  drillStack: [],
  mainRank: [],
  dupTicked: new Set(),
  dupRows: null,
};

function fsScanButton(busy, text) {
  const btn = $('#btnFsScan');
  btn.disabled = busy;
  btn.textContent = text;
}

async function loadFilescan() {
  const sel = $('#fsRoot');
  if (!sel.options.length) {
    try {
      const roots = await api('/api/filescan/roots');
      if (Array.isArray(roots)) {
        sel.innerHTML = roots.map((r) => '<option value="' + escapeHtml(r.key) + '">' + escapeHtml(r.label) + '</option>').join('');
      }
    } catch (e) { /* no choices: the scan takes the common folders */ }
  }
  if (!fscan.lastId) return;
  let rec;
  try { rec = await api('/api/filescan/progress?id=' + encodeURIComponent(fscan.lastId)); } catch (e) { return; }
  if (!rec || !rec.id) return;
  renderFilescan(rec);
  if (!rec.done) watchFilescan(fscan.lastId);
}

async function fsStart() {
  const root = $('#fsRoot').value || 'common';
  fsScanButton(true, '扫描中…');
  $('#fsProgress').classList.remove('hidden');
  $('#fsStats').classList.add('hidden');
  $('#fsStage').textContent = '准备中';
  $('#fsCount').textContent = '0 个文件';
  $('#fsBar').style.width = '0';
  for (const id of ['#fsRankList', '#fsBigList', '#fsDupList']) $(id).innerHTML = mutedDiv('扫描中…');
  try {
    const j = await amPost('/api/filescan/start', { root });
    if (!j || !j.id) throw new Error('没能启动扫描');
    fscan.lastId = j.id;
  } catch (e) {
    $('#fsBigList').innerHTML = errDiv((e && e.message) || '没能启动扫描');
    $('#fsDupList').innerHTML = mutedDiv('--');
    fsScanButton(false, '开始扫描');
    return;
  }
  watchFilescan(fscan.lastId);
}

function fsStopTimer() {
  if (fscan.timer) clearInterval(fscan.timer);
  fscan.timer = null;
}

function watchFilescan(id) {
  fsScanButton(true, '扫描中…');
  fsStopTimer();
  // A stand-in until the first reading decides whether an interval is needed at all.
  const first = {};
  fscan.timer = first;
  fsPoll(id, first).then((done) => {
    if (done || fscan.timer !== first) return;
    const h = setInterval(() => fsPoll(id, h), 900);
    fscan.timer = h;
  });
}

// One reading of the record; true once the scan is over. A newer follow or an earlier reading
// that saw the end has taken over when the timer is no longer ours.
async function fsPoll(id, timer) {
  let rec;
  try { rec = await api('/api/filescan/progress?id=' + encodeURIComponent(id)); } catch (e) { return false; }
  if (fscan.timer !== timer) return true;
  if (!rec || !rec.id) return false;
  renderFilescan(rec);
  if (!rec.done) return false;
  fsStopTimer();
  $('#fsProgress').classList.add('hidden');
  if (rec.error) {
    $('#fsBigList').innerHTML = errDiv(rec.error);
    $('#fsDupList').innerHTML = mutedDiv('--');
    fsScanButton(false, '开始扫描');
    return true;
  }
  fsScanButton(false, '重新扫描');
  $('#fsHead').textContent = '扫描完成 · ' + (rec.root || '') + ' · 耗时 ' + ((rec.elapsedMs || 0) / 1000).toFixed(1) + ' 秒';
  dialog('扫描完成', '<p>共扫描 <b>' + escapeHtml(rec.scanned || 0) + '</b> 个文件，总占用 <b>' + escapeHtml(fmtSize(rec.totalMB)) +
    '</b>；100 MB 以上的大文件 <b>' + escapeHtml(rec.bigCount || 0) + '</b> 个；重复文件可省 <b>' + escapeHtml(fmtSize(rec.dupWasteMB)) +
    '</b>。</p>' + hintP('这里只做排查，不会删任何文件。要腾空间的话，自己按路径处理，或者关掉程序后手动删。'));
  return true;
}

function renderFilescan(rec) {
  const bar = $('#fsBar');
  bar.style.width = '100%';
  bar.classList.toggle('fs-sweep', !rec.done);
  $('#fsStage').textContent = rec.stage || '扫描中';
  $('#fsCount').textContent = (rec.scanned || 0) + ' 个文件 · ' + fmtSize(rec.totalMB);
  $('#fsCur').textContent = rec.current || '';
  if (rec.scanned > 0 || rec.done) {
    $('#fsStats').classList.remove('hidden');
    $('#fsStatFiles').textContent = String(rec.scanned || 0);
    $('#fsStatTotal').textContent = fmtSize(rec.totalMB);
    $('#fsStatBig').textContent = (rec.bigCount || 0) + ' 个';
    $('#fsStatDup').textContent = fmtSize(rec.dupWasteMB);
  }
  if (!rec.done || rec.error) return;
  fscan.drillStack = [];
  fscan.mainRank = Array.isArray(rec.rank) ? rec.rank : [];
  $('#fsDrillBar').classList.add('hidden');
  fsShowRank(fscan.mainRank, FS_NO_RANK);
  const big = Array.isArray(rec.big) ? rec.big : [];
  $('#fsBigList').innerHTML = big.length ? big.map((b) => {
    const p = escapeHtml(b.path);
    return '<div class="fs-row"><span class="fs-path mono" title="' + p + '">' + p + '</span><span class="fs-size">' +
      escapeHtml(fmtSize(b.sizeMB)) + '</span><span class="muted">' + escapeHtml(b.modTime) + '</span>' + fsRevealBtn(b.path) + '</div>';
  }).join('') : mutedDiv('没有 100 MB 以上的大文件。');
  bindFsRowButtons($('#fsBigList'));
  fscan.dups = Array.isArray(rec.dups) ? rec.dups : [];
  fsRenderDups(true);
}

const fsRevealBtn = (path) => '<button class="btn ghost small" data-fs-act="reveal" data-path="' + escapeHtml(path) + '">定位</button>';

function fsShowRank(rows, empty) {
  const box = $('#fsRankList');
  box.innerHTML = rows.length ? fsRankRowsHtml(rows) : mutedDiv(empty);
  bindFsRowButtons(box);
}

function fsRankRowsHtml(rows) {
  return rows.map((r, i) => {
    const p = escapeHtml(r.path);
    return '<div class="fs-row"><span class="fs-pos">' + (i + 1) + '</span><span class="fs-path mono" title="' + p + '">' + p +
      '</span><span class="muted">' + escapeHtml((r.files || 0) + ' 个文件') + '</span><span class="fs-size">' + escapeHtml(fmtSize(r.sizeMB)) +
      '</span><button class="btn ghost small" data-fs-act="drill" data-path="' + p + '">下钻</button>' + fsRevealBtn(r.path) + '</div>';
  }).join('');
}

function bindFsRowButtons(box) {
  for (const b of box.querySelectorAll('button[data-fs-act]')) {
    b.addEventListener('click', () => {
      if (b.dataset.fsAct === 'drill') fsDrillInto(b.dataset.path, true);
      else fsReveal(b.dataset.path);
    });
  }
}

async function fsReveal(path) {
  let j;
  try {
    j = await postJSON('/api/filescan/reveal', { path });
  } catch (e) {
    return;
  }
  if (j && j.error) dialog('打不开', '<p>' + escapeHtml(j.error) + '</p>');
}

async function fsDrillInto(path, push) {
  const box = $('#fsRankList');
  box.innerHTML = mutedDiv('正在扫描这一层…');
  let r, j;
  try {
    r = await fetch('/api/filescan/dir-rank?path=' + encodeURIComponent(path));
    j = await r.json();
  } catch (e) {
    box.innerHTML = errDiv('扫描失败：' + ((e && e.message) || ''));
    return;
  }
  if (!r.ok) {
    box.innerHTML = errDiv((j && j.error) || '扫描失败');
    return;
  }
  if (push) fscan.drillStack.push(path);
  $('#fsDrillBar').classList.toggle('hidden', !fscan.drillStack.length);
  $('#fsDrillPath').textContent = path;
  fsShowRank(Array.isArray(j.rows) ? j.rows : [], '这个目录下没有 1 MB 以上的子项。');
}

function fsDrillBack() {
  fscan.drillStack.pop();
  if (!fscan.drillStack.length) {
    $('#fsDrillBar').classList.add('hidden');
    fsShowRank(fscan.mainRank, FS_NO_RANK);
    return;
  }
  fsDrillInto(fscan.drillStack[fscan.drillStack.length - 1], false);
}

// The groups are many: only those in view are in the page, so which copies are ticked is kept here,
// as "group index\npath".
const fsTick = (gi, path) => gi + '\n' + path;

function fsDupGroupHtml(g, gi) {
  const files = Array.isArray(g.files) ? g.files : [];
  const keep = files.includes(g.keep) ? g.keep : files[0];
  return '<div class="fs-group"><div class="fs-ghead"><b>' + escapeHtml(g.count) + ' 份相同</b><span class="muted">每份 ' +
    escapeHtml(fmtSize(g.sizeMB)) + ' · 可省 ' + escapeHtml(fmtSize(g.wasteMB)) + '</span></div>' + files.map((f, fi) => {
    const p = escapeHtml(f);
    const mark = f === keep ? '<span class="badge">保留</span>' : '<input type="checkbox"' +
      (fscan.dupTicked.has(fsTick(gi, f)) ? ' checked' : '') + ' data-g="' + gi + '" data-path="' + p + '" data-mb="' + escapeHtml(g.sizeMB) + '">';
    return '<label class="fs-row">' + mark + '<span class="fs-path mono" title="' + p + '">' + p + '</span><span class="muted">' +
      escapeHtml((g.modTimes || [])[fi]) + '</span>' + fsRevealBtn(f) + '</label>';
  }).join('') + '</div>';
}

function fsDupList() {
  if (fscan.dupRows) return fscan.dupRows;
  const box = $('#fsDupList');
  fscan.dupRows = new BigList(box, { key: bigKey, row: fsDupGroupHtml, rowHeight: 110 });
  box.addEventListener('change', (e) => {
    const c = e.target.closest('input[data-g]');
    if (!c) return;
    const k = fsTick(c.dataset.g, c.dataset.path);
    if (c.checked) fscan.dupTicked.add(k); else fscan.dupTicked.delete(k);
    updateFsDupSum();
  });
  box.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-fs-act]');
    if (b) fsReveal(b.dataset.path);
  });
  return fscan.dupRows;
}

// Lists fscan.dups; the copies start checked after a scan and unchecked after a clean.
function fsRenderDups(checked) {
  fscan.dupTicked = new Set();
  if (checked) {
    fscan.dups.forEach((g, gi) => {
      const files = Array.isArray(g.files) ? g.files : [];
      const keep = files.includes(g.keep) ? g.keep : files[0];
      for (const f of files) if (f !== keep) fscan.dupTicked.add(fsTick(gi, f));
    });
  }
  fsDupList().set(fscan.dups, mutedDiv(checked ? '没有发现内容完全相同的文件（1 MB 以上才会比对）。' : '重复文件都清完了。'));
  updateFsDupSum();
  probeFsRecycle();
}

// The ticked copies, as {g, path, mb}; none while the list shows a message instead of its groups.
const fsChecked = () => (!fscan.dupRows || !fscan.dupRows.attached() ? [] : [...fscan.dupTicked]).map((k) => {
  const [g, path] = k.split('\n');
  return { g: Number(g), path, mb: Number((fscan.dups[Number(g)] || {}).sizeMB) || 0 };
});
const fsDrivesWarn = (drives) => '⚠ ' + drives.join('、');

function updateFsDupSum() {
  const prefix = fscan.badDrives.length ? fsDrivesWarn(fscan.badDrives) + ' 盘回收站已关，删即永久 · ' : '';
  const chosen = fsChecked();
  const mb = chosen.reduce((a, c) => a + c.mb, 0);
  $('#fsDupSum').textContent = prefix + (chosen.length ? '已选 ' + chosen.length + ' 个副本 · 可省 ' + fmtSize(mb) : '没有勾选要清的副本');
  $('#btnFsDupClean').disabled = !chosen.length;
}

// The drives among paths whose bin is off; none when the question fails.
async function fsDrivesOff(paths) {
  if (!paths.length) return [];
  try {
    const j = await amPost('/api/filescan/recycle-status', { paths });
    return Array.isArray(j) ? j.filter((d) => d && d.enabled === false).map((d) => String(d.drive)) : [];
  } catch (e) {
    return [];
  }
}

async function probeFsRecycle() {
  fscan.badDrives = await fsDrivesOff(fscan.dups.flatMap((g) => (Array.isArray(g.files) ? g.files : [])));
  updateFsDupSum();
}

async function fsDupClean() {
  const byGroup = new Map();
  for (const c of fsChecked()) {
    if (!byGroup.has(c.g)) byGroup.set(c.g, []);
    byGroup.get(c.g).push(c.path);
  }
  if (!byGroup.size) return;
  const groups = [...byGroup].map(([gi, paths]) => ({ g: fscan.dups[gi], paths }));
  const all = groups.flatMap((x) => x.paths);
  const mb = groups.reduce((a, x) => a + x.paths.length * (Number(x.g.sizeMB) || 0), 0);
  const off = await fsDrivesOff(all);
  const permanent = off.length > 0;
  const check = hintP('清理前会再逐个核对内容指纹，内容对不上或被占用的会跳过并在结果里列出来。');
  const run = () => { hideDialog(); fsDupSend(groups, permanent); };
  if (permanent) {
    dialogConfirm('永久删除重复副本', '<p class="err">' + escapeHtml(fsDrivesWarn(off) + ' 盘的回收站被系统关掉了') + '</p><p>拉到这里的 <b>' +
      all.length + '</b> 个副本会被<b>永久删除</b>，删完找不回来。预计释放 <b>' + escapeHtml(fmtSize(mb)) + '</b>。</p>' + check +
      hintP('想删完还能还原，先去「回收站属性」把该盘的「不将文件移到回收站」取消勾选。'), '永久删除', run);
  } else {
    dialogConfirm('清理重复副本', '<p>将把 <b>' + all.length + '</b> 个副本清进回收站，预计释放 <b>' + escapeHtml(fmtSize(mb)) + '</b>。</p>' +
      hintP('每组都会保留一份，删的是多余的副本；走回收站不永久删，误删还能捞回来。') + check, '清进回收站', run);
  }
}

// One request per group, in turn; a refused group is one failure line.
async function fsDupSend(groups, permanent) {
  const btn = $('#btnFsDupClean');
  btn.disabled = true;
  const removed = [];
  const failed = [];
  let freed = 0;
  for (const { g, paths } of groups) {
    try {
      const j = await amPost('/api/filescan/dup-remove', { hash: g.hash, paths, allowPermanent: permanent });
      removed.push(...(Array.isArray(j.removed) ? j.removed : []));
      failed.push(...(Array.isArray(j.failed) ? j.failed : []));
      freed += Number(j.freedMB) || 0;
    } catch (e) {
      failed.push({ path: g.count + ' 份相同那一组', err: (e && e.message) || '清理失败' });
    }
  }
  const verb = permanent ? '永久删除' : '清进回收站';
  let body = removed.length ? '<p>已' + verb + ' <b>' + removed.length + '</b> 项，释放 <b>' + escapeHtml(fmtSize(freed)) + '</b>。</p>' :
    '<p>一项都没删成，看看下面的原因。</p>';
  if (!permanent) body += hintP('回收站里还能还原；确认不需要了再去清空回收站。');
  if (failed.length) {
    body += '<p>跳过 ' + failed.length + ' 项：</p><div class="fs-fails">' + failed.map((f) =>
      '<div class="fs-fail">' + escapeHtml((f && f.path) + ' — ' + (f && f.err)) + '</div>').join('') + '</div>';
  }
  dialog(permanent ? '永久删除完成' : '清理完成', body);
  if (removed.length) reloadFsAfterClean(removed);
  else updateFsDupSum();
}

function reloadFsAfterClean(removedPaths) {
  const gone = new Set(removedPaths.map((p) => String(p).toLowerCase()));
  fscan.dups = fscan.dups.map((g) => {
    const files = [];
    const modTimes = [];
    (g.files || []).forEach((f, i) => {
      if (!gone.has(String(f).toLowerCase())) { files.push(f); modTimes.push((g.modTimes || [])[i]); }
    });
    return { ...g, files, modTimes, count: files.length, wasteMB: (Number(g.sizeMB) || 0) * (files.length - 1), keep: files[0] };
  }).filter((g) => g.files.length >= 2);
  fsRenderDups(false);
}

// ---- 文件恢复 ----
const RC_EXTS = {
  image: 'jpg jpeg png gif bmp webp svg ico heic tiff tif raw',
  doc: 'doc docx xls xlsx ppt pptx pdf txt md csv rtf wps et dps',
  video: 'mp4 avi mov mkv wmv flv rmvb m4v webm f4v',
  audio: 'mp3 wav flac aac ogg wma m4a ape mp2',
  archive: 'zip rar 7z tar gz bz2 xz iso',
};
const RC_CAT_OF = new Map(Object.entries(RC_EXTS).flatMap(([cat, exts]) => exts.split(' ').map((e) => [e, cat])));
const recover = {
  items: [],
  bound: false,
};

function rcCategory(item) {
  if (item.isDir) return 'folder';
  const name = String(item.name || '');
  const dot = name.lastIndexOf('.');
  return (dot >= 0 && RC_CAT_OF.get(name.slice(dot + 1).toLowerCase())) || 'other';
}

function loadRecover() {
  if (!recover.bound) {
    recover.bound = true;
    $('#btnRcRefresh').addEventListener('click', rcScan);
    $('#btnRcRestore').addEventListener('click', () => rcRestore(rcChecked()));
    $('#rcType').addEventListener('change', rcRender);
    $('#rcSearch').addEventListener('input', rcRender);
    $('#rcList').addEventListener('change', (e) => { if (e.target.matches('input[data-id]')) rcUpdateBtn(); });
    $('#rcList').addEventListener('click', (e) => {
      const b = e.target.closest('button[data-id]');
      if (b && !b.disabled) rcRestore([b.dataset.id]);
    });
  }
  return rcScan();
}

async function rcScan() {
  $('#rcList').innerHTML = mutedDiv('正在读回收站…');
  try {
    const j = await api('/api/recover/list');
    if (!Array.isArray(j)) throw new Error((j && j.error) || '接口没返回列表');
    recover.items = j;
  } catch (e) {
    $('#rcList').innerHTML = errDiv('读不出来：' + ((e && e.message) || ''));
    return;
  }
  rcRender();
}

function rcRender() {
  const broken = recover.items.filter((it) => it.broken).length;
  $('#rcTotal').textContent = String(recover.items.length);
  $('#rcGood').textContent = String(recover.items.length - broken);
  $('#rcBroken').textContent = String(broken);
  const type = $('#rcType').value;
  const q = $('#rcSearch').value.trim().toLowerCase();
  const view = recover.items.filter((it) => (type === 'all' || rcCategory(it) === type) &&
    (!q || String(it.name || '').toLowerCase().includes(q) || String(it.origPath || '').toLowerCase().includes(q)));
  $('#rcList').innerHTML = view.length ? view.map((it) => {
    const id = escapeHtml(it.id);
    const off = it.broken ? ' disabled' : '';
    const badge = it.broken ? '已损坏' : it.isDir ? '文件夹' : '';
    const p = escapeHtml(it.origPath);
    return '<label class="rc-row' + (it.broken ? ' rc-broken' : '') + '"><input type="checkbox" data-id="' + id + '"' + off + '>' +
      '<span class="rc-icon">' + icon(it.isDir ? 'folder' : 'file') + '</span><span class="rc-main"><b>' + escapeHtml(it.name) + '</b>' +
      (badge ? '<span class="badge">' + badge + '</span>' : '') + '<span class="muted mono" title="' + p + '">' + p + '</span></span>' +
      '<span class="muted">' + escapeHtml(it.deletedAt) + '</span><span class="muted">' + escapeHtml(it.drive) + '</span><span class="fs-size">' +
      escapeHtml(fmtSize(it.sizeMB)) + '</span><button class="btn ghost small" data-id="' + id + '"' + off + '>还原</button></label>';
  }).join('') : mutedDiv('没有符合条件的记录。');
  rcUpdateBtn();
}

const rcChecked = () => [...document.querySelectorAll('#rcList input[data-id]:checked')].map((c) => c.dataset.id);

function rcUpdateBtn() {
  const n = rcChecked().length;
  const btn = $('#btnRcRestore');
  btn.disabled = !n;
  btn.textContent = n ? '还原选中（' + n + '）' : '还原选中';
}

function rcRestore(ids) {
  if (!ids.length) return;
  const text = ids.length === 1 ? '把这个文件还原到原来的位置；原位置已有同名文件不会覆盖。' :
    '把选中的 ' + ids.length + ' 个文件/文件夹还原到原来的位置；原位置已有同名的不会覆盖。';
  dialogConfirm('确认还原', '<p>' + escapeHtml(text) + '</p>', '开始还原', async () => {
    hideDialog();
    let j;
    try {
      j = await amPost('/api/recover/restore', { ids });
    } catch (e) {
      dialog('还原失败', '<p>' + escapeHtml((e && e.message) || '') + '</p>');
      return;
    }
    const ok = Array.isArray(j.restored) ? j.restored : [];
    const bad = Array.isArray(j.failed) ? j.failed : [];
    dialog('还原结果', '<p>成功 ' + ok.length + ' 个，失败 ' + bad.length + ' 个。</p>' +
      ok.map((p) => '<div class="rc-line">' + escapeHtml('✓ ' + p) + '</div>').join('') +
      bad.map((f) => '<div class="rc-line err">' + escapeHtml('✗ ' + f.path + ' — ' + f.err) + '</div>').join(''));
    rcScan();
  });
}

$('#btnFsScan').addEventListener('click', fsStart);
$('#btnFsDupClean').addEventListener('click', fsDupClean);
$('#fsDrillBack').addEventListener('click', fsDrillBack);

registerPage('filescan', loadFilescan);
registerPage('recover', loadRecover);
