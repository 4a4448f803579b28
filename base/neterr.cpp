/*
 * Replaces transport error text with a short cause by searching the lower-cased text for known
 * phrases. IsNetwork decides from kNetwork whether a text counts as a network error, Cause picks a
 * row of kCauses, and Plain runs the second only when the first says yes.
 */
#include "base/neterr.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"

namespace veltrane::neterr {

namespace {

// Entries must be lower case, because the text is lowered before the search and a capital here
// would not match.
constexpr std::string_view kNetwork[] = {"wsarecv",         "wsasend",           "i/o timeout",     "context deadline",
                                         "connection reset", "reset by peer",     "broken pipe",     "connection refused",
                                         "no such host",     "temporary failure", "server misbehaving",
                                         "unexpected eof",   "tls handshake",     "dial tcp"};

struct netCause {
  std::initializer_list<std::string_view> words;
  std::string_view cause;
};
// The first row that matches wins.
const netCause kCauses[] = {
    {{"wsarecv", "wsasend"}, "网关一直没回包，系统层读超时"},
    {{"i/o timeout", "context deadline"}, "网关一直没回包，请求超时"},
    {{"actively refused", "connectex", "no connection could be made", "connection refused"}, "网关拒绝连接"},
    {{"forcibly closed"}, "连接被网关强制断开"},
    {{"connection reset", "reset by peer"}, "连接被网关中途重置"},
    {{"unexpected eof"}, "连接被网关中途关闭"},
    {{"network is unreachable", "no route"}, "网络不可达（本机断网或路由不通）"},
    {{"no such host"}, "域名解析失败"},
    {{"tls handshake", "x509", "certificate"}, "TLS 握手或证书校验失败"},
};

template <class Words>
bool containsAny(std::string_view lower, const Words& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

}  // namespace

bool IsNetwork(std::string_view text) { return containsAny(text::ToLower(text), kNetwork); }

std::string Cause(std::string_view text) {
  std::string lower = text::ToLower(text);
  // Order matters: "tls handshake: i/o timeout" gets the time-out cause, since that row stands
  // before the handshake row.
  for (const auto& c : kCauses) {
    if (containsAny(lower, c.words)) return std::string(c.cause);
  }
  // Reached, for example, by "broken pipe", which kNetwork lists but no row explains.
  return "网络连接异常";
}

// The error code is carried over, so code that tests it sees no difference.
Error Plain(const Error& e) { return IsNetwork(e.text()) ? Error(Cause(e.text()), e.code()) : e; }

}  // namespace veltrane::neterr
