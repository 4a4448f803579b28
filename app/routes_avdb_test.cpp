/*
 * Sends requests to the signature-database routes on a full test engine and compares status, JSON
 * body, stored files and activity log. Most requests go through the route table, so the method
 * refusals are covered along with the handlers. Refused requests must leave the sources file and
 * the log untouched, while accepted ones are followed through to the log line or the later status
 * they cause. Import runs in the background, so its test waits for the jobs before it reads the
 * outcome.
 */
#include <gmock/gmock.h>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "internal/actlog/actlog.h"
#include "internal/av/test_engine.h"
#include "internal/avdb/dbjobs.h"
#include "internal/avengine/own.h"

namespace veltrane::app {
namespace {

using ::testing::HasSubstr;
using testutil::ThroughTable;

class AvDBRoutes : public av::FullEngineTest {
 protected:
  AvDBRoutes() { clk_.SetAutoAdvance(true); }
  // This body runs before the base class is torn down, so a job still at work cannot outlive the
  // engine and files it uses.
  ~AvDBRoutes() override { av::db::WaitDBJobsForTest(); }
  // Newest log entry as "kind|text", or an empty string when nothing was logged.
  std::string lastLog() {
    auto e = actlog::Load(1);
    return e.empty() ? "" : e[0].kind + "|" + e[0].text;
  }
};

struct Want {
  std::string method, path, body;
  int status;
  std::string reply;  // a part of the reply
};

TEST_F(AvDBRoutes, RefusalsAndMethods) {
  // A known list is stored first, so that a refused POST which still wrote something would show as
  // a changed file.
  m_.Write(R"(C:\eng\bootstrap_sources.json)", R"([{"name":"A","base":"http://127.0.0.1:9/","enabled":true}])");
  const std::string sources = read(R"(C:\eng\bootstrap_sources.json)");
  // The md5 of 31 characters is one short of a valid one and gets 400 on an add. The one of 32
  // characters is well formed but not stored, so its removal gets 410. The update handler never
  // looks at the method, so its 405 has to come from the table.
  const Want wants[] = {
      {"POST", "/api/av/db/own", R"({"md5":")" + std::string(31, 'a') + R"("})", 400, R"({"error":"至少需要一个合法的 md5 或 sha256"})"},
      {"POST", "/api/av/db/own", "{", 400, R"({"error":"请求体不是合法 JSON"})"},
      {"POST", "/api/av/db/own/remove", R"({"md5":")" + std::string(32, 'b') + R"("})", 410, R"({"error":"自有库里没有这条特征"})"},
      {"POST", "/api/av/db/own/remove", R"({"md5":"x"})", 410, R"({"error":"至少需要一个合法的 md5 或 sha256"})"},
      {"POST", "/api/av/db/mode", R"({"mode":"OWN_ONLY "})", 409, R"({"error":"自有库还是空的，不能只用自己的库"})"},
      {"POST", "/api/av/db/mode", R"({"mode":"both"})", 409, R"({"error":"模式只能是 combined 或 own_only"})"},
      {"POST", "/api/av/db/sources", R"({"sources":[]})", 400, R"({"error":"需要 sources 数组"})"},
      {"POST", "/api/av/db/sources", "nope", 400, R"({"error":"需要 sources 数组"})"},
      {"POST", "/api/av/db/sources", R"({"sources":[{"name":"x","base":"file:///etc/","enabled":true}]})", 400,
       R"({"error":"下载源地址必须是完整的 https 网址：file:///etc/"})"},
      {"POST", "/api/av/db/sources", R"({"sources":[{"name":"x","base":"mirror/db","enabled":false}]})", 400,
       R"({"error":"下载源地址必须是完整的 https 网址：mirror/db"})"},
      {"POST", "/api/av/db/sources", R"({"sources":[{"name":"x","base":"http://example.com/db","enabled":true}]})", 400,
       R"({"error":"下载源必须用 https：明文 http 下载的病毒库可能在途中被替换：http://example.com/db"})"},
      {"POST", "/api/av/db/import", R"({"paths":[]})", 400, R"({"error":"需要 paths 数组"})"},
      {"POST", "/api/av/db/import", R"({"paths":"a"})", 400, R"({"error":"需要 paths 数组"})"},
      {"POST", "/api/av/regression", "", 405, R"({"error":"GET only"})"},
      {"GET", "/api/av/db/update", "", 405, R"({"error":"POST only"})"},
      {"GET", "/api/av/db/review", "", 405, R"({"error":"POST only"})"},
      {"DELETE", "/api/av/db/own", "", 405, R"({"error":"GET/POST only"})"},
      {"PUT", "/api/av/db/sources", "", 405, R"({"error":"GET/POST only"})"},
      {"GET", "/api/av/regression/run", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/av/db/review", "", 409, R"({"error":"内部通道未接入"})"},  // an empty body tries a start
  };
  for (const Want& c : wants) {
    Reply w = ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << w.body;
    // The body is compared whole, with the newline that ends each JSON reply.
    EXPECT_EQ(w.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(read(R"(C:\eng\bootstrap_sources.json)"), sources);
  // Empty means that not one of the refused requests was logged.
  EXPECT_EQ(lastLog(), "");
}

TEST_F(AvDBRoutes, StopWhileIdleAnswersAndLogs) {
  // No job is running here, yet the stop is answered with 200 and a status instead of a refusal.
  Reply w = ThroughTable("POST", "/api/av/db/review", R"({"action":"stop"})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, HasSubstr(R"("reviewing":false)"));
  EXPECT_THAT(testutil::ActivityLines(), ::testing::ElementsAre("复核|已手动停止：累计复核 0 条，滤掉 0 条"));
  // The stop request must not stay pending after an idle stop, where a later run could pick it up.
  EXPECT_FALSE(av::review::ReviewStopRequested());
}

TEST_F(AvDBRoutes, OwnSignaturesAddListAndRemove) {
  const std::string md5(32, 'c');
  // Sent in upper case on purpose: the list below must show the same hash in lower case.
  Reply w = ThroughTable("POST", "/api/av/db/own", R"({"md5":")" + std::string(32, 'C') + R"(","size":5,"name":"样本"})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"message":"已写入自有病毒库","ownCount":1,"ownFiles":1})"
                    "\n");
  EXPECT_EQ(lastLog(), "杀毒|写入自有特征：样本");
  // The limit travels in the query, so this request is built by hand and given to the handler
  // directly.
  Request list;
  list.method = "GET";
  list.query = {{"limit", "0"}};
  // A fresh reply, so nothing of the add's answer can satisfy the checks on the list.
  w = Reply{};
  handleAvDBOwn(list, w);
  // The add named neither source nor confidence, so "manual" and "high" are the defaults filled in
  // for it.
  EXPECT_THAT(w.body, HasSubstr(R"("md5":")" + md5 + R"(","sha256":"","size":5,"name":"样本","source":"manual","confidence":"high")"));
  EXPECT_THAT(w.body, HasSubstr(R"(],"ownCount":1,"ownFiles":1})"));
  // The lower-case hash finds the entry that was added in upper case.
  w = ThroughTable("POST", "/api/av/db/own/remove", R"({"md5":")" + md5 + R"(","name":"样本"})");
  EXPECT_EQ(w.body, R"({"message":"已移除 1 条哈希","ownCount":0,"ownFiles":0})"
                    "\n");
  EXPECT_EQ(lastLog(), "杀毒|移除自有特征：样本");
  // The log lists the newest entry first, so the removal stands before the add.
  EXPECT_THAT(testutil::ActivityLines(), ::testing::ElementsAre("杀毒|移除自有特征：样本", "杀毒|写入自有特征：样本"));
}

TEST_F(AvDBRoutes, SourcesAndModeAndRegression) {
  // The first base has spaces around a valid address and the second is blank. Both pass the check,
  // and the reply returns them unchanged.
  Reply w = ThroughTable("POST", "/api/av/db/sources",
                         R"({"sources":[{"name":"A","base":" https://127.0.0.1:9/db ","enabled":true},{"name":"B","base":"","enabled":false}]})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"sources":[{"name":"A","base":" https://127.0.0.1:9/db ","enabled":true},{"name":"B","base":"","enabled":false}]})"
                    "\n");
  // B, which is disabled and has no address, is not among the sources of the status.
  EXPECT_THAT(ThroughTable("GET", "/api/av/db").body, HasSubstr(R"("sources":["A"])"));

  w = ThroughTable("POST", "/api/av/db/mode", R"({"mode":" Combined"})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, HasSubstr(R"({"message":"模式已切换","bootstrapMode":"combined","shadow":{)"));
  EXPECT_EQ(lastLog(), "杀毒|病毒库模式切换为 combined");

  // Read before the first run, while lastResult is still null.
  w = ThroughTable("GET", "/api/av/regression");
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.body, HasSubstr(R"("manifestError":"","lastResult":null})"));
  w = ThroughTable("POST", "/api/av/regression/run");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(lastLog(), HasSubstr("杀毒|回归自检完成："));
  EXPECT_THAT(lastLog(), HasSubstr("，漏报 0，误报 0"));
  // The two lines are the mode switch and the self-test run; saving the sources adds none.
  EXPECT_EQ(testutil::ActivityLines().size(), 2u) << "one line for each act";
}

TEST_F(AvDBRoutes, ImportOfThreeFilesShowsTheThirdAt80) {
  // Two readable databases with one signature each, then a file that cannot be parsed, so the job
  // fails only at its last input.
  m_.Write(R"(C:\in\a.cvd)", sigtoolCvd("00000000000000000000000000000001:5:A.One\n", "5"));
  m_.Write(R"(C:\in\b.cvd)", sigtoolCvd("00000000000000000000000000000002:5:B.Two\n", "6"));
  m_.Write(R"(C:\in\c.cvd)", "broken");
  Reply w = ThroughTable("POST", "/api/av/db/import", R"({"paths":["C:\\in\\a.cvd","C:\\in\\b.cvd","C:\\in\\c.cvd"]})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, HasSubstr(R"("running":true)"));
  // Without this wait the status could be read at any point of the job.
  av::db::WaitDBJobsForTest();
  w = ThroughTable("GET", "/api/av/db");
  // A failed job keeps the percentage it had reached: 80 is where the third of three files stands,
  // and it neither returns to 0 nor jumps to 100.
  EXPECT_THAT(w.body, HasSubstr(R"("running":false,"stage":"失败","percent":80,)"));
  // "broken" has 6 bytes, far fewer than the 512-byte header of a cvd, hence the unexpected end.
  // The message gives the file name without its folder.
  EXPECT_THAT(w.body, HasSubstr(R"("error":"解析 c.cvd 失败：读 cvd 头失败: unexpected EOF")"));
}

}  // namespace
}  // namespace veltrane::app
