// The resident watch in the page: the alert bar at the top of the home page and the daily check
// row of the settings pane "常驻与巡检". Read at load and every minute, whatever page is shown.
// Alert titles and details come from the server's figures but are still put in as text.

import { $, amPost, api, escapeHtml, runLogged } from './common.js';
import { dialog } from './dialog.js';
import { buildAutostart, paintAutostart } from './autostart.js';

(function buildWatchRow() {
  const host = $('#patrolHost');
  if (!host) return;
  host.innerHTML = '<div class="row"><div><b>每日巡检</b><p class="hint">后台盯着，出事才叫你</p>' +
    '<p class="hint" id="watchInfo">读取中…</p></div><button class="btn ghost sm" id="btnReportNow">立即巡检</button></div>';
  $('#btnReportNow').addEventListener('click', runReportNow);
  $('#alertBar').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-dismiss]');
    if (b) dismissAlert(b);
  });
})();

function paintAlertBar(alerts) {
  const bar = $('#alertBar');
  bar.classList.toggle('hidden', !alerts.length);
  bar.innerHTML = alerts.map((a) => {
    const critical = a.level === 'critical';
    return '<div class="alert-item ' + (critical ? 'critical' : 'warn') + '"><i class="alert-dot">' + (critical ? '!' : 'i') + '</i>' +
      '<div class="alert-text"><b>' + escapeHtml(a.title) + '</b><span>' + escapeHtml(a.detail) + '</span></div>' +
      '<button class="icon-btn" data-dismiss="' + escapeHtml(a.key) + '" title="忽略 6 小时" aria-label="忽略 6 小时">×</button></div>';
  }).join('');
}

async function dismissAlert(btn) {
  btn.disabled = true;
  try { await amPost('/api/watch/dismiss', { key: btn.dataset.dismiss }); } catch (e) { /* the reload shows what holds */ }
  loadWatch();
}

async function loadWatch() {
  let j;
  try { j = await api('/api/watch'); } catch (e) { return; }
  if (!j || j.error) return;
  paintAlertBar(Array.isArray(j.alerts) ? j.alerts : []);
  runLogged(buildAutostart);
  if (typeof j.autostart === 'boolean') runLogged(paintAutostart, j.autostart);
  const r = j.lastReport;
  $('#watchInfo').textContent = r
    ? '上次巡检 ' + String(r.at || '').slice(0, 16) + '：' + (r.summary || '') + '｜下次 ' + j.nextRun
    : '还没跑过巡检｜下次自动巡检 ' + j.nextRun;
}

async function runReportNow() {
  const btn = $('#btnReportNow');
  btn.disabled = true;
  btn.textContent = '巡检中…';
  try {
    const r = await amPost('/api/watch/report');
    dialog('巡检完成', '<p><b>' + escapeHtml(r.summary) + '</b></p><p>内存 ' + Math.round(Number(r.memPercent) || 0) + '%（' +
      escapeHtml(r.memUsedMB) + ' / ' + escapeHtml(r.memTotalMB) + ' MB）· C 盘可用 ' + (Number(r.diskCFreeGB) || 0).toFixed(1) +
      ' GB · 启动项 ' + escapeHtml(r.startups) + ' 个 · 病毒库 ' + escapeHtml(r.signatureAge) + ' 天</p>');
    loadWatch();
  } catch (e) {
    dialog('巡检失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  } finally {
    btn.disabled = false;
    btn.textContent = '立即巡检';
  }
}

loadWatch();
setInterval(loadWatch, 60 * 1000);
