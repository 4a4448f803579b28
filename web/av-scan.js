// A quick scan: its start, the poll of its progress, the live flow of hits while it runs and the
// finished list read in windows when it ends.

import { api, escapeHtml, postJSON } from './common.js';
import { bigKey, BigList } from './biglist.js';
import { AV_LEVEL, avCancelHide, avEl, avErr, avHideScanPanelLater, avOpenScanBox, avSet } from './av-common.js';
import { renderAVThreats, setFindings } from './av-findings.js';
import { loadAV } from './av-summary.js';

const AV_POLL_MS = 900;
const AV_FLOW_STEP = 400;  // findings per poll of a running scan: each reply stays small to parse
const AV_FIRST = 300;  // the top of a finished list, drawn while the rest is read
const AV_WINDOW = 2000;  // findings per read of a finished list: no reply too big to parse at once
const AV_HIDE_MS = 2500;

let timer = null;  // the scan poll's interval
let taskId = '';  // the scan that poll follows; answers for any other are dropped
let have = 0;  // findings of the running scan already taken into the live flow
let liveFlow = null;  // the live flow's windowed rows
let flowKeys = new Set();
let curRow = null;

function avClearResult() {
  avSet('gdResult', '');
  setFindings([]);
  avEl('gdThreats').innerHTML = '';
  avClearFlow();
}

function avClearFlow() {
  avEl('gdFlow').innerHTML = '';
  have = 0;
  liveFlow = null;
  flowKeys = new Set();
  curRow = null;
}

function avStopPoll() {
  clearInterval(timer);
  timer = null;
}

export async function avScan(mode, path) {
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
  taskId = r.id;
  timer = setInterval(() => pollAV(r.id), AV_POLL_MS);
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
  if (!curRow) {
    curRow = avFlowRow('cur', '<span class="mono">准备中…</span>');
    flow.prepend(curRow);
  }
  curRow.querySelector('.mono').textContent = p.current || p.stage || '扫描中…';
  // A list the scan put in score order before it ended can hand over a hit already shown.
  const add = fresh.filter((f) => {
    const k = avFlowKey(f);
    if (flowKeys.has(k)) return false;
    flowKeys.add(k);
    return true;
  });
  if (!add.length) return;
  if (!liveFlow) {
    const rows = document.createElement('div');
    flow.appendChild(rows);
    liveFlow = new BigList(rows, { key: bigKey, rowHeight: 24, row: avFlowInner,
      stick: () => flow.scrollTop + flow.clientHeight >= flow.scrollHeight - 30 });
    liveFlow.set([]);
  }
  liveFlow.append(add);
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
  const from = have;
  let p;
  try {
    p = await api('/api/av/progress?id=' + encodeURIComponent(id) + '&from=' + from + '&limit=' + AV_FLOW_STEP);
  } catch (e) {
    return;  // the next tick retries
  }
  if (id !== taskId) return;  // a newer scan took over while this answer was on its way
  if (!timer) return;  // an earlier answer ended this scan already
  // A done task may carry its own error; any other error is the route's refusal.
  if (!p || (p.error && !p.done)) { avStopPoll(); return; }
  const fresh = Array.isArray(p.threats) ? p.threats : [];
  const count = p.threatCount || 0;
  const scanned = p.scanned || 0;
  avSet('gdScanTitle', (p.stage || '') + ' · 已扫描 ' + scanned + ' 个文件');
  avSet('gdScanTime', count ? '命中 ' + count + ' 个' : '');
  if (!p.done) {
    if (from !== have) return;  // two answers for the same stretch: the first one counted
    // The flow is a glance at what the scan meets: when hits come faster than it takes them, it
    // goes on from the newest; the finished list has them all.
    have = Math.max(from + fresh.length, count - AV_FLOW_STEP);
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
    setFindings(threats);
    renderAVThreats();
  };
  let threats = [];
  let readErr = '';
  try {
    threats = await avReadFindings(id, count, (top) => { if (id === taskId) show(top, ''); });
  } catch (e) {
    readErr = avErr(e);
  }
  if (id !== taskId) return;
  show(threats, readErr);
  const failed = p.error || readErr;
  avCancelHide();
  if (!threats.length && !failed) avHideScanPanelLater(AV_HIDE_MS, avClearResult);
  loadAV();
}
