// The store view of the software page: the built-in catalogue as cards with category chips and a
// local filter, a direct install with its progress bar on the card, the official pages, and the
// whole-source winget search whose results share the grid and install silently.
// winget names, ids and versions are third-party text: they enter the page escaped, every address
// built from them is URL-encoded, and cards are found by data attributes through one listener.

import { $, amPost, api, escapeHtml, nameHue, postJSON, runLogged } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { bigDebounce, bigFill } from './biglist.js';
import { buildSoftwarePage, loadSoftware, setStoreLoader } from './software.js';

const store = {
  items: [],
  cat: '全部',
  query: '',
  online: null,  // the winget search shown on the store, shared with the installed view
};

const CAT_COLORS = {
  沟通: ['#22c55e', '#16a34a'], 浏览器: ['#3b82f6', '#2563eb'], 办公: ['#2f6feb', '#1e5bd0'],
  影音: ['#f59e0b', '#d97706'], 工具: ['#64748b', '#475569'], 远程: ['#0ea5e9', '#0284c7'],
  存储: ['#8b5cf6', '#7c3aed'], 开发: ['#10b981', '#059669'],
};
const CAT_ORDER = ['沟通', '浏览器', '办公', '影音', '工具', '远程', '存储', '开发'];
const STORE_INSTALLED = '__installed';
const STORE_HEAD = '常用软件一键装，安装包全部来自官方地址';
const STORE_RETRY_HINT = '安装包还保留着，可再点一次重试；也可以点「官网」用浏览器下载。';

const errText = (e) => (e && e.message) || String(e);
const firstChar = (s) => (s ? Array.from(s)[0] : '?');

function buildStoreView() {
  buildSoftwarePage();
  const host = $('#av-store');
  if (!host || $('#storeGrid')) return;
  host.innerHTML =
    '<div class="st-bar-top"><div><p class="hint" id="storeHeadSub">' + STORE_HEAD + '</p></div>' +
    '<div class="head-actions"><input class="st-search" id="storeSearch" placeholder="搜软件名、用途">' +
    '<button class="btn ghost small" id="btnStoreWeb" title="在微软 winget 官方源里搜全部软件">全库搜索</button></div></div>' +
    '<div class="sw-chips" id="storeCats" role="tablist" aria-label="软件分类"></div>' +
    '<div class="st-online hidden" id="storeOnlineBar"></div>' +
    '<div class="st-grid" id="storeGrid"><div class="st-empty">读取软件清单…</div></div>' +
    '<p class="hint st-note">精选清单只收录官方地址：有直连安装包的软件在后台下载并静默安装，其余的打开官方下载页用浏览器下载。' +
    '全库搜索用的是微软 winget 官方源，同样通过 winget 静默安装。两种方式都不改安装路径、不捆绑推广，也不从其他下载站取安装包。</p>';
  const search = $('#storeSearch');
  search.addEventListener('input', () => {
    store.query = search.value;
    store.online = null;
    renderOnlineBar();
    typedRender();
  });
  search.addEventListener('keydown', (e) => { if (e.key === 'Enter') runStoreSearchOnline(); });
  $('#btnStoreWeb').addEventListener('click', runStoreSearchOnline);
  // Image errors do not bubble: a failed logo goes, leaving its letter.
  $('#storeGrid').addEventListener('error', (e) => { if (e.target.tagName === 'IMG') e.target.remove(); }, true);
}

// Whether the store's cards are what the software page shows. Hidden, its reply and cards would
// only take the page's time (and its icons the connections) from the installed list; showing the
// view loads it again.
function storeShown() {
  const el = $('#av-store');
  return !!el && !el.classList.contains('hidden');
}

export async function loadStore() {
  buildStoreView();
  const grid = $('#storeGrid');
  grid.innerHTML = '<div class="st-empty">读取软件清单…</div>';
  let r;
  try {
    r = await api('/api/store');
  } catch (e) {
    if (storeShown()) grid.innerHTML = '<div class="st-empty">' + escapeHtml('读取失败：' + errText(e)) + '</div>';
    return;
  }
  store.items = Array.isArray(r) ? r : [];
  if (!storeShown()) return;
  renderStoreCats();
  renderStore();
}

// The tab's loader: the store view asks for its list only when it is the one open.
function loadStoreIfShown() {
  buildStoreView();
  return storeShown() ? loadStore() : undefined;
}

function storeCatRank(c) {
  const i = CAT_ORDER.indexOf(c);
  return i < 0 ? CAT_ORDER.length : i;
}

