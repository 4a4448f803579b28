// The home page: the health ring with its score, the five-step one-click check and its
// optimisation, and the dock that the overview refresh (boost.js) paints. The ring never waits for
// the slow figures: the protection state, the start-up list and the junk scan each repaint on arrival.

import { $, api, escapeHtml, fmtSize, postJSON, storedItems } from './common.js';
import { registerPage } from './tabs.js';

const EXP_STEPS = [
  { key: 'clean', title: '系统垃圾', desc: '临时文件、日志、缩略图缓存', tone: 'clean', icon: '垃', hold: 560 },
  { key: 'mem', title: '内存占用', desc: '常驻进程吃掉的工作集', tone: 'boost', icon: '存', hold: 520 },
  { key: 'startup', title: '开机启动项', desc: '开机自启的程序与服务', tone: 'start', icon: '启', hold: 460 },
  { key: 'av', title: '病毒防护', desc: '实时保护与病毒库版本', tone: 'av', icon: '防', hold: 480 },
  { key: 'disk', title: '磁盘空间', desc: '各分区剩余空间', tone: 'disk', icon: '盘', hold: 440 },
];
const EXP_LIMIT_MS = 12000;
const EXP_SCAN_LIMIT_MS = 45000;
const CLEAN_SHARE_MS = 60000;
const RING_C = 2 * Math.PI * 56;

// ov is the last overview, kept by the dock's refresh (boost.js), so that its 5 s refresh feeds the
// next paint without repainting the ring itself.
export const homeState = {
  ov: null,
  cleanMB: undefined, avOn: undefined, startupOn: 0, extrasLoaded: false, cleanShare: null,
};
export const expState = { ran: false, running: false, optimized: false, rows: {}, safeKeys: [], safeMB: 0, warn: 0, pids: [], memPct: 0 };

(function buildHomePage() {
  const el = document.getElementById('page-home');
  el.dataset.empty = '0';
  el.innerHTML =
    '<div class="alert-bar hidden" id="alertBar"></div>' +
    '<div class="home-hero">' +
    '<div class="home-ring"><svg viewBox="0 0 132 132" width="140" height="140">' +
    '<circle cx="66" cy="66" r="56" class="hr-track"/><circle cx="66" cy="66" r="56" class="hr-fill" id="homeRingFill" transform="rotate(-90 66 66)"/></svg>' +
    '<div class="hr-center"><b id="homeScore">--</b><span id="homeWord">检测中</span></div></div>' +
    '<div class="home-intro"><span class="kicker">系统体检</span><h2 id="homeTitle">正在给电脑做体检…</h2>' +
    '<p class="muted" id="homeSub">读取系统状态</p><div class="home-tags" id="homeTags"></div></div>' +
    '<div class="home-go"><button class="one-tap" id="btnOneTap"><b id="oneTapLabel">一键体验</b>' +
    '<small>垃圾 · 内存 · 启动项 · 防护 · 磁盘</small></button><p class="muted" id="oneTapHint">点一下，逐项检查并给出优化建议</p></div>' +
    '</div>' +
    '<div class="exp-panel hidden" id="expPanel">' +
    '<div class="exp-head"><i class="exp-dot" id="expDot"></i><div class="exp-titles"><b id="expTitle"></b><span class="muted" id="expSub"></span></div>' +
    '<span class="exp-pct" id="expPct">0%</span><i class="bar exp-bar"><i class="bar-fill" id="expBar"></i></i>' +
    '<button class="btn ghost sm" id="expClose">收起</button></div>' +
    '<div class="exp-rows" id="expRows"></div><div class="exp-foot hidden" id="expFoot"></div></div>' +
    '<div class="home-dock">' +
    '<div class="dock-cell"><span class="dc-label">CPU</span><b id="dockCpuVal">--</b><i class="bar"><i class="bar-fill" id="dockCpuBar"></i></i>' +
    '<small class="muted" id="dockCpuHint"></small></div>' +
    '<div class="dock-cell"><span class="dc-label">内存</span><b id="dockMemVal">--</b><i class="bar"><i class="bar-fill" id="dockMemBar"></i></i>' +
    '<small class="muted" id="dockMemHint"></small></div>' +
    '<div class="dock-cell dock-disk-cell"><span class="dc-label">磁盘</span><small class="muted" id="dockDiskHint"></small><div id="dockDisks"></div></div>' +
    '<div class="dock-tools">' +
    '<button class="dock-tool" data-tool="health" title="电脑体检：一次查全所有短板">体检</button>' +
    '<button class="dock-tool" data-tool="repair" title="系统修复：扫系统文件与异常项">修复</button>' +
    '<button class="dock-tool" data-tool="filescan" title="大文件排查：谁把磁盘吃掉了">大文件</button>' +
    '<button class="dock-tool" data-fa-tab="tools" title="打开全部工具">全部 ›</button></div></div>';
  $('#btnOneTap').addEventListener('click', () => { if (expCanOptimize()) expOptimizeRun(); else expScan(); });
  $('#expClose').addEventListener('click', () => { if (!expState.running) $('#expPanel').classList.add('hidden'); });
})();

