// The text rules of the uninstall-entry clean, kept apart from the registry and disk so that the
// fuzz target can link them alone.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/cleaner/regclean.h"

namespace veltrane::cleaner {

namespace {

constexpr size_t kMaxFields = 7;
constexpr size_t kMaxNameBytes = 80;

// "C:\x" only: a relative, UNC or device path may sit on a share or device that cannot be judged.
bool absoluteDrivePath(std::string_view p) {
  std::string v = winpath::VolumeName(p);
  bool letter = v.size() == 2 && v[1] == ':' && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'));
  return letter && winpath::IsAbs(p);
}

bool reservedDeviceName(std::string_view name) {
  std::string stem = text::ToUpper(text::TrimRightSpace(name.substr(0, name.find('.'))));
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

bool isProtectedSubKey(std::string_view name) {
  std::string n = text::ToLower(text::TrimSpace(name));
  for (std::string_view part : {"microsoft", "windows", "edge", "msi", "pcmanager"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return n == "wic" || n == "mshtml" || n == "connection manager";
}

std::vector<std::string> commandCandidates(std::string_view expanded) {
  std::string_view s = text::TrimSpace(expanded);
  if (s.empty()) return {};
  if (s.front() == '"') {
    std::string_view rest = s.substr(1);
    std::string cand(text::TrimSpace(rest.substr(0, rest.find('"'))));
    if (!absoluteDrivePath(cand)) return {};
    return {cand};
  }
  // Paths with blanks are often written without quotes: try growing runs of fields.
  std::vector<std::string> fields = text::Fields(s);
  if (!absoluteDrivePath(fields.front())) return {};
  std::vector<std::string> tries;
  std::string joined;
  for (size_t i = 0; i < fields.size() && i < kMaxFields; i++) {
    if (i > 0) joined += ' ';
    joined += fields[i];
    tries.push_back(joined);
  }
  return tries;
}

std::string safeFileName(std::string_view keyPath) {
  std::string out(keyPath);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // The first six are the classic replacements; the rest keep the name a valid Windows name.
    if (std::string_view("\\: *?\"/<>|").find(c) != std::string_view::npos || u < 0x20) c = '_';
  }
  if (out.size() > kMaxNameBytes) {
    size_t start = out.size() - kMaxNameBytes;
    while (start < out.size() && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) start++;
    out.erase(0, start);
  }
  // Windows drops trailing dots from a name and refuses device names, even with an extension.
  for (size_t i = out.size(); i > 0 && out[i - 1] == '.'; i--) out[i - 1] = '_';
  if (out.empty() || reservedDeviceName(out)) out.insert(0, "_");
  return out;
}

}  // namespace veltrane::cleaner
