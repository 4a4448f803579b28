// Addresses as libcurl's URL parser reads them, so that every check of an address agrees with the
// client that later fetches it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::url {

struct Parts {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 brackets removed
  std::string port;    // as written; "" when the address names none
  std::string url;     // the whole address in libcurl's normal form
  std::string path;    // "/" when the address names none
  // host, with ":port" when the address names one (IPv6 hosts in brackets then).
  std::string HostPort() const;
  // The port, or the scheme's default ("443", "80") when none is named.
  std::string PortOrDefault() const;
};

// An absolute address with a scheme of any name. Fails with `parse "<raw>": invalid URL`.
Result<Parts> Parse(std::string_view raw);

// Whether ref starts with a scheme (RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":").
bool HasScheme(std::string_view ref);

// ref resolved against the absolute address base (RFC 3986 reference resolution); an absolute
// ref comes back in normal form. Fails as Parse does, naming ref.
Result<std::string> Resolve(std::string_view base, std::string_view ref);

}  // namespace veltrane::url
