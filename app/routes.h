// Handlers of the route table, one family per routes_*.cpp file.
#pragma once

#include "app/http.h"

namespace veltrane::app {

// routes_shell.cpp
void handleQuit(const Request& r, Reply& w);
void handleToolsLogs(const Request& r, Reply& w);

// routes_win.cpp: the window's routes answer 200 {} until the window exists.
void handleWinNoop(const Request& r, Reply& w);

// routes_clean.cpp
void handleCleanScan(const Request& r, Reply& w);
void handleCleanHeavy(const Request& r, Reply& w);

}  // namespace veltrane::app
