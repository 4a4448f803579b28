#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "base/json.h"
#include "internal/collector/collector.h"
#include "testing/fake_machine.h"
#include "platform/proc.h"
#include "testing/fake_proc.h"

namespace veltrane::app {
namespace {

TEST(SystemRoutes, ProcessCount) {
  testing::FakeMachine m;
  testing::FakeProc t;
  m.Write(R"(C:\Apps\p.exe)");
  for (int32_t pid = 100; pid < 305; pid++) t.Add({.pid = pid, .exe = m.Host(R"(C:\Apps\p.exe)")});
  collector::ResetSharedForTest();
  const std::pair<std::optional<std::string>, size_t> cases[] = {
      {std::nullopt, 30}, {"0", 30}, {"201", 30}, {"abc", 30}, {"-5", 30}, {" 7", 30},
      {"1", 1}, {"+7", 7}, {"200", 200},
  };
  for (const auto& [n, want] : cases) {
    Request r;
    if (n) r.query = {{"n", *n}};
    Reply w;
    handleProcesses(r, w);
    EXPECT_EQ(w.status, 200);
    auto v = json::Parse(w.body);
    ASSERT_TRUE(v && v->is_array()) << w.body;
    EXPECT_EQ(v->size(), want) << n.value_or("(none)");
  }
  // No readable table: 500 with the enumeration's error.
  platform::proc::ScopedRoot missing(t.Root() + "/missing");
  collector::ResetSharedForTest();  // the route answers from a walk shared for a second
  Reply w;
  handleProcesses(Request{}, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("\"error\":\"枚举进程失败"), std::string::npos) << w.body;
  // The failed walk is shared for a second: it must not answer the next test's requests.
  collector::ResetSharedForTest();
}

TEST(SystemRoutes, OverviewAndBootAlwaysAnswer) {
  testing::FakeMachine m;
  for (auto h : {handleOverview, handleBoot}) {
    Reply w;
    h(Request{}, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(json::Parse(w.body)) << w.body;
  }
}

}  // namespace
}  // namespace veltrane::app
