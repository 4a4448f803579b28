// The clean page: the AI junk clean (scan stream → review → clean with a flow of progress rows),
// and its two sub-pages, the daily schedule and the deep clean. The frame runs showCleanPage when
// the tab shows and resetCleanFixed before every page switch (both registered at the end), loadClean at start.

import { glyphHtml } from './icons.js';
import { $, amPost, api, escapeHtml, fmtSize, mutedDiv, postJSON } from './common.js';
import { dialog, dialogConfirm, hideDialog } from './dialog.js';
import { registerLeave, registerPage } from './tabs.js';
import { BigList, bigPerFrame } from './biglist.js';
import { cleanScanAfterClean, cleanScanInvalidate, cleanScanShare } from './home.js';

(function buildCleanPage() {
  const page = document.getElementById('page-clean');
  page.dataset.empty = '0';
  const R = 70;
  const C = (2 * Math.PI * R).toFixed(1);
  page.innerHTML =
    '<div class="ca-stage" id="caStage">' +
    '<div class="ca-idle" id="caIdle"><span class="ca-badge" id="caBadge">检测中…</span>' +
    '<div class="ca-hero"><div class="ca-ring"><svg width="160" height="160" viewBox="0 0 160 160">' +
    '<circle class="ca-ring-bg" cx="80" cy="80" r="' + R + '"></circle>' +
    '<circle class="ca-ring-fg" id="caRingFg" cx="80" cy="80" r="' + R + '" stroke-dasharray="' + C + '" stroke-dashoffset="' + C + '"></circle>' +
    '</svg><div class="ca-ring-num"><b id="caIdleBig">--</b><span id="caIdleUnit">MB</span></div></div>' +
    '<h2>AI 垃圾清理</h2><p class="hint" id="caIdleHint">登录后由豆包大模型逐项研判，未登录自动走本地规则</p>' +
    '<button class="btn primary ca-start" id="caStart">一键扫描</button>' +
    '<div class="ca-links"><a href="#" id="caLinkSchedule">' + glyphHtml('⏰ 定时清理') + '</a><a href="#" id="caLinkDeep">' + glyphHtml('🧹 深度清理') + '</a></div></div></div>' +
    '<div class="ca-tlwrap hidden" id="caTLWrap"><div class="ca-tl-head"><h3 id="caTLTitle"></h3><span class="ca-mode" id="caTLMode"></span></div>' +
    '<div class="ca-status hidden" id="caStatus"><span class="ca-spinner" id="caSpinner"></span><span id="caStatusText">准备中…</span>' +
    '<span class="ca-count" id="caStatusCount"></span><span class="ca-time" id="caStatusTime"></span>' +
    '<div class="ca-warn hidden" id="caStatusWarn"></div><div class="ca-progress" id="caProgress"><i id="caProgressBar"></i></div></div>' +
    '<div class="ca-timeline" id="caTimeline"><div class="ca-flow" id="caFlow"></div><div id="caNodes"></div></div></div>' +
    '<div class="ca-foot hidden" id="caFoot"><span id="caFootSum"></span><div class="ca-foot-btns">' +
    '<button class="btn ghost small" id="caSelectAll">全选</button><button class="btn primary" id="caMainBtn">立即清理</button></div></div>' +
    '</div>' +
    '<div class="ca-sub hidden" id="caSchedulePanel"><button class="btn ghost" id="caScheduleBack">← 返回</button><h2>定时清理</h2>' +
    '<div class="auto-clean-bar" id="autoCleanBar"><div><b>定时清理</b> <span class="ac-state" id="autoCleanState">未开启</span>' +
    '<p class="hint" id="autoCleanNote">开了以后每天固定时间静默清一遍系统缓存，回收站和日志不碰</p></div>' +
    '<input type="time" id="autoCleanTime" value="03:00" title="几点清">' +
    '<button class="switch" id="autoCleanToggle" title="开启/关闭" aria-label="开启/关闭"></button>' +
    '<button class="btn" id="btnAutoCleanNow">立即跑一次</button></div></div>' +
    '<div class="ca-sub hidden" id="caDeepPage"><button class="btn ghost" id="caDeepBack">← 返回</button><h2>深度清理</h2>' +
    '<div class="ca-deep-grid">' +
    '<div class="card"><h3>系统组件存储</h3><p class="hint">WinSxS 旧组件只能由 DISM 安全回收，约 5–20 分钟</p>' +
    '<button class="btn" id="btnCompAnalyze">分析可回收量</button> <button class="btn primary" id="btnCompClean">执行清理</button>' +
    '<p class="hint" id="compHint">直接删 WinSxS 会把系统搞坏，这里走 DISM 官方流程，期间可以正常用电脑。</p>' +
    '<div class="comp-log hidden" id="compLog"><div><b id="compName">组件存储</b> <span id="compState">运行中…</span> ' +
    '<a href="#" id="compClose">收起</a></div><pre id="compOutput"></pre></div></div>' +
    '<div class="card"><h3>注册表清理</h3><p class="hint">只清指向已不存在程序的无效卸载项，删前自动备份</p>' +
    '<button class="btn" id="btnRegScan">扫描无效项</button> <button class="btn primary" id="btnRegClean" disabled>清理勾选项</button>' +
    '<div class="reg-list" id="regCleanList"><p class="muted">点「扫描无效项」开始，扫描只读不删。</p></div></div>' +
    '<div class="card"><h3>磁盘占用排查</h3><p class="hint">大文件和重复文件，只查不删</p>' +
    '<button class="btn" data-tool="filescan">进大文件页</button></div>' +
    '<div class="card"><h3>系统大块头</h3><p class="hint">休眠文件、旧系统与事件日志，只报不删</p>' +
    '<div id="heavyList"><p class="muted">检测中…</p></div></div>' +
    '</div></div>';
})();

