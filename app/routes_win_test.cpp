/*
 * Calls the window handlers directly, without the route table, and checks both their replies and
 * the drag zone they leave in the tray module. The second test detaches the window to show that
 * the routes still answer.
 */
#include <gtest/gtest.h>

#include "app/routes.h"
#include "internal/tray/tray.h"

namespace veltrane::app {
namespace {

Reply postWin(void (*h)(const Request&, Reply&), std::string body = "") {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  Reply w;
  h(r, w);
  return w;
}

// The rows share one zone, so their order matters. The second row replaces 60 and 900 with the
// defaults 48 and 820, and the refused bodies after it must leave those values alone.
TEST(WinRoutes, ZoneTakesDefaultsForNonPositiveValuesAndRefusesBadBodies) {
  struct {
    const char* body;
    int status, barH, noDragLeft;
  } cases[] = {
      {R"({"barH":60,"noDragLeft":900})", 200, 60, 900},
      {R"({"barH":0,"noDragLeft":-3})", 200, 48, 820},
      {R"({"barH":"60"})", 400, 48, 820},  // the zone before stays
      {"", 400, 48, 820},
      {"{", 400, 48, 820},
  };
  for (auto c : cases) {
    Reply w = postWin(handleWinZone, c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.status == 200 ? "{\"ok\":true}\n" : "{\"error\":\"参数不合法\"}\n") << c.body;
    EXPECT_EQ(tray::Zone().BarH, c.barH) << c.body;
    EXPECT_EQ(tray::Zone().NoDragLeft, c.noDragLeft) << c.body;
  }
}

TEST(WinRoutes, WithoutAWindowEveryRouteAnswers200) {
  // With no window, even the maximise toggle has to report false.
  tray::Attach(nullptr);
  struct {
    void (*h)(const Request&, Reply&);
    const char* body;
  } cases[] = {
      {handleWinDrag, "{\"ok\":true}\n"},          {handleWinState, "{\"maximized\":false}\n"},
      {handleWinMinimize, "{\"ok\":true}\n"},      {handleWinMaximize, "{\"maximized\":false}\n"},
      {handleWinClose, "{\"ok\":true}\n"},         {handleWinShow, "{\"ok\":true}\n"},
  };
  for (auto c : cases) {
    Reply w = postWin(c.h);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace veltrane::app
