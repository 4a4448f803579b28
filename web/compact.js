// Minimal mode: a body class that hides the store and the dock tools, remembered per browser.

import { $ } from './common.js';
import { activeTab, showTab } from './tabs.js';

const COMPACT_KEY = 'qv.compactMode';

function setCompactMode(on, persist) {
  document.body.classList.toggle('compact-mode', !!on);
  const b = $('#btnCompact');
  b.title = on ? '退出极简模式' : '极简模式';
  b.setAttribute('aria-pressed', on ? 'true' : 'false');
  if (persist) { try { localStorage.setItem(COMPACT_KEY, on ? '1' : '0'); } catch (e) {} }
  if (on && activeTab() === 'apps') showTab('home');
}

export function setupCompact() {
  let on = false;
  try { on = localStorage.getItem(COMPACT_KEY) === '1'; } catch (e) {}
  setCompactMode(on, false);
  $('#btnCompact').addEventListener('click', () => {
    setCompactMode(!document.body.classList.contains('compact-mode'), true);
  });
}
