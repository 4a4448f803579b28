'use strict';
// Lists of thousands of rows over stubbed routes: only the rows near the viewport are in the page,
// yet the search finds a program far down, the last row can be reached and acted on, a removal
// touches only its own row, and a streamed clean scan of thousands of candidates ends in its review.
const { dlgText, waitDialog, json } = require('./pages');

const PROGRAMS = Array.from({ length: 1000 }, (_, i) => ({
  id: 'HKLM64|App' + i, name: i === 987 ? 'Zebra Far Down Tool' : 'Program ' + i, publisher: i === 993 ? 'Quokka Soft' : 'Contoso',
  version: '1.' + i, sizeMB: 1000 - i, scope: i % 5 === 0 ? 'HKCU' : 'HKLM64', installDate: '2024-01-01',
}));
const THREATS = Array.from({ length: 10000 }, (_, i) => ({
  name: 'Threat.' + i, level: i % 3 ? 'suspicious' : 'malware', score: 50, path: 'C:\\d\\file' + i + '.exe',
  reason: i % 2 ? '可疑' : '', sha256: '', size: 0,
}));
const CANDIDATES = Array.from({ length: 3000 }, (_, i) => ({ id: 'c' + i, key: 'k' + i, name: '缓存 ' + i, label: '缓存 ' + i,
  sizeMB: 1, kind: 'dir', verdict: ['safe', 'caution', 'keep'][i % 3], reason: '理由 ' + i }));

const GROUPS = Array.from({ length: 300 }, (_, i) => ({ hash: 'h' + i, count: 2, sizeMB: 2, wasteMB: 2,
  files: ['C:\\k\\' + i + '.bin', 'C:\\copy\\' + i + '.bin'], keep: 'C:\\k\\' + i + '.bin', modTimes: ['t', 't'] }));

const rowCount = (page, sel) => page.$$eval(sel, (r) => r.length);

// The left edges of the table's header cells and of each drawn row's cells, rounded.
const columnEdges = (page, table) => page.$eval(table, (t) => {
  const left = (cells) => [...cells].map((c) => Math.round(c.getBoundingClientRect().left));
  return { head: left(t.tHead.rows[0].cells), rows: [...t.tBodies[0].rows].filter((r) => r.dataset.id).map((r) => left(r.cells)) };
});

