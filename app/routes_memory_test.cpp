/*
 * Tests the memory routes: refused requests, icons, the process list, batch operations with their
 * activity log entries, and the standby purge. The fixture supplies thirty fake processes and a
 * fake clock, so row counts and order are fixed. Batches use only the invalid pids 0 and -1, so no
 * process is touched, yet the replies, the task record and the log can still be checked.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json_record.h"
#include "internal/actlog/actlog.h"
#include "internal/memory/memory.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::PostTo;
using testutil::ThroughTable;

TEST(MemoryRoutes, RefusedRequests) {
  const char* posts[] = {"/api/memory/trim", "/api/memory/trim/start", "/api/memory/kill", "/api/memory/suspend",
                         "/api/memory/standby"};
  for (const char* p : posts) {
    auto w = ThroughTable("GET", p);
    EXPECT_EQ(w.status, 405) << p;
    EXPECT_EQ(w.body, "{\"error\":\"POST only\"}\n") << p;
  }
  struct Case {
    std::string body;
    std::string error;
  };
  // A wrong type counts as unreadable, like a cut-off body, whereas "{}" parses, leaves the list
  // empty and gets the other message.
  const Case cases[] = {
      {"{", "bad json"}, {"", "bad json"}, {R"({"pids":"1"})", "bad json"}, {R"({"pids":[]})", "没有选中进程"},
      {"{}", "没有选中进程"},
  };
  // The standby route is left out here because it reads no body.
  for (const char* p : {"/api/memory/trim", "/api/memory/trim/start", "/api/memory/kill", "/api/memory/suspend"}) {
    for (const auto& c : cases) {
      auto w = ThroughTable("POST", p, c.body);
      EXPECT_EQ(w.status, 400) << p << " " << c.body;
      EXPECT_EQ(w.body, "{\"error\":\"" + c.error + "\"}\n") << p << " " << c.body;
    }
  }
  // Not a number, zero, negative and beyond the 32-bit range: one value for each way the pid check
  // can fail.
  for (const char* q : {"abc", "0", "-4", "99999999999"}) {
    Request r;
    r.query = {{"pid", q}};
    Reply w;
    handleMemoryIcon(r, w);
    EXPECT_EQ(w.status, 400) << q;
    EXPECT_EQ(w.body, "{\"error\":\"bad pid\"}\n") << q;
  }
  Request r;
  r.query = {{"id", "trim-nope"}};
  Reply w;
  handleMemoryTrimProgress(r, w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"任务不存在\"}\n");
}

TEST(MemoryRoutes, IconOfALinuxExecutableIsABare404) {
  Request r;
  // The test's own pid passes the range check, so the request gets as far as the icon and ends in
  // the empty 404, not in the JSON error of a bad pid.
  r.query = {{"pid", std::to_string(::getpid())}};
  Reply w;
  handleMemoryIcon(r, w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "");
}

class MemoryTable : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  testing::FakeProc t;
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    // Thirty lies between the default of 25 and the limit of 100, so a default list can be told
    // from a full one. Each process has 256 pages more than the one before, which makes app29 the
    // largest.
    for (int i = 0; i < 30; i++) {
      std::string win = fmt::format(R"(C:\Apps\app{}.exe)", i);
      m.Write(win);
      t.Add({.pid = 100 + i, .exe = m.Host(win), .rssPages = static_cast<uint64_t>(256 * (i + 1))});
    }
    m.Apply();
    // The CPU window of each listing passes at once: these cases check rows, not figures.
    useClock_.emplace(fc);
    fc.SetAutoAdvance(true);
  }
  // Must stay declared before useClock_: members are destroyed in reverse order, so the override
  // goes away while this clock still exists.
  clock::FakeClock fc{Time::FromUnix(1800000000)};
  std::optional<clock::ScopedClock> useClock_;
  Reply get(Pairs query) {
    Request r;
    r.query = std::move(query);
    Reply w;
    handleMemory(r, w);
    return w;
  }
};

TEST_F(MemoryTable, ListSizeAndFiguresOnly) {
  struct Case {
    Pairs query;
    size_t rows;
  };
  // 100 is the largest n accepted and returns all 30 processes, while 101 is out of range and
  // returns 25.
  const Case cases[] = {{{}, 25}, {{{"n", "0"}}, 25}, {{{"n", "101"}}, 25}, {{{"n", "x"}}, 25}, {{{"n", "3"}}, 3},
                        {{{"n", "100"}}, 30}};
  for (const auto& c : cases) {
    auto w = get(c.query);
    ASSERT_EQ(w.status, 200);
    auto v = json::Parse(w.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["procs"].size(), c.rows) << (c.query.empty() ? "" : c.query[0].second);
    // The largest process comes first, also when the list is cut to 3 rows.
    EXPECT_EQ((*v)["procs"][0]["name"], "app29.exe");
  }
  auto w = get({{"procs", "0"}, {"n", "0"}});
  EXPECT_TRUE(w.body.starts_with("{\"info\":{\"totalMB\":")) << w.body;
  EXPECT_TRUE(w.body.ends_with(",\"admin\":false},\"procs\":null,\"compressMB\":0}\n")) << w.body;
}

TEST_F(MemoryTable, BatchRepliesAndActivityLog) {
  int calls = 0;
  std::optional<memory::detail::ScopedTotalRSS> rss;
  // The first reading is the total before the trim and later ones the total after. It grows from
  // 10 to 12.5, which must be reported as 0 MB freed and not as -2.5.
  rss.emplace([&] { return calls++ == 0 ? 10.0 : 12.5; });
  auto w = ThroughTable("POST", "/api/memory/trim", R"({"pids":[0]})");
  // Ends the override, so that the requests below no longer get these made-up totals.
  rss.reset();
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.find(R"("beforeRssMB":10,"afterRssMB":12.5,"freedMB":0,"items":[{"pid":0,"name":"","ok":false,)"
                          R"("msg":"pid 无效","beforeMB":0,"afterMB":0,"freedMB":0}],)"
                          R"("message":"处理 1 个进程，成功 0 个，进程总占用下降 0 MB"})") != std::string::npos)
      << w.body;
  EXPECT_EQ(ThroughTable("POST", "/api/memory/kill", R"({"pids":[0]})").status, 200);
  EXPECT_TRUE(actlog::Load(0).empty()) << "trim and kill write no entry";

  w = ThroughTable("POST", "/api/memory/suspend", R"({"pids":[0,-1],"on":true})");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.find(R"("message":"挂起 2 个进程，成功 0 个")") != std::string::npos) << w.body;
  // Without "on" the request means resume, which the log records as 恢复.
  ThroughTable("POST", "/api/memory/suspend", R"({"pids":[0]})");
  // Repeated pids are not merged: the record counts three entries, all of them skipped.
  w = ThroughTable("POST", "/api/memory/trim/start", R"({"pids":[0,0,0]})");
  ASSERT_EQ(w.status, 200);
  auto id = (*json::Parse(w.body))["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("trim-")) << id;
  EXPECT_TRUE(testing::WaitUntil([&] { return memory::TrimProgress(id)->done; }, std::chrono::seconds(10)))
      << "the trim never ended";
  Request r;
  r.query = {{"id", id}};
  Reply p;
  handleMemoryTrimProgress(r, p);
  EXPECT_EQ(p.status, 200);
  EXPECT_TRUE(p.body.find(R"("done":true,"index":3,"total":3,"current":"","currentPid":0,"freedMB":0,"failed":0,"skipped":3,)") !=
              std::string::npos)
      << p.body;
  auto log = actlog::Load(0);
  // Newest first, so the trim task started last is entry 0. The requests are logged although not
  // one of their pids was valid, because the entry is written before the work.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, "加速");
  EXPECT_EQ(log[0].text, "一键加速 3 个进程");
  EXPECT_EQ(log[1].text, "恢复 1 个进程");
  EXPECT_EQ(log[2].text, "挂起 2 个进程");
}

TEST_F(MemoryTable, StandbyNeedsElevation) {
  auto w = ThroughTable("POST", "/api/memory/standby");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"需要管理员权限：请右键以管理员身份运行本程序\"}\n");
  m.SetElevated(true);
  // 3 GiB available gives the 3072 in the expected reply.
  m.SetMemory({.total = 8ull << 30, .avail = 3ull << 30});
  m.Apply();
  w = ThroughTable("POST", "/api/memory/standby");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"message\":\"备用内存已清理\",\"note\":\"任务管理器里的「已缓存」会下降；备用内存本身就能被系统自动回收，"
            "所以可用内存总量不会因此变大，这一步的实际收益有限。\",\"availMB\":3072,\"admin\":true}\n");
  // The purge shows up as a "1" written to drop_caches below the fake machine's own state
  // directory, not in the host's /proc.
  EXPECT_EQ(file::Read(m.StateDir() + "/fence/proc/sys/vm/drop_caches").value_or(""), "1");
}

}  // namespace
}  // namespace veltrane::app