const VERDICT_META = {
  safe: ['可清理', 'v-safe'], caution: ['谨慎', 'v-caution'], keep: ['建议保留', 'v-keep'], protect: ['受保护', 'v-protect'],
};
const verdictMeta = (v) => VERDICT_META[v] || VERDICT_META.keep;
const SCAN_MODE = { ai: '🧠 AI 研判中', local: '本地规则', mixed: 'AI + 本地混合' };
const REVIEW_MODE = { ai: '🧠 AI 研判', local: '本地规则', mixed: 'AI + 本地混合' };
const modeText = (table, m) => (Object.prototype.hasOwnProperty.call(table, m) ? table[m] : String(m == null ? '' : m));
const pickable = (v) => v !== 'keep' && v !== 'protect';

const CleanAI = (() => {
  const S = {
    facts: new Map(), flowMap: new Map(), flowSig: new Map(), entries: [], mode: 'local', phase: 'idle', es: null,
    allSelected: false, enumCount: 0, aiCount: 0, stage: '', started: 0, timer: null, poll: null,
  };
  const el = (id) => document.getElementById(id);
  const show = (id, on) => el(id).classList.toggle('hidden', !on);
  const secs = () => Math.floor((Date.now() - S.started) / 1000);

  function measureTop() {
    const top = document.querySelector('.top-shell');
    const h = top ? Math.round(top.getBoundingClientRect().height) : 110;
    document.documentElement.style.setProperty('--clean-top', h + 'px');
  }

  function stopTimer() { if (S.timer) clearInterval(S.timer); S.timer = null; }
  function stopPoll() { if (S.poll) clearInterval(S.poll); S.poll = null; }
  function closeStream() { if (S.es) { S.es.close(); S.es = null; } }

  function idle() {
    S.phase = 'idle';
    stopTimer();
    stopPoll();
    document.body.classList.remove('clean-tl-on');
    window.removeEventListener('resize', measureTop);
    show('caIdle', true);
    show('caTLWrap', false);
    show('caStatus', false);
    show('caFoot', false);
    S.flowMap.clear();
    S.flowSig.clear();
  }

  function timelineView() {
    show('caIdle', false);
    show('caTLWrap', true);
    measureTop();
    document.body.classList.add('clean-tl-on');
    window.addEventListener('resize', measureTop);
  }

  // ---- status card ----
  function setBar(determinate, pct) {
    const bar = el('caProgressBar');
    bar.classList.toggle('indet', !determinate);
    bar.style.width = determinate ? pct + '%' : '';
  }

  function tick() {
    el('caStatusTime').textContent = '已用时 ' + secs() + 's';
    if (S.stage === 'ai' && S.enumCount > 0) {
      el('caStatusCount').textContent = 'AI 研判 ' + S.aiCount + '/' + S.enumCount;
      setBar(true, Math.round(S.aiCount / S.enumCount * 100));
    } else {
      el('caStatusCount').textContent = S.enumCount ? '已枚举 ' + S.enumCount + ' 项' : '';
    }
  }

  function resetStatus() {
    const card = el('caStatus');
    card.classList.remove('is-done');
    show('caStatus', true);
    el('caStatusText').textContent = '准备中…';
    el('caStatusCount').textContent = '';
    el('caStatusTime').textContent = '';
    el('caStatusWarn').textContent = '';
    show('caStatusWarn', false);
    setBar(true, 0);
    S.started = Date.now();
    stopTimer();
    S.timer = setInterval(tick, 500);
  }

  function finishStatus() {
    stopTimer();
    setBar(true, 100);
    el('caStatus').classList.add('is-done');
    el('caStatusText').textContent = '扫描完成';
    el('caStatusCount').textContent = '共 ' + S.enumCount + ' 项';
    el('caStatusTime').textContent = '用时 ' + secs() + 's';
  }

  // ---- timeline ----
  // A scan streams thousands of nodes: each is kept as data (its verdict and its checkbox), only
  // the nodes in view are in the page, and the timeline draws and scrolls once per frame.
  function scrollEnd() { const tl = el('caTimeline'); tl.scrollTop = tl.scrollHeight; }
  const scrollSoon = bigPerFrame(scrollEnd);

  function nodeHtml(f) {
    const ev = f.ev;
    let dot = 'ca-dot pending', tag = '<span class="ca-tag"></span>', reason = escapeHtml(f.waiting) + '<span class="ca-dots"></span>';
    let attr = '';
    if (f.verdict !== undefined) {
      const [text, cls] = verdictMeta(f.verdict);
      attr = ' data-verdict="' + escapeHtml(f.verdict) + '"';
      dot = 'ca-dot ' + cls;
      tag = '<span class="ca-tag ' + cls + '">' + escapeHtml(text) + '</span>';
      reason = escapeHtml(f.reason || '');
    }
    const flash = f.flash ? ' flash' : '';
    f.flash = false;  // a row drawn again later does not flash again
    return '<div class="ca-node slide-in' + flash + '" data-i="' + f.i + '"' + attr + '><input type="checkbox" class="ca-check' +
      (f.shown ? '' : ' hidden') + '"' + (f.checked ? ' checked' : '') + (f.disabled ? ' disabled' : '') + '><i class="' + dot + '"></i>' +
      '<div class="ca-node-main"><div><b class="ca-name">' + escapeHtml(ev.name) + '</b>' +
      (ev.source === 'discovered' ? '<span class="ca-found">AI 发现</span>' : '') + tag + '</div><div class="ca-reason muted">' +
      reason + '</div></div><span class="ca-size">' + escapeHtml(fmtSize(ev.sizeMB)) + '</span></div>';
  }

  const list = new BigList(el('caNodes'), { key: (f) => f.i, row: nodeHtml, rowHeight: 52,
    stick: () => S.phase === 'scanning' });

  function addNode(ev) {
    S.enumCount++;
    const f = { ev, i: S.facts.size, waiting: S.stage === 'ai' ? 'AI 研判中' : '已就绪，等待研判',
      shown: false, checked: false, disabled: false };
    S.facts.set(String(ev.id), f);
    list.append([f]);
  }

  function updateNode(ev) {
    const f = S.facts.get(String(ev.id));
    if (!f) return;
    S.aiCount++;
    f.verdict = ev.verdict;
    f.reason = ev.reason;
    f.flash = true;
    list.update(f.i);
  }

  // ---- foot ----
  function picked() {
    return S.entries.filter((e) => {
      const f = S.facts.get(String(e.id));
      return f && f.checked && pickable(e.verdict);
    });
  }

  function updateFoot() {
    const p = picked();
    const sum = p.reduce((a, e) => a + (Number(e.sizeMB) || 0), 0);
    el('caFootSum').innerHTML = '已选 <b>' + p.length + '</b> 项 · 共 <b>' + escapeHtml(fmtSize(sum)) + '</b>';
    if (S.phase === 'review') el('caMainBtn').disabled = p.length === 0;
  }

  function selectAll() {
    S.allSelected = !S.allSelected;
    for (const f of S.facts.values()) if (!f.disabled) f.checked = S.allSelected;
    list.redraw();
    el('caSelectAll').textContent = S.allSelected ? '全不选' : '全选';
    updateFoot();
  }

  // ---- scan ----
  function onEvent(msg) {
    let ev;
    try { ev = JSON.parse(msg.data); } catch (e) { return; }
    if (!ev || typeof ev !== 'object') return;
    switch (ev.type) {
      case 'mode':
        S.mode = ev.mode;
        el('caTLMode').innerHTML = glyphHtml(modeText(SCAN_MODE, ev.mode));
        break;
      case 'phase':
        S.stage = ev.stage || '';
        el('caStatusText').textContent = ev.message || '';
        setBar(S.stage === 'ai', S.enumCount ? Math.round(S.aiCount / S.enumCount * 100) : 0);
        break;
      case 'enum': addNode(ev); break;
      case 'ai': updateNode(ev); break;
      case 'error':
        if (ev.recoverable) {
          el('caStatusWarn').textContent = '⚠ ' + (ev.message || '部分项已按本地规则判断');
          show('caStatusWarn', true);
        } else {
          dialog('提示', '<p>' + escapeHtml(ev.message || '扫描失败') + '</p>');
        }
        break;
      case 'done':
        if (ev.mode) S.mode = ev.mode;
        S.entries = Array.isArray(ev.entries) ? ev.entries : [];
        closeStream();
        if (S.phase === 'scanning') review();
        break;
      default: break;
    }
  }

  function scan() {
    closeStream();
    stopPoll();
    el('caTLWrap').classList.remove('is-cleaning');
    el('caNodes').classList.remove('hidden');
    const tl = el('caTimeline');
    el('caFlow').innerHTML = '';
    S.flowMap.clear();
    S.flowSig.clear();
    S.facts.clear();
    list.set([]);
    tl.scrollTop = 0;
    S.entries = [];
    S.enumCount = 0;
    S.aiCount = 0;
    S.stage = '';
    S.allSelected = false;
    timelineView();
    show('caFoot', false);
    S.phase = 'scanning';
    el('caTLTitle').textContent = '正在扫描与 AI 研判…';
    el('caTLMode').textContent = '';
    resetStatus();
    const es = new EventSource('/api/clean/scan/stream');
    S.es = es;
    es.onmessage = (m) => { if (S.es === es) onEvent(m); };
    es.onerror = () => {
      // Closed here so a dead server never gets the browser's reconnect loop.
      es.close();
      if (S.es !== es) return;
      S.es = null;
      if (S.phase !== 'scanning') return;
      stopTimer();
      dialog('连接中断', '<p>与本地服务的连接断了，请重新扫描。</p>');
      idle();
    };
  }

  function review() {
    S.phase = 'review';
    finishStatus();
    el('caTLTitle').textContent = '扫描完成，确认要清理的内容';
    el('caTLMode').innerHTML = glyphHtml(modeText(REVIEW_MODE, S.mode));
    for (const e of S.entries) {
      const f = S.facts.get(String(e.id));
      if (!f) continue;
      f.shown = true;
      f.disabled = !pickable(e.verdict);
      f.checked = e.verdict === 'safe';
    }
    list.redraw();
    const main = el('caMainBtn');
    main.textContent = '立即清理';
    main.disabled = false;
    const all = el('caSelectAll');
    all.textContent = '全选';
    all.disabled = false;
    show('caFoot', true);
    updateFoot();
  }

  // ---- clean ----
  function lockChecks(locked) {
    for (const e of S.entries) {
      const f = S.facts.get(String(e.id));
      if (f) f.disabled = locked || !pickable(e.verdict);
    }
    list.redraw();
  }

  function flowRow(key, name, state, text) {
    // Every poll repeats every result: a row whose state and text are the same is left alone.
    const sig = state + '\n' + name + '\n' + (text || '');
    if (S.flowSig.get(key) === sig) return;
    S.flowSig.set(key, sig);
    let row = S.flowMap.get(key);
    if (!row) {
      row = document.createElement('div');
      row.className = 'ca-flow-row';
      row.innerHTML = '<i class="ca-dot"></i><div class="ca-node-main"><b class="ca-name"></b><div class="ca-sub muted"></div></div>' +
        '<span class="ca-size"></span>';
      el('caFlow').appendChild(row);
      S.flowMap.set(key, row);
      scrollSoon();
    }
    row.dataset.key = key;
    row.dataset.state = state;
    row.querySelector('.ca-dot').className = 'ca-dot ' + (state === 'running' ? 'running' : state === 'ok' ? 'v-safe' : 'v-caution');
    row.querySelector('.ca-name').textContent = name;
    row.querySelector('.ca-sub').textContent = state === 'ok' ? '' : (text || (state === 'running' ? '正在清理…' : ''));
    if (state === 'ok') row.querySelector('.ca-size').textContent = text || '';
  }

  function cleanFailed(msg) {
    dialog('清理失败', '<p>' + escapeHtml(msg) + '</p>');
    S.phase = 'review';
    el('caSelectAll').disabled = false;
    el('caTLWrap').classList.remove('is-cleaning');
    el('caNodes').classList.remove('hidden');
    lockChecks(false);
    el('caMainBtn').disabled = true;
  }

  async function clean() {
    const p = picked();
    if (!p.length) { dialog('没有选中项', '<p>至少勾选一项要清理的内容。</p>'); return; }
    S.phase = 'cleaning';
    el('caTLTitle').textContent = '正在清理…';
    el('caTLWrap').classList.add('is-cleaning');
    el('caNodes').classList.add('hidden');  // with its spacers
    el('caFlow').innerHTML = '';
    S.flowMap.clear();
    S.flowSig.clear();
    lockChecks(true);
    el('caMainBtn').disabled = true;
    el('caSelectAll').disabled = true;
    const targets = p.map((e) => ({ id: e.id, key: e.key || '', kind: e.kind, hitPaths: e.hitPaths }));
    let r;
    try {
      r = await postJSON('/api/clean/run', { targets });
    } catch (e) {
      cleanFailed((e && e.message) || '没能启动清理任务');
      return;
    }
    if (!r || !r.id) { cleanFailed((r && r.error) || '没能启动清理任务'); return; }
    const id = r.id;
    const byKey = new Map(p.map((e) => [String(e.key || e.id), e]));
    const label = (k) => { const e = byKey.get(String(k)); return e ? e.label : ''; };
    stopPoll();
    const once = async () => {
      let t;
      try { t = await api('/api/clean/progress?id=' + encodeURIComponent(id)); } catch (e) { return; }
      if (!t || t.error || S.phase !== 'cleaning') return;
      showProgress(t, byKey, label);
    };
    S.poll = setInterval(once, 800);
    once();
  }

  function showProgress(t, byKey, label) {
    const cur = S.entries.find((e) => t.currentKey && (e.key === t.currentKey || e.id === t.currentKey));
    if (cur) {
      let sub;
      if (cur.key === 'recyclebin') sub = t.subPath || '正在清空回收站…';
      else if (t.subTotal > 0) sub = '正在删除 ' + (t.subPath || '…') + ' · 已删 ' + t.subIndex + ' 个文件';
      else sub = '正在清理…';
      flowRow(String(cur.key || cur.id), cur.label, 'running', sub);
    }
    const results = Array.isArray(t.results) ? t.results : [];
    for (const res of results) {
      const name = label(res.key) || res.label || res.key;
      if (res.failed > 0) flowRow(String(res.key), name, 'caution', res.message || '部分文件被占用，已跳过');
      else flowRow(String(res.key), name, 'ok', '释放 ' + fmtSize(res.freedMB));
    }
    el('caMainBtn').textContent = '清理中 ' + t.index + '/' + t.total;
    el('caFootSum').innerHTML = '<span class="ca-cur">正在清理 ' + escapeHtml(t.current || '…') + '</span> · 已释放 <b>' +
      escapeHtml(fmtSize(t.freedMB)) + '</b>';
    if (!t.done) return;
    stopPoll();
    S.phase = 'done';
    cleanScanAfterClean();
    el('caTLTitle').textContent = '清理完成';
    el('caTLMode').textContent = '共释放 ' + fmtSize(t.freedMB);
    const failed = results.filter((x) => x.failed > 0).length;
    el('caFootSum').innerHTML = '共释放 <b>' + escapeHtml(fmtSize(t.freedMB)) + '</b> · 成功 ' + (results.length - failed) + ' 项' +
      (failed ? ' · 跳过 ' + failed + ' 项' : '');
    const main = el('caMainBtn');
    main.textContent = '再扫一次';
    main.disabled = false;
  }

  function onMain() {
    if (S.phase === 'review') clean();
    else if (S.phase === 'done') scan();
  }

  async function initBadge() {
    let st;
    try { st = await api('/api/auth/status'); } catch (e) { return; }
    if (!st || typeof st !== 'object') return;
    const b = el('caBadge');
    if (st.loggedIn && st.user) {
      b.innerHTML = glyphHtml('🧠 AI 模式已就绪 · 登录用户 ' + ((st.user && st.user.username) || ''));
      b.className = 'ca-badge on';
    } else {
      b.textContent = '本地模式 · 登录后启用豆包大模型研判';
      b.className = 'ca-badge';
    }
  }

  el('caTimeline').addEventListener('change', (e) => {
    const n = e.target.classList.contains('ca-check') && e.target.closest('[data-i]');
    const f = n && list.items[Number(n.dataset.i)];
    if (!f) return;
    f.checked = e.target.checked;
    updateFoot();
  });
  el('caStart').addEventListener('click', scan);
  el('caMainBtn').addEventListener('click', onMain);
  el('caSelectAll').addEventListener('click', selectAll);
  idle();

  return { start: idle, leave: idle, initBadge };
})();

