'use strict';
// The clean page against the real binary on a fake machine: a real local-rule scan and clean that
// empties only seeded folders, canned model frames through request routing, the daily schedule on
// the emulated task store and the orphan uninstall-entry clean on the emulated registry.
const fs = require('node:fs');
const path = require('node:path');
const { json, HOSTILE } = require('./pages');

const MB = 1048576;
const SID = 'S-1-5-21-1000-2000-3000-1001';

let machine = '';
const host = (win) => path.join(machine, 'c', ...win.replace(/^C:\\/, '').split('\\'));
const U = 'C:\\Users\\u';
const LOCAL = U + '\\AppData\\Local';
const TEMP = LOCAL + '\\Temp';
const FOUND = LOCAL + '\\FooApp\\Cache';

function put(win, size) {
  const p = host(win);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, Buffer.alloc(size, 0x61));
}

const listing = (win) => fs.readdirSync(host(win));

// A canned event stream; retry 1 ms makes a reconnect show at once if the page let it happen.
const sse = (events) => ({ status: 200, contentType: 'text/event-stream',
  body: 'retry: 1\n\n' + events.map((e) => 'data: ' + JSON.stringify(e) + '\n\n').join('') });

const entry = (id, verdict, extra) => ({ id, key: id, label: 'L-' + id, kind: 'dir', hitPaths: ['C:\\x\\' + id], sizeMB: 1.5,
  verdict, mode: 'ai', source: 'catalogue', ...extra });

// Five candidates: safe, a discovered caution, keep, protect, and one the guardrail clamps to caution.
const CANNED = [
  { type: 'mode', mode: 'ai' },
  { type: 'phase', stage: 'enum', message: '正在枚举缓存目录…' },
  { type: 'enum', id: 'a', name: 'A <b>缓存</b>', sizeMB: 1.5, source: 'catalogue', kind: 'dir' },
  { type: 'enum', id: 'disc-1', name: 'Cache', sizeMB: 1.5, source: 'discovered', kind: 'dir' },
  { type: 'enum', id: 'k', name: 'K', sizeMB: 1.5, source: 'catalogue', kind: 'dir' },
  { type: 'enum', id: 'p', name: 'P', sizeMB: 1.5, source: 'catalogue', kind: 'dir' },
  { type: 'enum', id: 'c', name: 'C', sizeMB: 1.5, source: 'catalogue', kind: 'dir' },
  { type: 'phase', stage: 'ai', message: 'AI 正在研判…' },
  { type: 'ai', id: 'a', verdict: 'safe', reason: 'ra' },
  { type: 'ai', id: 'disc-1', verdict: 'caution', reason: 'rd' },
  { type: 'ai', id: 'k', verdict: 'keep', reason: 'rk' },
  { type: 'ai', id: 'p', verdict: 'protect', reason: 'rp' },
  { type: 'ai', id: 'c', verdict: 'safe', reason: 'rc' },
  { type: 'ai', id: 'zzz', verdict: 'safe', reason: 'unknown id' },
  { type: 'error', recoverable: true, message: 'AI 研判响应较慢，这一批已按本地规则判断' },
  { type: 'done', mode: 'mixed', entries: [entry('a', 'safe'), entry('disc-1', 'caution', { key: undefined, source: 'discovered' }),
    entry('k', 'keep'), entry('p', 'protect'), entry('c', 'caution')] },
];

async function waitDialog(page, title) {
  await page.waitForFunction(() => !document.querySelector('#dlgMask').classList.contains('hidden'));
  const got = await page.textContent('#dlgTitle');
  if (got !== title) throw new Error(`dialog ${got}: ${await page.textContent('#dlgBody')}, want ${title}`);
}

const visible = (page, id) => page.isVisible('#' + id);

async function openClean(page) {
  await page.click('.tab[data-tab="clean"]');
  await page.waitForSelector('#caStart');
}

// A real scan walks the seeded folders; on a loaded machine that takes a while, so the wait is long
// and says where the page stood if it ends.
async function scanToReview(page) {
  await page.click('#caStart');
  const t0 = Date.now();
  try {
    await page.waitForSelector('#caFoot:not(.hidden)', { timeout: 90000 });
  } catch (e) {
    const at = await page.evaluate(() => [document.querySelector('#caTLTitle').textContent, document.querySelector('#caStatusText').textContent,
      document.querySelectorAll('#caTimeline .ca-node').length + ' nodes'].join(' | ')).catch(() => '?');
    throw new Error(`no review after ${Date.now() - t0} ms: ${at}`);
  }
}

