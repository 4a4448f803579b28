// The antivirus page: the engine summary, quick scans with their live stream and findings, the
// quarantine, the behaviour monitor, the scan history, and the settings section of the quarantine
// and the allow list. The database actions (avdb.js) share this page's controls and state.
// Paths, signature, rule and file names, notes and model replies are outside text: a name that
// scripted the window could call the local API, so every one enters the page escaped.

import { icon } from './icons.js';
import { amPost, api, escapeHtml, fmtSize, mutedDiv, panelHtml, postJSON, runLogged, showDamaged, storedItems,
  textP } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerPage } from './tabs.js';
import { bigKey, BigList } from './biglist.js';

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

// ---- shared state (avdb.js reads and drives it too) ----
export const av = {
  timer: null,  // the scan poll's interval
  taskId: '',  // the scan that poll follows; answers for any other are dropped
  hideTimer: null,  // hides the result panel after a clean scan
  findings: [],
  have: 0,  // findings of the running scan already taken into the live flow
  flow: null,  // the live flow's windowed rows
  flowKeys: new Set(),
  curRow: null,
  bx: null,
  sigHint: '',  // the database hint before the review figures are added
  loadingTimer: 0,
};

const AV_LEVEL = (l) => (l === 'malware' ? '病毒' : '可疑');
const AV_BX_KIND = { process: '进程启动', file: '落地文件', registry: '启动项', network: '可疑外连' };
const AV_HIST_MODE = { quick: '快速扫描', full: '全盘扫描' };
const AV_VERDICT = { malware: '病毒', suspicious: '可疑', clean: '干净', unknown: '拿不准' };
const AV_ADVICE = { quarantine: '建议隔离', review: '建议人工再看一眼', allow: '建议放行' };
const AV_WATCHERS = [['procWatch', '进程'], ['fileWatch', '文件'], ['regWatch', '启动项'], ['netWatch', '外连']];
const AV_BX_MAX = 40;
const AV_POLL_MS = 900;
const AV_FLOW_STEP = 400;  // findings per poll of a running scan: each reply stays small to parse
const AV_FIRST = 300;  // the top of a finished list, drawn while the rest is read
const AV_WINDOW = 2000;  // findings per read of a finished list: no reply too big to parse at once
const AV_HIDE_MS = 2500;

export const avErr = (e) => (e && e.message) || String(e);
const avEl = (id) => document.getElementById(id);
function avSet(id, text) { const e = avEl(id); if (e) e.textContent = text; }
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

function avListMsg(host, text) { host.innerHTML = mutedDiv(text); }

// Long lists of rows (findings, the quarantine): rows are markup, drawn only near the viewport, and
// one listener per list finds a clicked button's item by the row's key.

// specs: [[act, text, title, primary], ...]: a row's small buttons as markup.
function avActs(specs) {
  return '<div class="av-acts">' + specs.map(([act, text, title, primary]) => '<button class="btn small ' +
    (primary ? 'primary' : 'ghost') + '" data-act="' + act + '"' + (title ? ' title="' + escapeHtml(title) + '"' : '') + '>' +
    escapeHtml(text) + '</button>').join('') + '</div>';
}

