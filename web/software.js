// The software page: the switch between the store and the installed programs, the installed list
// with its detail, uninstall and leftover dialogs, the background upgrade check with its red dots,
// the row's update button.
// Every server value enters the page escaped or as text: ids carry "|" and any registry character,
// so rows are found by data-id through one delegated listener and compared as strings.

import { $, amPost, api, escapeHtml, fmtSize, nameHue, runLogged, storedItems, textP } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { activeTab, registerPage } from './tabs.js';
import { bigDebounce, bigKey, BigList } from './biglist.js';

export const swPage = {
  items: [],
  query: '',
  filter: 'all',
  leftovers: [],
  leftoverDamage: '',
  list: null,  // the windowed rows of the table
  reading: null,  // the read of /api/software in flight
  facts: new WeakMap(),  // app -> {u, sys, hay}, built once per list and upgrade check
  factsOf: [null, null],
  upgrades: [],
  upgLoadedAt: 0,
  upgChecking: false,
  upgRunning: false,
  upg: null,
  upgIndex: null,
};
const swNoIcon = new Set();  // ids whose icon failed: their rows are drawn again without asking

// The store view (store.js) builds inside this page and imports it; it hands its loader over here
// rather than being imported back.
let loadStoreView = null;
export function setStoreLoader(fn) { loadStoreView = fn; }

const SW_UPG_TTL = 15 * 60 * 1000;
const swUpgFailed = {};  // package id -> error, while the red "重试" shows

const UPG_CARE_KEYS = ['dotnet', '.net', 'desktopruntime', 'aspnetcore', 'vcredist', 'visual c++', 'directx', 'nodejs',
  'node.js', 'python', 'golang', 'temurin', 'openjdk', 'jdk', 'jre', 'java', 'php', 'ruby', 'perl', 'mingw', 'msys',
  'cygwin', 'corretto', 'zulu', 'rustup', 'visualstudio', 'microsoft.edge', 'powershell', 'windows sdk', 'wdk',
  'microsoft.windows'];
const SW_UPG_QUALIFIERS = ['lts', 'current', 'beta', 'stable', 'canary', 'preview', 'insiders', 'release'];

const SYSTEMISH_NAMES = ['microsoft visual c++', 'visual c++ 20', '.net framework', 'microsoft .net', 'windows sdk',
  'directx', 'vc_redist', 'windows driver package', 'realtek', 'intel(r)', 'nvidia', 'amd chipset', 'windows 更新',
  'update for', 'windows app runtime', 'microsoft edge', 'microsoft store', 'windows defender', 'windows 组件',
  'windows feature'];
const SW_FILTER_NAMES = { all: '全部', updates: '可更新', user: '当前用户', system: '系统组件' };

function isSystemish(app) {
  const n = String((app && app.name) || '').toLowerCase();
  if (SYSTEMISH_NAMES.some((k) => n.includes(k))) return true;
  const p = String((app && app.publisher) || '').toLowerCase();
  return p.includes('microsoft') && (n.includes('runtime') || n.includes('redistributable'));
}

function swScopeText(scope) {
  if (!scope) return '--';
  return { HKLM64: '系统级 · 64 位', HKLM32: '系统级 · 32 位', HKCU: '当前用户' }[scope] || scope;
}

function swFindApp(id) { return swPage.items.find((a) => a.id === id) || null; }

// What the filters and rows ask of each app, worked out once per list and upgrade check rather than
// once per row and keystroke.
function swFact(a) {
  if (swPage.factsOf[0] !== swPage.items || swPage.factsOf[1] !== swPage.upgrades) {
    swPage.facts = new WeakMap();
    swPage.factsOf = [swPage.items, swPage.upgrades];
    swPage.upgIndex = null;
  }
  let f = swPage.facts.get(a);
  if (!f) {
    f = { u: swUpgradeFor(a), sys: isSystemish(a),
      hay: String(a.name || '').toLowerCase() + '\n' + String(a.publisher || '').toLowerCase() };
    swPage.facts.set(a, f);
  }
  return f;
}

