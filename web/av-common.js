// What the parts of the antivirus page share: small helpers, the windowed lists with their row
// buttons, and the scan box the scans and the database actions both open.

import { api, escapeHtml, mutedDiv } from './common.js';
import { bigKey, BigList } from './biglist.js';

export const AV_LEVEL = (l) => (l === 'malware' ? '病毒' : '可疑');

export const avErr = (e) => (e && e.message) || String(e);
export const avEl = (id) => document.getElementById(id);
export function avSet(id, text) { const e = avEl(id); if (e) e.textContent = text; }
export const avOne = (x) => Number(x || 0).toFixed(1);
export const avOwnCount = (r) => (r && (r.ownFiles || r.ownCount)) || 0;

// A GET that throws on a reply carrying error, so reads report both failures the same way.
export async function avGet(path) {
  const r = await api(path);
  if (!r || typeof r !== 'object') throw new Error('空回复');
  if (r.error) throw new Error(r.error);
  return r;
}

export function avTimeStr(t) {
  const s = String(t || '');
  if (!s || s.startsWith('0001')) return '--';
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return '--';
  const p = (n) => String(n).padStart(2, '0');
  return p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

export function avListMsg(host, text) { host.innerHTML = mutedDiv(text); }

// Long lists of rows (findings, the quarantine): rows are markup, drawn only near the viewport, and
// one listener per list finds a clicked button's item by the row's key.

// specs: [[act, text, title, primary], ...]: a row's small buttons as markup.
export function avActs(specs) {
  return '<div class="av-acts">' + specs.map(([act, text, title, primary]) => '<button class="btn small ' +
    (primary ? 'primary' : 'ghost') + '" data-act="' + act + '"' + (title ? ' title="' + escapeHtml(title) + '"' : '') + '>' +
    escapeHtml(text) + '</button>').join('') + '</div>';
}

const avLists = new Map();
// The windowed list in host; row(item) gives a row's inside, acts[name](item, index) runs a button.
export function avBigList(host, row, acts) {
  let list = avLists.get(host);
  if (list) { list.opt.inner = row; list.acts = acts; return list; }
  list = new BigList(host, { key: bigKey, rowHeight: 96, inner: row,
    row: (it) => '<div class="av-row" data-k="' + bigKey(it) + '">' + list.opt.inner(it) + '</div>' });
  list.acts = acts;
  avLists.set(host, list);
  host.addEventListener('click', (e) => {
    const b = e.target.closest('[data-act]');
    const r = b && b.closest('[data-k]');
    if (!r || !host.contains(r)) return;
    const i = list.indexOf((it) => bigKey(it) === r.dataset.k);
    const fn = list.acts[b.dataset.act];
    if (i >= 0 && fn) fn(list.items[i], i);
  });
  return list;
}

// The windowed list already made in host, if any.
export const avListOf = (host) => avLists.get(host);

// The result panel hides itself a moment after a clean scan; opening the box again keeps it.
let hideTimer = null;

export function avCancelHide() {
  clearTimeout(hideTimer);
  hideTimer = null;
}

export function avOpenScanBox() {
  avCancelHide();
  avEl('gdScanPanel').classList.remove('hidden');
  avEl('gdScanBox').classList.remove('hidden', 'is-done', 'is-fail');
}

// Hides the result panel after ms, then runs done.
export function avHideScanPanelLater(ms, done) {
  avCancelHide();
  hideTimer = setTimeout(() => {
    hideTimer = null;
    avEl('gdScanPanel').classList.add('hidden');
    done();
  }, ms);
}
