/*
 * Checks the device binding's refresh and status handlers against a local TLS server that gives
 * the same reply to every request. Refresh without a saved token must stop before the network;
 * with one it attaches first and sends a heartbeat on the next call. The replies are compared with
 * the state file on the fake machine, so what the page sees and what is saved must agree.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/routes.h"
#include "app/server.h"
#include "base/http.h"
#include "internal/guardapi/guardapi.h"
#include "internal/secure/secure.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"

namespace veltrane::app {
namespace {

// A fake machine and a TLS backend that accepts everything with one reply.
class GuardRoutes : public ::testing::Test {
 protected:
  // The CA, base URL and binding state are process-wide, so they are set before each test and put
  // back in the destructor. The backend is a member and is therefore still running while that
  // cleanup happens.
  GuardRoutes() {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    http::SetTestCA(backend.CAFile());
    guardapi::SetBase(backend.URL());
    guardapi::detail::Reset();
  }
  ~GuardRoutes() override {
    guardapi::detail::Reset();
    guardapi::SetBase("");
    http::SetTestCA("");
  }
  Reply call(void (*h)(const Request&, Reply&)) {
    Request r;
    r.method = "POST";
    Reply w;
    h(r, w);
    return w;
  }
  // Gives the raw bytes, or an empty string when the file does not exist.
  std::string stateFile() const {
    std::ifstream f(m.Host(R"(C:\h\guard_state.json)"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  testing::FakeMachine m;
  testing::LoopbackServer backend{[](const testing::Received&, testing::Conn& c) {
                                    c.Reply(200, R"({"code":0,"data":{"configVersion":"v1","version":"v1","items":{"ti_report":true}}})");
                                  },
                                  /*tls=*/true};
};

TEST_F(GuardRoutes, RefreshNeedsALoginAndAPost) {
  Reply w = call(handleGuardRefresh);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"error\":\"请先登录Qarvel账号\"}\n");

  const EmbeddedFile files[] = {{"index.html", "<p>home</p>"}};
  auto mux = BuildMux(RouteTable(), files);
  ASSERT_TRUE(mux) << mux.error().text();
  Request get;
  get.method = "GET";
  get.path = "/api/guard/refresh";
  get.headers = {{"Host", "127.0.0.1:8787"}};
  Reply refused;
  Handle(*mux, "127.0.0.1:8787", true, get, refused);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"POST only\"}\n");
  // Neither the missing login nor the wrong method may cause any backend traffic.
  EXPECT_EQ(backend.RequestCount(), 0u);
}

TEST_F(GuardRoutes, RefreshAttachesThenBeatsAndStatusShowsWhatWasSaved) {
  ASSERT_TRUE(secure::SaveToken("tok-1"));
  Reply first = call(handleGuardRefresh);
  EXPECT_EQ(first.status, 200);
  ASSERT_GE(backend.RequestCount(), 1u);
  EXPECT_EQ(backend.Requests()[0].target, "/v1/auth/attach");
  // The reply is the saved JSON byte for byte plus the newline that ends a JSON response.
  EXPECT_EQ(first.body, stateFile() + "\n");
  EXPECT_NE(first.body.find(R"("attached":true)"), std::string::npos);

  // An attach may send more than one request, so the count taken here is the index of the first
  // request made by the second refresh.
  size_t n = backend.RequestCount();
  Reply second = call(handleGuardRefresh);
  EXPECT_EQ(backend.Requests()[n].target, "/v1/device/heartbeat");
  EXPECT_EQ(call(handleGuardStatus).body, second.body);
  EXPECT_EQ(second.body, stateFile() + "\n");

  // Clearing must empty the visible status too, not just the saved binding.
  guardapi::Clear();
  std::string after = call(handleGuardStatus).body;
  EXPECT_NE(after.find(R"("attached":false,"lastOk":0,"lastError":"","configVersion":"","config":null,)"),
            std::string::npos)
      << after;
}

}  // namespace
}  // namespace veltrane::app
