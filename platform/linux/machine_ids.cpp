// Names the host has no Windows answer for (volume GUIDs and serials, the user's SID), derived from
// the machine id so that they stay the same from run to run.
#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "base/file.h"
#include "base/text.h"
#include "platform/linux/machine_internal.h"

namespace veltrane::platform::detail {

namespace {

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

std::string machineSeed() {
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto r = file::ReadRegular(f, 256);
    if (r) {
      std::string id(text::TrimSpace(*r));
      if (!id.empty()) return id;
    }
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string("host:") + host;
}

std::string guidFrom(std::string_view seed) {
  auto d = sha256(seed);
  std::string hex;
  for (int i = 0; i < 16; i++) hex += fmt::format("{:02x}", d[i]);
  return fmt::format("{{{}-{}-{}-{}-{}}}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

uint32_t serialFrom(std::string_view seed) { return be32(sha256(seed).data() + 16); }

std::string sidFrom(std::string_view seed, uint32_t rid) {
  auto d = sha256(seed);
  return fmt::format("S-1-5-21-{}-{}-{}-{}", be32(d.data()), be32(d.data() + 4), be32(d.data() + 8), rid);
}

}  // namespace veltrane::platform::detail
