'use strict';
// The frame of the single page: shared helpers, window bar, tabs, dialogs, minimal mode, settings
// page, toolbox hub and the operation-log tool. Pages of their own plug into the hosts below by
// defining their loader functions; a host whose loader is missing shows the empty state.

function $(sel) { return document.querySelector(sel); }

function escapeHtml(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Callers test the error member themselves; no status check here on purpose.
async function api(path) {
  const r = await fetch(path);
  return r.json();
}

async function winPost(path) {
  try {
    const r = await fetch(path, { method: 'POST' });
    return await r.json();
  } catch (e) {
    return null;
  }
}

async function amPost(path, body) {
  const init = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const r = await fetch(path, init);
  const j = await r.json();
  if (j && typeof j === 'object' && j.error) throw new Error(j.error);
  return j;
}

// Half up to one decimal; the epsilon keeps 12.35 from landing on 12.3 through binary error.
function roundHalfUp1(x) { return Math.floor(x * 10 + 0.5 + 1e-9) / 10; }

function fmtSize(mb) {
  const n = Number(mb);
  if (!n) return '0 MB';
  let v, unit;
  if (n >= 1024) { v = roundHalfUp1(n / 1024); unit = ' GB'; } else { v = roundHalfUp1(n); unit = ' MB'; }
  return (Number.isInteger(v) ? String(v) : v.toFixed(1)) + unit;
}

// A stable hue for a program or package name, shared by the store cards and the installed list.
function nameHue(text) {
  let h = 0;
  const s = String(text || '');
  for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 360;
  return h;
}

// ---- dialogs ----
function hideDialog() { $('#dlgMask').classList.add('hidden'); }

function dialog(title, bodyHtml) {
  $('#dlgTitle').textContent = title || '提示';
  $('#dlgBody').innerHTML = bodyHtml || '';
  // A fresh OK button drops whatever handler an earlier confirm attached.
  const old = $('#dlgOk');
  const ok = old.cloneNode(false);
  ok.textContent = '知道了';
  ok.addEventListener('click', hideDialog);
  old.replaceWith(ok);
  const cancel = $('#dlgCancel');
  if (cancel) cancel.remove();
  $('#dlgMask').classList.remove('hidden');
}

function dialogConfirm(title, bodyHtml, okText, onOk) {
  dialog(title, bodyHtml);
  const ok = $('#dlgOk');
  const cancel = document.createElement('button');
  cancel.id = 'dlgCancel';
  cancel.className = 'btn ghost';
  cancel.textContent = '取消';
  cancel.addEventListener('click', hideDialog);
  ok.before(cancel);
  ok.textContent = okText || '确定';
  ok.addEventListener('click', () => { if (onOk) onOk(); });
}

function setupDialog() {
  $('#dlgX').addEventListener('click', hideDialog);
  $('#dlgMask').addEventListener('click', (e) => { if (e.target === e.currentTarget) hideDialog(); });
}

// ---- tabs and pages ----
function callIf(name, ...args) {
  const f = window[name];
  if (typeof f !== 'function') return false;
  try {
    const p = f(...args);
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch (e) { /* loaders show their own failures */ }
  return true;
}

const PAGE_LOADERS = {
  boost: [['loadOverview'], ['loadMemory', true], ['loadStartup']],
  software: [['loadStore'], ['loadSoftware'], ['checkUpgrades']],
  patch: [['loadPatch']], hwdriver: [['loadHwDriver']], netdiag: [['loadNetdiag']],
  filescan: [['loadFilescan']], shred: [['loadShred']], recover: [['loadRecover']],
  ctxmenu: [['loadCtxMenu']], dnspick: [['loadDnspick']], deskorg: [['loadDeskorg']],
  netflow: [['loadNetflow']], appmove: [['loadAppmove']], recent: [['loadRecent']],
  hardware: [['loadHardware']], radar: [['loadRadar']], firstaid: [['loadFirstaid']],
  popups: [['loadPopups']], ports: [['loadPorts']], logs: [['loadLogs']],
  memory: [['loadMemory', true]], startup: [['loadStartup']],
  guard: [['loadAV'], ['loadScanHistory'], ['loadQuarantineList', 'guard']],
  health: [['checkAdmin']], repair: [['checkAdmin']],
  settings: [['loadNetProxy'], ['loadMirror'], ['loadAutoScan'], ['loadTi'], ['loadQuarantineList', 'settings'],
    ['loadAllowList'], ['loadDriver'], ['loadUpdate'], ['loadAutostart']],
  home: [['loadHome']],
  tools: [],
};

const EMPTY_STATE = '<div class="empty-state"><b>这里还没有内容</b><p>此功能尚未接入本机。</p></div>';

function showEmptyIfBare(name) {
  const el = document.getElementById('page-' + name);
  if (!el || el.dataset.empty === '0') return;
  const body = el.querySelector('.page-body') || el;
  if (body.children.length === 0 || el.dataset.empty === '1') {
    body.insertAdjacentHTML('beforeend', EMPTY_STATE);
    el.dataset.empty = '0';
  }
}

function loadTabPages(name) {
  if (name === 'clean') {
    if (window.CleanAI) { try { CleanAI.start(); CleanAI.initBadge(); } catch (e) { /* the clean page shows its own failure */ } }
    else showEmptyIfBare(name);
    return;
  }
  const list = PAGE_LOADERS[name];
  if (!list) return;
  let any = false;
  for (const [fn, ...args] of list) any = callIf(fn, ...args) || any;
  if (!any && list.length) showEmptyIfBare(name);
}

function resetCleanLayout() { callIf('resetCleanFixed'); }

function allPages() { return document.querySelectorAll('section.page'); }

function showTab(tab) {
  resetCleanLayout();
  const btn = document.querySelector('.tab[data-tab="' + tab + '"]');
  if (!btn) return;
  document.querySelectorAll('.tab').forEach((t) => t.classList.remove('active'));
  allPages().forEach((p) => p.classList.remove('active'));
  btn.classList.add('active');
  for (const name of (btn.dataset.pages || tab).split(',').map((s) => s.trim()).filter(Boolean)) {
    const page = document.getElementById('page-' + name);
    if (page) page.classList.add('active');
    loadTabPages(name);
  }
}

function activeTab() {
  const t = document.querySelector('.tab.active');
  return t ? t.dataset.tab : '';
}

function showTool(name) {
  resetCleanLayout();
  document.querySelectorAll('.tab').forEach((t) => t.classList.toggle('active', t.dataset.tab === 'tools'));
  allPages().forEach((p) => p.classList.remove('active'));
  const page = document.getElementById('page-' + name);
  if (page && name !== 'tools') {
    page.classList.add('active');
    loadTabPages(name);
  } else {
    $('#page-tools').classList.add('active');
  }
  window.scrollTo(0, 0);
}

function setupNavigation() {
  document.addEventListener('click', (e) => {
    const t = e.target.closest('.tab');
    if (t) { showTab(t.dataset.tab); return; }
    const tool = e.target.closest('[data-tool]');
    if (tool) { showTool(tool.dataset.tool); return; }
    const fa = e.target.closest('[data-fa-tab]');
    if (fa) { showTab(fa.dataset.faTab); return; }
    if (e.target.closest('[data-back]')) {
      allPages().forEach((p) => p.classList.remove('active'));
      $('#page-tools').classList.add('active');
    }
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      callIf('closeSearch');
      showTab('home');
    } else if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      callIf('toggleSearch');
    }
  });
  $('#btnSearch').addEventListener('click', () => callIf('toggleSearch'));
}

