'use strict';
// The file pages against the real binary on a fake machine: the shredder destroys only seeded files,
// the organiser moves and puts back a seeded desktop, the recent list opens through the stand-in.
const fs = require('node:fs');
const path = require('node:path');
const { openTool, dlgText, dlgTitle, waitDialog, record, json, until } = require('./pages');

const MB = 1048576;

let machine = '';  // the fake machine's folder; C:\ is machine/c
const host = (win) => path.join(machine, 'c', ...win.replace(/^C:\\/, '').split('\\'));
const exists = (win) => fs.existsSync(host(win));

function put(win, size, fill) {
  const p = host(win);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  if (fill) fs.writeFileSync(p, Buffer.alloc(size, fill));
  else { fs.writeFileSync(p, ''); if (size) fs.truncateSync(p, size); }
}

const U = 'C:\\Users\\u';
const DESK = U + '\\Desktop';
const PUB = 'C:\\Users\\Public\\Desktop';
const DOCS = U + '\\Documents';
const ODD_DOC = "R&D's &lt;b&gt;.docx";
const ODD_DESK = '&amp;.txt';
const DESK_FILES = [[DESK + '\\a.docx', 41943], [DESK + '\\' + ODD_DESK, 10], [DESK + '\\photo.png', 1.5 * MB],
  [DESK + '\\song.mp3', 102400], [PUB + '\\pub.zip', 204800]];

async function orgPlan(page) {
  await page.waitForFunction(() => !document.querySelector('#doList .muted') ||
    document.querySelector('#doList').textContent !== '正在扫桌面…');
  return page.$$eval('#doList .do-group', (gs) => gs.map((g) => [g.querySelector('.do-cat').textContent,
    [...g.querySelectorAll('.do-row b')].map((b) => b.textContent)]));
}

async function confirmDialog(page, title) {
  await waitDialog(page, title);
  await page.click('#dlgOk');
}