// ---- figures and score ----
export async function loadHome() {
  let j;
  try { j = await api('/api/overview'); } catch (e) { return; }
  if (!j || j.error) return;
  homeState.ov = j;
  paintHome();
  if (!homeState.extrasLoaded) {
    homeState.extrasLoaded = true;
    loadHomeExtras();
  }
}

function isSafeJunk(it) { return it && it.default === true && it.level !== 'caution'; }

function loadHomeExtras() {
  api('/api/av/status').then((j) => {
    if (!j || typeof j.realtime !== 'boolean') return;
    homeState.avOn = j.realtime;
    paintHome();
  }).catch(() => {});
  api('/api/startup').then((j) => {
    if (!j) return;
    homeState.startupOn = storedItems(j).filter((it) => it.enabled).length;
    paintHome();
  }).catch(() => {});
  cleanScanShare().catch(() => {});
}

// One junk scan serves the figures and the check: reused for 60 s from its start, and once it
// has answered, from its answer (homeState.cleanShare); a failure is dropped so the next caller asks again.
// Whoever asked for it, its answer is the ring's junk figure, so no page shows an older one.

export function cleanScanShare() {
  const s = homeState.cleanShare;
  if (s && Date.now() - (s.answered || s.started) < CLEAN_SHARE_MS) return s.promise;
  const entry = { started: Date.now(), answered: 0 };
  entry.promise = api('/api/clean/scan').then((j) => {
    if (!Array.isArray(j)) throw new Error((j && j.error) || '清单格式不对');
    entry.answered = Date.now();
    if (homeState.cleanShare === entry) {
      homeState.cleanMB = j.filter(isSafeJunk).reduce((sum, it) => sum + (Number(it.sizeMB) || 0), 0);
      paintHome();
    }
    return j;
  }).catch((e) => {
    if (homeState.cleanShare === entry) homeState.cleanShare = null;
    throw e;
  });
  homeState.cleanShare = entry;
  return entry.promise;
}

export function cleanScanInvalidate() { homeState.cleanShare = null; }

// After a clean anywhere: what it freed is no longer junk, so the figure is measured again.
export function cleanScanAfterClean() {
  cleanScanInvalidate();
  return cleanScanShare().catch(() => {});
}

function homeDiskC(ov) {
  return ((ov && ov.disks) || []).find((d) => String(d.drive || '').toUpperCase().startsWith('C')) || null;
}

function homeScore() {
  const ov = homeState.ov || {};
  let s = 100;
  const mem = Number(ov.memPercent) || 0;
  if (mem >= 85) s -= 26; else if (mem >= 70) s -= 12;
  const c = homeDiskC(ov);
  const free = c && Number(c.totalGB) ? c.freeGB / c.totalGB * 100 : 100;
  if (free < 10) s -= 22; else if (free < 20) s -= 10;
  if (homeState.avOn === false) s -= 18;
  const junk = homeState.cleanMB || 0;
  if (junk > 1024) s -= 10; else if (junk > 300) s -= 5;
  if (homeState.startupOn > 14) s -= 8;
  return Math.min(100, Math.max(20, Math.round(s)));
}

