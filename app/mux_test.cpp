/*
 * Drives the route table and its wrapper in memory: the tests build a Mux from the real rows or
 * from small tables, pass hand-made requests to Handle and check the Reply. The req helper sends
 * the Host the guard accepts, so a request reaches dispatch unless a test changes its headers or
 * peerOk. Most handlers are stubs, which leaves routing, method tests, the guard, logging and
 * recovery as the things under test. The JSON test calls jsonResp directly, and the log count test
 * runs a real handler on a fake machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "app/route_test_util.h"
#include "app/server.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "internal/actlog/actlog.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::kHost;

Request req(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = {{"Host", std::string(kHost)}};
  return r;
}

// Paths are given without a leading slash, as BuildMux stores them. "index.html" has to be among
// them or every build with this list would fail.
const EmbeddedFile kMuxFiles[] = {{"index.html", "<p>home</p>"}, {"app.js", "x()"}, {"img/logo.png", "PNG"}};

// Every row of the real table: a refused method gets its class's 405 text and never reaches the
// handler; an accepted one does. Rows added later are covered without touching this test.
TEST(RouteTable, EveryRouteTestsItsMethodClass) {
  struct Class {
    std::set<std::string> accepted;  // empty: every method
    std::string refusal;
  };
  // Written out apart from the switch in MethodRefusal, so a change to a class's methods or text
  // there shows up as a failure here.
  const std::map<Methods, Class> classes = {
      {Methods::kPostOnly, {{"POST"}, "POST only"}},
      {Methods::kGetOnly, {{"GET"}, "GET only"}},
      {Methods::kGetPost, {{"GET", "POST"}, "GET/POST only"}},
      {Methods::kGetPostDelete, {{"GET", "POST", "DELETE"}, "GET/POST/DELETE only"}},
      {Methods::kGetListPostAdd, {{"GET", "POST"}, "POST only"}},
      {Methods::kPostChanges, {{}, ""}},
      {Methods::kAny, {{}, ""}},
  };
  std::vector<Route> rows = RouteTable();
  std::string called;
  // Handlers are swapped before the table is built, so none of the real work runs and a non-empty
  // called proves that the request got through.
  for (auto& r : rows) r.handler = [&called](const Request& q, Reply&) { called = q.method + " " + q.path; };
  auto mux = BuildMux(rows, kMuxFiles);
  ASSERT_TRUE(mux) << mux.error().text();
  for (const auto& row : rows) {
    // at() throws for a class missing from the map, so a new Methods value used by a row fails the
    // test until it is described above.
    const auto& cls = classes.at(row.methods);
    for (std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
      // Cleared for each method, or the record of an accepted request would still be there when
      // the next one is refused.
      called.clear();
      Reply w;
      Handle(*mux, kHost, true, req(m, row.path), w);
      if (!cls.accepted.empty() && !cls.accepted.contains(m)) {
        EXPECT_EQ(w.status, 405) << m << " " << row.path;
        EXPECT_EQ(w.body, fmt::format("{{\"error\":\"{}\"}}\n", cls.refusal)) << m << " " << row.path;
        EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(called, "") << m << " " << row.path;
      } else {
        EXPECT_EQ(called, m + " " + row.path);
      }
    }
  }
}

// Neither a trailing slash nor a shortened name reaches the route: both fall through to the static
// files and get their plain-text 404, even under /api/.
TEST(RouteTable, PathsAreExact) {
  auto mux = BuildMux({{"/api/win/state", Methods::kAny, [](const Request&, Reply& w) { w.body = "route"; }}}, kMuxFiles);
  ASSERT_TRUE(mux);
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/api/win/state", 200, "route", ""},
      {"/api/win/state/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/api/win/stat", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/", 200, "<p>home</p>", "text/html; charset=utf-8"},
      {"/app.js", 200, "x()", "text/javascript; charset=utf-8"},
      {"/img/logo.png", 200, "PNG", "image/png"},
      {"/img/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../index.html", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Reply w;
    Handle(*mux, kHost, true, req("GET", c.path), w);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    // The stub route sets no Content-Type, so its case leaves type empty and skips this check.
    if (!c.type.empty()) {
      EXPECT_EQ(w.Header("Content-Type"), c.type) << c.path;
    }
  }
}

TEST(RouteTable, MissingIndexFailsAndDuplicateRowsFail) {
  const EmbeddedFile none[] = {{"app.js", "x"}};
  EXPECT_FALSE(BuildMux({}, none));
  Route r{"/api/a", Methods::kAny, [](const Request&, Reply&) {}};
  EXPECT_FALSE(BuildMux({r, r}, kMuxFiles));
  // Also proves that the real table has no path twice, since BuildMux fails on that as well.
  EXPECT_TRUE(buildMux()) << "the embedded tree must hold index.html";
}

// Every case runs against an API route and the page itself, because the guard comes before routing
// and covers both. Host and Origin are compared as text: "localhost:8787" is refused although it
// names the same machine, and an origin that differs only in port or scheme is foreign.
TEST(Guard, RefusesOtherHostsOriginsSitesAndUsers) {
  int runs = 0;
  auto mux = BuildMux({{"/api/x", Methods::kAny, [&](const Request&, Reply& w) { ++runs, jsonResp(w, 200, json::Value::object()); }}}, kMuxFiles);
  ASSERT_TRUE(mux);
  struct Case {
    const char* name;
    Pairs headers;
    bool peerOk;
    int status;
  } cases[] = {
      {"own host", {{"Host", "127.0.0.1:8787"}}, true, 200},
      {"own origin", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1:8787"}}, true, 200},
      {"same-origin fetch", {{"Host", "127.0.0.1:8787"}, {"Sec-Fetch-Site", "same-origin"}}, true, 200},
      {"typed address", {{"Host", "127.0.0.1:8787"}, {"Sec-Fetch-Site", "none"}}, true, 200},
      {"localhost", {{"Host", "localhost:8787"}}, true, 403},
      {"no host", {}, true, 403},
      {"origin null", {{"Host", "127.0.0.1:8787"}, {"Origin", "null"}}, true, 403},
      {"other port", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1:8788"}}, true, 403},
      {"https origin", {{"Host", "127.0.0.1:8787"}, {"Origin", "https://127.0.0.1:8787"}}, true, 403},
      {"cross-site", {{"Host", "127.0.0.1:8787"}, {"Sec-Fetch-Site", "cross-site"}}, true, 403},
      {"same-site", {{"Host", "127.0.0.1:8787"}, {"Sec-Fetch-Site", "same-site"}}, true, 403},
      {"other user", {{"Host", "127.0.0.1:8787"}}, false, 403},
  };
  for (const auto& c : cases) {
    for (std::string path : {"/api/x", "/"}) {
      runs = 0;
      Request r = req("GET", path);
      // Replaces the Host that req put in, so the "no host" case really sends none.
      r.headers = c.headers;
      Reply w;
      Handle(*mux, kHost, c.peerOk, r, w);
      EXPECT_EQ(w.status, c.status) << c.name << " " << path;
      // The refusal is JSON for "/" too, since Admit writes it before anything is known about the
      // path.
      if (c.status == 403) {
        EXPECT_EQ(runs, 0) << c.name;
        EXPECT_TRUE(w.body.starts_with("{\"error\":\"")) << w.body;
      }
    }
  }
}

TEST(Wrapper, LogsApiRequestsEscapedAndRecoversFromPanics) {
  std::string lines;
  // Log output goes to this local string until the capture is taken off below, before the string
  // is read.
  log::CaptureForTest(&lines);
  auto mux = BuildMux({{"/api/boom", Methods::kAny, [](const Request&, Reply& w) {
                          w.body = "partial";
                          throw std::runtime_error("kaputt");
                        }},
                       {"/api/ok", Methods::kAny, [](const Request&, Reply& w) { jsonResp(w, 200, json::Value::object()); }}},
                      kMuxFiles);
  ASSERT_TRUE(mux);
  Reply boom;
  Handle(*mux, kHost, true, req("POST", "/api/boom"), boom);
  EXPECT_EQ(boom.status, 500);
  // Nothing of "partial" is left, and unlike the jsonResp replies this body has no trailing
  // newline.
  EXPECT_EQ(boom.body, R"({"error":"接口内部错误，已记录到日志"})");
  EXPECT_EQ(boom.Header("Content-Type"), "application/json; charset=utf-8");
  Reply ok, home, forged;
  Handle(*mux, kHost, true, req("GET", "/api/ok"), ok);
  EXPECT_EQ(ok.status, 200);
  Handle(*mux, kHost, true, req("GET", "/"), home);
  // Stands for a path sent with "%0a" and already decoded. Had the newline reached the log raw,
  // the rest would look like a line of its own with a valid stamp.
  Handle(*mux, kHost, true, req("GET", "/api/a\n2026/01/01 00:00:00 forged"), forged);
  log::CaptureForTest(nullptr);
  // Drop the "YYYY/MM/DD HH:MM:SS " stamps.
  std::string bare;
  for (const auto& l : text::Split(lines, "\n")) {
    // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all. The size test
    // also drops the empty piece after the last newline.
    if (l.size() > 20) bare += l.substr(20) + "\n";
  }
  // There is no line for "/", because only paths under /api/ are logged.
  EXPECT_EQ(bare, "POST /api/boom\npanic POST /api/boom: kaputt\nGET /api/ok\n"
                   "GET /api/a\\x0a2026/01/01 00:00:00 forged\n");
}

TEST(JsonResp, GoEncodingAndNewline) {
  Reply w;
  jsonResp(w, 201, json::Value::object({{"b", "<a&b>"}, {"a", 1}}));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");
  EXPECT_EQ(w.Header("content-type"), "application/json; charset=utf-8");
  Reply nul;
  jsonResp(nul, 200, actlog::LogsReply{});
  // A default reply's list is encoded as null, not as [].
  EXPECT_EQ(nul.body, "{\"items\":null}\n");
}

TEST(ToolsLogs, CountParameter) {
  testing::FakeMachine m;
  m.SetEnv("VELTRANE_HOME", R"(C:\h)");
  for (int i = 0; i < 5; ++i) actlog::Add("清理", fmt::format("第{}次", i));
  auto mux = buildMux();
  ASSERT_TRUE(mux);
  struct Case {
    std::string query;
    size_t items;
  } cases[] = {{"", 5}, {"n=2", 2}, {"n=0", 5}, {"n=-5", 5}, {"n=abc", 5}, {"n=3abc", 3}};
  for (const auto& c : cases) {
    Request r = req("GET", "/api/tools/logs");
    // substr(2) cuts off "n=", leaving the bare value that the server's parser would have put in
    // the query pairs.
    if (!c.query.empty()) r.query = {{"n", c.query.substr(2)}};
    Reply w;
    Handle(*mux, kHost, true, r, w);
    auto v = json::Parse(w.body);
    ASSERT_TRUE(v) << w.body;
    EXPECT_EQ((*v)["items"].size(), c.items) << c.query;
    // The loop counts from 0 to 4, so the entry added last carries the 4 and must come first
    // whatever the limit.
    EXPECT_EQ((*v)["items"][0]["text"], "第4次") << "newest first";
  }
}

}  // namespace
}  // namespace veltrane::app
