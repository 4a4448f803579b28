// A finished scan's findings: the windowed rows with their acts (second opinion, collect into the
// own database, allow, ignore, quarantine) and collecting them all.

import { amPost, escapeHtml, mutedDiv, postJSON, textP } from './common.js';
import { dialog, dialogConfirm } from './dialog.js';
import { AV_LEVEL, avActs, avBigList, avEl, avErr, avListOf, avOwnCount } from './av-common.js';
import { loadAV } from './av-summary.js';

const AV_VERDICT = { malware: '病毒', suspicious: '可疑', clean: '干净', unknown: '拿不准' };
const AV_ADVICE = { quarantine: '建议隔离', review: '建议人工再看一眼', allow: '建议放行' };

let findings = [];

// The findings the rows show; a new list is drawn by renderAVThreats.
export function setFindings(list) { findings = list; }
export const findingCount = () => findings.length;

const avCollectable = () => findings.filter((f) => f.level === 'malware' && f.sha256 && (f.size || 0) > 0);

const AV_CLOUD = {
  malicious: ['cloud-mal', (f) => '判恶意 · 风险 ' + (f.cloudRisk || 0) + (f.cloudName ? ' · ' + f.cloudName : '')],
  suspicious: ['cloud-sus', (f) => '判可疑 · 风险 ' + (f.cloudRisk || 0) + (f.cloudName ? ' · ' + f.cloudName : '')],
  clean: ['cloud-clean', () => '判干净'],
  unknown: ['cloud-queue', () => '已上报，排队等云端查询'],
};

function avCloudLine(f) {
  const c = f.cloudQueued === true ? AV_CLOUD.unknown : AV_CLOUD[f.cloudVerdict];
  if (!c) return '';
  return '<div class="av-cloud ' + c[0] + '"><span class="tag">云端</span> ' + escapeHtml(c[1](f)) + '</div>';
}

function avDropFinding(f) {
  const list = avListOf(avEl('gdThreatRows'));
  if (list) list.remove(list.items.indexOf(f));
  findings = findings.filter((x) => x !== f);
  avPaintCollectAll();
}

function avPaintCollectAll() {
  const b = avEl('btnGdCollectAll');
  const n = avCollectable().length;
  if (b && n) b.textContent = '全部收录 ' + n + ' 条病毒特征';
  else if (b) b.remove();
}

export function renderAVThreats() {
  const host = avEl('gdThreats');
  host.innerHTML = '';
  if (avCollectable().length) {
    const b = document.createElement('button');
    b.className = 'btn ghost small';
    b.id = 'btnGdCollectAll';
    b.addEventListener('click', avCollectAll);
    host.appendChild(b);
    avPaintCollectAll();
  }
  const rows = document.createElement('div');
  rows.id = 'gdThreatRows';
  host.appendChild(rows);
  avBigList(rows, (f) => '<div><b>' + escapeHtml(f.name || '未命名') + '</b> <small class="muted">' +
    escapeHtml(AV_LEVEL(f.level) + ' · ' + (f.score || 0) + ' 分') + '</small></div>' +
    '<div class="mono">' + escapeHtml(f.path || '') + '</div>' +
    (f.reason ? mutedDiv(f.reason) : '') + avCloudLine(f) + avFindingActs(f), {
    triage: avTriage, collect: avCollectOne,
    allow: (f) => { avAllowFinding(f); avDropFinding(f); },
    ignore: avDropFinding, quarantine: avQuarantine,
  }).set(findings.slice());
}

const AV_FINDING_BUTTONS = [
  ['triage', '二审', '把元数据交给大模型做第二意见，不发文件本体'],
  ['collect', '收录', '把这条的哈希写进自有病毒库，不保存文件'],
  ['allow', '加白'], ['ignore', '忽略'],
];
const AV_FINDING_ACTS = avActs([...AV_FINDING_BUTTONS, ['quarantine', '隔离', '', true]]);
const AV_FINDING_ACTS_KEPT = avActs(AV_FINDING_BUTTONS);

// A file the quarantine would refuse where it lies is not offered for it: the row says why instead.
function avFindingActs(f) {
  if (!f.quarantineRefusal) return AV_FINDING_ACTS;
  return mutedDiv(f.quarantineRefusal) + AV_FINDING_ACTS_KEPT;
}

const avOwnBody = (f, name, source) => ({ md5: f.md5 || '', sha256: f.sha256 || '', size: f.size || 0, name, source, confidence: 'high' });

