// The stored lists: the quarantine (on the page's panel and in the settings) and the allow list.

import { amPost, escapeHtml, fmtSize, mutedDiv, showDamaged, textP } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { AV_LEVEL, avActs, avBigList, avEl, avErr, avGet, avListMsg, avTimeStr } from './av-common.js';
import { loadAV } from './av-summary.js';

// A stored list read into host, one row per item; a failed read or an empty list says so in place.
async function avLoadList(host, route, failText, emptyText, row, acts) {
  if (!host) return;
  let r;
  try {
    r = await avGet(route);
  } catch (e) {
    showDamaged(host, '');
    avListMsg(host, failText + avErr(e));
    return;
  }
  showDamaged(host, r && r.damaged);
  const items = Array.isArray(r.items) ? r.items : [];
  if (!items.length) { avListMsg(host, emptyText); return; }
  avBigList(host, row, acts).set(items);
}

export function loadQuarantineList(target) {
  return avLoadList(avEl(target === 'guard' ? 'gdQuarList' : 'gdQList'), '/api/av/quarantine', '读取隔离区失败：', '隔离区是空的。',
    (q) => '<div><b>' + escapeHtml(q.name || '') + '</b> <small class="muted">' +
      escapeHtml(AV_LEVEL(q.level) + ' · ' + (q.rule || '')) + '</small></div>' +
      '<div class="mono">' + escapeHtml(q.original || '') + '</div>' +
      mutedDiv('隔离于 ' + avTimeStr(q.time) + ' · ' + fmtSize((q.size || 0) / 1048576)) +
      avActs([['del', '彻底删除'], ['restore', '还原', '', true]]), { del: avQDelete, restore: avQRestore });
}

async function avQRestore(q) {
  try {
    const r = await amPost('/api/av/quarantine/restore', { id: q.id });
    dialog('已还原', textP(r.message || '已还原'));
    loadAV();
  } catch (e) {
    dialog('还原失败', textP(avErr(e)));
  }
}

function avQDelete(q) {
  dialogConfirm('彻底删除？', textP(q.id || '', 'mono') + '<p>删除后无法还原。</p>', '删除', async () => {
    try {
      await amPost('/api/av/quarantine/delete', { id: q.id });
      hideDialog();
      loadAV();
    } catch (e) {
      dialog('删除失败', textP(avErr(e)));
    }
  });
}

export function loadAllowList() {
  return avLoadList(avEl('gdAllowList'), '/api/av/allow', '读取白名单失败：', '白名单是空的。命中后点「加白」或手动填路径即可。',
    (a) => '<div><b>' + escapeHtml(a.note || '信任项') + '</b> <small class="muted">' + escapeHtml(a.time || '') +
      '</small></div><div class="mono">' + escapeHtml(a.path || '') + '</div>' + avActs([['out', '移出']]), { out: avAllowRemove });
}

async function avAllowRemove(a) {
  try {
    await amPost('/api/av/allow/remove', { path: a.path });
    loadAV();
  } catch (e) {
    dialog('移出失败', textP(avErr(e)));
  }
}

export async function avAllowAdd() {
  const input = avEl('gdAllowPath');
  const path = input.value.trim();
  if (!path) { dialog('先填路径', '<p>填一个文件或目录路径，再点加入白名单。</p>'); return; }
  try {
    await amPost('/api/av/allow', { path, note: '手动加入' });
    input.value = '';
    loadAV();
  } catch (e) {
    dialog('加白失败', textP(avErr(e)));
  }
}