// The coloured initial with the program's icon over it; a failed image is dropped so the letter stays.
function swLogo(app, px) {
  const name = String(app.name || '').trim();
  const h = nameHue(name);
  const letter = name ? Array.from(name)[0].toUpperCase() : '?';
  return '<span class="sw-logo" style="width:' + px + 'px;height:' + px + 'px;background:hsl(' + h + ' 72% 94%);color:hsl(' +
    h + ' 58% 40%)">' + escapeHtml(letter) + (swNoIcon.has(app.id) ? '' : '<img loading="lazy" alt="" src="' +
    escapeHtml('/api/software/icon?id=' + encodeURIComponent(app.id || '')) + '">') + '</span>';
}

export function buildSoftwarePage() {
  const host = $('#page-software');
  if (!host || $('#appsSeg')) return;
  host.dataset.empty = '0';
  host.innerHTML =
    '<div class="page-head"><h2>软件商店</h2><p class="hint">常用软件一键装，已装软件看版本、占用和更新</p></div>' +
    '<div class="seg" id="appsSeg" role="tablist">' +
    '<button class="seg-btn active" data-view="store">软件商店</button>' +
    '<button class="seg-btn" data-view="installed">已装软件<i class="sw-dot hidden" id="swSegDot"></i></button></div>' +
    '<div class="apps-view" id="av-store"></div>' +
    '<div class="apps-view hidden" id="av-installed"><section class="sw-panel">' +
    '<div class="sw-head"><div><h3>已安装软件</h3><p class="hint" id="swSummary">加载中…</p></div>' +
    '<div class="head-actions"><input class="sw-search" id="swSearch" placeholder="搜软件名、发布方">' +
    '<button class="btn ghost" id="btnSwLeftover">扫残留</button><button class="btn" id="btnSwRefresh">刷新</button></div></div>' +
    '<div class="sw-chips" id="swFilters" role="tablist" aria-label="已装软件筛选">' +
    Object.keys(SW_FILTER_NAMES).map((k) => '<button class="chip' + (k === 'updates' ? ' sw-chip-upd' : '') +
      '" role="tab" data-filter="' + k + '">' + SW_FILTER_NAMES[k] + (k === 'updates' ? '<i class="sw-cdot"></i>' : '') +
      ' <span class="sw-count">--</span></button>').join('') + '</div>' +
    '<table class="sw-table" id="swTable"><thead><tr><th>软件</th><th>版本</th><th class="num">占用</th><th>来源</th>' +
    '<th>安装日期</th><th>操作</th></tr></thead><tbody></tbody></table>' +
    '<p class="hint">卸载调的是软件自己的卸载程序，和你在「设置 → 应用」里点卸载是同一回事，不会去删安装目录。</p>' +
    '<p class="hint">系统运行库、驱动和系统组件在本页只展示不建议动。</p></section></div>';

  $('#appsSeg').addEventListener('click', (e) => {
    const b = e.target.closest('[data-view]');
    if (b) showAppsView(b.dataset.view);
  });
  const typed = bigDebounce(renderSoftware, 150);
  $('#swSearch').addEventListener('input', (e) => { swPage.query = e.target.value; typed(); });
  $('#swFilters').addEventListener('click', (e) => {
    const c = e.target.closest('[data-filter]');
    if (!c || c.dataset.filter === swPage.filter) return;
    swPage.filter = c.dataset.filter;
    renderSoftware();
  });
  $('#btnSwRefresh').addEventListener('click', () => loadSoftware());
  $('#btnSwLeftover').addEventListener('click', scanLeftovers);
  const body = $('#swTable tbody');
  // Each row carries an icon: a filter that left a few hundred rows drawn whole cost a chip's click
  // far more than the rows in view do.
  swPage.list = new BigList(body, { cols: 6, rowHeight: 57, whole: 40, key: (a) => a.id, row: swRow });
  body.addEventListener('error', (e) => {
    if (e.target.tagName !== 'IMG') return;
    const row = e.target.closest('tr[data-id]');
    if (row) swNoIcon.add(row.dataset.id);
    e.target.remove();
  }, true);
  body.addEventListener('click', (e) => {
    const row = e.target.closest('tr[data-id]');
    if (!row) return;
    const app = swFindApp(row.dataset.id);
    if (!app) return;
    const up = e.target.closest('[data-upg]');
    if (up) { if (!up.disabled) startUpgrade(up.dataset.upg, app.name); return; }
    if (e.target.closest('[data-un]')) { confirmUninstall(app); return; }
    openSwDetail(app);
  });
  applySwUpdateBadges();
}

