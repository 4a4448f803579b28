'use strict';
// The database half of the antivirus page against the real binary: an update from a loopback
// signature source serving containers built here (512-byte header with the body's MD5, gzip'd
// ustar of .hdb/.hsb lines), the model review against a loopback chat endpoint that holds each batch
// until the test lets it go, the mode pill, the own-database dialog over a seeded store and
// quarantine, and the three settings blocks. Hostile names and labels must show as text.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { chatReply } = require('./fakes');
const { waitDialog, record, watchReads, HOSTILE, until } = require('./pages');

const LABEL = '<b>广告家族</b>';
const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the signature containers ----

function tarEntry(name, data) {
  const h = Buffer.alloc(512);
  const put = (text, at, len) => h.write(text, at, len, 'latin1');
  put(name, 0, 100);
  put('0000644\0', 100, 8);
  put('0000000\0', 108, 8);
  put('0000000\0', 116, 8);
  put(data.length.toString(8).padStart(11, '0') + '\0', 124, 12);
  put('14530000000\0', 136, 12);
  put('        ', 148, 8);
  put('0', 156, 1);
  put('ustar\0' + '00', 257, 8);
  let sum = 0;
  for (const b of h) sum += b;
  put(sum.toString(8).padStart(6, '0') + '\0 ', 148, 8);
  const pad = Buffer.alloc((512 - (data.length % 512)) % 512);
  return Buffer.concat([h, data, pad]);
}

// The suite's own signing key, given to the server as VELTRANE_TEST_CVD_KEY: a header's signature is
// md5^d mod n in the publisher's 64 symbols, least significant six bits first.
const CVD_KEY = (() => {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 1024 });
  const jwk = privateKey.export({ format: 'jwk' });
  const big = (b64) => BigInt('0x' + Buffer.from(b64, 'base64url').toString('hex'));
  return { n: big(jwk.n), e: big(jwk.e), d: big(jwk.d) };
})();
function modPow(b, e, m) {
  let r = 1n;
  for (b %= m; e > 0n; e >>= 1n, b = (b * b) % m) if (e & 1n) r = (r * b) % m;
  return r;
}
function cvdSign(md5hex) {
  const SYMBOLS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/';
  let s = '';
  for (let v = modPow(BigInt('0x' + md5hex), CVD_KEY.d, CVD_KEY.n); v > 0n; v >>= 6n) s += SYMBOLS[Number(v & 63n)];
  return s;
}

// files: {member: lines}; the header carries the version, the MD5 of everything after it and its
// signature.
function container(version, files) {
  const tar = Buffer.concat([...Object.entries(files).map(([n, lines]) => tarEntry(n, Buffer.from(lines.join('\n') + '\n'))),
    Buffer.alloc(1024)]);
  const body = zlib.gzipSync(tar);
  const count = Object.values(files).reduce((n, l) => n + l.length, 0);
  const head = Buffer.alloc(512, ' ');
  head.write(`ClamAV-VDB:16 Dec 2026 05-00 +0000:${version}:${count}:90:${md5(body)}:${cvdSign(md5(body))}:e2e:1797138000`, 'latin1');
  return Buffer.concat([head, body]);
}

const ADWARE = Array.from({ length: 20 }, (_, i) => 'Adware.E2E-' + String(i).padStart(2, '0'));
const SHA_NAME = 'PUA.E2E-Sha';
const MAIN = container(61, { 'main.hdb': ADWARE.map((n, i) => `${md5(n)}:${100 + i}:${n}`) });
const DAILY = container(27, {
  'daily.hdb': [`${md5('hostile')}:64:${HOSTILE}`],
  'daily.hsb': [`${sha256('sha')}:77:${SHA_NAME}`],
});
const BOOT_KEYS = ADWARE.length + 2;
// Review order is byte order of the names, batches of five: the hostile name opens the first.
const REVIEW_NAMES = [HOSTILE, ...ADWARE, SHA_NAME].sort();

// ---- the seeded own store and quarantine ----

