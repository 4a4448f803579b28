// Test helpers for the handlers: a request through the whole route table, as the server hands it
// over (so method classes and body caps count), or a POST straight into one handler. A path's
// "?a=1&b=2" becomes the query, taken as written (no percent-decoding).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http.h"
#include "app/server.h"
#include "internal/actlog/actlog.h"

namespace veltrane::app::testutil {

inline constexpr std::string_view kHost = "127.0.0.1:8787";

inline Reply ThroughTable(std::string method, std::string path, std::string body = "", uint16_t localPort = 8787) {
  static const Mux mux = buildMux().value();
  Request r;
  r.method = std::move(method);
  if (size_t q = path.find('?'); q != std::string::npos) {
    std::string_view rest = std::string_view(path).substr(q + 1);
    while (!rest.empty()) {
      std::string_view pair = rest.substr(0, rest.find('&'));
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
      size_t eq = pair.find('=');
      r.query.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    path.resize(q);
  }
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = {{"Host", std::string(kHost)}};
  r.localPort = localPort;
  Reply w;
  Handle(mux, kHost, true, r, w);
  return w;
}

// A reply's body as JSON: Go's encoder writes every reply, so a strict parser takes it whole.
inline nlohmann::json Parsed(const Reply& w) {
  try {
    return nlohmann::json::parse(w.body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not valid JSON: " << e.what() << ": " << w.body;
    return nullptr;
  }
}

inline Reply PostTo(void (*h)(const Request&, Reply&), std::string body, Pairs query = {}) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  r.query = std::move(query);
  Reply w;
  h(r, w);
  return w;
}

// The activity log, newest first, each entry as "kind|text".
inline std::vector<std::string> ActivityLines() {
  std::vector<std::string> out;
  for (const actlog::Entry& e : actlog::Load(0)) out.push_back(e.kind + "|" + e.text);
  return out;
}

// A request through the table and the reply it must get: the status and the body, which the
// handlers end with a line break.
struct Exchange {
  std::string method, path, body;
  int status;
  std::string reply;
};

inline void ExpectReplies(const std::vector<Exchange>& cases) {
  for (const auto& c : cases) {
    Reply w = ThroughTable(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << w.body;
    EXPECT_EQ(w.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace veltrane::app::testutil