function renderStoreCats() {
  const present = [...new Set(store.items.map((a) => a.category))].sort((x, y) => storeCatRank(x) - storeCatRank(y));
  const installed = store.items.filter((a) => a.installed).length;
  const chip = (key, text) => '<button class="chip' + (key === store.cat ? ' active' : '') + '" role="tab" data-cat="' +
    escapeHtml(key) + '">' + escapeHtml(text) + '</button>';
  $('#storeCats').innerHTML = chip('全部', '全部') + present.map((c) => chip(c, c)).join('') +
    '<i class="st-sep"></i>' + chip(STORE_INSTALLED, '已装 ' + installed);
}

function storeVisible() {
  if (store.online) return [];
  const q = store.query.trim().toLowerCase();
  return store.items.filter((a) => {
    if (store.cat === STORE_INSTALLED ? !a.installed : store.cat !== '全部' && a.category !== store.cat) return false;
    if (!q) return true;
    return [a.name, a.desc, a.category, ...(a.tags || [])].join(' ').toLowerCase().includes(q);
  });
}

function storeLogo(letter, style, src) {
  return '<span class="st-logo" style="' + escapeHtml(style) + '">' + escapeHtml(letter) +
    '<img loading="lazy" alt="" src="' + escapeHtml(src) + '"></span>';
}

function storeCard(a) {
  const name = String(a.name || '').trim();
  const [c1, c2] = CAT_COLORS[a.category] || CAT_COLORS.办公;
  let src = '/api/store/icon?id=' + encodeURIComponent(a.id || '');
  if (a.installed) src += '&n=' + encodeURIComponent(a.installedName || a.name || '');
  let action = '', bar = false;
  if (a.task) {
    action = '<button class="btn small" data-store-install disabled>下载中…</button>';
    bar = true;
  } else if (a.download) {
    action = '<button class="btn small" data-store-install>' + (a.installed ? '重新安装' : '一键安装') + '</button>';
    bar = true;
  } else if (!a.installed) {
    action = '<button class="btn small" data-store-open>去官网下载</button>';
  }
  const tags = (a.tags || []).filter((t) => t !== a.category).map((t) => '<span class="tag">' + escapeHtml(t) + '</span>').join('');
  return '<div class="st-card' + (a.installed ? ' installed' : '') + '" data-id="' + escapeHtml(a.id) + '">' +
    '<div class="st-top">' + storeLogo(firstChar(name), 'background:linear-gradient(135deg,' + c1 + ',' + c2 + ')', src) +
    '<div class="st-title"><b class="st-name">' + escapeHtml(a.name) + '</b>' +
    (a.installed ? '<span class="st-badge">已安装</span>' : '') + '<div class="hint small">' + escapeHtml(a.category) +
    '</div></div></div><p class="st-desc">' + escapeHtml(a.desc) + '</p><div class="st-tags">' + tags + '</div>' +
    '<div class="st-foot">' + (a.installed ? '<span class="st-ok">' + escapeHtml('已装 ' + (a.installedVer || '')) + '</span>'
      : '<span class="hint small">' + escapeHtml(a.sizeHint) + '</span>') +
    '<span class="st-acts">' + action + '<button class="btn ghost small" data-store-open title="打开官网">官网</button></span></div>' +
    (bar ? '<div class="st-bar"><i></i></div>' : '') + '</div>';
}

function wgCard(it) {
  const name = String(it.name || '').trim();
  const h = nameHue(name || it.id);
  const style = 'background:hsl(' + h + ', 72%, 94%);color:hsl(' + h + ', 58%, 40%);border:1px solid hsl(' + h + ', 50%, 80%)';
  const src = '/api/store/icon?pkg=' + encodeURIComponent(it.id || '') + '&n=' + encodeURIComponent(it.name || '');
  const tags = it.installed ? '<span class="tag">' + escapeHtml('已装 v' + (it.installedVer || '')) + '</span>'
    : '<span class="tag">winget 官方源</span><span class="tag">静默安装</span>';
  return '<div class="st-card st-wg" data-pkg="' + escapeHtml(it.id) + '"><div class="st-top">' +
    storeLogo(firstChar(name).toUpperCase(), style, src) + '<div class="st-title"><b class="st-name">' + escapeHtml(it.name) +
    '</b><div class="mono small st-pkg" title="' + escapeHtml(it.id) + '">' + escapeHtml(it.id) + '</div></div></div>' +
    '<div class="st-tags">' + tags + '</div><div class="st-foot"><span class="hint small">' +
    escapeHtml(it.installed ? '本机已装' : '版本 ' + (it.version || '--')) + '</span><span class="st-acts">' +
    (it.installed ? '<button class="btn small" disabled>已装好</button>' : '<button class="btn small" data-wg-install>一键安装</button>') +
    '</span></div></div>';
}

