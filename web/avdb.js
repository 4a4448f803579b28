// The database half of the antivirus page: the update of the bootstrap database and its poll, the
// model review of virus names with its live feed, the mode switch, the own-database dialog with
// removal, filling from the quarantine and the regression self-test; and three blocks of the
// settings page: the automatic quick scan, the threat-intelligence upload and the driver channel.
// It shares the page's helpers and scan box through av.js. Signature names, labels, sources, model
// and error texts come from outside: all enter escaped.

import { $, amPost, escapeHtml, mutedDiv, postJSON, runLogged, textP } from './common.js';
import { dialog, dialogConfirm } from './dialog.js';
import { registerPage } from './tabs.js';
import { avErr, avGet, avOne, avOpenScanBox, avOwnCount, avTimeStr, loadAV, ownAddAll, ownAddSummary,
  setReviewPoll } from './av.js';

const DB_CHANNELS = { internal: '内部Lisvo通道', ark: '方舟直连' };
const OWN_SOURCES = { manual: '手动', quarantine: '隔离', sandbox: '沙箱', intel: '情报', llm: '大模型', scan: '扫描' };
const DRV_MISSING = '驱动文件还没安装（找不到 VeltraneFlt.sys），查杀由用户态引擎兜底，功能不受影响';
const DRV_ADMIN = '没有管理员权限，连接驱动需要以管理员身份运行';

// The database poll keeps one timer and one generation: loadAV starts it after every action that
// meets a running review, and a start must replace the pending poll, not add a second loop.
const avdb = {
  timer: null,
  gen: 0,
};

const dbChannelName = (c) => DB_CHANNELS[c] || 'OpenAI 兼容接口';
const dbSourceLabel = (s) => (s ? OWN_SOURCES[s] || s : '手动');

function dbShowBox(title) {
  avOpenScanBox();
  $('#gdScanTitle').textContent = title;
  $('#gdScanTime').textContent = '';
}

// ---- update ----

function dbChannelLine(d) {
  let state = '可用';
  if (!d.chatReady) state = (d.channel === 'internal' ? '未登录，先登录Lisvo账号' : '未配置 Key') + '（这次只跑本地预筛）';
  return dbChannelName(d.channel) + ' · 模型 ' + (d.model || 'qarvel-pro') + ' · ' + state;
}

function dbUpdateBody(d) {
  const sh = d.shadow || {};
  const sources = Array.isArray(d.sources) && d.sources.length ? d.sources.join(' → ') : '官方 CDN';
  return textP('从 ClamAV 官方源下载 main 和 daily 两个病毒库，先在本地预筛，再送大模型复核病毒名，' +
      '写进单独的引导库；自有库不受影响。') +
    textP('复核通道：' + dbChannelLine(d)) +
    textP('当前：自有 ' + (d.ownEntries || 0) + ' 条 · 引导 ' + (d.bootstrapEntries || 0) + ' 条 · ' +
      (d.bootstrapMode === 'own_only' ? '只用自有库' : '双库') + ' · 版本 ' + (d.version || '未下载') + ' · 更新于 ' +
      avTimeStr(d.updated)) +
    textP('影子对比：覆盖 ' + avOne(sh.coverage) + '%，已跑 ' + avOne(sh.days) + ' 天，只有引导库命中 ' +
      (sh.bootstrapOnly || 0) + ' 次') +
    textP('下载源：' + sources + '。没下完的下次接着续传；所有源都连不上时用本地缓存的库。') +
    textP('只下载病毒库，不上传任何文件或哈希；大模型只看到病毒名。');
}

async function dbUpdate() {
  let d;
  try { d = await avGet('/api/av/db'); } catch (e) { dialog('病毒库', textP('读取病毒库状态失败：' + avErr(e))); return; }
  if (d.running) {
    dialog('病毒库正在更新', textP((d.stage || '') + ' ' + (d.percent || 0) + '%') + textP('这次跑完再来点。'));
    return;
  }
  dialogConfirm('更新引导病毒库？', dbUpdateBody(d), '开始更新', async () => {
    try { await amPost('/api/av/db/update'); } catch (e) { dialog('更新没启动', textP(avErr(e))); return; }
    dbShowBox('正在更新病毒库…');
    dbPoll();
  });
}

