'use strict';
// The disk usage and restore pages against the real binary on a fake machine: seeded duplicate
// groups, a big file deep down, a D: drive whose bin is off and hand-built recycle-bin entries.
const fs = require('node:fs');
const path = require('node:path');
const { openTool, dlgText, waitDialog, record, pauseClock, until } = require('./pages');

const MB = 1048576;
const SID = 'S-1-5-21-100-200-300-1001';
const GUID_C = '{11111111-1111-1111-1111-111111111111}';
const GUID_D = '{22222222-2222-2222-2222-222222222222}';
const U = 'C:\\Users\\u';
const DOCS = U + '\\Documents';
const DOWN = U + '\\Downloads';
const DESK = U + '\\Desktop';
const ODD = "a&b's.bin";
const XSS = 'C:\\<img src=x onerror=alert(1)>.txt';
const LVL2 = DOWN + '\\lvl1\\lvl2';
const GROUPS = {
  pair: [[DOCS + '\\pair.bin', DOWN + '\\' + ODD], 1.5 * MB, 0x41],
  tri: [[DOCS + '\\t1.dat', DOWN + '\\t2.dat', DESK + '\\t3.dat'], 2 * MB, 0x42],
  refused: [[DOCS + '\\r1.bin', DOWN + '\\r2.bin'], 1.25 * MB, 0x43],
  sent: [[DOCS + '\\s1.bin', DOWN + '\\s2.bin'], 1.75 * MB, 0x44],
  onD: [['D:\\dups\\x1.bin', 'D:\\dups\\x2.bin'], 1.2 * MB, 0x45],
};

let machine = '';  // the fake machine's folder; C:\ is machine/c, D:\ machine/d
const host = (win) => path.join(machine, win[0].toLowerCase(), ...win.slice(3).split('\\'));
const exists = (win) => fs.existsSync(host(win));
const binOf = (drive) => host(drive + ':\\$Recycle.Bin\\' + SID);

function put(win, size, fill) {
  const p = host(win);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  if (fill) fs.writeFileSync(p, Buffer.alloc(size, fill));
  else { fs.writeFileSync(p, ''); if (size) fs.truncateSync(p, size); }
}

// A version-2 index beside its content (or without it, a broken entry).
function binEntry(suffix, orig, size, content) {
  const p16 = Buffer.from(orig + '\0', 'utf16le');
  const head = Buffer.alloc(28);
  head.writeBigUInt64LE(2n, 0);
  head.writeBigUInt64LE(BigInt(size), 8);
  head.writeBigUInt64LE(133500000000000000n, 16);
  head.writeUInt32LE(p16.length / 2, 24);
  fs.mkdirSync(binOf('C'), { recursive: true });
  fs.writeFileSync(path.join(binOf('C'), '$I' + suffix), Buffer.concat([head, p16]));
  if (content) fs.writeFileSync(path.join(binOf('C'), '$R' + suffix), Buffer.alloc(size, 0x61));
}

// Opens the disk page, scans root (the selector's first choice when none) and closes the report.
async function scan(page, root) {
  await openTool(page, 'filescan');
  await page.waitForSelector('#fsRoot option', { state: 'attached' });
  if (root) await page.selectOption('#fsRoot', root);
  await page.click('#btnFsScan');
  await waitDialog(page, '扫描完成');
  await page.click('#dlgOk');
}

// The duplicate list as [[head, [[path, mark]...]]...]; mark is 保留, on or off.
const dupList = (page) => page.$$eval('#fsDupList .fs-group', (gs) => gs.map((g) => [g.querySelector('.fs-ghead').textContent,
  [...g.querySelectorAll('.fs-row')].map((r) => {
    const c = r.querySelector('input');
    return [r.querySelector('.fs-path').textContent, c ? (c.checked ? 'on' : 'off') : r.querySelector('.badge').textContent];
  })]));

// Which of a group's files have a checkbox (all but the kept one).
const boxes = (page, files) => page.$$eval('#fsDupList input[data-path]', (l, fs) => l.map((c) => c.dataset.path)
  .filter((p) => fs.includes(p)), files);

async function uncheck(page, paths) {
  for (const p of paths) await page.setChecked(`#fsDupList input[data-path="${p.replace(/\\/g, '\\\\')}"]`, false);
}

async function cleanAndConfirm(page, title, ok) {
  await page.click('#btnFsDupClean');
  await waitDialog(page, title);
  const body = await dlgText(page);
  const okText = await page.textContent('#dlgOk');
  await page.click('#dlgOk');
  await waitDialog(page, ok);
  return [body, okText];
}

