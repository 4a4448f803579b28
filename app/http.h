// What a handler sees of a request and how it answers. Handlers never touch the wire: the server
// parses the request into a Request and writes the filled Reply out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace veltrane::winicon {
struct Icon;
}

namespace veltrane::app {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  Pairs query;         // ordered by name, repeated names in order
  Pairs headers;       // names compare without regard to case
  std::string body;    // already read, under the server's cap
  std::string peerAddr;
  uint16_t peerPort = 0;
  uint16_t localPort = 0;

  // First value of a query parameter, nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // First value of a header (case-insensitive name), nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// The writer of a streamed reply. Each Write goes out at once as one chunk; once a write fails
// (the client went away) or the server is closing, every later Write returns false and the stop
// token is set, so a producer loop ends.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view bytes) = 0;
  virtual std::stop_token StopToken() const = 0;
  // One server-sent event: each line of data as a "data:" line, then a blank line.
  bool Event(std::string_view data);
  // An SSE comment line, for keep-alive beats that let a stalled producer notice a gone client.
  bool Comment(std::string_view text);
};

using StreamFn = std::function<void(StreamWriter&)>;

struct Reply {
  int status = 200;
  Pairs headers;
  std::string body;
  StreamFn stream;  // set by Stream: the body is produced after the handler returns

  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string> Header(std::string_view name) const;
  // A reply of raw bytes.
  void Bytes(int status, std::string_view contentType, std::string body);
  // A chunked reply that fn writes while the connection lasts; headers set before are kept.
  void Stream(std::string_view contentType, StreamFn fn);
};

// Status and value as Go-compatible JSON with a trailing newline, Content-Type application/json.
void jsonResp(Reply& w, int status, const json::Value& v);
template <class T>
  requires json::detail::IsRecord<T>
void jsonResp(Reply& w, int status, const T& v) {
  auto body = json::Encode(v);
  // An encoding failure cannot change the status any more; the body stays short, as it would.
  w.status = status;
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.body = body ? *body + "\n" : std::string();
}
// {"error": text}
void errorResp(Reply& w, int status, std::string_view text);
// A plain-text error with a trailing newline, never sniffed as anything else.
void textError(Reply& w, int status, std::string_view text);

// The status for a failure: the caller's status for what the caller got wrong (bad input, a thing
// that is not there or already is), 500 for the program's own faults.
int callerStatus(const Error& e, int status);

// An icon's image, kept a day by the page and never run.
void iconReply(Reply& w, winicon::Icon icon);

}  // namespace veltrane::app