const HOME_BANDS = [
  [88, '优秀', '电脑状态不错', '没有明显问题，保持这个状态就行', 'var(--ok)'],
  [68, '良好', '还能再快一点', '有几项可以顺手优化，点右边一键体验', 'var(--accent)'],
  [0, '需优化', '该收拾一下了', '内存、磁盘或防护有短板，先跑一键体验', '#ef4444'],
];

function paintHome() {
  const score = homeScore();
  const [, word, title, sub, colour] = HOME_BANDS.find(([from]) => score >= from);
  const fill = $('#homeRingFill');
  fill.style.strokeDasharray = RING_C + ' ' + RING_C;
  fill.style.strokeDashoffset = String(RING_C * (1 - score / 100));
  fill.style.stroke = colour;
  $('#homeScore').textContent = String(score);
  $('#homeWord').textContent = word;
  $('#homeTitle').textContent = title;
  $('#homeSub').textContent = sub;
  const ov = homeState.ov || {};
  const tags = [];
  if (typeof ov.cpuPercent === 'number') tags.push('CPU ' + ov.cpuPercent.toFixed(0) + '%');
  if (typeof ov.memPercent === 'number') tags.push('内存 ' + ov.memPercent.toFixed(0) + '%');
  const c = homeDiskC(ov);
  if (c) tags.push('C 盘剩 ' + c.freeGB + ' GB');
  if (homeState.cleanMB > 0) tags.push('可清 ' + fmtSize(homeState.cleanMB));
  if (homeState.startupOn) tags.push('启动项 ' + homeState.startupOn);
  $('#homeTags').innerHTML = tags.map((t) => '<span class="home-tag">' + escapeHtml(t) + '</span>').join('');
}

// ---- the one-click check ----
function expTimeout(promise, ms) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('接口超时')), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The program's own real-time protection, as the antivirus engine reports it; null when unread.
async function homeOwnRealtime() {
  try {
    const s = await expTimeout(api('/api/av/status'), EXP_LIMIT_MS);
    return s && typeof s.realtime === 'boolean' ? s.realtime : null;
  } catch (e) {
    return null;
  }
}

// Defender's switch beside ours, only where Defender answered.
function homeDefenderText(g) {
  if (!g || g.available !== true || typeof g.realTimeOn !== 'boolean') return '';
  return ' · Defender 实时防护' + (g.realTimeOn ? '已开' : '未开');
}

function holdAtLeast(since, ms) {
  const left = ms - (Date.now() - since);
  return left > 0 ? new Promise((r) => setTimeout(r, left)) : Promise.resolve();
}

function expRow(step) {
  const el = document.createElement('div');
  el.className = 'exp-row';
  el.innerHTML = '<span class="exp-icon tone-' + step.tone + '">' + step.icon + '</span><div class="exp-text"><b>' +
    escapeHtml(step.title) + '</b><span class="exp-desc"></span></div><span class="exp-stat"></span>';
  el.querySelector('.exp-desc').textContent = step.desc;
  $('#expRows').appendChild(el);
  const row = { el, state: '' };
  expState.rows[step.key] = row;
  expMark(step.key, 'doing', '扫描中');
  return row;
}

// kind: "ok", "warn" or "doing"; desc replaces the description when given.
function expMark(key, kind, text, desc) {
  const row = expState.rows[key];
  if (!row) return;
  row.state = kind;
  row.text = text;
  const glyph = kind === 'ok' ? '✓' : kind === 'warn' ? '!' : '';
  const stat = row.el.querySelector('.exp-stat');
  stat.className = 'exp-stat ' + kind;
  stat.innerHTML = (kind === 'doing' ? '<i class="exp-spin"></i>' : '<i class="exp-glyph">' + glyph + '</i>') +
    '<span>' + escapeHtml(text) + '</span>';
  const d = row.el.querySelector('.exp-desc');
  d.classList.toggle('doing', kind === 'doing');
  if (desc !== undefined) d.textContent = desc;
}

