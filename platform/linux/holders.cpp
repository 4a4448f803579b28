#include "platform/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/linux/procfs.h"

namespace veltrane::platform::fs {

namespace {

// path is prefix itself or lies below it.
bool atOrUnder(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/";
}

std::vector<int32_t> pids(const std::string& root) {
  std::vector<int32_t> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) return out;
  while (dirent* de = ::readdir(d)) {
    int32_t pid = 0;
    std::string_view n(de->d_name);
    auto r = std::from_chars(n.data(), n.data() + n.size(), pid);
    if (r.ec == std::errc() && r.ptr == n.data() + n.size() && pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string readLink(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool holdsOpen(const std::string& procDir, std::string_view prefix) {
  std::string fdDir = procDir + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* de = ::readdir(d)) {
    if (de->d_name[0] == '.') continue;
    std::string target = readLink(fdDir + "/" + de->d_name);
    // A file removed while open reads "<path> (deleted)": still held.
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    if (!target.empty() && target[0] == '/' && atOrUnder(target, prefix)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Windows refuses to rename a folder that a process works in (its current folder) or runs from;
// here the kernel lets it go, and the process's next relative open lands in the moved folder.
std::string_view holdsAsPlace(const std::string& procDir, std::string_view prefix) {
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"cwd", "当前目录"}, {"root", "根目录"}, {"exe", "运行"}};
  for (const auto& [link, how] : kPlaces) {
    std::string target = readLink(procDir + "/" + std::string(link));
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    if (!target.empty() && target[0] == '/' && atOrUnder(target, prefix)) return how;
  }
  return {};
}

bool holdsMapped(const std::string& procDir, std::string_view prefix) {
  auto body = file::Read(procDir + "/maps");
  if (!body) return false;
  for (std::string_view line : text::Split(*body, "\n")) {
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view path = line.substr(slash);
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    if (atOrUnder(path, prefix)) return true;
  }
  return false;
}

// /proc/locks: "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; OFD locks name pid -1.
std::multimap<uint64_t, int32_t> locks(const std::string& root) {
  std::multimap<uint64_t, int32_t> out;
  auto body = file::Read(root + "/locks");
  if (!body) return out;
  for (std::string_view line : text::Split(*body, "\n")) {
    auto f = text::Fields(line);
    // A blocked request ("->") shifts the fields by one.
    size_t i = f.size() > 1 && f[1] == "->" ? 2 : 1;
    if (f.size() < i + 5) continue;
    int32_t pid = 0;
    std::string_view p = f[i + 3], id = f[i + 4];
    (void)std::from_chars(p.data(), p.data() + p.size(), pid);
    size_t colon = id.rfind(':');
    if (colon == std::string_view::npos) continue;
    uint64_t ino = 0;
    auto r = std::from_chars(id.data() + colon + 1, id.data() + id.size(), ino);
    if (r.ec == std::errc()) out.emplace(ino, pid);
  }
  return out;
}

// The inodes of regular files below host (links not followed) that a lock names. Each entry is
// looked at from its open folder: its path is not walked again from the root.
std::set<uint64_t> lockedBelow(const std::string& host, const std::multimap<uint64_t, int32_t>& lk) {
  std::set<uint64_t> hit;
  if (lk.empty()) return hit;
  std::vector<std::string> stack{host};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* de = ::readdir(d)) {
      std::string_view n(de->d_name);
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) stack.push_back(dir + "/" + de->d_name);
      else if (S_ISREG(st.st_mode) && lk.contains(st.st_ino)) hit.insert(st.st_ino);
    }
    ::closedir(d);
  }
  return hit;
}

// The open files of the process that are the file (dev, ino) and open for writing, passing over the
// descriptors in own. A descriptor's link is followed to the open file itself, which is the file
// even after it was renamed or removed; its access mode is the "flags" line of its fdinfo.
bool writesOpen(const std::string& procDir, uint64_t dev, uint64_t ino, std::span<const int> own) {
  std::string fdDir = procDir + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* de = ::readdir(d)) {
    int fd = -1;
    std::string_view n(de->d_name);
    auto r = std::from_chars(n.data(), n.data() + n.size(), fd);
    if (r.ec != std::errc() || r.ptr != n.data() + n.size()) continue;
    if (std::find(own.begin(), own.end(), fd) != own.end()) continue;
    struct stat st;
    if (::stat((fdDir + "/" + de->d_name).c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    auto info = file::Read(procDir + "/fdinfo/" + de->d_name);
    if (!info) continue;
    auto flags = procfs::FdinfoFlags(*info);
    if (flags && (*flags & O_ACCMODE) != O_RDONLY) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A shared mapping of the file (dev, ino) that can write it: "addr perms offset maj:min inode path",
// perms "rw-s". The inode field names the mapped file; the path, where it still names it, catches a
// file system whose maps show another device number than stat does.
bool writesMapped(const std::string& procDir, uint64_t dev, uint64_t ino) {
  auto body = file::Read(procDir + "/maps");
  if (!body) return false;
  for (std::string_view line : text::Split(*body, "\n")) {
    auto m = procfs::SharedWritableMapping(line);
    if (!m || m->inode != ino) continue;
    if (m->device && ::makedev(m->device->first, m->device->second) == dev) return true;
    if (m->path.empty()) continue;
    std::string path(m->path);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

std::vector<Holder> byPid(std::vector<Holder> out) {
  std::sort(out.begin(), out.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return out;
}

Holder named(const std::string& root, int32_t pid, std::string_view how) {
  std::string comm = file::Read(fmt::format("{}/{}/comm", root, pid)).value_or("");
  std::string name(text::TrimSpace(comm));
  return {pid, name.empty() ? fmt::format("pid {}", pid) : name, std::string(how)};
}

}  // namespace

std::vector<Holder> WritersOf(uint64_t dev, uint64_t ino, std::span<const int> own) {
  std::string root = procfs::Root();
  int32_t self = ::getpid();
  std::vector<Holder> out;
  for (int32_t pid : pids(root)) {
    std::string procDir = fmt::format("{}/{}", root, pid);
    if (writesOpen(procDir, dev, ino, pid == self ? own : std::span<const int>{})) out.push_back(named(root, pid, "写入"));
    else if (writesMapped(procDir, dev, ino)) out.push_back(named(root, pid, "映射"));
  }
  return byPid(std::move(out));
}

Result<std::vector<Holder>> WritersOf(std::string_view path) {
  auto host = Resolve(path);
  if (!host) return Fail(host.error());
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return Fail(fmt::format("open {}: 系统找不到指定的文件。", path), Errc::kNotFound);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: 拒绝访问。", path), Errc::kAccessDenied);
  return WritersOf(st.st_dev, st.st_ino);
}

Result<std::vector<Holder>> HoldersOf(std::string_view dir) {
  auto host = Resolve(dir);
  if (!host) return Fail(host.error());
  // The folder's real place: what the kernel names in fd links and maps.
  std::string prefix = *host;
  if (char* real = ::realpath(host->c_str(), nullptr)) {
    prefix = real;
    ::free(real);
  }
  std::string root = procfs::Root();
  int32_t self = ::getpid();
  std::vector<Holder> out;
  auto add = [&](int32_t pid, std::string_view how) {
    if (pid <= 0 || pid == self) return;
    if (std::any_of(out.begin(), out.end(), [&](const Holder& h) { return h.pid == pid; })) return;
    out.push_back(named(root, pid, how));
  };
  // The walk of the folder for locked files needs nothing from the processes: it runs beside
  // their scan, and its holders come after theirs as before.
  auto lk = locks(root);
  auto walk = [&] { return lockedBelow(prefix, lk); };
  std::future<std::set<uint64_t>> locked;
  try {
    locked = std::async(std::launch::async, walk);
  } catch (const std::system_error&) {
    locked = std::async(std::launch::deferred, walk);  // no thread to be had: after the scan
  }
  for (int32_t pid : pids(root)) {
    if (pid == self) continue;
    std::string procDir = fmt::format("{}/{}", root, pid);
    if (auto how = holdsAsPlace(procDir, prefix); !how.empty()) add(pid, how);
    else if (holdsOpen(procDir, prefix)) add(pid, "打开");
    else if (holdsMapped(procDir, prefix)) add(pid, "映射");
  }
  for (uint64_t ino : locked.get()) {
    auto [a, b] = lk.equal_range(ino);
    for (auto it = a; it != b; ++it) add(it->second, "加锁");
  }
  return byPid(std::move(out));
}

std::string HolderNames(const std::vector<Holder>& holders, size_t max) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < holders.size() && i < max; ++i) {
    parts.push_back(fmt::format("{}（pid {}）", holders[i].name, holders[i].pid));
  }
  std::string s = text::Join(parts, "、");
  if (holders.size() > max) s += fmt::format(" 等 {} 个进程", holders.size());
  return s;
}

}  // namespace veltrane::platform::fs
