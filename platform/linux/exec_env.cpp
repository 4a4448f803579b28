// The environment block a child gets: the machine's Windows block with the command's variables,
// and what a host program needs to run at all.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/linux/exec_internal.h"
#include "platform/machine.h"

namespace veltrane::platform::exec::detail {

namespace {

// Host variables a host child needs to work at all and which a Windows block does not carry.
constexpr const char* kHostPassThrough[] = {
    "HOME", "LANG", "LC_ALL", "TZ", "VELTRANE_MACHINE", "DISPLAY", "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
};

}  // namespace

// The Windows block merged with the command's variables, plus the host's PATH: the children here
// are host programs, and a Windows Path means nothing to their loader.
std::vector<std::string> ChildEnv(const Command& cmd) {
  auto block = Environ();
  for (auto& [k, v] : cmd.env) {
    bool replaced = false;
    for (auto& kv : block) {
      if (text::EqualFold(kv.first, k)) {
        // The block's spelling stays: a host child reads names case-sensitively.
        kv.second = v;
        replaced = true;
        break;
      }
    }
    if (!replaced) block.emplace_back(k, v);
  }
  std::vector<std::string> out;
  auto has = [&](std::string_view name) {
    for (auto& kv : block)
      if (kv.first == name) return true;
    return false;
  };
  for (auto& [k, v] : block) {
    if (k.empty() || k == "PATH" || k.find('=') != std::string::npos ||
        k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
      continue;
    out.push_back(k + "=" + v);
  }
  const char* hostPath = std::getenv("PATH");
  out.push_back(std::string("PATH=") + (hostPath && *hostPath ? hostPath : "/usr/local/bin:/usr/bin:/bin"));
  for (const char* name : kHostPassThrough) {
    const char* v = std::getenv(name);
    if (v && !has(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

}  // namespace veltrane::platform::exec::detail
