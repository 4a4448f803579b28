// The antivirus page: the engine summary, quick scans with their live stream and findings, the
// quarantine, the behaviour monitor, the scan history, and the settings section of the quarantine
// and the allow list. Each part lives in a module of its own (av-*.js); this one builds the page, binds its
// buttons and hands the shared pieces to the database half (avdb.js).
// Paths, signature, rule and file names, notes and model replies are outside text: a name that
// scripted the window could call the local API, so every one enters the page escaped.

import { icon } from './icons.js';
import { panelHtml } from './common.js';
import { registerPage } from './tabs.js';
import { avEl } from './av-common.js';
import { loadAV, toggleRealtime } from './av-summary.js';
import { avScan } from './av-scan.js';
import { avAllowAdd, loadAllowList, loadQuarantineList } from './av-lists.js';
import { loadScanHistory } from './av-history.js';
import { avBxAuto, avBxClear, avBxToggle, loadBehavior } from './av-behavior.js';

// The database half of the page imports these from here, so this page is always built first.
export { avErr, avGet, avOne, avOpenScanBox, avOwnCount, avTimeStr } from './av-common.js';
export { loadAV, setReviewPoll } from './av-summary.js';
export { findingCount, ownAddAll, ownAddSummary, renderAVThreats, setFindings } from './av-findings.js';
export { renderBehavior } from './av-behavior.js';

(function buildGuardPage() {
  const el = document.getElementById('page-guard');
  if (!el) return;
  el.dataset.empty = '0';
  const card = (label, valId, extra) => '<div class="av-stat"><span class="av-stat-label">' + label + '</span>' +
    '<b class="av-stat-val" id="' + valId + '">--</b>' + extra + '</div>';
  const dock = (id, icon, label, extra) => '<button class="av-dock-btn" id="' + id + '"><span class="av-dock-icon">' + icon +
    '</span><span>' + label + '</span>' + extra + '</button>';
  // A panel of the dock, hidden until its button opens it.
  const panel = (id, head, hint, actions, body) => panelHtml(head, hint, '<div class="head-actions">' + actions + '</div>', body,
    { cls: 'net-panel av-panel hidden', id });
  el.innerHTML =
    '<div class="page-head"><h2>病毒查杀</h2><p class="hint" id="gdPageHint">Qarvel查杀引擎 · 自研 PE 特征 + 行为评分，独立于系统 Defender</p></div>' +
    '<div class="av-hero"><div class="av-shield" aria-hidden="true">' + icon('shield') + '</div>' +
    '<div class="av-hero-text"><b id="gdHeroTitle">正在读取防护状态…</b><p class="muted" id="gdHeroSub"></p></div>' +
    '<div class="av-hero-acts"><button class="btn ghost small" id="btnGdUpdate">更新病毒库</button>' +
    '<button class="btn primary big" id="btnGdScan">立即快速扫描</button></div></div>' +
    '<div class="av-stats">' +
    card('实时保护', 'gdRtVal', '<small class="muted" id="gdRtHint"></small>' +
      '<button class="btn ghost small" id="btnRtToggle">切换实时保护</button>') +
    card('病毒库', 'gdSigVal', '<span class="av-stat-big" id="gdSigBig"></span><small class="muted" id="gdSigHint"></small>') +
    card('上次扫描', 'gdScanVal', '<span class="av-stat-big" id="gdScanBig"></span><small class="muted" id="gdScanHint"></small>') +
    '<div class="av-stat"><span class="av-stat-label">隔离区</span><b class="av-stat-val" id="gdQuarCount">0</b>' +
    '<small class="muted">命中文件可随时还原</small></div>' +
    '</div>' +
    '<div class="av-dock">' +
    dock('dockQuar', icon('box'), '隔离区', '<b class="av-dock-num" id="dockQuarNum">0</b>') +
    dock('dockBx', icon('eye'), '行为监控', '<i class="av-dot" id="dockBxDot"></i>') +
    dock('dockHist', icon('history'), '扫描历史', '') +
    dock('dockEngine', icon('chip'), '引擎 / 库', '') +
    '</div>' +
    '<div class="net-panel av-panel hidden" id="gdScanPanel"><div class="page-head"><h3>扫描结果</h3></div>' +
    '<div class="av-scanbox hidden" id="gdScanBox"><span class="av-spin" aria-hidden="true">' + icon('spin') + '</span><span class="av-done" aria-hidden="true">' + icon('check') + '</span>' +
    '<div class="av-scanbox-text"><b id="gdScanTitle"></b><small class="muted" id="gdScanTime"></small></div>' +
    '<i class="bar av-indet"><i class="bar-fill"></i></i></div>' +
    '<div class="av-flow" id="gdFlow"></div>' +
    '<div class="av-feed hidden" id="gdFeed"><div class="av-feed-head"><b>大模型复核实时</b><small class="muted" id="gdFeedCount"></small></div>' +
    '<p class="av-feed-now" id="gdFeedNow">等待下一批…</p><div class="av-feed-list" id="gdFeedList"></div></div>' +
    '<p class="av-result" id="gdResult"></p>' +
    '<p class="muted av-review-hist" id="gdReviewHist"></p>' +
    '<div class="av-threats" id="gdThreats"></div></div>' +
    panel('gdQuarPanel', '隔离区', '命中病毒级的文件会被移到这里，只移动不删除，随时能还原或彻底删除',
      '<button class="icon-btn" id="btnQuarRefresh" title="刷新隔离区" aria-label="刷新隔离区">' + icon('refresh') + '</button>',
      '<div class="av-list" id="gdQuarList"><div class="muted">读取隔离区…</div></div>') +
    panel('gdBxPanel', '行为监控', '用户态轮询：新进程启动、落地文件、开机启动项、可疑外连。只做线索提示，不装驱动、不挂钩进程。',
      '<button class="icon-btn" id="btnBxToggle" title="开启行为监控" aria-label="行为监控开关">' + icon('power') + '</button>' +
      '<button class="icon-btn" id="btnBxAuto" title="自动隔离：关" aria-label="自动隔离" disabled>' + icon('shield') + '</button>' +
      '<button class="icon-btn" id="btnBxClear" title="清空行为记录" aria-label="清空行为记录">' + icon('trash') + '</button>',
      '<p class="muted" id="gdBxStat">正在读取行为监控状态…</p><div class="av-list" id="gdBxList"></div>' +
      '<p class="hint av-note">监控目录：下载、桌面、临时目录、两个启动目录。命中的程序会再做一次 PE 与规则复核，只有病毒级且开了自动隔离才会自动进隔离区。</p>') +
    panel('gdHistPanel', '扫描历史', '最近 20 次扫描的数量与结论，只记结果、不存文件内容',
      '<button class="icon-btn" id="btnGdHistRefresh" title="刷新扫描历史" aria-label="刷新扫描历史">' + icon('refresh') + '</button>',
      '<div class="av-list" id="gdHistList"></div>') +
    '<div class="net-panel av-panel hidden" id="gdEnginePanel"><div class="page-head"><h3>引擎 / 库</h3>' +
    '<p class="hint" id="gdEngMode">双库</p></div><div class="av-pills">' +
    '<button class="av-pill" id="btnGdMode">切自有库</button>' +
    '<button class="av-pill" id="btnGdOwn">自有库 --</button>' +
    '<button class="av-pill" id="btnGdReview">复核中</button>' +
    '<button class="av-pill" id="btnGdQJump" title="跳到本页隔离区">0 个</button></div></div>';
})();

