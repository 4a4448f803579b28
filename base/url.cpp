/*
 * Splits absolute addresses into parts and resolves references through libcurl's URL handle. Parse
 * screens the text first, lets curl parse it, then copies the pieces out as strings, so a Parts
 * outlives the handle. Resolve sets two addresses on one handle in turn and reads back the merged
 * result. Each call owns its handle, and a null one is reported as out of memory.
 */
#include "base/url.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/core.h>

#include "base/text.h"

namespace veltrane::url {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Handle newHandle() { return Handle(curl_url(), curl_url_cleanup); }

// CURLU_NON_SUPPORT_SCHEME: the scheme is judged by the caller, not by what this curl was built with.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME;

// curl allocates the string, so it is copied and then released with curl_free. A part that is
// absent, such as a port, makes the call fail and comes back as "".
std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* s = nullptr;
  std::string out;
  if (curl_url_get(u, what, &s, flags) == CURLUE_OK && s) out = s;
  curl_free(s);
  return out;
}

Error invalid(std::string_view raw) { return Error(fmt::format("parse \"{}\": invalid URL", raw), Errc::kInvalid); }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// curl gets a C string that ends at the first NUL, so it would judge a shorter address than the
// caller passed.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Parts partsOf(CURLU* u) {
  Parts p;
  p.scheme = text::ToLower(part(u, CURLUPART_SCHEME));
  p.host = part(u, CURLUPART_HOST);
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = part(u, CURLUPART_PORT);
  p.url = part(u, CURLUPART_URL);
  p.path = part(u, CURLUPART_PATH);
  return p;
}

}  // namespace

std::string Parts::HostPort() const {
  // The port is stored apart, so a colon in host marks an IPv6 address: "::1" with port 81 gives
  // "[::1]:81".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string Parts::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

Result<Parts> Parse(std::string_view raw) {
  Handle u = newHandle();
  if (!u) return Fail("out of memory");
  std::string s(raw);
  if (hasNul(raw) || !HasScheme(raw) || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kSetFlags) != CURLUE_OK) {
    return Fail(invalid(raw));
  }
  return partsOf(u.get());
}

bool HasScheme(std::string_view ref) {
  if (ref.empty() || !letter(ref[0])) return false;
  // Any other character before the colon ends the search, so "dir/a:b" has no scheme.
  for (size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Result<std::string> Resolve(std::string_view base, std::string_view ref) {
  Handle u = newHandle();
  if (!u) return Fail("out of memory");
  std::string b(base), r(ref);
  if (hasNul(base) || curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kSetFlags) != CURLUE_OK) return Fail(invalid(base));
  // With an address already set, curl takes a relative one as a reference to resolve against it.
  if (hasNul(ref) || curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kSetFlags) != CURLUE_OK) return Fail(invalid(ref));
  return part(u.get(), CURLUPART_URL);
}

}  // namespace veltrane::url
