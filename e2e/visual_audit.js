'use strict';
// The page checks of the visual suite, as one function that runs inside the page (Chromium through
// playwright, or the WebKitGTK window through its source text). It returns the problems it sees.

// Classes that only mark elements for the scripts and need no look of their own.
const AUDIT_ALLOW = ['tool-sub', 'boost-sub', 'apps-view', 'p-fold', 'fold-state', 'page-body', 'pane', 'adv', 'drawer-head', 'drawer-body'];

function audit(allow) {
  const out = [];
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';

  // Every class on the page has a rule in some stylesheet.
  const rules = new Set();
  const collect = (list) => {
    for (const r of list) {
      if (r.selectorText) for (const m of r.selectorText.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) rules.add(m[1]);
      if (r.cssRules) collect(r.cssRules);
    }
  };
  for (const s of document.styleSheets) collect(s.cssRules);
  const missing = new Set();
  for (const el of document.body.querySelectorAll('[class]')) {
    if (el.closest('svg')) continue;
    for (const c of el.classList) if (!rules.has(c) && !allow.includes(c)) missing.add(c);
  }
  for (const c of missing) out.push('class without a rule: ' + c);

  // Latin text is set in a sans-serif face: its width differs from the serif fallback's.
  const probe = (family) => {
    const s = document.createElement('span');
    s.style.cssText = 'position:absolute;left:-9999px;white-space:nowrap;font-size:40px;font-family:' + family;
    s.textContent = 'Qarvel Wing 0123 ilmW';
    document.body.appendChild(s);
    const w = s.getBoundingClientRect().width;
    s.remove();
    return w;
  };
  const families = new Map([[getComputedStyle(document.body).fontFamily, 'body']]);
  for (const el of document.querySelectorAll('.top-shell *, .page.active *, .mask:not(.hidden) *')) {
    const latin = el.matches('input, select, textarea, button') ||
      [...el.childNodes].some((n) => n.nodeType === 3 && /[A-Za-z]/.test(n.textContent));
    if (!latin || !shown(el)) continue;
    const f = getComputedStyle(el).fontFamily;
    if (!families.has(f)) families.set(f, name(el));
  }
  const serif = probe('serif');
  if (Math.abs(serif - probe('sans-serif')) >= 0.5) {
    for (const [f, where] of families) if (Math.abs(probe(f) - serif) < 0.5) out.push('Latin text falls back to a serif face: ' + where + ' (' + f + ')');
  }

  // No sideways scrolling of the window.
  const doc = document.documentElement;
  if (doc.scrollWidth > innerWidth + 1) out.push('the page scrolls sideways: ' + doc.scrollWidth + ' px in ' + innerWidth);

  // No box whose content runs out of it (the innermost such box is named).
  const roots = [...document.querySelectorAll('.top-shell, .page.active, .mask:not(.hidden), .search-mask')];
  const over = [];
  for (const root of roots) {
    for (const el of [root, ...root.querySelectorAll('*')]) {
      if (el.closest('svg') || !shown(el)) continue;
      const cs = getComputedStyle(el);
      if (cs.display === 'inline' || cs.display === 'contents' || cs.overflowX !== 'visible') continue;
      if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) over.push(el);
    }
  }
  for (const el of over) {
    if (over.some((o) => o !== el && el.contains(o))) continue;
    out.push('content runs out of its box: ' + name(el) + ' (' + el.scrollWidth + ' px in ' + el.clientWidth + ')');
  }

  // A disabled control looks different from the same control enabled.
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { transition: none !important; }';
  document.head.appendChild(still);
  const look = (el) => {
    const s = getComputedStyle(el);
    return [s.backgroundColor, s.color, s.opacity, s.borderTopColor, s.filter].join(' | ');
  };
  for (const el of document.querySelectorAll('button:disabled, input:disabled, select:disabled, textarea:disabled, [aria-disabled="true"]')) {
    if (!shown(el)) continue;
    const off = look(el);
    let on;
    if (el.matches(':disabled')) { el.disabled = false; on = look(el); el.disabled = true; }
    else { el.removeAttribute('aria-disabled'); on = look(el); el.setAttribute('aria-disabled', 'true'); }
    if (off === on) out.push('a disabled control looks enabled: ' + name(el));
  }
  still.remove();

  // Header buttons sit at the right end of their head.
  for (const h of document.querySelectorAll('.page.active .page-head')) {
    if (!shown(h)) continue;
    const ctl = [...h.querySelectorAll('button, input, select')].filter((b) => shown(b) && !b.classList.contains('back'));
    if (!ctl.length) continue;
    const right = Math.max(...ctl.map((b) => b.getBoundingClientRect().right));
    const end = h.getBoundingClientRect().right - parseFloat(getComputedStyle(h).paddingRight);
    if (end - right > 4) out.push('header buttons not at the right end: ' + name(h.closest('.page')) + ' ' + Math.round(end - right) + ' px short');
  }
  return out;
}

// Node loads it as a module; the window gets it as a plain script.
if (typeof module !== 'undefined') module.exports = { audit, AUDIT_ALLOW };
