'use strict';
// The antivirus page against the real binary: the summary cards over seeded histories, quick scans
// over a seeded profile (HOME is the scratch folder's, so a quick scan walks only what is laid here)
// with own-store hits, the per-finding actions, the second opinion from a loopback model, the
// quarantine and the allow list. Outside text is hostile on purpose and must show literally.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { chatReply } = require('./fakes');
const { dlgText, waitDialog, record, pauseClock, HOSTILE } = require('./pages');

const ROOT_XSS = 'C:\\seed\\<img src=x onerror=alert(2)>';
const NOTE_XSS = '<script>alert(3)</script>信任';
const REASON_HTML = '<b>加壳</b>且联网';
const FILE_A = "it's &lt;b&gt;.exe";
const FILES = {  // name: [content, own-store name, confidence]
  [FILE_A]: ['sample a', HOSTILE, 'high'],
  'b.exe': ['sample b', 'Win.Test.B', 'high'],
  'c.js': ['sample c', 'Susp.Test.C', 'medium'],
};
const CLEAN = { 'tool.exe': 'hello', 'run.bat': 'echo hi' };
const HIST_SEED = '扫描 3 个文件，发现 0 个威胁、2 个可疑';
const BUTTONS = ['二审', '收录', '加白', '忽略', '隔离'];

