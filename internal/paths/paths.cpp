/*
 * Works out the data directory and the temporary folder from environment variables and the
 * executable's location. Home takes the override first, else a base folder plus a leaf name chosen
 * by DevEdition and IsDev; Join builds on Home. Nothing is cached, so a changed variable takes
 * effect on the next call.
 */
#include "internal/paths/paths.h"

#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::paths {

bool DevEdition() { return text::EqualFold(platform::Getenv("VELTRANE_EDITION"), "dev"); }

std::string TempDir() {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    std::string v = platform::Getenv(name);
    if (!v.empty()) return winpath::Clean(v);
  }
  std::string windir = platform::Getenv("SystemRoot");
  return windir.empty() ? "C:\\Windows" : windir;
}

std::string Home() {
  std::string raw = platform::Getenv("VELTRANE_HOME");
  std::string_view h = text::TrimSpace(raw);
  // The override is returned without Clean and without a leaf name.
  if (!h.empty()) return std::string(h);
  std::string base = platform::Getenv("LOCALAPPDATA");
  if (base.empty()) base = TempDir();
  const char* leaf = (DevEdition() || IsDev()) ? "Veltrane-dev" : "Veltrane";
  return winpath::Join(base, leaf);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  // A named string, because the views in all point into it until JoinAll has run.
  std::string home = Home();
  std::vector<std::string_view> all{home};
  all.insert(all.end(), elems.begin(), elems.end());
  return winpath::JoinAll(all);
}

bool IsDev() {
  const std::string& exe = platform::Current().exePath;
  if (exe.empty()) return true;
  if (platform::fs::Exists(winpath::Join(winpath::Dir(exe), "installed.flag"))) return false;
  std::string lower = text::ToLower(winpath::Clean(exe));
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"}) {
    // Trailing backslashes go, then exactly one is added for the comparison: "C:\Program Files\"
    // still matches its children, while "C:\Program Files2\v.exe" does not.
    std::string v = platform::Getenv(name);
    while (!v.empty() && v.back() == '\\') v.pop_back();
    if (v.empty()) continue;
    if (lower.starts_with(text::ToLower(v) + "\\")) return false;
  }
  return true;
}

}  // namespace veltrane::paths
