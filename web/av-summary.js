// The page's summary: the engine status on the hero and the cards, the database hint and the
// review pill, and the real-time switch.

import { amPost, api, runLogged, showDamaged, textP } from './common.js';
import { dialog } from './dialog.js';
import { avEl, avErr, avGet, avOne, avOpenScanBox, avOwnCount, avSet, avTimeStr } from './av-common.js';
import { loadBehavior } from './av-behavior.js';

let sigHint = '';  // the database hint before the review figures are added
let loadingTimer = 0;

function avThreatReported(res) {
  for (const m of String(res || '').matchAll(/(\d+)\s*个威胁/g)) if (Number(m[1]) > 0) return true;
  return false;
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
  sigHint = '内建 ' + (s.rules || 0) + ' 条 · 自有 ' + own + ' 条 · 引导 ' + (s.hashCount || 0) + ' 条 · 影子覆盖 ' + cov;
  avSet('gdSigHint', sigHint);
  if (s.loading) {
    // The stores load after start: say so, and look again until they are in.
    avSet('gdSigVal', '病毒库加载中…');
    sigHint = '病毒库正在加载，扫描会等它加载完再开始';
    avSet('gdSigHint', sigHint);
    clearTimeout(loadingTimer);
    loadingTimer = setTimeout(() => avGet('/api/av/status').then(avPaintStatus).catch(() => {}), 1000);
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
    avSet('gdSigHint', sigHint + (pending > 0 ? ' · 待复核 ' + pending + ' 个可疑名' : (d.cached || 0) > 0 ? ' · 可疑名已复核完' : ''));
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

export async function toggleRealtime() {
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