// The local filter, once the typing pauses.
const typedRender = bigDebounce(renderStore, 150);

function renderStore() {
  buildStoreView();
  const grid = $('#storeGrid');
  const sub = $('#storeHeadSub');
  const so = store.online;
  if (so) {
    sub.textContent = '全库搜索「' + so.q + '」 · 结果来自微软 winget 官方源';
    bigFill(grid, so.items, wgCard, '<div class="st-empty">' + escapeHtml('没搜到「' + so.q + '」，换个词试试（英文名通常更准）。') + '</div>');
    return;
  }
  const installed = store.items.filter((a) => a.installed).length;
  sub.textContent = '共 ' + store.items.length + ' 款常用软件，本机已装 ' + installed + ' 款 · 安装包全部来自官方地址';
  const rows = storeVisible();
  bigFill(grid, rows, storeCard, '<div class="st-empty">没有匹配的软件，换个关键词试试。</div>');
}

async function runStoreSearchOnline() {
  buildStoreView();
  const q = String($('#storeSearch').value || '').trim();
  if (!q) {
    dialog('先输入关键词', '<p>例如「压缩」「播放器」「数据库」。</p>');
    return;
  }
  // The local filter the typing asked for would draw over the search.
  typedRender.cancel();
  const btn = $('#btnStoreWeb');
  btn.disabled = true;
  btn.textContent = '搜索中…';
  $('#storeGrid').innerHTML = '<div class="st-empty"><span class="st-spin"></span>' +
    escapeHtml('正在微软官方源里搜「' + q + '」…') + '</div>';
  let so;
  try {
    const r = await api('/api/store/search?q=' + encodeURIComponent(q));
    so = { q, items: r && Array.isArray(r.items) ? r.items : [], error: (r && r.error) || '' };
    if (r && r.available === false) so.error = '本机没有 winget（装 App Installer 后可用）';
  } catch (e) {
    so = { q, items: [], error: '搜索失败：' + errText(e) };
  }
  store.online = so;
  renderOnlineBar();
  renderStore();
  btn.disabled = false;
  btn.textContent = '全库搜索';
}

function renderOnlineBar() {
  const bar = $('#storeOnlineBar');
  if (!bar) return;
  const so = store.online;
  bar.classList.toggle('hidden', !so);
  if (!so) { bar.innerHTML = ''; return; }
  bar.innerHTML = '<i class="st-dot"></i><span>' + escapeHtml('微软 winget 官方源 · 「' + so.q + '」共 ') + '<b>' +
    so.items.length + '</b> 条' + (so.error ? escapeHtml(' · ' + so.error) : '') + '</span>' +
    '<button class="btn ghost small" data-store-back>回到精选清单</button>';
}

function storeLabel(p) {
  if (p.stage === 'install') return p.silent ? '正在安装…' : '等待安装完成…';
  const pct = Math.round(Number(p.pct) || 0);
  return pct > 0 ? '下载 ' + pct + '%' : '下载中…';
}

async function installFromStore(btn, id) {
  btn.disabled = true;
  btn.textContent = '连接中…';
  let r;
  try {
    r = await amPost('/api/store/install', { id });
  } catch (e) {
    btn.disabled = false;
    btn.textContent = '一键安装';
    dialog('装不上', '<p>' + escapeHtml(errText(e)) + '</p>');
    return;
  }
  pollStoreTask(btn, r.id);
}

// Several cards may poll at once; each poll holds its own button and bar.
function pollStoreTask(btn, taskId) {
  const card = btn.closest('.st-card');
  const bar = card && card.querySelector('.st-bar i');
  const setBar = (pct) => { if (bar) bar.style.width = Math.min(100, Math.max(0, Math.round(Number(pct) || 0))) + '%'; };
  const tick = async () => {
    let p;
    try {
      p = await api('/api/store/progress?id=' + encodeURIComponent(taskId));
    } catch (e) {
      p = null;
    }
    if (!p || !p.id) { setTimeout(tick, 600); return; }
    if (!p.done) {
      btn.disabled = true;
      btn.textContent = storeLabel(p);
      setBar(p.pct);
      setTimeout(tick, 600);
      return;
    }
    if (p.error) {
      btn.disabled = false;
      btn.textContent = '一键安装';
      setBar(0);
      dialog('没装成', '<p>' + escapeHtml(p.error) + '</p><p class="hint">' + STORE_RETRY_HINT + '</p>');
      return;
    }
    btn.disabled = true;
    btn.textContent = '已装好';
    setBar(100);
    loadStore();
    runLogged(loadSoftware);
  };
  setTimeout(tick, 600);
}

