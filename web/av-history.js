// The scan history panel: the last scans' counts and results.

import { api, escapeHtml, showDamaged, storedItems } from './common.js';
import { avEl, avErr, avListMsg, avTimeStr } from './av-common.js';

const AV_HIST_MODE = { quick: '快速扫描', full: '全盘扫描' };

export async function loadScanHistory() {
  const host = avEl('gdHistList');
  if (!host) return;
  avListMsg(host, '读取扫描历史…');
  let items;
  try {
    const r = await api('/api/av/history?n=20');
    if (r && r.error) throw new Error(r.error);
    showDamaged(host, (r && r.damaged) || '');
    items = storedItems(r);
  } catch (e) {
    avListMsg(host, '读取失败：' + avErr(e));
    return;
  }
  if (!items.length) { avListMsg(host, '还没有扫描记录，扫一次就有了。'); return; }
  host.innerHTML = items.map((h) => {
    const root = String(h.root || '').split(' | ')[0];
    return '<div class="av-hist-row"' + (root ? ' title="' + escapeHtml(root) + '"' : '') + '><span class="muted">' +
      escapeHtml(avTimeStr(h.time)) + '</span><b>' + escapeHtml(AV_HIST_MODE[h.mode] || '自定义扫描') + '</b><span>' +
      escapeHtml((h.result || '扫 ' + (h.scanned || 0) + ' 个文件') + ' · ' + (h.seconds || 0) + ' 秒' + (root ? ' · ' + root : '')) +
      '</span></div>';
  }).join('');
}
