// A fake of the maker's device backend on 127.0.0.1 over TLS: canned replies by request path
// (404 with "{}" for the rest), every request recorded by LoopbackServer.
//
//   testing::FakeBackend be;
//   http::SetTestCA(be.CAFile());  guardapi::SetBase(be.URL());
//   be.Answer("/api/v1/sample/report", 200, R"({"code":0,"data":{}})");
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback.h"

namespace veltrane::testing {

class FakeBackend {
 public:
  FakeBackend();
  // Replaces the reply for path (the request target as sent).
  void Answer(std::string_view path, int status, std::string_view body,
              std::string_view contentType = "application/json");
  std::vector<Received> Requests() const { return srv_.Requests(); }
  // The requests for one path, in arrival order.
  std::vector<Received> RequestsTo(std::string_view path) const;
  std::string URL() const { return srv_.URL(); }
  const std::string& CAFile() const { return srv_.CAFile(); }

 private:
  struct Canned {
    int status = 404;
    std::string body = "{}";
    std::string contentType = "application/json";
  };
  mutable std::mutex mu_;
  std::map<std::string, Canned, std::less<>> replies_;
  LoopbackServer srv_;
};

}  // namespace veltrane::testing