// The silent install of a whole-source search result, from its card.
function confirmWingetInstall(btn, id, name) {
  dialogConfirm('静默安装', '<p>将通过微软官方源 winget 安装「<b>' + escapeHtml(name) + '</b>」。</p><div class="mono">' +
    escapeHtml(id) + '</div><p class="hint">静默安装意味着不需要你点“下一步”：会写注册表、可能创建系统服务，安装路径由厂商安装包自己决定。' +
    '包来自微软官方索引，本程序不替换、不捆绑、不使用第三方下载站。</p>', '开始安装', () => { hideDialog(); wgStart(btn, id, name); });
}

async function wgStart(btn, id, name) {
  btn.disabled = true;
  btn.textContent = '连接源…';
  let r;
  try {
    r = await amPost('/api/store/winget/install', { id, name: name || id });
  } catch (e) {
    btn.disabled = false;
    btn.textContent = '一键安装';
    dialog('装不上', '<p>' + escapeHtml((e && e.message) || e) + '</p><p class="hint">可以回精选清单点「官网」自己下，或稍后再试。</p>');
    return;
  }
  pollWingetTask(btn, r.id, id, name);
}

function pollWingetTask(btn, taskId, pkgId, name) {
  const started = Date.now();
  const tick = async () => {
    let p;
    try {
      p = await api('/api/store/winget/progress?id=' + encodeURIComponent(taskId));
    } catch (e) { setTimeout(tick, 800); return; }
    if (!p || !p.id) return;
    if (!p.done) {
      const pct = Math.round(Number(p.pct) || 0);
      btn.disabled = true;
      btn.textContent = pct > 0 ? '安装 ' + pct + '%' : p.stage === 'verify' ? '核对中…'
        : '安装中 ' + Math.floor((Date.now() - started) / 1000) + 's';
      btn.title = p.message || '';
      setTimeout(tick, 800);
      return;
    }
    if (p.error) {
      btn.disabled = false;
      btn.textContent = '一键安装';
      dialog('没装成', '<p>' + escapeHtml(p.error) + '</p><p class="hint">可以换个包，或回精选清单点「官网」自己下。</p>');
      return;
    }
    btn.textContent = '已装好';
    btn.title = p.message || '';
    const so = store.online;
    if (so && Array.isArray(so.items)) {
      const want = String(pkgId).toLowerCase();
      for (const it of so.items) {
        if (String(it.id || '').toLowerCase() === want) { it.installed = true; it.installedVer = p.version || it.installedVer; }
      }
      runLogged(renderOnlineBar);
    }
    dialog('装好了', '<p>「' + escapeHtml(p.name || name) + '」' + escapeHtml(p.message || '安装完成') + '。</p>' +
      '<p class="hint">已装软件列表在「软件商店 → 已装软件」里可以复查。</p>');
    loadSoftware();
    runLogged(loadStore);
  };
  setTimeout(tick, 800);
}

async function openOfficial(id) {
  let r;
  try {
    r = await postJSON('/api/store/open', { id });
  } catch (e) {
    return;
  }
  if (r && r.error) dialog('打不开官网', '<p>' + escapeHtml(r.error) + '</p>');
}

// The one listener of the view: chips, the way back from search mode, the cards' buttons.
document.addEventListener('click', (e) => {
  const view = e.target.closest && e.target.closest('#av-store');
  if (!view) return;
  const chip = e.target.closest('[data-cat]');
  if (chip) {
    store.cat = chip.dataset.cat;
    renderStoreCats();
    renderStore();
    return;
  }
  if (e.target.closest('[data-store-back]')) {
    store.online = null;
    renderOnlineBar();
    renderStore();
    return;
  }
  const wg = e.target.closest('[data-wg-install]');
  if (wg) {
    const pkg = wg.closest('[data-pkg]').dataset.pkg;
    const it = ((store.online && store.online.items) || []).find((x) => x.id === pkg);
    if (!wg.disabled) confirmWingetInstall(wg, pkg, (it && it.name) || pkg);
    return;
  }
  const card = e.target.closest('[data-id]');
  if (!card) return;
  const inst = e.target.closest('[data-store-install]');
  if (inst) { if (!inst.disabled) installFromStore(inst, card.dataset.id); return; }
  if (e.target.closest('[data-store-open]')) openOfficial(card.dataset.id);
});

setStoreLoader(loadStore);
registerPage('software', loadStoreIfShown);