let downloads = '';
let histFile = '';
let avDir = '';
const winPath = (p) => 'C:' + p.replace(/\//g, '\\');
const sha = (s) => crypto.createHash('sha256').update(s).digest('hex');
const histLine = (result, root) => JSON.stringify({ time: '2026-03-02T08:05:00Z', mode: 'quick', root, scanned: 3, malware: 0,
  suspicious: 2, result, seconds: 4 }) + '\n';

async function openGuard(page) {
  await page.click('.tab[data-tab="av"]');
  await page.waitForFunction(() => document.querySelector('#gdHeroTitle').textContent !== '正在读取防护状态…');
}

// Moves the page's fake clock in steps until cond holds (real replies arrive between steps).
async function runUntil(page, cond, arg) {
  for (let i = 0; i < 400; i++) {
    if (await page.evaluate(cond, arg)) return true;
    await page.clock.runFor(250);
  }
  return false;
}

// The page on a fake clock that moves only when the test moves it.
async function pausedGuard(page) {
  await page.clock.install();
  await page.reload();
  await openGuard(page);
  await pauseClock(page);
}

// A quick scan driven to its end on the fake clock.
async function scanToEnd(t) {
  const { page } = t;
  await pausedGuard(page);
  await page.click('#btnGdScan');
  t.check(await runUntil(page, () => document.querySelector('#gdScanTitle').textContent === '扫描完成'), 'the scan ends');
}

function layFindings() {
  for (const [name, [content]] of Object.entries(FILES)) fs.writeFileSync(path.join(downloads, name), content);
}

const rowOf = (page, name) => page.locator('#gdThreats .av-row', { hasText: name });

async function confirmDialog(page, title) {
  await waitDialog(page, title);
  await page.click('#dlgOk');
}

module.exports = {
  fakes: {
    model: (req) => chatReply({ verdict: 'malware', confidence: 'high', family: 'TestFam', reason: REASON_HTML }),
  },

  seed(home, env, fakes) {
    const av = path.join(home, 'av');
    avDir = av;
    fs.mkdirSync(av, { recursive: true });
    downloads = path.join(env.HOME, 'Downloads');
    fs.mkdirSync(downloads, { recursive: true });
    for (const [name, content] of Object.entries(CLEAN)) fs.writeFileSync(path.join(downloads, name), content);
    const own = Object.values(FILES).map(([content, name, conf]) =>
      ['s', sha(content), Buffer.byteLength(content), name, '1767225600', 'manual', conf].join('\t'));
    fs.writeFileSync(path.join(av, 'own_hashes.tsv'), own.join('\n') + '\n');
    fs.writeFileSync(path.join(av, 'allow.json'), JSON.stringify([
      { path: 'C:\\trusted\\<b>build</b>', note: NOTE_XSS, dir: true, time: '2026-03-01T09:00:00Z' }]));
    // One rule of the user's own file that cannot be read (a score as text): the page says so.
    fs.writeFileSync(path.join(av, 'rules.json'), JSON.stringify([{ id: 'u1', name: '自定义', value: 'mark-1', score: '50' }]));
    histFile = path.join(av, 'scan_history.jsonl');
    fs.writeFileSync(histFile, histLine(HIST_SEED, ROOT_XSS + ' | C:\\other'));
    fs.writeFileSync(path.join(av, 'llm.json'), JSON.stringify({ enabled: true, channel: 'openai',
      endpoint: fakes.model.origin + '/v1/chat/completions', key: 'test-key', model: 'test-model' }));
  },

  beforeEach(t) {
    t.page.on('dialog', (d) => { t.check(false, 'a native dialog opened: ' + d.message()); d.dismiss().catch(() => {}); });
  },

  tests: [
    ['summary cards follow the last scan record; no database version and no Defender keep the plain texts', async (t) => {
      const { page } = t;
      const cases = [  // [history file, card value, card hint]
        [histLine(HIST_SEED, ''), '没有威胁', HIST_SEED + ' · 隔离区 0 个'],
        [histLine('扫描 12 个文件，发现 10 个威胁、0 个可疑', ''), '有发现', '扫描 12 个文件，发现 10 个威胁、0 个可疑 · 隔离区 0 个'],
        ['', '没有威胁', '还没扫描过 · 隔离区 0 个'],
      ];
      for (const [hist, value, hint] of cases) {
        fs.writeFileSync(histFile, hist);
        const guard = page.waitForResponse((r) => r.url().endsWith('/api/guard'));
        await page.reload();
        await openGuard(page);
        await guard;
        t.eq(await page.textContent('#gdScanVal'), value, 'card value for ' + JSON.stringify(hist));
        t.eq(await page.textContent('#gdScanHint'), hint, 'card hint for ' + JSON.stringify(hist));
      }
      fs.writeFileSync(histFile, histLine(HIST_SEED, ROOT_XSS + ' | C:\\other'));
      t.eq(await page.textContent('#gdSigBig'), 'v1.0.0', 'database big line');
      t.eq(await page.textContent('#gdRtHint'), '用户态引擎兜底，内核驱动未连接', 'real-time hint');
      t.eq(await page.textContent('#gdHeroTitle'), '防护已关闭', 'hero title with real-time off');
    }],

    ['the Defender line and the review figures decorate the cards; a running review opens the progress', async (t) => {
      const { page } = t;
      const cases = [  // [guard reply, db reply, real-time hint, hint ending, review pill, progress open]
        [{ available: true, realTimeOn: true }, { pending: 3, cached: 9 }, '内核驱动未连接 · Defender Normal',
          ' · 待复核 3 个可疑名', '继续复核（剩 3）', false],
        [{ available: true, realTimeOn: false, runningMode: 'Passive' }, { pending: 0, cached: 9 }, '内核驱动未连接 · Defender Passive',
          ' · 可疑名已复核完', '已复核完', false],
        [{ available: true, realTimeOn: false }, { pending: 0, cached: 0 }, '内核驱动未连接 · Defender 未运行', '天）', '已复核完', false],
        [{ available: false, realTimeOn: true }, { pending: 0, cached: 0, reviewing: true }, '用户态引擎兜底，内核驱动未连接', null, null, true],
      ];
      for (const [guard, db, rtHint, sigEnd, pill, open] of cases) {
        await page.unrouteAll();
        await page.route((u) => u.pathname === '/api/guard', (r) => r.fulfill({ json: guard }));
        await page.route((u) => u.pathname === '/api/av/db', (r) => r.fulfill({ json: db }));
        const seen = Promise.all(['/api/guard', '/api/av/db'].map((u) => page.waitForResponse((r) => r.url().endsWith(u))));
        await page.reload();
        await openGuard(page);
        await seen;
        await page.evaluate(() => new Promise((r) => { setTimeout(r, 0); }));
        const what = JSON.stringify([guard, db]);
        t.eq(await page.textContent('#gdRtHint'), rtHint, 'real-time hint for ' + what);
        if (sigEnd) t.check((await page.textContent('#gdSigHint')).endsWith(sigEnd), 'database hint for ' + what);
        if (pill) t.eq(await page.textContent('#btnGdReview'), pill, 'review pill for ' + what);
        t.eq(await page.isVisible('#gdScanPanel') && await page.isVisible('#gdScanBox'), open, 'progress open for ' + what);
      }
    }],

    ['while the database loads the card says so, and the page looks again until it is in', async (t) => {
      const { page } = t;
      let loading = true;
      await page.unrouteAll();
      await page.route((u) => u.pathname === '/api/av/status', async (r) => {
        const real = await (await r.fetch()).json();
        await r.fulfill({ json: { ...real, loading, hashCount: loading ? 0 : 7 } });
      });
      await page.route((u) => u.pathname === '/api/av/db', (r) => r.fulfill({ json: { pending: 0, cached: 0 } }));
      await page.reload();
      await openGuard(page);
      await page.waitForFunction(() => document.querySelector('#gdSigVal').textContent === '病毒库加载中…');
      t.eq(await page.textContent('#gdSigHint'), '病毒库正在加载，扫描会等它加载完再开始', 'database hint while loading');
      loading = false;
      await page.waitForFunction(() => /^自有 \d+ \+ 引导 7$/.test(document.querySelector('#gdSigVal').textContent), null, { timeout: 20000 });
      t.check(!(await page.textContent('#gdSigHint')).includes('正在加载'), 'the loading hint is gone once ready');
      await page.unrouteAll();
    }],

    ['history rows, allow notes and an empty add show outside text literally', async (t) => {
      const { page } = t;
      await openGuard(page);
      await page.click('#dockHist');
      t.check(await page.evaluate(() => document.querySelector('#dockHist').classList.contains('is-on')), 'the dock button is marked');
      const row = page.locator('#gdHistList .av-hist-row');
      await row.first().waitFor();
      t.eq(await row.count(), 1, 'one history row');
      t.check((await row.textContent()).includes('快速扫描' + HIST_SEED + ' · 4 秒 · ' + ROOT_XSS), 'row text has the first root as text');
      t.eq(await row.getAttribute('title'), ROOT_XSS, 'row tooltip is the first root');
      t.eq(await page.locator('#page-guard img').count(), 0, 'no element made from a root');

      await page.click('#btnGear');
      const allow = page.locator('#gdAllowList .av-row');
      await allow.first().waitFor();
      t.check((await allow.first().textContent()).startsWith(NOTE_XSS), 'the note shows as text');
      t.eq(await page.locator('#gdAllowList script, #gdAllowList .mono b').count(), 0, 'no element made from a note or path');
      await page.click('#btnAllowAdd');
      await waitDialog(page, '先填路径');
      t.eq(await dlgText(page), '填一个文件或目录路径，再点加入白名单。', 'empty add explained');
    }],

    ['a clean quick scan reports its count and hides itself 2.5 s later', async (t) => {
      const { page } = t;
      await scanToEnd(t);
      t.eq(await page.textContent('#gdResult'), '扫了 2 个文件，没有发现问题。', 'result line');
      await page.clock.runFor(2200);
      t.check(await page.isVisible('#gdScanPanel'), 'still open before 2.5 s');
      await page.clock.runFor(300);
      t.check(await page.isHidden('#gdScanPanel'), 'hidden after 2.5 s');
      t.eq(await page.textContent('#gdResult'), '', 'result line cleared');
    }],

    ['own-store hits list with five buttons, hostile names as text, and the collect-all count', async (t) => {
      const { page } = t;
      layFindings();
      await scanToEnd(t);
      t.eq(await page.textContent('#gdResult'), '扫了 5 个文件，命中 3 个，勾选「隔离」即可处置。', 'result line');
      const rows = page.locator('#gdThreats .av-row');
      t.eq(await rows.count(), 3, 'one row per finding');
      for (let i = 0; i < 3; i++) t.eq(await rows.nth(i).locator('button').allTextContents(), BUTTONS, 'buttons of row ' + i);
      const a = rowOf(page, HOSTILE);
      t.eq(await a.locator('b').first().textContent(), HOSTILE, 'own-store name as text');
      t.eq(await a.locator('.mono').textContent(), winPath(path.join(downloads, FILE_A)), 'path as text');
      t.eq(await page.locator('#gdThreats img').count(), 0, 'no element made from a name');
      t.eq(await page.textContent('#btnGdCollectAll'), '全部收录 2 条病毒特征', 'only the two malware hits count');
      await page.clock.runFor(3000);
      t.check(await page.isVisible('#gdScanPanel'), 'the panel stays with findings');

      const own = record(page, '/api/av/db/own');
      await page.click('#btnGdCollectAll');
      await confirmDialog(page, '收录本次全部病毒？');
      await waitDialog(page, '收录完成');
      t.eq(await dlgText(page), '成功 2 条。', 'collect-all outcome');
      t.eq(own.map((r) => [r.body.name, r.body.source, r.body.confidence]).sort(),
        [[HOSTILE, 'scan', 'high'], ['Win.Test.B', 'scan', 'high']], 'collect-all posts');
      await page.click('#dlgOk');

      const cases = [  // [findings, collect-all text or null]
        [[{ level: 'malware', sha256: 'aa', size: 1 }, { level: 'malware', sha256: '', size: 5 },
          { level: 'malware', sha256: 'bb', size: 0 }, { level: 'suspicious', sha256: 'cc', size: 3 }], '全部收录 1 条病毒特征'],
        [[{ level: 'malware', size: 9 }, { level: 'suspicious', sha256: 'cc', size: 3 }], null],
      ];
      for (const [list, want] of cases) {
        const got = await page.evaluate(async (l) => {
          const { renderAVThreats, setFindings } = await import('/av.js');
          setFindings(l);
          renderAVThreats();
          const b = document.querySelector('#btnGdCollectAll');
          return b && b.textContent;
        }, list);
        t.eq(got, want, 'collect-all for ' + JSON.stringify(list));
      }

      // A finding the quarantine would refuse where it lies is not offered for it; its row says why.
      const why = '「C:\\Windows\\b.dll」位于受保护的位置 C:\\Windows（系统目录）之内，不能隔离';
      const seen = await page.evaluate(async (w) => {
        const { renderAVThreats, setFindings } = await import('/av.js');
        setFindings([{ path: 'C:\\Users\\u\\a.exe', name: 'A', level: 'malware', score: 90 },
          { path: 'C:\\Windows\\b.dll', name: 'B', level: 'malware', score: 90, quarantineRefusal: w }]);
        renderAVThreats();
        return [...document.querySelectorAll('#gdThreats .av-row')].map((r) =>
          [[...r.querySelectorAll('button')].map((b) => b.textContent), r.textContent.includes(w)]);
      }, why);
      t.eq(seen, [[BUTTONS, false], [BUTTONS.filter((b) => b !== '隔离'), true]], 'quarantine offered only where it is taken');
    }],

    ['the second opinion shows the model verdict as text and comes from the cache the second time', async (t) => {
      const { page } = t;
      await scanToEnd(t);
      const open = async () => {
        await rowOf(page, 'Win.Test.B').locator('button', { hasText: '二审' }).click();
        await waitDialog(page, '二审：病毒');
      };
      await open();
      const body = await dlgText(page);
      t.check(body.includes('病毒 · 置信度 high · 家族 TestFam'), 'verdict line: ' + body);
      t.check(body.includes(REASON_HTML), 'reason shown as text');
      t.check(body.includes('建议隔离 · 通道 openai · test-model'), 'advice and channel: ' + body);
      t.check(!body.includes('来自缓存'), 'first answer is fresh');
      t.eq(await page.locator('#dlgBody b').count(), 0, 'no element made from the reason');
      await page.click('#dlgOk');
      await open();
      t.check((await dlgText(page)).includes(' · 来自缓存'), 'second answer from the cache');
      t.eq(t.fakes.model.requests.length, 1, 'the model saw one request');
    }],

    ['allowing a finding drops its row and lists its path under the allow list', async (t) => {
      const { page } = t;
      await scanToEnd(t);
      const allowed = page.waitForResponse((r) => r.url().endsWith('/api/av/allow') && r.request().method() === 'POST');
      await rowOf(page, 'Win.Test.B').locator('button', { hasText: '加白' }).click();
      await allowed;
      t.eq(await page.locator('#gdThreats .av-row').count(), 2, 'the row is gone');
      const sent = record(page, '/api/');
      await rowOf(page, 'Susp.Test.C').locator('button', { hasText: '忽略' }).click();
      t.eq(await page.locator('#gdThreats .av-row').count(), 1, 'the ignored row is gone');
      t.eq(sent.filter((r) => r.body !== null), [], 'ignoring posts nothing');
      await page.click('#btnGear');
      const row = page.locator('#gdAllowList .av-row', { hasText: '扫描命中后加白' });
      await row.waitFor();
      t.eq(await row.locator('.mono').textContent(), winPath(path.join(downloads, 'b.exe')), 'allowed path');
    }],

    ['quarantine, a restore refused while the place is taken, a restore, and a stale second restore', async (t) => {
      const { page } = t;
      await scanToEnd(t);
      t.eq(await page.locator('#gdThreats .av-row').count(), 2, 'the allowed file is not found again');
      await rowOf(page, HOSTILE).locator('button', { hasText: '隔离' }).click();
      await confirmDialog(page, '隔离这个文件？');
      await waitDialog(page, '已隔离');
      await page.waitForFunction(() => document.querySelector('#gdQuarCount').textContent === '1');
      t.eq(await page.textContent('#dockQuarNum'), '1', 'dock count');
      await page.click('#dlgOk');

      await page.click('#dockQuar');
      const q = page.locator('#gdQuarList .av-row');
      await q.first().waitFor();
      t.eq(await q.count(), 1, 'one quarantine entry');
      t.eq(await q.locator('b').textContent(), FILE_A, 'file name as text');
      t.check((await q.locator('small').textContent()).endsWith(' · ' + HOSTILE), 'rule as text');
      t.eq(await page.locator('#gdQuarList img').count(), 0, 'no element made from an entry');

      const back = path.join(downloads, FILE_A);
      fs.writeFileSync(back, 'came back');
      const restore = async (title) => {
        await q.locator('button', { hasText: '还原' }).click();
        await waitDialog(page, title);
        const text = await dlgText(page);
        await page.click('#dlgOk');
        return text;
      };
      t.eq(await restore('还原失败'), '原位置已经有同名文件，先处理掉再还原', 'restore onto a taken place');
      t.eq(fs.readFileSync(back, 'utf8'), 'came back', 'the file in place is unchanged');
      fs.rmSync(back);
      t.check((await restore('已还原')).startsWith('已还原到 '), 'restored');
      t.eq(fs.readFileSync(back, 'utf8'), FILES[FILE_A][0], 'the quarantined content is back');
      t.eq(await restore('还原失败'), '隔离区里没有这条记录', 'stale second restore');
    }],

    ['a scan started during another leaves one poll, every 900 ms, on the new id', async (t) => {
      const { page } = t;
      await page.route((u) => u.pathname === '/api/av/progress', (r) => {
        const id = new URL(r.request().url()).searchParams.get('id');
        r.fulfill({ json: { id, stage: '扫描中', current: 'C:\\x', scanned: 1, done: false, threats: [] } });
      });
      await pausedGuard(page);
      const started = () => page.waitForResponse((r) => r.url().endsWith('/api/av/scan'));
      const first = started();
      await page.click('#btnGdScan');
      await (await first).json();
      const seen = [];
      page.on('request', (r) => { if (r.url().includes('/api/av/progress')) seen.push(new URL(r.url()).searchParams.get('id')); });
      const second = started();
      await page.click('#btnGdScan');
      const { id } = await (await second).json();
      // The new scan's own first poll, sent at once; from there on only its id may be asked for.
      for (let i = 0; i < 200 && !seen.includes(id); i++) await page.evaluate(() => 0);
      t.check(seen.includes(id), 'the new scan is polled at once');
      seen.splice(0, seen.indexOf(id));
      for (let i = 0; i < 3; i++) {
        const before = seen.length;
        await page.clock.runFor(899);
        const next = page.waitForRequest((r) => r.url().includes('/api/av/progress'));
        await page.clock.runFor(1);
        await next;
        t.eq(seen.length - before, 1, 'one request at tick ' + i);
      }
      t.check(seen.every((x) => x === id), 'only the new id is polled: ' + JSON.stringify(seen));
    }],

    ['the behaviour list shows at most 40 events, every text escaped', async (t) => {
      const { page } = t;
      await openGuard(page);
      // The page's own reading of the monitor lands first, so it cannot overwrite the drawing below.
      await page.waitForFunction(() => document.querySelector('#gdBxStat').textContent !== '正在读取行为监控状态…');
      const ev = (i) => ({ time: '2026-03-02T08:00:00Z', kind: 'file', title: HOSTILE, path: 'C:\\d\\' + i + '.exe', pid: 7, level: 'malware', score: 80, rule: '<i>r</i>' });
      const cases = [[45, 40], [3, 3]];
      for (const [n, want] of cases) {
        const got = await page.evaluate(async (events) => {
          const { renderBehavior } = await import('/av.js');
          renderBehavior({ enabled: true, running: true, procWatch: true, fileWatch: true, events });
          return document.querySelector('#gdBxList').querySelectorAll('.av-row').length;
        }, Array.from({ length: n }, (_, i) => ev(i)));
        t.eq(got, want, 'rows for ' + n + ' events');
      }
      t.eq(await page.locator('#gdBxList img, #gdBxList i').count(), 0, 'no element made from an event');
      t.eq(await page.textContent('#gdBxStat'), '运行中 · 监控 进程 · 文件 · 已记录进程 0 / 文件 0 / 启动项 0 / 外连 0', 'status line');
    }],

    ['a host name Windows cannot spell lists as text, private-use characters in place of its bytes', async (t) => {
      const { page } = t;
      const eicar = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-' + 'STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';
      const host = Buffer.concat([Buffer.from(downloads + '/' + HOSTILE), Buffer.from([0xff]), Buffer.from('.exe')]);
      const shown = HOSTILE.replace('<', '\uF03C').replace('>', '\uF03E') + '\uF0FF.exe';
      fs.writeFileSync(host, eicar);
      try {
        await scanToEnd(t);
        const row = rowOf(page, shown);
        t.eq(await row.count(), 1, 'one row for the file');
        t.eq(await row.locator('.mono').textContent(), winPath(path.join(downloads, shown)), 'its Windows name as text');
        t.eq(await page.locator('#gdThreats img').count(), 0, 'no element made from a name');
      } finally {
        fs.rmSync(host, { force: true });
      }
    }],

    ['the real-time switch turns on and off with its dialogs', async (t) => {
      const { page } = t;
      await openGuard(page);
      const cases = [  // [dialog, hero title, button, value]
        ['实时保护已开启', '防护正常', '关闭实时保护', '开'],
        ['实时保护已关闭', '防护已关闭', '开启实时保护', '关'],
      ];
      for (const [title, hero, button, value] of cases) {
        await page.click('#btnRtToggle');
        await waitDialog(page, title);
        await page.waitForFunction((h) => document.querySelector('#gdHeroTitle').textContent === h, hero);
        t.eq(await page.textContent('#btnRtToggle'), button, 'button after ' + title);
        t.eq(await page.textContent('#gdRtVal'), value, 'value after ' + title);
        t.check(await page.isEnabled('#btnRtToggle'), 'enabled again after ' + title);
        await page.click('#dlgOk');
      }
    }],

    ['a rules.json that cannot be read in part: its notice above the cards, as text', async (t) => {
      const { page } = t;
      await page.reload();
      await openGuard(page);
      const note = page.locator('.damaged-note:has(+ .av-stats)');
      await note.waitFor();
      t.check(await note.isVisible(), 'the rules notice shows');
      const text = await note.textContent();
      t.check(text.includes('rules.json 有 1 处读不了，已跳过'), 'it names the file and how much of it was skipped: ' + text);
      t.check(text.endsWith('其余规则照常生效，文件保持原样，改好后重启生效。'), 'and what to do: ' + text);
      t.eq(await note.getAttribute('role'), 'alert', 'styled and announced as the other damaged notices');
    }],

    ['a damaged quarantine index and allow list: the notice above each list, with what could be read and the stray stored file', async (t) => {
      const { page } = t;
      const qdir = path.join(avDir, 'quarantine');
      fs.mkdirSync(qdir, { recursive: true });
      fs.writeFileSync(path.join(qdir, 'q1767225600000.bin'), 'a file whose entry was cut');
      fs.writeFileSync(path.join(qdir, 'index.json'), '[\n  {\n    "id": "q17672256');
      const allowFile = path.join(avDir, 'allow.json');
      const allowBefore = fs.readFileSync(allowFile);
      const allow = ['C:\\t1', 'C:\\t2', 'C:\\t3'].map((p) => ({ path: p, note: '自己的', dir: true, time: '2026-03-01T09:00:00Z' }));
      const whole = JSON.stringify(allow, null, 2);
      fs.writeFileSync(allowFile, whole.slice(0, whole.lastIndexOf('{') + 12));
      const kept = (dir, name) => fs.readdirSync(dir).filter((f) => f.startsWith(name + '.damaged-'));
      try {
        await page.reload();
        await openGuard(page);
        await page.click('#dockQuar');
        const q = page.locator('#gdQuarList .av-row');
        await q.first().waitFor();
        const qNote = page.locator('.damaged-note:has(+ #gdQuarList)');
        t.check(await qNote.isVisible(), 'the quarantine notice shows');
        const qCopy = kept(qdir, 'index.json');
        t.eq(qCopy.length, 1, 'one kept copy of the index');
        t.check((await qNote.textContent()).startsWith('index.json 已损坏，原文件原样留在 ') &&
          (await qNote.textContent()).includes(qCopy[0]), 'the notice names the kept copy');
        const stray = page.locator('#gdQuarList .av-row', { hasText: 'q1767225600000.bin' });
        t.eq(await stray.count(), 1, 'the stray stored file is listed');
        t.check((await stray.locator('small').textContent()).endsWith('中断后找回（原位置未知）'), 'as found after an interruption');

        await page.click('#btnGear');
        const rows = page.locator('#gdAllowList .av-row');
        await rows.first().waitFor();
        const aNote = page.locator('.damaged-note:has(+ #gdAllowList)');
        await aNote.waitFor();
        t.check(await aNote.isVisible(), 'the allow-list notice shows');
        t.check((await aNote.textContent()).includes(kept(avDir, 'allow.json')[0]), 'it names the kept copy');
        t.eq(await rows.count(), allow.length - 1, 'every whole entry is still trusted');
        t.eq(await page.locator('.damaged-note script, .damaged-note b').count(), 0, 'the notice is text');
      } finally {
        for (const [dir, name] of [[qdir, 'index.json'], [avDir, 'allow.json']]) {
          for (const f of kept(dir, name)) fs.rmSync(path.join(dir, f));
        }
        fs.writeFileSync(allowFile, allowBefore);
      }
    }],
  ],
};