function resetCleanFixed() { CleanAI.leave(); }

// ---- sub-pages ----
function showCleanSub(id) {
  $('#caStage').classList.add('hidden');
  for (const s of ['caSchedulePanel', 'caDeepPage']) $('#' + s).classList.toggle('hidden', s !== id);
}

function hideCleanSubs() {
  for (const s of ['caSchedulePanel', 'caDeepPage']) $('#' + s).classList.add('hidden');
  $('#caStage').classList.remove('hidden');
}

// ---- schedule ----
function renderAutoClean(s) {
  const on = !!s.enabled;
  const st = $('#autoCleanState');
  st.textContent = on ? '每天 ' + (s.time || '--:--') : '未开启';
  st.classList.toggle('on', on);
  $('#autoCleanToggle').classList.toggle('on', on);
  if (on && s.time) $('#autoCleanTime').value = s.time;
  let note = on ? '每天 ' + s.time + ' 静默清系统缓存，回收站和日志不碰' : '开了以后每天固定时间静默清一遍系统缓存，回收站和日志不碰';
  if (s.lastRun) {
    const mb = Number(s.lastFreedMB) || 0;
    note += ' · 上次 ' + String(s.lastRun).slice(5, 16) + ' 清出 ' + (mb >= 1 ? Math.round(mb) + ' MB' : '不到 1 MB') +
      '（' + (s.lastCount || 0) + ' 项）';
  }
  $('#autoCleanNote').textContent = note;
}