const rcRows = (page) => page.$$eval('#rcList .rc-row', (rs) => rs.map((r) => r.querySelector('b').textContent));

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const e = {
      USERPROFILE: U, APPDATA: U + '\\AppData\\Roaming', LOCALAPPDATA: U + '\\AppData\\Local', TEMP: U + '\\AppData\\Local\\Temp',
      VELTRANE_HOME: U + '\\AppData\\Local\\Veltrane', USERNAME: 'u', SystemDrive: 'C:', SystemRoot: 'C:\\Windows',
    };
    fs.mkdirSync(host(U + '\\AppData\\Local\\Temp'), { recursive: true });
    fs.mkdirSync(host('D:\\dups'), { recursive: true });
    const drive = (letter, volumeGuid) => ({ letter, type: 'fixed', volumeGuid, serial: 1, label: '', fileSystem: 'NTFS' });
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c', 'D:\\': 'd' },
      drives: [drive('C', GUID_C), drive('D', GUID_D)], env: e, userName: 'u', userSid: SID, computerName: 'E2EPC' }));
    env.VELTRANE_MACHINE = machine;
    // D:'s bin is off: deleting there is permanent.
    fs.mkdirSync(path.join(machine, 'state', 'registry'), { recursive: true });
    fs.writeFileSync(path.join(machine, 'state', 'registry', 'HKU.' + SID + '.reg'), 'Windows Registry Editor Version 5.00\r\n\r\n' +
      `[HKEY_USERS\\${SID}\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BitBucket\\Volume\\${GUID_D}]\r\n` +
      '"NukeOnDelete"=dword:00000001\r\n');

    for (const [files, size, fill] of Object.values(GROUPS)) for (const f of files) put(f, size, fill);
    put(LVL2 + '\\lvl3\\lvl4\\big.iso', 120 * MB);
    put(LVL2 + '\\gone\\g.bin', 2 * MB);
    put(DESK + '\\taken.txt', 5, 0x62);

    binEntry('AAAAA1.docx', DOCS + '\\Report 2024.docx', 3000, true);
    binEntry('AAAAA2.png', U + '\\Reports\\pic.png', 4000, true);
    binEntry('AAAAA3.txt', XSS, 10, true);
    binEntry('AAAAA4.bin', U + '\\old.bin', 10, false);
    binEntry('AAAAA5.bin', U + '\\Music\\' + ODD, 10, true);
    binEntry('AAAAA6.txt', DESK + '\\taken.txt', 10, true);
  },

  tests: [
    ['restore: tiles count the whole listing, filters narrow it, a broken entry stays unusable', async (t) => {
      const { page } = t;
      await openTool(page, 'recover');
      await page.waitForSelector('#rcList .rc-row');
      const tiles = () => Promise.all(['#rcTotal', '#rcGood', '#rcBroken'].map((s) => page.textContent(s)));
      t.eq(await tiles(), ['6', '5', '1'], 'tiles');
      const cases = [
        ['image', '', ['pic.png']],
        ['doc', '', ['Report 2024.docx', '<img src=x onerror=alert(1)>.txt', 'taken.txt']],
        ['all', ' Report ', ['Report 2024.docx', 'pic.png']],
        ['other', 'OLD', ['old.bin']],
        ['folder', '', []],
      ];
      for (const [type, q, want] of cases) {
        await page.selectOption('#rcType', type);
        await page.fill('#rcSearch', q);
        t.eq((await rcRows(page)).sort(), want.sort(), `view ${type} "${q}"`);
        t.eq(await tiles(), ['6', '5', '1'], `tiles under ${type} "${q}"`);
      }
      t.eq(await page.textContent('#rcList'), '没有符合条件的记录。', 'empty view');
      await page.selectOption('#rcType', 'other');
      await page.fill('#rcSearch', 'old');
      const row = '#rcList .rc-row.rc-broken';
      t.check(await page.isDisabled(row + ' input') && await page.isDisabled(row + ' button'), 'broken row cannot be used');
      t.check(await page.textContent(row + ' .badge') === '已损坏', 'broken badge');
      t.check(Number(await page.$eval(row, (r) => getComputedStyle(r).opacity)) < 1, 'broken row faded');
    }],

    ['restore: paths from the index are text, never markup', async (t) => {
      const { page } = t;
      let alerted = false;
      page.on('dialog', (d) => { alerted = true; d.dismiss(); });
      await openTool(page, 'recover');
      await page.waitForSelector('#rcList .rc-row');
      t.eq(await page.$$eval('#rcList img', (l) => l.length), 0, 'no element from the index');
      t.check((await rcRows(page)).includes(ODD), 'odd name literal');
      t.check(await page.$(`#rcList [title="${XSS.replace(/\\/g, '\\\\')}"]`) !== null, 'path kept whole as tooltip');
      t.check((await page.textContent('#rcList')).includes(XSS), 'path shown literally');
      t.check(!alerted, 'no script ran');
    }],

    ['restore: one back in place, one refused over an occupied place, then a fresh listing', async (t) => {
      const { page } = t;
      const lists = record(page, '/api/recover/list');
      const sent = record(page, '/api/recover/restore');
      await openTool(page, 'recover');
      await page.waitForSelector('#rcList .rc-row');
      t.check(await page.isDisabled('#btnRcRestore'), 'restore disabled with nothing checked');
      for (const name of ['Report 2024.docx', 'taken.txt']) {
        await page.locator('#rcList .rc-row', { hasText: name }).locator('input').check();
      }
      t.eq(await page.textContent('#btnRcRestore'), '还原选中（2）', 'button counts');
      await page.click('#btnRcRestore');
      await waitDialog(page, '确认还原');
      t.eq(await dlgText(page), '把选中的 2 个文件/文件夹还原到原来的位置；原位置已有同名的不会覆盖。', 'confirmation');
      await page.click('#dlgOk');
      await waitDialog(page, '还原结果');
      const lines = await page.$$eval('#dlgBody .rc-line', (l) => l.map((x) => x.textContent));
      t.check((await dlgText(page)).startsWith('成功 1 个，失败 1 个。'), 'counts: ' + await dlgText(page));
      t.eq(lines.sort(), ['✓ ' + DOCS + '\\Report 2024.docx', '✗ ' + DESK + '\\taken.txt — 原位置已有同名文件，没覆盖'].sort(), 'lines');
      t.eq(sent.length, 1, 'one request');
      t.eq(sent[0].body.ids.length, 2, 'both ids');
      await page.waitForFunction(() => document.querySelector('#rcTotal').textContent === '5');
      t.eq(lists.length, 2, 'listing read again');
      t.check(exists(DOCS + '\\Report 2024.docx'), 'file back in place');
      t.eq(fs.readFileSync(host(DESK + '\\taken.txt'), 'utf8'), 'bbbbb', 'occupant kept');
    }],

    ['disk usage: with no root choices the scan posts common and lists what it found', async (t) => {
      const { page } = t;
      await page.route('**/api/filescan/roots', (r) => r.abort());
      const starts = record(page, '/api/filescan/start');
      await openTool(page, 'filescan');
      await page.click('#btnFsScan');
      await waitDialog(page, '扫描完成');
      t.eq(starts.map((s) => s.body), [{ root: 'common' }], 'posted root');
      t.check((await dlgText(page)).startsWith('共扫描 '), 'report: ' + await dlgText(page));
      await page.click('#dlgOk');
      t.eq(await page.textContent('#btnFsScan'), '重新扫描', 'button after the scan');
      t.check(await page.isHidden('#fsProgress'), 'progress hidden');
      t.eq(await page.textContent('#fsStatBig'), '1 个', 'big tile');
      t.check((await page.textContent('#fsBigList')).includes(LVL2 + '\\lvl3\\lvl4\\big.iso'), 'big file listed');
      t.check((await page.textContent('#fsBigList')).includes('120 MB'), 'big file size');
      const groups = await dupList(page);
      t.eq(groups.length, 4, 'four groups on C:');
      const pair = groups.find(([, rows]) => rows.some(([p]) => p.endsWith(ODD)));
      t.check(pair && pair[0].startsWith('2 份相同'), 'pair head');
      t.eq(pair && pair[1].map(([, m]) => m).sort(), ['on', '保留'], 'kept copy has no checkbox');
      t.eq(await page.textContent('#fsDupSum'), '已选 5 个副本 · 可省 8.5 MB', 'summary');
    }],

    ['disk usage: the scan goes on while the page is away and ends on an error', async (t) => {
      const { page } = t;
      await page.clock.install();
      await page.reload();
      let end = false;
      const rec = { id: 'scan-x', running: true, done: false, root: '常用目录', stage: '扫描文件', current: 'C:\\Users\\u', scanned: 5, totalMB: 1 };
      await page.route('**/api/filescan/start', (r) => r.fulfill({ json: { id: 'scan-x' } }));
      const polls = [];
      await page.route('**/api/filescan/progress*', (r) => {
        polls.push(r.request().url());
        r.fulfill({ json: end ? { ...rec, running: false, done: true, error: '没有可扫描的目录' } : rec });
      });
      await openTool(page, 'filescan');
      await pauseClock(page);
      await page.click('#btnFsScan');
      await page.waitForFunction(() => document.querySelector('#fsStage').textContent === '扫描文件');
      t.eq(polls.length, 1, 'read at once');
      await page.click('#page-filescan [data-back]');
      await page.clock.runFor(900);
      await until(() => polls.length >= 2);
      t.eq(polls.length, 2, 'polling goes on while away');
      await page.click('.tool-card[data-tool="filescan"]');
      for (let i = 0; i < 20 && polls.length < 4; i++) await page.clock.runFor(300);
      await until(() => polls.length >= 4);
      await page.waitForFunction(() => document.querySelector('#btnFsScan').textContent === '扫描中…');
      t.check(polls.every((u) => u.endsWith('id=scan-x')), 'polls the started id');
      t.check(await page.isVisible('#fsProgress'), 'progress shown again');
      t.eq(await page.textContent('#fsCount'), '5 个文件 · 1 MB', 'count');
      end = true;
      await page.clock.runFor(900);
      await page.waitForFunction(() => document.querySelector('#fsBigList').textContent === '没有可扫描的目录');
      const n = polls.length;
      await page.clock.runFor(5000);
      await until(() => polls.length > n, { tries: 10 });
      t.eq(polls.length, n, 'polling stopped');
      t.eq(await page.textContent('#fsDupList'), '--', 'duplicate list');
      t.eq(await page.textContent('#btnFsScan'), '开始扫描', 'button back');
    }],

    ['disk usage: drilling two levels and back, an error replaces only the list', async (t) => {
      const { page } = t;
      await scan(page);
      const ranks = record(page, '/api/filescan/dir-rank');
      const main = await page.textContent('#fsRankList');
      t.check(await page.isHidden('#fsDrillBar'), 'bar hidden at the top');
      const drill = (p) => page.click(`#fsRankList button[data-fs-act="drill"][data-path="${p.replace(/\\/g, '\\\\')}"]`);
      const at = (p) => page.waitForFunction((want) => document.querySelector('#fsDrillPath').textContent === want &&
        !document.querySelector('#fsRankList').textContent.includes('正在扫描'), p);
      await drill(LVL2);
      await at(LVL2);
      await drill(LVL2 + '\\lvl3');
      await at(LVL2 + '\\lvl3');
      t.check((await page.textContent('#fsRankList')).includes(LVL2 + '\\lvl3\\lvl4'), 'second level rows');
      await page.click('#fsDrillBack');
      await at(LVL2);
      t.check(await page.isVisible('#fsDrillBar'), 'bar shown one level down');
      fs.rmSync(host(LVL2 + '\\gone'), { recursive: true });
      await drill(LVL2 + '\\gone');
      await page.waitForFunction(() => document.querySelector('#fsRankList').textContent === '目录已不存在');
      t.eq(await page.textContent('#fsDrillPath'), LVL2, 'drill bar unchanged by the error');
      await page.click('#fsDrillBack');
      t.check(await page.isHidden('#fsDrillBar'), 'bar hidden back at the top');
      t.eq(await page.textContent('#fsRankList'), main, 'main ranking back');
      t.eq(ranks.length, 4, 'no request for the main ranking');
    }],

    ['duplicates: a whole pair goes, a triple keeps two copies, the bin holds them', async (t) => {
      const { page } = t;
      await scan(page);
      const sent = record(page, '/api/filescan/dup-remove');
      const pairBox = await boxes(page, GROUPS.pair[0]);
      const triBoxes = await boxes(page, GROUPS.tri[0]);
      t.eq([pairBox.length, triBoxes.length], [1, 2], 'boxes');
      await uncheck(page, [...await boxes(page, [...GROUPS.refused[0], ...GROUPS.sent[0]]), triBoxes[0]]);
      await page.waitForFunction(() => document.querySelector('#fsDupSum').textContent.startsWith('已选 2 个副本'));
      const [body, ok] = await cleanAndConfirm(page, '清理重复副本', '清理完成');
      t.check(body.startsWith('将把 2 个副本清进回收站，预计释放 3.5 MB。'), 'confirmation: ' + body);
      t.eq(ok, '清进回收站', 'confirm button');
      t.check((await dlgText(page)).startsWith('已清进回收站 2 项，释放 3.5 MB。'), 'result: ' + await dlgText(page));
      t.eq(sent.map((s) => s.body.allowPermanent), [false, false], 'two requests, no permanent deletion');
      const groups = await dupList(page);
      t.eq(groups.length, 3, 'pair gone');
      const tri = groups.find(([, rows]) => rows.some(([p]) => p === triBoxes[0]));
      t.check(tri && tri[0].startsWith('2 份相同') && tri[0].includes('可省 2 MB'), 'triple head: ' + (tri && tri[0]));
      t.eq(tri && tri[1].map(([, m]) => m).sort(), ['off', '保留'], 'boxes unchecked');
      t.eq(await page.textContent('#fsDupSum'), '没有勾选要清的副本', 'summary');
      t.check(!exists(pairBox[0]) && !exists(triBoxes[1]) && exists(triBoxes[0]), 'chosen copies gone from their places');
      const inBin = fs.readdirSync(binOf('C')).filter((n) => n.startsWith('$R') && !n.startsWith('$RAAAAA'));
      t.check(inBin.some((n) => n.endsWith('.bin')) && inBin.some((n) => n.endsWith('.dat')), 'copies in the bin: ' + inBin);
    }],

    ['duplicates: a group a newer scan dropped is one failure line, the next group still goes', async (t) => {
      const { page } = t;
      await scan(page);
      const sent = record(page, '/api/filescan/dup-remove');
      fs.rmSync(host(GROUPS.refused[0][1]));
      const id = (await (await fetch(t.base + '/api/filescan/start', { method: 'POST', body: '{"root":"common"}' })).json()).id;
      let last = {};
      const poll = async () => { last = await (await fetch(t.base + '/api/filescan/progress?id=' + id)).json(); };
      for (let i = 0; i < 100 && !last.done; i++) { await poll(); if (!last.done) await until(() => false, { tries: 1 }); }
      const sentBox = await boxes(page, GROUPS.sent[0]);
      await uncheck(page, await boxes(page, GROUPS.tri[0]));
      await cleanAndConfirm(page, '清理重复副本', '清理完成');
      t.eq(sent.length, 2, 'both groups sent');
      const fails = await page.$$eval('#dlgBody .fs-fail', (l) => l.map((x) => x.textContent));
      t.eq(fails, ['2 份相同那一组 — 没找到这一组重复文件，请重新扫描后再清理'], 'failure line');
      t.check((await dlgText(page)).startsWith('已清进回收站 1 项'), 'result: ' + await dlgText(page));
      t.check(!exists(sentBox[0]), 'other group cleaned');
    }],

    ['duplicates on a drive whose bin is off are deleted only on explicit consent', async (t) => {
      const { page } = t;
      await scan(page, 'd');
      await page.waitForFunction(() => document.querySelector('#fsDupSum').textContent.startsWith('⚠ '));
      t.eq(await page.textContent('#fsDupSum'), '⚠ D: 盘回收站已关，删即永久 · 已选 1 个副本 · 可省 1.2 MB', 'summary');
      const sent = record(page, '/api/filescan/dup-remove');
      const [box] = await boxes(page, GROUPS.onD[0]);
      const [body, ok] = await cleanAndConfirm(page, '永久删除重复副本', '永久删除完成');
      t.check(body.startsWith('⚠ D: 盘的回收站被系统关掉了拉到这里的 1 个副本会被永久删除'), 'confirmation: ' + body);
      t.eq(ok, '永久删除', 'confirm button');
      t.eq(sent.map((s) => s.body.allowPermanent), [true], 'consent sent');
      t.check((await dlgText(page)).startsWith('已永久删除 1 项'), 'result: ' + await dlgText(page));
      t.check(!exists(box) && GROUPS.onD[0].filter(exists).length === 1, 'copy gone, kept one stays');
      t.eq(fs.existsSync(binOf('D')) ? fs.readdirSync(binOf('D')) : [], [], 'nothing in D:\'s bin');
      t.eq(await page.textContent('#fsDupList'), '重复文件都清完了。', 'list');
    }],
  ],
};
