// The path rules of the check, apart from the machine they are read from.
#include <cctype>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/shred/shred_internal.h"

namespace veltrane::shred {

std::optional<std::string> absolutePath(std::string_view p) {
  std::string vol = winpath::VolumeName(p);
  // The volume name takes any byte before a colon; only a letter names a drive.
  bool drive = vol.size() == 2 && vol[1] == ':' && std::isalpha(static_cast<unsigned char>(vol[0]));
  if (!drive || !winpath::IsAbs(p)) return std::nullopt;
  return winpath::Clean(p);
}

}  // namespace veltrane::shred