export function showAppsView(view) {
  buildSoftwarePage();
  document.querySelectorAll('#appsSeg [data-view]').forEach((b) => b.classList.toggle('active', b.dataset.view === view));
  document.querySelectorAll('#page-software .apps-view').forEach((v) => v.classList.add('hidden'));
  const el = document.getElementById('av-' + view);
  if (el) el.classList.remove('hidden');
  if (view === 'installed') runLogged(showSoftware);
  else runLogged(loadStoreView);
}

function swInstalledShown() {
  const el = $('#av-installed');
  return activeTab() === 'apps' && !!el && !el.classList.contains('hidden');
}

function swHintRow(text) { return '<tr><td colspan="6" class="muted">' + escapeHtml(text) + '</td></tr>'; }

// A fresh read of the installed programs (刷新, and after an install or uninstall).
export function loadSoftware() {
  buildSoftwarePage();
  if (!swPage.items.length) swPage.list.set([], swHintRow('读取中…'));
  const read = api('/api/software');
  swPage.reading = read;
  const done = () => { if (swPage.reading === read) swPage.reading = null; };
  return read.then((r) => {
    done();
    swPage.items = Array.isArray(r) ? r : [];
    renderSoftware();
  }, (e) => {
    done();
    swPage.list.set([], swHintRow('读取失败：' + ((e && e.message) || e)));
  });
}

// Opening the tab or the view: a read still in flight (the tab's, a moment before the view's click)
// is the one the list draws from, so the view waits for one reply rather than a second one queued
// behind it.
function showSoftware() {
  return swPage.reading ? swPage.reading.then(() => {}, () => {}) : loadSoftware();
}

function swUpgradeButton(u) {
  let title = '从 ' + u.current + ' 升到 ' + u.available;
  if (upgCareful(u)) title += '；运行时组件，升级前确认依赖';
  let text = '更新', cls = 'btn primary sw-upgbtn', dis = swPage.upgRunning;
  if (swPage.upg && swPage.upg.id === u.id) { text = swPage.upg.label; title = swPage.upg.message || title; dis = true; }
  else if (swUpgFailed[u.id] !== undefined) { text = '重试'; title = swUpgFailed[u.id]; cls += ' error'; }
  return '<button class="' + cls + '" data-upg="' + escapeHtml(u.id) + '" title="' + escapeHtml(title) + '"' +
    (dis ? ' disabled' : '') + '>' + escapeHtml(text) + '</button>';
}

