// The shell's context-menu handlers for files, folders and the desktop background, machine-wide
// and for the current user, and switching one off or on through the current user's list of
// blocked shell extensions. A handler's own registry entry is never changed.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::ctxmenu {

struct Item {
  std::string key;    // hive|location|subkey, unique per row
  std::string name;
  std::string scope;
  std::string clsid;  // normalized; "" when the subkey has no default value
  std::string dll;    // the in-process server as stored; "" when missing
  bool blocked = false;
  bool canToggle = false;
};
VELTRANE_JSON_DECLARE(Item);

// The six locations, machine-wide first, each in registry order. Unreadable keys are skipped.
std::vector<Item> List();
// Blocks (off) or unblocks a handler for the current user. Only a GUID is accepted, so nothing
// but one value under the Blocked key is ever written or removed.
Status Set(std::string_view clsid, bool off);

// Internal, exposed for tests and the fuzz target.
inline constexpr std::string_view kBlockedKey = R"(Software\Microsoft\Windows\CurrentVersion\Shell Extensions\Blocked)";
std::set<std::string> blockedSet();
// Control characters, U+FFFD and private-use characters dropped, trimmed; the raw name when
// nothing is left.
std::string cleanName(std::string_view raw);
// Trimmed, wrapped in braces unless it begins with one, upper-cased; empty stays empty.
std::string normalizeCLSID(std::string_view s);
// "{8-4-4-4-12 hexadecimal digits}".
bool isGUID(std::string_view s);
std::string inprocServer(std::string_view clsid);

}  // namespace veltrane::ctxmenu