// Undoes the last batch of n files from the page and checks the seeded desktop is whole again.
async function undoAll(t, n, confirmation) {
  const { page } = t;
  await page.click('#dlgOk');
  await page.click('#btnDoUndo');
  await waitDialog(page, '撤销上次整理');
  t.check((await dlgText(page)).startsWith(confirmation), 'undo confirmation: ' + await dlgText(page));
  await page.click('#dlgOk');
  await waitDialog(page, '已撤销');
  t.eq(await dlgText(page), `还原 ${n} 个，失败 0 个。`, 'undo result');
  await page.waitForFunction(() => document.querySelector('#doCount').textContent === '5');
  for (const [p] of DESK_FILES) t.check(exists(p), p + ' back');
}

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const e = {
      USERPROFILE: U, PUBLIC: 'C:\\Users\\Public', APPDATA: U + '\\AppData\\Roaming', LOCALAPPDATA: U + '\\AppData\\Local',
      TEMP: U + '\\AppData\\Local\\Temp', TMP: U + '\\AppData\\Local\\Temp', VELTRANE_HOME: U + '\\AppData\\Local\\Veltrane',
      USERNAME: 'u', SystemDrive: 'C:', SystemRoot: 'C:\\Windows', windir: 'C:\\Windows', ProgramData: 'C:\\ProgramData',
      ProgramFiles: 'C:\\Program Files', 'ProgramFiles(x86)': 'C:\\Program Files (x86)', OneDrive: '',
    };
    for (const d of ['Users\\u\\AppData\\Local\\Temp', 'Users\\u\\Downloads', 'Windows\\System32', 'Program Files']) {
      fs.mkdirSync(host('C:\\' + d), { recursive: true });
    }
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c' }, env: e, userName: 'u',
      computerName: 'E2EPC' }));
    env.VELTRANE_MACHINE = machine;

    for (const [p, n] of DESK_FILES) put(p, n, 0x61);
    put(DESK + '\\desktop.ini', 20, 0x61);
    fs.mkdirSync(host(DESK + '\\Projects'), { recursive: true });

    put(DOCS + '\\' + ODD_DOC, 2048, 0x61);
    put(DOCS + '\\zero.txt', 0);
    put(DOCS + '\\small.pdf', 1536, 0x61);
    put(DOCS + '\\big.pdf', Math.round(12.3 * MB));
    put(DOCS + '\\open me.docx', 100, 0x61);
    put(DOCS + '\\gone.docx', 100, 0x61);

    put(U + '\\shred1\\a.bin', MB, 0x5a);
    put(U + '\\shred1\\sub\\b.bin', MB / 2, 0x5a);
    put(U + '\\shred1\\c.txt', 0);
    const cap = host(U + '\\cap');
    fs.mkdirSync(cap, { recursive: true });
    for (let i = 0; i <= 20000; i++) fs.writeFileSync(path.join(cap, 'f' + String(i).padStart(5, '0')), '');
  },

  tests: [
    ['shredder: blank lines ask for paths and send nothing', async (t) => {
      const { page } = t;
      const sent = record(page, '/api/shred/');
      await openTool(page, 'shred');
      t.eq(await page.textContent('#shredLog'), '还没开始。', 'log at first');
      await page.fill('#shredPaths', '  \n\u3000\n\t\n');
      for (const btn of ['#btnShredCheck', '#btnShredRun']) {
        await page.click(btn);
        await waitDialog(page, '还没填路径');
        t.eq(await dlgText(page), '先在上面填要粉碎的文件或文件夹，一行一个。', btn + ' body');
        await page.click('#dlgOk');
      }
      t.eq(sent.length, 0, 'no request');
      t.check(await page.isHidden('#shredSummary'), 'summary stays hidden');
    }],

    ['shredder: the check sums the files and lists the skips with their text as tooltip', async (t) => {
      const { page } = t;
      const sent = record(page, '/api/shred/check');
      await openTool(page, 'shred');
      await page.fill('#shredPaths', `  ${U}\\shred1  \n\nC:\\Windows\\System32\nC:\\nope\n`);
      await page.click('#btnShredCheck');
      await page.waitForSelector('#shredSummary:not(.hidden)');
      t.eq(sent.map((s) => s.body), [{ paths: [U + '\\shred1', 'C:\\Windows\\System32', 'C:\\nope'] }], 'posted list');
      t.eq(await page.textContent('#shredCount'), '3 个文件', 'count');
      t.eq(await page.textContent('#shredSize'), '1.5 MB', 'size');
      t.eq(await page.textContent('#shredPassesShow'), '3 遍', 'passes');
      const skips = await page.$$eval('#shredSkip .shred-skip', (els) => els.map((e) => [e.textContent, e.title]));
      const want = ['C:\\Windows\\System32 · 位于受保护的位置 C:\\Windows（系统目录）之内，不能粉碎', 'C:\\nope · 不存在'];
      t.eq(skips, want.map((s) => [s, s]), 'skip rows and tooltips');
      t.check((await page.textContent('#shredSkip')).startsWith('以下会被跳过：'), 'skip heading');
      t.eq(await page.textContent('#btnShredCheck'), '预检', 'button text back');
      t.check(await page.isHidden('#dlgMask'), 'no dialog without an error');
      t.check(exists(U + '\\shred1\\a.bin'), 'a check touches nothing');
    }],

    ['shredder: a run confirms the count and passes, destroys the files and reports', async (t) => {
      const { page } = t;
      const runs = record(page, '/api/shred/run');
      await openTool(page, 'shred');
      await page.fill('#shredPaths', U + '\\shred1');
      await page.selectOption('#shredPasses', '7');
      await page.click('#btnShredRun');
      await waitDialog(page, '确认粉碎');
      t.eq(await page.textContent('#dlgBody p'), '将对 3 个文件（1.5 MB）做 7 遍覆写，然后删除。', 'confirmation');
      t.eq(await page.$$eval('#dlgBody b', (bs) => bs.map((b) => b.textContent)), ['3', '7'], 'bold figures');
      t.eq(await page.textContent('#dlgOk'), '确认粉碎', 'confirm button');
      // What is typed while the dialog is open is not what was confirmed: it is never posted.
      await page.$eval('#shredPaths', (el) => { el.value = 'C:\\Users\\u\\Documents'; });
      await page.click('#dlgOk');
      await waitDialog(page, '粉碎完成');
      t.check(/^共 3 个文件，成功 3，失败 0，用时 \d+\.\d 秒。/.test(await dlgText(page)), 'end dialog: ' + await dlgText(page));
      t.eq(runs.map((r) => r.body), [{ paths: [U + '\\shred1'], passes: 7 }], 'run body');
      for (const f of ['shred1\\a.bin', 'shred1\\sub\\b.bin', 'shred1\\c.txt', 'shred1']) t.check(!exists(U + '\\' + f), f + ' gone');
      t.check(exists(DOCS + '\\zero.txt'), 'the documents are untouched');
      t.eq(await page.textContent('#shredStage'), '已完成', 'stage');
      t.eq(await page.textContent('#shredCountShow'), '3 个 · 1.5 MB', 'counter');
      t.eq(await page.textContent('#shredCur'), '', 'no current file at the end');
      t.check(!(await page.$eval('#shredBar', (b) => b.classList.contains('indeterminate'))), 'bar stops sweeping');
      t.check(/^成功 3\/3 个，用时 \d+\.\d 秒。$/.test(await page.textContent('#shredLog')), 'log');
      t.eq(await page.textContent('#btnShredRun'), '开始粉碎', 'run button back');
    }],

    ['shredder: 20001 files stop at the cap and the run asks for those 20000', async (t) => {
      const { page } = t;
      const runs = record(page, '/api/shred/run');
      await openTool(page, 'shred');
      await page.fill('#shredPaths', `C:\\Windows\n${U}\\cap`);
      await page.click('#btnShredCheck');
      await waitDialog(page, '预检提示');
      t.eq(await dlgText(page), '文件数超过上限', 'cap dialog');
      t.eq(await page.textContent('#shredCount'), '20000 个文件', 'count at the cap');
      t.eq(await page.$$eval('#shredSkip .shred-skip', (els) => els.map((e) => e.textContent)),
        ['C:\\Windows · 是受保护的位置（系统目录），不能粉碎'], 'skip list beside the cap');
      await page.click('#dlgOk');
      await page.click('#btnShredRun');
      await waitDialog(page, '确认粉碎');
      t.check((await dlgText(page)).startsWith('将对 20000 个文件（0 MB）做 3 遍覆写'), 'confirmation names 20000');
      await page.click('#dlgCancel');
      t.eq(runs.length, 0, 'nothing runs unconfirmed');
      t.eq(fs.readdirSync(host(U + '\\cap')).length, 20001, 'files kept');
    }],

    ['shredder: polls every 700 ms, a new run replaces the poll, failures list their rows', async (t) => {
      const { page } = t;
      // The page's clock stands still but for runFor.
      await page.clock.install({ time: new Date('2026-01-01T00:00:00') });
      const polls = [];
      let doneAfter = Infinity;
      await page.route('**/api/shred/check', (r) => r.fulfill(json({ files: ['C:\\x\\a.bin'], count: 2, bytesMB: 0.5, dirs: [], skipped: [] })));
      let runNo = 0;
      await page.route('**/api/shred/run', (r) => r.fulfill(json({ id: 'shred-' + (++runNo) })));
      await page.route('**/api/shred/progress?*', (r) => {
        const id = new URL(r.request().url()).searchParams.get('id');
        polls.push(id);
        const done = polls.length >= doneAfter;
        r.fulfill(json({ id, running: !done, done, total: 2, current: done ? '' : 'C:\\x\\<i>a</i>.bin', bytesMB: 0.25, failed: done ? 1 : 0,
          skipped: [], failedAt: done ? ['C:\\x\\<b>b</b>.bin · 另一个程序正在使用此文件，进程无法访问。'] : [], elapsedMs: done ? 1250 : 0, passes: 3 }));
      });
      await page.reload();
      await page.clock.pauseAt(new Date('2026-01-01T00:01:00'));
      await openTool(page, 'shred');
      await page.evaluate(async () => (await import('/tools-files.js')).shredLaunch(['C:\\x'], 3));
      await page.waitForFunction(() => document.querySelector('#shredCur').textContent !== '');
      t.eq(await page.textContent('#shredCur'), 'C:\\x\\<i>a</i>.bin', 'current file as text');
      t.eq(await page.textContent('#shredStage'), '覆写中…', 'stage while running');
      t.check(await page.$eval('#shredBar', (b) => b.classList.contains('indeterminate')), 'bar sweeps');
      t.eq(await page.isDisabled('#btnShredRun'), true, 'run button disabled while running');
      await page.clock.runFor(2100);
      await until(() => polls.length >= 4);
      t.eq(polls, ['shred-1', 'shred-1', 'shred-1', 'shred-1'], 'one poll at once and one per 700 ms');
      const at = polls.length;
      await page.evaluate(async () => (await import('/tools-files.js')).shredLaunch(['C:\\x'], 3));
      await page.clock.runFor(1400);
      await until(() => polls.length >= at + 3);
      t.eq(polls.slice(at), ['shred-2', 'shred-2', 'shred-2'], 'only the new run is polled');
      doneAfter = polls.length + 1;
      await page.clock.runFor(700);
      await waitDialog(page, '粉碎完成');
      t.eq(await dlgText(page), '共 2 个文件，成功 1，失败 1，用时 1.3 秒。失败的多是被占用或没有权限，关掉相关程序再来一次。', 'end dialog');
      t.eq(await page.$$eval('#shredLog .shred-fail', (els) => els.map((e) => e.textContent)),
        ['C:\\x\\<b>b</b>.bin · 另一个程序正在使用此文件，进程无法访问。'], 'one row per failure, as text');
      t.eq(await page.$$eval('#shredLog b, #shredLog i, #shredCur i', (els) => els.length), 0, 'no elements from names');
      const n = polls.length;
      await page.clock.runFor(3000);
      t.eq(polls.length, n, 'polling stops when done');
      t.eq(await page.isDisabled('#btnShredRun'), false, 'run button enabled again');
    }],

    ['shredder: a run that does not start shows its error in the log', async (t) => {
      const { page } = t;
      await page.route('**/api/shred/run', (r) => r.fulfill(json({ error: '<b>没有可粉碎的文件</b>' }, 400)));
      await openTool(page, 'shred');
      await page.evaluate(async () => (await import('/tools-files.js')).shredLaunch(['C:\\x'], 1));
      await page.waitForSelector('#shredLog .err');
      t.eq(await page.textContent('#shredLog'), '<b>没有可粉碎的文件</b>', 'error as text');
      t.eq(await page.textContent('#btnShredRun'), '开始粉碎', 'button back');
    }],

    ['organiser: groups in the fixed order, sizes and figures, names as text', async (t) => {
      const { page } = t;
      await openTool(page, 'deskorg');
      const groups = await orgPlan(page);
      t.eq(groups, [['文档2', [ODD_DESK, 'a.docx']], ['图片1', ['photo.png']], ['音频1', ['song.mp3']], ['压缩包1', ['pub.zip']]], 'groups');
      t.eq(await page.textContent('#doCount'), '5', 'count');
      t.eq(await page.textContent('#doSize'), '1.8', 'total');
      t.eq(await page.textContent('#doFolders'), '1', 'folders');
      t.eq(await page.textContent('#doLast'), '无', 'no batch yet');
      t.eq(await page.textContent('#doHead'), '桌面有 5 个散落文件，共 1.8 MB', 'head');
      const rows = await page.$$eval('#doList .do-row', (rs) => rs.map((r) => [r.querySelector('b').textContent, r.querySelector('.do-size').textContent,
        r.querySelector('.muted').textContent.split(' · ')[0]]));
      t.eq(rows[1], ['a.docx', '<0.1 MB', '用户桌面'], '0.04 MB shows as less than 0.1');
      t.eq(rows[2], ['photo.png', '1.5 MB', '用户桌面'], 'size with one decimal');
      t.eq(rows[4], ['pub.zip', '0.2 MB', '公共桌面'], 'public desktop');
      t.eq((await page.$$eval('#doList b', (bs) => bs.map((b) => b.innerHTML)))[0], '&amp;amp;.txt', 'no entity made from the name');
    }],

    ['organiser: apply moves only the ticked files, undo puts them back', async (t) => {
      const { page } = t;
      const applied = record(page, '/api/deskorg/apply');
      await openTool(page, 'deskorg');
      await orgPlan(page);
      await page.click('#doList .do-row:has-text("photo.png") input');
      await page.click('#btnDoApply');
      await waitDialog(page, '整理桌面');
      t.eq(await dlgText(page), '把 4 个文件（约 0.3 MB）移进「整理归档」：文档 / 音频 / 压缩包' +
        '文件夹不动；同名文件不会被覆盖，自动加序号；这一批可以「撤销上次」整批放回。', 'confirmation');
      await page.click('#dlgOk');
      await waitDialog(page, '整理完成');
      t.eq(await dlgText(page), '移动 4 个，失败 0 个，共 0.3 MB。', 'result');
      t.eq(applied.map((a) => a.body.paths.length), [4], 'four paths posted');
      await page.waitForFunction(() => document.querySelector('#doLast').textContent !== '无');
      t.check(/^\d\d-\d\d \d\d:\d\d$/.test(await page.textContent('#doLast')), 'last batch time ' + await page.textContent('#doLast'));
      t.eq(await page.textContent('#doLastUnit'), '移动 4 个', 'last batch count');
      t.eq(await orgPlan(page), [['图片1', ['photo.png']]], 'plan after the apply');
      const arch = DESK + '\\整理归档';
      for (const f of ['文档\\a.docx', '文档\\' + ODD_DESK, '音频\\song.mp3', '压缩包\\pub.zip']) t.check(exists(arch + '\\' + f), f + ' archived');
      t.check(exists(DESK + '\\photo.png') && !exists(PUB + '\\pub.zip'), 'unticked file stays, public file moved');

      await undoAll(t, 4, '把上次整理的 4 个文件（0.3 MB）从「整理归档」放回桌面原位。记录时间：20');
      t.eq(await page.textContent('#doLast'), '无', 'nothing left to undo');
      t.check(!exists(arch), 'the archive folders the batch made are gone with it');
    }],

    ['organiser: an empty plan still undoes from its last batch', async (t) => {
      const { page } = t;
      await openTool(page, 'deskorg');
      await orgPlan(page);
      await page.click('#btnDoApply');
      await confirmDialog(page, '整理桌面');
      await waitDialog(page, '整理完成');
      await page.waitForFunction(() => document.querySelector('#doCount').textContent === '0');
      t.eq(await page.textContent('#doHead'), '桌面很干净，没有要整理的文件', 'head');
      t.eq(await page.textContent('#doList'), '桌面顶层没有散落文件，或者只有文件夹。', 'empty list');
      t.eq(await page.textContent('#doLastUnit'), '移动 5 个', 'batch shown');
      await undoAll(t, 5, '把上次整理的 5 个文件（');
      await page.click('#dlgOk');
      await page.click('#btnDoUndo');
      await waitDialog(page, '没可撤销的');
      t.eq(await dlgText(page), '还没有整理记录。', 'nothing to undo');
    }],

    ['organiser: nothing ticked, a failed apply, and an undo error', async (t) => {
      const { page } = t;
      await page.route('**/api/deskorg/scan', (r) => r.fulfill(json({ sources: [DESK], root: DESK + '\\整理归档', count: 2, folders: 0, bytesMB: 0,
        items: [{ name: 'x.odd', path: DESK + '\\x.odd', ext: 'odd', category: '奇怪', sizeMB: 0, modified: '2026-01-01 00:00', from: '用户桌面' },
          { name: 'y.txt', path: DESK + '\\y.txt', ext: 'txt', category: '文档', sizeMB: 0.1, modified: '2026-01-01 00:00', from: '用户桌面' }],
        lastBatch: { id: '20260102030405', time: '2026-01-02 03:04:05', count: 3, bytesMB: 1.5, moves: [], undone: false } })));
      await page.route('**/api/deskorg/apply', (r) => r.fulfill(json({ error: '<i>找不到桌面目录</i>' }, 400)));
      await page.route('**/api/deskorg/undo', (r) => r.fulfill(json({ error: '没有可撤销的整理记录' }, 400)));
      await openTool(page, 'deskorg');
      t.eq(await orgPlan(page), [['文档1', ['y.txt']]], 'a category outside the order is not shown');
      t.eq(await page.isVisible('#doRefused'), false, 'no refused desktop, no note');
      t.eq(await page.textContent('#doLast'), '01-02 03:04', 'characters 6 to 16 of the batch time');
      t.eq(await page.textContent('#doLastUnit'), '移动 3 个', 'batch count');
      t.eq(await page.textContent('#doList .do-size'), '0.1 MB', '0.1 is not below 0.1');
      await page.click('#doList input');
      await page.click('#btnDoApply');
      await waitDialog(page, '没选文件');
      t.eq(await dlgText(page), '先勾上要整理的文件。', 'nothing ticked');
      await page.click('#dlgOk');
      await page.click('#doList input');
      await page.click('#btnDoApply');
      await confirmDialog(page, '整理桌面');
      await waitDialog(page, '没整理成');
      t.eq(await dlgText(page), '<i>找不到桌面目录</i>', 'apply error as text');
      await page.click('#dlgOk');
      await page.click('#btnDoUndo');
      t.check((await dlgText(page)).includes('记录时间：2026-01-02 03:04:05。'), 'undo confirmation names the time');
      await confirmDialog(page, '撤销上次整理');
      await waitDialog(page, '没撤成');
      t.eq(await dlgText(page), '没有可撤销的整理记录', 'undo error');
    }],

    ['organiser: a Desktop setting it will not follow is said on the page', async (t) => {
      const { page } = t;
      const why = ['不整理这个桌面目录：C:\\Windows\\<b>x</b>位于受保护的位置', '不整理这个桌面目录：桌面目录不在你的个人文件夹里，不整理：D:\\d'];
      await page.route('**/api/deskorg/scan', (r) => r.fulfill(json({ sources: [DESK], root: DESK + '\\整理归档', items: [], count: 0,
        folders: 0, bytesMB: 0, refused: why })));
      await openTool(page, 'deskorg');
      await orgPlan(page);
      t.eq(await page.isVisible('#doRefused'), true, 'note shown');
      t.eq(await page.textContent('#doRefused'), why.join('；'), 'each reason, as text');
    }],

    ['recent: sizes, tags and names as the server wrote them', async (t) => {
      const { page } = t;
      await openTool(page, 'recent');
      await page.waitForSelector('#recentList .recent-row');
      const rows = await page.$$eval('#recentList .recent-row', (rs) => Object.fromEntries(rs.map((r) => [r.querySelector('.recent-name').firstChild.textContent,
        [r.querySelector('.recent-tag').textContent, r.querySelector('.recent-size').textContent]])));
      t.eq(rows['zero.txt\u3000'], ['txt', '0 B'], 'empty file');
      t.eq(rows['small.pdf\u3000'], ['pdf', '2 KB'], '1.5 KB');
      t.eq(rows['big.pdf\u3000'], ['pdf', '12 MB'], '12.3 MB');
      t.eq(rows[ODD_DOC + '\u3000'], ['docx', '2 KB'], 'odd name as text');
      t.eq(rows[ODD_DESK + '\u3000'], ['txt', '1 KB'], 'desktop name as text');
      t.eq(await page.$$eval('#recentList .recent-name b', (els) => els.length), 0, 'no element from a name');
      const odd = await page.$$eval('#recentList .recent-name', (els, n) => els.filter((e) => e.firstChild.textContent.startsWith(n))
        .map((e) => [e.title, e.querySelector('.muted').textContent]), "R&D's");
      t.eq(odd, [[DOCS + '\\' + ODD_DOC, DOCS]], 'folder dimmed, whole path as tooltip');
      t.check(/ · \d+ 个$/.test(await page.textContent('#recentHint')), 'hint counts');
      t.eq(await page.textContent('#btnRecentRefresh'), '重新扫描', 'button back');
    }],

    ['recent: open and locate reach the stand-in, open with one argument; a moved file cannot be opened', async (t) => {
      const { page } = t;
      const dir = path.dirname(t.home);
      await openTool(page, 'recent');
      await page.waitForSelector('#recentList .recent-row');
      const read = (f) => { try { return fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter(Boolean); } catch { return []; } };
      const [opened, argc] = [read('opened').length, read('opened.argc').length];
      await page.click('#recentList .recent-row:has-text("open me.docx") button[data-act="open"]');
      await until(() => read('opened.argc').length > argc);
      t.eq(read('opened').slice(opened), [host(DOCS + '\\open me.docx')], 'opened the host path');
      t.eq(read('opened.argc').slice(argc), ['1'], 'as one argument');
      t.check(await page.isHidden('#dlgMask'), 'success shows nothing');
      await page.click('#recentList .recent-row:has-text("open me.docx") button[data-act="reveal"]');
      await until(() => read('opened.argc').length > argc + 1);
      t.eq(read('opened').slice(opened + 1), [host(DOCS)], 'locate opens the folder holding it');

      fs.renameSync(host(DOCS + '\\gone.docx'), host(U + '\\Downloads\\gone.bak'));
      await page.click('#recentList .recent-row:has-text("gone.docx") button[data-act="open"]');
      await waitDialog(page, '打不开');
      t.eq(await dlgText(page), '文件不存在或已被移走：gone.docx如果文件刚被移走，点右上角重新扫描再试。', 'moved file');
      t.eq(await page.isDisabled('#recentList .recent-row:has-text("gone.docx") button[data-act="open"]'), false, 'button enabled again');
    }],

    ['recent: canned replies for an empty ext, a reveal error and a list failure', async (t) => {
      const { page } = t;
      let reply = { items: [{ name: 'README', path: 'C:\\Users\\u\\Documents\\README', dir: 'C:\\Users\\u\\Documents', ext: '', size: 5,
        modTime: 0, modText: '2026-01-01 00:00' }] };
      await page.route('**/api/recent', (r) => r.fulfill(json(reply)));
      await page.route('**/api/recent/reveal', (r) => r.fulfill(json({ error: '<b>不在列表</b>' }, 400)));
      await openTool(page, 'recent');
      await page.waitForSelector('#recentList .recent-row');
      t.eq(await page.textContent('#recentList .recent-tag'), '文件', 'empty ext');
      t.eq(await page.textContent('#recentHint'), '桌面、文档、下载，最近 60 天改过的文件 · 1 个', 'hint');
      await page.click('#recentList button[data-act="reveal"]');
      await waitDialog(page, '定位失败');
      t.eq(await dlgText(page), '<b>不在列表</b>如果文件刚被移走，点右上角重新扫描再试。', 'reveal error');
      await page.click('#dlgOk');
      reply = { items: [] };
      await page.click('#btnRecentRefresh');
      await page.waitForFunction(() => document.querySelector('#recentList').textContent.startsWith('最近 60 天'));
      t.eq(await page.textContent('#recentList'), '最近 60 天这几个目录里没有改过的文档。', 'no items');
      t.eq(await page.textContent('#recentHint'), '桌面、文档、下载，最近 60 天改过的文件', 'hint without count');
      reply = { error: '<i>坏</i>' };
      await page.click('#btnRecentRefresh');
      await page.waitForSelector('#recentList .err');
      t.eq(await page.textContent('#recentList'), '<i>坏</i>', 'list failure as text');
    }],

    ['fmtBytes covers the unit steps', async (t) => {
      const cases = [[0, '0 B'], [undefined, '0 B'], [1, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [MB, '1.0 MB'], [1.25 * MB, '1.3 MB'],
        [12.3 * MB, '12 MB'], [1023.6 * MB, '1024 MB'], [1024 * MB, '1.0 GB'], [1.55 * 1024 * MB, '1.6 GB']];
      const got = await t.page.evaluate(async (cs) => {
        const { fmtBytes } = await import('/tools-files.js');
        return cs.map(([n]) => fmtBytes(n));
      }, cases);
      cases.forEach(([n, want], i) => t.eq(got[i], want, `fmtBytes(${n})`));
    }],
  ],
};
