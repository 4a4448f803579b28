// The start-at-log-on switch of the settings page.

import { $, amPost, api, escapeHtml } from './common.js';
import { dialog } from './dialog.js';
import { registerPage } from './tabs.js';

export function paintAutostart(on) {
  const b = $('#autostartSwitch');
  if (!b) return;
  b.classList.toggle('on', !!on);
  b.setAttribute('aria-checked', on ? 'true' : 'false');
}

export function buildAutostart() {
  const host = $('#autostartHost');
  if (!host || host.dataset.built) return;
  host.dataset.built = '1';
  host.innerHTML = '<div class="row"><div><b>开机自启</b><p class="hint">只写当前用户的启动项，随时在这儿关掉，卸载不需要额外清理。</p></div>' +
    '<button class="switch" id="autostartSwitch" role="switch" aria-checked="false" aria-label="开机自启"></button></div>';
  $('#autostartSwitch').addEventListener('click', toggleAutostart);
}

// Until the resident watch reports the switch, its state comes from the route itself.
async function loadAutostart() {
  buildAutostart();
  try {
    const j = await api('/api/autostart');
    if (j && typeof j.enabled === 'boolean') paintAutostart(j.enabled);
  } catch (e) { /* the switch keeps its state */ }
}

async function toggleAutostart() {
  const next = !$('#autostartSwitch').classList.contains('on');
  try {
    const r = await amPost('/api/autostart', { enabled: next });
    paintAutostart(r.enabled);
    dialog(next ? '已开启开机自启' : '已关闭开机自启', '<p>' + escapeHtml(r.message) + '</p>');
  } catch (e) {
    dialog('设置失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

registerPage('settings', loadAutostart);