// ---- minimal mode ----
const COMPACT_KEY = 'qv.compactMode';

function setCompactMode(on, persist) {
  document.body.classList.toggle('compact-mode', !!on);
  const b = $('#btnCompact');
  b.title = on ? '退出极简模式' : '极简模式';
  b.setAttribute('aria-pressed', on ? 'true' : 'false');
  if (persist) { try { localStorage.setItem(COMPACT_KEY, on ? '1' : '0'); } catch (e) {} }
  if (on && activeTab() === 'apps') showTab('home');
}

function setupCompact() {
  let on = false;
  try { on = localStorage.getItem(COMPACT_KEY) === '1'; } catch (e) {}
  setCompactMode(on, false);
  $('#btnCompact').addEventListener('click', () => {
    setCompactMode(!document.body.classList.contains('compact-mode'), true);
  });
}

// ---- window bar ----
const DRAG_EXCLUDE = 'button, a, input, select, #winActions, #winBtns, .pill';

function reportZone() {
  try {
    const barH = Math.round($('#winbar').getBoundingClientRect().height);
    const noDragLeft = Math.round($('#winActions').getBoundingClientRect().left);
    fetch('/api/win/zone', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ barH, noDragLeft }),
    }).catch(() => {});
  } catch (e) { /* the native hit test keeps its last zone */ }
}

function paintMax(maximized) {
  const b = $('#btnMax');
  const label = maximized ? '还原' : '最大化';
  b.innerHTML = icon(maximized ? 'restore' : 'maximize');
  b.title = label;
  b.setAttribute('aria-label', label);
}

async function readWinState() {
  try {
    const s = await api('/api/win/state');
    if (s && typeof s.maximized === 'boolean') paintMax(s.maximized);
  } catch (e) { /* no window: the icon stays as it is */ }
}

function setupWinBar() {
  const bar = $('#winbar');
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest(DRAG_EXCLUDE)) return;
    e.preventDefault();
    winPost('/api/win/drag');
  });
  bar.addEventListener('dblclick', async (e) => {
    if (e.target.closest(DRAG_EXCLUDE)) return;
    const r = await winPost('/api/win/maximize');
    if (r && typeof r.maximized === 'boolean') paintMax(r.maximized);
  });
  $('#btnMin').addEventListener('click', () => winPost('/api/win/minimize'));
  $('#btnMax').addEventListener('click', async () => {
    const r = await winPost('/api/win/maximize');
    if (r && typeof r.maximized === 'boolean') paintMax(r.maximized);
  });
  $('#btnClose').addEventListener('click', () => winPost('/api/win/close'));
  window.addEventListener('resize', () => { reportZone(); readWinState(); });
}

function tickClock() {
  $('#clock').textContent = new Date().toLocaleTimeString('zh-CN', { hour12: false });
}

// ---- settings page ----
const PANE_ORDER = ['外观皮肤', '常驻与巡检', '云端情报', '关于与更新', '隔离区与白名单'];
const PANE_NAV = {
  '外观皮肤': ['palette', '外观与皮肤', '背景 · 主色 · 通透度'],
  '常驻与巡检': ['timer', '常驻与巡检', '开机自启 · 定时体检'],
  '云端情报': ['cloud', '云端情报', '哈希上报 · 云端判定'],
  '关于与更新': ['info', '关于与更新', '版本 · 更新通道'],
  '隔离区与白名单': ['shield', '安全名单', '隔离区 · 信任项'],
};
let railPausedUntil = 0;

function paneHeading(p) {
  const h = p.querySelector('.pane-head h3');
  return h ? h.textContent.trim() : '';
}

function buildSettings() {
  const body = $('#drawerBody');
  const panes = Array.from(body.querySelectorAll('section.pane'));
  const adv = body.querySelector('details.adv');
  const rank = (p) => { const i = PANE_ORDER.indexOf(paneHeading(p)); return i < 0 ? PANE_ORDER.length : i; };
  panes.sort((a, b) => rank(a) - rank(b));  // stable: unknown headings keep their order

  const grid = $('#settingsGrid');
  const rail = document.createElement('nav');
  rail.className = 'set-rail';
  rail.innerHTML = '<div class="rail-head"><b>模块导航</b><span>点一下直达对应区块</span></div><div class="rail-items"></div>' +
    '<div class="rail-foot"><i class="dot ok"></i><span id="railVersion">v--</span></div>';
  const items = rail.querySelector('.rail-items');
  const col = document.createElement('div');
  col.className = 'set-col';
  const cards = [];

  const addItem = (card, name, label, desc) => {
    const it = document.createElement('button');
    it.className = 'rail-item';
    it.innerHTML = '<span class="ri-icon">' + icon(name) + '</span><span class="ri-text"><b>' + escapeHtml(label) +
      '</b>' + (desc ? '<small>' + escapeHtml(desc) + '</small>' : '') + '</span>';
    it.addEventListener('click', () => {
      items.querySelectorAll('.rail-item').forEach((x) => x.classList.remove('active'));
      it.classList.add('active');
      if (card.tagName === 'DETAILS') card.open = true;
      railPausedUntil = Date.now() + 1500;
      card.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
    items.appendChild(it);
    cards.push([card, it]);
  };

  for (const p of panes) {
    const head = paneHeading(p);
    const nav = PANE_NAV[head] || ['dot', head, ''];
    p.classList.add('set-card');
    const h = p.querySelector('.pane-head h3');
    if (h) {
      const ic = document.createElement('span');
      ic.className = 'card-icon';
      ic.innerHTML = icon(nav[0]);
      h.before(ic);
    }
    col.appendChild(p);
    addItem(p, nav[0], nav[1], nav[2]);
  }
  if (adv) {
    adv.classList.add('set-card');
    col.appendChild(adv);
    addItem(adv, 'gear', '高级设置', '下载代理 · 驱动 · 开发环境');
  }
  grid.appendChild(rail);
  grid.appendChild(col);
  if (cards.length) cards[0][1].classList.add('active');

  let queued = false;
  window.addEventListener('scroll', () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      if (Date.now() < railPausedUntil || !$('#page-settings').classList.contains('active') || !cards.length) return;
      const line = window.innerHeight * 0.42;
      let cur = cards[0];
      for (const c of cards) if (c[0].getBoundingClientRect().top <= line) cur = c;
      cards.forEach((c) => c[1].classList.toggle('active', c === cur));
    });
  }, { passive: true });

  for (const ms of [0, 900, 2200, 4000]) {
    setTimeout(() => {
      const v = $('#appVersion').textContent;
      if (v !== 'v--') $('#railVersion').textContent = v;
    }, ms);
  }

  $('#drawerMask').classList.add('hidden');
  $('#settingsDrawer').classList.add('hidden');
  $('#drawerClose').addEventListener('click', () => showTab('home'));
  $('#btnGear').addEventListener('click', openSettings);

  document.addEventListener('toggle', (e) => {
    const d = e.target;
    if (!(d instanceof HTMLDetailsElement) || !d.classList.contains('p-fold')) return;
    const s = d.querySelector('.fold-state');
    if (s) s.textContent = d.open ? '收起' : '展开';
  }, true);
  document.addEventListener('click', (e) => {
    if (e.target.closest('#btnAutoScan')) callIf('toggleAutoScan');
  });
  $('#btnQuit').addEventListener('click', confirmQuit);
}