function expCanOptimize() { return expState.ran && !expState.optimized && expState.warn > 0; }

function expBusy(on) {
  expState.running = on;
  const btn = $('#btnOneTap');
  btn.disabled = on;
  btn.classList.toggle('pulsing', on);
  $('#oneTapLabel').textContent = on ? '正在体验…' : expCanOptimize() ? '立即优化' : '一键体验';
  $('#expClose').disabled = on;
}

function expHead(title, sub, dot, pct) {
  $('#expTitle').textContent = title;
  if (sub !== undefined) $('#expSub').textContent = sub;
  if (dot) $('#expDot').className = 'exp-dot ' + dot;
  if (pct !== undefined) {
    $('#expPct').textContent = pct + '%';
    $('#expBar').style.width = pct + '%';
  }
}

function expFoot(html) {
  const f = $('#expFoot');
  f.innerHTML = html;
  f.classList.remove('hidden');
}

// Each step reads what it needs and returns its row's outcome: [kind, text, desc, counted].
const EXP_CHECKS = {
  async clean(step, since) {
    const row = expState.rows.clean;
    const tick = setInterval(() => {
      if (row.state !== 'doing') { clearInterval(tick); return; }
      row.el.querySelector('.exp-desc').textContent = step.desc + ' · 已扫 ' + Math.floor((Date.now() - since) / 1000) + 's';
    }, 1000);
    let items;
    try {
      items = await expTimeout(cleanScanShare(), EXP_SCAN_LIMIT_MS);
    } catch (e) {
      return ['warn', '没扫成', '读取垃圾清单失败：' + (e && e.message), false];
    }
    const safe = items.filter((it) => isSafeJunk(it) && Number(it.sizeMB) > 0);
    expState.safeKeys = safe.map((it) => it.key);
    expState.safeMB = safe.reduce((s, it) => s + Number(it.sizeMB), 0);
    if (expState.safeMB > 0) {
      return ['warn', fmtSize(expState.safeMB), '发现 ' + safe.length + ' 项可清理，合计 ' + fmtSize(expState.safeMB), true];
    }
    return ['ok', '很干净', '没有值得清的临时文件和缓存', false];
  },

  async mem() {
    let j = {};
    try { j = (await expTimeout(api('/api/memory?n=25'), EXP_LIMIT_MS)) || {}; } catch (e) { /* read as empty */ }
    const procs = Array.isArray(j.procs) ? j.procs : [];
    expState.pids = procs.filter((p) => !p.critical).slice(0, 12).map((p) => p.pid);
    const ov = homeState.ov || {};
    const pct = j.info && typeof j.info.percent === 'number' ? j.info.percent : Number(ov.memPercent) || 0;
    expState.memPct = Math.round(pct);
    const n = expState.pids.length;
    if (expState.memPct >= 70 && n > 0) return ['warn', '占用 ' + expState.memPct + '%', '可整理 ' + n + ' 个后台进程，把工作集压回去', true];
    if (expState.memPct > 0) return ['ok', '占用 ' + expState.memPct + '%', '内存不紧张，没必要硬压', false];
    return ['ok', '读取完成', '读不到内存占用明细', false];
  },

  async startup() {
    let list = [];
    try {
      const j = await expTimeout(api('/api/startup'), EXP_LIMIT_MS);
      list = storedItems(j);
    } catch (e) { /* read as empty */ }
    const on = list.filter((it) => it.enabled);
    const dead = on.filter((it) => it.exists === false).length;
    if (dead > 0) return ['warn', '自启 ' + on.length + ' 项', '其中 ' + dead + ' 项指向的程序已经不在，建议去「加速 → 启动项」关掉', true];
    if (list.length) return ['ok', '自启 ' + on.length + ' 项', '都是正常的自启项，不会替你关', false];
    return ['ok', '读取完成', '没读到启动项清单', false];
  },

  async av() {
    const [own, g] = await Promise.all([homeOwnRealtime(), expTimeout(api('/api/guard'), EXP_LIMIT_MS).catch(() => null)]);
    const def = homeDefenderText(g);
    if (own === null) return ['warn', '读不到状态', '读不到本程序的实时防护状态' + def, false];
    let db = null;
    try { db = await expTimeout(api('/api/av/db'), EXP_LIMIT_MS); } catch (e) { db = null; }
    const dbText = db && db.version ? '病毒库 ' + db.version : '病毒库读取中';
    if (own) return ['ok', '已开启', '实时防护运行中 · ' + dbText + def, false];
    return ['warn', '已关闭', dbText + ' · 实时防护没开，建议回杀毒页打开' + def, true];
  },

  async disk() {
    const c = homeDiskC(homeState.ov);
    if (!c || !Number(c.totalGB)) return ['ok', '读取完成', '暂未读到磁盘信息', false];
    const share = Math.round(c.freeGB / c.totalGB * 100);
    if (share < 15) return ['warn', '剩 ' + c.freeGB + ' GB', 'C 盘共 ' + c.totalGB + ' GB，余量只有 ' + share + '%，建议清一清', true];
    return ['ok', '剩 ' + c.freeGB + ' GB', 'C 盘余量 ' + share + '%，够用', false];
  },
};