async function applyAutoClean(on, time) {
  const r = await amPost('/api/autoclean/set', { enabled: on, time: time || '03:00' });
  renderAutoClean(r);
}

function bindAutoClean() {
  const bar = $('#autoCleanBar');
  if (bar.dataset.bound === '1') return;
  bar.dataset.bound = '1';
  const sw = $('#autoCleanToggle');
  const timeOf = () => $('#autoCleanTime').value || '03:00';
  sw.addEventListener('click', async () => {
    const on = !sw.classList.contains('on');
    sw.classList.toggle('on', on);
    sw.disabled = true;
    const time = timeOf();
    try {
      await applyAutoClean(on, time);
      dialog('定时清理', '<p>' + escapeHtml(on ? '已开启：每天 ' + time + ' 静默清理系统缓存' : '已关闭定时清理') + '</p>');
    } catch (e) {
      sw.classList.toggle('on', !on);
      dialog('设置失败', '<p>' + escapeHtml(e && e.message) + '</p>');
    } finally {
      sw.disabled = false;
    }
  });
  $('#autoCleanTime').addEventListener('change', async () => {
    if (!sw.classList.contains('on')) return;
    const time = timeOf();
    try {
      await applyAutoClean(true, time);
      dialog('定时清理', '<p>' + escapeHtml('时间已改成每天 ' + time) + '</p>');
    } catch (e) {
      dialog('设置失败', '<p>' + escapeHtml(e && e.message) + '</p>');
    }
  });
  $('#btnAutoCleanNow').addEventListener('click', async () => {
    const b = $('#btnAutoCleanNow');
    b.disabled = true;
    try {
      await amPost('/api/autoclean/run');
      dialog('定时清理', '<p>开始跑了，几十秒后这里会显示这次清出多少。</p>');
      setTimeout(loadAutoClean, 45000);
    } catch (e) {
      dialog('跑不了', '<p>' + escapeHtml(e && e.message) + '</p>');
    } finally {
      b.disabled = false;
    }
  });
}

