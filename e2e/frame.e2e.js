'use strict';
// The front-end frame: shared helpers, dialogs, page loaders, the operation log, minimal mode and the window bar.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { waitDialog } = require('./pages');

const hidden = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).display === 'none');
// The focused element's id, or its text when it has none; '' outside the layer named by within.
const focused = (page, within) => page.evaluate((w) => {
  const a = document.activeElement;
  if (w && !document.querySelector(w).contains(a)) return '';
  return a.id || a.textContent.trim();
}, within);
// A layer takes the focus on the task after the one that opened it: wait for it, up to 20 s, and
// answer what has the focus then, so a wrong control still fails the check.
const focusedOnce = async (page, within, want) => {
  await page.waitForFunction(([w, id]) => {
    const a = document.activeElement;
    return document.querySelector(w).contains(a) && (a.id || a.textContent.trim()) === id;
  }, [within, want], { timeout: 20000 }).catch(() => {});
  return focused(page, within);
};

module.exports = {
  seed(home) {
    const line = { time: '2026-01-02 03:04:05', kind: '<i>清理</i>', text: '<b>x</b>' };
    fs.writeFileSync(path.join(home, 'activity.jsonl'), JSON.stringify(line) + '\n');
    fs.mkdirSync(path.join(home, 'av'));
    fs.writeFileSync(path.join(home, 'av', 'own_hashes.tsv'), ['a', 'b', 'c'].map((n) =>
      ['s', n.repeat(64), 10, 'Own.' + n, '1767225600', 'manual', 'high'].join('\t')).join('\n') + '\n');
  },

  tests: [
    ['fmtSize rounds half up and switches to GB at 1024 MB', async (t) => {
      const cases = [[0, '0 MB'], [null, '0 MB'], [0.04, '0 MB'], [0.05, '0.1 MB'], [3, '3 MB'], [12.34, '12.3 MB'],
        [12.35, '12.4 MB'], [1023.96, '1024 MB'], [1024, '1 GB'], [1536, '1.5 GB'], [1075.2, '1.1 GB']];
      const got = await t.page.evaluate(async (cs) => {
        const { fmtSize } = await import('/common.js');
        return cs.map(([mb]) => fmtSize(mb));
      }, cases);
      cases.forEach(([mb, want], i) => t.eq(got[i], want, `fmtSize(${mb})`));
    }],

    ['fmtSizeKB reads under 1 MB in KB and is fmtSize from 1 MB on', async (t) => {
      const cases = [[0, '0 MB'], [null, '0 MB'], [0.0001, '1 KB'], [0.04, '41 KB'], [0.5, '512 KB'], [0.999, '1023 KB'], [0.9996, '1 MB'],
        [1, '1 MB'], [12.34, '12.3 MB'], [1536, '1.5 GB']];
      const got = await t.page.evaluate(async (cs) => {
        const { fmtSizeKB } = await import('/common.js');
        return cs.map(([mb]) => fmtSizeKB(mb));
      }, cases);
      cases.forEach(([mb, want], i) => t.eq(got[i], want, `fmtSizeKB(${mb})`));
    }],

    ['escapeHtml covers the five characters and empty values', async (t) => {
      const got = await t.page.evaluate(async () => {
        const { escapeHtml } = await import('/common.js');
        return [escapeHtml(`<a href="x">'&'</a>`), escapeHtml(null), escapeHtml(undefined), escapeHtml(0)];
      });
      t.eq(got, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', '', '0'], 'escapeHtml');
    }],

    ['dialog after dialogConfirm drops the cancel button and the old OK handler', async (t) => {
      const { page } = t;
      await page.evaluate(async () => {
        const { dialogConfirm } = await import('/dialog.js');
        window.fired = 0;
        dialogConfirm('删除', '<p>确定？</p>', '删除', () => { window.fired++; });
      });
      t.eq(await page.textContent('#dlgOk'), '删除', 'confirm OK text');
      t.check(await page.$('#dlgCancel'), 'confirm has a cancel button');
      await page.evaluate(async () => (await import('/dialog.js')).dialog('完成', '<p>好了</p>'));
      t.check(!(await page.$('#dlgCancel')), 'plain dialog has no cancel button');
      t.eq(await page.textContent('#dlgOk'), '知道了', 'plain dialog OK text');
      t.eq(await page.textContent('#dlgTitle'), '完成', 'title');
      await page.click('#dlgOk');
      t.check(await hidden(page, '#dlgMask'), 'OK hides the dialog');
      t.eq(await page.evaluate(() => window.fired), 0, 'earlier confirm handler runs');

      // The confirm's own OK hides first, then runs its handler once; cancel, × and the mask only hide.
      await page.evaluate(async () => (await import('/dialog.js')).dialogConfirm('删除', '', '', () => { window.fired++; }));
      t.eq(await page.textContent('#dlgOk'), '确定', 'default OK text');
      await page.click('#dlgOk');
      t.eq(await page.evaluate(() => window.fired), 1, 'confirm OK runs its handler once');
      for (const how of ['#dlgCancel', '#dlgX', 'mask']) {
        await page.evaluate(async () => (await import('/dialog.js')).dialogConfirm('删除', '', '', () => { window.fired++; }));
        if (how === 'mask') await page.mouse.click(5, 790); else await page.click(how);
        t.check(await hidden(page, '#dlgMask'), `${how} hides`);
      }
      t.eq(await page.evaluate(() => window.fired), 1, 'cancel paths run no handler');
    }],

    ['the keyboard in a confirm, a list and a form; Esc closes the topmost layer only, then goes home', async (t) => {
      const { page } = t;
      const sent = [];
      page.on('request', (r) => { if (/\/api\/(av\/behavior\/clear|auth\/login)$/.test(r.url())) sent.push(new URL(r.url()).pathname); });
      await page.route('**/api/auth/login', (r) => r.fulfill({ json: { error: '账号或密码错误' } }));
      const tabs = async (n, back) => {
        const seen = [];
        for (let i = 0; i < n; i++) { await page.keyboard.press(back ? 'Shift+Tab' : 'Tab'); seen.push(await focused(page, '#dlgMask')); }
        return seen;
      };
      await page.click('.tab[data-tab="av"]');

      // confirm: the focus on its primary button, Tab and Shift+Tab wrap inside, Esc and Enter
      await page.click('#dockBx');
      await page.focus('#btnBxClear');
      await page.keyboard.press('Enter');
      await waitDialog(page, '清空行为记录？');
      t.eq(await focusedOnce(page, '#dlgMask', 'dlgOk'), 'dlgOk', 'confirm: the focus on its primary button');
      t.eq(await tabs(4), ['dlgX', 'dlgCancel', 'dlgOk', 'dlgX'], 'confirm: Tab wraps inside');
      t.eq(await tabs(1, true), ['dlgOk'], 'confirm: Shift+Tab wraps back');
      await page.keyboard.press('Escape');
      t.check(await hidden(page, '#dlgMask'), 'confirm: Esc closes it');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'av', 'confirm: Esc leaves the page as it is');
      t.eq(await focused(page), 'btnBxClear', 'confirm: the focus back on its opener');
      await page.keyboard.press('Enter');
      await waitDialog(page, '清空行为记录？');
      // The request's event may reach this side after the page has hidden the dialog.
      const cleared = page.waitForRequest('**/api/av/behavior/clear', { timeout: 20000 }).catch(() => null);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#dlgMask').classList.contains('hidden'));
      await cleared;
      t.eq(sent, ['/api/av/behavior/clear'], 'confirm: Enter presses 清空, Esc pressed nothing');

      // list: the focus on the first control of its body, Tab walks every row and wraps
      await page.click('#dockEngine');
      await page.focus('#btnGdOwn');
      await page.keyboard.press('Enter');
      await waitDialog(page, '自有病毒库');
      t.eq(await focusedOnce(page, '#dlgMask', 'btnOwnRegression'), 'btnOwnRegression', 'list: the focus on its first control');
      t.eq(await tabs(7), ['btnOwnFill', '移除', '移除', '移除', 'dlgOk', 'dlgX', 'btnOwnRegression'], 'list: Tab walks the rows');
      await page.keyboard.press('Escape');
      t.check(await hidden(page, '#dlgMask'), 'list: Esc closes it');
      t.eq(await focused(page), 'btnGdOwn', 'list: the focus back on its opener');

      // form: the focus in its first field, Enter in a field presses 登录; a layer over it closes first
      await page.focus('#btnLogin');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#loginMask:not(.hidden)');
      t.eq(await focusedOnce(page, '#loginMask', 'loginAccount'), 'loginAccount', 'form: the focus in its first field');
      await page.keyboard.type('lin');
      await page.keyboard.press('Tab');
      t.eq(await focused(page, '#loginMask'), 'loginPassword', 'form: Tab to the next field');
      await page.keyboard.type('pw');
      const loggedIn = page.waitForRequest('**/api/auth/login', { timeout: 20000 }).catch(() => null);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#loginErr').textContent === '账号或密码错误');
      await loggedIn;
      t.eq(sent.slice(1), ['/api/auth/login'], 'form: Enter presses 登录');
      const inLogin = [];
      for (let i = 0; i < 12; i++) { await page.keyboard.press('Tab'); inLogin.push(await focused(page, '#loginMask')); }
      t.check(!inLogin.includes(''), 'form: Tab stays inside: ' + JSON.stringify(inLogin));
      await page.focus('#loginPassword');
      await page.evaluate(async () => (await import('/dialog.js')).dialog('提示', '<p>上面一层</p>'));
      t.eq(await focusedOnce(page, '#dlgMask', 'dlgOk'), 'dlgOk', 'the layer on top has the focus');
      t.check(await page.evaluate(() => Number(document.querySelector('#dlgMask').style.zIndex) >
        Number(document.querySelector('#loginMask').style.zIndex)), 'and is drawn on top');
      await page.keyboard.press('Escape');
      t.check(await hidden(page, '#dlgMask') && !(await hidden(page, '#loginMask')), 'Esc closes the top layer only');
      t.eq(await focused(page, '#loginMask'), 'loginPassword', 'the focus back in the layer under it');
      await page.keyboard.press('Escape');
      t.check(await hidden(page, '#loginMask'), 'the second Esc closes the form');
      t.eq(await focused(page), 'btnLogin', 'form: the focus back on its opener');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'av', 'no Esc so far reached the page');
      await page.keyboard.press('Escape');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'home', 'with no layer open Esc goes home');
    }],

    ['operation log shows server text literally', async (t) => {
      const { page } = t;
      await page.click('.tab[data-tab="tools"]');
      await page.click('.tool-card[data-tool="logs"]');
      await page.waitForSelector('#logList .log-row');
      t.eq(await page.textContent('#logList .log-text'), '<b>x</b>', 'text');
      t.eq(await page.textContent('#logList .log-kind'), '<i>清理</i>', 'kind');
      t.eq(await page.$$eval('#logList b b, #logList i, #logList .log-text *', (els) => els.length), 0, 'elements made from the entry');
      const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#logsExport')]);
      t.check(/^Veltrane-操作日志-\d{4}-\d{2}-\d{2}\.txt$/.test(dl.suggestedFilename()), 'export name ' + dl.suggestedFilename());
      t.eq(fs.readFileSync(await dl.path(), 'utf8'), '2026-01-02 03:04:05\t<i>清理</i>\t<b>x</b>', 'export body');
    }],

    ['tabs, tools and Escape; a tool without its page shows the empty state', async (t) => {
      const { page } = t;
      await page.click('.tab[data-tab="tools"]');
      t.eq(await page.$$eval('#toolGrid .tool-card', (els) => els.length), 21, 'tool cards');
      // Any tool whose page is not written yet: its host is the frame's own. Once every tool has its
      // page, the operation log (the frame's own page) stands in for the navigation checks.
      const bare = await page.$$eval('section.tool-sub[data-empty="1"]', (els) => els.map((el) => el.id.slice('page-'.length)));
      const key = bare[0] || 'logs';
      await page.click(`.tool-card[data-tool="${key}"]`);
      if (bare.length) t.check(await page.isVisible(`#page-${key} .empty-state`), 'empty state on a tool host');
      t.check(await page.isVisible(`#page-${key}`), 'the tool page is shown');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'tools', 'tools tab stays active');
      await page.click(`#page-${key} [data-back]`);
      t.check(await page.isVisible('#page-tools'), 'back shows the hub');
      await page.keyboard.press('Escape');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'home', 'Escape goes home');
      t.eq(await page.$$eval('section.page.active', (els) => els.map((e) => e.id)), ['page-home'], 'active pages');
    }],

    ['a page loader that fails says so on its page and in the log; a later success takes its notice away', async (t) => {
      const { page } = t;
      const logged = [];
      page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
      await page.evaluate(async () => {
        const { registerPage } = await import('/tabs.js');
        let runs = 0;
        registerPage('logs', async () => { if (runs++ === 0) throw new Error('第一次没读到'); });
        registerPage('logs', () => { throw new Error('每次都出错'); });
      });
      const open = async () => {
        await page.click('.tab[data-tab="tools"]');
        await page.click('.tool-card[data-tool="logs"]');
        await page.waitForSelector('#logList .log-row');
      };
      const notices = () => page.$$eval('#page-logs .page-load-err', (els) => els.map((e) => e.textContent).sort());
      await open();
      await page.waitForFunction(() => document.querySelectorAll('#page-logs .page-load-err').length === 2);
      t.eq(await notices(), ['这部分没能加载：每次都出错。稍后再打开这一页试试。', '这部分没能加载：第一次没读到。稍后再打开这一页试试。'].sort(),
        'notices after the first open');
      t.check(await page.isVisible('#page-logs .page-load-err'), 'the notice is shown');
      t.eq(await page.$$eval('#page-logs .empty-state', (els) => els.length), 0, 'no empty state for a page with loaders');
      for (const text of ['第一次没读到', '每次都出错']) t.check(logged.some((l) => l.includes(text)), 'logged: ' + text);
      await page.click('#page-logs [data-back]');
      await open();
      await page.waitForFunction(() => document.querySelectorAll('#page-logs .page-load-err').length === 1);
      t.eq(await notices(), ['这部分没能加载：每次都出错。稍后再打开这一页试试。'], 'notices after the second open');
    }],

    ['settings page is built from the drawer panes in order', async (t) => {
      const { page } = t;
      await page.click('#btnGear');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'settings', 'gear shows settings');
      t.eq(await page.$$eval('.rail-item b', (els) => els.map((e) => e.textContent)),
        ['外观与皮肤', '常驻与巡检', '云端情报', '关于与更新', '安全名单', '高级设置'], 'rail');
      t.check(await hidden(page, '#settingsDrawer'), 'drawer stays hidden');
      await page.click('#btnQuit');
      t.eq(await page.textContent('#dlgOk'), '确认退出', 'quit OK text');
      await page.click('#dlgCancel');
    }],

    ['minimal mode from local storage hides the store', async (t) => {
      const { page } = t;
      await page.evaluate(() => localStorage.setItem('qv.compactMode', '1'));
      await page.reload();
      t.check(await page.evaluate(() => document.body.classList.contains('compact-mode')), 'body class');
      for (const sel of ['.tab[data-tab="apps"]', '.dock-tools']) {
        t.check(await hidden(page, sel), `${sel} hidden`);
      }
      t.check(!(await hidden(page, '.tab[data-tab="tools"]')), 'other tabs stay');
      t.eq(await page.getAttribute('#btnCompact', 'aria-pressed'), 'true', 'aria-pressed');
      t.eq(await page.getAttribute('#btnCompact', 'title'), '退出极简模式', 'title');
      await page.click('#btnCompact');
      t.eq(await page.evaluate(() => localStorage.getItem('qv.compactMode')), '0', 'stored off');
      t.check(!(await hidden(page, '.tab[data-tab="apps"]')), 'store tab back');
    }],

    ['turning minimal mode on while on the store goes home', async (t) => {
      const { page } = t;
      await page.click('.tab[data-tab="apps"]');
      t.check(await page.isVisible('#page-software'), 'store page shown');
      await page.click('#btnCompact');
      t.eq(await page.getAttribute('.tab.active', 'data-tab'), 'home', 'active tab');
      t.check(await page.isVisible('#page-home') && !(await page.isVisible('#page-software')), 'home page shown');
      t.eq(await page.evaluate(() => localStorage.getItem('qv.compactMode')), '1', 'stored on');
    }],

    ['drag zone at load and after resize; only the title starts a drag', async (t) => {
      const { page } = t;
      const drags = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/win/drag')) drags.push(r.method());
      });
      const atLoad = page.waitForRequest((r) => r.url().endsWith('/api/win/zone'));
      await page.reload();
      const z0 = (await atLoad).postDataJSON();
      const left = await page.$eval('#winActions', (e) => Math.round(e.getBoundingClientRect().left));
      t.eq(z0, { barH: 48, noDragLeft: left }, 'zone at load');
      const resized = page.waitForRequest((r) => r.url().endsWith('/api/win/zone'));
      await page.setViewportSize({ width: 1300, height: 800 });
      const z = (await resized).postDataJSON();
      t.eq(z, { barH: 48, noDragLeft: left + 180 }, 'zone after resize');

      for (const sel of ['#localPill', '#clock', '#btnMin']) {
        const b = await page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
        await page.mouse.move(b[0], b[1]); await page.mouse.down(); await page.mouse.up();
      }
      const drag = page.waitForRequest((r) => r.url().endsWith('/api/win/drag'));
      const title = await page.$eval('#appTitle', (e) => { const r = e.getBoundingClientRect(); return [r.x + 4, r.y + r.height / 2]; });
      await page.mouse.move(title[0], title[1]); await page.mouse.down(); await page.mouse.up();
      await drag;
      t.eq(drags, ['POST'], 'drags (pill, clock and window button start none)');
    }],

    ['every reply says nosniff; the page keeps to its policy, which stops an inline script', async (t) => {
      const { page, context, base } = t;
      const policy = "default-src 'self'; script-src 'self'; style-src-attr 'unsafe-inline'; frame-ancestors 'none'";
      // Replies of each kind: files, JSON, a method refusal, an unknown path and a refused request.
      const ask = (p, headers = {}) => new Promise((resolve, reject) => {
        http.get(base + p, { headers }, (res) => { res.resume(); res.on('end', () => resolve(res)); }).on('error', reject);
      });
      const cases = [['/', {}, 200], ['/app.js', {}, 200], ['/style.css', {}, 200], ['/api/win/state', {}, 200],
        ['/api/quit', {}, 405], ['/no/such/page', {}, 404], ['/api/win/state', { Origin: 'http://evil.example' }, 403]];
      for (const [p, headers, status] of cases) {
        const res = await ask(p, headers);
        const what = `${p} ${JSON.stringify(Object.keys(headers))}`;
        t.eq(res.statusCode, status, `${what} status`);
        t.eq(res.headers['x-content-type-options'], 'nosniff', `${what} X-Content-Type-Options`);
        t.eq(res.headers['content-security-policy'], policy, `${what} Content-Security-Policy`);
      }
      // The browser enforces it: nothing the pages do is refused, an inline script is.
      await context.addInitScript(() => {
        window.cspRefused = [];
        document.addEventListener('securitypolicyviolation', (e) => window.cspRefused.push(`${e.violatedDirective} ${e.blockedURI}`));
      });
      await page.reload();
      for (const tab of await page.$$eval('.tab[data-tab]', (els) => els.filter((e) => e.offsetParent).map((e) => e.dataset.tab))) {
        await page.click(`.tab[data-tab="${tab}"]`);
        await page.waitForSelector('.tab.active[data-tab="' + tab + '"]');
      }
      t.eq(await page.evaluate(() => window.cspRefused), [], 'refused while using the pages');
      const ran = await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true';
        document.body.append(s);
        return window.inlineRan === true;
      });
      t.check(!ran, 'an inline script ran');
      await page.waitForFunction(() => window.cspRefused.some((v) => v.startsWith('script-src')));
    }],

    ['home frame screenshot at 1120 x 800', async (t) => {
      await t.page.waitForTimeout(300);  // let the page's fade-in finish before the shot
      await t.page.screenshot({ path: path.join(t.outDir, 'home-1120x800.png') });
    }],
  ],
};