function renderSoftware() {
  buildSoftwarePage();
  const inFilter = {
    all: () => true, updates: (a) => !!swFact(a).u, user: (a) => a.scope === 'HKCU', system: (a) => swFact(a).sys,
  };
  const counts = {};
  for (const k of Object.keys(inFilter)) counts[k] = swPage.items.filter(inFilter[k]).length;
  document.querySelectorAll('#swFilters [data-filter]').forEach((c) => {
    const k = c.dataset.filter;
    c.querySelector('.sw-count').textContent = String(counts[k]);
    c.classList.toggle('active', k === swPage.filter);
    c.setAttribute('aria-selected', k === swPage.filter ? 'true' : 'false');
    if (k === 'updates') c.classList.toggle('has-upd', counts.updates > 0);
  });

  const q = swPage.query.trim().toLowerCase();
  const ofFilter = swPage.items.filter(inFilter[swPage.filter] || inFilter.all);
  const shown = q ? ofFilter.filter((a) => swFact(a).hay.includes(q)) : ofFilter;
  const total = shown.reduce((s, a) => s + (Number(a.sizeMB) || 0), 0);
  const sizeNote = total > 0 ? '，合计 ' + fmtSize(total) : '';
  const orderNote = total > 0 ? '（按占用从大到小）' : '';
  const upgNote = counts.updates > 0 && swPage.filter !== 'updates' ? ' · ' + counts.updates + ' 个有新版本' : '';
  const fname = SW_FILTER_NAMES[swPage.filter];
  let summary;
  if (q && swPage.filter === 'all') summary = '匹配 ' + shown.length + ' 个（共 ' + swPage.items.length + ' 个' + sizeNote + upgNote + '）';
  else if (q) summary = fname + '里匹配 ' + shown.length + ' 个（本类共 ' + ofFilter.length + ' 个' + sizeNote + upgNote + '）';
  else if (swPage.filter === 'all') summary = '共 ' + swPage.items.length + ' 个软件' + sizeNote + orderNote + upgNote;
  else if (swPage.filter === 'updates') summary = '可更新 ' + shown.length + ' 个，点「更新」直接静默升级';
  else summary = fname + ' ' + shown.length + ' 个' + sizeNote + orderNote + upgNote;
  $('#swSummary').textContent = summary;

  swPage.list.set(shown, swHintRow(q ? '没有匹配的软件' : { updates: '当前没有可更新的软件', user: '没有当前用户安装的软件',
    system: '没有系统组件' }[swPage.filter] || '没读到软件列表'));
}

function swRow(a) {
  const f = swFact(a);
  const ops = (f.u ? swUpgradeButton(f.u) : '') +
    (f.sys ? '<span class="hint small">系统组件</span>' : '<button class="btn ghost small" data-un>卸载</button>');
  return '<tr data-id="' + escapeHtml(a.id) + '"><td><div class="sw-app">' + swLogo(a, 32) +
    '<div><b class="sw-name">' + escapeHtml(a.name) + '</b><div class="hint small">' + escapeHtml(a.publisher || '未知发布方') +
    '</div></div></div></td><td>' + escapeHtml(a.version || '--') + '</td><td class="num">' +
    escapeHtml(Number(a.sizeMB) ? fmtSize(a.sizeMB) : '--') + '</td><td>' + escapeHtml(swScopeText(a.scope)) + '</td><td>' +
    escapeHtml(a.installDate || '--') + '</td><td class="sw-ops">' + ops + '</td></tr>';
}

// ---- uninstall ----
function confirmUninstall(app) {
  dialogConfirm('卸载 ' + app.name, '<p>会调用它自己的卸载程序，剩下的步骤在你点出来的窗口里完成。</p><p class="hint">版本 ' +
    escapeHtml(app.version || '--') + ' · 占 ' + escapeHtml(fmtSize(app.sizeMB)) +
    '。卸载过程中不要强行关掉它的窗口，否则可能卸载不干净。</p>', '启动卸载', async () => {
    hideDialog();
    try {
      const r = await amPost('/api/software/uninstall', { id: app.id });
      dialog('已启动卸载程序', '<p>' + escapeHtml(r && r.message) + '</p>');
      loadSoftware();
    } catch (e) {
      dialog('卸载失败', '<p>' + escapeHtml((e && e.message) || e) + '</p>');
    }
  });
}

