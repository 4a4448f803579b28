/*
 * Sends context-menu requests through the route table, so method checks, body decoding and the
 * registry work behind the handlers are tested together. The fake machine's registry carries state
 * from one request to the next: a switch made by a set request must show up in the following list.
 * The second test reads the registry directly to see that refused ids leave no trace.
 */
#include <gtest/gtest.h>

#include "app/route_test_util.h"
#include "internal/ctxmenu/ctxmenu.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

namespace reg = platform::reg;

TEST(CtxmenuRoutes, ListAndSet) {
  testing::FakeMachine m;
  EXPECT_EQ(testutil::ThroughTable("GET", "/api/ctxmenu/list").body, "[]\n") << "nothing registered";
  // Acme has a CLSID as its default value and can be switched; Plain has none, so it is listed
  // with canToggle false and an empty clsid.
  ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Classes\*\shellex\ContextMenuHandlers\Acme]
@="{D3A3C1A0-1111-2222-3333-444455556666}"
[HKEY_LOCAL_MACHINE\Software\Classes\Directory\Background\shellex\ContextMenuHandlers\Plain]
)"));
  // Stops before "blocked", so the cases can append either state to the same text.
  const std::string acme =
      R"({"key":"HKLM|Software\\Classes\\*\\shellex\\ContextMenuHandlers|Acme","name":"Acme","scope":"文件 · 所有用户",)"
      R"("clsid":"{D3A3C1A0-1111-2222-3333-444455556666}","dll":"",)";
  const std::string plain =
      R"({"key":"HKLM|Software\\Classes\\Directory\\Background\\shellex\\ContextMenuHandlers|Plain","name":"Plain",)"
      R"("scope":"桌面空白 · 所有用户","clsid":"","dll":"","blocked":false,"canToggle":false})";
  // The cases run in order on one registry, so moving one changes the later replies. The first
  // accepted set passes the id in lower case without braces, yet the list must then show the
  // braced upper-case entry as blocked; the next set uses the full form and unblocks it again.
  struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/ctxmenu/set", "", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "/api/ctxmenu/set", "clsid=x", 400, "{\"error\":\"参数不对\"}\n"},
      {"POST", "/api/ctxmenu/set", "", 400, "{\"error\":\"参数不对\"}\n"},
      {"POST", "/api/ctxmenu/set", R"({"clsid":"","off":true})", 400, "{\"error\":\"这条没有 CLSID，不支持开关\"}\n"},
      {"POST", "/api/ctxmenu/set", R"({"clsid":"{x}\\Evil","off":true})", 400, "{\"error\":\"CLSID 格式不对\"}\n"},
      {"POST", "/api/ctxmenu/set", R"({"clsid":"d3a3c1a0-1111-2222-3333-444455556666","off":true})", 200,
       "{\"message\":\"已更新\"}\n"},
      {"POST", "/api/ctxmenu/list", "", 200, "[" + acme + R"("blocked":true,"canToggle":true},)" + plain + "]\n"},
      {"POST", "/api/ctxmenu/set", R"({"clsid":"{D3A3C1A0-1111-2222-3333-444455556666}","off":false})", 200,
       "{\"message\":\"已更新\"}\n"},
      {"GET", "/api/ctxmenu/list", "", 200, "[" + acme + R"("blocked":false,"canToggle":true},)" + plain + "]\n"},
  };
  for (const auto& c : cases) {
    auto w = testutil::ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
}

TEST(CtxmenuRoutes, TextThatIsNoGUIDLeavesTheBlockedKeyAlone) {
  testing::FakeMachine m;
  const std::string kept = "{0AB1C2D3-AAAA-BBBB-CCCC-DDDDEEEEFFFF}";
  ASSERT_EQ(testutil::ThroughTable("POST", "/api/ctxmenu/set", R"({"clsid":")" + kept + R"(","off":true})").status, 200);
  // A missing key gives an empty list and an unreadable one a marker, so neither can be mistaken
  // for the single kept id.
  auto names = [] {
    auto k = reg::OpenKey(reg::HKCU, ctxmenu::kBlockedKey, reg::Read);
    return k ? k->ReadValueNames().value_or(std::vector<std::string>{"(unreadable)"}) : std::vector<std::string>{};
  };
  for (const char* off : {"true", "false"}) {
    // The doubled backslashes are JSON escapes: the handler receives ..\x and {x}\Evil, each with
    // one backslash. The last text is merely far too long for a GUID.
    for (const std::string& clsid : {std::string(R"(..\\x)"), std::string(R"({x}\\Evil)"), std::string(1000, 'a')}) {
      const std::string body = R"({"clsid":")" + clsid + R"(","off":)" + off + "}";
      auto w = testutil::ThroughTable("POST", "/api/ctxmenu/set", body);
      EXPECT_EQ(w.status, 400) << body;
      EXPECT_EQ(w.body, "{\"error\":\"CLSID 格式不对\"}\n") << body;
      // Checked after every request and for both directions, since unblocking with a bad id could
      // remove a value just as blocking could add one.
      EXPECT_EQ(names(), std::vector<std::string>{kept}) << body;
    }
  }
}

}  // namespace
}  // namespace veltrane::app
