// The frame's dialog (one at a time, a plain notice or a confirm with its own OK handler) and the
// keyboard for every modal layer (this one, the login): the layer opened last is the topmost;
// focus moves into it when it opens, Tab and Shift+Tab stay inside it, Enter presses its primary
// button, Esc closes it and only it, and focus goes back to what had it before.

import { $ } from './common.js';

const modals = [];  // open layers, topmost last: {mask, close, back}
const MODAL_FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function modalControls(box) {
  return [...box.querySelectorAll(MODAL_FOCUSABLE)].filter((e) => !e.disabled && e.getClientRects().length > 0);
}

// Where focus lands in a layer: its first field, else the first control of its body, else its
// primary button, so Enter at once does what the layer is for.
function modalFirst(mask) {
  const body = modalControls(mask.querySelector('.dlg-body') || mask);
  return body.find((e) => e.matches('input, select, textarea')) || body[0] || modalPrimary(mask) || modalControls(mask)[0];
}

function modalPrimary(mask) {
  return modalControls(mask.querySelector('.dlg-foot') || mask).find((e) => e.matches('.primary')) || null;
}

// mask has just been shown (or shown again with new content); close() is what Esc does to it.
export function modalOpened(mask, close) {
  let m = modals.find((x) => x.mask === mask);
  if (m) {
    modals.splice(modals.indexOf(m), 1);
  } else {
    m = { mask, close, back: document.activeElement };
  }
  modals.push(m);
  modals.forEach((x, i) => { x.mask.style.zIndex = String(100 + i); });
  // After the caller has filled the layer (a confirm's buttons, a list's rows), and after the key
  // event that opened it: an Enter that opened a notice would otherwise press its OK at once.
  setTimeout(() => {
    if (modals[modals.length - 1] !== m) return;
    const first = modalFirst(mask);
    if (first) first.focus();
  }, 0);
}

// mask has just been hidden: the focus goes back where it was before the layer opened.
export function modalClosed(mask) {
  const i = modals.findIndex((x) => x.mask === mask);
  if (i < 0) return;
  const [m] = modals.splice(i, 1);
  mask.style.zIndex = '';
  if (i < modals.length) return;  // a layer under another: the focus stays in the one on top
  if (m.back && m.back.isConnected && m.back !== document.body) m.back.focus();
  else if (modals.length) { const f = modalFirst(modals[modals.length - 1].mask); if (f) f.focus(); }
}

function onModalKey(e) {
  const top = modals[modals.length - 1];
  if (!top || e.isComposing) return;
  const inside = top.mask.contains(document.activeElement);
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopImmediatePropagation();  // the page behind does not see it
    top.close();
  } else if (e.key === 'Tab') {
    const all = modalControls(top.mask);
    const at = all.indexOf(document.activeElement);
    const to = !all.length ? null : e.shiftKey ? (at <= 0 ? all[all.length - 1] : null) : (at < 0 || at === all.length - 1 ? all[0] : null);
    if (to || !all.length) e.preventDefault();
    if (to) to.focus();
  } else if (e.key === 'Enter' && !e.altKey && !e.ctrlKey && !e.metaKey) {
    // A focused button, link or text area keeps its own Enter; fields and the layer itself press
    // the primary button.
    const a = document.activeElement;
    if (inside && a.matches('button, [href], textarea, select, summary')) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const ok = modalPrimary(top.mask);
    if (ok) ok.click();
  }
}
window.addEventListener('keydown', onModalKey, true);

export function hideDialog() {
  $('#dlgMask').classList.add('hidden');
  modalClosed($('#dlgMask'));
}

export function dialog(title, bodyHtml) {
  $('#dlgTitle').textContent = title || '提示';
  $('#dlgBody').innerHTML = bodyHtml || '';
  // A fresh OK button drops whatever handler an earlier confirm attached.
  const old = $('#dlgOk');
  const ok = old.cloneNode(false);
  ok.textContent = '知道了';
  ok.addEventListener('click', hideDialog);
  old.replaceWith(ok);
  const cancel = $('#dlgCancel');
  if (cancel) cancel.remove();
  $('#dlgMask').classList.remove('hidden');
  modalOpened($('#dlgMask'), hideDialog);
}

export function dialogConfirm(title, bodyHtml, okText, onOk) {
  dialog(title, bodyHtml);
  const ok = $('#dlgOk');
  const cancel = document.createElement('button');
  cancel.id = 'dlgCancel';
  cancel.className = 'btn ghost';
  cancel.textContent = '取消';
  cancel.addEventListener('click', hideDialog);
  ok.before(cancel);
  ok.textContent = okText || '确定';
  ok.addEventListener('click', () => { if (onOk) onOk(); });
}

export function setupDialog() {
  $('#dlgX').addEventListener('click', hideDialog);
  $('#dlgMask').addEventListener('click', (e) => { if (e.target === e.currentTarget) hideDialog(); });
}