// ---- the database poll and the review feed ----

function dbPollIn(ms) {
  avdb.gen++;
  clearTimeout(avdb.timer);
  avdb.timer = setTimeout(dbPoll, ms);
}

async function dbPoll() {
  const gen = ++avdb.gen;
  clearTimeout(avdb.timer);
  avdb.timer = null;
  let d;
  try {
    d = await avGet('/api/av/db');
  } catch (e) {
    if (gen === avdb.gen) $('#gdScanTitle').textContent = '读取更新进度失败：' + avErr(e);
    return;
  }
  if (gen !== avdb.gen) return;  // a newer start owns the poll now
  $('#gdScanTitle').textContent = (d.stage || '更新病毒库') + ' · ' + (d.percent || 0) + '%';
  $('#gdScanTime').textContent = d.entries > 0 ? '已有 ' + d.entries + ' 条哈希' : '';
  renderReviewFeed(d);
  const pill = $('#btnGdReview');
  if (d.running || d.reviewing) {
    pill.textContent = d.reviewing ? '停止复核' : '正在更新…';
    pill.disabled = !d.reviewing;
    if (d.llm) $('#gdReviewHist').textContent = '';
    avdb.timer = setTimeout(dbPoll, 1500);
    return;
  }
  $('#gdScanTitle').textContent = d.error ? '上次任务没跑完' : '病毒库已就绪';
  $('#gdReviewHist').textContent = d.llm ? '上次复核结果：' + d.llm : '';  // hidden while empty
  $('#gdResult').textContent = d.error || ((d.preFilter || '') + '当前 ' + (d.entries || 0) + ' 条哈希，版本 ' +
    (d.version || '未知') + '，待复核 ' + (d.pending || 0) + ' 个病毒名。');
  pill.disabled = false;
  runLogged(loadAV);
}

function renderReviewFeed(d) {
  const feed = $('#gdFeed');
  if (!feed) return;
  feed.classList.toggle('hidden', !d.reviewing);
  if (!d.reviewing) return;
  const cur = Array.isArray(d.current) ? d.current : [];
  const recent = Array.isArray(d.recent) ? d.recent : [];
  $('#gdFeedCount').textContent = '在审 ' + cur.length + ' 条 · 已复核 ' + (d.reviewed || 0) + ' 条 · 滤掉 ' + (d.dropLlm || 0) + ' 条';
  $('#gdFeedNow').textContent = cur.length
    ? '正在复核：' + cur.slice(0, 4).join('、') + (cur.length > 4 ? ' 等 ' + cur.length + ' 条' : '')
    : '当前批次已回来，等下一批…';
  $('#gdFeedList').innerHTML = recent.length
    ? recent.slice(0, 14).map((it) => '<div class="avdb-feed-row">' +
      (it.keep ? '<span class="avdb-tag keep">保留</span>' : '<span class="avdb-tag drop">滤掉</span>') +
      '<span class="avdb-name">' + escapeHtml(it.name) + '</span>' +
      (it.label ? '<small class="muted">' + escapeHtml(it.label) + '</small>' : '') + '</div>').join('')
    : '<div class="muted">这一轮还没有结论，模型回包后逐条显示。</div>';
}

// ---- review pill ----

