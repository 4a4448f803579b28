#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/place_internal.h"
#include "platform/machine.h"

// Where a path really lies: its links read, its folders opened one at a time without passing a
// link, and the other names the object has (a second name of a protected folder, a bind mount).
namespace veltrane::platform::place {

Held::Held(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
Held::~Held() { ::close(fd_); }

namespace {

Seam<ResolveHook> resolveHook;
Seam<CopiedHook> copiedHook;

}  // namespace

namespace hooks {
ResolveHook Resolving() { return resolveHook.Get(); }
CopiedHook Copied() { return copiedHook.Get(); }
}  // namespace hooks

ScopedResolveHook::ScopedResolveHook(ResolveHook hook) : Scoped(resolveHook, std::move(hook)) {}
ScopedCopiedHook::ScopedCopiedHook(CopiedHook hook) : Scoped(copiedHook, std::move(hook)) {}

namespace resolve {

std::optional<std::string> Canon(std::string_view p) {
  std::string t(text::TrimSpace(p));
  // A relative path (an unset variable, say) would land in the working folder.
  if (t.empty() || !winpath::IsAbs(t) || winpath::VolumeName(t).empty()) return std::nullopt;
  auto c = fs::Canonical(t);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::string EnvOr(std::string_view name, std::string_view fallback) {
  std::string v(text::TrimSpace(Getenv(name)));
  return v.empty() || !winpath::IsAbs(v) ? std::string(fallback) : v;
}

namespace {

std::optional<std::string> realHostPath(std::string head) {
  std::string tail;
  for (;;) {
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string real = r;
      ::free(r);
      if (real == "/" && !tail.empty()) return tail;
      return real + tail;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || head == "/" || head.empty()) return std::nullopt;
    size_t i = head.rfind('/');
    tail = head.substr(i) + tail;
    head = i == 0 ? "/" : head.substr(0, i);
  }
}

// The folder holding host, opened one component at a time without passing a link, and the other
// names of the place: a component that is a protected folder by identity (a second name of it) or
// the mount of a folder that lies elsewhere (a bind mount) puts the path where that folder lies.
struct Walked {
  int parentFd = -1;
  int err = 0;
  std::vector<std::string> alts;  // Windows paths the same object also lies at
};

Walked walk(const std::string& host, const std::string& real, const std::vector<Zone>& zs) {
  Walked w;
  std::vector<std::string> comps;
  for (size_t i = 1; i <= host.size();) {
    size_t j = host.find('/', i);
    if (j == std::string::npos) j = host.size();
    if (j > i) comps.push_back(host.substr(i, j - i));
    i = j + 1;
  }
  // Read when the first mount root on the way needs it, once for the walk.
  std::optional<std::vector<detail::MountEntry>> mounts;
  auto mountsOnce = [&]() -> const std::vector<detail::MountEntry>& {
    if (!mounts) mounts = detail::CurrentMounts();
    return *mounts;
  };
  std::string prefix;
  auto examine = [&](int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    struct statx sx {};
    bool mountRoot = ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
                     (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    bool zone = std::any_of(zs.begin(), zs.end(), [&](const Zone& z) {
      return z.hasId && z.volume == st.st_dev && z.fileIndex == st.st_ino;
    });
    // Most folders are neither: only these need their Windows name.
    if (!mountRoot && !zone) return;
    auto winPrefix = WindowsPath(prefix);
    if (!winPrefix || !winpath::IsUnder(real, *winPrefix)) return;
    std::string tail = real.substr(winPrefix->size());
    auto alt = [&](const std::string& place) {
      if (winpath::EqualFold(place, *winPrefix)) return;
      std::string t = tail;
      if (!t.empty() && t[0] != '\\' && !place.empty() && place.back() != '\\') t.insert(t.begin(), '\\');
      w.alts.push_back(winpath::Clean(place + t));
    };
    for (const Zone& z : zs) {
      if (z.hasId && z.volume == st.st_dev && z.fileIndex == st.st_ino) alt(z.canon);
    }
    if (!mountRoot) return;
    // Every other place the mounted folder is shown at: two mounts of one folder each name the
    // other, and the file system's own view names where it really lies.
    for (const std::string& src : detail::MountPlaces(mountsOnce(), prefix)) {
      if (auto ws = WindowsPath(src)) alt(*ws);
    }
  };
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    w.err = errno;
    return w;
  }
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i + 1 == comps.size()) {
      w.parentFd = fd;
      // The object itself may be such a mount or second name.
      // Whatever it is: a single file may be the mount point of another place's file.
      int last = ::openat(fd, comps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (last >= 0) {
        prefix += "/" + comps[i];
        examine(last);
        ::close(last);
      }
      return w;
    }
    int next = ::openat(fd, comps[i].c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) {
      w.err = e == ELOOP ? ENOTDIR : e;
      return w;
    }
    fd = next;
    prefix += "/" + comps[i];
    examine(fd);
  }
  ::close(fd);
  w.err = EINVAL;  // the root itself
  return w;
}

// The entry path names itself, a link at its end not followed: its folder resolved, its own name kept.
std::optional<std::pair<std::string, std::string>> entryPlace(std::string_view path) {
  std::string t(text::TrimSpace(path));
  if (t.empty() || !winpath::IsAbs(t) || winpath::VolumeName(t).empty()) return std::nullopt;
  std::string clean = winpath::Clean(t);
  std::string dir = winpath::Dir(clean);
  if (winpath::EqualFold(dir, clean)) return std::nullopt;  // a root has no folder of its own
  // fs places a new entry of a merged folder in its member (the thread's NewEntriesBeside); the
  // folder's own links are resolved on the host.
  auto full = fs::Resolve(clean);
  if (!full || full->rfind('/') == std::string::npos) return std::nullopt;
  size_t cut = full->rfind('/');
  auto parentHost = realHostPath(cut == 0 ? "/" : full->substr(0, cut));
  if (!parentHost) return std::nullopt;
  std::string host = (*parentHost == "/" ? "" : *parentHost) + full->substr(cut);
  auto real = WindowsPath(host);
  if (!real) return std::nullopt;
  return std::pair{*real, host};
}

}  // namespace

std::optional<std::string> RealHost(std::string_view win) {
  auto host = fs::Resolve(win);
  if (!host) return std::nullopt;
  return realHostPath(*host);
}

Answer Refuse(Answer a, std::string reason) {
  a.allowed = false;
  a.reason = std::move(reason);
  a.held.reset();
  return a;
}

bool StillSame(const Answer& a, struct stat* out) {
  if (!a.allowed || !a.held) return false;
  struct stat st;
  if (::fstatat(a.held->fd(), a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return !a.exists && errno == ENOENT;
  if (out) *out = st;
  return a.exists && st.st_dev == a.info.volume && st.st_ino == a.info.fileIndex;
}

Answer LocateHeld(std::string_view path, std::string_view act, const std::vector<Zone>& zs, std::vector<std::string>* alts,
                  bool entry) {
  Answer a;
  a.asked = std::string(path);
  std::optional<std::string> real, host;
  if (entry) {
    if (auto e = entryPlace(path)) real = e->first, host = e->second;
  } else if (auto spelled = Canon(path)) {
    if (ResolveHook hook = hooks::Resolving()) hook();
    // The place judged is the host path opened below, named again: a folder swapped for a link
    // between reading the spelling and resolving it would otherwise be judged by the spelling and
    // acted on where the link leads.
    host = RealHost(*spelled);
    if (host) real = WindowsPath(*host);
  }
  if (!real || !host || *host == "/") return Refuse(a, fmt::format("无法确定真实位置，不能{}：{}", act, path));
  a.real = *real;
  // Open first, then judge what was opened: the act uses this descriptor, never the path again.
  Walked w = walk(*host, a.real, zs);
  if (alts) *alts = std::move(w.alts);
  // A folder that does not exist yet is judged by its place; nothing can be done there until it is.
  if (w.parentFd < 0 && w.err != ENOENT) return Refuse(a, fmt::format("无法确定真实位置，不能{}：{}", act, path));
  if (w.parentFd >= 0) a.held = std::make_shared<Held>(w.parentFd, host->substr(host->rfind('/') + 1));
  struct stat st;
  if (a.held && ::fstatat(w.parentFd, a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    a.exists = true;
    a.info.name = winpath::Base(a.real);
    a.info.type = S_ISDIR(st.st_mode) ? fs::Type::kDir : S_ISLNK(st.st_mode) ? fs::Type::kLink
                  : S_ISREG(st.st_mode) ? fs::Type::kFile : fs::Type::kOther;
    a.info.size = st.st_size;
    a.info.volume = st.st_dev;
    a.info.fileIndex = st.st_ino;
    a.info.links = static_cast<uint32_t>(st.st_nlink);
    // The spelling judged must name the object opened.
    auto again = fs::Lstat(a.real);
    if (!again || again->volume != a.info.volume || again->fileIndex != a.info.fileIndex) {
      return Refuse(a, fmt::format("位置在检查时被更换，不能{}：{}", act, path));
    }
  }
  a.allowed = true;
  return a;
}

std::optional<struct stat> HeldStat(const Answer& a) {
  struct stat st;
  if (!a.held || ::fstatat(a.held->fd(), a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace resolve

}  // namespace veltrane::platform::place
