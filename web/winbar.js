// The frameless window's bar: the drag zone the native hit test uses, minimise, maximise, close,
// and the clock.

import { icon } from './icons.js';
import { $, api, winPost } from './common.js';

const DRAG_EXCLUDE = 'button, a, input, select, #winActions, #winBtns, .pill';

export function reportZone() {
  try {
    const barH = Math.round($('#winbar').getBoundingClientRect().height);
    const noDragLeft = Math.round($('#winActions').getBoundingClientRect().left);
    fetch('/api/win/zone', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ barH, noDragLeft }),
    }).catch(() => {});
  } catch (e) { /* the native hit test keeps its last zone */ }
}

function paintMax(maximized) {
  const b = $('#btnMax');
  const label = maximized ? '还原' : '最大化';
  b.innerHTML = icon(maximized ? 'restore' : 'maximize');
  b.title = label;
  b.setAttribute('aria-label', label);
}

export async function readWinState() {
  try {
    const s = await api('/api/win/state');
    if (s && typeof s.maximized === 'boolean') paintMax(s.maximized);
  } catch (e) { /* no window: the icon stays as it is */ }
}

// Whether the page lies under the bar, for its blur.
function markScrolled() {
  document.body.classList.toggle('scrolled', window.scrollY > 0);
}

export function setupWinBar() {
  window.addEventListener('scroll', markScrolled, { passive: true });
  markScrolled();
  const bar = $('#winbar');
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest(DRAG_EXCLUDE)) return;
    e.preventDefault();
    winPost('/api/win/drag');
  });
  bar.addEventListener('dblclick', async (e) => {
    if (e.target.closest(DRAG_EXCLUDE)) return;
    const r = await winPost('/api/win/maximize');
    if (r && typeof r.maximized === 'boolean') paintMax(r.maximized);
  });
  $('#btnMin').addEventListener('click', () => winPost('/api/win/minimize'));
  $('#btnMax').addEventListener('click', async () => {
    const r = await winPost('/api/win/maximize');
    if (r && typeof r.maximized === 'boolean') paintMax(r.maximized);
  });
  $('#btnClose').addEventListener('click', () => winPost('/api/win/close'));
  window.addEventListener('resize', () => { reportZone(); readWinState(); });
}

export function tickClock() {
  $('#clock').textContent = new Date().toLocaleTimeString('zh-CN', { hour12: false });
}
