// The global search overlay: the frame routes Ctrl/Cmd+K, Escape and the bar's button to
// toggleSearch and closeSearch (handed to it by the start-up). Typing asks "/api/search" 160 ms
// after the last key; every request carries a sequence number so that a late reply to an older
// query never overwrites a newer one.
// Titles and details come from the registry and the disk and are escaped.

import { $, api, escapeHtml, postJSON, runLogged } from './common.js';
import { dialog } from './dialog.js';
import { showTab, showTool } from './tabs.js';
import { buildSoftwarePage, showAppsView, swPage } from './software.js';

const SEARCH_EMPTY = '输入关键词，功能、已装软件、最近文档一起搜。';
const SEARCH_KINDS = { tool: '功能', app: '软件', file: '文档' };
const search = {
  seq: 0,
  timer: 0,
  items: [],
  sel: 0,
};

(function buildSearch() {
  document.body.insertAdjacentHTML('beforeend',
    '<div class="search-mask hidden" id="searchMask"><div class="search-box" role="dialog" aria-modal="true" aria-label="全局搜索">' +
    '<div class="search-head"><input id="searchInput" type="text" autocomplete="off" spellcheck="false" placeholder="搜功能、软件、最近文档…">' +
    '<kbd>Esc</kbd></div><div class="search-list" id="searchList"></div>' +
    '<div class="search-foot">↑↓ 选择　Enter 打开　Esc 关闭　<span>Ctrl+K 随时唤起</span></div></div></div>');
  const mask = $('#searchMask');
  mask.addEventListener('click', (e) => {
    if (e.target === mask) { closeSearch(); return; }
    const row = e.target.closest('.search-row');
    if (!row) return;
    search.sel = Number(row.dataset.i);
    openSearchItem(search.items[search.sel]);
  });
  $('#searchInput').addEventListener('input', onSearchInput);
  document.addEventListener('keydown', onSearchKey);
})();

function searchOpen() { return !$('#searchMask').classList.contains('hidden'); }

function searchHint(text) {
  search.items = [];
  $('#searchList').innerHTML = '<div class="search-hint">' + escapeHtml(text) + '</div>';
}

function openSearch() {
  $('#searchMask').classList.remove('hidden');
  if (!$('#searchInput').value.trim()) searchHint(SEARCH_EMPTY);
  setTimeout(() => { const i = $('#searchInput'); i.focus(); i.select(); }, 30);
}

export function closeSearch() { $('#searchMask').classList.add('hidden'); }

export function toggleSearch() { if (searchOpen()) closeSearch(); else openSearch(); }

function onSearchInput() {
  clearTimeout(search.timer);
  const raw = $('#searchInput').value;
  if (!raw.trim()) {
    search.seq++;  // a reply still on its way belongs to text that is gone
    searchHint(SEARCH_EMPTY);
    return;
  }
  search.timer = setTimeout(() => runSearch(raw), 160);
}

async function runSearch(raw) {
  const seq = ++search.seq;
  let j;
  try {
    j = await api('/api/search?q=' + encodeURIComponent(raw));
  } catch (e) {
    if (seq === search.seq) searchHint('搜索接口没响应，稍后再试');
    return;
  }
  if (seq !== search.seq) return;
  renderSearch(j || {});
}

function renderSearch(j) {
  const items = Array.isArray(j.items) ? j.items : [];
  if (!items.length) {
    if (!j.query) { searchHint('输入关键词开始搜索'); return; }
    searchHint('没有找到“' + j.query + '”' + (j.filesReady ? '' : '；最近文档索引还在准备，稍后再试'));
    return;
  }
  search.items = items;
  search.sel = 0;
  $('#searchList').innerHTML = items.map((it, i) => '<div class="search-row' + (i === 0 ? ' sel' : '') + '" data-i="' + i + '">' +
    '<span class="sr-kind">' + escapeHtml(SEARCH_KINDS[it.kind] || '结果') + '</span><div class="sr-main"><b>' +
    escapeHtml(it.title) + '</b><span class="muted">' + escapeHtml(it.detail || it.subtitle) + '</span></div>' +
    '<span class="sr-go">' + (it.kind === 'file' ? '打开' : '查看') + ' ›</span></div>').join('');
}

function moveSearchSel(step) {
  const rows = document.querySelectorAll('#searchList .search-row');
  if (!rows.length) return;
  search.sel = (search.sel + step + rows.length) % rows.length;
  rows.forEach((r, i) => r.classList.toggle('sel', i === search.sel));
  rows[search.sel].scrollIntoView({ block: 'nearest' });
}

function onSearchKey(e) {
  if (!searchOpen()) return;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    moveSearchSel(e.key === 'ArrowDown' ? 1 : -1);
  } else if (e.key === 'Enter' && search.items[search.sel]) {
    e.preventDefault();
    openSearchItem(search.items[search.sel]);
  }
}

async function openSearchItem(it) {
  if (!it) return;
  closeSearch();
  if (it.action === 'tool') { showTool(it.target); return; }
  if (it.action === 'tab') { showTab(it.target); return; }
  if (it.action === 'app') {
    swPage.query = it.title;
    runLogged(buildSoftwarePage);
    const box = $('#swSearch');
    if (box) box.value = it.title;
    showTab('apps');
    runLogged(showAppsView, 'installed');
    return;
  }
  if (it.action !== 'file') return;
  let j = null;
  try {
    j = await postJSON('/api/recent/open', { path: it.target });
  } catch (e) { j = null; }
  if (!j || j.error) dialog('打不开这个文件', '<p>' + escapeHtml((j && j.error) || '文件可能已被移动或删除') + '</p>');
}
