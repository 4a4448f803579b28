'use strict';
// Helpers the page suites share: a fake JSON reply, the hostile name outside text is tested with,
// waiting for a condition, opening a tool, waiting for a dialog, watching requests.

// A route's fulfilment with body as JSON.
const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

// A name that would run script if the page ever took it as markup.
const HOSTILE = '<img src=x onerror=alert(1)>';

const pause = () => new Promise((r) => setTimeout(r, 50));

// Waits until cond() (it may be async) holds, looking at most tries times with step() between looks
// (a 50 ms pause unless given). Gives up with the error "never reached: <what>" when what is given
// (a function of it gives the whole message), else by returning false for the caller's own check.
async function until(cond, { tries = 100, step = pause, what } = {}) {
  for (let i = 0; i < tries; i++) {
    if (await cond()) return true;
    await step();
  }
  if (what === undefined) return false;
  throw new Error(typeof what === 'function' ? await what() : 'never reached: ' + what);
}

async function openTool(page, key) {
  await page.click('.tab[data-tab="tools"]');
  await page.click(`.tool-card[data-tool="${key}"]`);
}

const dlgText = (page) => page.textContent('#dlgBody');
const dlgTitle = (page) => page.textContent('#dlgTitle');
async function waitDialog(page, title) {
  await page.waitForFunction((want) => !document.querySelector('#dlgMask').classList.contains('hidden') &&
    document.querySelector('#dlgTitle').textContent === want, title);
}

// Stops the page's installed clock: from here on only runFor moves its time. An installed clock also
// moves with real time, so on a busy machine an interval fires again between a runFor and the check.
async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

// One tick of ms on the paused page clock; when it sends a read of route, waits for the page to have
// handled the answer. The answer's body may come in after its headers, and a check made before the
// page has it would tick again, running the page's timers on past what the test counts.
async function clockPoll(page, route, ms) {
  const answered = page.waitForResponse((r) => r.url().includes(route), { timeout: 3000 }).catch(() => null);
  await page.clock.runFor(ms);
  const reply = await answered;
  if (reply) await reply.finished();
  await page.evaluate(() => new Promise((r) => { queueMicrotask(r); }));
}

// Requests to routes under prefix, as {url, body}.
function record(page, prefix) {
  const seen = [];
  page.on('request', (r) => { if (r.url().includes(prefix)) seen.push({ url: r.url(), body: r.postDataJSON() }); });
  return seen;
}

// Watches the page's own reads of route (a path, without the query): from here on window.reads holds
// one {sent, answered} per request, times on the page's clock, answered once the caller has its JSON.
function watchReads(page, route) {
  return page.evaluate((want) => {
    const fetch0 = window.fetch;
    window.reads = [];
    window.fetch = async (u, ...rest) => {
      if (new URL(u, location.href).pathname !== want) return fetch0(u, ...rest);
      const read = { sent: Date.now(), answered: 0 };
      window.reads.push(read);
      const done = () => { read.answered = Date.now(); };
      let r;
      try { r = await fetch0(u, ...rest); } catch (e) { done(); throw e; }
      const json = r.json.bind(r);
      r.json = () => json().finally(done);
      return r;
    };
  }, route);
}

// The Windows environment block of a fake machine's user u with the profile U.
function userEnv(U) {
  return {
    USERPROFILE: U, APPDATA: U + '\\AppData\\Roaming', LOCALAPPDATA: U + '\\AppData\\Local', TEMP: U + '\\AppData\\Local\\Temp',
    TMP: U + '\\AppData\\Local\\Temp', VELTRANE_HOME: U + '\\AppData\\Local\\Veltrane', USERNAME: 'u', SystemDrive: 'C:',
    SystemRoot: 'C:\\Windows', windir: 'C:\\Windows', ProgramData: 'C:\\ProgramData', ProgramFiles: 'C:\\Program Files',
  };
}

module.exports = { json, HOSTILE, until, clockPoll, userEnv, openTool, dlgText, dlgTitle, waitDialog, record, pauseClock, watchReads };