async function loadAutoClean() {
  let s;
  try {
    s = await api('/api/autoclean/state');
    if (!s || s.error) throw new Error((s && s.error) || '读取失败');
  } catch (e) {
    $('#autoCleanNote').textContent = '读不到状态：' + ((e && e.message) || '');
    return;
  }
  renderAutoClean(s);
  bindAutoClean();
}

// ---- deep: large system items ----
const deepClean = {
  heavyLoaded: false,
  regIssues: [],
};

async function loadHeavy(force) {
  if (deepClean.heavyLoaded && !force) return;
  deepClean.heavyLoaded = true;
  const box = $('#heavyList');
  try {
    const r = await api('/api/clean/heavy');
    if (!r || r.error) throw new Error((r && r.error) || '读取失败');
    const items = r.items || [];
    box.innerHTML = items.length ? items.map((it) => '<div class="heavy-row"><div><b>' + escapeHtml(it.label) + '</b>' +
      '<div class="muted">' + escapeHtml(it.hint) + '</div><div class="muted">' + escapeHtml('处理：' + (it.how || '')) + '</div></div>' +
      '<span class="ca-size">' + escapeHtml(fmtSize(it.sizeMB)) + '</span></div>').join('')
      : '<p class="muted">没检出休眠文件、旧系统备份或大体积日志。</p>';
  } catch (e) {
    box.innerHTML = '<p class="err">' + escapeHtml('检测失败：' + ((e && e.message) || '')) + '</p>';
  }
}