const avLists = new Map();
// The windowed list in host; row(item) gives a row's inside, acts[name](item, index) runs a button.
function avBigList(host, row, acts) {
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

// ---- summary ----
function avThreatReported(res) {
  for (const m of String(res || '').matchAll(/(\d+)\s*个威胁/g)) if (Number(m[1]) > 0) return true;
  return false;
}

export function avOpenScanBox() {
  clearTimeout(av.hideTimer);
  av.hideTimer = null;
  avEl('gdScanPanel').classList.remove('hidden');
  avEl('gdScanBox').classList.remove('hidden', 'is-done', 'is-fail');
}

function avPaintStatus(s) {
  const own = avOwnCount(s);
  const sh = s.shadow || {};
  const cov = avOne(sh.coverage) + '%（' + avOne(sh.days) + ' 天）';
  avSet('gdPageHint', s.engine + ' v' + s.version + ' · 自研 PE 特征 + 行为评分，独立于系统 Defender');
  avSet('gdHeroTitle', s.realtime ? '防护正常' : '防护已关闭');
  avSet('gdHeroSub', s.realtime ? '自研引擎 · 本地判定，危险文件只隔离不删除' : '实时保护已关闭，建议在下方卡片里重新开启');
  // Rules that could not be read from rules.json: said above the cards, as any damaged store is.
  showDamaged(avEl('gdRtVal').closest('.av-stats'), s.damaged || '');
  const ownOnly = s.bootstrapMode === 'own_only';
  avSet('gdEngMode', ownOnly ? '自有库单跑' : '双库（自有 + 引导）');
  const q = s.quarantine || 0;
  avSet('gdQuarCount', String(q));
  avSet('dockQuarNum', String(q));
  avSet('btnGdQJump', q + ' 个');

  const rt = avEl('btnRtToggle');
  rt.textContent = s.realtime ? '关闭实时保护' : '开启实时保护';
  rt.className = 'btn small ' + (s.realtime ? 'danger' : 'ghost');
  avSet('gdRtVal', s.realtime ? '开' : '关');
  const offline = s.driver === 'offline';
  avSet('gdRtHint', offline ? '用户态引擎兜底，内核驱动未连接' : String(s.driver || ''));
  api('/api/guard').then((g) => {
    if (!g || g.available !== true) return;
    avSet('gdRtHint', (offline ? '内核驱动未连接' : String(s.driver || '')) + ' · Defender ' +
      (g.runningMode || (g.realTimeOn ? 'Normal' : '未运行')));
  }).catch(() => {});

  const mode = avEl('btnGdMode');
  mode.textContent = ownOnly ? '恢复双库' : '切自有库';
  mode.title = ownOnly ? '当前只用自有库，点一下恢复双库' : '影子覆盖 ' + cov + '，达标后才能切';
  const ownPill = avEl('btnGdOwn');
  ownPill.textContent = '自有库 ' + own;
  ownPill.title = '查看自有特征，可移除误收录';

  avSet('gdSigVal', '自有 ' + own + ' + 引导 ' + (s.hashCount || 0));
  avSet('gdSigBig', 'v' + s.version + (s.dbVersion ? '.' + s.dbVersion : ''));
  av.sigHint = '内建 ' + (s.rules || 0) + ' 条 · 自有 ' + own + ' 条 · 引导 ' + (s.hashCount || 0) + ' 条 · 影子覆盖 ' + cov;
  avSet('gdSigHint', av.sigHint);
  if (s.loading) {
    // The stores load after start: say so, and look again until they are in.
    avSet('gdSigVal', '病毒库加载中…');
    av.sigHint = '病毒库正在加载，扫描会等它加载完再开始';
    avSet('gdSigHint', av.sigHint);
    clearTimeout(av.loadingTimer);
    av.loadingTimer = setTimeout(() => avGet('/api/av/status').then(avPaintStatus).catch(() => {}), 1000);
  }

  const res = String(s.lastResult || '');
  avSet('gdScanVal', !res ? '还没扫描过' : avThreatReported(res) ? '有发现' : '没有威胁');
  avSet('gdScanBig', avTimeStr(s.lastScan));
  avSet('gdScanHint', res ? res + ' · 隔离区 ' + q + ' 个' : '白名单 ' + (s.allowCount || 0) + ' 条');
}

// The database half of the page (avdb.js) builds on this one and imports it; it hands its poll over
// here rather than being imported back, so this page is always built first.
let reviewPoll = null;
export function setReviewPoll(fn) { reviewPoll = fn; }

// The review pill and the database hint decorate; a review already running opens its progress.
function avPaintDb(d, withPill) {
  if (!d || d.error) return;
  const pending = d.pending || 0;
  if (withPill) {
    avSet('btnGdReview', pending > 0 ? '继续复核（剩 ' + pending + '）' : '已复核完');
    // Set from the base, not appended: two summaries in flight must not add the suffix twice.
    avSet('gdSigHint', av.sigHint + (pending > 0 ? ' · 待复核 ' + pending + ' 个可疑名' : (d.cached || 0) > 0 ? ' · 可疑名已复核完' : ''));
  }
  if (d.reviewing === true) {
    avOpenScanBox();
    runLogged(reviewPoll);
  }
}

export async function loadAV() {
  let ok = false;
  try {
    avPaintStatus(await avGet('/api/av/status'));
    ok = true;
  } catch (e) {
    avSet('gdResult', '读取引擎状态失败：' + avErr(e));
  }
  api('/api/av/db').then((d) => avPaintDb(d, ok)).catch(() => {});
  loadBehavior();
}

async function toggleRealtime() {
  const b = avEl('btnRtToggle');
  b.disabled = true;
  try {
    const cur = await avGet('/api/av/realtime');
    const r = await amPost('/api/av/realtime', { on: !cur.realtime });
    if (r.realtime) dialog('实时保护已开启', '<p>新建和下载落地的文件会即时查一遍，命中病毒级直接隔离。</p>');
    else dialog('实时保护已关闭', '<p>关掉之后只在你点扫描时才查。系统 Defender 和防火墙不受影响。</p>');
    loadAV();
  } catch (e) {
    dialog('切换失败', textP(avErr(e)));
  } finally {
    b.disabled = false;
  }
}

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

// ---- scans ----
function avClearResult() {
  avSet('gdResult', '');
  av.findings = [];
  avEl('gdThreats').innerHTML = '';
  avClearFlow();
}

function avClearFlow() {
  avEl('gdFlow').innerHTML = '';
  av.have = 0;
  av.flow = null;
  av.flowKeys = new Set();
  av.curRow = null;
}

function avStopPoll() {
  clearInterval(av.timer);
  av.timer = null;
}

async function avScan(mode, path) {
  avOpenScanBox();
  avSet('gdScanTitle', '正在启动扫描…');
  avSet('gdScanTime', '');
  avClearResult();
  let r;
  try {
    r = await postJSON('/api/av/scan', { mode, path });
  } catch (e) {
    avSet('gdResult', '启动扫描失败：' + avErr(e));
    return;
  }
  if (!r || r.error) {
    avSet('gdResult', (r && r.error) || '启动扫描失败');
    avEl('gdScanBox').classList.add('hidden');
    return;
  }
  avStopPoll();
  av.taskId = r.id;
  av.timer = setInterval(() => pollAV(r.id), AV_POLL_MS);
  pollAV(r.id);
}

function avFlowKey(f) { return f.path || f.sha256 || f.name; }

function avFlowRow(dotCls, html) {
  const row = document.createElement('div');
  row.className = 'av-flow-row';
  row.innerHTML = '<i class="av-fdot ' + dotCls + '"></i>' + html;
  return row;
}

const avFlowInner = (f) => '<div class="av-flow-row"><i class="av-fdot' + (f.level === 'malware' ? ' mal' : '') + '"></i><b>' +
  escapeHtml(f.name || '未命名') + '</b><span class="mono">' + escapeHtml(f.path || '') + '</span><span class="tag">' +
  escapeHtml(AV_LEVEL(f.level) + ' · ' + (f.score || 0) + ' 分') + '</span></div>';

// The live flow: the file being looked at, then every hit so far in a windowed list that keeps
// showing its end while the user has not scrolled away from it.
function avPaintFlow(p, fresh) {
  const flow = avEl('gdFlow');
  if (!av.curRow) {
    av.curRow = avFlowRow('cur', '<span class="mono">准备中…</span>');
    flow.prepend(av.curRow);
  }
  av.curRow.querySelector('.mono').textContent = p.current || p.stage || '扫描中…';
  // A list the scan put in score order before it ended can hand over a hit already shown.
  const add = fresh.filter((f) => {
    const k = avFlowKey(f);
    if (av.flowKeys.has(k)) return false;
    av.flowKeys.add(k);
    return true;
  });
  if (!add.length) return;
  if (!av.flow) {
    const rows = document.createElement('div');
    flow.appendChild(rows);
    av.flow = new BigList(rows, { key: bigKey, rowHeight: 24, row: avFlowInner,
      stick: () => flow.scrollTop + flow.clientHeight >= flow.scrollHeight - 30 });
    av.flow.set([]);
  }
  av.flow.append(add);
}

// The finished list in its own order (highest score first): its top asked for apart and drawn
// (onTop) while the rest comes, the rest's windows asked for at once, so the wait is one reply's
// and no reply is too big to parse in one go.
async function avReadFindings(id, total, onTop) {
  const read = (from, n) => api('/api/av/progress?id=' + encodeURIComponent(id) + '&from=' + from + '&limit=' + n).then((p) => {
    if (!p || p.error) throw new Error((p && p.error) || '空回复');
    return Array.isArray(p.threats) ? p.threats : [];
  });
  const top = read(0, AV_FIRST);
  const windows = [];
  for (let from = AV_FIRST; from < total; from += AV_WINDOW) windows.push(read(from, AV_WINDOW));
  const rest = Promise.all(windows);
  rest.catch(() => {});  // seen below, once the top is in
  const all = await top;
  if (windows.length && onTop) onTop(all.slice());
  for (const part of await rest) for (const f of part) all.push(f);
  return all;
}

async function pollAV(id) {
  const from = av.have;
  let p;
  try {
    p = await api('/api/av/progress?id=' + encodeURIComponent(id) + '&from=' + from + '&limit=' + AV_FLOW_STEP);
  } catch (e) {
    return;  // the next tick retries
  }
  if (id !== av.taskId) return;  // a newer scan took over while this answer was on its way
  if (!av.timer) return;  // an earlier answer ended this scan already
  // A done task may carry its own error; any other error is the route's refusal.
  if (!p || (p.error && !p.done)) { avStopPoll(); return; }
  const fresh = Array.isArray(p.threats) ? p.threats : [];
  const count = p.threatCount || 0;
  const scanned = p.scanned || 0;
  avSet('gdScanTitle', (p.stage || '') + ' · 已扫描 ' + scanned + ' 个文件');
  avSet('gdScanTime', count ? '命中 ' + count + ' 个' : '');
  if (!p.done) {
    if (from !== av.have) return;  // two answers for the same stretch: the first one counted
    // The flow is a glance at what the scan meets: when hits come faster than it takes them, it
    // goes on from the newest; the finished list has them all.
    av.have = Math.max(from + fresh.length, count - AV_FLOW_STEP);
    avPaintFlow(p, fresh);
    return;
  }

  avStopPoll();
  const show = (threats, readErr) => {
    avClearFlow();
    const failed = p.error || readErr;
    avSet('gdScanTitle', p.error ? '扫描失败：' + p.error : '扫描完成');
    avEl('gdScanBox').classList.add(failed ? 'is-fail' : 'is-done');
    avSet('gdResult', readErr ? '读取扫描结果失败：' + readErr
      : count ? '扫了 ' + scanned + ' 个文件，命中 ' + count + ' 个，勾选「隔离」即可处置。'
        : '扫了 ' + scanned + ' 个文件，没有发现问题。');
    av.findings = threats;
    renderAVThreats();
  };
  let threats = [];
  let readErr = '';
  try {
    threats = await avReadFindings(id, count, (top) => { if (id === av.taskId) show(top, ''); });
  } catch (e) {
    readErr = avErr(e);
  }
  if (id !== av.taskId) return;
  show(threats, readErr);
  const failed = p.error || readErr;
  clearTimeout(av.hideTimer);
  av.hideTimer = null;
  if (!threats.length && !failed) {
    av.hideTimer = setTimeout(() => {
      av.hideTimer = null;
      avEl('gdScanPanel').classList.add('hidden');
      avClearResult();
    }, AV_HIDE_MS);
  }
  loadAV();
}

// ---- findings ----
const avCollectable = () => av.findings.filter((f) => f.level === 'malware' && f.sha256 && (f.size || 0) > 0);

const AV_CLOUD = {
  malicious: ['cloud-mal', (f) => '判恶意 · 风险 ' + (f.cloudRisk || 0) + (f.cloudName ? ' · ' + f.cloudName : '')],
  suspicious: ['cloud-sus', (f) => '判可疑 · 风险 ' + (f.cloudRisk || 0) + (f.cloudName ? ' · ' + f.cloudName : '')],
  clean: ['cloud-clean', () => '判干净'],
  unknown: ['cloud-queue', () => '已上报，排队等云端查询'],
};

function avCloudLine(f) {
  const c = f.cloudQueued === true ? AV_CLOUD.unknown : AV_CLOUD[f.cloudVerdict];
  if (!c) return '';
  return '<div class="av-cloud ' + c[0] + '"><span class="tag">云端</span> ' + escapeHtml(c[1](f)) + '</div>';
}

function avDropFinding(f) {
  const list = avLists.get(avEl('gdThreatRows'));
  if (list) list.remove(list.items.indexOf(f));
  av.findings = av.findings.filter((x) => x !== f);
  avPaintCollectAll();
}

function avPaintCollectAll() {
  const b = avEl('btnGdCollectAll');
  const n = avCollectable().length;
  if (b && n) b.textContent = '全部收录 ' + n + ' 条病毒特征';
  else if (b) b.remove();
}

export function renderAVThreats() {
  const host = avEl('gdThreats');
  host.innerHTML = '';
  if (avCollectable().length) {
    const b = document.createElement('button');
    b.className = 'btn ghost small';
    b.id = 'btnGdCollectAll';
    b.addEventListener('click', avCollectAll);
    host.appendChild(b);
    avPaintCollectAll();
  }
  const rows = document.createElement('div');
  rows.id = 'gdThreatRows';
  host.appendChild(rows);
  avBigList(rows, (f) => '<div><b>' + escapeHtml(f.name || '未命名') + '</b> <small class="muted">' +
    escapeHtml(AV_LEVEL(f.level) + ' · ' + (f.score || 0) + ' 分') + '</small></div>' +
    '<div class="mono">' + escapeHtml(f.path || '') + '</div>' +
    (f.reason ? mutedDiv(f.reason) : '') + avCloudLine(f) + avFindingActs(f), {
    triage: avTriage, collect: avCollectOne,
    allow: (f) => { avAllowFinding(f); avDropFinding(f); },
    ignore: avDropFinding, quarantine: avQuarantine,
  }).set(av.findings.slice());
}

const AV_FINDING_BUTTONS = [
  ['triage', '二审', '把元数据交给大模型做第二意见，不发文件本体'],
  ['collect', '收录', '把这条的哈希写进自有病毒库，不保存文件'],
  ['allow', '加白'], ['ignore', '忽略'],
];
const AV_FINDING_ACTS = avActs([...AV_FINDING_BUTTONS, ['quarantine', '隔离', '', true]]);
const AV_FINDING_ACTS_KEPT = avActs(AV_FINDING_BUTTONS);

// A file the quarantine would refuse where it lies is not offered for it: the row says why instead.
function avFindingActs(f) {
  if (!f.quarantineRefusal) return AV_FINDING_ACTS;
  return mutedDiv(f.quarantineRefusal) + AV_FINDING_ACTS_KEPT;
}

const avOwnBody = (f, name, source) => ({ md5: f.md5 || '', sha256: f.sha256 || '', size: f.size || 0, name, source, confidence: 'high' });

function avCollectOne(f) {
  dialogConfirm('收录进自有病毒库？', '<p><b>' + escapeHtml(f.name || '未命名') + '</b></p>' +
    textP(f.sha256 || '无哈希', 'mono') + '<p class="hint">只保存哈希、大小和名称，不保存文件本身；以后哈希和大小都相同的文件都会命中这一条。</p>', '收录', async () => {
    try {
      const r = await amPost('/api/av/db/own', avOwnBody(f, f.name || '', 'manual'));
      dialog('已写入自有病毒库', textP('当前自有特征记录 ' + avOwnCount(r) + ' 条。引导库更新不会覆盖它。'));
      loadAV();
    } catch (e) {
      dialog('收录失败', textP(avErr(e)));
    }
  });
}

// Adds each body to the own database in turn: the successes, the failures and the last error.
export async function ownAddAll(bodies) {
  const out = { ok: 0, fail: 0, last: '' };
  for (const b of bodies) {
    try {
      await amPost('/api/av/db/own', b);
      out.ok++;
    } catch (e) {
      out.fail++;
      out.last = avErr(e);
    }
  }
  return out;
}

export function ownAddSummary(r) {
  return textP('成功 ' + r.ok + ' 条' + (r.fail ? '，失败 ' + r.fail + ' 条' : '') + '。') +
    (r.fail ? textP('最后一条错误：' + r.last) : '');
}

function avCollectAll() {
  const list = avCollectable();
  if (!list.length) { dialog('全部收录', '<p>本次没有可收录的病毒级命中。</p>'); return; }
  dialogConfirm('收录本次全部病毒？', textP('共 ' + list.length + ' 条病毒级命中，只把哈希、大小和名称写进自有病毒库，不保存文件。'),
    '全部收录', async () => {
      const r = await ownAddAll(list.map((f) => avOwnBody(f, f.name || '未命名', 'scan')));
      dialog('收录完成', ownAddSummary(r));
      loadAV();
    });
}

async function avAllowFinding(f) {
  try {
    await amPost('/api/av/allow', { path: f.path || '', note: '扫描命中后加白' });
    loadAV();
  } catch (e) {
    dialog('加白失败', textP(avErr(e)));
  }
}

function avQuarantine(f) {
  dialogConfirm('隔离这个文件？', '<p><b>' + escapeHtml(f.name || '未命名') + '</b> ' +
    escapeHtml(AV_LEVEL(f.level) + ' · ' + (f.score || 0) + ' 分') + '</p>' + textP(f.path || '', 'mono') +
    '<p class="hint">隔离是把它移进隔离区，文件不会丢，随时能在下面「隔离区」里还原。</p>', '隔离', async () => {
    try {
      await amPost('/api/av/quarantine', { path: f.path || '', rule: f.name || '', level: f.level || '' });
      dialog('已隔离', '<p>已移入隔离区，可随时还原。</p>');
      loadAV();
    } catch (e) {
      dialog('隔离失败', textP(avErr(e)));
    }
  });
}

async function avTriage(f) {
  dialog('大模型二审', '<p class="hint">只把文件名、目录、大小、哈希、规则命中和 PE 结构摘要送出去，不发文件本体；结果只作建议。</p>');
  const body = { path: f.path || '', name: f.name || '', ruleId: f.ruleId || '', level: f.level || '', score: f.score || 0,
    reason: f.reason || '', sha256: f.sha256 || '', md5: f.md5 || '', size: f.size || 0 };
  let r;
  try {
    r = await postJSON('/api/av/triage', body);
  } catch (e) {
    dialog('二审失败', textP(avErr(e)));
    return;
  }
  if (!r || r.error) {
    dialog('二审没跑起来', textP((r && r.error) || '空回复') + '<p class="hint">内部通道要先登录Lisvo账号；也可以在设置里换 OpenAI 兼容通道。</p>');
    return;
  }
  const verdict = AV_VERDICT[r.verdict] || String(r.verdict || '');
  dialog('二审：' + verdict,
    textP(verdict + ' · 置信度 ' + (r.confidence || 'low') + (r.family ? ' · 家族 ' + r.family : '') + (r.cached ? ' · 来自缓存' : '')) +
    textP(r.reason || '模型没给理由') +
    textP((AV_ADVICE[r.advise] || String(r.advise || '')) + ' · 通道 ' + (r.channel || '') + ' · ' + (r.model || ''), 'muted') +
    '<p class="hint">引擎判定仍然是最终依据，这条结论不会自动改判、也不会自动隔离。</p>');
}

// ---- quarantine and allow list ----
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

function loadQuarantineList(target) {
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

function loadAllowList() {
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

async function avAllowAdd() {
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

// ---- scan history ----
async function loadScanHistory() {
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

// ---- behaviour monitor ----
async function loadBehavior() {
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
  av.bx = d || {};
  const on = !!av.bx.enabled;
  const alive = on && !!av.bx.running;
  const sw = avEl('btnBxToggle');
  sw.title = on ? '关闭行为监控' : '开启行为监控';
  sw.classList.toggle('is-on', on);
  avEl('dockBxDot').classList.toggle('is-on', alive);
  const auto = avEl('btnBxAuto');
  auto.title = '自动隔离：' + (av.bx.autoQuarantine ? '开' : '关');
  auto.classList.toggle('is-on', !!av.bx.autoQuarantine);
  auto.disabled = !on;
  let stat;
  if (alive) {
    const w = AV_WATCHERS.filter(([k]) => av.bx[k]).map(([, label]) => label);
    stat = '运行中 · 监控 ' + (w.length ? w.join(' · ') : '全部关闭') + ' · 已记录进程 ' + (av.bx.procEvents || 0) +
      ' / 文件 ' + (av.bx.fileEvents || 0) + ' / 启动项 ' + (av.bx.regEvents || 0) + ' / 外连 ' + (av.bx.netEvents || 0) +
      ((av.bx.quarantined || 0) > 0 ? ' · 已自动隔离 ' + av.bx.quarantined : '');
  } else {
    stat = on ? '已开启但监控还没跑起来，刷新一下看看' : '监控已关闭，不开也不影响手动扫描';
  }
  avSet('gdBxStat', stat);
  const events = Array.isArray(av.bx.events) ? av.bx.events : [];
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

function avBxAuto() {
  if (av.bx && av.bx.autoQuarantine) { avBxPatch({ autoQuarantine: false }); return; }
  dialogConfirm('开启自动隔离？', '<p>只有病毒级的落地文件会被自动移进隔离区，只移动不删除，随时能还原；可疑的只提示、不动它。监控关着时什么也不会发生。</p>',
    '开启', () => { hideDialog(); avBxPatch({ autoQuarantine: true }); });
}

function avBxClear() {
  dialogConfirm('清空行为记录？', '<p>只清掉界面上的记录，不动隔离区和病毒库。</p>', '清空', async () => {
    try {
      renderBehavior(await amPost('/api/av/behavior/clear'));
      hideDialog();
    } catch (e) {
      dialog('清空失败', textP(avErr(e)));
    }
  });
}

(function bindGuardPage() {
  if (!avEl('btnGdScan')) return;
  avEl('btnGdScan').addEventListener('click', () => avScan('quick', ''));
  avEl('btnRtToggle').addEventListener('click', toggleRealtime);
  for (const id of Object.keys(AV_PANELS)) avEl(id).addEventListener('click', () => avTogglePanel(id));
  avEl('btnGdQJump').addEventListener('click', () => avTogglePanel('dockQuar'));
  avEl('btnQuarRefresh').addEventListener('click', () => loadQuarantineList('guard'));
  avEl('btnGdHistRefresh').addEventListener('click', loadScanHistory);
  avEl('btnBxToggle').addEventListener('click', () => avBxPatch({ enabled: !(av.bx && av.bx.enabled) }));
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