function avCollectOne(f) {
  dialogConfirm('收录进自有病毒库？', '<p><b>' + escapeHtml(f.name || '未命名') + '</b></p>' +
    textP(f.sha256 || '无哈希', 'mono') + '<p class="hint">只保存哈希、大小和名称，不保存文件本身；以后哈希和大小都相同的文件都会命中这一条。</p>', '收录', async () => {
    try {
      const r = await amPost('/api/av/db/own', avOwnBody(f, f.name || '', 'manual'));
      dialog('已写入自有病毒库', textP('当前自有特征记录 ' + avOwnCount(r) + ' 条。引导库更新不会覆盖它。'));
      loadAV();
    } catch (e) {
      dialog('收录失败', textP(avErr(e)));
    }
  });
}

// Adds each body to the own database in turn: the successes, the failures and the last error.
export async function ownAddAll(bodies) {
  const out = { ok: 0, fail: 0, last: '' };
  for (const b of bodies) {
    try {
      await amPost('/api/av/db/own', b);
      out.ok++;
    } catch (e) {
      out.fail++;
      out.last = avErr(e);
    }
  }
  return out;
}

export function ownAddSummary(r) {
  return textP('成功 ' + r.ok + ' 条' + (r.fail ? '，失败 ' + r.fail + ' 条' : '') + '。') +
    (r.fail ? textP('最后一条错误：' + r.last) : '');
}

function avCollectAll() {
  const list = avCollectable();
  if (!list.length) { dialog('全部收录', '<p>本次没有可收录的病毒级命中。</p>'); return; }
  dialogConfirm('收录本次全部病毒？', textP('共 ' + list.length + ' 条病毒级命中，只把哈希、大小和名称写进自有病毒库，不保存文件。'),
    '全部收录', async () => {
      const r = await ownAddAll(list.map((f) => avOwnBody(f, f.name || '未命名', 'scan')));
      dialog('收录完成', ownAddSummary(r));
      loadAV();
    });
}

async function avAllowFinding(f) {
  try {
    await amPost('/api/av/allow', { path: f.path || '', note: '扫描命中后加白' });
    loadAV();
  } catch (e) {
    dialog('加白失败', textP(avErr(e)));
  }
}

function avQuarantine(f) {
  dialogConfirm('隔离这个文件？', '<p><b>' + escapeHtml(f.name || '未命名') + '</b> ' +
    escapeHtml(AV_LEVEL(f.level) + ' · ' + (f.score || 0) + ' 分') + '</p>' + textP(f.path || '', 'mono') +
    '<p class="hint">隔离是把它移进隔离区，文件不会丢，随时能在下面「隔离区」里还原。</p>', '隔离', async () => {
    try {
      await amPost('/api/av/quarantine', { path: f.path || '', rule: f.name || '', level: f.level || '' });
      dialog('已隔离', '<p>已移入隔离区，可随时还原。</p>');
      loadAV();
    } catch (e) {
      dialog('隔离失败', textP(avErr(e)));
    }
  });
}

async function avTriage(f) {
  dialog('大模型二审', '<p class="hint">只把文件名、目录、大小、哈希、规则命中和 PE 结构摘要送出去，不发文件本体；结果只作建议。</p>');
  const body = { path: f.path || '', name: f.name || '', ruleId: f.ruleId || '', level: f.level || '', score: f.score || 0,
    reason: f.reason || '', sha256: f.sha256 || '', md5: f.md5 || '', size: f.size || 0 };
  let r;
  try {
    r = await postJSON('/api/av/triage', body);
  } catch (e) {
    dialog('二审失败', textP(avErr(e)));
    return;
  }
  if (!r || r.error) {
    dialog('二审没跑起来', textP((r && r.error) || '空回复') + '<p class="hint">内部通道要先登录Lisvo账号；也可以在设置里换 OpenAI 兼容通道。</p>');
    return;
  }
  const verdict = AV_VERDICT[r.verdict] || String(r.verdict || '');
  dialog('二审：' + verdict,
    textP(verdict + ' · 置信度 ' + (r.confidence || 'low') + (r.family ? ' · 家族 ' + r.family : '') + (r.cached ? ' · 来自缓存' : '')) +
    textP(r.reason || '模型没给理由') +
    textP((AV_ADVICE[r.advise] || String(r.advise || '')) + ' · 通道 ' + (r.channel || '') + ' · ' + (r.model || ''), 'muted') +
    '<p class="hint">引擎判定仍然是最终依据，这条结论不会自动改判、也不会自动隔离。</p>');
}
