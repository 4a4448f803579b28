/*
 * Checks the patch and driver routes on a fake machine, first with no PowerShell and then with a
 * hook that answers in its place. The first test goes through the route table, so methods are
 * checked too; the second calls the pending handler directly and counts the commands run. The
 * patch module keeps its pending result between calls, so both tests reset it before they end.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "internal/patch/patch.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

constexpr std::string_view kNoPowerShell = "启动 powershell 失败：本机没有 Windows PowerShell";

TEST(PatchRoutes, WithoutPowerShell) {
  testing::FakeMachine m;
  Reply p = ThroughTable("GET", "/api/patch");
  EXPECT_EQ(p.status, 200);
  EXPECT_NE(p.body.find(R"("note":"补丁查询失败")"), std::string::npos) << p.body;

  Reply pending = ThroughTable("GET", "/api/patch/pending");
  EXPECT_EQ(pending.status, 200);
  // A failed search has null items, not an empty list, and its note is the start error word for
  // word.
  EXPECT_NE(pending.body.find(R"({"ok":false,"count":0,"sizeMB":0,"items":null,)"), std::string::npos) << pending.body;
  EXPECT_NE(pending.body.find(fmt::format(R"("note":"{}")", kNoPowerShell)), std::string::npos) << pending.body;

  Reply scan = ThroughTable("POST", "/api/patch/scan");
  EXPECT_EQ(scan.status, 200);
  EXPECT_EQ(scan.body, fmt::format(R"({{"message":"{}","ok":false}})", kNoPowerShell) + "\n");

  Reply list = ThroughTable("GET", "/api/driver/list");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, fmt::format(R"({{"error":"{}"}})", kNoPowerShell) + "\n");

  Reply exp = ThroughTable("POST", "/api/driver/export");
  EXPECT_EQ(exp.status, 200);
  EXPECT_NE(exp.body.find(R"("ok":false,"note":"读取驱动清单失败: )"), std::string::npos) << exp.body;

  for (const char* path : {"/api/patch/scan", "/api/driver/export"}) {
    Reply w = ThroughTable("GET", path);
    EXPECT_EQ(w.status, 405) << path;
    EXPECT_EQ(w.body, "{\"error\":\"POST only\"}\n") << path;
  }
  patch::detail::Reset();
}

TEST(PatchRoutes, OnlyExactlyOneForces) {
  testing::FakeMachine m;
  platform::exec::Recorder rec([](const platform::exec::Command&) {
    platform::exec::HookReply r;
    r.out.out = R"({"ok":true,"skipped":false,"count":0,"updates":[]})";
    return std::optional(r);
  });
  // An empty optional leaves force out of the query, which is not the same as sending it with an
  // empty value.
  auto pending = [](std::optional<std::string> force) {
    Request r;
    if (force) r.query = {{"force", *force}};
    Reply w;
    handlePatchPending(r, w);
    return w.body;
  };
  // Nothing is stored yet, so even a request without force has to search.
  EXPECT_NE(pending(std::nullopt).find(R"("cached":false)"), std::string::npos);
  for (const char* f : {"true", "2", " 1", ""}) EXPECT_NE(pending(f).find(R"("cached":true)"), std::string::npos) << f;
  // Five requests so far but one command: the four odd values were served from the first result.
  EXPECT_EQ(rec.Commands().size(), 1u);
  EXPECT_NE(pending("1").find(R"("cached":false)"), std::string::npos);
  EXPECT_EQ(rec.Commands().size(), 2u);
  patch::detail::Reset();
}

}  // namespace
}  // namespace veltrane::app