// ---- deep: orphan uninstall entries ----
const regDone = (it) => !!it.backup && !String(it.reason || '').includes('失败');
const regFailed = (it) => String(it.reason || '').includes('失败');

function renderRegIssues() {
  const box = $('#regCleanList');
  const btn = $('#btnRegClean');
  if (!deepClean.regIssues.length) {
    box.innerHTML = '<p class="muted">没有发现无效卸载项，注册表这块挺干净。</p>';
    btn.disabled = true;
    return;
  }
  box.innerHTML = deepClean.regIssues.map((it, i) => {
    const done = regDone(it);
    const fail = regFailed(it);
    const title = it.displayName || String(it.keyPath || '').split('\\').pop();
    return '<label class="reg-row' + (done ? ' is-done' : '') + (fail ? ' is-fail' : '') + '">' +
      '<input type="checkbox" data-i="' + i + '"' + (done ? ' disabled' : ' checked') + '><div>' +
      '<b class="reg-title">' + escapeHtml(title) + '</b>' + (done ? '<span class="tag safe">已清理</span>' : '') +
      (fail ? '<span class="tag caution">未成功</span>' : '') + mutedDiv(it.reason) +
      '<div class="mono">' + escapeHtml(it.hive + '\\' + it.keyPath) + '</div>' +
      (it.backup ? '<div class="muted reg-backup">' + escapeHtml('备份：' + it.backup) + '</div>' : '') + '</div></label>';
  }).join('');
  btn.disabled = !deepClean.regIssues.some((it) => !regDone(it) && !regFailed(it));
}

