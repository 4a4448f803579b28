/*
 * Exercises the antivirus routes down to the files they change: requests pass through the route
 * table, or go straight to the progress and history handlers where a query is needed, and reach
 * the engine and the quarantine on a fake machine. A scan outlives the POST that starts it, so a
 * test takes the id from the reply and waits for that task before it reads the final findings.
 * Besides the replies, the tests check stored files and the activity log, since a refusal must
 * leave no trace there. The fixture loads a single rule, under which a file containing zzmark-hit
 * is a finding.
 */
#include <atomic>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/routes.h"
#include "base/json.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/av/test_engine.h"
#include "internal/avengine/hashdb.h"
#include "internal/avengine/rules.h"
#include "internal/avengine/scan.h"
#include "internal/paths/paths.h"

namespace veltrane::app {
namespace {

using ::testing::HasSubstr;
using testutil::Parsed;
using testutil::ThroughTable;

// A rule whose detection name is markup, as a hostile signature name would be.
constexpr std::string_view kRulesJSON =
    R"([{"id":"t1","name":"<img src=x onerror=alert(1)>","value":"zzmark-hit","score":100}])";

// Gives a test an engine with one known rule and no earlier scans. Ids put into started_ are
// waited for at the end, so a test that starts a scan without the scan helper has to add its id
// itself.
class AvRoutes : public av::FullEngineTest {
 protected:
  AvRoutes() {
    clk_.SetAutoAdvance(true);
    // The rule file has to be in place before loadRules reads it.
    m_.Write(R"(C:\eng\rules.json)", kRulesJSON);
    av::engine::loadRules();
    av::engine::detail::ResetScans();
  }
  ~AvRoutes() override {
    // This body runs before the base class and its fake machine are torn down, so a scan must have
    // ended here; it would otherwise go on working with objects that are being destroyed.
    for (const std::string& id : started_) (void)av::engine::detail::WaitTask(id);
    // One test lowers the number of inspecting threads to 1; the setting would carry over into the
    // next test.
    av::engine::detail::SetInspectThreads(0);
    av::engine::detail::ResetScans();
  }
  // Progress and history read their query with any method.
  static Reply query(void (*h)(const Request&, Reply&), Pairs q) { return testutil::PostTo(h, "", std::move(q)); }
  // Starts a scan through the table and returns its finished record as the progress route shows it.
  nlohmann::json scan(std::string_view mode, std::string_view path) {
    Reply w = ThroughTable("POST", "/api/av/scan", nlohmann::json{{"mode", mode}, {"path", path}}.dump());
    EXPECT_EQ(w.status, 200) << w.body;
    // A refused scan has no id in its reply, which gives an empty string here rather than an
    // exception.
    std::string id = nlohmann::json::parse(w.body).value("id", "");
    // Noted before the wait.
    started_.push_back(id);
    (void)av::engine::detail::WaitTask(id);
    return nlohmann::json::parse(query(handleAvProgress, {{"id", id}}).body);
  }
  std::vector<std::string> started_;
};

TEST_F(AvRoutes, RefusalsChangeNothing) {
  m_.Write(R"(C:\s\a.txt)", "zzmark-hit");
  m_.Write(R"(C:\eng\allow.json)", "[]");
  m_.Write(paths::Join("own.txt"), "x");
  const std::string allow = read(R"(C:\eng\allow.json)");
  // A second way into the engine's data directory: C:\j\allow.json is the same file as
  // C:\eng\allow.json.
  ASSERT_TRUE(platform::fs::MakeJunction(R"(C:\j)", R"(C:\eng)"));
  // The engine's own file is named in upper case, through a ".." and through the junction. The
  // guard compares canonical spellings, so all three are refused, as is a file in the program's
  // home directory. DELETE on the quarantine is answered with the list because that handler treats
  // whatever is not POST as a read, while for the allow list the table stops the same method with
  // 405.
  testutil::ExpectReplies({
      {"GET", "/api/av/scan", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/av/scan", "{", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/scan", R"({"mode":"custom","path":""})", 400, R"({"error":"请先选择要扫描的目录"})"},
      {"POST", "/api/av/scan", R"({"mode":"path","path":"C:\\nope"})", 400, R"({"error":"路径不存在：C:\\nope"})"},
      {"POST", "/api/av/progress", "", 400, R"({"error":"缺少任务 id"})"},
      {"DELETE", "/api/av/quarantine", "", 200, R"({"items":[],"count":0})"},
      {"POST", "/api/av/quarantine", R"({"path":""})", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/quarantine", "[", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/quarantine", R"({"path":"C:\\s"})", 400, R"({"error":"目录不能直接隔离"})"},
      {"POST", "/api/av/quarantine", R"({"path":"C:\\ENG\\allow.json"})", 400, R"({"error":"程序自己的文件不能隔离"})"},
      {"POST", "/api/av/quarantine", R"({"path":"C:\\eng\\sub\\..\\allow.json"})", 400, R"({"error":"程序自己的文件不能隔离"})"},
      {"POST", "/api/av/quarantine", R"({"path":"C:\\j\\allow.json"})", 400, R"({"error":"程序自己的文件不能隔离"})"},
      {"POST", "/api/av/quarantine", nlohmann::json{{"path", paths::Join("own.txt")}}.dump(), 400,
       R"({"error":"程序自己的文件不能隔离"})"},
      {"GET", "/api/av/quarantine/restore", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/av/quarantine/restore", "{}", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/quarantine/restore", R"({"id":"q1"})", 400, R"({"error":"隔离区里没有这条记录"})"},
      {"POST", "/api/av/quarantine/delete", R"({"id":5})", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/quarantine/delete", R"({"id":"q1"})", 400, R"({"error":"隔离区里没有这条记录"})"},
      {"DELETE", "/api/av/allow", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/av/allow", "[", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/allow", R"({"path":""})", 400, R"({"error":"缺少 path"})"},
      {"POST", "/api/av/allow", R"({"path":"C:\\nope"})", 400, R"({"error":"路径不存在：C:\\nope"})"},
      {"POST", "/api/av/allow/remove", "{}", 400, R"({"error":"bad json"})"},
      {"POST", "/api/av/allow/remove", R"({"path":"C:\\s"})", 404, R"({"error":"白名单里没有这个路径"})"},
      {"GET", "/api/av/allow/remove", "", 405, R"({"error":"POST only"})"},
  });
  // The targets of the refused requests still have their content, and none of the refusals was
  // logged.
  EXPECT_EQ(read(R"(C:\s\a.txt)"), "zzmark-hit");
  EXPECT_EQ(read(R"(C:\eng\allow.json)"), allow);
  EXPECT_EQ(read(paths::Join("own.txt")), "x");
  EXPECT_THAT(testutil::ActivityLines(), ::testing::IsEmpty());

  // An id that names no task gives 404; a missing id, in the table above, gives 400.
  Reply w = query(handleAvProgress, {{"id", "av999"}});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"error":"没有这个扫描任务"})"
                    "\n");
}

// The log names the kind of scan the engine ran in words, never the mode's code as sent.
TEST_F(AvRoutes, ScanLogsTheKindInWords) {
  m_.Write(R"(D:\w\a.txt)", "zzmark-hit");
  m_.Write(R"(C:\Windows\Temp\t.txt)", "x");  // a quick scan needs one of its places
  // What is sent and what runs can differ: "full" runs as quick, and "custom" in either spelling
  // runs as path. The reply and the log must both follow what ran.
  const struct {
    std::string mode, path, ran, log;
  } cases[] = {
      {"quick", "", "quick", "扫描|快速扫描"},
      {"full", "", "quick", "扫描|快速扫描"},
      {"Custom", R"(D:\w)", "path", R"(扫描|目录扫描：D:\w)"},
      {"custom", R"(D:\w)", "path", R"(扫描|目录扫描：D:\w)"},
      {"path", R"(D:\w)", "path", R"(扫描|目录扫描：D:\w)"},
  };
  for (const auto& c : cases) {
    nlohmann::json t = scan(c.mode, c.path);
    EXPECT_EQ(t["mode"], c.ran) << c.mode;
    // The newest line comes first, so the front belongs to the scan just finished.
    EXPECT_EQ(testutil::ActivityLines().front(), c.log) << c.mode;
    if (c.ran != "path") continue;
    EXPECT_EQ(t["root"], R"(D:\w)") << c.mode;
    ASSERT_EQ(t["threats"].size(), 1u) << c.mode;
    EXPECT_EQ(t["threats"][0]["path"], R"(D:\w\a.txt)");
  }
  Reply w = ThroughTable("GET", "/api/av/status");
  EXPECT_EQ(w.status, 200);
  // The summary describes the last scan run, here the path scan of D:\w with its one file and one
  // finding.
  EXPECT_THAT(w.body, HasSubstr(R"("lastResult":"扫描 1 个文件，发现 1 个威胁、0 个可疑")"));
}

TEST_F(AvRoutes, AProgressCopyTakenMidScanKeepsItsMoment) {
  m_.Write(R"(C:\m\a.txt)", "zzmark-hit");
  m_.Write(R"(C:\m\b.txt)", "zzmark-hit");
  av::engine::detail::SetInspectThreads(1);  // a's finding is in before the walk reaches b
  std::atomic<bool> atB{false};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // Holds the walk at b.txt until the promise is set; other paths pass straight through. The
  // future is captured by copy, so the hook keeps its own handle on the shared state.
  av::engine::detail::ScopedWalkHook hook([&, released](const std::string& p) {
    if (!p.ends_with("b.txt")) return;
    atB = true;
    released.wait();
  });
  Reply w = ThroughTable("POST", "/api/av/scan", R"({"mode":"path","path":"C:\\m"})");
  ASSERT_EQ(w.status, 200) << w.body;
  nlohmann::json t = Parsed(w);
  EXPECT_EQ(t["stage"], "准备中");
  EXPECT_EQ(t["threats"], nlohmann::json::array());
  std::string id = t["id"];
  started_.push_back(id);
  // Asking for progress any earlier could find the list still empty.
  ASSERT_TRUE(av::engine::eventually([&] { return atB.load(); }));
  Reply mid = query(handleAvProgress, {{"id", id}});
  // Taken while the walk is held, so it must equal what the route has just sent. Encoding it after
  // the scan has ended shows whether later findings leaked into it.
  std::optional<av::engine::Task> copy = av::engine::GetTask(id);  // what the route encodes
  ASSERT_TRUE(copy);
  // Has to precede the wait: the task cannot end while the hook blocks it.
  go.set_value();
  (void)av::engine::detail::WaitTask(id);
  Reply end = query(handleAvProgress, {{"id", id}});
  // The scan went on without it: the copy shares no list with the record.
  EXPECT_EQ(json::Encode(*copy).value() + "\n", mid.body);

  nlohmann::json m = Parsed(mid), e = Parsed(end);
  EXPECT_EQ(m["done"], false);
  // Just a.txt has been inspected, as the walk stands before b.txt.
  EXPECT_EQ(m["scanned"], 1);
  EXPECT_EQ(m["threats"].size(), 1u);
  EXPECT_EQ(e["done"], true);
  EXPECT_EQ(e["stage"], "已完成");
  EXPECT_EQ(e["threats"].size(), 2u);
}

TEST_F(AvRoutes, AProgressWindowCarriesOnlyTheAskedFindingsAndTheirCount) {
  for (std::string f : {"a", "b", "c"}) m_.Write(R"(C:\w\)" + f + ".txt", "zzmark-hit");
  nlohmann::json whole = scan("custom", R"(C:\w)");
  ASSERT_EQ(whole["threats"].size(), 3u);
  EXPECT_FALSE(whole.contains("threatCount")) << "a plain poll is the record as it is";
  const std::string id = whole["id"];
  // Bounds are read as leading digits. "2x" is 2 and leaves c; "-1" and "x" are no numbers, so
  // from falls back to 0; an empty limit means no limit. A number too large becomes the greatest
  // size: as from it lies past the end and gives nothing, as limit it cuts nothing off.
  const struct {
    Pairs q;
    std::vector<std::string> want;  // file names, in the record's order
  } cases[] = {
      {{{"from", "1"}}, {"b", "c"}},
      {{{"from", "1"}, {"limit", "1"}}, {"b"}},
      {{{"limit", "2"}}, {"a", "b"}},
      {{{"from", "0"}, {"limit", "0"}}, {}},
      {{{"from", "3"}}, {}},
      {{{"from", "7"}, {"limit", "2"}}, {}},
      {{{"from", "99999999999999999999999"}}, {}},
      {{{"from", "-1"}}, {"a", "b", "c"}},
      {{{"from", "x"}, {"limit", "99999999999999999999999"}}, {"a", "b", "c"}},
      {{{"from", "2x"}, {"limit", ""}}, {"c"}},
  };
  for (const auto& c : cases) {
    Pairs q = c.q;
    q.push_back({"id", id});
    nlohmann::json t = Parsed(query(handleAvProgress, q));
    std::string what = nlohmann::json(c.q).dump();
    std::vector<std::string> got;
    // In C:\w\a.txt the character at index 5 is the letter that tells the three files apart.
    for (const auto& f : t["threats"]) got.push_back(std::string(f["path"]).substr(5, 1));
    EXPECT_EQ(got, c.want) << what;
    // The count covers the whole record, even where the window is empty, so a page can tell how
    // far it is behind.
    EXPECT_EQ(t["threatCount"], 3) << what;
    t.erase("threatCount");
    // With the count gone and the full list put back, the window reply must equal the plain one,
    // which proves that no other field depends on the window.
    t["threats"] = whole["threats"];
    EXPECT_EQ(t, whole) << what << ": the rest of the record as it is";
  }
}

TEST_F(AvRoutes, RestoreNeverReplacesAndTrustsWhatCameBack) {
  const std::string file = R"(C:\s\a'&.txt)";
  m_.Write(file, "zzmark-hit");
  nlohmann::json t = scan("path", R"(C:\s)");
  ASSERT_EQ(t["threats"].size(), 1u);
  const nlohmann::json& f = t["threats"][0];
  // Hands the finding's own path, name and level back, the name as the rule.
  Reply w = ThroughTable("POST", "/api/av/quarantine",
                         nlohmann::json{{"path", f["path"]}, {"rule", f["name"]}, {"level", f["level"]}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, HasSubstr(R"("name":"a'\u0026.txt")"));
  EXPECT_THAT(w.body, HasSubstr(R"("level":"malware","rule":"\u003cimg src=x onerror=alert(1)\u003e")"));
  std::string id = Parsed(w)["id"];
  EXPECT_EQ(read(file), "<missing>");

  // Another file now occupies the original place, and a restore must not overwrite it.
  m_.Write(file, "someone else's");
  const std::string restore = nlohmann::json{{"id", id}}.dump();
  w = ThroughTable("POST", "/api/av/quarantine/restore", restore);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"error":"原位置已经有同名文件，先处理掉再还原"})"
                    "\n");
  EXPECT_EQ(read(file), "someone else's");
  // The refused restore has kept the entry for another try and has added nothing to the allow
  // list.
  nlohmann::json list = Parsed(ThroughTable("GET", "/api/av/quarantine"));
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["items"][0]["id"], id);
  EXPECT_EQ(Parsed(ThroughTable("GET", "/api/av/allow"))["count"], 0);

  ASSERT_TRUE(platform::fs::Remove(file));
  w = ThroughTable("POST", "/api/av/quarantine/restore", restore);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"message":"已还原到 C:\\s\\a'\u0026.txt，并加入白名单"})"
                    "\n");
  EXPECT_EQ(read(file), "zzmark-hit");
  // The restored file is put on the allow list; otherwise the next scan would report it again.
  nlohmann::json allow = Parsed(ThroughTable("GET", "/api/av/allow"));
  EXPECT_EQ(allow["count"], 1);
  EXPECT_EQ(allow["items"][0]["path"], file);
  EXPECT_EQ(allow["items"][0]["note"], "隔离区还原后自动信任");
  EXPECT_EQ(testutil::ActivityLines().front(), "隔离区|已还原并加入白名单：" + file);
  // Reads the list, as DELETE does not remove anything here; the count is 0 because restoring used
  // up the entry.
  EXPECT_EQ(Parsed(ThroughTable("DELETE", "/api/av/quarantine"))["count"], 0);

  w = ThroughTable("POST", "/api/av/quarantine/restore", restore);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"error":"隔离区里没有这条记录"})"
                    "\n");

  // The trusted file is no finding any more; a deleted entry is gone with its stored file.
  EXPECT_EQ(scan("path", R"(C:\s)")["threats"].size(), 0u);
  // Being on the allow list keeps a file out of the findings, but does not prevent quarantining it
  // by hand. Rule and level may be left out.
  w = ThroughTable("POST", "/api/av/quarantine", nlohmann::json{{"path", file}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  nlohmann::json q = Parsed(w);
  w = ThroughTable("POST", "/api/av/quarantine/delete", nlohmann::json{{"id", q["id"]}}.dump());
  EXPECT_EQ(w.body, R"({"message":"已彻底删除"})"
                    "\n");
  // The reply's store field is the name of the kept file inside the quarantine directory.
  EXPECT_EQ(read(std::string(R"(C:\eng\quarantine\)") + q["store"].get<std::string>()), "<missing>");
  EXPECT_EQ(Parsed(ThroughTable("GET", "/api/av/quarantine"))["count"], 0);
}

TEST_F(AvRoutes, AllowListAddsOnceAndRemovesIgnoringCase) {
  // Creates D:\tools along with the file, as a path that does not exist is refused.
  m_.Write(R"(D:\tools\x.exe)");
  const std::string add = R"({"path":"D:\\tools","note":"自己的"})";
  Reply w = ThroughTable("POST", "/api/av/allow", add);
  EXPECT_EQ(w.status, 200) << w.body;
  // The entry is marked as a directory; the text stops before the time, which is not fixed.
  EXPECT_THAT(w.body, HasSubstr(R"({"path":"D:\\tools","note":"自己的","dir":true,"time":")"));
  w = ThroughTable("POST", "/api/av/allow", add);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"error":"这个路径已经在白名单里了"})"
                    "\n");
  EXPECT_EQ(Parsed(ThroughTable("GET", "/api/av/allow"))["count"], 1);
  // Added as D:\tools and removed as d:\TOOLS.
  w = ThroughTable("POST", "/api/av/allow/remove", R"({"path":"d:\\TOOLS"})");
  EXPECT_EQ(w.body, R"({"message":"已移出白名单"})"
                    "\n");
  EXPECT_EQ(ThroughTable("GET", "/api/av/allow").body, R"({"items":[],"count":0})"
                                                         "\n");
}

