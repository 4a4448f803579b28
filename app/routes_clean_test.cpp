/*
 * Drives the cleaner's scan, heavy, run and progress handlers directly, without the route table,
 * on a fake machine whose files stand for the junk. A run is started with a POST that returns an
 * id, and the tests then poll the progress handler with that id until "done" is true, so they
 * never look at a half-finished run. The activity log shows whether a request got as far as
 * starting a run. Scan results outlive a single call, which is why cleaner::invalidate() surrounds
 * the scan tests.
 */
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/route_test_util.h"
#include "app/server.h"
#include "base/json.h"
#include "internal/actlog/actlog.h"
#include "internal/cleaner/run.h"
#include "internal/cleaner/scan.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

// Unparsable output is reported and returned as a null value, so the caller's own checks fail
// instead of dereferencing an empty optional.
json::Value call(void (*h)(const Request&, Reply&)) {
  Request r;
  r.method = "GET";
  Reply w;
  h(r, w);
  EXPECT_EQ(w.status, 200);
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v ? *v : json::Value();
}

TEST(CleanRoutes, ScanListsMeasuredTargets) {
  testing::FakeMachine m;
  cleaner::invalidate();
  m.Write(R"(C:\Users\u\AppData\Local\Temp\a.bin)");
  // 2 * 1048576 bytes is exactly 2 MiB, which must come back as sizeMB 2.
  std::filesystem::resize_file(m.Host(R"(C:\Users\u\AppData\Local\Temp\a.bin)"), 2 * 1048576);
  m.Write(R"(C:\Windows\Temp\w.log)", std::string(10 * 1024, 'x'));
  m.Write(R"(C:\Users\u\AppData\Local\Microsoft\Windows\Explorer\thumbcache_1.db)");
  json::Value v = call(handleCleanScan);
  ASSERT_TRUE(v.is_array());
  // Three files go in but two targets are expected: the 10 KiB log under Windows\Temp gets no row,
  // while the thumbnail cache is listed even at 0 MB.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["key"], "usertemp");
  EXPECT_EQ(v[0]["sizeMB"], 2);
  EXPECT_EQ(v[0]["default"], true);
  EXPECT_FALSE(v[0].contains("lockHint"));
  EXPECT_FALSE(v[0].contains("paths"));
  EXPECT_EQ(v[1]["key"], "thumbcache");
  EXPECT_EQ(v[1]["sizeMB"], 0);
  EXPECT_EQ(v[1]["lockHint"], "资源管理器正在用，删不掉的会跳过");
  cleaner::invalidate();
}

TEST(CleanRoutes, EmptyMachineGivesEmptyLists) {
  testing::FakeMachine m;
  cleaner::invalidate();
  Request r;
  Reply w;
  handleCleanScan(r, w);
  EXPECT_EQ(w.body, "[]\n");
  // The same Reply is used again, so the next check also needs the second body to replace the
  // first, not follow it.
  handleCleanHeavy(r, w);
  EXPECT_EQ(w.body, "{\"items\":[]}\n");
  cleaner::invalidate();
}

// The query is how the progress handler gets its run id; handlers that only read the body leave it
// empty.
Reply post(void (*h)(const Request&, Reply&), std::string body, Pairs query = {}) {
  return testutil::PostTo(h, std::move(body), std::move(query));
}