async function dbReviewClick() {
  let d;
  try { d = await avGet('/api/av/db'); } catch (e) { dialog('继续复核', textP('读取病毒库状态失败：' + avErr(e))); return; }
  if (d.running || d.reviewing) {
    postJSON('/api/av/db/review', { action: 'stop' }).catch(() => {});
    $('#gdScanTitle').textContent = '正在停…（这批跑完就停）';
    dbPollIn(1200);
    return;
  }
  if (!d.chatReady) { dialog('复核通道没就绪', textP('内部通道要先登录Lisvo账号，登录后再点。')); return; }
  if (!(d.pending > 0)) {
    dialog('已全部复核完', textP('库里 ' + (d.entries || 0) + ' 条哈希、' + (d.cached || 0) + ' 个病毒名都已复核过，没有待复核的。'));
    return;
  }
  const body = textP('按每轮 1000 个病毒名接着复核整个库，一轮跑完自动开下一轮，直到没有待复核的；随时可以点「停止复核」。') +
    textP('库里 ' + (d.entries || 0) + ' 条哈希 · 已复核 ' + (d.cached || 0) + ' 个病毒名 · 待复核 ' + d.pending + ' 个') +
    textP('Trojan、Virus、Backdoor 这类强恶意名不送审，直接留在库里；要连它们一起审，在 llm.json 里把 reviewMustKeep 设为 true。') +
    textP('结论会缓存，每轮跑完就重写一次库，中途停下不会丢已拿到的结果。');
  dialogConfirm('继续复核病毒名？', body, '开始自动复核', async () => {
    try { await amPost('/api/av/db/review', { limit: 0 }); } catch (e) { dialog('复核没启动', textP(avErr(e))); return; }
    dbShowBox('正在复核病毒名…');
    dbPoll();
  });
}

// ---- mode pill ----

async function dbSetMode(mode, failTitle) {
  try { await amPost('/api/av/db/mode', { mode }); } catch (e) { dialog(failTitle, textP(avErr(e))); return; }
  dialog('模式已切换', textP('当前：' + (mode === 'own_only' ? '只用自有库' : '自有库 + 引导库') + '。下次扫描立即生效。'));
  runLogged(loadAV);
}

async function dbModeClick() {
  let s;
  try { s = await avGet('/api/av/status'); } catch (e) { dialog('病毒库模式', textP('读取状态失败：' + avErr(e))); return; }
  const sh = s.shadow || {};
  const figures = '影子覆盖 ' + avOne(sh.coverage) + '%，已连续 ' + avOne(sh.days) + ' 天';
  if (s.bootstrapMode === 'own_only') {
    dialogConfirm('恢复双库模式？', textP('恢复后自有库和引导库一起查。引导库不会丢，只是重新参与匹配。') +
      textP('自有库 ' + avOwnCount(s) + ' 条 · 引导库 ' + (s.hashCount || 0) + ' 条'), '恢复双库', () => dbSetMode('combined', '没切回来'));
    return;
  }
  if (!sh.gateReady) {
    dialog('还不能切自有库', textP(figures + '。') +
      textP('门槛是覆盖 ≥90%、连续 ≥14 天；不达标就关引导库，会漏掉自有库还没收录的样本。') + textP('现在先让两库一起跑，自有库继续收录。'));
    return;
  }
  dialogConfirm('切到只用自有库？', textP('之后扫描只查自有库（' + avOwnCount(s) + ' 条）。') +
    textP(figures + '；引导库文件留着不删，随时能恢复双库。'), '切换', () => dbSetMode('own_only', '没切过去'));
}

// ---- own database ----

function ownAdded(t) {
  const d = new Date(t || '');
  if (!t || String(t).startsWith('0001') || isNaN(d.getTime())) return '—';
  return d.toLocaleString('zh-CN');
}

function ownRow(e) {
  const key = e.sha256 || e.md5 || '';
  return '<div class="av-row avdb-own-row"><div class="avdb-own-main"><b>' + escapeHtml(e.name || '未命名') + '</b>' +
    '<small class="muted mono">' + escapeHtml(key.slice(0, 20) + '…') + ' · ' + escapeHtml(e.size || 0) + ' 字节 · ' +
    escapeHtml(dbSourceLabel(e.source) + ' / ' + (e.confidence || 'high')) + ' · ' + escapeHtml(ownAdded(e.added)) + '</small></div>' +
    '<button class="btn ghost small">移除</button></div>';
}