function openSettings() {
  showTab('settings');
  callIf('loadAuth');
  callIf('loadSkin');
}

function confirmQuit() {
  dialogConfirm('退出管家', '<p>退出后内存告警和每日巡检都会停，下次开机自启才会再起来。</p>', '确认退出', () => {
    fetch('/api/quit', { method: 'POST' }).catch(() => {});
  });
}

// ---- toolbox hub ----
const TOOLS = [
  ['shred', 'trash', '文件粉碎', '多遍覆写后再删除，常规恢复工具捞不回来。'],
  ['recover', 'recycle', '文件恢复', '读回收站里的记录，按类型筛，把误删的文件还原回原来的位置。'],
  ['ctxmenu', 'menu', '右键菜单管理', '看见第三方塞进右键的扩展，一键禁用或恢复，注册表原项不动。'],
  ['dnspick', 'updown', 'DNS 优选', '直连测各公共 DNS 的真实解析耗时，选最快的写进网卡，随时切回自动。'],
  ['deskorg', 'grid', '桌面整理', '桌面散落的文件按类型归进「整理归档」，文件夹和系统文件一律不碰，随时撤销。'],
  ['netflow', 'activity', '网络流量', '网卡实时上下行 + 谁在联网、连到哪，两秒刷新一次。'],
  ['appmove', 'swap', '软件搬家', '把装在 C 盘的软件挪到大容量盘，原位留链接，程序照旧能用。'],
  ['health', 'pulse', '电脑体检', '启动项、服务、计划任务、hosts、外联连接一次查全，只读不改。'],
  ['repair', 'wrench', '系统修复', 'DNS / 图标 / 缩略图缓存秒级修复，深度走 SFC、DISM、磁盘检查。'],
  ['firstaid', 'aid', '系统急救箱', '磁盘、关键服务、DNS、代理、hosts、自启、蓝屏、待重启一次查，四项安全急救一键做。'],
  ['patch', 'package', '补丁更新', '读已装补丁与更新通道，能扫不能替你装，避免重启打断工作。'],
  ['hwdriver', 'chip', '驱动管理', '列显卡、网卡、声卡等关键设备的驱动版本与签名，能导出一份可存档的清单。'],
  ['startup', 'power', '启动项管理', '注册表、启动文件夹、计划任务三处自启一张表，禁用留备份，随时恢复。'],
  ['netdiag', 'globe', '网络诊断', '网卡、网关、公网、DNS、解析、后端六项并发，整轮不到 1 秒。'],
  ['filescan', 'filesearch', '大文件排查', '100 MB 以上大文件 + 逐字节复核的重复文件，只定位不删除。'],
  ['ports', 'hash', '端口占用', '看谁在监听哪个端口、对应哪个进程，排查「端口被占用」不用再开命令行。'],
  ['logs', 'log', '操作日志', '清理、扫描、隔离还原这些动作的时间线，只记做了什么，不记文件内容。'],
  ['popups', 'ban', '弹窗拦截', '枚举可见窗口按特征打分，只给可疑的窗口点 ×，不注入别人进程。'],
  ['radar', 'radar', '权限雷达', '开机自启、失效启动项、疑似推广弹窗收一张表，按风险排，能就地禁用/关闭。'],
  ['recent', 'history', '最近文档', '桌面、文档、下载里最近 60 天改过的文件，打开或定位，只读不搬。'],
  ['hardware', 'monitor', '硬件信息', 'CPU、主板、BIOS、内存、显卡、磁盘和系统版本，一眼看清这台机器。'],
];

// A tool page of its own, added by its script before the frame starts; the frame then makes no
// empty host for it.
function addToolPage(key, html) {
  const s = document.createElement('section');
  s.className = 'page tool-sub';
  s.id = 'page-' + key;
  s.dataset.sub = key;
  s.dataset.empty = '0';
  s.innerHTML = html;
  document.getElementById('pages').appendChild(s);
}

function buildToolbox() {
  $('#toolGrid').innerHTML = TOOLS.map(([key, glyph, title, desc]) =>
    '<button class="tool-card" data-tool="' + escapeHtml(key) + '"><span class="tc-icon">' + icon(glyph) +
    '</span><b>' + escapeHtml(title) + '</b><p>' + escapeHtml(desc) + '</p><span class="tc-go">进入 ›</span></button>').join('');
  // A tool whose page has not been written yet still gets a host, with the empty state.
  const pages = $('#pages');
  for (const [key, , title] of TOOLS) {
    if (document.getElementById('page-' + key)) continue;
    const s = document.createElement('section');
    s.className = 'page tool-sub';
    s.id = 'page-' + key;
    s.dataset.empty = '1';
    s.innerHTML = '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>' +
      escapeHtml(title) + '</h2></div>';
    pages.appendChild(s);
  }
}