// ---- detail ----
async function openSwDetail(app) {
  let mainExe = '', installDir = '';
  try {
    const d = await api('/api/software/detail?id=' + encodeURIComponent(app.id));
    if (d && !d.error) { mainExe = d.mainExe || ''; installDir = d.installDir || ''; }
  } catch (e) { /* both stay empty */ }
  const cell = (k, v) => '<dt>' + k + '</dt><dd>' + escapeHtml(v) + '</dd>';
  dialog('软件详情', '<div class="sw-detail"><div class="sw-app">' + swLogo(app, 52) + '<div><b>' + escapeHtml(app.name) +
    '</b><div class="hint">' + escapeHtml((app.publisher || '未知发布方') + (app.version ? ' · v' + app.version : '')) +
    '</div></div></div><dl class="sw-grid">' + cell('安装位置', installDir || '注册表没登记') +
    cell('主程序', mainExe || '没找到可执行文件') + cell('占用', fmtSize(app.sizeMB)) + cell('安装日期', app.installDate || '--') +
    cell('注册表来源', swScopeText(app.scope)) + '</dl><div class="sw-detail-btns">' +
    '<button class="btn" data-open="folder">打开文件夹</button><button class="btn" data-open="run"' + (mainExe ? '' : ' disabled') +
    '>启动程序</button></div><p class="hint">这里只做展示和打开，不动文件、不改注册表。要卸载走它自己的卸载程序。</p></div>');
  const box = $('#dlgBody .sw-detail');
  const img = box.querySelector('img');
  if (img) img.addEventListener('error', (e) => e.target.remove());
  box.addEventListener('click', async (e) => {
    const b = e.target.closest('[data-open]');
    if (!b || b.disabled) return;
    try {
      await amPost('/api/software/open', { id: app.id, target: b.dataset.open });
      hideDialog();
    } catch (err) {
      dialog('打不开', '<p>' + escapeHtml((err && err.message) || err) + '</p>');
    }
  });
}

// ---- leftovers ----
function leftoverWhat(l) {
  const parts = [];
  if (l.ghost) parts.push('清单里还留着一条空壳条目（点卸载也调不出东西）');
  if (l.keyExists) parts.push('注册表登记键还在');
  if (l.dirExists) parts.push('目录还在' + (l.files > 0 ? ' · ' + fmtSize(l.sizeMB) + ' · ' + l.files + ' 个文件' : ''));
  return parts.length ? parts.join(' · ') : '—';
}

async function scanLeftovers() {
  const btn = $('#btnSwLeftover');
  btn.disabled = true;
  btn.textContent = '扫描中…';
  let r;
  try {
    r = await api('/api/software/leftovers');
  } catch (e) {
    swPage.leftovers = [];
    btn.disabled = false;
    btn.textContent = '扫残留';
    dialog('扫不了', '<p>' + escapeHtml((e && e.message) || e) + '</p>');
    return;
  }
  btn.disabled = false;
  btn.textContent = '扫残留';
  swPage.leftovers = storedItems(r);
  swPage.leftoverDamage = (r && r.damaged) || '';
  showLeftovers();
}

function showLeftovers() {
  const damaged = swPage.leftoverDamage ? textP(swPage.leftoverDamage, 'damaged-note') : '';
  if (!swPage.leftovers.length) {
    dialog('没有卸载残留', damaged + '<p>扫过了：之前从本页卸载过的软件，都没在本机留下目录或注册表键。</p><p class="hint">' +
      '规矩是「卸载前记下它装在哪、对应哪个注册表键，卸载后再回去看一眼还剩什么」，只认这一种情况，不去全局乱猜目录，' +
      '所以不会误伤别人的文件夹。以后从这里卸载软件会自动记一笔。</p>');
    return;
  }
  const sum = swPage.leftovers.reduce((s, l) => s + (Number(l.sizeMB) || 0), 0);
  const row = (l, i) => '<div class="sw-lo" data-lo="' + i + '"><b>' + escapeHtml(l.name) + '</b>' +
    (l.dirExists ? '<div class="mono">' + escapeHtml(l.location) + '</div>' : '') +
    (l.keyExists ? '<div class="mono">' + escapeHtml(l.registry) + '</div>' : '') +
    '<div class="hint">' + escapeHtml(leftoverWhat(l)) + '</div><div class="sw-lo-btns">' +
    '<button class="btn ghost small" data-keep>先留着</button><button class="btn small" data-clean>清理残留</button></div></div>';
  dialog('卸载残留', damaged + '<p>共 ' + swPage.leftovers.length + ' 处' + (sum > 0 ? '，目录合计 <b>' + escapeHtml(fmtSize(sum)) + '</b>' : '') +
    '。都是「软件清单里已经没了、目录或注册表键却还在」的地方。</p><div class="sw-lo-list" style="max-height:380px;overflow:auto">' +
    '</div><p class="hint">清理只动上面列出的那个目录和那个注册表键，删之前会再确认一次；盘根、Program Files 这类关键位置代码里直接拒绝。' +
    '注册表键删之前会先导出一份 .reg 备份。</p>');
  new BigList($('#dlgBody .sw-lo-list'), { key: bigKey, row, rowHeight: 110 }).set(swPage.leftovers.slice());
  $('#dlgBody .sw-lo-list').addEventListener('click', (e) => {
    const row = e.target.closest('[data-lo]');
    const l = row && swPage.leftovers[Number(row.dataset.lo)];
    if (!l) return;
    if (e.target.closest('[data-keep]')) removeLeftover(l, true);
    else if (e.target.closest('[data-clean]')) confirmCleanLeftover(l);
  });
}