async function dbOwnDialog() {
  let j;
  try { j = await avGet('/api/av/db/own?limit=80'); } catch (e) { dialog('自有病毒库', textP('读取失败：' + avErr(e))); return; }
  const list = Array.isArray(j.entries) ? j.entries : [];
  dialog('自有病毒库', (j.damaged ? textP(j.damaged, 'damaged-note') : '') +
    textP('当前自有特征记录 ' + avOwnCount(j) + ' 条' + (list.length === 80 ? '，这里只显示最近 80 条' : '')) +
    '<p class="hint">只存哈希、大小和名字；移除只影响以后的匹配，不动隔离区。</p>' +
    '<div class="avdb-own-acts"><button class="btn ghost small" id="btnOwnRegression">回归自检</button>' +
    '<button class="btn ghost small" id="btnOwnFill">从隔离区补齐</button></div>' +
    '<div class="avdb-own-list">' + (list.length ? list.map(ownRow).join('')
      : '<p class="muted">自有库还是空的；扫描命中点「收录」，或隔离文件后会自动进来。</p>') + '</div>');
  $('#btnOwnRegression').addEventListener('click', dbRegression);
  $('#btnOwnFill').addEventListener('click', dbOwnFill);
  $('#dlgBody').querySelectorAll('.avdb-own-row button').forEach((b, i) => b.addEventListener('click', () => dbOwnRemove(list[i])));
}

function dbOwnRemove(e) {
  dialogConfirm('从自有库移除？', textP(e.name || '未命名') +
    textP('移除后同哈希的文件不再经自有库命中，引导库仍可能命中；隔离区里的文件不受影响。'), '移除', async () => {
    let r;
    try {
      r = await amPost('/api/av/db/own/remove', { md5: e.md5 || '', sha256: e.sha256 || '', name: e.name || '' });
    } catch (err) {
      dialog('移除失败', textP(avErr(err)));
      return;
    }
    dialog('已移除', textP((r.message || '') + '，自有库现在 ' + avOwnCount(r) + ' 条记录。'));
    runLogged(loadAV);
  });
}

async function dbOwnFill() {
  let q;
  try { q = await avGet('/api/av/quarantine'); } catch (e) { dialog('从隔离区补齐', textP('读取隔离区失败：' + avErr(e))); return; }
  const items = (Array.isArray(q.items) ? q.items : []).filter((x) => x && x.sha256 && Number(x.size) > 0);
  if (!items.length) { dialog('从隔离区补齐', textP('隔离区里还没有可补齐的文件。')); return; }
  dialogConfirm('把隔离区文件补进自有库？', textP('隔离区里有 ' + items.length + ' 个文件可以补进自有库。') +
    textP('只补哈希、大小和文件名，隔离区不动；自有库里同哈希的记录会被改成隔离来源。'), '补齐', async () => {
    const r = await ownAddAll(items.map((x) => ({
      md5: '', sha256: x.sha256, size: Number(x.size), name: x.name || '未命名', source: 'quarantine',
      confidence: x.level === 'malware' ? 'high' : 'medium',
    })));
    dialog('补齐完成', ownAddSummary(r));
    runLogged(loadAV);
  });
}

async function dbRegression() {
  let r;
  try { r = await postJSON('/api/av/regression/run'); } catch (e) { dialog('回归自检', textP('请求失败：' + avErr(e))); return; }
  if (r.error) {
    dialog('回归自检', textP(r.error) + textP('清单每行写期望结论（malware 或 clean）、一个 Tab、再写相对样本目录的路径；' +
      '样本放在 av/regression/samples。'));
    return;
  }
  const n = (k) => r[k] || 0;
  dialog('回归自检' + (r.pass ? '通过' : '未通过'),
    textP('样本 ' + n('total') + ' 个（磁盘 ' + n('disk') + '、虚拟 ' + n('virtual') + '）· 应报病毒 ' + n('expectedMalware') +
      ' · 应为干净 ' + n('expectedClean')) +
    textP('漏报 ' + n('falseNegatives') + ' · 误报 ' + n('falsePositives') + ' · 干净样本告警 ' + n('cleanWarnings') +
      ' · 可疑命中 ' + n('suspiciousHits')) +
    textP('结果存在 av/regression/result.json；病毒样本只被判成可疑也算漏报。'));
}