const OWN_GROUPS = 81;
const OWN_KEYS = OWN_GROUPS + 1;  // the newest entry has an MD5 and a SHA-256
function ownTsv() {
  const lines = [`m\t${md5('own-new')}\t900\t${HOSTILE}\t1796000000\tllm\t`, `s\t${sha256('own-new')}\t900\t${HOSTILE}\t1796000000\tllm\t`];
  for (let i = 1; i < OWN_GROUPS; i++) lines.push(`m\t${md5('own' + i)}\t${i}\tOwn.E2E-${i}\t${1790000000 + i}\tmanual\thigh`);
  return lines.join('\n') + '\n';
}

const Q_ITEMS = [
  { id: 'q1', name: 'mal.exe', original: 'C:\\d\\mal.exe', size: 10, sha256: sha256('mal'), level: 'malware', rule: 'r1' },
  { id: 'q2', name: '', original: 'C:\\d\\sus.exe', size: 20, sha256: sha256('sus'), level: 'suspicious', rule: 'r2' },
  { id: 'q3', name: 'empty.exe', original: 'C:\\d\\empty.exe', size: 0, sha256: sha256(''), level: 'malware', rule: 'r3' },
  { id: 'q4', name: 'nohash.exe', original: 'C:\\d\\nohash.exe', size: 5, sha256: '', level: 'malware', rule: 'r4' },
].map((q) => ({ ...q, time: '2026-12-01T10:00:00+08:00', store: q.id + '.bin' }));

// ---- the fakes: a source whose download waits for a gate, a model that holds every batch ----

let gate = null;  // while set, main.cvd waits for it
const held = [];  // {names, release()}

function source(req) {
  const serve = (buf) => ({ body: buf, headers: { 'Content-Type': 'application/octet-stream' } });
  if (req.path === '/db/main.cvd') return (gate || Promise.resolve()).then(() => serve(MAIN));
  if (req.path === '/db/daily.cvd') return serve(DAILY);
  return { status: 404, body: 'no' };
}

function model(req) {
  const names = String(req.json.messages[1].content).split('\n');
  return new Promise((resolve) => {
    held.push({
      names,
      release: () => resolve(chatReply({ items: names.map((n) => ({ name: n, keep: n !== HOSTILE, label: LABEL })) })),
    });
  });
}

function writeLLM(home, origin, key) {
  fs.writeFileSync(path.join(home, 'av', 'llm.json'), JSON.stringify({
    channel: 'openai', endpoint: origin + '/v1/chat/completions', key, model: '<i>m-e2e</i>', batch: 5,
  }));
}

// ---- page helpers ----

const text = (page, sel) => page.textContent(sel);

async function openGuard(page) {
  await page.click('.tab[data-tab="av"]');
  await page.click('#dockEngine');
  await page.waitForSelector('#gdEnginePanel:not(.hidden)');
}

// Moves the page's fake clock in steps, letting real replies in between, until cond holds.
async function runUntil(page, cond, what) {
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(cond)) return;
    await page.clock.runFor(250);
    await sleep(20);
  }
  const seen = await page.evaluate(() => ['#gdScanTitle', '#gdFeedNow', '#gdFeedCount'].map((s) => document.querySelector(s).textContent)
    .concat(document.querySelector('#gdFeed').className).join(' | '));
  throw new Error('never reached: ' + what + ' ' + seen);
}

async function releaseWhere(test) {
  for (let i = held.length - 1; i >= 0; i--) {
    if (test(held[i].names)) held.splice(i, 1)[0].release();
  }
}