async function expScan() {
  if (expState.running) return;
  $('#expPanel').classList.remove('hidden');
  Object.assign(expState, { ran: false, optimized: false, rows: {}, safeKeys: [], safeMB: 0, warn: 0, pids: [], memPct: 0 });
  expBusy(true);
  $('#expRows').innerHTML = '';
  $('#expFoot').classList.add('hidden');
  $('#oneTapHint').textContent = '逐项检查中，很快就好';
  expHead('正在体验…', '逐项检查中，请稍等', 'running', 0);
  try {
    let done = 0;
    for (const step of EXP_STEPS) {
      const since = Date.now();
      expRow(step);
      const [kind, text, desc, counted] = await EXP_CHECKS[step.key](step, since);
      await holdAtLeast(since, step.hold);
      expMark(step.key, kind, text, desc);
      if (counted) expState.warn++;
      done++;
      const pct = Math.round(done / EXP_STEPS.length * 100);
      expHead('正在体验…', '已查 ' + done + '/' + EXP_STEPS.length + ' 项', undefined, pct);
      $('#oneTapHint').textContent = '正在检查 ' + done + '/' + EXP_STEPS.length;
    }
    expState.ran = true;
    const n = EXP_STEPS.length;
    expHead('体验完成', expState.warn ? '查了 ' + n + ' 项，发现 ' + expState.warn + ' 项可以优化' : '查了 ' + n + ' 项，状态不错', 'ok', 100);
    $('#oneTapHint').textContent = expCanOptimize() ? '点「立即优化」把能做的做掉' : '状态不错，保持现状就行';
    if (expState.warn > 0) {
      let html = '发现 <b>' + expState.warn + '</b> 项可优化';
      if (expState.safeMB > 0) html += '，其中垃圾可释放 <b>' + escapeHtml(fmtSize(expState.safeMB)) + '</b>';
      if (expState.pids.length) html += '；内存可整理 <b>' + expState.pids.length + '</b> 个进程';
      expFoot(html);
    } else {
      expFoot('没有需要动手的地方，<b>保持现状就行</b>。病毒防护和启动项只做检查，不会动你的设置。');
    }
  } catch (e) {
    expHead('体验中断', '已经查完的部分保留，再试一次就行', 'idle');
    $('#oneTapHint').textContent = '没跑完：' + (e && e.message);
    $('#expFoot').classList.remove('hidden');
  } finally {
    expBusy(false);
  }
}

// ---- optimising ----
async function runCleanQuiet(keys, onTask) {
  const start = await postJSON('/api/clean/run', { keys });
  if (!start || !start.id) throw new Error((start && start.error) || '没能启动清理任务');
  let task = null;
  for (;;) {
    await new Promise((r) => setTimeout(r, 600));
    let j;
    try { j = await api('/api/clean/progress?id=' + encodeURIComponent(start.id)); } catch (e) { continue; }
    if (!j || j.error) continue;
    task = j;
    if (onTask) onTask(j);
    if (j.done) break;
  }
  cleanScanInvalidate();
  return task;
}

