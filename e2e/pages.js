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

// Requests to routes under prefix, as {url, body}.
function record(page, prefix) {
  const seen = [];
  page.on('request', (r) => { if (r.url().includes(prefix)) seen.push({ url: r.url(), body: r.postDataJSON() }); });
  return seen;
}

module.exports = { openTool, dlgText, dlgTitle, waitDialog, record };
