/*
 * Exercises the skin and autostart routes through the route table on a fake machine. The skin
 * tests cover three paths: repair of a bad settings file on reading, clamping or refusal of posted
 * settings, and the life of the background picture from upload to removal. The picture and the
 * settings are tied together, since the image mode holds only while a picture exists. The
 * autostart tests switch the setting and look for its value in the registry.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/route_test_util.h"
#include "app/server.h"
#include "internal/autostart/autostart.h"
#include "internal/skin/skin.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

using testutil::kHost;

// Through the whole route table, so that method classes count too.
Reply call(std::string method, std::string path, std::string body = "") {
  return testutil::ThroughTable(std::move(method), std::move(path), std::move(body));
}

// A body that does not parse becomes a null value, so the comparisons fail instead of reading an
// empty optional.
json::Value bodyOf(const Reply& w) { return json::Parse(w.body).value_or(json::Value()); }

class SkinRoutes : public ::testing::Test {
 protected:
  void SetUp() override { m_.SetEnv("VELTRANE_HOME", R"(C:\h)"); }
  testing::FakeMachine m_;
};

TEST_F(SkinRoutes, GetRepairsTheStoredFile) {
  // Each value here is unusable in its own way: neon and red fall back to the defaults, opacity 5
  // comes down to 1 and blur -3 goes up to 0. Keys missing from the file take defaults too, such
  // as dim 0.15.
  m_.Write(R"(C:\h\skin.json)", R"({"mode":"neon","color":"red","opacity":5,"blur":-3})");
  Reply w = call("GET", "/api/skin");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"mode":"default","color":"#f5f7fb","from":"#eaf1ff","to":"#f7f9fd","opacity":1,"blur":0,"dim":0.15,)"
            R"("cardAlpha":0.86,"heroFade":0.22,"dialogAlpha":0.94,"topbarAlpha":0.72,"accent":"#2f6feb","dark":false,)"
            R"("hasImage":false})"
            "\n");
}

TEST_F(SkinRoutes, PostSavesClampedAndRefusesBadInput) {
  Reply w = call("POST", "/api/skin", R"({"mode":"image","color":"#111","from":"#222","to":"#333","accent":"#444"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The reply gives the mode as loaded after the save. Image was asked for but there is no
  // picture, so it says default.
  EXPECT_EQ(w.body, R"({"hasImage":false,"message":"已保存","mode":"default"})" "\n");
  auto got = bodyOf(call("GET", "/api/skin"));
  // The body left these keys out, so they arrived as zero and were raised to their lower limits:
  // opacity to 0.15, cardAlpha to 0.4. A stored file that lacks them gets the defaults instead.
  for (auto [key, want] : {std::pair{"opacity", 0.15}, {"dim", 0}, {"cardAlpha", 0.4}, {"heroFade", 0},
                           {"dialogAlpha", 0.7}, {"topbarAlpha", 0.5}, {"blur", 0}}) {
    EXPECT_EQ(got[key].get<double>(), want) << key;
  }
  EXPECT_EQ(got["dark"], false);
  EXPECT_EQ(got["accent"], "#444");

  struct Case {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"mode":"color","color":"#111","from":"#222","to":"#333","accent":"#12345"})", "颜色格式不对: #12345"},
      {R"({"mode":"color","color":"#111","from":"#222","to":"#333","accent":""})", "颜色格式不对: "},
      {R"({"mode":"color","color":"#111","from":"#222","to":"#333"})", "颜色格式不对: "},
      {R"({"mode":"neon"})", "不支持的背景类型: neon"},
      {R"({"mode":"color","blur":"2"})", "bad json"},
      {"", "bad json"},
      {"{", "bad json"},
  };
  // A missing accent gives the same error as an empty one, because absent keys start as empty
  // text. A blur sent as a string already fails in decoding, hence "bad json".
  for (const auto& c : refused) {
    Reply r = call("POST", "/api/skin", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(bodyOf(r)["error"], c.error) << c.body;
  }
  EXPECT_EQ(bodyOf(call("GET", "/api/skin"))["accent"], "#444") << "refusals changed nothing";

  Reply put = call("PUT", "/api/skin", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, R"({"error":"GET/POST only"})" "\n");
}

TEST_F(SkinRoutes, PictureUploadServeAndClear) {
  Reply none = call("GET", "/api/skin/image");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"没有背景图"})" "\n");

  // The PNG signature is 8 bytes and 20 zero bytes follow, hence the 28 in the reply.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(20, '\0');
  Reply up = call("POST", "/api/skin/image", png);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, R"({"bytes":28,"message":"背景图已保存"})" "\n");
  // Empty, one byte over the limit, and 20 MiB. The handler cuts the last to 13 MiB before saving,
  // which is still over the limit, so it is refused and not stored cut short.
  for (size_t n : {size_t(0), skin::kMaxImage + 1, size_t(20) << 20}) {
    Reply r = call("POST", "/api/skin/image", std::string(n, 'x'));
    EXPECT_EQ(r.status, 400) << n;
    EXPECT_EQ(bodyOf(r)["error"], n ? "图片太大（上限 12MB）" : "图片为空") << n;
  }
  Reply got = call("GET", "/api/skin/image");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png) << "a refused upload keeps the old picture";
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  EXPECT_EQ(got.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Header("Content-Security-Policy"), "sandbox; default-src 'none'");

  // The upload takes HTML as well. The type is sniffed from the stored bytes on each GET, so it
  // changes from image/png to text/html.
  ASSERT_EQ(call("POST", "/api/skin/image", "<html><script>alert(1)</script>").status, 200);
  EXPECT_EQ(call("GET", "/api/skin/image").Header("Content-Type"), "text/html; charset=utf-8");

  // Much the same request as in the test above, but a picture is now stored, so the image mode is
  // kept.
  ASSERT_EQ(call("POST", "/api/skin", R"({"mode":"image","color":"#111","from":"#222","to":"#333","accent":"#444"})").body,
            R"({"hasImage":true,"message":"已保存","mode":"image"})" "\n");
  Reply del = call("DELETE", "/api/skin/image");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"背景图已清除"})" "\n");
  EXPECT_EQ(call("DELETE", "/api/skin/image").status, 200) << "nothing left to clear";
  EXPECT_EQ(call("GET", "/api/skin/image").status, 404);
  // Read from disk because a GET repairs what it loads and could hide a stale mode. Clearing the
  // picture must write the mode back to default and leave the accent alone.
  std::ifstream f(m_.Host(R"(C:\h\skin.json)"));
  std::string stored((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(stored.find("\"mode\": \"default\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"accent\": \"#444\""), std::string::npos) << stored;

  EXPECT_EQ(call("PUT", "/api/skin/image").body, R"({"error":"GET/POST/DELETE only"})" "\n");
}

class AutostartRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetExePath(R"(C:\Apps\Veltrane\veltrane.exe)");
  }
  testing::FakeMachine m_;
};

TEST_F(AutostartRoutes, PostSwitchesEverythingElseReads) {
  // The body asks for true, yet both methods just report the current state; unlike the skin
  // routes, PUT is not refused here.
  for (const char* m : {"GET", "PUT"}) EXPECT_EQ(call(m, "/api/autostart", R"({"enabled":true})").body, R"({"enabled":false})" "\n") << m;
  // Switching off what was never on succeeds.
  Reply off = call("POST", "/api/autostart", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false,"message":"已关闭开机自启"})" "\n");

  Reply on = call("POST", "/api/autostart", R"({"enabled":true})");
  EXPECT_EQ(on.body, R"({"enabled":true,"message":"已设为开机自启，下次登录会自动在后台跑"})" "\n");
  auto k = platform::reg::OpenKey(platform::reg::HKCU, autostart::kRunKey, platform::reg::QueryValue);
  ASSERT_TRUE(k);
  // The quotes are part of the stored value, around the path set in SetUp.
  EXPECT_EQ(k->GetStringValue("Veltrane").value_or(""), R"("C:\Apps\Veltrane\veltrane.exe")");
  EXPECT_EQ(call("PUT", "/api/autostart", R"({"enabled":false})").body, R"({"enabled":true})" "\n") << "PUT only reads";

  // The last one is valid JSON, but a string is not accepted for a boolean.
  for (const char* bad : {"", "{", R"({"enabled":"no"})"}) {
    Reply r = call("POST", "/api/autostart", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"bad json"})" "\n") << bad;
  }
}

TEST_F(AutostartRoutes, AFailedWriteIsReported) {
  // Without the Run key the write has nowhere to go, and it does not create the key. The system's
  // error comes back with a 400, where a pop-up setting that cannot be saved gives 500.
  ASSERT_TRUE(platform::reg::DeleteKey(platform::reg::HKCU, autostart::kRunKey));
  Reply r = call("POST", "/api/autostart", R"({"enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"写入开机自启失败：系统找不到指定的文件。"})" "\n");
}

}  // namespace
}  // namespace veltrane::app