async function regScan() {
  const b = $('#btnRegScan');
  b.disabled = true;
  b.textContent = '扫描中…';
  try {
    const r = await api('/api/clean/reg/scan');
    if (!r || r.error) throw new Error((r && r.error) || '读取失败');
    deepClean.regIssues = Array.isArray(r.items) ? r.items : [];
    renderRegIssues();
  } catch (e) {
    $('#regCleanList').innerHTML = '<p class="err">' + escapeHtml('扫描失败：' + ((e && e.message) || '')) + '</p>';
  } finally {
    b.disabled = false;
    b.textContent = '扫描无效项';
  }
}

function regClean() {
  const items = [...document.querySelectorAll('#regCleanList input[data-i]')].filter((c) => c.checked)
    .map((c) => deepClean.regIssues[Number(c.dataset.i)]).filter((it) => it && !regDone(it));
  if (!items.length) { dialog('没有勾选任何项', ''); return; }
  dialogConfirm('清理注册表项', '<p>将清理 <b>' + items.length + '</b> 个无效卸载项。</p>' +
    '<p class="hint">每项删除前会自动导出 .reg 备份，真出问题可双击备份还原。</p>', '确认清理', async () => {
    hideDialog();
    const b = $('#btnRegClean');
    b.disabled = true;
    b.textContent = '清理中…';
    try {
      const r = await amPost('/api/clean/reg/clean', { items });
      const back = Array.isArray(r.items) ? r.items : [];
      const at = new Map(back.map((x) => [x.hive + '|' + x.keyPath, x]));
      deepClean.regIssues = deepClean.regIssues.map((x) => at.get(x.hive + '|' + x.keyPath) || x);
      renderRegIssues();
      const failed = back.filter(regFailed).length;
      if (failed) dialog('部分项未成功', '<p>' + failed + ' 项清理失败，原因已列在条目上。</p>');
    } catch (e) {
      dialog('清理失败', '<p>' + escapeHtml(e && e.message) + '</p>');
    } finally {
      b.textContent = '清理勾选项';
    }
  });
}