// ---- settings: automatic quick scan, threat intelligence ----

function dbPaintSwitch(b, on) {
  b.classList.toggle('on', !!on);
  b.setAttribute('aria-checked', on ? 'true' : 'false');
}

// Posts the opposite of what the switch shows; the switch stays disabled until the answer.
async function dbFlipSwitch(b, path, shown, reload) {
  if (!b || b.disabled) return;
  b.disabled = true;
  try {
    const r = await amPost(path, { enabled: !b.classList.contains('on') });
    dbPaintSwitch(b, shown(r));
    await reload();
  } catch (e) {
    dialog('设置没保存上', textP(avErr(e)));
  } finally {
    b.disabled = false;
  }
}

async function loadAutoScan() {
  const b = $('#btnAutoScan');
  if (!b) return;
  try {
    const j = await avGet('/api/av/autoscan');
    dbPaintSwitch(b, j.enabled);
    $('#autoScanInfo').textContent = j.enabled ? '已开：每天巡检完顺手快速扫一遍（20 小时内扫过就不重复）。' : '关着：只在你自己点扫描时才会查。';
  } catch (e) {
    $('#autoScanInfo').textContent = '开关读取失败，稍后重试。';
  }
}

function toggleAutoScan() { return dbFlipSwitch($('#btnAutoScan'), '/api/av/autoscan', (j) => j.enabled, loadAutoScan); }

function tiLine(s) {
  if (!s.localEnabled) return '已手动关闭：命中的样本不再送云端。';
  if (!s.login) return '开关开着，但还没登录Lisvo账号，登录后才开始上报。';
  if (!s.remoteEnabled) return '后台把云端情报关了，本机暂不上报。';
  let t = '今天已上报 ' + (s.todaySent || 0) + ' / ' + (s.dailyMax || 50) + ' 个样本';
  if (s.lastAt) {
    const last = s.last || {};
    t += '，最近一次 ' + s.lastAt;
    if (last.accepted > 0) t += '，接受 ' + last.accepted;
    if (last.err) t += '，失败：' + Array.from(String(last.err)).slice(0, 40).join('');
  } else {
    t += '，还没有上报记录';
  }
  return t + '。';
}

// The switch shows the local setting it writes: shown as the effective state, a logged-out user
// could never turn uploads off before logging in, since each click would post "on" again.
const tiSwitchOn = (s) => (typeof s.localEnabled === 'boolean' ? s.localEnabled : s.enabled);

async function loadTi() {
  const b = $('#btnTi');
  if (!b) return;
  try {
    const s = await avGet('/api/av/ti');
    dbPaintSwitch(b, tiSwitchOn(s));
    $('#tiInfo').textContent = tiLine(s);
  } catch (e) {
    $('#tiInfo').textContent = '开关读取失败，稍后重试。';
  }
}

function toggleTi() { return dbFlipSwitch($('#btnTi'), '/api/av/ti', tiSwitchOn, loadTi); }

// ---- settings: driver channel ----

export function humanDriverError(text) {
  const t = String(text || '');
  if (/win32\s*错误\s*2(?![0-9])/i.test(t) || t.includes('找不到指定的文件') || /not found/i.test(t)) return DRV_MISSING;
  if (/win32\s*错误\s*5(?![0-9])/i.test(t) || t.includes('拒绝访问')) return DRV_ADMIN;
  return t;
}

