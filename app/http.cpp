/*
 * Builds replies in memory: a handler sets a status, headers and either a body or a stream
 * function on a Reply, and only StreamWriter's two helpers send bytes, through the virtual Write.
 * JSON errors go through jsonResp, so they share its content type and trailing newline. Header
 * names match without regard to case on both Request and Reply, while query names match exactly.
 */
#include "app/http.h"

#include "base/json_record.h"
#include "base/text.h"
#include "internal/winicon/winicon.h"

namespace veltrane::app {

namespace {

std::optional<std::string> lookup(const Pairs& ps, std::string_view name, bool fold) {
  for (const auto& [k, v] : ps) {
    if (fold ? text::EqualFold(k, name) : k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::Query(std::string_view name) const { return lookup(query, name, false); }
std::optional<std::string> Request::Header(std::string_view name) const { return lookup(headers, name, true); }

// The frame is built whole and passed to a single Write. Data "a\nb" goes out as "data: a\ndata:
// b\n\n"; the blank line at the end is what makes the client deliver the event.
bool StreamWriter::Event(std::string_view data) {
  std::string out;
  for (const auto& line : text::Split(data, "\n")) {
    out += "data: ";
    out += line;
    out += "\n";
  }
  out += "\n";
  return Write(out);
}

bool StreamWriter::Comment(std::string_view t) { return Write(fmt::format(": {}\n\n", t)); }

// Overwrites the first match and keeps the spelling already there, so setting "content-type" after
// "Content-Type" still leaves one header.
void Reply::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::optional<std::string> Reply::Header(std::string_view name) const { return lookup(headers, name, true); }

void Reply::Bytes(int st, std::string_view contentType, std::string b) {
  status = st;
  SetHeader("Content-Type", contentType);
  body = std::move(b);
}

// A body set earlier is dropped, but the status stays as it was: 200 unless the handler chose
// another.
void Reply::Stream(std::string_view contentType, StreamFn fn) {
  SetHeader("Content-Type", contentType);
  body.clear();
  stream = std::move(fn);
}

void jsonResp(Reply& w, int status, const json::Value& v) {
  auto body = json::Marshal(v);
  w.status = status;
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.body = body ? *body + "\n" : std::string();
}

void errorResp(Reply& w, int status, std::string_view t) {
  jsonResp(w, status, json::Value::object({{"error", std::string(t)}}));
}

void textError(Reply& w, int status, std::string_view text) {
  w.status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.body = std::string(text) + "\n";
}

// A DisplayIcon or a site may name any SVG, and the reply comes from the API's own origin: nothing
// in it may run or load.
constexpr std::string_view kIconCSP = "default-src 'none'; style-src 'unsafe-inline'; sandbox; frame-ancestors 'none'";

void iconReply(Reply& w, winicon::Icon icon) {
  w.SetHeader("Cache-Control", "max-age=86400");
  w.SetHeader("Content-Security-Policy", kIconCSP);
  w.Bytes(200, icon.mime, std::move(icon.bytes));
}

}  // namespace veltrane::app

namespace veltrane::app {

// With status 404, kNotFound gives 404 and an unlisted code gives 500, so a new error code counts
// as the program's fault until it is added here.
int callerStatus(const Error& e, int status) {
  switch (e.code()) {
    case Errc::kInvalid:
    case Errc::kNotFound:
    case Errc::kExists:
      return status;
    default:
      return 500;
  }
}

}  // namespace veltrane::app