function confirmCleanLeftover(l) {
  dialogConfirm('清理残留', '<p>要把这些整个清掉：</p>' +
    (l.dirExists ? '<div class="mono">' + escapeHtml(l.location) + '</div>' : '') +
    (l.keyExists ? '<div class="mono">' + escapeHtml(l.registry) + '</div>' : '') +
    '<p class="hint">' + escapeHtml(leftoverWhat(l)) + '。目录里如果有你自己放进去的东西，也会一起没，删前先看一眼；注册表键会先备份成 .reg。</p>',
  '确认清理', () => removeLeftover(l, false));
}

async function removeLeftover(l, forget) {
  try {
    const r = await amPost('/api/software/leftovers/remove', { id: l.id, forget });
    swPage.leftovers = swPage.leftovers.filter((x) => x !== l);
    dialog('处理好了', '<p>' + escapeHtml(r && r.message) + '</p>');
    if (!forget) loadSoftware();
  } catch (e) {
    dialog('没处理成', '<p>' + escapeHtml((e && e.message) || e) + '</p>');
  }
}

// ---- upgrade check ----
export async function checkUpgrades() {
  if (swPage.upgChecking) return;
  if (swPage.upgLoadedAt && Date.now() - swPage.upgLoadedAt < SW_UPG_TTL) { applySwUpdateBadges(); return; }
  swPage.upgChecking = true;
  try {
    const r = await api('/api/store/upgrades');
    swPage.upgrades = r && Array.isArray(r.items) ? r.items : [];
    swPage.upgLoadedAt = Date.now();
  } catch (e) {
    /* a passing failure keeps the previous dots */
  } finally {
    swPage.upgChecking = false;
  }
  applySwUpdateBadges();
  if (swInstalledShown()) renderSoftware();
}

function applySwUpdateBadges() {
  const n = swPage.upgrades.length;
  const tab = $('#swTabDot');
  const seg = $('#swSegDot');
  if (tab) tab.classList.toggle('hidden', n === 0);
  if (seg) seg.classList.toggle('hidden', n === 0);
  const btn = $('.tab[data-tab="apps"]');
  if (btn) { if (n) btn.title = n + ' 个软件有更新'; else btn.removeAttribute('title'); }
}

export function swCoreName(s) {
  let t = String(s || '').toLowerCase();
  for (const v of ['microsoft', 'google', 'mozilla', 'tencent']) t = t.replace(new RegExp('^' + v + '\\s+'), '');
  t = t.replace(/\s*\((?:user|machine|32-bit|64-bit)\)/g, '');
  t = t.replace(/\s*\((x64|x86)\)/g, ' $1');
  t = t.replace(/\s+for windows$/, '');
  return t.replace(/\s+/g, ' ').trim();
}

