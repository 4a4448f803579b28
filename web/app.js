// Start-up: the frame's pieces are built in order, the first reads sent, the timers started.
// The page is this module and what it imports, in the order below: a page's module builds its part
// of the document and registers its loaders as it runs, and the loaders of one page run in the order
// they registered. Modules run once the document is parsed, each after the ones it imports, so
// every page has done both before the start-up below.

import './icons.js';
import './ui.js';
import { $, runLogged } from './common.js';
import { setupDialog } from './dialog.js';
import { activeTab, setupNavigation } from './tabs.js';
import { setupCompact } from './compact.js';
import { readWinState, reportZone, setupWinBar, tickClock } from './winbar.js';
import { buildSettings, openSettings } from './settings.js';
import { buildToolbox } from './toolbox.js';
import { exportLogs, loadLogs } from './oplog.js';
import { loadSkin } from './skin.js';
import './autostart.js';
import { authUser, buildAccount, loadAuth } from './account.js';
import { loadHome } from './home.js';
import './watch.js';
import './tools-net.js';
import './tools-files.js';
import { loadPatch } from './tools-sys.js';
import './health.js';
import { loadMemoryNumbers, loadOverview } from './boost.js';
import './startup.js';
import './update.js';
import './mirror.js';
import './store-net.js';
import { loadClean } from './clean-ai.js';
import './repair.js';
import './tools-disk.js';
import './appmove.js';
import { checkUpgrades } from './software.js';
import './store.js';
import './popups.js';
import { closeSearch, toggleSearch } from './search.js';
import './ctxmenu.js';
import './av.js';
import './avdb.js';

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

loadSkin();
init();
