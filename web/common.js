// What every module of the front end shares: requests, numbers, escaping and the building blocks
// of the pages (figure cards, panels, hints, lists).

export function $(sel) { return document.querySelector(sel); }

// ---- text into HTML ----
export function escapeHtml(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// ---- requests ----
// Callers test the error member themselves; no status check here on purpose.
export async function api(path) {
  const r = await fetch(path);
  return r.json();
}

// POSTs body as JSON (none when undefined) and returns the reply whatever its status, error member
// included; only a failed request or a reply that is not JSON throws.
export async function postJSON(path, body) {
  const init = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const r = await fetch(path, init);
  return r.json();
}

// As postJSON, but a reply carrying error throws it.
export async function amPost(path, body) {
  const j = await postJSON(path, body);
  if (j && typeof j === 'object' && j.error) throw new Error(j.error);
  return j;
}

// The window's own calls: no window here is not a failure.
export async function winPost(path) {
  try {
    const r = await fetch(path, { method: 'POST' });
    return await r.json();
  } catch (e) {
    return null;
  }
}

// For a call whose failure must not stop its caller (a timer, a key): logged, never hidden.
export function runLogged(fn, ...args) {
  try {
    const p = fn(...args);
    if (p && typeof p.catch === 'function') p.catch((e) => console.error(e));
  } catch (e) {
    console.error(e);
  }
}

// Texts joined by " · ", the empty ones left out: no separator stands without a value beside it.
export function dotJoin(parts) { return parts.filter((p) => p !== undefined && p !== null && String(p) !== '').join(' · '); }

// ---- numbers ----
// Half up to one decimal; the epsilon keeps 12.35 from landing on 12.3 through binary error.
export function roundHalfUp1(x) { return Math.floor(x * 10 + 0.5 + 1e-9) / 10; }

export function fmtSize(mb) {
  const n = Number(mb);
  if (!n) return '0 MB';
  let v, unit;
  if (n >= 1024) { v = roundHalfUp1(n / 1024); unit = ' GB'; } else { v = roundHalfUp1(n); unit = ' MB'; }
  return (Number.isInteger(v) ? String(v) : v.toFixed(1)) + unit;
}

// The same, except that a size under 1 MB reads in whole KB (at least 1), for the pages whose own
// format is not fixed at MB: a small file never reads as "0 MB" or "0.0 MB" there.
export function fmtSizeKB(mb) {
  const n = Number(mb);
  const kb = Math.round(n * 1024);
  if (n > 0 && kb < 1024) return Math.max(1, kb) + ' KB';
  return fmtSize(n);
}

// A stable hue for a program or package name, shared by the store cards and the installed list.
export function nameHue(text) {
  let h = 0;
  const s = String(text || '');
  for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 360;
  return h;
}

// ---- building blocks of the pages ----
// label, title and hint texts here are the page's own markup; values from the machine go through
// escapeHtml before they reach them.

// A paragraph of outside text, escaped; cls is its class.
export function textP(text, cls) { return '<p' + (cls ? ' class="' + cls + '"' : '') + '>' + escapeHtml(text) + '</p>'; }
export function hintP(text) { return textP(text, 'hint'); }
export function mutedDiv(text) { return '<div class="muted">' + escapeHtml(text) + '</div>'; }
export function errDiv(text) { return '<div class="err">' + escapeHtml(text) + '</div>'; }

// A stored list's reply: the items of {items, damaged}, or the bare array.
export function storedItems(j) {
  if (Array.isArray(j)) return j;
  return j && Array.isArray(j.items) ? j.items : [];
}

// The notice of a damaged stored file, shown just above the list el (one per list); none removes it.
export function showDamaged(el, text) {
  if (!el || !el.parentNode) return;
  let note = el.previousElementSibling;
  if (!note || !note.classList.contains('damaged-note')) {
    if (!text) return;
    note = document.createElement('p');
    note.className = 'damaged-note';
    note.setAttribute('role', 'alert');
    el.parentNode.insertBefore(note, el);
  }
  if (!text) { note.remove(); return; }
  note.textContent = text;
}

// A figure card: label, the figure (filled in later by id) and its unit. cls is the card family
// (ft-fig, nf-fig, su-card …); no unit, no unit element; unitId names the unit the page changes.
export function figCard(id, label, unit, { cls = 'ft-fig', unitId = '' } = {}) {
  const unitHtml = unit !== undefined || unitId ? '<span class="muted"' + (unitId ? ' id="' + unitId + '"' : '') + '>' + unit + '</span>' : '';
  return '<div class="' + cls + '"><span class="muted">' + label + '</span><b id="' + id + '">--</b>' + unitHtml + '</div>';
}

// A panel with its head: title, an optional hint and extra head markup (actions), then the body.
export function panelHtml(title, hint, extra, body, { cls = 'ft-panel', id = '' } = {}) {
  return '<div class="' + cls + '"' + (id ? ' id="' + id + '"' : '') + '><div class="page-head"><h3>' + title + '</h3>' +
    (hint ? '<p class="hint">' + hint + '</p>' : '') + extra + '</div>' + body + '</div>';
}

// A list's rows, or its empty state when there are none.
export function fillList(box, items, emptyText, rowHtml) {
  box.innerHTML = items.length ? items.map(rowHtml).join('') : '<div class="empty-state"><p>' + emptyText + '</p></div>';
}
