// DNS messages as sent over UDP: building one query and reading a reply. Pure byte work, so the
// fuzz target links it alone. Internal to platform/linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform::net::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

constexpr int kRcodeNXDomain = 3;

// A recursive query for one name and type; nullopt when the name cannot be a DNS name.
std::optional<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type);

struct Reply {
  uint16_t id = 0;
  bool truncated = false;
  int rcode = 0;
  std::string qname;  // lower case, no trailing dot
  uint16_t qtype = 0;
  // The addresses of qtype (A or AAAA) for qname, reached through the CNAME chain in the answer section.
  std::vector<std::string> addrs;
};

// nullopt for anything that is not a well-formed reply with exactly one question.
std::optional<Reply> ParseReply(std::string_view msg);

}  // namespace veltrane::platform::net::dns