async function expOptimizeRun() {
  if (!expCanOptimize() || expState.running) return;
  expBusy(true);
  $('#expFoot').classList.add('hidden');
  expHead('正在优化…', '按体验结果逐项处理', undefined, 0);
  let done = 0;
  const stepDone = () => {
    done++;
    expHead('正在优化…', '已处理 ' + done + '/' + EXP_STEPS.length + ' 项', undefined, Math.round(done / EXP_STEPS.length * 100));
  };
  let freed = 0;
  let memDrop = 0;
  try {
    const keys = expState.safeKeys;
    if (keys.length) {
      expMark('clean', 'doing', '清理中', '正在清理 ' + keys.length + ' 项…');
      const task = await runCleanQuiet(keys, (t) => {
        const i = t.index === undefined ? 0 : t.index;
        const total = t.total === undefined ? keys.length : t.total;
        expMark('clean', 'doing', i + '/' + total, '清理中 ' + i + '/' + total + ' · 已释放 ' + fmtSize(t.freedMB));
      });
      freed = Number(task && task.freedMB) || 0;
      expMark('clean', 'ok', '已清理', '释放 ' + fmtSize(freed) + '，共 ' + keys.length + ' 项');
      if (freed > 0 && homeState.cleanMB > 0) {
        homeState.cleanMB = Math.max(0, homeState.cleanMB - freed);
        paintHome();
      }
    } else {
      expMark('clean', 'ok', '无需清理', '本来就很干净');
    }
    stepDone();

    const pids = expState.pids;
    if (pids.length) {
      expMark('mem', 'doing', '整理中', '正在整理 ' + pids.length + ' 个后台进程…');
      let r = null;
      try { r = await expTimeout(postJSON('/api/memory/trim', { pids }), 15000); } catch (e) { r = null; }
      if (r && !r.error) {
        memDrop = Number(r.freedMB) || 0;
        expMark('mem', 'ok', '已整理', pids.length + ' 个进程，占用下降 ' + memDrop + ' MB');
      } else {
        expMark('mem', 'warn', '没生效', (r && r.error) || '内存整理没成功，不影响别的');
      }
    } else {
      expMark('mem', 'ok', '无需整理', '没有合适的整理对象');
    }
    stepDone();
    expMark('startup', 'ok', '已检查', '启动项只做体检、没替你关，要关去「加速 → 启动项」');
    stepDone();
    // Optimising changes no protection setting: the row says what a fresh read finds.
    const own = await homeOwnRealtime();
    if (own === true) expMark('av', 'ok', '无需处理', '实时防护在跑，实时保护就是最好的查杀');
    else if (own === false) expMark('av', 'warn', '已关闭', '实时防护没开，优化不替你改设置，回杀毒页打开');
    else expMark('av', 'warn', '读不到状态', '读不到本程序的实时防护状态');
    stepDone();
    expMark('disk', 'ok', '已处理', '垃圾清完，等于给 C 盘腾了地方');
    stepDone();

    const okCount = EXP_STEPS.filter((s) => expState.rows[s.key] && expState.rows[s.key].state === 'ok').length;
    expHead('优化完成', '做完 ' + okCount + ' 项，该清的都清了', 'ok', 100);
    $('#oneTapHint').textContent = '做完一轮，可以再体验一次';
    let html = '释放磁盘 <b>' + escapeHtml(fmtSize(freed)) + '</b>';
    if (memDrop) html += '，内存下降 <b>' + escapeHtml(memDrop) + ' MB</b>';
    expFoot(html + '。启动项和防护只做检查，没有替你改设置。');
    expState.optimized = true;
    // The ring is redrawn from fresh figures: memory and junk have changed under it.
    loadHome();
    loadHomeExtras();
  } catch (e) {
    expHead('优化中断', '已经做完的部分保留，不会回退');
    $('#oneTapHint').textContent = '没跑完：' + (e && e.message);
  } finally {
    expBusy(false);
  }
}

registerPage('home', loadHome);
