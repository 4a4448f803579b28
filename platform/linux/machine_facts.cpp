// What the host says about itself that a profile is made of: the process environment, the working
// folder, host path texts and this binary's place.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/machine_internal.h"

extern char** environ;

namespace veltrane::platform::detail {

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Env processEnviron() {
  Env out;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=', 1);  // Windows keeps "=C:"-style names; a leading '=' is part of the name
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::string cwd() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// POSIX clean of an absolute path: no "//", ".", "..", no trailing "/" (except the root).
std::string cleanHost(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

std::string absHost(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanHost(p);
  return cleanHost(cwd() + "/" + std::string(p));
}

std::string absHost(std::string_view p, const std::string& base) {
  if (!p.empty() && p[0] == '/') return cleanHost(p);
  return cleanHost(base + "/" + std::string(p));
}

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

std::string ownExe() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  return exe;
}

}  // namespace veltrane::platform::detail