// [name, tag, checkbox shown, checked, disabled] per timeline node.
const nodes = (page) => page.$$eval('#caTimeline .ca-node', (ns) => ns.map((n) => {
  const c = n.querySelector('.ca-check');
  return [n.querySelector('.ca-name').textContent, n.querySelector('.ca-tag').textContent, !!n.querySelector('.ca-found'),
    c.checked, c.disabled];
}));

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const e = {
      USERPROFILE: U, PUBLIC: 'C:\\Users\\Public', APPDATA: U + '\\AppData\\Roaming', LOCALAPPDATA: LOCAL,
      TEMP, TMP: TEMP, VELTRANE_HOME: LOCAL + '\\Veltrane', USERNAME: 'u', SystemDrive: 'C:', SystemRoot: 'C:\\Windows',
      windir: 'C:\\Windows', ProgramData: 'C:\\ProgramData', ProgramFiles: 'C:\\Program Files',
      'ProgramFiles(x86)': 'C:\\Program Files (x86)', OneDrive: '',
    };
    for (const d of ['Windows\\System32', 'Program Files', 'ProgramData']) fs.mkdirSync(host('C:\\' + d), { recursive: true });
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c' }, env: e, userName: 'u',
      userSid: SID, computerName: 'E2EPC', stateDir: 'state', exePath: 'C:\\Program Files\\Veltrane\\veltrane.exe' }));
    env.VELTRANE_MACHINE = machine;

    put(TEMP + '\\a.tmp', 2 * MB);
    put(TEMP + '\\sub\\b.tmp', MB);
    put(FOUND + '\\blob.bin', 2 * MB);
    put(U + '\\Documents\\keep.docx', 100);

    fs.mkdirSync(host(LOCAL + '\\Veltrane'), { recursive: true });
    fs.writeFileSync(host(LOCAL + '\\Veltrane\\autoclean.log'),
      JSON.stringify({ kind: 'run', time: '2026-01-02 03:00:05', freedMB: 0.4, count: 3, note: '清理 3 项' }) + '\n');

    const reg = path.join(machine, 'state', 'registry');
    fs.mkdirSync(reg, { recursive: true });
    const root = `HKEY_USERS\\${SID}\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall`;
    const text = 'Windows Registry Editor Version 5.00\r\n\r\n' +
      `[${root}\\GoneApp]\r\n"DisplayName"="${HOSTILE}"\r\n"UninstallString"="C:\\\\GoneApp\\\\uninst.exe"\r\n\r\n`;
    fs.writeFileSync(path.join(reg, `HKU.${SID}.reg`), text);  // hive files are kept as UTF-8 text
  },

  // Every request from the page's first load on.
  beforeEach(t) {
    t.seen = [];
    t.page.on('request', (r) => t.seen.push({ url: new URL(r.url()).pathname, method: r.method(), body: r.postData() }));
  },

  tests: [
    ['load: the scan cache is warmed once and nothing is shown; the clean tab starts idle', async (t) => {
      const { page } = t;
      await page.waitForFunction(() => document.querySelector('#heavyList').textContent !== '检测中…');
      t.eq(t.seen.filter((s) => s.url === '/api/clean/scan').length, 1, 'one scan request');
      t.check(await page.isHidden('#page-clean'), 'clean page not shown');
      await openClean(page);
      t.check(await visible(page, 'caIdle') && !(await visible(page, 'caTLWrap')) && !(await visible(page, 'caFoot')), 'idle view');
      await page.waitForFunction(() => document.querySelector('#caBadge').textContent !== '检测中…');
      t.eq(await page.textContent('#caBadge'), '本地模式 · 登录后启用豆包大模型研判', 'logged-out badge');
      t.eq(await page.getAttribute('#caBadge', 'class'), 'ca-badge', 'badge class');
    }],

    ['badge: logged in names the user as text; a failed status leaves it unchanged', async (t) => {
      const { page } = t;
      let reply = json({ loggedIn: true, user: { username: '<b>甲</b>' } });
      await page.route('**/api/auth/status', (r) => r.fulfill(reply));
      await openClean(page);
      await page.waitForFunction(() => document.querySelector('#caBadge').classList.contains('on'));
      t.eq(await page.textContent('#caBadge'), '🧠 AI 模式已就绪 · 登录用户 <b>甲</b>', 'badge text');
      reply = { status: 500, contentType: 'text/plain', body: 'down' };
      await page.click('.tab[data-tab="home"]');
      await openClean(page);
      t.eq(await page.getAttribute('#caBadge', 'class'), 'ca-badge on', 'unchanged');
    }],

    ['real scan and clean: review preselects, the posted targets, one flow row per target, folders emptied', async (t) => {
      const { page } = t;
      const junkTag = () => page.$$eval('#homeTags .home-tag', (els) => els.map((e) => e.textContent).find((x) => x.startsWith('可清 ')) || '');
      await page.waitForFunction(() => document.querySelector('#homeTags').textContent.includes('可清 '));
      const before = await junkTag();
      await openClean(page);
      await scanToReview(page);
      t.eq(await page.textContent('#caTLTitle'), '扫描完成，确认要清理的内容', 'review title');
      t.eq(await page.textContent('#caStatusText'), '扫描完成', 'status done');
      const ns = await nodes(page);
      const temp = ns.find((n) => n[0] === '用户临时文件');
      const found = ns.find((n) => n[0] === 'Cache');
      t.eq(temp && temp.slice(1), ['可清理', false, true, false], 'user temp: safe, checked');
      t.eq(found && found.slice(1), ['谨慎', true, false, false], 'discovered: flagged, caution, unchecked');
      await page.click('#caTimeline .ca-node:has(.ca-found) .ca-check');
      const sum = await page.textContent('#caFootSum');
      t.check(/^已选 \d+ 项 · 共 /.test(sum), 'foot ' + sum);
      await page.click('#caMainBtn');
      await page.waitForFunction(() => document.querySelector('#caMainBtn').textContent === '再扫一次');
      const post = t.seen.find((s) => s.url === '/api/clean/run');
      const targets = JSON.parse(post.body).targets;
      const disc = targets.find((x) => x.id.startsWith('disc-'));
      t.eq(disc && Object.keys(disc), ['id', 'key', 'kind', 'hitPaths'], 'target fields');
      t.eq(disc && disc.key, '', 'discovered key is empty');
      t.check(targets.some((x) => x.key === 'usertemp'), 'user temp sent');
      t.eq(await page.textContent('#caTLTitle'), '清理完成', 'done title');
      t.check((await page.textContent('#caTLMode')).startsWith('共释放 '), 'mode line');
      t.check((await page.textContent('#caFootSum')).startsWith('共释放 '), 'foot');
      t.check(!(await page.isDisabled('#caMainBtn')) && await page.isDisabled('#caSelectAll'), 'again enabled, select-all not');
      const rows = await page.$$eval('#caFlow .ca-flow-row', (rs) => rs.map((r) => [r.dataset.key, r.dataset.state]));
      t.eq(rows.filter((r) => r[0] === disc.id).length, 1, 'discovered entry has one row: ' + JSON.stringify(rows));
      t.eq(rows.length, targets.length, 'one row per target');
      t.check(await page.isHidden('#caTimeline .ca-node'), 'nodes hidden while the flow shows');
      // The process log, held open by the server, is skipped as in use.
      t.eq(listing(TEMP), ['Veltrane.log'], 'temp emptied');
      t.eq(listing(FOUND), [], 'discovered folder emptied');
      t.check(fs.existsSync(host(U + '\\Documents\\keep.docx')), 'other files stay');
      // The home ring's junk figure follows the clean: what it freed is no longer offered.
      await page.click('.tab[data-tab="home"]');
      await page.waitForFunction((b) => {
        const tag = [...document.querySelectorAll('#homeTags .home-tag')].map((e) => e.textContent).find((x) => x.startsWith('可清 ')) || '';
        return tag !== b;
      }, before);
      const after = await junkTag();
      const mb = (tag) => { const m = /^可清 ([\d.]+) (MB|GB)$/.exec(tag); return m ? Number(m[1]) * (m[2] === 'GB' ? 1024 : 1) : 0; };
      t.check(mb(after) < mb(before), `junk tag ${before} → ${after || 'none'}`);
    }],

    ['canned frames: clamped verdicts, select-all, a recoverable warning, nothing picked', async (t) => {
      const { page } = t;
      await page.route('**/api/clean/scan/stream', (r) => r.fulfill(sse(CANNED)));
      let runBody = null;
      await page.route('**/api/clean/run', (r) => { runBody = r.request().postDataJSON(); r.fulfill(json({ error: '<i>忙</i>' }, 500)); });
      await openClean(page);
      await scanToReview(page);
      t.eq(await nodes(page), [
        ['A <b>缓存</b>', '可清理', false, true, false], ['Cache', '谨慎', true, false, false], ['K', '建议保留', false, false, true],
        ['P', '受保护', false, false, true], ['C', '可清理', false, false, false]], 'nodes in arrival order');
      t.eq(await page.textContent('#caStatusWarn'), '⚠ AI 研判响应较慢，这一批已按本地规则判断', 'inline warning');
      t.check(await page.isHidden('#dlgMask'), 'no dialog for a recoverable error');
      t.eq(await page.textContent('#caTLMode'), 'AI + 本地混合', 'review mode');
      t.eq(await page.textContent('#caStatusCount'), '共 5 项', 'count');
      await page.click('#caSelectAll');
      t.eq(await page.textContent('#caSelectAll'), '全不选', 'toggle text');
      t.eq((await nodes(page)).map((n) => n[3]), [true, true, false, false, true], 'keep and protect stay unchecked');
      t.eq(await page.textContent('#caFootSum'), '已选 3 项 · 共 4.5 MB', 'foot');
      await page.click('#caSelectAll');
      t.eq(await page.textContent('#caFootSum'), '已选 0 项 · 共 0 MB', 'nothing picked');
      t.check(await page.isDisabled('#caMainBtn'), 'main disabled');
      await page.click('#caSelectAll');
      // Even a checkbox forced on from outside never sends a keep or protect entry.
      await page.$$eval('#caTimeline .ca-check', (cs) => cs.forEach((c) => { c.disabled = false; c.checked = true; }));
      await page.click('#caMainBtn');
      await waitDialog(page, '清理失败');
      t.eq(await page.textContent('#dlgBody'), '<i>忙</i>', 'error as text');
      t.eq(runBody, { targets: [
        { id: 'a', key: 'a', kind: 'dir', hitPaths: ['C:\\x\\a'] }, { id: 'disc-1', key: '', kind: 'dir', hitPaths: ['C:\\x\\disc-1'] },
        { id: 'c', key: 'c', kind: 'dir', hitPaths: ['C:\\x\\c'] }] }, 'posted targets');
      t.eq((await nodes(page)).map((n) => n[4]), [false, false, true, true, false], 'unlocked except keep and protect');
      t.check(await page.isDisabled('#caMainBtn') && !(await page.isDisabled('#caSelectAll')), 'main waits for a change');
    }],

    ['canned frames: an error without recoverable opens 提示; progress rows from canned polls', async (t) => {
      const { page } = t;
      await page.route('**/api/clean/scan/stream', (r) => r.fulfill(sse([CANNED[0], CANNED[3], CANNED[9],
        { type: 'error', message: '<b>模型坏了</b>' }, { type: 'done', entries: [entry('disc-1', 'safe', { key: undefined, label: '发现的缓存' })] }])));
      await page.route('**/api/clean/run', (r) => r.fulfill(json({ id: 'clean-20260102-030405' })));
      let polls = 0;
      await page.route('**/api/clean/progress?*', (r) => {
        polls++;
        const running = { id: 'x', index: 0, total: 1, currentKey: 'disc-1', current: '发现的缓存', subTotal: 3, subIndex: 2,
          subPath: 'a.bin', freedMB: 0.5, done: false, results: null };
        if (polls === 1) return r.fulfill(json(running));
        if (polls === 2) return r.fulfill(json({ error: '没有正在进行的清理任务' }, 404));
        return r.fulfill(json({ ...running, index: 1, done: true, freedMB: 2,
          results: [{ key: 'disc-1', label: 'Cache', freedMB: 2, failed: 0, message: '' }] }));
      });
      await openClean(page);
      await page.click('#caStart');
      await waitDialog(page, '提示');
      t.eq(await page.textContent('#dlgBody'), '<b>模型坏了</b>', 'message as text');
      await page.click('#dlgOk');
      await page.waitForSelector('#caFoot:not(.hidden)');
      await page.click('#caMainBtn');
      await page.waitForFunction(() => document.querySelector('#caFlow .ca-sub') !== null);
      t.eq(await page.textContent('#caFlow .ca-sub'), '正在删除 a.bin · 已删 2 个文件', 'running row');
      t.eq(await page.textContent('#caMainBtn'), '清理中 0/1', 'main button count');
      await page.waitForFunction(() => document.querySelector('#caMainBtn').textContent === '再扫一次');
      const rows = await page.$$eval('#caFlow .ca-flow-row', (rs) => rs.map((r) => [r.querySelector('.ca-name').textContent,
        r.dataset.state, r.querySelector('.ca-size').textContent]));
      t.eq(rows, [['发现的缓存', 'ok', '释放 2 MB']], 'running and result are one row, named by the entry');
      t.eq(await page.textContent('#caFootSum'), '共释放 2 MB · 成功 1 项', 'done foot');
    }],

    ['an aborted stream: 连接中断, back to idle, no reconnection', async (t) => {
      const { page } = t;
      await page.route('**/api/clean/scan/stream', (r) => r.fulfill(sse(CANNED.slice(0, 4))));
      await openClean(page);
      await page.click('#caStart');
      await waitDialog(page, '连接中断');
      t.eq(await page.textContent('#dlgBody'), '与本地服务的连接断了，请重新扫描。', 'body');
      t.check(await visible(page, 'caIdle') && !(await visible(page, 'caTLWrap')), 'idle again');
      // With retry at 1 ms a reconnect would already have come.
      await page.waitForTimeout(300);
      t.eq(t.seen.filter((s) => s.url === '/api/clean/scan/stream').length, 1, 'one stream request');
    }],

    ['a tab switch during a scan returns to idle, and a late done does not reopen the review', async (t) => {
      const { page } = t;
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/api/clean/scan/stream', async (r) => { await held; await r.fulfill(sse(CANNED)).catch(() => {}); });
      await openClean(page);
      await page.click('#caStart');
      t.check(await visible(page, 'caTLWrap'), 'timeline while scanning');
      t.check(await page.evaluate(() => document.body.classList.contains('clean-tl-on')), 'fixed layout on');
      await page.click('.tab[data-tab="home"]');
      t.check(!(await page.evaluate(() => document.body.classList.contains('clean-tl-on'))), 'fixed layout off');
      await openClean(page);
      t.check(await visible(page, 'caIdle') && !(await visible(page, 'caTLWrap')), 'idle');
      release();
      await page.waitForFunction(() => document.querySelectorAll('#caTimeline .ca-node').length === 5);
      t.check(await page.isHidden('#caFoot') && await visible(page, 'caIdle'), 'still idle after done');
    }],

    ['schedule: last run note, switching on creates the task, a failed set puts the switch back', async (t) => {
      const { page } = t;
      await openClean(page);
      await page.click('#caLinkSchedule');
      await page.waitForFunction(() => document.querySelector('#autoCleanNote').textContent.includes('上次'));
      t.check(await page.isHidden('#caStage'), 'stage hidden');
      t.check((await page.textContent('#autoCleanNote')).endsWith(' · 上次 01-02 03:00 清出 不到 1 MB（3 项）'), 'note: ' +
        await page.textContent('#autoCleanNote'));
      t.eq(await page.textContent('#autoCleanState'), '未开启', 'off');
      await page.click('#autoCleanToggle');
      await waitDialog(page, '定时清理');
      t.eq(await page.textContent('#dlgBody'), '已开启：每天 03:00 静默清理系统缓存', 'dialog');
      await page.click('#dlgOk');
      t.eq(await page.textContent('#autoCleanState'), '每天 03:00', 'state');
      const st = await (await fetch(t.base + '/api/autoclean/state')).json();
      t.eq([st.enabled, st.time], [true, '03:00'], 'task created');
      await page.fill('#autoCleanTime', '04:30');
      await waitDialog(page, '定时清理');
      t.eq(await page.textContent('#dlgBody'), '时间已改成每天 04:30', 'time change');
      await page.click('#dlgOk');
      t.eq(await page.textContent('#autoCleanState'), '每天 04:30', 'new time');
      await page.route('**/api/autoclean/set', (r) => r.fulfill(json({ error: '建计划任务失败：拒绝访问' }, 500)));
      await page.click('#autoCleanToggle');
      await waitDialog(page, '设置失败');
      t.eq(await page.textContent('#dlgBody'), '建计划任务失败：拒绝访问', 'failure text');
      t.check(await page.evaluate(() => document.querySelector('#autoCleanToggle').classList.contains('on')), 'switch back on');
      await page.click('#dlgOk');
      await page.click('#caScheduleBack');
      t.check(await visible(page, 'caStage') && await page.isHidden('#caSchedulePanel'), 'back');
    }],

    ['deep: an orphan entry listed as text and cleaned with a backup; a failed item does not enable the button', async (t) => {
      const { page } = t;
      await openClean(page);
      await page.click('#caLinkDeep');
      await page.click('#btnRegScan');
      await page.waitForFunction(() => document.querySelector('#btnRegScan').textContent === '扫描无效项');
      t.eq(await page.textContent('#regCleanList .reg-title', { timeout: 20000 }).catch(() => page.textContent('#regCleanList')), HOSTILE, 'display name as text');
      t.eq(await page.$$eval('#regCleanList img', (x) => x.length), 0, 'no element from it');
      t.check(!(await page.isDisabled('#btnRegClean')), 'clean enabled');
      await page.click('#btnRegClean');
      await waitDialog(page, '清理注册表项');
      t.eq(await page.textContent('#dlgBody p'), '将清理 1 个无效卸载项。', 'confirmation');
      await page.click('#dlgOk');
      await page.waitForSelector('#regCleanList .reg-row.is-done');
      t.check((await page.textContent('#regCleanList .reg-row')).includes('已清理'), 'done badge');
      const backup = await page.textContent('#regCleanList .reg-backup');
      t.check(/^备份：.+\.reg$/.test(backup), 'backup ' + backup);
      t.check(await page.isDisabled('#regCleanList input') && await page.isDisabled('#btnRegClean'), 'nothing left to pick');

      await page.route('**/api/clean/reg/scan', (r) => r.fulfill(json({ items: [{ hive: 'HKCU', keyPath: 'Software\\X\\Y',
        displayName: '', reason: '删除失败：拒绝访问', backup: '' }] })));
      await page.click('#btnRegScan');
      await page.waitForSelector('#regCleanList .reg-row.is-fail');
      t.eq(await page.textContent('#regCleanList .reg-title'), 'Y', 'title from the key path');
      t.check(!(await page.isDisabled('#regCleanList input')) && await page.isChecked('#regCleanList input'), 'box kept');
      t.check(await page.isDisabled('#btnRegClean'), 'button not enabled by a failed item');
    }],

    ['deep: heavy rows escaped; 进大文件页 opens the disk-usage tool', async (t) => {
      const { page } = t;
      await page.route('**/api/clean/heavy', (r) => r.fulfill(json({ items: [{ key: 'h', label: '<i>休眠</i>', path: 'C:\\hiberfil.sys',
        sizeMB: 2048, hint: 'h&int', how: 'powercfg' }] })));
      await openClean(page);
      await page.click('#caLinkDeep');
      await page.waitForSelector('#heavyList .heavy-row');
      t.eq(await page.textContent('#heavyList .heavy-row b'), '<i>休眠</i>', 'label as text');
      t.eq(await page.textContent('#heavyList .ca-size'), '2 GB', 'size');
      t.check((await page.textContent('#heavyList')).includes('处理：powercfg'), 'how');
      await page.click('#caDeepPage [data-tool="filescan"]');
      t.check(await page.isHidden('#page-clean'), 'clean page left');
      t.check(await page.evaluate(() => document.querySelector('.tab.active').dataset.tab === 'tools'), 'tools tab');
      const fsPage = await page.$('#page-filescan');
      if (fsPage) t.check(await fsPage.isVisible(), 'disk-usage page shown');
    }],
  ],
};
