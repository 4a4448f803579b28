#include "platform/place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/fs_at.h"
#include "platform/linux/fs_internal.h"
#include "platform/linux/mountinfo.h"
#include "platform/holders.h"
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

enum class Kind {
  kRoot, kUsers, kOwnProfile, kOtherProfile, kPublic, kWindows, kProgramFiles, kProgramData, kData, kProgram,
  kSystemArea,  // the bin, volume information, boot and recovery folders of a drive
  kSystemData,  // ProgramData\Microsoft: the system's shared data, where common start-up items live
  kAppData,     // %APPDATA% and %LOCALAPPDATA% themselves
  kUserData,    // the user's documents, desktop and the like, browser profiles, chat archives
};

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
    case Kind::kSystemArea:
    case Kind::kSystemData: return "系统关键目录";
    case Kind::kAppData: return "应用数据目录";
    case Kind::kUserData: return "个人资料目录";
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
    case Purpose::kQuarantine: return "隔离";
    case Purpose::kOrganise: return "整理";
  }
  return "改动";
}

// Whether the place itself, and every folder holding it, is off limits for this purpose. The user's
// folders may be shredded or organised whole; cleaning, the leftover remover and the mover never
// take them (an uninstall entry any installer writes may name Documents as its folder).
bool atOrAboveRefused(Kind k, Purpose p) {
  if (k == Kind::kUserData) return p == Purpose::kClean || p == Purpose::kLeftover || p == Purpose::kMoveAway;
  if (k == Kind::kAppData) return p == Purpose::kLeftover || p == Purpose::kMoveAway;
  return true;
}

// Kinds whose inside is off limits for this purpose. The leftover remover and the app mover work
// inside program folders by their own rules; the organiser takes files off the common desktop; the
// cleaner empties folders around the program's own, which stay (Answer.keep).
bool insideRefused(Kind k, Purpose p) {
  const bool programs = p == Purpose::kLeftover || p == Purpose::kMoveAway;
  switch (k) {
    case Kind::kWindows:
    case Kind::kSystemArea: return true;
    case Kind::kSystemData: return p != Purpose::kMoveAway;
    case Kind::kProgramFiles:
    case Kind::kOtherProfile: return !programs;
    // Every user can write there, and what malware drops there is quarantined from there.
    case Kind::kProgramData: return !programs && p != Purpose::kQuarantine;
    case Kind::kPublic: return !programs && p != Purpose::kOrganise && p != Purpose::kQuarantine;
    case Kind::kData:
    case Kind::kProgram: return p != Purpose::kClean;
    case Kind::kUserData: return p == Purpose::kClean || p == Purpose::kLeftover || p == Purpose::kMoveAway;
    default: return false;
  }
}

