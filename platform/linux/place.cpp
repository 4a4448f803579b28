#include "platform/place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/linux/place_internal.h"
#include "platform/machine.h"

// The judge on this system: the policy's places read from this machine, and each path judged
// where it really lies against them.
namespace veltrane::platform::place {

using resolve::Canon;
using resolve::EnvOr;
using resolve::Refuse;

namespace {

// What named the places: a reading taken under other names is another machine's.
std::string namesNow() {
  std::string out;
  for (std::string_view v : PlaceVariables()) {
    out += Getenv(v);
    out += '\0';
  }
  const Profile& prof = Current();
  out += prof.exePath;
  out += prof.hostProfile ? "\1" : "\2";
  for (const Mount& m : prof.mounts) out += m.prefix + '\0';
  for (const Drive& d : prof.drives) out += d.letter;
  return out;
}

ZoneStamp stampOf(const Zone& z) {
  ZoneStamp s;
  s.dated = z.kind == Kind::kUsers;
  if (auto host = fs::Resolve(z.canon)) s.host = std::move(*host);
  struct stat st;
  if (!s.host.empty() && ::lstat(s.host.c_str(), &st) == 0) {
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
  }
  return s;
}

bool stillAsStamped(const ZoneStamp& s) {
  struct stat st;
  bool exists = !s.host.empty() && ::lstat(s.host.c_str(), &st) == 0;
  if (exists != s.exists) return false;
  if (!exists) return true;
  if (st.st_dev != s.dev || st.st_ino != s.ino) return false;
  return !s.dated || (st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec);
}

Zones::Data readZones() {
  Zones::Data d;
  d.names = namesNow();
  const Profile& prof = Current();
  Machine m;
  m.env = [](std::string_view name) { return std::string(text::TrimSpace(Getenv(name))); };
  m.canon = [](std::string_view p) { return Canon(p); };
  m.folders = [](std::string_view dir) {
    std::vector<std::string> names;
    if (auto list = fs::List(dir)) {
      for (const fs::Info& e : *list) {
        if (e.IsDir()) names.push_back(e.name);
      }
    }
    return names;
  };
  for (const Mount& mt : prof.mounts) {
    if (std::string v = winpath::VolumeName(mt.prefix); v.size() == 2) m.roots.push_back(v);
  }
  for (const Drive& dr : prof.drives) m.roots.push_back(std::string(1, dr.letter) + ":");
  m.exePath = prof.exePath;
  // On the host the profiles live in /home, wherever HOME points (a scratch run puts it anywhere).
  if (prof.hostProfile) m.hostProfiles = WindowsPath("/home");
  for (Place& p : Places(m)) {
    Zone z{std::move(p.path), p.kind};
    if (auto i = fs::Lstat(z.canon)) {
      z.hasId = true;
      z.volume = i->volume;
      z.fileIndex = i->fileIndex;
    }
    d.stamps.push_back(stampOf(z));
    d.zones.push_back(std::move(z));
  }
  return d;
}

bool current(const Zones::Data& d) {
  return d.names == namesNow() && std::all_of(d.stamps.begin(), d.stamps.end(), stillAsStamped);
}

// The canonical forms of the paths that name where they really lie: reached through a link, an
// exception would open up wherever the link leads.
std::vector<std::string> writtenAsTheyLie(const std::vector<std::string>& written) {
  std::vector<std::string> out;
  for (const std::string& w : written) {
    auto c = Canon(w);
    if (c && winpath::EqualFold(*c, winpath::Clean(w))) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<std::string> insideExceptions(Purpose p, const AskOptions& opt) {
  std::vector<std::string> written = OpenInside(p, [](std::string_view name) { return std::string(text::TrimSpace(Getenv(name))); });
  written.insert(written.end(), opt.allowInside.begin(), opt.allowInside.end());
  return writtenAsTheyLie(written);
}

// The path in corner brackets: glued to the sentence, a path's last name would read as its first word.
Answer refuseAt(Answer a, const std::string& at, const std::string& rule) {
  a = Refuse(std::move(a), "「" + at + "」" + rule);
  a.rule = rule;
  return a;
}

// The refusal for the place at (a Windows path the object lies at), without that path, or none. keep collects the
// protected folders below that the act leaves where they are (only for the real spelling: a second
// name keeps nothing, it is refused). written, when given, is the path as asked: an open folder
// then opens a protected place only to a path written inside it.
std::optional<std::string> judgePlace(const std::string& at, const Answer& a, Purpose purpose, const std::vector<Zone>& zs,
                                      const std::vector<std::string>& open, const std::vector<std::string>& catalogue,
                                      std::vector<std::string>* keep, std::string_view written = {}) {
  for (const Zone& z : zs) {
    bool same = winpath::EqualFold(at, z.canon) ||
                (a.exists && z.hasId && z.volume == a.info.volume && z.fileIndex == a.info.fileIndex);
    if (same && RuleFor(z.kind, purpose).at) return RefusedAt(z.kind, purpose);
  }
  for (const Zone& z : zs) {
    Rule r = RuleFor(z.kind, purpose);
    if (!winpath::IsUnder(z.canon, at) || winpath::EqualFold(z.canon, at) || !r.at) continue;
    if (keep && r.keep) {
      keep->push_back(z.canon);
      continue;
    }
    return RefusedAbove(z.canon, z.kind, purpose);
  }
  bool excepted = std::any_of(open.begin(), open.end(), [&](const std::string& e) { return winpath::IsUnder(at, e); });
  if (excepted && written.empty()) return std::nullopt;
  bool listed = std::any_of(catalogue.begin(), catalogue.end(), [&](const std::string& e) { return winpath::IsUnder(at, e); });
  for (const Zone& z : zs) {
    if (listed && z.kind == Kind::kUserData) continue;
    if (!winpath::IsUnder(at, z.canon) || winpath::EqualFold(at, z.canon)) continue;
    if (excepted && winpath::IsUnder(written, z.canon)) continue;
    Rule r = RuleFor(z.kind, purpose);
    if (r.inside || (r.child && winpath::EqualFold(winpath::Dir(at), z.canon))) return RefusedInside(z.canon, z.kind, purpose);
  }
  return std::nullopt;
}

Answer judged(std::string_view path, Purpose purpose, const AskOptions& opt) {
  Zones reading = ZoneReader::Current(opt.zones);
  const std::vector<Zone>& zs = reading.data()->zones;
  std::vector<std::string> alts;
  Answer a = resolve::LocateHeld(path, Verb(purpose), zs, &alts, opt.entry);
  a.zones = reading;
  if (!a.allowed) return a;
  const std::vector<std::string> open = insideExceptions(purpose, opt);
  const std::vector<std::string> listed = writtenAsTheyLie(opt.catalogue);
  const std::string written = OpenOnlyAsWritten(purpose) ? winpath::Clean(text::TrimSpace(path)) : "";
  if (auto why = judgePlace(a.real, a, purpose, zs, open, listed, &a.keep, written)) return refuseAt(a, a.real, *why);
  for (const std::string& alt : alts) {
    if (auto why = judgePlace(alt, a, purpose, zs, open, {}, nullptr)) return refuseAt(a, alt, *why);
  }
  if (ShallowRefused(purpose) && Shallow(a.real)) return refuseAt(a, a.real, RefusedShallow(purpose));
  return a;
}

}  // namespace

Zones ZoneReader::Current(const Zones* given) {
  if (given && given->d_ && current(*given->d_)) return *given;
  return Zones::Read();
}

Zones Zones::Read() {
  Zones z;
  z.d_ = std::make_shared<const Data>(readZones());
  return z;
}

std::vector<std::string> Zones::Inside(Purpose p) const {
  std::vector<std::string> out;
  if (d_) {
    for (const Zone& z : d_->zones) {
      if (RuleFor(z.kind, p).inside) out.push_back(z.canon);
    }
  }
  return out;
}

Answer Ask(std::string_view path, Purpose purpose, const AskOptions& opt) {
  Answer a = judged(path, purpose, opt);
  if (auto said = Said(purpose); said && !a.allowed) {
    a.reason = std::string(*said);
    if (!a.rule.empty()) a.rule = a.reason;
  }
  return a;
}

struct Below::State {
  bool allowed = false;
  std::string reason;
  Purpose purpose;
  Zones reading;
  std::vector<Zone> within;  // the protected places at or below top: the only ones a name below can meet
  std::vector<std::string> open;
};

Below::Below(const Answer& top, Purpose purpose) : s_(std::make_unique<State>()) {
  s_->allowed = top.allowed;
  s_->reason = top.reason;
  s_->purpose = purpose;
  s_->reading = ZoneReader::Current(&top.zones);
  for (const Zone& z : s_->reading.data()->zones) {
    if (winpath::IsUnder(z.canon, top.real)) s_->within.push_back(z);
  }
  s_->open = insideExceptions(purpose, {});
}

Below::~Below() = default;

std::string Below::Judge(std::string_view real, const fs::Info& info) const {
  if (!s_->allowed) return s_->reason;
  std::string why;
  for (const Zone& z : s_->reading.data()->zones) {  // a second name of a protected place, wherever it is named
    if (z.hasId && z.volume == info.volume && z.fileIndex == info.fileIndex && RuleFor(z.kind, s_->purpose).at) {
      why = RefusedAt(z.kind, s_->purpose);
      break;
    }
  }
  if (why.empty() && !s_->within.empty()) {
    Answer a;
    a.exists = true;
    a.info = info;
    if (auto w = judgePlace(std::string(real), a, s_->purpose, s_->within, s_->open, {}, nullptr)) why = std::move(*w);
  }
  if (auto said = Said(s_->purpose); said && !why.empty()) return std::string(*said);
  return why;
}

Answer AskTemp(std::string_view path, const Zones* zones) {
  // Emptied whole: nothing protected may lie below it.
  Answer a = Ask(path, Purpose::kCleanRoot, {.zones = zones});
  if (!a.allowed) return a;
  // A folder other users share holds their files too (the shared /tmp, /var/tmp), and so does one
  // they may write into, sticky or not.
  if (auto st = resolve::HeldStat(a); st && S_ISDIR(st->st_mode) && ((st->st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) || st->st_uid != ::geteuid())) {
    return Refuse(a, fmt::format("临时目录是多个用户共用的文件夹，没有清理：{}", path));
  }
  std::vector<std::string> known;
  std::string local(text::TrimSpace(Getenv("LOCALAPPDATA")));
  if (!local.empty()) known.push_back(winpath::Join(local, "Temp"));
  known.push_back(winpath::Join(EnvOr("SystemRoot", EnvOr("WINDIR", R"(C:\Windows)")), "Temp"));
  if (Current().hostProfile) {
    if (auto w = WindowsPath(HostTemp())) known.push_back(*w);
  }
  for (const std::string& k : known) {
    auto c = Canon(k);
    // A session's own folder inside one (Temp\2) is still temp.
    if (c && winpath::IsUnder(a.real, *c)) return a;
  }
  std::string base = winpath::Base(a.real);
  if (text::EqualFold(base, "Temp") || text::EqualFold(base, "Tmp")) return a;
  return Refuse(a, fmt::format("临时目录不是临时文件夹，没有清理：{}", path));
}

Answer AskDesktop(std::string_view path) {
  Answer a = Ask(path, Purpose::kOrganise);
  if (!a.allowed) return a;
  auto own = Canon(Getenv("USERPROFILE"));
  auto common = Canon(winpath::Join(EnvOr("PUBLIC", R"(C:\Users\Public)"), "Desktop"));
  bool mine = own && winpath::IsUnder(a.real, *own) && !winpath::EqualFold(a.real, *own);
  bool shared = common && winpath::EqualFold(a.real, *common);
  if (!mine && !shared) return Refuse(a, fmt::format("桌面目录不在你的个人文件夹里，不整理：{}", path));
  return a;
}

Answer HoldNew(std::string_view path) {
  std::vector<Zone> none;
  return resolve::LocateHeld(path, "写入", none, nullptr, true);
}

}  // namespace veltrane::platform::place