module.exports = {
  fakes: { avdb: source, model },

  seed(home, env, fakes) {
    env.VELTRANE_TEST_CVD_KEY = `${CVD_KEY.n}:${CVD_KEY.e}`;
    const av = path.join(home, 'av');
    fs.mkdirSync(path.join(av, 'quarantine'), { recursive: true });
    fs.writeFileSync(path.join(av, 'bootstrap_sources.json'), JSON.stringify([
      { name: '本机镜像', base: fakes.avdb.origin + '/db', enabled: true },
      { name: '<b>备用</b>', base: fakes.avdb.origin + '/none', enabled: true },
      { name: '停用的源', base: fakes.avdb.origin + '/off', enabled: false },
    ]));
    writeLLM(home, fakes.model.origin, '');
    fs.writeFileSync(path.join(av, 'own_hashes.tsv'), ownTsv());
    fs.writeFileSync(path.join(av, 'quarantine', 'index.json'), JSON.stringify(Q_ITEMS));
    for (const q of Q_ITEMS) fs.writeFileSync(path.join(av, 'quarantine', q.store), 'x'.repeat(q.size));
    fs.writeFileSync(path.join(home, 'ti_settings.json'), '{"enabled": false}');
  },

  beforeEach(t) {
    t.page.on('dialog', (d) => { t.check(false, 'a page dialog opened: ' + d.message()); d.dismiss(); });
  },

  tests: [
    ['更新病毒库: the confirm lists the sources, a second click while it runs posts nothing, the poll ends ready', async (t) => {
      const { page } = t;
      let open;
      gate = new Promise((r) => { open = r; });
      const updates = record(page, '/api/av/db/update');
      await openGuard(page);
      await page.click('#btnGdUpdate');
      await waitDialog(page, '更新引导病毒库？');
      const body = await text(page, '#dlgBody');
      t.check(body.includes('本机镜像 → <b>备用</b>'), 'sources joined, escaped, the disabled one left out: ' + body);
      t.check(body.includes('OpenAI 兼容接口 · 模型 <i>m-e2e</i> · 未配置 Key（这次只跑本地预筛）'), 'channel line: ' + body);
      t.check(body.includes('版本 未下载'), 'no version yet: ' + body);
      t.eq(await page.$$eval('#dlgBody b, #dlgBody i', (b) => b.length), 0, 'no element from a source or model name');
      await page.click('#dlgOk');
      await page.waitForSelector('#gdScanBox:not(.hidden)');
      await until(async () => (await text(page, '#gdScanTitle')).includes('下载 main.cvd'), { tries: 300, what: 'the download stage' });
      t.eq(await text(page, '#btnGdReview'), '正在更新…', 'review pill during the update');
      t.check(await page.$eval('#btnGdReview', (b) => b.disabled), 'review pill disabled during the update');

      await page.click('#btnGdUpdate');
      await waitDialog(page, '病毒库正在更新');
      t.check((await text(page, '#dlgBody')).includes('这次跑完再来点。'), 'hint');
      await page.click('#dlgOk');
      t.eq(updates.length, 1, 'one update posted');

      open();
      gate = null;
      await until(async () => (await text(page, '#gdScanTitle')) === '病毒库已就绪', { tries: 300, what: 'ready' });
      t.check(!(await page.$eval('#btnGdReview', (b) => b.disabled)), 'review pill enabled again');
      const result = await text(page, '#gdResult');
      t.check(result.includes(`当前 ${OWN_KEYS + BOOT_KEYS} 条哈希，版本 27，待复核 ${REVIEW_NAMES.length} 个病毒名。`), 'result: ' + result);
      t.check(result.startsWith('解析 '), 'pre-filter first: ' + result);
    }],

    ['the review pill without a ready channel and the mode pill below the gate only explain', async (t) => {
      const { page } = t;
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/av/')) posts.push(r.url()); });
      await openGuard(page);
      await page.click('#btnGdReview');
      await waitDialog(page, '复核通道没就绪');
      await page.click('#dlgOk');
      await page.click('#btnGdMode');
      await waitDialog(page, '还不能切自有库');
      const body = await text(page, '#dlgBody');
      t.check(body.includes('门槛是覆盖 ≥90%、连续 ≥14 天') && body.includes('影子覆盖 0.0%，已连续 0.0 天'), 'gate text: ' + body);
      t.eq(posts, [], 'nothing posted');
    }],

    ['the review: live feed as text, one poll however often loadAV runs, a stop without confirmation', async (t) => {
      const { page } = t;
      writeLLM(t.home, t.fakes.model.origin, 'k-e2e');
      await page.clock.install();
      await page.reload();
      await openGuard(page);
      const reviews = record(page, '/api/av/db/review');
      await page.click('#btnGdReview');
      await waitDialog(page, '继续复核病毒名？');
      t.check((await text(page, '#dlgBody')).includes(`待复核 ${REVIEW_NAMES.length} 个`), 'pending in the confirm');
      await page.click('#dlgOk');
      // Three batches in flight, a fourth named as current while it waits for a slot.
      await until(async () => held.length === 3, { tries: 300, what: 'three batches in flight' });
      await runUntil(page, () => / 等 20 条$/.test(document.querySelector('#gdFeedNow').textContent), 'the current line');
      const now = (await text(page, '#gdFeedNow')).replace(/^正在复核：/, '').replace(/ 等 20 条$/, '').split('、');
      t.check(now.length === 4 && new Set(now).size === 4 && now.every((n) => REVIEW_NAMES.slice(0, 20).includes(n)),
        'the first four names under review: ' + now);
      t.eq(await text(page, '#gdFeedList'), '这一轮还没有结论，模型回包后逐条显示。', 'no verdicts yet');

      // The hostile name's batch comes back last, so its rows head the feed.
      await releaseWhere((names) => !names.includes(HOSTILE));
      await until(async () => held.length === 3, { tries: 300, what: 'the next batches' });
      await releaseWhere((names) => names.includes(HOSTILE));
      await until(async () => held.length === 2, { tries: 300, what: 'two batches left' });
      await runUntil(page, () => document.querySelector('#gdFeedCount').textContent.startsWith('在审 7 条') &&
        document.querySelectorAll('#gdFeedList .avdb-feed-row').length === 14, 'fifteen verdicts');
      const rows = await page.$$eval('#gdFeedList .avdb-feed-row', (rs) => rs.map((r) => r.textContent));
      t.eq(rows.length, 14, 'at most 14 rows');
      t.check(rows.includes('滤掉' + HOSTILE + LABEL), 'the hostile name and label as text: ' + rows.slice(0, 5));
      t.check(rows.filter((r) => r.startsWith('保留')).length === 13, 'the others kept');
      t.eq(await page.$$eval('#gdFeed img, #gdFeed b b', (e) => e.length), 0, 'no element from a name or label');

      // Five loadAV runs during the review leave one poll: at most five reads in the next 6 s. The
      // reads are counted in the page, and each step waits until every read has been answered.
      await watchReads(page, '/api/av/db');
      const settled = () => until(() => page.evaluate(() => window.reads.every((r) => r.answered)), { tries: 300, what: 'reads answered' });
      for (let i = 0; i < 5; i++) await page.evaluate(async () => (await import('/av.js')).loadAV());
      await settled();
      const before = await page.evaluate(() => window.reads.length);
      for (let i = 0; i < 24; i++) {
        await page.clock.runFor(250);
        await settled();
      }
      const reads = (await page.evaluate(() => window.reads.length)) - before;
      t.check(reads >= 1 && reads <= 5, 'database reads in 6 s: ' + reads);

      await page.click('#btnGdReview');
      await until(async () => reviews.length === 2, { tries: 300, what: 'the stop request' });
      t.eq(reviews.map((r) => r.body), [{ limit: 0 }, { action: 'stop' }], 'start, then stop');
      t.check(await page.$eval('#dlgMask', (m) => m.classList.contains('hidden')), 'no confirmation for the stop');
      t.eq(await text(page, '#gdScanTitle'), '正在停…（这批跑完就停）', 'stop title');
      await releaseWhere(() => true);
      await runUntil(page, () => document.querySelector('#gdScanTitle').textContent === '病毒库已就绪', 'the review ends');
      t.check(await page.$eval('#gdFeed', (f) => f.classList.contains('hidden')), 'feed hidden after the review');
      const hist = await text(page, '#gdReviewHist');
      t.check(/^上次复核结果：.*复核/.test(hist), 'last-review line: ' + hist);
      await page.click('#btnGdReview');
      await waitDialog(page, '已全部复核完');
    }],

    ['the own dialog: 80 of more, removal of a two-hash entry, filling from the quarantine', async (t) => {
      const { page } = t;
      const adds = record(page, '/api/av/db/own');
      await openGuard(page);
      await page.click('#btnGdOwn');
      await waitDialog(page, '自有病毒库');
      const head = await text(page, '#dlgBody');
      t.check(head.includes(`当前自有特征记录 ${OWN_GROUPS} 条，这里只显示最近 80 条`), 'count and cut: ' + head.slice(0, 60));
      const rows = page.locator('#dlgBody .avdb-own-row');
      t.eq(await rows.count(), 80, 'rows');
      t.eq(await rows.nth(0).locator('b').textContent(), HOSTILE, 'newest first, name as text');
      t.check((await rows.nth(0).textContent()).includes(sha256('own-new').slice(0, 20) + '… · 900 字节 · 大模型 / high'), 'detail line');
      t.eq(await page.$$eval('#dlgBody img', (e) => e.length), 0, 'no element from a name');
      await rows.nth(0).locator('button').click();
      await waitDialog(page, '从自有库移除？');
      await page.click('#dlgOk');
      await waitDialog(page, '已移除');
      t.eq(await text(page, '#dlgBody'), `已移除 2 条哈希，自有库现在 ${OWN_GROUPS - 1} 条记录。`, 'removed');

      await page.click('#dlgOk');
      await page.click('#btnGdOwn');
      await waitDialog(page, '自有病毒库');
      await page.click('#btnOwnFill');
      await waitDialog(page, '把隔离区文件补进自有库？');
      await page.click('#dlgOk');
      await waitDialog(page, '补齐完成');
      t.eq(await text(page, '#dlgBody'), '成功 2 条。', 'summary');
      t.eq(adds.filter((r) => r.body && r.url.endsWith('/api/av/db/own')).map((r) => r.body), [
        { md5: '', sha256: sha256('mal'), size: 10, name: 'mal.exe', source: 'quarantine', confidence: 'high' },
        { md5: '', sha256: sha256('sus'), size: 20, name: '未命名', source: 'quarantine', confidence: 'medium' },
      ], 'only entries with a hash and a size, confidence by level');
    }],

    ['回归自检 from the own dialog: a manifest error with its hint, then a passing run', async (t) => {
      const { page } = t;
      const reg = path.join(t.home, 'av', 'regression');
      fs.mkdirSync(path.join(reg, 'samples'), { recursive: true });
      fs.writeFileSync(path.join(reg, 'samples', 'plain.txt'), 'nothing to see\n');
      const cases = [
        ['clean\tmissing.bin\n', '回归自检', ['回归样本不存在：missing.bin', '样本放在 av/regression/samples']],
        ['clean\tplain.txt\n', '回归自检通过', ['样本 1 个（磁盘 1、虚拟 0）', '误报 0', 'av/regression/result.json']],
      ];
      await openGuard(page);
      for (const [manifest, title, parts] of cases) {
        fs.writeFileSync(path.join(reg, 'manifest.tsv'), manifest);
        await page.click('#btnGdOwn');
        await waitDialog(page, '自有病毒库');
        await page.click('#btnOwnRegression');
        await waitDialog(page, title);
        const body = await text(page, '#dlgBody');
        t.check(parts.every((p) => body.includes(p)), title + ': ' + body);
        await page.click('#dlgOk');
      }
    }],

    ['settings: one POST a click for each switch, the state after a reload, the threat line', async (t) => {
      const { page } = t;
      const autos = record(page, '/api/av/autoscan');
      const tis = record(page, '/api/av/ti');
      await page.click('.tab[data-tab="settings"]');
      await page.waitForFunction(() => ['#autoScanInfo', '#tiInfo'].every((s) => document.querySelector(s).textContent !== '读取中…'));
      t.eq(await text(page, '#autoScanInfo'), '关着：只在你自己点扫描时才会查。', 'auto-scan off');
      t.eq(await text(page, '#tiInfo'), '已手动关闭：命中的样本不再送云端。', 'local switch first');
      await page.click('#btnAutoScan');
      await page.waitForFunction(() => document.querySelector('#autoScanInfo').textContent.startsWith('已开'));
      await page.click('#btnTi');
      await page.waitForFunction(() => document.querySelector('#tiInfo').textContent.startsWith('开关开着'));
      t.eq(autos.filter((r) => r.body).map((r) => r.body), [{ enabled: true }], 'one auto-scan POST');
      t.eq(tis.filter((r) => r.body).map((r) => r.body), [{ enabled: true }], 'one threat POST');
      await page.reload();
      await page.click('.tab[data-tab="settings"]');
      await page.waitForFunction(() => ['#autoScanInfo', '#tiInfo'].every((s) => document.querySelector(s).textContent !== '读取中…'));
      t.eq(await page.getAttribute('#btnAutoScan', 'aria-checked'), 'true', 'auto-scan kept');
      t.eq(await page.getAttribute('#btnTi', 'aria-checked'), 'true', 'local threat switch kept');
      t.eq(await text(page, '#tiInfo'), '开关开着，但还没登录Lisvo账号，登录后才开始上报。', 'no login');
    }],

    ['the driver block: humanised errors and the list after 连接驱动 on this machine', async (t) => {
      const { page } = t;
      const cases = [
        ['win32 错误 2', '驱动文件还没安装（找不到 VeltraneFlt.sys），查杀由用户态引擎兜底，功能不受影响'],
        ['连接失败：win32错误2', '驱动文件还没安装（找不到 VeltraneFlt.sys），查杀由用户态引擎兜底，功能不受影响'],
        ['系统找不到指定的文件。', '驱动文件还没安装（找不到 VeltraneFlt.sys），查杀由用户态引擎兜底，功能不受影响'],
        ['port Not Found', '驱动文件还没安装（找不到 VeltraneFlt.sys），查杀由用户态引擎兜底，功能不受影响'],
        ['win32 错误 5', '没有管理员权限，连接驱动需要以管理员身份运行'],
        ['拒绝访问。', '没有管理员权限，连接驱动需要以管理员身份运行'],
        ['win32 错误 21', 'win32 错误 21'],
        ['win32 错误 577', 'win32 错误 577'],
        ['win32 错误 52', 'win32 错误 52'],
      ];
      const got = await page.evaluate(async (c) => {
        const { humanDriverError } = await import('/avdb.js');
        return c.map(([e]) => humanDriverError(e));
      }, cases);
      cases.forEach(([e, want], i) => t.eq(got[i], want, e));

      await page.click('.tab[data-tab="settings"]');
      await page.click('#advBlock summary');
      await page.waitForFunction(() => document.querySelector('#gdDriverNote').textContent !== '读取驱动状态…');
      const posts = record(page, '/api/av/driver');
      // 连接 starts the server's connect loop and answers at once; the page reads the state once after
      // it. On a busy machine the loop's first try can come later than that read: hold the read until
      // the server has a result, so what the page shows is the attempt's.
      let posted = false;
      await page.route('**/api/av/driver', async (r) => {
        if (r.request().method() === 'POST') {
          posted = true;
        } else if (posted) {
          await until(async () => {
            const d = await (await fetch(t.base + '/api/av/driver')).json();
            return d.connected || d.lastError;
          }, { tries: 300, what: 'a result of the connect loop' }).catch(() => {});  // then the page's wait below fails
        }
        await r.continue();
      });
      await page.click('#btnDrvConnect');
      await page.waitForFunction(() => document.querySelector('#gdDriverList').textContent === '暂无实时拦截记录 · fltlib.dll 加载失败');
      t.eq(posts.filter((r) => r.body).map((r) => r.body), [{ action: 'connect' }], 'connect posted');
      t.eq(await text(page, '#btnDrvConnect'), '连接驱动', 'still not connected');
    }],
  ],
};
