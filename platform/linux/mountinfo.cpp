#include "platform/linux/mountinfo.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>


namespace veltrane::platform::detail {

namespace {

// Mount paths escape blank, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          ok = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      if (ok && v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parseDev(std::string_view s, dev_t& out) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned maj = 0, min = 0;
  auto a = std::from_chars(s.data(), s.data() + colon, maj);
  auto b = std::from_chars(s.data() + colon + 1, s.data() + s.size(), min);
  if (a.ec != std::errc() || a.ptr != s.data() + colon || b.ec != std::errc() || b.ptr != s.data() + s.size()) return false;
  out = makedev(maj, min);
  return true;
}

// a is b or a folder below it, by whole components.
bool under(std::string_view a, std::string_view b) {
  if (b == "/") return !a.empty() && a[0] == '/';
  return a.starts_with(b) && (a.size() == b.size() || a[b.size()] == '/');
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = fields(line);
    if (f.size() < 5) continue;
    MountEntry e;
    if (!parseDev(f[2], e.dev)) continue;
    e.root = unescape(f[3]);
    e.mountPoint = unescape(f[4]);
    if (e.root.empty() || e.root[0] != '/' || e.mountPoint.empty() || e.mountPoint[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> MountPlaces(const std::vector<MountEntry>& mounts, const std::string& mountPoint) {
  // The last mount at a point is the one in view.
  const MountEntry* here = nullptr;
  for (const MountEntry& m : mounts) {
    if (m.mountPoint == mountPoint) here = &m;
  }
  if (!here) return {};
  // Every other mount of the same file system whose folder holds this one, and that is not itself
  // shown inside this mount point: however many mounts show one folder, the file system's own
  // view is among them.
  std::vector<std::string> out;
  for (const MountEntry& m : mounts) {
    if (&m == here || m.dev != here->dev || !under(here->root, m.root) || under(m.mountPoint, mountPoint)) continue;
    std::string rest = m.root == "/" ? here->root : here->root.substr(m.root.size());
    std::string place = m.mountPoint == "/" ? (rest.empty() ? "/" : rest) : m.mountPoint + rest;
    if (place != mountPoint && std::find(out.begin(), out.end(), place) == out.end()) out.push_back(std::move(place));
  }
  return out;
}

std::vector<MountEntry> CurrentMounts() {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[16384];
  // A namespace with very many mounts is read up to a cap; the rest is not judged by source.
  while (text.size() < (8u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseMountInfo(text);
}

}  // namespace veltrane::platform::detail
