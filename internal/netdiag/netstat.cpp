// netstat's text as port rows: only the reading, so the fuzz target links this alone.
#include <charconv>
#include <set>
#include <tuple>

#include "base/text.h"
#include "internal/netdiag/netdiag.h"

namespace veltrane::netdiag {

std::vector<PortRow> parseNetstat(std::string_view out) {
  std::vector<PortRow> rows;
  // The foreign address is left out of the key, so many connections on one local endpoint collapse
  // into the first one seen.
  std::set<std::tuple<std::string, std::string, std::string, int64_t>> seen;
  for (const auto& line : text::Split(out, "\n")) {
    auto f = text::Fields(text::TrimSpace(line));
    // Drops headings and blank lines. Four fields are enough for UDP, which has no state column;
    // TCP needs five.
    if (f.size() <= 3 || !(f[0].starts_with("TCP") || f[0].starts_with("UDP"))) continue;
    PortRow r;
    r.proto = f[0];
    r.local = f[1];
    std::string_view pidText;
    if (f[0] == "TCP") {
      if (f.size() < 5) continue;
      r.foreign = f[2];
      r.state = f[3];
      if (r.state != "LISTENING" && r.state != "ESTABLISHED") continue;
      pidText = f[4];
    } else {
      r.state = "UDP";
      pidText = f[3];
    }
    int64_t pid = 0;
    auto [p, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    // The whole field must be a number: "12x" stops at the x and gives 0, not 12.
    r.pid = ec == std::errc() && p == pidText.data() + pidText.size() ? pid : 0;
    if (!seen.emplace(r.proto, r.local, r.state, r.pid).second) continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace veltrane::netdiag