TEST(CleanRoutes, RunStartsATaskAndProgressFollowsIt) {
  testing::FakeMachine m;
  m.Write(R"(C:\Users\u\AppData\Local\Temp\a.tmp)", "a");
  // One real key, one unknown key and a repeat. The log line and "total" count all three as sent,
  // while "index" and "results" end at 1 for the single target that is really cleaned.
  Reply w = post(handleCleanRun, R"({"keys":["usertemp","nope","usertemp"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto id = json::Parse(w.body)->at("id").get<std::string>();
  EXPECT_TRUE(id.starts_with("clean-"));
  // Read before any polling: the log entry belongs to the start of the run, not to its end.
  auto logged = actlog::Load(0);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "清理");
  EXPECT_EQ(logged[0].text, "开始清理 3 项");

  json::Value v;
  Reply p;
  bool done = testing::WaitUntil(
      [&] {
        p = post(handleCleanProgress, "", {{"id", id}});
        // A refused poll ends the wait at once, so the status check below reports it instead of a
        // ten-second timeout.
        if (p.status != 200) return true;
        v = *json::Parse(p.body);
        return v["done"] == true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_TRUE(done) << "the run never ended: " << p.body;
  EXPECT_EQ(v["done"], true);
  EXPECT_EQ(v["total"], 3);
  EXPECT_EQ(v["index"], 1);
  EXPECT_EQ(v["results"].size(), 1u);
  EXPECT_FALSE(v.contains("freedBytes"));

  // Progress is looked up by id: an unknown one gets 404 even though a finished run can still be
  // read.
  Reply old = post(handleCleanProgress, "", {{"id", "clean-19990101-000000"}});
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(old.body, "{\"error\":\"没有正在进行的清理任务\"}\n");
}

TEST(CleanRoutes, RunRefusesABodyThatIsNotJson) {
  testing::FakeMachine m;
  // Nesting past the depth limit, and the largest array the body cap lets through.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Starts as zeros between brackets; the loop turns every second one into a comma, so "[000]"
  // becomes "[0,0]". With an odd number of zeros this is well-formed JSON, but an array where the
  // request needs an object.
  std::string wide = "[" + std::string((kJsonBodyMax - 2) / 2, '0') + "]";
  for (size_t i = 2; i + 1 < wide.size(); i += 2) wide[i] = ',';
  for (const std::string& body : {std::string(), std::string("{"), std::string("not json"), deep, wide}) {
    Reply w = post(handleCleanRun, body);
    EXPECT_EQ(w.status, 400) << body.substr(0, 20);
    EXPECT_TRUE(json::Parse(w.body)->at("error").get<std::string>().starts_with("bad json: ")) << w.body;
  }
  // Nothing was logged, so none of the refused bodies started a run.
  EXPECT_TRUE(actlog::Load(0).empty());
}

TEST(CleanRoutes, RunRefusesMoreThanAnAnalysisCanListAndGivesEachRunItsOwnId) {
  testing::FakeMachine m;
  // Repeats one item n times under the field: many("keys", 2, "\"nope\"") gives
  // {"keys":["nope","nope"]}.
  auto many = [](const char* field, size_t n, const std::string& item) {
    std::string body = fmt::format(R"({{"{}":[)", field);
    for (size_t i = 0; i < n; ++i) body += (i ? "," : "") + item;
    return body + "]}";
  };
  // One item over each limit; the two fields are counted separately, so each needs its own body.
  for (const std::string& body : {many("keys", cleaner::maxRunKeys() + 1, R"("usertemp")"),
                                  many("targets", cleaner::maxRunTargets() + 1, R"({"id":"disc-1","kind":"dir"})")}) {
    Reply w = post(handleCleanRun, body);
    EXPECT_EQ(w.status, 400) << body.substr(0, 40);
  }
  EXPECT_TRUE(actlog::Load(0).empty());

  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Exactly maxRunKeys() keys must pass, which fixes the limit as inclusive. Three runs in quick
    // succession are likely to share a second, so their ids need the suffix to differ.
    Reply w = post(handleCleanRun, many("keys", cleaner::maxRunKeys(), R"("nope")"));
    ASSERT_EQ(w.status, 200) << w.body;
    std::string id = json::Parse(w.body)->at("id").get<std::string>();
    // "clean-YYYYMMDD-HHMMSS", then "-n" for a further run in that second.
    ASSERT_GE(id.size(), 21u) << id;
    // "clean-" is 6 characters and the date 8, which puts the second dash at index 14; with 6
    // digits of time the id is 21 long.
    EXPECT_TRUE(id.starts_with("clean-") && id[14] == '-') << id;
    EXPECT_TRUE(id.size() == 21 || (id[21] == '-' && id.size() > 22)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// The TEMP values spell the user profile itself in different ways, or are relative. Each must keep
// "usertemp" out of the scan, and a run must delete nothing from the profile.
TEST(CleanRoutes, ScanAndRunNeverTakeAnotherSpellingOfTheProfileForTemp) {
  testing::FakeMachine m;
  m.Write(R"(C:\Users\u\Documents\keep.docx)", "mine");
  m.Write(R"(C:\Users\u\big.bin)");
  std::filesystem::resize_file(m.Host(R"(C:\Users\u\big.bin)"), 2 * 1048576);
  for (const char* temp : {R"(\\?\C:\Users\u)", R"(\\.\C:\Users\u)", R"(C:/Users//u/)", R"(c:\USERS\U)",
                           R"(C:\Users\u\..\u)", "Temp"}) {
    m.SetEnv("TEMP", temp);
    // TEMP has just changed, so a scan kept from the previous spelling must not answer for this
    // one.
    cleaner::invalidate();
    json::Value listed = call(handleCleanScan);
    for (const auto& item : listed) EXPECT_NE(item["key"], "usertemp") << temp;
    // The key is sent although the scan did not list it: the run has to refuse the folder by
    // itself and cannot rely on the page.
    Reply w = post(handleCleanRun, R"({"keys":["usertemp"]})");
    ASSERT_EQ(w.status, 200) << w.body;
    auto id = json::Parse(w.body)->at("id").get<std::string>();
    json::Value v;
    bool done = testing::WaitUntil(
        [&] {
          v = *json::Parse(post(handleCleanProgress, "", {{"id", id}}).body);
          return v["done"] == true;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    ASSERT_TRUE(done) << "the run never ended: " << temp;
    EXPECT_EQ(v["freedMB"], 0) << temp;
    EXPECT_TRUE(std::filesystem::exists(m.Host(R"(C:\Users\u\Documents\keep.docx)"))) << temp;
    EXPECT_TRUE(std::filesystem::exists(m.Host(R"(C:\Users\u\big.bin)"))) << temp;
  }
  cleaner::invalidate();
}

}  // namespace
}  // namespace veltrane::app