TEST_F(AvRoutes, ADamagedStoreIsShownAboveWhatCouldBeRead) {
  const struct {
    std::string store, route;
  } cases[] = {{R"(C:\eng\quarantine\index.json)", "/api/av/quarantine"}, {R"(C:\eng\allow.json)", "/api/av/allow"}};
  for (const auto& [store, route] : cases) {
    m_.Write(store, "{broken");
    // The second look matters: the first read may already have set the broken file aside, yet the
    // notice must still be there.
    for (int look = 0; look < 2; look++) {
      Reply w = ThroughTable("GET", route);
      EXPECT_EQ(w.status, 200) << route;
      EXPECT_THAT(w.body, HasSubstr(R"({"items":[],"count":0,"damaged":")")) << route;
      EXPECT_THAT(Parsed(w).value("damaged", ""), HasSubstr(winpath::Base(store) + " 已损坏，原文件原样留在 ")) << route;
    }
  }
}

TEST_F(AvRoutes, HistoryCountReadsALeadingNumber) {
  // Forty records are more than the default of 30, so a default and an unlimited answer can be
  // told apart.
  for (int i = 0; i < 40; i++) av::engine::appendScanHistory({.time = clk_.Now(), .mode = "quick", .result = "r"});
  const struct {
    std::optional<std::string> n;
    size_t want;
  } cases[] = {{std::nullopt, 30}, {"abc", 30}, {"", 30}, {"0", 20}, {"-3", 20}, {"5x", 5}, {"+7", 7}, {"99999999999", 40}};
  // No number at all gives the default 30. Zero and negative numbers are passed on to LoadHistory,
  // which answers with 20. "5x" is read as 5 and "+7" as 7, while 99999999999 is clamped to the
  // largest int and so returns all 40.
  for (const auto& c : cases) {
    Pairs q;
    // A missing parameter and an empty one are separate cases, though both end at 30.
    if (c.n) q.push_back({"n", *c.n});
    Reply w = query(handleAvHistory, q);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(Parsed(w)["items"].size(), c.want) << c.n.value_or("(none)");
  }
}

TEST_F(AvRoutes, TheAutoScanSwitchTurnsOnlyOnABoolean) {
  // Any method but POST reads the switch.
  EXPECT_EQ(ThroughTable("PUT", "/api/av/autoscan").body, R"({"enabled":false})"
                                                           "\n");
  // Member names of a body match without regard to case.
  Reply w = ThroughTable("POST", "/api/av/autoscan", R"({"Enabled":true})");
  EXPECT_EQ(w.body, R"({"enabled":true})"
                    "\n");
  const std::string stored = read(av::engine::autoScanPath());
  // None of these holds a boolean under enabled. The switch is on at this point, so a body wrongly
  // taken as false would show in the stored file and in LoadAutoScan.
  for (std::string body : {"", "off", "{}", R"({"enabled":"false"})", R"({"enabled":null})", "[false]", "null"}) {
    w = ThroughTable("POST", "/api/av/autoscan", body);
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_EQ(w.body, R"({"error":"bad json"})"
                      "\n")
        << body;
  }
  EXPECT_EQ(read(av::engine::autoScanPath()), stored);
  EXPECT_TRUE(av::engine::LoadAutoScan());
  w = ThroughTable("POST", "/api/av/autoscan", R"({"enabled":false})");
  EXPECT_EQ(w.body, R"({"enabled":false})"
                    "\n");
  // Newest first, and just the two accepted changes: the refused bodies logged nothing.
  EXPECT_THAT(testutil::ActivityLines(), ::testing::ElementsAre("设置|巡检后自动快扫：false", "设置|巡检后自动快扫：true"));
}

TEST_F(AvRoutes, OddNamesGiveValidJSONEverywhere) {
  m_.Write(R"(C:\o\b'&.txt)", "zzmark-hit");
  // A host name that is no UTF-8 is spelled with U+F000 + byte: listed, scanned, valid JSON.
  std::ofstream(m_.Host(R"(C:\o)") + "/c\xff.txt") << "zzmark-hit";
  // Hash signature names are bytes from the database files, taken as they are.
  m_.Write(R"(C:\o\d.bin)", "odd-name-hit");
  m_.Write(R"(C:\eng\hashes.tsv)", "m\td0dcadbaaf8784e11d5d874e6b3af77b\t0\tWin.Odd\xff\xfe\t\n");
  // The database has to be loaded again after its file was written, or the scan would not know the
  // new signature.
  av::engine::loadHashDB();
  nlohmann::json t = scan("custom", R"(C:\o)");
  EXPECT_EQ(t["scanned"], 3);
  Reply w = query(handleAvProgress, {{"id", t["id"].get<std::string>()}});
  EXPECT_THAT(w.body, HasSubstr(R"("path":"C:\\o\\b'\u0026.txt")"));
  // Byte 0xFF appears as U+F000 + 0xFF = U+F0FF.
  EXPECT_THAT(w.body, HasSubstr("\"path\":\"C:\\\\o\\\\c\uF0FF.txt\""));
  EXPECT_THAT(w.body, HasSubstr(R"("name":"\u003cimg src=x onerror=alert(1)\u003e")"));
  // The two stray bytes become two replacement characters, one for each byte.
  EXPECT_THAT(w.body, HasSubstr(R"("name":"Win.Odd\ufffd\ufffd")"));
  // Bytes of a body that are no UTF-8 come back as U+FFFD.
  w = ThroughTable("POST", "/api/av/scan", "{\"mode\":\"path\",\"path\":\"C:\\\\o\\\\\xff\"}");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Parsed(w)["error"], "路径不存在：C:\\o\\\uFFFD");
  w = ThroughTable("POST", "/api/av/quarantine", R"({"path":"C:\\o\\b'\u0026.txt","rule":"<img>"})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(w.body, HasSubstr(R"("rule":"\u003cimg\u003e")"));
  w = ThroughTable("POST", "/api/av/quarantine", "{\"path\":\"C:\\\\o\\\\d.bin\",\"rule\":\"Win.Odd\xff\"}");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Parsed(w)["rule"], "Win.Odd\uFFFD");
  // These replies repeat the odd names from stored records, and here it is enough that they parse.
  for (const char* path : {"/api/av/quarantine", "/api/av/history", "/api/av/status"}) (void)Parsed(ThroughTable("GET", path));
}

}  // namespace
}  // namespace veltrane::app
