// Tabs, tool pages and the loaders the pages register with the frame. A loader's failure is shown on
// its page and logged; a host that no page registered for shows the empty state.

import { $, runLogged } from './common.js';

const pageLoaders = new Map();  // page name -> [{ fn, args, box }] in the order the pages load (app.js)
const pageLeaves = [];          // run before every page switch

// Called by a page's module while it runs: fn(...args) runs each time the page shows.
export function registerPage(name, fn, ...args) {
  if (typeof fn !== 'function') throw new TypeError('registerPage ' + name + ': the loader is not a function');
  if (!pageLoaders.has(name)) pageLoaders.set(name, []);
  pageLoaders.get(name).push({ fn, args, box: null });
}

export function registerLeave(fn) { pageLeaves.push(fn); }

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

function errorText(e) { return String((e && e.message) || e).replace(/[。.]$/, ''); }

// One notice per loader, under the page head, so a later success can take its own notice away.
function showLoadError(name, entry, e) {
  console.error('页面「' + name + '」没能加载（' + (entry.fn.name || '匿名') + '）：', e);
  const el = document.getElementById('page-' + name);
  if (!el) return;
  if (!entry.box || !entry.box.isConnected) {
    entry.box = document.createElement('div');
    entry.box.className = 'err page-load-err';
    entry.box.setAttribute('role', 'alert');
    const after = [...el.querySelectorAll(':scope > .page-load-err')].pop() || el.querySelector(':scope > .page-head');
    if (after) after.after(entry.box); else el.prepend(entry.box);
  }
  entry.box.textContent = '这部分没能加载：' + errorText(e) + '。稍后再打开这一页试试。';
}

function clearLoadError(entry) {
  if (entry.box) entry.box.remove();
  entry.box = null;
}

function runLoader(name, entry) {
  let p;
  try {
    p = entry.fn(...entry.args);
  } catch (e) {
    showLoadError(name, entry, e);
    return;
  }
  if (p && typeof p.then === 'function') p.then(() => clearLoadError(entry), (e) => showLoadError(name, entry, e));
  else clearLoadError(entry);
}

function loadTabPages(name) {
  const list = pageLoaders.get(name);
  if (!list || !list.length) { showEmptyIfBare(name); return; }
  for (const entry of list) runLoader(name, entry);
}

function leavePages() { for (const fn of pageLeaves) runLogged(fn); }

function allPages() { return document.querySelectorAll('section.page'); }

export function showTab(tab) {
  leavePages();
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

export function activeTab() {
  const t = document.querySelector('.tab.active');
  return t ? t.dataset.tab : '';
}

export function showTool(name) {
  leavePages();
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

// The search overlay imports the frame, so its toggle and close come in from the start-up.
export function setupNavigation({ toggleSearch, closeSearch }) {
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
      runLogged(closeSearch);
      showTab('home');
    } else if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      runLogged(toggleSearch);
    }
  });
  $('#btnSearch').addEventListener('click', () => runLogged(toggleSearch));
}