// ---- operation log ----
async function loadLogs() {
  const box = $('#logList');
  box.innerHTML = '<div class="muted">读取日志…</div>';
  try {
    const j = await api('/api/tools/logs?n=120');
    if (j && j.error) throw new Error(j.error);
    const items = (j && j.items) || [];
    if (!items.length) {
      box.innerHTML = '<div class="empty-state"><p>还没有记录。清理、扫描、隔离区还原发生之后会出现在这里。</p></div>';
      return;
    }
    box.innerHTML = items.map((it) => '<div class="log-row"><span class="log-time">' + escapeHtml(it.time) +
      '</span><b class="log-kind">' + escapeHtml(it.kind) + '</b><span class="log-text">' + escapeHtml(it.text) +
      '</span></div>').join('');
  } catch (e) {
    box.innerHTML = '<div class="err">读取失败：' + escapeHtml(e && e.message) + '</div>';
  }
}

async function exportLogs() {
  try {
    const j = await api('/api/tools/logs?n=2000');
    if (j && j.error) throw new Error(j.error);
    const items = (j && j.items) || [];
    const text = items.length ? items.map((it) => [it.time, it.kind, it.text].join('\t')).join('\n') : '（暂无记录）\n';
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'Veltrane-操作日志-' + new Date().toISOString().slice(0, 10) + '.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 2000);
  } catch (e) {
    dialog('导出失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

// ---- skin ----
const SKIN_DEFAULTS = {
  mode: 'default', color: '#f5f7fb', from: '#eaf1ff', to: '#f7f9fd', opacity: 0.9, blur: 0, dim: 0.15,
  cardAlpha: 0.86, heroFade: 0.22, dialogAlpha: 0.94, topbarAlpha: 0.72, accent: '#2f6feb', dark: false,
};
const SKIN_KEYS = Object.keys(SKIN_DEFAULTS);
const SKIN_MAX_IMAGE = 12 * 1024 * 1024;
const SKIN_MODES = [['default', '默认'], ['color', '纯色'], ['gradient', '渐变'], ['image', '图片']];
const SKIN_SWATCHES = [['#2f6feb', 'Qarvel蓝'], ['#0ea5e9', '天青'], ['#10b981', '青绿'], ['#f59e0b', '琥珀'],
  ['#ef4444', '朱红'], ['#64748b', '石墨']];
// Range controls: [id, key, label, min %, max %, unit]; blur is in pixels, the rest in percent.
const SKIN_RANGES = [
  ['skinOpacity', 'opacity', '不透明度', 15, 100, '%'], ['skinBlur', 'blur', '背景模糊', 0, 24, 'px'],
  ['skinDim', 'dim', '背景压暗', 0, 60, '%'], ['skinCard', 'cardAlpha', '卡片不透明度', 40, 100, '%'],
  ['skinHero', 'heroFade', '首页大卡再透', 0, 100, '%'], ['skinDialog', 'dialogAlpha', '弹窗不透明度', 70, 100, '%'],
  ['skinTopbar', 'topbarAlpha', '顶栏与导航', 50, 100, '%'],
];
let skin = Object.assign({ hasImage: false }, SKIN_DEFAULTS);
let skinImageHint = '';

function hexRgb(hex) {
  let h = String(hex || '').replace(/^#/, '');
  if (/^[0-9a-fA-F]{3}$/.test(h)) h = h.split('').map((d) => d + d).join('');
  if (!/^[0-9a-fA-F]{6}$/.test(h)) return [47, 111, 235];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

// A missing value takes its default; a present one is limited to its range.
function limitNum(v, lo, hi, dflt) {
  const n = Number(v);
  if (v === undefined || v === null || v === '' || Number.isNaN(n)) return dflt;
  return Math.min(hi, Math.max(lo, n));
}

function applySkin(c) {
  const body = document.body;
  const st = body.style;  // on the body, so the skin also wins over the dark set of the sheet
  body.classList.toggle('dark', !!c.dark);
  st.setProperty('--accent', c.accent);
  st.setProperty('--accent-soft', 'rgba(' + hexRgb(c.accent).join(',') + ',0.13)');
  const base = c.dark ? '24,31,42' : '255,255,255';
  const ca = Number(c.cardAlpha);
  c.cardAlpha = !ca || Number.isNaN(ca) ? 0.86 : Math.min(1, Math.max(0.4, ca));
  c.heroFade = limitNum(c.heroFade, 0, 1, 0.22);
  c.dialogAlpha = limitNum(c.dialogAlpha, 0.7, 1, 0.94);
  c.topbarAlpha = limitNum(c.topbarAlpha, 0.5, 1, 0.72);
  const rgba = (a) => 'rgba(' + base + ',' + a + ')';
  st.setProperty('--card-bg', rgba(c.cardAlpha));
  st.setProperty('--hero-bg', rgba((c.cardAlpha * (1 - c.heroFade)).toFixed(3)));
  st.setProperty('--hero-blur', Math.round(24 * (1 - c.heroFade)) + 'px');
  body.classList.toggle('hero-clear', c.heroFade >= 0.92);
  st.setProperty('--drawer-bg', rgba(c.dialogAlpha));
  st.setProperty('--topbar-bg', rgba(c.topbarAlpha));
  st.setProperty('--bg-dim', String(c.dim));

  const layer = $('#bgLayer');
  const bg = c.dark ? '#0e131a' : '#f5f7fb';
  st.setProperty('--bg', bg);
  layer.style.backgroundColor = bg;
  layer.style.backgroundImage = 'none';
  layer.style.filter = 'none';
  layer.style.opacity = '1';
  if (c.mode === 'color') {
    layer.style.backgroundColor = c.color;
    st.setProperty('--bg', c.color);
  } else if (c.mode === 'gradient') {
    layer.style.backgroundImage = 'linear-gradient(135deg, ' + c.from + ' 0%, ' + c.to + ' 100%)';
  } else if (c.mode === 'image' && c.hasImage) {
    layer.style.backgroundImage = 'url("/api/skin/image?v=' + Date.now() + '")';
    layer.style.opacity = String(c.opacity);
    if (c.blur > 0) layer.style.filter = 'blur(' + c.blur + 'px)';
  }
}

function skinRangeHtml([id, , label, min, max]) {
  return '<label class="skin-range"><span>' + escapeHtml(label) + ' <em id="' + id + 'Val"></em></span>' +
    '<input type="range" id="' + id + '" min="' + min + '" max="' + max + '" step="1"></label>';
}

function buildSkinPane() {
  const host = $('#skinHost');
  if (!host || host.dataset.built) return;
  host.dataset.built = '1';
  const ranges = Object.fromEntries(SKIN_RANGES.map((r) => [r[0], skinRangeHtml(r)]));
  host.innerHTML =
    '<p class="hint">改了马上生效，保存后长期记住</p>' +
    '<div class="skin-chips" id="skinModes">' + SKIN_MODES.map(([m, label]) =>
      '<button class="chip" data-mode="' + m + '">' + escapeHtml(label) + '</button>').join('') + '</div>' +
    '<div class="skin-panel" id="skinColorPanel"><label>底色 <input type="color" id="skinColor"></label></div>' +
    '<div class="skin-panel" id="skinGradPanel"><label>起始色 <input type="color" id="skinFrom"></label>' +
      '<label>结束色 <input type="color" id="skinTo"></label></div>' +
    '<div class="skin-panel" id="skinImagePanel"><div class="skin-pick">' +
      '<button class="btn" id="skinPick">选择图片</button><button class="btn ghost" id="skinClear">清除</button>' +
      '<span class="hint" id="skinImgHint"></span>' +
      '<input type="file" id="skinFile" class="hidden" accept="image/png,image/jpeg,image/webp,image/bmp"></div>' +
      ranges.skinOpacity + ranges.skinBlur + '</div>' +
    '<h4>全局微调</h4>' + ranges.skinDim + ranges.skinCard +
    '<h4>分层微调</h4>' + ranges.skinHero + ranges.skinDialog + ranges.skinTopbar +
    '<h4>主色</h4><div class="skin-swatches" id="skinSwatches">' + SKIN_SWATCHES.map(([c, name]) =>
      '<button class="swatch" data-color="' + c + '" title="' + escapeHtml(name) + '" style="background:' + c +
      '"></button>').join('') + '<input type="color" id="skinAccent" title="自定义"></div>' +
    '<div class="row"><b>暗色模式</b><button class="switch" id="skinDark" role="switch" aria-checked="false"></button></div>' +
    '<div class="skin-actions"><button class="btn primary" id="skinSave">保存外观</button>' +
      '<button class="btn ghost" id="skinReset">恢复默认</button></div>';

  const changed = () => { applySkin(skin); fillSkinForm(); };
  $('#skinModes').addEventListener('click', (e) => {
    const b = e.target.closest('[data-mode]');
    if (b) { skin.mode = b.dataset.mode; changed(); }
  });
  for (const [id, key] of [['skinColor', 'color'], ['skinFrom', 'from'], ['skinTo', 'to'], ['skinAccent', 'accent']]) {
    $('#' + id).addEventListener('input', (e) => { skin[key] = e.target.value; changed(); });
  }
  for (const [id, key, , , , unit] of SKIN_RANGES) {
    $('#' + id).addEventListener('input', (e) => {
      const v = Number(e.target.value);
      skin[key] = unit === 'px' ? v : v / 100;
      changed();
    });
  }
  $('#skinSwatches').addEventListener('click', (e) => {
    const b = e.target.closest('[data-color]');
    if (b) { skin.accent = b.dataset.color; changed(); }
  });
  $('#skinDark').addEventListener('click', () => { skin.dark = !skin.dark; changed(); });
  $('#skinSave').addEventListener('click', () => saveSkin(false));
  $('#skinReset').addEventListener('click', resetSkin);
  $('#skinPick').addEventListener('click', () => $('#skinFile').click());
  $('#skinFile').addEventListener('change', (e) => uploadSkinImage(e.target));
  $('#skinClear').addEventListener('click', clearSkinImage);
}

function fillSkinForm() {
  if (!$('#skinModes')) return;
  const mode = SKIN_MODES.some(([m]) => m === skin.mode) ? skin.mode : 'default';
  document.querySelectorAll('#skinModes .chip').forEach((b) => b.classList.toggle('active', b.dataset.mode === mode));
  $('#skinColorPanel').classList.toggle('hidden', mode !== 'color');
  $('#skinGradPanel').classList.toggle('hidden', mode !== 'gradient');
  $('#skinImagePanel').classList.toggle('hidden', mode !== 'image');
  $('#skinColor').value = skin.color;
  $('#skinFrom').value = skin.from;
  $('#skinTo').value = skin.to;
  $('#skinAccent').value = skin.accent;
  $('#skinImgHint').textContent = skinImageHint || (skin.hasImage ? '已设置背景图（可重新选择替换）' : '未设置背景图');
  for (const [id, key, , , , unit] of SKIN_RANGES) {
    const v = unit === 'px' ? Number(skin[key]) : Math.round(Number(skin[key]) * 100);
    $('#' + id).value = v;
    $('#' + id + 'Val').textContent = v + (unit === 'px' ? ' px' : '%');
  }
  const accent = String(skin.accent).toLowerCase();
  document.querySelectorAll('#skinSwatches .swatch').forEach((b) => b.classList.toggle('active', b.dataset.color === accent));
  const dark = $('#skinDark');
  dark.classList.toggle('on', !!skin.dark);
  dark.setAttribute('aria-checked', skin.dark ? 'true' : 'false');
}

async function loadSkin() {
  buildSkinPane();
  let got = {};
  try {
    const j = await api('/api/skin');
    if (j && typeof j === 'object' && !j.error) got = j;
  } catch (e) { /* the defaults stay */ }
  skin = Object.assign({ hasImage: false }, SKIN_DEFAULTS, got);
  skinImageHint = '';
  applySkin(skin);
  fillSkinForm();
}

async function saveSkin(silent) {
  const body = {};
  for (const k of SKIN_KEYS) body[k] = skin[k];
  try {
    const r = await amPost('/api/skin', body);
    skin.hasImage = !!r.hasImage;
    skin.mode = r.mode;
    fillSkinForm();
    if (!silent) dialog('外观已保存', '<p>下次打开会自动应用这套皮肤。</p>');
  } catch (e) {
    if (!silent) dialog('保存失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

async function resetSkin() {
  skin = Object.assign({ hasImage: skin.hasImage }, SKIN_DEFAULTS);
  applySkin(skin);
  fillSkinForm();
  await saveSkin(true);
  dialog('已恢复默认外观', '<p>背景、主色、透明度都回到出厂设置。</p>');
}

// Uploads or clears the picture; on success the page's copy follows and is saved silently.
async function changeSkinImage(init, failTitle, hasImage, hint, doneTitle, doneBody) {
  try {
    const r = await fetch('/api/skin/image', init);
    const j = await r.json();
    if (j && j.error) throw new Error(j.error);
  } catch (e) {
    dialog(failTitle, '<p>' + escapeHtml(e && e.message) + '</p>');
    return;
  }
  skin.hasImage = hasImage;
  skin.mode = hasImage ? 'image' : 'default';
  skinImageHint = hint;
  applySkin(skin);
  fillSkinForm();
  await saveSkin(true);
  dialog(doneTitle, doneBody);
}

function uploadSkinImage(input) {
  const f = input.files && input.files[0];
  input.value = '';
  if (!f) return;
  if (!/^image\//.test(f.type)) { dialog('格式不支持', '<p>请选择 PNG / JPG / WebP 图片。</p>'); return; }
  if (f.size > SKIN_MAX_IMAGE) { dialog('图片太大', '<p>背景图上限 12MB，请先压缩再选。</p>'); return; }
  return changeSkinImage({ method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: f }, '上传失败',
    true, '已设置（' + Math.round(f.size / 1024) + ' KB）', '背景图已应用', '<p>已保存，下次打开自动生效。</p>');
}

function clearSkinImage() {
  return changeSkinImage({ method: 'DELETE' }, '清除失败', false, '未设置背景图', '已清除', '<p>背景图已删除，背景回到默认样式。</p>');
}

// ---- start at log-on ----
function paintAutostart(on) {
  const b = $('#autostartSwitch');
  if (!b) return;
  b.classList.toggle('on', !!on);
  b.setAttribute('aria-checked', on ? 'true' : 'false');
}

function buildAutostart() {
  const host = $('#autostartHost');
  if (!host || host.dataset.built) return;
  host.dataset.built = '1';
  host.innerHTML = '<div class="row"><div><b>开机自启</b><p class="hint">只写当前用户的启动项，随时在这儿关掉，卸载不需要额外清理。</p></div>' +
    '<button class="switch" id="autostartSwitch" role="switch" aria-checked="false" aria-label="开机自启"></button></div>';
  $('#autostartSwitch').addEventListener('click', toggleAutostart);
}

// Until the resident watch reports the switch, its state comes from the route itself.
async function loadAutostart() {
  buildAutostart();
  try {
    const j = await api('/api/autostart');
    if (j && typeof j.enabled === 'boolean') paintAutostart(j.enabled);
  } catch (e) { /* the switch keeps its state */ }
}

async function toggleAutostart() {
  const next = !$('#autostartSwitch').classList.contains('on');
  try {
    const r = await amPost('/api/autostart', { enabled: next });
    paintAutostart(r.enabled);
    dialog(next ? '已开启开机自启' : '已关闭开机自启', '<p>' + escapeHtml(r.message) + '</p>');
  } catch (e) {
    dialog('设置失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

// ---- account: login dialog, account menu, profile, sign-in, logout ----
// authState is the last status answer (tasks added); window.loggedIn drives the 5-minute reload.
let authState = { loggedIn: false, user: null };
let loginMode = 'pwd';
let smsTimer = null;
window.loggedIn = false;

const PHONE_RE = /^1[3-9]\d{9}$/;

function authUser() { return authState.loggedIn && authState.user ? authState.user : null; }
function authName(u) { return (u && (u.nickname || u.username)) || ''; }

function authGlyph(name) {
  const s = String(name || '');
  const cjk = s.match(/[\u4e00-\u9fa5]/);
  if (cjk) return cjk[0];
  const first = Array.from(s)[0];
  return first ? first.toUpperCase() : 'Q';
}

function maskPhone(p) {
  const s = String(p || '');
  if (s.length < 7) return s;
  return s.slice(0, 3) + '****' + s.slice(-4);
}

function fmtQuota(v) { return typeof v === 'number' && isFinite(v) ? v.toFixed(2) : '--'; }

function authPoints(u) {
  if (u && typeof u.points_balance === 'number') return u.points_balance;
  if (typeof authState.points === 'number') return authState.points;
  return '--';
}

function avatarSrc(u) { return u && u.avatar ? '/api/auth/avatar?v=' + encodeURIComponent(u.username || 'u') : ''; }

// The glyph stays underneath; an image that fails to load is removed and uncovers it.
function paintAvatar(el, src, glyph) {
  el.textContent = glyph;
  if (!src) return;
  const img = document.createElement('img');
  img.alt = '';
  img.addEventListener('error', () => img.remove());
  img.setAttribute('src', src);
  el.append(img);
}

function buildAccount() {
  $('#accountHost').innerHTML =
    '<button class="btn login-btn" id="btnLogin">登录</button>' +
    '<div class="acct hidden" id="acctWrap">' +
    '<button class="avatar-btn" id="avatarBtn" aria-label="账号"><span class="av" id="barAvatar">Q</span></button>' +
    '<div class="acct-menu" id="acctMenu">' +
    '<div class="am-head"><span class="av av40" id="menuAvatar">Q</span><div class="am-who"><b id="amName">未登录</b><div class="am-sub" id="amSub">登录后使用Lisvo额度</div></div></div>' +
    '<div class="am-quota"><div><span>Lisvo额度</span><b id="amQuota">--</b></div><div><span>积分</span><b id="amPoints">--</b></div></div>' +
    '<button class="am-item" data-am="profile">账号与设备</button>' +
    '<button class="am-item" data-am="switch">切换账号</button>' +
    '<button class="am-item" data-am="signin">每日签到<i class="am-badge hidden" id="amSigned">已签</i></button>' +
    '<button class="am-item" data-am="settings">设置</button>' +
    '<button class="am-item am-logout" data-am="logout">退出登录</button>' +
    '</div></div>';
  document.body.insertAdjacentHTML('beforeend',
    '<div class="mask hidden" id="loginMask"><div class="dialog login-dlg" role="dialog" aria-modal="true">' +
    '<div class="dlg-head"><h3>登录Lisvo账号</h3><button class="dlg-x" id="loginX" aria-label="关闭">×</button></div>' +
    '<div class="dlg-body">' +
    '<div class="seg" id="loginTabs"><button data-mode="pwd">账号密码</button><button data-mode="sms">验证码</button><button data-mode="qr">扫码</button></div>' +
    '<div class="login-pane" data-pane="pwd"><input id="loginAccount" placeholder="Lisvo账号 / 邮箱 / 手机号" autocomplete="username">' +
    '<input id="loginPassword" type="password" placeholder="密码" autocomplete="current-password">' +
    '<p class="hint">登录后 AI 研判走你自己的Lisvo额度；不登录也能用本地清理和体检。</p></div>' +
    '<div class="login-pane" data-pane="sms"><input id="loginPhone" placeholder="手机号（11 位）" inputmode="numeric">' +
    '<div class="sms-row"><input id="loginCode" placeholder="6 位验证码" inputmode="numeric"><button class="btn ghost" id="btnSmsCode">获取验证码</button></div>' +
    '<p class="hint">手机号下没有账号时自动建号；同一号码 60 秒内只能发一次。</p></div>' +
    '<div class="login-pane" data-pane="qr"><div class="qr-frame">扫码登录</div><p class="qr-tip">正在接入Lisvo客户端扫码授权</p>' +
    '<p class="hint" id="qrHint">布局已就位，接口接入后即可使用</p></div>' +
    '<p class="login-err" id="loginErr"></p></div>' +
    '<div class="dlg-foot"><button class="btn ghost" id="loginLater">暂不登录</button><button class="btn primary" id="loginSubmit">登录</button></div>' +
    '</div></div>');

  $('#btnLogin').addEventListener('click', openLogin);
  $('#avatarBtn').addEventListener('click', (e) => { e.stopPropagation(); $('#acctWrap').classList.toggle('open'); });
  document.addEventListener('click', (e) => { if (!e.target.closest('#acctWrap')) $('#acctWrap').classList.remove('open'); });
  $('#acctMenu').addEventListener('click', (e) => {
    const item = e.target.closest('[data-am]');
    if (!item) return;
    $('#acctWrap').classList.remove('open');
    // Hover keeps the menu shown until the pointer leaves; a choice hides it at once.
    $('#acctWrap').classList.add('chosen');
    ({ profile: openProfile, switch: openLogin, signin: openSignIn, settings: openSettings, logout: confirmLogout })[item.dataset.am]();
  });
  $('#acctWrap').addEventListener('mouseleave', () => $('#acctWrap').classList.remove('chosen'));

  const close = () => $('#loginMask').classList.add('hidden');
  $('#loginX').addEventListener('click', close);
  $('#loginLater').addEventListener('click', close);
  $('#loginMask').addEventListener('click', (e) => { if (e.target === e.currentTarget) close(); });
  $('#loginTabs').addEventListener('click', (e) => {
    const b = e.target.closest('[data-mode]');
    if (b) setLoginMode(b.dataset.mode);
  });
  for (const id of ['#loginAccount', '#loginPassword', '#loginPhone', '#loginCode']) {
    $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') $('#loginSubmit').click(); });
  }
  $('#btnSmsCode').addEventListener('click', sendSmsCode);
  $('#loginSubmit').addEventListener('click', submitLogin);
}

function loginError(text) { $('#loginErr').textContent = text || ''; }

function openLogin() {
  loginError('');
  const u = authUser();
  $('#loginAccount').value = u ? (u.username || '') : '';
  $('#loginPassword').value = '';
  $('#loginCode').value = '';
  setLoginMode('pwd');
  $('#loginMask').classList.remove('hidden');
}

async function setLoginMode(mode) {
  loginMode = mode;
  for (const b of document.querySelectorAll('#loginTabs [data-mode]')) b.classList.toggle('active', b.dataset.mode === mode);
  for (const p of document.querySelectorAll('#loginMask .login-pane')) p.classList.toggle('hidden', p.dataset.pane !== mode);
  $('#loginSubmit').classList.toggle('hidden', mode === 'qr');
  loginError('');
  setTimeout(() => {
    if (mode === 'pwd') $('#loginAccount').focus();
    else if (mode === 'sms') $('#loginPhone').focus();
  }, 50);
  if (mode !== 'qr') return;
  try {
    const r = await api('/api/auth/qr');
    $('#qrHint').textContent = (r && r.message) || '扫码登录正在接入';
  } catch (e) {
    $('#qrHint').textContent = '扫码服务未响应';
  }
}

function resetSmsButton() {
  clearInterval(smsTimer);
  smsTimer = null;
  const b = $('#btnSmsCode');
  b.disabled = false;
  b.textContent = '获取验证码';
}

async function sendSmsCode() {
  const phone = $('#loginPhone').value.trim();
  if (!PHONE_RE.test(phone)) { loginError('请输入正确的 11 位手机号'); return; }
  const b = $('#btnSmsCode');
  b.disabled = true;
  b.textContent = '发送中…';
  try {
    await amPost('/api/auth/sms', { phone });
  } catch (e) {
    resetSmsButton();
    loginError(e && e.message);
    return;
  }
  loginError('');
  let left = 60;
  b.textContent = left + 's 后重发';
  smsTimer = setInterval(() => {
    left--;
    if (left <= 0) { resetSmsButton(); return; }
    b.textContent = left + 's 后重发';
  }, 1000);
}

async function submitLogin() {
  const b = $('#loginSubmit');
  b.disabled = true;
  b.textContent = '登录中…';
  try {
    let path, body;
    if (loginMode === 'sms') {
      const phone = $('#loginPhone').value.trim();
      const code = $('#loginCode').value.trim();
      if (!PHONE_RE.test(phone)) { loginError('请输入正确的 11 位手机号'); return; }
      if (!code) { loginError('请输入验证码'); return; }
      path = '/api/auth/smsLogin';
      body = { phone, code };
    } else {
      const account = $('#loginAccount').value.trim();
      const password = $('#loginPassword').value;
      if (!account || !password) { loginError('请输入账号和密码'); return; }
      path = '/api/auth/login';
      body = { account, password };
    }
    let r;
    try {
      r = await amPost(path, body);
    } catch (e) {
      loginError(e && e.message);
      return;
    }
    await loadAuth();
    $('#loginMask').classList.add('hidden');
    const u = r.user || {};
    let html = '<p>欢迎，<b>' + escapeHtml(u.nickname || u.username) + '</b></p>' +
      '<p class="hint">Lisvo额度：' + fmtQuota(r.aiBalance) + ' 分 · 登录有效期 30 天</p>';
    if (Array.isArray(r.accounts) && r.accounts.length > 1) {
      html += '<p class="hint">这个手机号下有 ' + r.accounts.length + ' 个账号，当前登录的是最早创建的那个。</p>';
    }
    dialog('登录成功', html);
  } finally {
    b.disabled = false;
    b.textContent = '登录';
  }
}

async function loadAuth() {
  let st;
  try { st = await api('/api/auth/status'); } catch (e) { return; }
  if (!st || typeof st !== 'object' || typeof st.loggedIn !== 'boolean') return;
  authState = st;
  paintAccount();
  if (authUser()) await loadAuthTasks();
}

function paintAccount() {
  const u = authUser();
  window.loggedIn = !!u;
  $('#btnLogin').classList.toggle('hidden', !!u);
  $('#acctWrap').classList.toggle('hidden', !u);
  $('#amSigned').classList.add('hidden');
  if (!u) {
    $('#amName').textContent = '未登录';
    $('#amSub').textContent = '登录后使用Lisvo额度';
    $('#amQuota').textContent = '--';
    $('#amPoints').textContent = '--';
    paintAvatar($('#barAvatar'), '', 'Q');
    paintAvatar($('#menuAvatar'), '', 'Q');
    return;
  }
  const name = authName(u);
  const glyph = authGlyph(name);
  $('#amName').textContent = name || 'Qarvel用户';
  $('#amSub').textContent = u.username && u.username !== name ? '@' + u.username : (maskPhone(u.phone) || 'Qarvel账号');
  $('#amQuota').textContent = fmtQuota(authState.aiBalance);
  $('#amPoints').textContent = String(authPoints(u));
  paintAvatar($('#barAvatar'), avatarSrc(u), glyph);
  paintAvatar($('#menuAvatar'), avatarSrc(u), glyph);
}

async function loadAuthTasks() {
  let r;
  try { r = await api('/api/auth/tasks'); } catch (e) { return; }
  if (!r || !r.loggedIn || r.error) return;
  authState.tasks = r.data;
  $('#amSigned').classList.toggle('hidden', !(r.data && r.data.signed_today));
}

async function openProfile() {
  const u = authUser();
  if (!u) { openLogin(); return; }
  let g = {};
  try { g = (await api('/api/guard/status')) || {}; } catch (e) { g = {}; }
  const name = authName(u);
  const tasks = authState.tasks || {};
  const id = String(g.deviceId || '');
  const cell = (label, valueHtml) => '<div class="pf-cell"><span>' + label + '</span><b>' + valueHtml + '</b></div>';
  const link = g.attached ? '连接正常' : (g.lastError ? '未连接：' + g.lastError : '未连接');
  let html = '<div class="pf-card"><span class="av av52" id="pfAvatar"></span><div><b>' + escapeHtml(name || 'Qarvel用户') +
    '</b><div class="am-sub">@' + escapeHtml(u.username) + '</div></div><i class="pf-badge">已登录</i></div>' +
    '<div class="pf-grid">' +
    cell('Lisvo额度', fmtQuota(authState.aiBalance)) +
    cell('积分', escapeHtml(authPoints(u))) +
    cell('账户余额', escapeHtml(u.balance || '--')) +
    cell('连续签到', escapeHtml(tasks.signin_streak || 0) + ' 天') +
    cell('手机', escapeHtml(maskPhone(u.phone) || '--')) +
    cell('邮箱', escapeHtml(u.email || '--')) +
    '<div class="pf-cell"><span>本机设备</span><b id="pfDevice">' + (id ? escapeHtml(id.slice(0, 8)) + '…' : '--') + '</b></div>' +
    cell('设备绑定', g.attached ? '已绑定' : '未绑定') +
    cell('管家后台', escapeHtml(link)) +
    cell('当前套餐', escapeHtml(g.planName || g.plan || '免费版')) +
    '</div>';
  const notices = Array.isArray(g.notices) ? g.notices.slice(0, 3) : [];
  if (notices.length) {
    html += '<div class="pf-notices"><h4>公告</h4>' + notices.map((n) =>
      '<p><b>' + escapeHtml(n && n.title) + '</b> ' + escapeHtml(n && n.body) + '</p>').join('') + '</div>';
  }
  html += '<p class="hint">账号来自Qarvel auto 站，与Qarvel APP、Lisvo助手共用同一套；设备绑定只用于管家后台管理。</p>';
  dialog('账号与设备', html);
  if (id) $('#pfDevice').setAttribute('title', id);
  paintAvatar($('#pfAvatar'), avatarSrc(u), authGlyph(name));
}

async function openSignIn() {
  if (!authUser()) { openLogin(); return; }
  const tasks = authState.tasks || {};
  const streak = (n) => Math.max(1, Number(n) || 0);
  if (tasks.signed_today) {
    dialog('今天已签到', '<p>已连续签到 ' + streak(tasks.signin_streak) + ' 天，明天再来。</p><p>积分余额 ' +
      escapeHtml(typeof tasks.points_balance === 'number' ? tasks.points_balance : '--') + '</p>');
    return;
  }
  dialog('正在签到…', '<p>正在向Qarvel服务器提交…</p>');
  try {
    const r = await amPost('/api/auth/signin');
    const d = r.data || {};
    dialog('签到成功', '<p>+' + escapeHtml(d.points || 0) + ' 积分</p><p>已连续签到 ' + streak(d.signin_streak) +
      ' 天 · 积分余额 ' + escapeHtml(typeof d.points_balance === 'number' ? d.points_balance : '--') + '</p>');
    loadAuth();
  } catch (e) {
    dialog('签到失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

function confirmLogout() {
  dialogConfirm('退出登录', '<p>退出后 AI 研判会降级为本地规则库，本地清理和体检不受影响。</p>', '', async () => {
    let failed = null;
    try { await amPost('/api/auth/logout'); } catch (e) { failed = e; }
    await loadAuth();
    if (failed) dialog('退出失败', '<p>' + escapeHtml(failed.message) + '</p>');
    else dialog('已退出', '<p>已清除本机登录令牌。</p>');
  });
}

// ---- start-up ----
function refreshAll() {
  callIf('loadOverview');
  callIf('loadClean');
  if (activeTab() === 'patch') callIf('loadPatch');
}

function startTimers() {
  setInterval(tickClock, 1000);
  setTimeout(() => callIf('checkUpgrades', true), 15000);
  setInterval(() => callIf('checkUpgrades', true), 6 * 3600 * 1000);
  setInterval(() => { const t = activeTab(); if (t === 'home' || t === 'boost') callIf('loadOverview'); }, 5000);
  setInterval(() => { if (activeTab() === 'boost') callIf('loadMemoryNumbers'); }, 3000);
  setInterval(() => { if (window.loggedIn) callIf('loadAuth'); }, 5 * 60 * 1000);
}

function init() {
  setupDialog();
  buildToolbox();
  setupNavigation();
  setupCompact();
  buildSettings();
  $('#logsRefresh').addEventListener('click', loadLogs);
  $('#logsExport').addEventListener('click', exportLogs);
  tickClock();
  setupWinBar();
  buildAccount();
  // The home score reads first: the browser holds six requests per origin and queues the rest.
  callIf('loadHome');
  reportZone();
  readWinState();
  refreshAll();
  callIf('loadAuth');
  startTimers();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();

loadSkin();
