// The behaviour monitor's panel: its switches, its figures and its latest events.

import { amPost, escapeHtml, textP } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { AV_LEVEL, avEl, avErr, avGet, avListMsg, avSet, avTimeStr } from './av-common.js';

const AV_BX_KIND = { process: '进程启动', file: '落地文件', registry: '启动项', network: '可疑外连' };
const AV_WATCHERS = [['procWatch', '进程'], ['fileWatch', '文件'], ['regWatch', '启动项'], ['netWatch', '外连']];
const AV_BX_MAX = 40;

let bx = null;  // the monitor's last reply

export async function loadBehavior() {
  if (!avEl('gdBxPanel')) return;
  try {
    renderBehavior(await avGet('/api/av/behavior'));
  } catch (e) {
    avSet('gdBxStat', '读取行为监控失败：' + avErr(e));
  }
}

function avBxEvent(ev) {
  const kind = AV_BX_KIND[ev.kind] || ev.kind || '';
  const meta = avTimeStr(ev.time) + (ev.pid ? ' · PID ' + ev.pid : '') + (ev.rule ? ' · ' + ev.rule : '');
  return '<div class="av-row"><div><b>' + escapeHtml(ev.title || kind) + '</b> <small class="muted">' +
    escapeHtml(kind + (ev.level ? ' · ' + AV_LEVEL(ev.level) + ' ' + (ev.score || 0) + ' 分' : '')) + '</small></div>' +
    (ev.detail ? '<div>' + escapeHtml(ev.detail) + '</div>' : '') +
    (ev.path ? '<div class="mono">' + escapeHtml(ev.path) + '</div>' : '') +
    '<div class="muted">' + escapeHtml(meta) + '</div></div>';
}

export function renderBehavior(d) {
  bx = d || {};
  const on = !!bx.enabled;
  const alive = on && !!bx.running;
  const sw = avEl('btnBxToggle');
  sw.title = on ? '关闭行为监控' : '开启行为监控';
  sw.classList.toggle('is-on', on);
  avEl('dockBxDot').classList.toggle('is-on', alive);
  const auto = avEl('btnBxAuto');
  auto.title = '自动隔离：' + (bx.autoQuarantine ? '开' : '关');
  auto.classList.toggle('is-on', !!bx.autoQuarantine);
  auto.disabled = !on;
  let stat;
  if (alive) {
    const w = AV_WATCHERS.filter(([k]) => bx[k]).map(([, label]) => label);
    stat = '运行中 · 监控 ' + (w.length ? w.join(' · ') : '全部关闭') + ' · 已记录进程 ' + (bx.procEvents || 0) +
      ' / 文件 ' + (bx.fileEvents || 0) + ' / 启动项 ' + (bx.regEvents || 0) + ' / 外连 ' + (bx.netEvents || 0) +
      ((bx.quarantined || 0) > 0 ? ' · 已自动隔离 ' + bx.quarantined : '');
  } else {
    stat = on ? '已开启但监控还没跑起来，刷新一下看看' : '监控已关闭，不开也不影响手动扫描';
  }
  avSet('gdBxStat', stat);
  const events = Array.isArray(bx.events) ? bx.events : [];
  const list = avEl('gdBxList');
  if (!events.length) avListMsg(list, on ? '暂无行为记录；有可疑动作会出现在这里。' : '监控未开启，没有记录。');
  else list.innerHTML = events.slice(0, AV_BX_MAX).map(avBxEvent).join('');
}

async function avBxPatch(patch) {
  try {
    renderBehavior(await amPost('/api/av/behavior', patch));
  } catch (e) {
    dialog('行为监控', textP('设置失败：' + avErr(e)));
  }
}

export function avBxAuto() {
  if (bx && bx.autoQuarantine) { avBxPatch({ autoQuarantine: false }); return; }
  dialogConfirm('开启自动隔离？', '<p>只有病毒级的落地文件会被自动移进隔离区，只移动不删除，随时能还原；可疑的只提示、不动它。监控关着时什么也不会发生。</p>',
    '开启', () => { hideDialog(); avBxPatch({ autoQuarantine: true }); });
}

export function avBxClear() {
  dialogConfirm('清空行为记录？', '<p>只清掉界面上的记录，不动隔离区和病毒库。</p>', '清空', async () => {
    try {
      renderBehavior(await amPost('/api/av/behavior/clear'));
      hideDialog();
    } catch (e) {
      dialog('清空失败', textP(avErr(e)));
    }
  });
}

export const avBxToggle = () => avBxPatch({ enabled: !(bx && bx.enabled) });
