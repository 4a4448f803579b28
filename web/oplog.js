// The operation-log tool: the last actions as the server recorded them, and their export.

import { $, api, escapeHtml, showDamaged } from './common.js';
import { dialog } from './dialog.js';
import { registerPage } from './tabs.js';

export async function loadLogs() {
  const box = $('#logList');
  box.innerHTML = '<div class="muted">读取日志…</div>';
  try {
    const j = await api('/api/tools/logs?n=120');
    if (j && j.error) throw new Error(j.error);
    showDamaged(box, (j && j.damaged) || '');
    const items = (j && j.items) || [];
    if (!items.length) {
      box.innerHTML = '<div class="empty-state"><p>还没有记录。清理、扫描、隔离区还原发生之后会出现在这里。</p></div>';
      return;
    }
    box.innerHTML = items.map((it) => '<div class="log-row"><span class="log-time">' + escapeHtml(it.time) +
      '</span><b class="log-kind">' + escapeHtml(it.kind) + '</b><span class="log-text">' + escapeHtml(it.text) +
      '</span></div>').join('');
  } catch (e) {
    box.innerHTML = '<div class="err">读取失败：' + escapeHtml(e && e.message) + '</div>';
  }
}

export async function exportLogs() {
  try {
    const j = await api('/api/tools/logs?n=2000');
    if (j && j.error) throw new Error(j.error);
    const items = (j && j.items) || [];
    const text = items.length ? items.map((it) => [it.time, it.kind, it.text].join('\t')).join('\n') : '（暂无记录）\n';
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'Veltrane-操作日志-' + new Date().toISOString().slice(0, 10) + '.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 2000);
  } catch (e) {
    dialog('导出失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

registerPage('logs', loadLogs);
