/*
 * Names the processes the session depends on, each with a reason, and tells whether a process
 * belongs to this user. HostCritical marks rows from the table itself, then climbs its own
 * parents, then looks for holders of session sockets. For those, paths guessed from the
 * environment are matched to inodes in net/unix, and the inodes to the links in each process's fd
 * folder.
 */
#include "platform/proc_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "base/file.h"
#include "platform/linux/procfs.h"

namespace veltrane::platform::proc {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The session's well-known sockets and who holds them.
std::vector<std::pair<std::string, std::string>> sessionSockets() {
  std::string run = env("XDG_RUNTIME_DIR");
  if (run.empty()) run = "/run/user/" + std::to_string(::getuid());
  std::vector<std::pair<std::string, std::string>> out;
  std::string display = env("DISPLAY");
  if (size_t colon = display.find(':'); colon != std::string::npos) {
    // Keeps the display number without host or screen: "localhost:10.0" gives "10".
    std::string n = display.substr(colon + 1);
    n = n.substr(0, n.find('.'));
    out.push_back({"/tmp/.X11-unix/X" + n, "显示服务"});
    // The kernel lists an abstract socket with a leading @, so the same name is looked for in both
    // forms.
    out.push_back({"@/tmp/.X11-unix/X" + n, "显示服务"});
  }
  std::string wayland = env("WAYLAND_DISPLAY");
  if (wayland.empty()) wayland = "wayland-0";
  out.push_back({wayland.starts_with('/') ? wayland : run + "/" + wayland, "窗口合成器"});
  std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
  if (size_t at = bus.find("unix:path="); at != std::string::npos) {
    // Cuts the path out of an address such as "unix:path=/run/user/1000/bus,guid=1", leaving
    // "/run/user/1000/bus"; with no separator after it, the count is huge and substr stops at the
    // end.
    out.push_back({bus.substr(at + 10, bus.find_first_of(",;", at) - at - 10), "会话总线"});
  }
  out.push_back({run + "/bus", "会话总线"});
  out.push_back({run + "/systemd/private", "用户服务管理器"});
  out.push_back({run + "/pulse/native", "声音服务"});
  out.push_back({run + "/pipewire-0", "声音服务"});
  return out;
}

// Socket inodes bound to those paths, from <root>/net/unix: "Num RefCount Protocol Flags Type St
// Inode Path".
std::unordered_map<uint64_t, std::string> socketInodes(const std::string& root) {
  std::unordered_map<uint64_t, std::string> out;
  auto text = file::Read(root + "/net/unix");
  if (!text) return out;
  auto sockets = sessionSockets();
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size() && f.size() < 8;) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      // The eighth field takes the rest of the line, so a path with spaces stays whole.
      if (j == std::string_view::npos || f.size() == 7) j = line.size();
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // A socket bound to no path has seven fields.
    if (f.size() < 8) continue;
    for (const auto& [path, why] : sockets) {
      if (f[7] != path) continue;
      uint64_t ino = std::strtoull(std::string(f[6]).c_str(), nullptr, 10);
      if (ino) out.emplace(ino, why);
    }
  }
  return out;
}

// The first of a process's descriptors that is one of those sockets.
const std::string* holds(const std::string& root, int32_t pid, const std::unordered_map<uint64_t, std::string>& inodes) {
  // Gives null when the folder cannot be opened, as for a process that has ended; otherwise the
  // pointer is into inodes and lives as long as that map.
  std::string dir = root + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return nullptr;
  const std::string* found = nullptr;
  while (dirent* e = ::readdir(d)) {
    char buf[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string_view link(buf, static_cast<size_t>(n));
    if (!link.starts_with("socket:[")) continue;
    // readlinkat adds no terminator; the number ends at the closing bracket.
    uint64_t ino = std::strtoull(buf + 8, nullptr, 10);
    if (auto it = inodes.find(ino); it != inodes.end()) {
      found = &it->second;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// The table must have been read with kOwner, as readRow fills both ids only then. A set-user-ID
// program running as another user fails on euid.
bool OwnProcess(const Process& p) {
  auto me = static_cast<int64_t>(::getuid());
  return p.uid == me && p.euid == me;
}

std::map<int32_t, std::string> HostCritical(const std::vector<Process>& table) {
  std::map<int32_t, std::string> out;
  std::unordered_map<int32_t, const Process*> byPid;
  for (const auto& p : table) byPid[p.pid] = &p;
  for (const auto& p : table) {
    if (p.pid == 1) out[p.pid] = "系统初始进程";
    // emplace keeps a reason already given, so the earlier steps win over the later ones.
    if (p.kernelThread) out.emplace(p.pid, "系统内核线程");
  }
  int32_t self = CurrentPid();
  // Assignment, unlike emplace, puts this reason over any earlier one.
  out[self] = "本程序自身";
  int32_t session = byPid.contains(self) ? byPid[self]->session : static_cast<int32_t>(::getsid(0));
  if (session > 0) out.emplace(session, "登录会话的首进程");
  // Parents up the chain; a loop in a changing table ends at the size of the table.
  auto it = byPid.find(self);
  for (size_t n = 0; it != byPid.end() && n < table.size(); ++n) {
    int32_t parent = it->second->ppid;
    if (parent <= 0) break;
    // A parent missing from the table is still recorded; the climb ends after it.
    out.emplace(parent, "本程序的上级进程");
    it = byPid.find(parent);
  }
  std::string root = procfs::Root();
  auto inodes = socketInodes(root);
  // With no socket matched, reading every process's descriptors is spared.
  if (!inodes.empty()) {
    for (const auto& p : table) {
      if (const std::string* why = holds(root, p.pid, inodes)) out.emplace(p.pid, *why);
    }
  }
  return out;
}

}  // namespace veltrane::platform::proc
