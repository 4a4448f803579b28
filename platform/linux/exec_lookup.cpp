// Finding the program a command names, as CreateProcess and Go's LookPath do: the extensions of
// PATHEXT tried in turn, the machine's search path for a bare name, the command's folder for a
// relative one.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/linux/exec_internal.h"
#include "platform/machine.h"

namespace veltrane::platform::exec {

namespace {

bool hasSeparator(std::string_view p) { return p.find_first_of("\\/:") != std::string_view::npos; }

std::vector<std::string> pathExts() {
  std::vector<std::string> exts;
  std::string v = Getenv("PATHEXT");
  for (auto& e : text::Split(v, ";")) {
    std::string t(text::TrimSpace(e));
    if (t.empty()) continue;
    if (t[0] != '.') t.insert(t.begin(), '.');
    exts.push_back(text::ToLower(t));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// Go's rule: the last dot comes after the last separator.
bool hasExt(std::string_view file) {
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  size_t sep = file.find_last_of(":\\/");
  return sep == std::string_view::npos || dot > sep;
}

// A regular file at that Windows path, named as the disk stores its last element.
std::optional<std::string> regularFile(const std::string& winPath) {
  auto st = fs::Stat(winPath);
  if (!st || st->IsDir()) return std::nullopt;
  size_t sep = winPath.find_last_of("\\/:");
  std::string dir = sep == std::string::npos ? std::string() : winPath.substr(0, sep + 1);
  return dir + (st->name.empty() ? winPath.substr(dir.size()) : st->name);
}

std::optional<std::string> findExecutable(const std::string& file,
                                          const std::vector<std::string>& exts) {
  if (hasExt(file)) {
    if (auto f = regularFile(file)) return f;
  }
  for (auto& e : exts) {
    if (auto f = regularFile(file + e)) return f;
  }
  return std::nullopt;
}

bool isAbsWindows(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/'))
    return true;
  return !p.empty() && (p[0] == '\\' || p[0] == '/');
}

std::string joinWin(std::string_view dir, std::string_view name) {
  std::string r(dir);
  if (!r.empty() && r.back() != '\\' && r.back() != '/') r += '\\';
  r += name;
  return r;
}


}  // namespace

namespace detail {

// The Windows path of the program to run, or nullopt.
std::optional<std::string> Locate(std::string_view program, std::string_view dir) {
  auto exts = pathExts();
  if (hasSeparator(program)) {
    std::string p(program);
    if (!isAbsWindows(p)) {
      if (dir.empty()) return std::nullopt;
      p = joinWin(dir, p);
    }
    return findExecutable(p, exts);
  }
  for (auto& folder : Current().searchPath) {
    if (folder.empty()) continue;
    if (auto f = findExecutable(joinWin(folder, program), exts)) return f;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return detail::Locate(name, "");
}

}  // namespace veltrane::platform::exec