async function loadDriver() {
  const note = $('#gdDriverNote');
  if (!note) return;
  let d;
  try { d = await avGet('/api/av/driver'); } catch (e) { note.textContent = '读取驱动状态失败：' + avErr(e); return; }
  const err = humanDriverError(d.lastError);
  note.textContent = d.note || err;
  $('#btnDrvConnect').textContent = d.connected ? '断开驱动' : '连接驱动';
  const events = Array.isArray(d.events) ? d.events : [];
  $('#gdDriverList').innerHTML = events.length
    ? events.map((ev) => '<div class="av-row"><b>' + escapeHtml(ev.name) + '</b> <small class="muted">' + escapeHtml(ev.score) +
      ' 分 · 已拦截</small><div class="mono" title="' + escapeHtml(ev.path) + '">' + escapeHtml(ev.path) + '</div>' +
      '<small class="muted">' + escapeHtml(ev.time) + '</small></div>').join('')
    : mutedDiv('暂无实时拦截记录' + (d.lastError ? ' · ' + err : ''));
}

async function dbDriverConnect() {
  let d;
  try {
    d = await avGet('/api/av/driver');
    await amPost('/api/av/driver', { action: d.connected ? 'disconnect' : 'connect' });
  } catch (e) {
    dialog('驱动通道', textP(avErr(e)));
    return;
  }
  loadDriver();
  runLogged(loadAV);
}

(function buildAvdb() {
  const auto = $('#autoScanHost');
  if (auto) {
    auto.innerHTML = '<div class="row"><div><b>巡检后自动快扫</b><p class="hint" id="autoScanInfo">读取中…</p></div>' +
      '<button class="switch" id="btnAutoScan" role="switch" aria-checked="false" aria-label="巡检后自动快扫"></button></div>';
  }
  const ti = $('#tiHost');
  if (ti) {
    ti.innerHTML = '<p class="hint">只传哈希，不传文件</p>' +
      '<div class="row"><div><b>云端情报上报</b><p class="hint" id="tiInfo">读取中…</p></div>' +
      '<button class="switch" id="btnTi" role="switch" aria-checked="false" aria-label="云端情报上报"></button></div>' +
      '<p class="hint">命中的可疑文件会按 SHA-256 送到Qarvel云端，由后台查外部情报源并回传判定；只传哈希和文件名、大小，不上传文件内容。' +
      '同一份样本只报一次，每天最多 50 个。</p>';
  }
  const adv = $('#advHost');
  if (adv) {
    const box = document.createElement('div');
    box.className = 'adv-block';
    box.id = 'gdDriverBlock';
    box.innerHTML = '<div class="row"><div><b>内核驱动通道</b><p class="hint" id="gdDriverNote">读取驱动状态…</p></div>' +
      '<div class="avdb-drv-acts"><button class="btn ghost small" id="btnDrvConnect">连接驱动</button>' +
      '<button class="btn ghost small" id="btnDrvRefresh">刷新</button></div></div>' +
      '<div class="av-list" id="gdDriverList"><div class="muted">暂无实时拦截记录</div></div>';
    adv.appendChild(box);
    $('#btnDrvConnect').addEventListener('click', dbDriverConnect);
    $('#btnDrvRefresh').addEventListener('click', loadDriver);
  }
  // The frame moves the settings blocks at start-up: the switches are found under the click.
  document.addEventListener('click', (e) => {
    if (e.target.closest('#btnTi')) toggleTi();
    else if (e.target.closest('#btnAutoScan')) runLogged(toggleAutoScan);
  });
  const on = (id, fn) => { const b = document.getElementById(id); if (b) b.addEventListener('click', fn); };
  on('btnGdUpdate', dbUpdate);
  on('btnGdReview', dbReviewClick);
  on('btnGdMode', dbModeClick);
  on('btnGdOwn', dbOwnDialog);
})();

setReviewPoll(dbPoll);
registerPage('settings', loadAutoScan);
registerPage('settings', loadTi);
registerPage('settings', loadDriver);
