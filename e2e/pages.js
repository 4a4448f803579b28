'use strict';
// Helpers the toolbox page suites share: opening a tool, waiting for a dialog, watching requests.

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

// Requests to routes under prefix, as {url, body}.
function record(page, prefix) {
  const seen = [];
  page.on('request', (r) => { if (r.url().includes(prefix)) seen.push({ url: r.url(), body: r.postDataJSON() }); });
  return seen;
}

// The Windows environment block of a fake machine's user u with the profile U.
function userEnv(U) {
  return {
    USERPROFILE: U, APPDATA: U + '\\AppData\\Roaming', LOCALAPPDATA: U + '\\AppData\\Local', TEMP: U + '\\AppData\\Local\\Temp',
    TMP: U + '\\AppData\\Local\\Temp', VELTRANE_HOME: U + '\\AppData\\Local\\Veltrane', USERNAME: 'u', SystemDrive: 'C:',
    SystemRoot: 'C:\\Windows', windir: 'C:\\Windows', ProgramData: 'C:\\ProgramData', ProgramFiles: 'C:\\Program Files',
  };
}

module.exports = { userEnv, openTool, dlgText, dlgTitle, waitDialog, record, pauseClock };
