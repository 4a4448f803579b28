'use strict';
// Added to the page when the window test serves it (e2e/window_xvfb.sh): once the page's modules
// have run, walks every tab and tool once, runs the visual suite's checks in each, and posts what it found.
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await sleep(800);
  const { showTool } = await import('/tabs.js');
  const views = [...document.querySelectorAll('.tab[data-tab]')].map((b) => [b.dataset.tab, () => b.click()]);
  for (const c of document.querySelectorAll('.tool-card[data-tool]')) views.push([c.dataset.tool, () => showTool(c.dataset.tool)]);
  const found = [];
  for (const [name, go] of views) {
    try {
      go();
      await sleep(300);
      for (const p of audit(AUDIT_ALLOW)) if (!found.some((f) => f.endsWith(p))) found.push(name + ': ' + p);
    } catch (e) {
      found.push(name + ': ' + e);
    }
  }
  await fetch('/__visual/report', { method: 'POST', body: JSON.stringify(found) });
})();