(function buildListsPane() {
  const host = document.getElementById('listsHost');
  if (!host) return;
  host.innerHTML =
    '<p class="hint">隔离的不执行，白名单不再判定</p>' +
    '<div class="av-sub"><div class="row"><b>隔离区</b><button class="btn ghost small" id="btnQRefresh">刷新</button></div>' +
    '<div class="av-list" id="gdQList"></div>' +
    '<p class="hint">被隔离的文件不会被执行，点「还原」放回原位置，并自动加入白名单。</p></div>' +
    '<div class="av-sub"><div class="row"><b>白名单</b></div>' +
    '<div class="av-allow-add"><input class="av-input" id="gdAllowPath" placeholder="文件或目录路径">' +
    '<button class="btn small" id="btnAllowAdd">加入</button><button class="btn ghost small" id="btnAllowRefresh">刷新</button></div>' +
    '<div class="av-list" id="gdAllowList"></div>' +
    '<p class="hint">信任的文件或目录不再参与扫描判定，适合自家编译产物、开发工具。</p></div>';
})();

// ---- dock and panels ----
const AV_PANELS = {
  dockQuar: ['gdQuarPanel', () => loadQuarantineList('guard')],
  dockBx: ['gdBxPanel', () => loadBehavior()],
  dockHist: ['gdHistPanel', () => loadScanHistory()],
  dockEngine: ['gdEnginePanel', null],
};

function avTogglePanel(dockId) {
  const [panelId, loader] = AV_PANELS[dockId];
  const panel = avEl(panelId);
  const open = panel.classList.contains('hidden');
  panel.classList.toggle('hidden', !open);
  avEl(dockId).classList.toggle('is-on', open);
  if (!open) return;
  if (loader) loader();
  panel.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

(function bindGuardPage() {
  if (!avEl('btnGdScan')) return;
  avEl('btnGdScan').addEventListener('click', () => avScan('quick', ''));
  avEl('btnRtToggle').addEventListener('click', toggleRealtime);
  for (const id of Object.keys(AV_PANELS)) avEl(id).addEventListener('click', () => avTogglePanel(id));
  avEl('btnGdQJump').addEventListener('click', () => avTogglePanel('dockQuar'));
  avEl('btnQuarRefresh').addEventListener('click', () => loadQuarantineList('guard'));
  avEl('btnGdHistRefresh').addEventListener('click', loadScanHistory);
  avEl('btnBxToggle').addEventListener('click', avBxToggle);
  avEl('btnBxAuto').addEventListener('click', avBxAuto);
  avEl('btnBxClear').addEventListener('click', avBxClear);
  if (!avEl('btnQRefresh')) return;
  avEl('btnQRefresh').addEventListener('click', () => loadQuarantineList('settings'));
  avEl('btnAllowAdd').addEventListener('click', avAllowAdd);
  avEl('btnAllowRefresh').addEventListener('click', loadAllowList);
})();

registerPage('guard', loadAV);
registerPage('guard', loadScanHistory);
registerPage('guard', loadQuarantineList, 'guard');
registerPage('settings', loadQuarantineList, 'settings');
registerPage('settings', loadAllowList);
