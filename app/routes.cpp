// The route table: one row per route, with its method class. A new route is a new row.
#include "app/routes.h"
#include "app/server.h"

namespace veltrane::app {

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> table = {
      {"/api/quit", Methods::kPostOnly, handleQuit},
      {"/api/win/zone", Methods::kPostOnly, handleWinNoop},
      {"/api/win/drag", Methods::kPostOnly, handleWinNoop},
      {"/api/win/state", Methods::kAny, handleWinNoop},
      {"/api/win/minimize", Methods::kAny, handleWinNoop},
      {"/api/win/maximize", Methods::kAny, handleWinNoop},
      {"/api/win/close", Methods::kAny, handleWinNoop},
      {"/api/win/show", Methods::kAny, handleWinNoop},
      {"/api/tools/logs", Methods::kAny, handleToolsLogs},
      {"/api/clean/scan", Methods::kAny, handleCleanScan},
      {"/api/clean/heavy", Methods::kAny, handleCleanHeavy},
  };
  return table;
}

}  // namespace veltrane::app
