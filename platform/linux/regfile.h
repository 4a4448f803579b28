// The registry script text (REGEDIT5 / REGEDIT4): reading it into sections and writing value
// lines the way the registry editor wraps them. Shared by the hive files and by export/import.
// Internal to platform/linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace veltrane::platform::reg::detail {

inline constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kHeader4 = "REGEDIT4";

struct ScriptValue {
  Value value;
  bool remove = false;  // "name"=-
};

struct Section {
  std::string key;       // as written between the brackets, without a leading "-"
  bool remove = false;   // [-KEY]
  int line = 0;          // where the section starts (1-based)
  std::optional<int64_t> mtime;  // ";mtime=<unix ns>" of the hive files
  std::vector<ScriptValue> values;
};

struct Script {
  int version = 5;  // 5 or 4
  std::vector<Section> sections;
};

// Bytes of a script file as UTF-8 text: a UTF-16 BOM (either order) or UTF-16LE without one
// ("W\0..."), else UTF-8 with an optional BOM.
std::string DecodeScriptBytes(std::string_view bytes);

// Reads a script. The first non-blank line must be one of the two headers. A key deeper than
// kMaxDepth (see KeyDepth) fails the script with kDeepImportText; with deepLine given, such a key
// is left out with its values instead, and *deepLine is the line of the first one (0: none).
Result<Script> ParseScript(std::string_view text, int* deepLine = nullptr);

// "注册表脚本第 <line> 行：" with kDeepImportText.
Error DeepKeyError(int line);

// How many levels a script's key name lies below its hive's root: the names after the root name,
// after the user's name for HKEY_USERS.
size_t KeyDepth(std::string_view key);

// One value as a script line (with eol), wrapped at 80 columns as the registry editor wraps.
void AppendValueLine(std::string& out, const Value& v, std::string_view eol);

// UTF-16LE bytes of UTF-8 text, and back.
std::string Utf16LE(std::string_view utf8);
std::string FromUtf16LE(std::string_view bytes);

// True for a name the store accepts: no control character (a name must fit on a script line).
bool CleanName(std::string_view name);

}  // namespace veltrane::platform::reg::detail
