/*
 * Calls the shred handlers directly, without the route table, on a fake machine. A table of bodies
 * that give no job comes first; then a real folder is shredded, its progress polled until it is
 * done, and the files checked on disk. The job runs on its own after the start reply, which is why
 * the test has to wait.
 */
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/route_test_util.h"
#include "base/json.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::app {
namespace {

using testutil::PostTo;

TEST(ShredRoutes, BadBodiesNothingToShredAndAFinishedJob) {
  testing::FakeMachine m;
  struct {
    void (*h)(const Request&, Reply&);
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {handleShredCheck, "not json", 400, R"({"error":"缺少路径"})"},
      {handleShredCheck, R"({"paths":[]})", 400, R"({"error":"缺少路径"})"},
      {handleShredCheck, R"({"paths":"C:\\x"})", 400, R"({"error":"缺少路径"})"},
      {handleShredCheck, R"({"paths":["  "]})", 200, R"({"files":[],"count":0,"bytesMB":0,"dirs":[],"skipped":[]})"},
      {handleShredRun, "", 400, R"({"error":"缺少路径"})"},
      {handleShredRun, R"({"paths":["  ", "rel"],"passes":3})", 400, R"({"error":"没有可粉碎的文件"})"},
  };
  // A list with just a blank path is not empty, so it passes the body check: the check route
  // answers 200 with nothing found, while the run is refused later, with a different error.
  for (auto& c : cases) {
    Reply w = PostTo(c.h, c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply + "\n") << c.body;
  }

  m.Write(R"(C:\Users\u\Desktop\d\a.txt)", "abc");
  // 99999999999 does not fit an int; the handler clamps it before the cast, and the finished job
  // reports 7 passes.
  Reply w = PostTo(handleShredRun, R"({"paths":["C:\\Users\\u\\Desktop\\d"],"passes":99999999999})");
  ASSERT_EQ(w.status, 200) << w.body;
  std::string id = json::Parse(w.body).value_or(json::Value())["id"].get<std::string>();
  EXPECT_THAT(id, ::testing::MatchesRegex(R"(shred-[0-9]{8}-[0-9]{6})"));
  json::Value rec;
  Reply p;
  bool done = testing::WaitUntil(
      [&] {
        p = PostTo(handleShredProgress, "", {{"id", id}});
        rec = json::Parse(p.body).value_or(json::Value());
        // Stopping on a status other than 200 as well keeps a lost job from using up the ten
        // seconds. p and rec are declared outside, so the checks below see the last poll.
        return p.status != 200 || rec.value("done", false);
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_TRUE(done) << "the shred never ended";
  EXPECT_EQ(rec["passes"], 7);
  EXPECT_EQ(rec["failed"], 0);
  EXPECT_EQ(rec["current"], "");
  // Host maps the fake path to the real one; the folder itself must go, not just the file in it.
  EXPECT_FALSE(std::filesystem::exists(m.Host(R"(C:\Users\u\Desktop\d)")));
  Reply gone = PostTo(handleShredProgress, "", {{"id", "shred-19990101-000000"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"没有正在进行的粉碎任务\"}\n");
}

}  // namespace
}  // namespace veltrane::app