function bindRegClean() {
  const b = $('#btnRegScan');
  if (b.dataset.bound === '1') return;
  b.dataset.bound = '1';
  b.addEventListener('click', regScan);
  $('#btnRegClean').addEventListener('click', regClean);
}

// Warms the server's scan cache at start-up and after a component-store job; shows nothing here.
// A fresh request each time, handed to the home page's shared scan so that one serves both.
function freshCleanScan() {
  if (typeof cleanScanShare !== 'function') return api('/api/clean/scan');
  cleanScanInvalidate();
  return cleanScanShare();
}

export async function loadClean() {
  let r;
  try { r = await freshCleanScan(); } catch (e) { return; }
  if (!Array.isArray(r)) return;
  loadHeavy(false);
  bindRegClean();
}

$('#caLinkSchedule').addEventListener('click', (e) => { e.preventDefault(); showCleanSub('caSchedulePanel'); loadAutoClean(); });
$('#caLinkDeep').addEventListener('click', (e) => { e.preventDefault(); showCleanSub('caDeepPage'); loadHeavy(true); bindRegClean(); });
$('#caScheduleBack').addEventListener('click', hideCleanSubs);
$('#caDeepBack').addEventListener('click', hideCleanSubs);

function showCleanPage() {
  CleanAI.start();
  CleanAI.initBadge();
}

registerPage('clean', showCleanPage);
registerLeave(resetCleanFixed);