// Every name an upgrade answers to (its core, with or without one qualifier), the first upgrade
// in the list winning, so a lookup is one map read instead of a pass over the upgrades. An upgrade
// whose name was cut answers to the row the server found for it instead.
function swUpgIndexOf() {
  if (swPage.upgIndex && swPage.upgIndex.of === swPage.upgrades) return swPage.upgIndex;
  const map = new Map();
  const rows = new Map();
  const add = (k, u) => { if (!map.has(k)) map.set(k, u); };
  for (const u of swPage.upgrades) {
    if (u.row) { if (!rows.has(u.row)) rows.set(u.row, u); continue; }
    const uc = swCoreName(u.name);
    add(uc, u);
    for (const q of SW_UPG_QUALIFIERS) {
      add(uc + ' ' + q, u);
      if (uc.endsWith(' ' + q)) add(uc.slice(0, -q.length - 1), u);
    }
  }
  swPage.upgIndex = { of: swPage.upgrades, map, rows };
  return swPage.upgIndex;
}

export function swUpgradeFor(app) {
  const idx = swUpgIndexOf();
  const byRow = app && app.id ? idx.rows.get(app.id) : null;
  if (byRow) return byRow;
  const core = swCoreName(app && app.name);
  if (!core) return null;
  return idx.map.get(core) || null;
}

function upgCareful(u) {
  const t = (String(u.id || '') + ' ' + String(u.name || '')).toLowerCase();
  return UPG_CARE_KEYS.some((k) => t.includes(k));
}

export function upgradeLabel(p, op) {
  const pct = Math.round(Number(p.pct) || 0);
  if (p.stage === 'download') return pct > 0 ? '下载 ' + pct + '%' : '下载中…';
  if (p.stage === 'install') return '安装中…';
  if (p.stage === 'verify') return '核对中…';
  return op === 'install' ? '安装中…' : '升级中…';
}

function upgButtons(pkgId) {
  return [...document.querySelectorAll('[data-upg]')].filter((b) => b.dataset.upg === pkgId);
}

async function startUpgrade(id, name) {
  if (swPage.upgRunning) return;
  swPage.upgRunning = true;
  swPage.upg = { id, name, pct: 0, label: '连接中…', message: '正在连接微软官方源…', status: 'running' };
  renderSoftware();
  let res;
  try { res = await runOp(id, 'upgrade', name); } catch (e) { res = { ok: false, error: (e && e.message) || String(e) }; }
  swPage.upgRunning = false;
  swPage.upg = null;
  if (res && res.ok) {
    swPage.upgrades = swPage.upgrades.filter((u) => u.id !== id);
    applySwUpdateBadges();
    renderSoftware();
    loadSoftware();
    runLogged(loadStoreView);
    return;
  }
  swUpgFailed[id] = (res && res.error) || '升级失败';
  renderSoftware();
  setTimeout(() => { delete swUpgFailed[id]; renderSoftware(); }, 4200);
}

async function runOp(id, op, name) {
  try {
    const r = await amPost('/api/store/winget/install', { id, name: name || id, op });
    return await waitOp(r.id, id, op);
  } catch (e) {
    return { ok: false, error: (e && e.message) || String(e) };
  }
}

function waitOp(taskId, pkgId, op) {
  return new Promise((resolve) => {
    const tick = async () => {
      let p;
      try {
        p = await api('/api/store/winget/progress?id=' + encodeURIComponent(taskId));
      } catch (e) {
        setTimeout(tick, 800);
        return;
      }
      if (!p || !p.id) { resolve({ ok: false, error: '任务丢了，可能管家重启过' }); return; }
      if (!p.done) {
        const label = upgradeLabel(p, op);
        for (const b of upgButtons(pkgId)) { b.disabled = true; b.textContent = label; b.title = p.message || ''; }
        if (swPage.upg && swPage.upg.id === pkgId) { swPage.upg.pct = p.pct; swPage.upg.label = label; swPage.upg.message = p.message || ''; }
        setTimeout(tick, 800);
        return;
      }
      for (const b of upgButtons(pkgId)) {
        b.disabled = false;
        if (op === 'upgrade') b.textContent = '更新';
        b.removeAttribute('title');
      }
      resolve(p.error ? { ok: false, error: p.error } : { ok: true, message: p.message });
    };
    setTimeout(tick, 800);
  });
}

registerPage('software', showSoftware);
registerPage('software', checkUpgrades);
