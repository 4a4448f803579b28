'use strict';
// Start-up: the frame's pieces are built in order, the first reads sent, the timers started. Every
// other script is loaded by then; pages have registered their loaders.

function refreshAll() {
  runLogged(loadOverview);
  runLogged(loadClean);
  if (activeTab() === 'patch') runLogged(loadPatch);
}

function startTimers() {
  setInterval(tickClock, 1000);
  setTimeout(() => runLogged(checkUpgrades, true), 15000);
  setInterval(() => runLogged(checkUpgrades, true), 6 * 3600 * 1000);
  setInterval(() => { const t = activeTab(); if (t === 'home' || t === 'boost') runLogged(loadOverview); }, 5000);
  setInterval(() => { if (activeTab() === 'boost') runLogged(loadMemoryNumbers); }, 3000);
  setInterval(() => { if (authUser()) runLogged(loadAuth); }, 5 * 60 * 1000);
}

function init() {
  setupDialog();
  buildToolbox();
  setupNavigation({ toggleSearch, closeSearch });
  setupCompact();
  buildSettings();
  $('#logsRefresh').addEventListener('click', loadLogs);
  $('#logsExport').addEventListener('click', exportLogs);
  tickClock();
  setupWinBar();
  buildAccount({ openSettings });
  // The home score reads first: the browser holds six requests per origin and queues the rest.
  runLogged(loadHome);
  reportZone();
  readWinState();
  refreshAll();
  runLogged(loadAuth);
  startTimers();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();

loadSkin();
