// libFuzzer target for the Windows spelling of host file names (any bytes a host folder can hold):
// host name -> Windows name -> host name is the identity, the Windows name is valid UTF-8 holding
// nothing Windows refuses or strips, and a Windows name that opens a host file is that file's one
// spelling.
// fuzz-sources: platform/linux/hostname_map.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/linux/hostname_map.h"

namespace {

bool windowsCanHold(std::string_view w) {
  if (!veltrane::text::ValidUTF8(w)) return false;
  for (unsigned char c : w) {
    if (c < 0x20 || std::string_view("<>:\"|?*\\/").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return w.empty() || (w.back() != '.' && w.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::platform::detail;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as a host name.
  std::string win = WindowsName(bytes);
  if (!windowsCanHold(win)) std::abort();
  bool hostable = !bytes.empty() && bytes != "." && bytes != ".." &&
                  bytes.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  auto back = HostName(win);
  if (hostable != back.has_value()) std::abort();
  if (back && *back != bytes) std::abort();

  // The input as a Windows name: what opens a host file is exactly that file's spelling.
  if (auto host = HostName(bytes)) {
    if (WindowsName(*host) != bytes) std::abort();
  }
  return 0;
}