// The mover's refusal of the user's own folders says what they are: not a program's folder.
std::string refusalOf(Kind k, Purpose p, std::string_view general) {
  bool own = k == Kind::kUserData || k == Kind::kAppData || k == Kind::kOwnProfile;
  return p == Purpose::kMoveAway && own ? "是你的个人文件夹，不是程序的安装目录，不能搬走" : std::string(general);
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

// The user's own folders the cleaner never empties, as the profile names them.
constexpr std::string_view kUserFolders[] = {"Documents", "Desktop",   "Downloads",   "Pictures", "Videos",   "Music",
                                             "Favorites", "Contacts",  "Links",       "Saved Games", "Searches", "OneDrive"};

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

std::vector<Zone> computeZones() {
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
  std::vector<char> letters{sysDrive.empty() ? 'C' : sysDrive[0]};
  for (const Mount& m : prof.mounts) {
    std::string v = winpath::VolumeName(m.prefix);
    if (v.size() == 2) letters.push_back(v[0]);
  }
  for (const Drive& d : prof.drives) letters.push_back(d.letter);
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  for (char l : letters) {
    for (std::string_view name : {"$Recycle.Bin", "System Volume Information", "Boot", "Recovery"}) {
      add(out, fmt::format("{}:\\{}", l, name), Kind::kSystemArea);
    }
    for (std::string_view name : {"Tencent Files", "WeChat Files"}) add(out, fmt::format("{}:\\{}", l, name), Kind::kUserData);
  }
  add(out, winpath::Join(envOr("ProgramData", sysDrive + "\\ProgramData"), "Microsoft"), Kind::kSystemData);
  for (std::string_view v : {"CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432"}) {
    std::string val(text::TrimSpace(Getenv(v)));
    if (!val.empty()) add(out, val, Kind::kProgramFiles);
  }
  add(out, sysDrive + "\\Program Files\\Common Files", Kind::kProgramFiles);
  add(out, sysDrive + "\\Program Files (x86)\\Common Files", Kind::kProgramFiles);
  std::string roaming(text::TrimSpace(Getenv("APPDATA")));
  if (!roaming.empty()) add(out, roaming, Kind::kAppData);
  if (!local.empty()) {
    add(out, local, Kind::kAppData);
    for (std::string_view d : {"Microsoft\\Windows", "Packages", "Microsoft\\Edge\\User Data", "Google\\Chrome\\User Data"}) {
      add(out, winpath::Join(local, d), Kind::kUserData);
    }
  }
  if (!own.empty()) {
    for (std::string_view d : kUserFolders) add(out, winpath::Join(own, d), Kind::kUserData);
  }
  return out;
}

// The zones of the thread's ZoneCache while one lives, else read now.
struct CachedZones {
  std::vector<Zone> zones;
  std::optional<std::vector<detail::MountEntry>> mounts;
};
thread_local CachedZones* tCache = nullptr;

std::shared_ptr<const std::vector<Zone>> zonesNow() {
  if (tCache) return std::shared_ptr<const std::vector<Zone>>(std::shared_ptr<void>(), &tCache->zones);
  return std::make_shared<const std::vector<Zone>>(computeZones());
}

const std::vector<detail::MountEntry>& mountsNow(std::optional<std::vector<detail::MountEntry>>& local) {
  std::optional<std::vector<detail::MountEntry>>& slot = tCache ? tCache->mounts : local;
  if (!slot) slot = detail::CurrentMounts();
  return *slot;
}

// The canonical forms of the paths that name where they really lie: reached through a link, an
// exception would open up wherever the link leads.
std::vector<std::string> writtenAsTheyLie(const std::vector<std::string>& written) {
  std::vector<std::string> out;
  for (const std::string& w : written) {
    auto c = canon(w);
    if (c && winpath::EqualFold(*c, winpath::Clean(w))) out.push_back(std::move(*c));
  }
  return out;
}

// The folders inside a never-inside place that stay open for cleaning, shredding and restoring, and
// for quarantining what a scan finds there (the scans look in both temp folders and the common
// start-up folder, places every user can write).
std::vector<std::string> insideExceptions(Purpose p, const AskOptions& opt) {
  std::vector<std::string> written;
  if (p == Purpose::kClean || p == Purpose::kShred || p == Purpose::kRestoreInto || p == Purpose::kDedup ||
      p == Purpose::kQuarantine) {
    written.push_back(winpath::Join(envOr("SystemRoot", envOr("WINDIR", R"(C:\Windows)")), "Temp"));
    written.push_back(R"(C:\Windows\Temp)");
  }
  if (p == Purpose::kQuarantine) {
    for (const std::string& data : {envOr("ProgramData", R"(C:\ProgramData)"), std::string(R"(C:\ProgramData)")}) {
      written.push_back(winpath::Join(data, "Microsoft", "Windows", "Start Menu", "Programs", "Startup"));
    }
  }
  written.insert(written.end(), opt.allowInside.begin(), opt.allowInside.end());
  return writtenAsTheyLie(written);
}

std::optional<std::string> realHostPath(std::string head);

// The host path with every link resolved, the missing tail kept as given.
std::optional<std::string> realHost(std::string_view win) {
  auto host = fs::Resolve(win);
  if (!host) return std::nullopt;
  return realHostPath(*host);
}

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
  std::optional<std::vector<detail::MountEntry>> localMounts;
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
    for (const std::string& src : detail::MountPlaces(mountsNow(localMounts), prefix)) {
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

Seam<ResolveHook> resolveHook;
Seam<CopiedHook> copiedHook;

Answer refuse(Answer a, std::string reason) {
  a.allowed = false;
  a.reason = std::move(reason);
  a.held.reset();
  return a;
}

// The path in corner brackets: glued to the sentence, a path's last name would read as its first word.
Answer refuseAt(Answer a, const std::string& at, const std::string& rule) {
  a = refuse(std::move(a), "「" + at + "」" + rule);
  a.rule = rule;
  return a;
}

bool stillSame(const Answer& a, struct stat* out = nullptr) {
  if (!a.allowed || !a.held) return false;
  struct stat st;
  if (::fstatat(a.held->fd(), a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return !a.exists && errno == ENOENT;
  if (out) *out = st;
  return a.exists && st.st_dev == a.info.volume && st.st_ino == a.info.fileIndex;
}

// The refusal for the place at (a Windows path the object lies at), without that path, or none. keep collects the
// protected folders below that a clean leaves where they are (only for the real spelling: a second
// name keeps nothing, it is refused).
std::optional<std::string> judgePlace(const std::string& at, const Answer& a, Purpose purpose, const std::vector<Zone>& zs,
                                      const std::vector<std::string>& open, const std::vector<std::string>& catalogue,
                                      std::vector<std::string>* keep) {
  std::string_view act = verb(purpose);
  for (const Zone& z : zs) {
    bool same = winpath::EqualFold(at, z.canon) ||
                (a.exists && z.hasId && z.volume == a.info.volume && z.fileIndex == a.info.fileIndex);
    if (same && atOrAboveRefused(z.kind, purpose)) {
      return refusalOf(z.kind, purpose, fmt::format("是受保护的位置（{}），不能{}", kindName(z.kind), act));
    }
  }
  for (const Zone& z : zs) {
    if (!winpath::IsUnder(z.canon, at) || winpath::EqualFold(z.canon, at) || !atOrAboveRefused(z.kind, purpose)) continue;
    // The cleaner empties folders around our own data and program and the user's own folders;
    // those stay where they are.
    if (keep && purpose == Purpose::kClean && (z.kind == Kind::kData || z.kind == Kind::kProgram || z.kind == Kind::kUserData)) {
      keep->push_back(z.canon);
      continue;
    }
    return fmt::format("包含受保护的位置 {}（{}），不能{}", z.canon, kindName(z.kind), act);
  }
  bool excepted = std::any_of(open.begin(), open.end(), [&](const std::string& e) { return winpath::IsUnder(at, e); });
  if (excepted) return std::nullopt;
  bool listed = std::any_of(catalogue.begin(), catalogue.end(), [&](const std::string& e) { return winpath::IsUnder(at, e); });
  for (const Zone& z : zs) {
    if (listed && z.kind == Kind::kUserData) continue;
    if (insideRefused(z.kind, purpose) && winpath::IsUnder(at, z.canon) && !winpath::EqualFold(at, z.canon)) {
      return refusalOf(z.kind, purpose, fmt::format("位于受保护的位置 {}（{}）之内，不能{}", z.canon, kindName(z.kind), act));
    }
  }
  return std::nullopt;
}

// Resolves and opens what path names, without judging it.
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

Answer locateHeld(std::string_view path, std::string_view act, const std::vector<Zone>& zs, std::vector<std::string>* alts,
                  bool entry = false) {
  Answer a;
  a.asked = std::string(path);
  std::optional<std::string> real, host;
  if (entry) {
    if (auto e = entryPlace(path)) real = e->first, host = e->second;
  } else if (auto spelled = canon(path)) {
    if (ResolveHook hook = resolveHook.Get()) hook();
    // The place judged is the host path opened below, named again: a folder swapped for a link
    // between reading the spelling and resolving it would otherwise be judged by the spelling and
    // acted on where the link leads.
    host = realHost(*spelled);
    if (host) real = WindowsPath(*host);
  }
  if (!real || !host || *host == "/") return refuse(a, fmt::format("无法确定真实位置，不能{}：{}", act, path));
  a.real = *real;
  // Open first, then judge what was opened: the act uses this descriptor, never the path again.
  Walked w = walk(*host, a.real, zs);
  if (alts) *alts = std::move(w.alts);
  // A folder that does not exist yet is judged by its place; nothing can be done there until it is.
  if (w.parentFd < 0 && w.err != ENOENT) return refuse(a, fmt::format("无法确定真实位置，不能{}：{}", act, path));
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
      return refuse(a, fmt::format("位置在检查时被更换，不能{}：{}", act, path));
    }
  }
  a.allowed = true;
  return a;
}

// The mode and owner of the held object.
std::optional<struct stat> heldStat(const Answer& a) {
  struct stat st;
  if (!a.held || ::fstatat(a.held->fd(), a.held->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace

Answer Ask(std::string_view path, Purpose purpose, const AskOptions& opt) {
  auto zs = zonesNow();
  std::vector<std::string> alts;
  Answer a = locateHeld(path, verb(purpose), *zs, &alts, opt.entry);
  if (!a.allowed) return a;
  const std::vector<std::string> open = insideExceptions(purpose, opt);
  const std::vector<std::string> listed = writtenAsTheyLie(opt.catalogue);
  if (auto why = judgePlace(a.real, a, purpose, *zs, open, listed, &a.keep)) return refuseAt(a, a.real, *why);
  for (const std::string& alt : alts) {
    if (auto why = judgePlace(alt, a, purpose, *zs, open, {}, nullptr)) return refuseAt(a, alt, *why);
  }
  return a;
}

struct Below::State {
  bool allowed = false;
  std::string reason;
  Purpose purpose;
  std::shared_ptr<const std::vector<Zone>> all;
  std::vector<Zone> within;  // the protected places at or below top: the only ones a name below can meet
  std::vector<std::string> open;
};

Below::Below(const Answer& top, Purpose purpose) : s_(std::make_unique<State>()) {
  s_->allowed = top.allowed;
  s_->reason = top.reason;
  s_->purpose = purpose;
  s_->all = zonesNow();
  for (const Zone& z : *s_->all) {
    if (winpath::IsUnder(z.canon, top.real)) s_->within.push_back(z);
  }
  s_->open = insideExceptions(purpose, {});
}

Below::~Below() = default;

std::string Below::Judge(std::string_view real, const fs::Info& info) const {
  if (!s_->allowed) return s_->reason;
  for (const Zone& z : *s_->all) {  // a second name of a protected place, wherever it is named
    if (z.hasId && z.volume == info.volume && z.fileIndex == info.fileIndex && atOrAboveRefused(z.kind, s_->purpose)) {
      return fmt::format("是受保护的位置（{}），不能{}", kindName(z.kind), verb(s_->purpose));
    }
  }
  if (s_->within.empty()) return {};
  Answer a;
  a.exists = true;
  a.info = info;
  if (auto why = judgePlace(std::string(real), a, s_->purpose, s_->within, s_->open, {}, nullptr)) return *why;
  return {};
}

ScopedResolveHook::ScopedResolveHook(ResolveHook hook) : Scoped(resolveHook, std::move(hook)) {}
ScopedCopiedHook::ScopedCopiedHook(CopiedHook hook) : Scoped(copiedHook, std::move(hook)) {}

Answer AskTemp(std::string_view path) {
  Answer a = Ask(path, Purpose::kClean);
  if (!a.allowed) return a;
  // A folder other users share holds their files too (the shared /tmp, /var/tmp), and so does one
  // they may write into, sticky or not.
  if (auto st = heldStat(a); st && S_ISDIR(st->st_mode) && ((st->st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) || st->st_uid != ::geteuid())) {
    return refuse(a, fmt::format("临时目录是多个用户共用的文件夹，没有清理：{}", path));
  }
  std::vector<std::string> known;
  std::string local(text::TrimSpace(Getenv("LOCALAPPDATA")));
  if (!local.empty()) known.push_back(winpath::Join(local, "Temp"));
  known.push_back(winpath::Join(envOr("SystemRoot", envOr("WINDIR", R"(C:\Windows)")), "Temp"));
  if (Current().hostProfile) {
    if (auto w = WindowsPath(HostTemp())) known.push_back(*w);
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

Answer AskDesktop(std::string_view path) {
  Answer a = Ask(path, Purpose::kOrganise);
  if (!a.allowed) return a;
  auto own = canon(Getenv("USERPROFILE"));
  auto common = canon(winpath::Join(envOr("PUBLIC", R"(C:\Users\Public)"), "Desktop"));
  bool mine = own && winpath::IsUnder(a.real, *own) && !winpath::EqualFold(a.real, *own);
  bool shared = common && winpath::EqualFold(a.real, *common);
  if (!mine && !shared) return refuse(a, fmt::format("桌面目录不在你的个人文件夹里，不整理：{}", path));
  return a;
}

Answer HoldNew(std::string_view path) {
  std::vector<Zone> none;
  return locateHeld(path, "写入", none, nullptr, true);
}

Status RemoveAll(const Answer& a, const fs::RemoveOptions& opt) {
  if (!a.allowed || !a.held) return Fail(a.reason.empty() ? "没有检查过的位置，不能删除" : a.reason, Errc::kAccessDenied);
  if (!a.exists) return Ok();
  if (!stillSame(a)) return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  // An O_PATH descriptor serves as the folder of the *at calls, but not for listing; the removal
  // opens the entry itself below it.
  int fd = ::openat(a.held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::osError("remove", a.real, errno, ""));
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
  if (auto f = fs::faultAt(a.real)) return Fail(fs::faultError("remove", a.real, *f));
  if (::unlinkat(a.held->fd(), a.held->name().c_str(), 0) != 0) {
    return Fail(fs::osError("remove", a.real, errno, ""));
  }
  return Ok();
}

Status RemoveEmpty(const Answer& a) {
  struct stat st;
  if (!stillSame(a, &st) || !a.exists) {
    if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换，没有删除：{}", a.asked), Errc::kInvalid);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("remove {}: 目录名称无效。", a.real), Errc::kInvalid);
  if (::unlinkat(a.held->fd(), a.held->name().c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    if (e == ENOTEMPTY || e == EEXIST) return Fail(fmt::format("remove {}: 目录不是空的。", a.real), Errc::kNotEmpty);
    return Fail(fs::osError("remove", a.real, e, ""));
  }
  return Ok();
}

Status MoveInto(std::string_view from, const Answer& a) {
  if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
  // Allowed but not held: the folder was missing when it was judged (gone since it was made).
  if (!a.held) return Fail(fmt::format("目标文件夹已不在，没有移入：{}", a.real), Errc::kNotFound);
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
    return Fail(fs::osError("rename", fmt::format("{} {}", from, a.real), e, ""));
  }
  return Ok();
}

Result<fs::File> OpenRead(const Answer& a) {
  struct stat st;
  if (!stillSame(a, &st) || !a.exists) {
    if (!a.allowed) return Fail(a.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换：{}", a.asked), Errc::kInvalid);
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: 拒绝访问。", a.real), Errc::kAccessDenied);
  int fd = ::openat(a.held->fd(), a.held->name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::osError("open", a.real, errno, ""));
  struct stat got;
  if (::fstat(fd, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino || !S_ISREG(got.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("位置在检查之后被更换：{}", a.asked), Errc::kInvalid);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fs::AdoptFile(fd, a.real);
}

namespace {

Error moveError(const Answer& from, const Answer& to, int e) {
  if (e == EEXIST || e == ENOTEMPTY) {
    return Error(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", from.real, to.real), Errc::kExists);
  }
  if (e == EXDEV) return Error(fmt::format("rename {} {}: 系统无法将文件移到不同的磁盘驱动器。", from.real, to.real), Errc::kCrossDevice);
  if (e == EBUSY) return Error(fmt::format("rename {} {}: 另一个程序正在使用此文件，进程无法访问。", from.real, to.real), Errc::kInUse);
  return fs::osError("rename", fmt::format("{} {}", from.real, to.real), e, "");
}

// Copies the regular file open as src into a new hidden file in dirFd and returns its name; the
// copy is what fs copies keep (mode, owner, attributes, times) and is on the disk before it is named.
Result<std::string> copyBeside(int src, const struct stat& st, int dirFd, const std::string& base, const std::string& win) {
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int out = -1;
  for (int i = 0; i < 100 && out < 0; ++i) {
    tmp = fmt::format(".{}.{}-{}.part", base, ::getpid(), seq.fetch_add(1));
    out = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return Fail(fs::osError("create", base, errno, ""));
  auto failed = [&](int e) -> Result<std::string> {
    ::close(out);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(fs::osError("copy", base, e, ""));
  };
  if (::lseek(src, 0, SEEK_SET) != 0) return failed(errno);
  if (fs::diskFullAt(win)) return failed(ENOSPC);
  if (int e = fs::copyBytes(src, out)) return failed(e);
  if (int e = fs::copyAttributes(src, out, st)) return failed(e);
  if (::fsync(out) != 0) return failed(errno);
  if (::close(out) != 0) {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(fs::osError("copy", base, errno, ""));
  }
  return tmp;
}

// The refusal when a process can write the file (dev, ino) now, own (this move's descriptor) passed over.
std::optional<Error> writtenBy(const Answer& from, dev_t dev, ino_t ino, int own = -1) {
  const int owned[] = {own};
  auto w = fs::WritersOf(dev, ino, own >= 0 ? std::span<const int>(owned) : std::span<const int>());
  if (w.empty()) return std::nullopt;
  return Error(fmt::format("{}，没有移动：{}（{}）", kWritten, from.real, fs::HolderNames(w)), Errc::kInUse);
}

// The file is still as it was when copied: the same object, size and times.
bool sameAsCopied(const struct stat& was, const struct stat& now) {
  auto same = [](const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return was.st_dev == now.st_dev && was.st_ino == now.st_ino && was.st_size == now.st_size &&
         same(was.st_mtim, now.st_mtim) && same(was.st_ctim, now.st_ctim);
}

}  // namespace

bool WrittenByOther(const Error& e) { return e.Is(Errc::kInUse) && e.text().starts_with(kWritten); }

Status Move(const Answer& from, const Answer& to, const MoveOptions& opt) {
  struct stat st;
  if (!stillSame(from, &st) || !from.exists) {
    if (!from.allowed) return Fail(from.reason, Errc::kAccessDenied);
    return Fail(fmt::format("位置在检查之后被更换，没有移动：{}", from.asked), Errc::kInvalid);
  }
  if (!to.allowed || !to.held) return Fail(to.reason.empty() ? "目标位置没有检查过，不能移入" : to.reason, Errc::kAccessDenied);
  // What another program holds open (the fault table models it) cannot be moved, as on Windows.
  if (auto f = fs::faultAt(from.real)) return Fail(fs::faultError("rename", from.real, *f));
  if (from.info.IsDir()) {
    if (auto f = fs::faultBelow(from.real)) return Fail(fs::faultError("rename", from.real, *f));
  }
  if (to.exists) return Fail(moveError(from, to, EEXIST));
  // Drive letters (and folders with a mount of their own) are volumes, even when one host file
  // system holds both: across them Windows copies, as across host file systems.
  auto mf = detail::Map(from.real);
  auto mt = detail::Map(to.real);
  if (!mf || !mt || mf->readOnly || mt->readOnly) return Fail(fmt::format("rename {} {}: 拒绝访问。", from.real, to.real), Errc::kAccessDenied);
  bool sameDrive = text::EqualFold(winpath::VolumeName(mf->win), winpath::VolumeName(mt->win)) &&
                   (winpath::EqualFold(mf->prefix, mt->prefix) || mf->ofItsDrive || mt->ofItsDrive);
  // What another process holds cannot be moved, as on Windows.
  if (!opt.evenIfHeld && S_ISREG(st.st_mode) && fs::heldByAnyAt(from.held->fd(), from.held->name().c_str())) {
    return Fail(fmt::format("rename {} {}: 另一个程序正在使用此文件，进程无法访问。", from.real, to.real), Errc::kInUse);
  }
  // Nor what one writes: Windows refuses to move a file open for writing. Moved, its writer would go
  // on writing the moved file; copied, it would write a source about to go.
  if (!opt.evenIfHeld && S_ISREG(st.st_mode)) {
    if (auto w = writtenBy(from, st.st_dev, st.st_ino)) return Fail(*w);
  }
  if (!opt.evenIfHeld && S_ISDIR(st.st_mode)) {
    if (auto h = fs::HoldersOf(from.real); h && !h->empty()) {
      return Fail(fmt::format("rename {} {}: 另一个程序正在使用此文件，进程无法访问。（{}）", from.real, to.real, fs::HolderNames(*h)),
                  Errc::kInUse);
    }
  }
  // A rename would carry the inode the other names share into the destination.
  bool copyLinked = opt.copyAcross && opt.ownInode && S_ISREG(st.st_mode) && st.st_nlink > 1;
  if (sameDrive && !copyLinked &&
      ::syscall(SYS_renameat2, from.held->fd(), from.held->name().c_str(), to.held->fd(), to.held->name().c_str(),
                RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int e = sameDrive && !copyLinked ? errno : EXDEV;
  if (e != EXDEV || !S_ISREG(st.st_mode) || !opt.copyAcross) return Fail(moveError(from, to, e));
  int src = ::openat(from.held->fd(), from.held->name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return Fail(moveError(from, to, errno));
  // What is copied: the source as it is now, compared again before it goes.
  struct stat got;
  if (::fstat(src, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino) {
    ::close(src);
    return Fail(fmt::format("位置在检查之后被更换，没有移动：{}", from.asked), Errc::kInvalid);
  }
  int dirFd = ::openat(to.held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto tmp = dirFd < 0 ? Result<std::string>(Fail(moveError(from, to, errno))) : copyBeside(src, got, dirFd, to.held->name(), to.real);
  if (!tmp) {
    ::close(src);
    if (dirFd >= 0) ::close(dirFd);
    return Fail(tmp.error());
  }
  if (::syscall(SYS_renameat2, dirFd, tmp->c_str(), dirFd, to.held->name().c_str(), RENAME_NOREPLACE) != 0) {
    int re = errno;
    ::unlinkat(dirFd, tmp->c_str(), 0);
    ::close(dirFd);
    ::close(src);
    return Fail(moveError(from, to, re));
  }
  ::fsync(dirFd);
  if (CopiedHook hook = copiedHook.Get()) hook();
  // The copy is whole at its place; the source goes only when it is still the file copied, as it was
  // copied, and nobody can write it any more. Otherwise the copy goes and the source stays.
  auto undo = [&](Error err) -> Status {
    ::unlinkat(dirFd, to.held->name().c_str(), 0);
    ::fsync(dirFd);
    ::close(dirFd);
    ::close(src);
    return Fail(std::move(err));
  };
  // The look through every process first: the comparison is the last thing before the unlink.
  if (!opt.evenIfHeld) {
    if (auto w = writtenBy(from, got.st_dev, got.st_ino, src)) return undo(*w);
  }
  if (!stillSame(from)) return undo(Error(fmt::format("位置在检查之后被更换，没有移动：{}", from.asked), Errc::kInvalid));
  struct stat now;
  if (::fstat(src, &now) != 0 || !sameAsCopied(got, now)) {
    return undo(Error(fmt::format("{}，没有移动：{}（复制期间文件被改动）", kWritten, from.real), Errc::kInUse));
  }
  if (::unlinkat(from.held->fd(), from.held->name().c_str(), 0) != 0) {
    return undo(fs::osError("remove", from.real, errno, ""));
  }
  ::close(dirFd);
  ::close(src);
  return Ok();
}

namespace {

std::mutex claimMu;
std::set<std::pair<uint64_t, uint64_t>>& claimed() {
  static std::set<std::pair<uint64_t, uint64_t>> s;
  return s;
}

}  // namespace

Claim::Claim(Claim&& o) noexcept : volume_(o.volume_), fileIndex_(o.fileIndex_), held_(std::exchange(o.held_, false)) {}
Claim& Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release();
    volume_ = o.volume_;
    fileIndex_ = o.fileIndex_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}
Claim::~Claim() { release(); }

void Claim::release() {
  if (!held_) return;
  std::lock_guard lk(claimMu);
  claimed().erase({volume_, fileIndex_});
  held_ = false;
}

Result<Claim> ClaimObject(const Answer& a) {
  if (!a.exists) return Fail(fmt::format("没有找到要处理的文件：{}", a.asked), Errc::kNotFound);
  std::lock_guard lk(claimMu);
  if (!claimed().insert({a.info.volume, a.info.fileIndex}).second) {
    return Fail(fmt::format("另一项操作正在处理 {}，等它结束再试", a.real), Errc::kInUse);
  }
  Claim c;
  c.volume_ = a.info.volume;
  c.fileIndex_ = a.info.fileIndex;
  c.held_ = true;
  // Another act may have moved it between the answer and the claim.
  if (a.held && !stillSame(a)) {
    claimed().erase({a.info.volume, a.info.fileIndex});
    c.held_ = false;
    return Fail(fmt::format("位置在检查之后被更换：{}", a.asked), Errc::kInvalid);
  }
  return c;
}

ZoneCache::ZoneCache() : previous_(tCache) { tCache = new CachedZones{computeZones(), std::nullopt}; }
ZoneCache::~ZoneCache() {
  delete tCache;
  tCache = static_cast<CachedZones*>(previous_);
}

Zones Protected() {
  Zones out;
  auto zs = zonesNow();  // held for the loop: the list may be this call's own
  for (const Zone& z : *zs) {
    out.atOrAbove.push_back(z.canon);
    if (insideRefused(z.kind, Purpose::kClean)) out.inside.push_back(z.canon);
  }
  return out;
}

}  // namespace veltrane::platform::place
