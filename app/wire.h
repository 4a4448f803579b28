// HTTP/1.1 as the server reads and writes it, on the exact bytes sent: the request line, the header
// lines of the head (not decoded, empty values and repeats kept, so the request guard sees what
// came), the request target with its query, the body's framing and the reason phrase of a reply.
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

// A head from the request line to the blank line. Lines end in CRLF; a header line without a colon
// is skipped. Nullopt for a line before the blank line that ends in a bare LF, and for a bad request
// line: not three fields split by single blanks, a method HTTP does not define, or a version other
// than HTTP/1.0 and HTTP/1.1.
std::optional<Head> ParseHead(std::string_view raw);

// Whether the connection may carry another request after this one: HTTP/1.1 unless the client says
// "Connection: close", HTTP/1.0 only when it says "Connection: keep-alive".
bool KeepsAlive(const Head& h);

// Watches a head byte by byte as it arrives, so that the line forms readers of a head take
// differently are refused before any reader has the line: a line ending in a bare LF, a
// continuation line (obs-fold) and a blank or tab between a field name and its colon (RFC 9112
// 5.1, 5.2). Refusing the bare LF at once also means a head of such lines never waits for a CRLF
// blank line that will not come. Past that blank line it looks at nothing.
class HeadCheck {
 public:
  enum Verdict { kMore, kEnd, kBad };
  Verdict Feed(char c);
  void Reset() { state_ = kRequestLine, cr_ = false; }

 private:
  enum State { kRequestLine, kLineStart, kName, kValue, kBlankCR, kDone } state_ = kRequestLine;
  bool cr_ = false;  // the byte before was a CR
};

struct Target {
  std::string path;                 // percent-decoded, without the query
  std::optional<std::string> host;  // the authority of an absolute-form target ("http://h/p")
  Pairs query;                      // decoded ("+" is a blank), by name; repeated names in the order sent
};

// Origin form "/p?q" or absolute form "http://host/p?q" (whose host stands in for the Host header).
// The query is everything after the first "?": "&"-separated pairs split at their first "=", a pair
// without a name dropped.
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

// The reason phrase of a status ("Not Found"); "" for a code that has none.
std::string_view StatusText(int status);

}  // namespace veltrane::app
