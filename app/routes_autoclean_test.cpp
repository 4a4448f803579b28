/*
 * Sends requests for the auto-clean routes through the route table on a fake machine, so method
 * checks, body decoding and the module behind them are tested together. Replies are then compared
 * with the activity log and the auto-clean log file. A manual run goes on after its POST has been
 * answered, so a test waits for idle before it reads the run's results or swaps the function that
 * stands in for the cleaning.
 */
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/json.h"
#include "internal/actlog/actlog.h"
#include "internal/autoclean/autoclean.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::ThroughTable;

// Text that does not parse is reported as a failure, and a null value lets the caller go on.
json::Value body(const Reply& w) {
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v ? *v : json::Value();
}

// Polls each millisecond for at most ten seconds. A failed ASSERT_TRUE leaves this helper, not the
// test that called it.
void waitIdle() {
  ASSERT_TRUE(testing::WaitUntil([] { return !autoclean::detail::ManualRunBusy(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(1)))
      << "the autoclean run never ended";
}

TEST(AutocleanRoutes, SetSwitchesTheTaskAndLogsTheTimeAsSent) {
  testing::FakeMachine m;
  Reply w = ThroughTable("POST", "/api/autoclean/set", R"({"enabled":true,"time":"3:5"})");
  ASSERT_EQ(w.status, 200) << w.body;
  json::Value s = body(w);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["time"], "03:05");
  // The path contains a space, so the quotes are part of the stored command.
  EXPECT_EQ(s["exec"], "\"C:\\Program Files\\Veltrane\\veltrane.exe\"");
  EXPECT_EQ(s["arg"], "--auto-clean");
  EXPECT_EQ(s["taskName"], "Qarvel电脑管家-定时清理");
  auto acts = actlog::Load(0);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].kind, "清理");
  // The activity log keeps 3:5 as sent, while the auto-clean log below has the padded 03:05.
  EXPECT_EQ(acts[0].text, "开启定时清理，每天 3:5");
  EXPECT_THAT(platform::fs::ReadFile(autoclean::logPath()).value_or(""),
              ::testing::HasSubstr(R"("note":"开启定时清理：每天 03:05"})"));

  w = ThroughTable("GET", "/api/autoclean/state");
  EXPECT_EQ(body(w)["time"], "03:05");

  w = ThroughTable("POST", "/api/autoclean/set", R"({"enabled":false})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(body(w)["enabled"], false);
  // Load(1) returns the newest entry, here the second one; Load(0) above asks without a limit.
  EXPECT_EQ(actlog::Load(1)[0].text, "关闭定时清理");
}

TEST(AutocleanRoutes, SetAnswersErrorsAsThePageShowsThem) {
  testing::FakeMachine m;
  struct row {
    const char* method;
    std::string body;
    int status;
    std::string error;  // prefix
  };
  // The table itself refuses GET with 405, decoding gives 400 and Enable gives 500. Blanks alone
  // count as empty, but a blank inside the hour is an illegal time.
  for (const row& r : std::vector<row>{
           {"POST", R"({"enabled":true,"time":"24:00"})", 500, "时间不合法：24:00"},
           {"POST", R"({"enabled":true,"time":"-1:30"})", 500, "时间不合法：-1:30"},
           {"POST", R"({"enabled":true,"time":"03:00:00"})", 500, "时间要写成 03:00 这种格式"},
           {"POST", R"({"enabled":true,"time":"  "})", 500, "时间不能为空"},
           {"POST", R"({"enabled":true,"time":"3 :05"})", 500, "时间不合法：3 :05"},
           {"POST", "", 400, "bad json: "},
           {"POST", R"({"enabled":true,"time":5})", 400, "bad json: "},
           {"GET", "", 405, "POST only"},
       }) {
    Reply w = ThroughTable(r.method, "/api/autoclean/set", r.body);
    EXPECT_EQ(w.status, r.status) << r.body;
    EXPECT_TRUE(body(w)["error"].get<std::string>().starts_with(r.error)) << r.body << " → " << w.body;
  }
  EXPECT_TRUE(actlog::Load(0).empty());
  EXPECT_FALSE(platform::fs::Exists(autoclean::logPath()));
}

TEST(AutocleanRoutes, DisablingWithoutATaskAnswersTheState) {
  testing::FakeMachine m;
  Reply w = ThroughTable("POST", "/api/autoclean/set", R"({"enabled":false,"time":""})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(body(w)["enabled"], false);
  // Switching off what was never on succeeds, but leaves no line in the log.
  EXPECT_FALSE(platform::fs::Exists(autoclean::logPath()));
}

TEST(AutocleanRoutes, OneManualRunAtATime) {
  testing::FakeMachine m;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> calls{0};
  autoclean::detail::SetManualRunForTest([&, go] {
    ++calls;
    go.wait();
    return std::pair<int64_t, double>{2, 5.04};
  });
  EXPECT_EQ(ThroughTable("GET", "/api/autoclean/run").status, 405);
  Reply w = ThroughTable("POST", "/api/autoclean/run");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"msg\":\"开始清理，结果会写进记录\"}\n");
  w = ThroughTable("POST", "/api/autoclean/run");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"error\":\"正在清理，稍等\"}\n");
  // Must come before waitIdle, which would otherwise run into its time limit.
  release.set_value();
  waitIdle();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(actlog::Load(0).size(), 1u);
  // The size is shown with one decimal: 5.04 becomes 5.0.
  EXPECT_EQ(actlog::Load(1)[0].text, "手动触发清理，2 项 5.0 MB");

  // A run that throws still frees the flag.
  autoclean::detail::SetManualRunForTest([]() -> std::pair<int64_t, double> { throw std::runtime_error("boom"); });
  EXPECT_EQ(ThroughTable("POST", "/api/autoclean/run").status, 200);
  waitIdle();
  autoclean::detail::SetManualRunForTest([&] {
    ++calls;
    return std::pair<int64_t, double>{0, 0};
  });
  EXPECT_EQ(ThroughTable("POST", "/api/autoclean/run").status, 200);
  waitIdle();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(actlog::Load(1)[0].text, "手动触发清理，0 项 0.0 MB");
  autoclean::detail::SetManualRunForTest({});
}

TEST(AutocleanRoutes, AManualRunWritesARunLine) {
  testing::FakeMachine m;
  EXPECT_EQ(ThroughTable("POST", "/api/autoclean/run").status, 200);
  waitIdle();
  json::Value s = body(ThroughTable("GET", "/api/autoclean/state"));
  EXPECT_NE(s["lastRun"], "");
  EXPECT_EQ(s["lastCount"], 0);
  EXPECT_EQ(actlog::Load(1)[0].text, "手动触发清理，0 项 0.0 MB");
}

}  // namespace
}  // namespace veltrane::app
