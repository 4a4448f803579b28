// libFuzzer target for the DNS reply reader: any datagram gives a reply or nothing, never a
// sanitizer report; every address it yields is one the platform takes for an address.
// fuzz-sources: platform/linux/dnswire.cpp
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/dnswire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::platform::net;
  auto r = dns::ParseReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  if (r->qname.size() > 255) __builtin_trap();
  for (const auto& a : r->addrs) {
    unsigned char buf[16];
    if (inet_pton(r->qtype == dns::kTypeA ? AF_INET : AF_INET6, a.c_str(), buf) != 1) __builtin_trap();
  }
  // A query for the reply's own name is built or refused, never malformed.
  if (auto q = dns::BuildQuery(r->id, r->qname, r->qtype)) {
    auto back = dns::ParseReply(*q);
    if (back) __builtin_trap();  // a query is not a reply
  }
  return 0;
}