// Scrolls the page (or the box that holds sel) to its end until the last rows are drawn.
async function toEnd(page, box) {
  for (let i = 0; i < 20; i++) {
    await page.evaluate((b) => { const e = b ? document.querySelector(b) : document.scrollingElement; e.scrollTop = e.scrollHeight; }, box);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
}

async function installed(page) {
  await page.route('**/api/software', (r) => r.fulfill(json(PROGRAMS)));
  await page.route('**/api/store/upgrades', (r) => r.fulfill(json({ items: [] })));
  await page.click('.tab[data-tab="apps"]');
  await page.click('#appsSeg [data-view="installed"]');
  await page.waitForFunction(() => document.querySelector('#swSummary').textContent.startsWith('共 1000 个软件'));
}

async function findings(page) {
  let polls = 0;
  await page.route('**/api/av/scan', (r) => r.fulfill(json({ id: 't1' })));
  // As the server answers: the findings from "from" on, at most "limit", and how many in all.
  await page.route('**/api/av/progress**', (r) => {
    const q = new URL(r.request().url()).searchParams;
    const all = ++polls < 2 ? THREATS.slice(0, 300) : THREATS;
    const from = Number(q.get('from')) || 0;
    const threats = all.slice(from, q.has('limit') ? from + Number(q.get('limit')) : all.length);
    r.fulfill(json({ id: 't1', done: polls >= 2, stage: polls < 2 ? '快速扫描' : '完成', scanned: polls < 2 ? 1 : 20000,
      threats, threatCount: all.length }));
  });
  await page.click('.tab[data-tab="av"]');
  await page.click('#btnGdScan');
  await page.waitForFunction(() => document.querySelector('#gdResult').textContent.includes('命中 10000 个'));
}

const sse = (events) => events.map((e) => 'data: ' + JSON.stringify(e) + '\n\n').join('');

module.exports = {
  tests: [
    ['1,000 programs: a few rows in the page, the search finds one far down, the last row uninstalls', async (t) => {
      const { page } = t;
      await installed(page);
      const drawn = await rowCount(page, '#swTable tr[data-id]');
      t.check(drawn > 0 && drawn < 200, 'only the rows near the viewport are drawn: ' + drawn);
      await page.fill('#swSearch', 'zebra');
      await page.waitForFunction(() => document.querySelector('#swSummary').textContent.startsWith('匹配 1 个'));
      t.eq(await page.$$eval('#swTable tr[data-id]', (r) => r.map((x) => x.dataset.id)), ['HKLM64|App987'], 'the far-down row');
      await page.fill('#swSearch', 'quokka');
      await page.waitForFunction(() => document.querySelector('#swTable tr[data-id]').dataset.id !== 'HKLM64|App987');
      t.eq(await page.textContent('#swTable .sw-name'), 'Program 993', 'found by its publisher');
      await page.fill('#swSearch', '');
      await page.waitForFunction(() => document.querySelector('#swSummary').textContent.startsWith('共 1000 个软件'));
      await page.click('#swFilters [data-filter="user"]');
      t.check((await page.textContent('#swSummary')).startsWith('当前用户 200 个'), 'the chip counts the kept data');
      const chipDrawn = await rowCount(page, '#swTable tr[data-id]');
      t.check(chipDrawn > 0 && chipDrawn < 100, 'a chip\'s 200 rows are a window too: ' + chipDrawn);
      await toEnd(page);
      t.eq(await page.textContent('#swTable tr[data-id="HKLM64|App995"] .sw-name').catch(() => ''), 'Program 995', 'its last row at the end');
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('#swFilters [data-filter="all"]');
      const top = await columnEdges(page, '#swTable');
      await toEnd(page);
      const end = await columnEdges(page, '#swTable');
      t.eq(end.head, top.head, 'the header cells stay where they were');
      t.check([...top.rows, ...end.rows].every((r) => JSON.stringify(r) === JSON.stringify(top.head)),
        'every row\'s cells sit under the header cells, at the top and at the end');
      const last = page.locator('#swTable tr[data-id="HKLM64|App999"]');
      t.eq(await last.locator('.sw-name').textContent(), 'Program 999', 'the last row is drawn at the end');
      t.check(await rowCount(page, '#swTable tr[data-id]') < 200, 'still a window at the end');
      await last.locator('[data-un]').click();
      await waitDialog(page, '卸载 Program 999');
      t.check((await dlgText(page)).includes('版本 1.999'), 'the last program in the dialog');
    }],

    ['10,000 findings: a window of rows; 忽略 on the first and on the last row drops only that row', async (t) => {
      const { page } = t;
      await findings(page);
      const names = () => page.$$eval('#gdThreats .av-row b', (b) => b.map((x) => x.textContent));
      const first = await names();
      t.check(first.length > 0 && first.length < 300, 'only the rows near the viewport are drawn: ' + first.length);
      t.eq(first[0], 'Threat.0', 'first row');
      await page.locator('#gdThreats .av-row', { hasText: 'Threat.0' }).locator('button', { hasText: '忽略' }).click();
      t.eq((await names())[0], 'Threat.1', 'the next row moves up');
      t.eq(await page.evaluate(async () => (await import('/av.js')).findingCount()), 9999, 'one finding less');
      await toEnd(page);
      const lastRow = page.locator('#gdThreats .av-row', { hasText: 'Threat.9999' });
      t.eq(await lastRow.count(), 1, 'the last finding is drawn at the end');
      await lastRow.locator('button', { hasText: '忽略' }).click();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const end = await names();
      t.eq(end[end.length - 1], 'Threat.9998', 'the one before it is last now');
      t.eq(await page.evaluate(async () => (await import('/av.js')).findingCount()), 9998, 'two findings less');
      await page.locator('#gdThreats .av-row', { hasText: 'Threat.9998' }).locator('button', { hasText: '隔离' }).click();
      await waitDialog(page, '隔离这个文件？');
      t.check((await dlgText(page)).includes('C:\\d\\file9998.exe'), 'the row acts on its own finding');
    }],

    ['3,000 streamed clean candidates end in the review; the last node is reachable and counts when ticked', async (t) => {
      const { page } = t;
      const events = [{ type: 'mode', mode: 'local' }, { type: 'phase', stage: 'enum', message: '枚举' },
        ...CANDIDATES.map((c) => ({ type: 'enum', id: c.id, name: c.name, sizeMB: c.sizeMB })),
        { type: 'phase', stage: 'ai', message: '研判' },
        ...CANDIDATES.map((c) => ({ type: 'ai', id: c.id, verdict: c.verdict, reason: c.reason })),
        { type: 'done', mode: 'local', entries: CANDIDATES }];
      await page.route('**/api/clean/scan/stream', (r) => r.fulfill({ status: 200, contentType: 'text/event-stream', body: sse(events) }));
      await page.click('.tab[data-tab="clean"]');
      await page.click('#caStart');
      await page.waitForSelector('#caFoot:not(.hidden)', { timeout: 60000 });
      t.eq(await page.textContent('#caStatusCount'), '共 3000 项', 'every candidate counted');
      t.eq(await page.textContent('#caFootSum'), '已选 1000 项 · 共 1000 MB', 'the safe ones are preselected');
      const drawn = await rowCount(page, '#caTimeline .ca-node');
      t.check(drawn > 0 && drawn < 300, 'only the nodes near the view are drawn: ' + drawn);
      await toEnd(page, '#caTimeline');
      const last = page.locator('#caTimeline .ca-node', { hasText: '缓存 2999' });
      t.eq(await last.locator('.ca-tag').textContent(), '建议保留', 'the last verdict');
      t.check(await last.locator('.ca-check').isDisabled(), 'a keep node cannot be ticked');
      t.eq(await last.locator('.ca-reason').textContent(), '理由 2999', 'the last reason');
      const caution = page.locator('#caTimeline .ca-node', { hasText: '缓存 2998' }).locator('.ca-check');
      t.check(!(await caution.isChecked()) && !(await caution.isDisabled()), 'a caution node is unticked and free');
      await caution.check();
      t.eq(await page.textContent('#caFootSum'), '已选 1001 项 · 共 1001 MB', 'the tick counts');
      await page.evaluate(() => { document.querySelector('#caTimeline').scrollTop = 0; });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await toEnd(page, '#caTimeline');
      t.check(await caution.isChecked(), 'a node drawn again keeps its tick');
    }],

    ['300 duplicate groups: a window of groups; an untick far up survives scrolling and the clean sends only the ticked', async (t) => {
      const { page } = t;
      const rec = { id: 'f1', done: true, stage: '已完成', scanned: 600, totalMB: 1200, rank: [], big: [], dups: GROUPS, dupWasteMB: 600 };
      await page.route('**/api/filescan/roots', (r) => r.fulfill(json([{ key: 'common', label: '常用目录' }])));
      await page.route('**/api/filescan/start', (r) => r.fulfill(json({ id: 'f1' })));
      await page.route('**/api/filescan/progress**', (r) => r.fulfill(json(rec)));
      await page.route('**/api/filescan/recycle-status', (r) => r.fulfill(json([])));
      const sent = [];
      await page.route('**/api/filescan/dup-remove', (r) => {
        sent.push(r.request().postDataJSON());
        r.fulfill(json({ removed: [], failed: [], freedMB: 0 }));
      });
      await page.click('.tab[data-tab="tools"]');
      await page.click('.tool-card[data-tool="filescan"]');
      await page.waitForSelector('#fsRoot option', { state: 'attached' });
      await page.click('#btnFsScan');
      await page.waitForFunction(() => document.querySelector('#fsDupSum').textContent.includes('已选 300 个副本'));
      await waitDialog(page, '扫描完成');
      await page.click('#dlgOk');
      const drawn = await rowCount(page, '#fsDupList .fs-group');
      t.check(drawn > 0 && drawn < 200, 'only the groups near the viewport are drawn: ' + drawn);
      await page.setChecked('#fsDupList input[data-path="C:\\\\copy\\\\0.bin"]', false);
      t.check((await page.textContent('#fsDupSum')).includes('已选 299 个副本'), 'the untick counts');
      await toEnd(page);
      t.eq(await rowCount(page, '#fsDupList input[data-path="C:\\\\copy\\\\0.bin"]'), 0, 'the first group left the page');
      await page.setChecked('#fsDupList input[data-path="C:\\\\copy\\\\299.bin"]', false);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.waitForSelector('#fsDupList input[data-path="C:\\\\copy\\\\0.bin"]');
      t.check(!(await page.isChecked('#fsDupList input[data-path="C:\\\\copy\\\\0.bin"]')), 'drawn again, still unticked');
      await page.click('#btnFsDupClean');
      await page.click('#dlgOk');
      await waitDialog(page, '清理完成');
      const paths = sent.flatMap((b) => b.paths);
      t.eq(paths.length, 298, 'one request per ticked group');
      t.check(!paths.includes('C:\\copy\\0.bin') && !paths.includes('C:\\copy\\299.bin') && paths.includes('C:\\copy\\1.bin'),
        'the unticked copies stay');
    }],
  ],
};
