// The settings page, built from the drawer's panes: a rail of the cards in a fixed order that follows
// the scroll, fold states, the quit button.

import { icon } from './icons.js';
import { $, escapeHtml, runLogged } from './common.js';
import { dialogConfirm } from './dialog.js';
import { showTab } from './tabs.js';
import { loadSkin } from './skin.js';
import { loadAuth } from './account.js';

const PANE_ORDER = ['外观皮肤', '常驻与巡检', '云端情报', '关于与更新', '隔离区与白名单'];
const PANE_NAV = {
  '外观皮肤': ['palette', '外观与皮肤', '背景 · 主色 · 通透度'],
  '常驻与巡检': ['timer', '常驻与巡检', '开机自启 · 定时体检'],
  '云端情报': ['cloud', '云端情报', '哈希上报 · 云端判定'],
  '关于与更新': ['info', '关于与更新', '版本 · 更新通道'],
  '隔离区与白名单': ['shield', '安全名单', '隔离区 · 信任项'],
};
function paneHeading(p) {
  const h = p.querySelector('.pane-head h3');
  return h ? h.textContent.trim() : '';
}

export function buildSettings() {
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
  let railPausedUntil = 0;  // a click on the rail scrolls; the scroll must not move the mark back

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
  $('#btnQuit').addEventListener('click', confirmQuit);
}

export function openSettings() {
  showTab('settings');
  runLogged(loadAuth);
  runLogged(loadSkin);
}

function confirmQuit() {
  dialogConfirm('退出管家', '<p>退出后内存告警和每日巡检都会停，下次开机自启才会再起来。</p>', '确认退出', () => {
    fetch('/api/quit', { method: 'POST' }).catch(() => {});
  });
}
