// The program's own stored state, kept the user's alone.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/file.h"
#include "platform/linux/fs_chain.h"
#include "platform/machine.h"

namespace veltrane::platform::fs {

namespace {

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Group and other bits off the open entry fd when it is the user's own and still the one judged.
void tightenFd(int fd, const struct stat& judged, bool pathFd) {
  struct stat now;
  if (::fstat(fd, &now) != 0 || !sameEntry(now, judged) || S_ISLNK(now.st_mode)) return;
  if (now.st_uid != ::geteuid() || (now.st_mode & 077) == 0) return;
  mode_t want = now.st_mode & 0700;
  if (!pathFd) {
    (void)::fchmod(fd, want);
    return;
  }
  // A descriptor opened without following a link takes no fchmod; its /proc name does.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  (void)::chmod(proc.c_str(), want);
}

void tightenFile(int dirFd, const std::string& name, const struct stat& judged) {
  if ((judged.st_mode & 077) == 0) return;
  int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  tightenFd(fd, judged, true);
  ::close(fd);
}

std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> out;
  DIR* d = listingOf(fd);
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// One pass below the open folder rootFd: each folder and file of the user's own loses its group
// and other bits; links, mount points, other volumes, other users' entries and special files are
// passed over and never entered. The files below the top-level folders in asTheyAre are left.
void tightenBelow(int rootFd, const std::set<std::string, std::less<>>& asTheyAre) {
  struct Level {
    std::vector<std::string> names;
    size_t next = 0;
    bool files = true;
    Volume vol;
  };
  FolderChain chain(rootFd);
  chain.StayOnVolume();
  std::vector<Level> stack(1);
  stack[0].names = namesIn(rootFd);
  if (!volumeOf(rootFd, &stack[0].vol)) return;
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      stack.pop_back();
      if (!stack.empty() && chain.Pop() < 0) return;  // the folder above is gone or swapped
      continue;
    }
    Level& l = stack.back();
    std::string name = l.names[l.next++];
    int dir = chain.Top();
    struct stat st;
    Boundary b = Boundary::kNone;
    if (boundaryAt(dir, name.c_str(), l.vol, &st, &b) != 0 || b != Boundary::kNone || S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (l.files) tightenFile(dir, name, st);
      continue;
    }
    bool files = l.files && !(stack.size() == 1 && asTheyAre.contains(name));
    int fd = chain.Push(name);
    if (fd < 0) continue;
    tightenFd(fd, st, false);
    Level next{.names = namesIn(fd), .files = files};
    if (!volumeOf(fd, &next.vol)) {
      if (chain.Pop() < 0) return;
      continue;
    }
    stack.push_back(std::move(next));
  }
}

void keepPrivateHost(const std::string& host, const std::set<std::string, std::less<>>& asTheyAre) {
  file::KeepPrivate(host);
  // The folder itself as named: a link there is not followed (nothing below it is tightened).
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
    tightenFd(fd, st, false);
    tightenBelow(fd, asTheyAre);
  }
  ::close(fd);
}

}  // namespace

Status KeepPrivate(std::string_view folder, const std::vector<std::string>& asTheyAre) {
  auto host = Resolve(folder);
  if (!host) return Fail(host.error());
  keepPrivateHost(*host, {asTheyAre.begin(), asTheyAre.end()});
  return Ok();
}

void KeepStatePrivate() {
  const std::string& dir = Current().stateDir;
  if (dir.empty()) return;
  // A recycled file comes back with the mode it went in with.
  keepPrivateHost(dir, {"RecycleBin"});
}

}  // namespace veltrane::platform::fs
