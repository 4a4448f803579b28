'use strict';
// The harness lends each test a page in a context that earlier tests used: nothing one test leaves
// behind may reach the next.

module.exports = {
  tests: [
    ['a test leaves local storage, a cookie, a route and a second page behind', async (t) => {
      const { page } = t;
      await page.evaluate(() => {
        localStorage.setItem('left', '1');
        sessionStorage.setItem('left', '1');
        document.cookie = 'left=1; max-age=3600';
      });
      await page.route('**/api/skin', (r) => r.fulfill({ status: 500, body: 'left' }));
      await page.evaluate(() => window.open('/style.css'));
      await page.waitForFunction(() => localStorage.getItem('left') === '1');
    }],

    ['the next test finds none of it', async (t) => {
      const { page } = t;
      t.eq(await page.evaluate(() => [localStorage.getItem('left'), sessionStorage.getItem('left'), document.cookie]),
        [null, null, ''], 'storage and cookies');
      t.eq(await page.evaluate(async () => (await fetch('/api/skin')).status), 200, 'the last test\'s route');
      // The page kept open by the harness and this one.
      t.eq(t.context.pages().length, 2, 'open pages');
    }],

    ['a test installs a clock in the past', async (t) => {
      await t.page.clock.install({ time: new Date('2001-02-03T04:05:06Z') });
      await t.page.reload();
      t.eq(await t.page.evaluate(() => new Date().getFullYear()), 2001, 'installed clock');
    }],

    ['the next test runs on the real time', async (t) => {
      const year = await t.page.evaluate(() => new Date().getFullYear());
      t.check(year > 2001, `the last test's clock still runs: ${year}`);
    }],
  ],
};
