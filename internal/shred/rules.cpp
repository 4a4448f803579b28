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

std::pair<bool, std::string> Guard::refuse(const std::string& path) const {
  std::string p = text::ToLower(winpath::Clean(path));
  // Whole elements only: a folder "h" guards nothing of a sibling "home".
  for (const std::string& pre : prefixes) {
    if (winpath::IsUnder(p, pre)) return {true, "系统关键目录，不允许粉碎"};
  }
  if (!profile.empty() && p == profile) return {true, "系统关键目录，不允许粉碎"};
  if (!self.empty() && winpath::IsUnder(p, self)) return {true, "本程序自身目录，不允许粉碎"};
  if (p.size() <= 3 && p.ends_with(":\\")) return {true, "盘根目录，不允许粉碎"};
  return {false, ""};
}

}  // namespace veltrane::shred
