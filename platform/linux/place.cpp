#include "platform/place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/fs_at.h"
#include "platform/machine.h"

namespace veltrane::platform::place {

class Held {
 public:
  Held(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~Held() { ::close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;  // host name inside fd_
};

namespace {

enum class Kind { kRoot, kUsers, kOwnProfile, kOtherProfile, kPublic, kWindows, kProgramFiles, kProgramData, kData, kProgram };

struct Zone {
  std::string canon;
  Kind kind;
  bool hasId = false;
  uint64_t volume = 0, fileIndex = 0;
};

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kRoot: return "磁盘根目录";
    case Kind::kUsers: return "用户目录";
    case Kind::kOwnProfile: return "当前用户的个人文件夹";
    case Kind::kOtherProfile: return "其他用户的个人文件夹";
    case Kind::kPublic: return "公用文件夹";
    case Kind::kWindows: return "系统目录";
    case Kind::kProgramFiles: return "程序安装目录";
    case Kind::kProgramData: return "程序数据目录";
    case Kind::kData: return "本程序的数据目录";
    case Kind::kProgram: return "本程序自身目录";
  }
  return "受保护的位置";
}

std::string_view verb(Purpose p) {
  switch (p) {
    case Purpose::kClean: return "清理";
    case Purpose::kShred: return "粉碎";
    case Purpose::kDedup: return "删除重复文件";
    case Purpose::kLeftover: return "删除残留";
    case Purpose::kRestoreInto: return "还原到这里";
    case Purpose::kMoveAway: return "搬走";
  }
  return "改动";
}

// Kinds whose inside is off limits for this purpose. The leftover remover and the app mover work
// inside program folders by their own rules; here they meet the at-or-above rule (and a program
// is never moved out of or into Windows).
bool insideRefused(Kind k, Purpose p) {
  if (p == Purpose::kLeftover) return false;
  if (p == Purpose::kMoveAway) return k == Kind::kWindows;
  switch (k) {
    case Kind::kWindows:
    case Kind::kProgramFiles:
    case Kind::kProgramData:
    case Kind::kOtherProfile:
    case Kind::kPublic: return true;
    default: return false;
  }
}

std::optional<std::string> canon(std::string_view p) {
  std::string t(text::TrimSpace(p));
  // A relative path (an unset variable, say) would land in the working folder.
  if (t.empty() || !winpath::IsAbs(t) || winpath::VolumeName(t).empty()) return std::nullopt;
  auto c = fs::Canonical(t);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::string envOr(std::string_view name, std::string_view fallback) {
  std::string v(text::TrimSpace(Getenv(name)));
  return v.empty() || !winpath::IsAbs(v) ? std::string(fallback) : v;
}

void add(std::vector<Zone>& out, std::string_view path, Kind k) {
  auto c = canon(path);
  if (!c) return;
  Zone z{std::move(*c), k};
  if (auto i = fs::Lstat(z.canon)) {
    z.hasId = true;
    z.volume = i->volume;
    z.fileIndex = i->fileIndex;
  }
  out.push_back(std::move(z));
}

std::vector<Zone> zones() {
  std::vector<Zone> out;
  const Profile& prof = Current();
  for (const Mount& m : prof.mounts) {
    if (winpath::VolumeName(m.prefix).size() == 2) add(out, winpath::VolumeName(m.prefix) + "\\", Kind::kRoot);
  }
  for (const Drive& d : prof.drives) add(out, std::string(1, d.letter) + ":\\", Kind::kRoot);
  std::string sysDrive = envOr("SystemDrive", "C:");
  while (!sysDrive.empty() && sysDrive.back() == '\\') sysDrive.pop_back();
  // Both where the environment says and where Windows puts them: a misset variable must not
  // leave the real folder unguarded.
  struct {
    std::vector<std::string_view> vars;
    std::string_view rel;
    Kind kind;
  } const system[] = {
      {{"SystemRoot", "WINDIR"}, "Windows", Kind::kWindows},
      {{"ProgramFiles", "ProgramW6432"}, "Program Files", Kind::kProgramFiles},
      {{"ProgramFiles(x86)"}, "Program Files (x86)", Kind::kProgramFiles},
      {{"ProgramData", "ALLUSERSPROFILE"}, "ProgramData", Kind::kProgramData},
      {{"PUBLIC"}, "Users\\Public", Kind::kPublic},
  };
  for (const auto& z : system) {
    add(out, sysDrive + "\\" + std::string(z.rel), z.kind);
    for (std::string_view v : z.vars) {
      std::string val(text::TrimSpace(Getenv(v)));
      if (!val.empty()) add(out, val, z.kind);
    }
  }
  std::string own(text::TrimSpace(Getenv("USERPROFILE")));
  auto ownCanon = canon(own);
  if (ownCanon) add(out, *ownCanon, Kind::kOwnProfile);
  // Every profile: the folders in the profiles' folder (links there, such as "All Users", lead
  // to places judged on their own).
  // On the host the profiles live in /home, wherever HOME points (a scratch run puts it anywhere).
  std::vector<std::string> usersDirs{sysDrive + "\\Users"};
  if (prof.hostProfile) {
    if (auto home = WindowsPath("/home")) usersDirs.push_back(*home);
  } else if (ownCanon) {
    usersDirs.push_back(winpath::Dir(*ownCanon));
  }
  for (const std::string& u : usersDirs) {
    auto uc = canon(u);
    if (!uc) continue;
    add(out, *uc, Kind::kUsers);
    auto list = fs::List(*uc);
    if (!list) continue;
    for (const fs::Info& e : *list) {
      if (!e.IsDir()) continue;
      std::string p = winpath::Join(*uc, e.name);
      if (ownCanon && winpath::EqualFold(p, *ownCanon)) continue;
      add(out, p, text::EqualFold(e.name, "Public") ? Kind::kPublic : Kind::kOtherProfile);
    }
  }
  std::string data(text::TrimSpace(Getenv("VELTRANE_HOME")));
  if (!data.empty()) add(out, data, Kind::kData);
  std::string local(text::TrimSpace(Getenv("LOCALAPPDATA")));
  if (!local.empty()) {
    add(out, winpath::Join(local, "Veltrane"), Kind::kData);
    add(out, winpath::Join(local, "Veltrane-dev"), Kind::kData);
  }
  if (!prof.exePath.empty()) add(out, winpath::Dir(prof.exePath), Kind::kProgram);
  return out;
}

// The folders inside a never-inside place that stay open for cleaning, shredding and restoring.
std::vector<std::string> insideExceptions(Purpose p, const AskOptions& opt) {
  std::vector<std::string> written;
  if (p == Purpose::kClean || p == Purpose::kShred || p == Purpose::kRestoreInto || p == Purpose::kDedup) {
    written.push_back(winpath::Join(envOr("SystemRoot", envOr("WINDIR", R"(C:\Windows)")), "Temp"));
    written.push_back(R"(C:\Windows\Temp)");
  }
  written.insert(written.end(), opt.allowInside.begin(), opt.allowInside.end());
  std::vector<std::string> out;
  for (const std::string& w : written) {
    auto c = canon(w);
    // Reached through a link, an exception would open up wherever the link leads.
    if (c && winpath::EqualFold(*c, winpath::Clean(w))) out.push_back(std::move(*c));
  }
  return out;
}

// The host path with every link resolved, the missing tail kept as given.
std::optional<std::string> realHost(std::string_view win) {
  auto host = fs::Resolve(win);
  if (!host) return std::nullopt;
  std::string head = *host, tail;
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

// Opens the folder holding host without passing any link on the way.
int openParent(const std::string& host) {
  std::string parent = host.substr(0, std::max<size_t>(host.rfind('/'), 1));
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how));
}

Answer refuse(Answer a, std::string reason) {
  a.allowed = false;
  a.reason = std::move(reason);
  a.held.reset();
  return a;
}

bool stillSame(const Answer& a, struct stat* out = nullptr) {
  if (!a.allowed || !a.held) return false;
  struct stat st;
  if (::fstatat(a.held->fd(), a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return !a.exists && errno == ENOENT;
  if (out) *out = st;
  return a.exists && st.st_dev == a.info.volume && st.st_ino == a.info.fileIndex;
}

}  // namespace

Answer Ask(std::string_view path, Purpose purpose, const AskOptions& opt) {
  Answer a;
  a.asked = std::string(path);
  std::string_view act = verb(purpose);
  auto real = canon(path);
  auto host = real ? realHost(*real) : std::nullopt;
  if (!real || !host || *host == "/") return refuse(a, fmt::format("无法确定真实位置，不能{}：{}", act, path));
  a.real = *real;
  // Open first, then judge what was opened: the act uses this descriptor, never the path again.
  int fd = openParent(*host);
  // A folder that does not exist yet is judged by its place; nothing can be done there until it is.
  if (fd < 0 && errno != ENOENT) return refuse(a, fmt::format("无法确定真实位置，不能{}：{}", act, path));
  if (fd >= 0) a.held = std::make_shared<Held>(fd, host->substr(host->rfind('/') + 1));
  struct stat st;
  if (a.held && ::fstatat(fd, a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
      return refuse(a, fmt::format("位置在检查时被更换，不能{}：{}", act, path));
    }
  }
  const std::vector<Zone> zs = zones();
  for (const Zone& z : zs) {
    bool same = winpath::EqualFold(a.real, z.canon) ||
                (a.exists && z.hasId && z.volume == a.info.volume && z.fileIndex == a.info.fileIndex);
    if (same) return refuse(a, fmt::format("{}是受保护的位置（{}），不能{}", a.real, kindName(z.kind), act));
  }
  for (const Zone& z : zs) {
    if (!winpath::IsUnder(z.canon, a.real)) continue;
    // The cleaner empties folders around our own data and program; those stay where they are.
    if (purpose == Purpose::kClean && (z.kind == Kind::kData || z.kind == Kind::kProgram)) {
      a.keep.push_back(z.canon);
      continue;
    }
    return refuse(a, fmt::format("{}包含受保护的位置 {}（{}），不能{}", a.real, z.canon, kindName(z.kind), act));
  }
  const std::vector<std::string> open = insideExceptions(purpose, opt);
  bool excepted = std::any_of(open.begin(), open.end(), [&](const std::string& e) { return winpath::IsUnder(a.real, e); });
  if (!excepted) {
    for (const Zone& z : zs) {
      if (insideRefused(z.kind, purpose) && winpath::IsUnder(a.real, z.canon)) {
        return refuse(a, fmt::format("{}位于受保护的位置 {}（{}）之内，不能{}", a.real, z.canon, kindName(z.kind), act));
      }
    }
  }
  a.allowed = true;
  return a;
}

Answer AskTemp(std::string_view path) {
  Answer a = Ask(path, Purpose::kClean);
  if (!a.allowed) return a;
  std::vector<std::string> known;
  std::string local(text::TrimSpace(Getenv("LOCALAPPDATA")));
  if (!local.empty()) known.push_back(winpath::Join(local, "Temp"));
  known.push_back(winpath::Join(envOr("SystemRoot", envOr("WINDIR", R"(C:\Windows)")), "Temp"));
  if (Current().hostProfile) {
    // The host's per-user temp, as the host profile made TEMP from it.
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) {
      if (auto w = WindowsPath(tmpdir)) known.push_back(*w);
    } else if (const char* home = std::getenv("HOME")) {
      if (auto w = WindowsPath(std::string(home) + "/.cache/tmp")) known.push_back(*w);
    }
  }
  for (const std::string& k : known) {
    auto c = canon(k);
    // A session's own folder inside one (Temp\2) is still temp.
    if (c && winpath::IsUnder(a.real, *c)) return a;
  }
  std::string base = winpath::Base(a.real);
  if (text::EqualFold(base, "Temp") || text::EqualFold(base, "Tmp")) return a;
  return refuse(a, fmt::format("临时目录不是临时文件夹，没有清理：{}", path));
}

Status RemoveAll(const Answer& a, const fs::RemoveOptions& opt) {
  if (!a.allowed || !a.held) return Fail(a.reason.empty() ? "没有检查过的位置，不能删除" : a.reason, Errc::kAccessDenied);
  if (!a.exists) return Ok();
  if (!stillSame(a)) return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  // An O_PATH descriptor serves as the folder of the *at calls, but not for listing; the removal
  // opens the entry itself below it.
  int fd = ::openat(a.held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("remove {}: {}", a.real, std::strerror(errno)), Errc::kOther);
  Status r = fs::RemoveAllAt(fd, a.held->name(), a.real, opt);
  ::close(fd);
  return r;
}

Status Unlink(const Answer& a) {
  struct stat st;
  if (!stillSame(a, &st)) {
    if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("remove {}: 拒绝访问。", a.real), Errc::kAccessDenied);
  if (::unlinkat(a.held->fd(), a.held->name().c_str(), 0) != 0) {
    return Fail(fmt::format("remove {}: {}", a.real, std::strerror(errno)), errno == ENOENT ? Errc::kNotFound : Errc::kOther);
  }
  return Ok();
}

Status MoveInto(std::string_view from, const Answer& a) {
  if (!a.allowed || !a.held) return Fail(a.reason, Errc::kAccessDenied);
  if (a.exists) return Fail(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", from, a.real), Errc::kExists);
  if (!text::EqualFold(winpath::VolumeName(from), winpath::VolumeName(a.real))) {
    return Fail(fmt::format("rename {} {}: 系统无法将文件移到不同的磁盘驱动器。", from, a.real), Errc::kCrossDevice);
  }
  auto src = fs::Resolve(from);
  if (!src) return Fail(src.error());
  if (::syscall(SYS_renameat2, AT_FDCWD, src->c_str(), a.held->fd(), a.held->name().c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EEXIST) return Fail(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", from, a.real), Errc::kExists);
    if (e == EXDEV) return Fail(fmt::format("rename {} {}: 系统无法将文件移到不同的磁盘驱动器。", from, a.real), Errc::kCrossDevice);
    return Fail(fmt::format("rename {} {}: {}", from, a.real, std::strerror(e)), Errc::kOther);
  }
  return Ok();
}

Zones Protected() {
  Zones out;
  for (const Zone& z : zones()) {
    out.atOrAbove.push_back(z.canon);
    if (insideRefused(z.kind, Purpose::kClean)) out.inside.push_back(z.canon);
  }
  return out;
}

}  // namespace veltrane::platform::place
