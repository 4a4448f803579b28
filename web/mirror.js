// The "开发环境" block of the advanced settings: installed Node.js / Go / Python with the newest
// installer the sources offer, a confirmed direct install and its progress.

import { $, api, escapeHtml, postJSON } from './common.js';
import { dialog, dialogConfirm } from './dialog.js';
import { registerPage } from './tabs.js';

const mirror = {
  loaded: false,
  timer: null,
};

const MIR_NAMES = { node: 'Node.js', go: 'Go', python: 'Python' };

function buildMirrorPanel() {
  const host = $('#advHost');
  if (!host || $('#mirPanel')) return;
  const el = document.createElement('div');
  el.className = 'mir-panel hidden';
  el.id = 'mirPanel';
  el.innerHTML =
    '<div class="row"><div><b>开发环境</b> <span class="hint">本机已装的才出现</span></div></div>' +
    '<p class="hint">只在检测到本机已装 Node.js / Go / Python 时才显示；走华为云 / 阿里云 / 官方中国站直链，校验哈希或数字签名后静默升级，不做降级。</p>' +
    '<div class="mir-list" id="mirList">读取本机开发环境…</div>' +
    '<div class="upd-progress hidden" id="mirProg"><span class="muted" id="mirStage">准备中</span> <span id="mirPct">0%</span>' +
    '<div class="upd-bar"><i id="mirBar"></i></div></div>' +
    '<div class="row"><button class="btn ghost" id="btnMirRefresh">重新解析版本</button></div>';
  host.appendChild(el);
  $('#mirBar').style.width = '0%';
  $('#btnMirRefresh').addEventListener('click', () => loadMirror(true));
  $('#mirList').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-mir]');
    if (b && !b.disabled) confirmMirror(b.dataset.mir);
  });
}

function mirRow(it) {
  let head = escapeHtml(it.name);
  if (it.version) head += ' <b class="mono">v' + escapeHtml(it.version) + '</b>';
  let line, btn;
  if (it.error) {
    line = '解析失败：' + it.error;
    btn = '<button class="btn ghost" disabled>不可用</button>';
  } else {
    line = '本机 v' + it.installed + ' → ' + it.source;
    if (it.size) line += ' · ' + (it.size / 1048576).toFixed(1) + ' MB';
    btn = it.canInstall ? '<button class="btn" data-mir="' + escapeHtml(it.id) + '">直链安装</button>'
      : '<button class="btn ghost" disabled>已是最新</button>';
  }
  return '<div class="row mir-item" data-id="' + escapeHtml(it.id) + '"><div><div>' + head + '</div><small class="hint">' +
    escapeHtml(line) + '</small></div>' + btn + '</div>';
}

async function loadMirror(force) {
  if (!force && mirror.loaded) return;
  mirror.loaded = true;
  buildMirrorPanel();
  const list = $('#mirList');
  list.textContent = '读取本机开发环境…';
  let j;
  try {
    j = await api('/api/mirror/list');
  } catch (e) {
    list.textContent = '读取失败，稍后点「重新解析版本」再试。';
    return;
  }
  const items = ((j && j.items) || []).filter((it) => it.installed);
  $('#mirPanel').classList.toggle('hidden', items.length === 0);
  list.innerHTML = items.map(mirRow).join('');
}

function confirmMirror(id) {
  const name = MIR_NAMES[id] || id;
  dialogConfirm('用官方源直装 ' + name,
    '<p>从镜像站或厂商官方站下载，先核对哈希 / 数字签名，再用官方静默参数安装。</p>' +
    '<p class="hint">这是系统级安装：会覆盖同名的现有版本，并写入系统 PATH。你正在跑的项目如果依赖旧版本环境，先想清楚再点。</p>',
    '开始直装', () => startMirror(id));
}

function mirStop() {
  if (mirror.timer) clearInterval(mirror.timer);
  mirror.timer = null;
}

export async function startMirror(id) {
  let j;
  try {
    j = await postJSON('/api/mirror/install', { id });
  } catch (e) {
    return;
  }
  if (!j || j.error) {
    dialog('没能开始', '<p>' + escapeHtml(j ? j.error : '接口没响应') + '</p>');
    return;
  }
  $('#mirProg').classList.remove('hidden');
  mirStop();
  let busy = false;
  const timer = setInterval(async () => {
    if (busy) return;
    busy = true;
    let p;
    try {
      p = await api('/api/mirror/progress?id=' + encodeURIComponent(j.task));
    } catch (e) {
      busy = false;
      return;
    }
    busy = false;
    if (timer !== mirror.timer) return;  // replaced by a later install's poll
    if (!p || p.error === '没有这个安装任务') { mirStop(); return; }
    $('#mirStage').textContent = p.stage;
    $('#mirPct').textContent = p.percent + '%';
    $('#mirBar').style.width = p.percent + '%';
    if (!p.done) return;
    mirStop();
    if (p.error) {
      dialog('直装没成', '<p>' + escapeHtml(p.error) + '</p>');
      return;
    }
    dialog('装好了', '<p>' + escapeHtml(p.pkg + ' ' + p.version + ' 已从 ' + p.source + ' 装完。') + '</p>' +
      '<p class="hint">已经开着的命令行拿不到新 PATH，重开一个窗口再试。</p>');
    loadMirror(true);
  }, 800);
  mirror.timer = timer;
}

buildMirrorPanel();

registerPage('settings', loadMirror);
