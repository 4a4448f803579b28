// The parts of an HTTP/1.1 request the server reads itself, on the exact bytes sent: the header
// lines of the head (not decoded, empty values and repeats kept, so the guard sees what came),
// the request target, and the body's framing. The HTTP library reads the head too, but it decodes
// values, drops empty ones and keeps only some repeats.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/http.h"
#include "base/error.h"

namespace veltrane::app {

struct Head {
  std::string method;
  std::string target;
  std::string version;
  Pairs headers;  // in the order sent
};

// A head from the request line to the blank line. Lines end in CRLF; a line that ends in a bare LF
// or has no colon is skipped, as the HTTP library skips it. Nullopt for a bad request line.
std::optional<Head> ParseHead(std::string_view raw);

struct Target {
  std::string path;                 // percent-decoded, without the query
  std::optional<std::string> host;  // the authority of an absolute-form target ("http://h/p")
};

// Origin form "/p?q" or absolute form "http://host/p?q" (whose host stands in for the Host header).
Target ParseTarget(std::string_view target);

struct Framing {
  enum Kind { kNone, kLength, kChunked } kind = kNone;
  uint64_t length = 0;
};

// Transfer-Encoding "chunked" or a single Content-Length; an error for any other framing.
Result<Framing> BodyFraming(const Pairs& headers);

// Where a body is read from: Read returns the bytes read, 0 at the end, below 0 on failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ssize_t Read(char* p, size_t n) = 0;
};

enum class BodyResult { kOk, kTooBig, kBroken };

// Reads the body the framing announces, at most cap bytes of it: a longer one is kTooBig, found
// from its length before a byte of it is read where the length is known.
BodyResult ReadBody(ByteSource& in, const Framing& f, size_t cap, std::string& out);

}  // namespace veltrane::app
