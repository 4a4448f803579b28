/*
 * Tests the desktop organiser and recent-files routes through the full mux, so method refusals and
 * handler errors come out as a client would see them. Each test gets a fake machine with one file
 * on the desktop and one in Documents. Requests within a test depend on each other: undo needs an
 * earlier apply, and open or reveal needs an earlier recent scan that listed the path. Programs
 * that would be launched are recorded and compared by their arguments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "app/server.h"
#include "base/json.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::kHost;

class DeskorgRecentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.Write(R"(C:\Users\u\Desktop\a.pdf)", "a");
    // The space, semicolon, ampersand and quote would break a command line built by plain joining,
    // so the open test shows that the path arrives as one argument.
    m.Write(R"(C:\Users\u\Documents\r e;p&o'rt.docx)", "r");
    auto built = buildMux();
    ASSERT_TRUE(built);
    mux = std::move(*built);
  }

  // Sends the same host in the header as is given to Handle, so requests are not turned away for
  // their host.
  Reply send(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.headers = {{"Host", std::string(kHost)}};
    Reply w;
    Handle(mux, kHost, true, r, w);
    return w;
  }

  testing::FakeMachine m;
  Mux mux;
};

TEST_F(DeskorgRecentRoutes, RepliesAndRefusals) {
  // 5001 entries are one more than the limit of 5000. The run of spaces is legal JSON whitespace
  // and must not disturb the decoding.
  std::string many = "{\"paths\":[" + std::string(5000, ' ');
  for (int i = 0; i < 5001; ++i) many += (i ? ",\"x\"" : "\"x\"");
  many += "]}";
  // Order matters. The first undo is refused because nothing has been applied yet; the later apply
  // moves a.pdf, the scan then reports that batch, and the last undo takes it back. Reveal is
  // refused although a.pdf exists, because no recent scan has listed it.
  struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {"POST", "/api/deskorg/apply", "not json", 400, R"({"error":"参数不对"})"},
      {"POST", "/api/deskorg/apply", R"({"paths":"x"})", 400, R"({"error":"参数不对"})"},
      {"POST", "/api/deskorg/apply", many, 400, R"({"error":"一次最多整理 5000 个文件"})"},
      {"POST", "/api/deskorg/undo", "", 400, R"({"error":"没有可撤销的整理记录"})"},
      {"GET", "/api/deskorg/apply", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/recent", "", 405, R"({"error":"GET only"})"},
      {"GET", "/api/recent/open", "", 405, R"({"error":"POST only"})"},
      {"POST", "/api/recent/open", "{", 400, R"({"error":"bad json: )"},
      {"POST", "/api/recent/reveal", R"({"path":"C:\\Users\\u\\Desktop\\a.pdf"})", 400,
       R"({"error":"这个文件不在最近扫描结果里，先刷新列表"})"},
      {"POST", "/api/deskorg/apply", R"({"paths":["C:\\Users\\u\\Desktop\\a.pdf"]})", 200,
       R"({"moved":1,"failed":0,"bytesMB":0})"},
      {"GET", "/api/deskorg/scan", "", 200, R"("lastBatch":{"id":")"},
      {"POST", "/api/deskorg/undo", "", 200, R"({"moved":1,"failed":0,"bytesMB":0})"},
  };
  for (const auto& c : cases) {
    Reply w = send(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_THAT(w.body, ::testing::HasSubstr(c.contains)) << c.path;
  }
  // The final undo must have put the file back where it began.
  EXPECT_TRUE(platform::fs::Exists(R"(C:\Users\u\Desktop\a.pdf)"));
}

TEST_F(DeskorgRecentRoutes, RecentListsAndOpensTheListedPath) {
  // Leaves the oddly named document as the only file the scan can list.
  ASSERT_TRUE(platform::fs::Remove(R"(C:\Users\u\Desktop\a.pdf)"));
  Reply w = send("GET", "/api/recent");
  ASSERT_EQ(w.status, 200);
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v);
  ASSERT_EQ((*v)["items"].size(), 1u);
  // The path is taken from the reply, as a page would do, because only listed paths are accepted.
  std::string listed = (*v)["items"][0]["path"].get<std::string>();

  // Answers every command with a default reply, so the handlers see a result while the recorder
  // keeps the arguments.
  platform::exec::Recorder rec([](const platform::exec::Command&) {
    return std::optional<platform::exec::HookReply>(platform::exec::HookReply{});
  });
  json::Value body = json::Value::object({{"path", listed}});
  Reply o = send("POST", "/api/recent/open", body.dump());
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "{\"message\":\"已打开\"}\n");
  Reply r = send("POST", "/api/recent/reveal", body.dump());
  EXPECT_EQ(r.body, "{\"message\":\"已定位\"}\n");
  // Explorer takes "/select," and the path joined as one argument, whereas the first command
  // passes the path separately.
  EXPECT_THAT(rec.Argvs(), ::testing::ElementsAre(
                               ::testing::ElementsAre("rundll32.exe", "url.dll,FileProtocolHandler", listed),
                               ::testing::ElementsAre("explorer.exe", "/select," + listed)));
}

}  // namespace
}  // namespace veltrane::app
