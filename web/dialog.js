'use strict';
// The frame's dialog: one at a time, a plain notice or a confirm with its own OK handler.

function hideDialog() { $('#dlgMask').classList.add('hidden'); }

function dialog(title, bodyHtml) {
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
}

function dialogConfirm(title, bodyHtml, okText, onOk) {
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

function setupDialog() {
  $('#dlgX').addEventListener('click', hideDialog);
  $('#dlgMask').addEventListener('click', (e) => { if (e.target === e.currentTarget) hideDialog(); });
}
