#include "internal/software/leftovers.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/num.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/cleaner/guardrail.h"
#include "internal/cleaner/regclean.h"
#include "internal/cleaner/scan.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored_list.h"
#include "internal/software/scopes.h"
#include "internal/software/software.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/place.h"

namespace veltrane::software {

VELTRANE_JSON(Leftover, id, name, location, sizeMB, files, kind, registry, keyExists, dirExists, ghost, at)

namespace fs = platform::fs;
namespace reg = platform::reg;

namespace {

constexpr std::string_view errShallow = "路径太浅或不是绝对路径，不敢删";
constexpr std::string_view errCritical = "这个位置太关键，不敢删";
constexpr uint32_t regDelete = 0x10000;

// Every load, change and save of the watch file, so that two requests never interleave theirs.
Mutex watchMu;

std::string watchPath() { return paths::Join("uninstall-watch.json"); }

Status writeWatch(const std::vector<watchRec>& list) {
  if (auto st = fs::MkdirAll(paths::Home(), 0755); !st) return st;
  auto body = json::EncodeIndent(list);
  if (!body) return Fail(body.error());
  return fs::WriteFileAtomic(watchPath(), *body, 0644);
}

// A damaged file is kept aside and what could be read of it saved afresh (paths::ReadStoredList);
// one that could not be read or kept aside sets damaged, and then nothing is saved over it.
std::vector<watchRec> loadWatch(bool& damaged) REQUIRES(watchMu) {
  auto read = paths::ReadStoredList<watchRec>(watchPath(), "卸载监视记录", writeWatch,
                                              [](std::string_view b, std::vector<watchRec>& l) -> Status {
                                                // A lone record is how an older version wrote one.
                                                if (auto whole = parseWatch(b)) {
                                                  l = std::move(*whole);
                                                  return Ok();
                                                }
                                                return paths::DecodeSalvaging(b, l);
                                              });
  damaged = !read.state;
  return std::move(read.items);
}

// Failures are silent: the next scan shows the old state again.
void saveWatch(const std::vector<watchRec>& list, bool damaged) REQUIRES(watchMu) {
  if (!damaged) (void)writeWatch(list);
}

void dropID(std::vector<watchRec>& list, std::string_view id) {
  std::erase_if(list, [&](const watchRec& r) { return r.id == id; });
}


std::set<std::string, std::less<>> installedIDs(const std::vector<App>& list) {
  std::set<std::string, std::less<>> ids;
  for (const App& a : list) ids.insert(a.id);
  return ids;
}

bool isFolder(std::string_view p) { return !p.empty() && fs::IsDir(p); }

// ---- the folder guard ----

bool shallow(std::string_view dir) {
  return !winpath::IsAbs(dir) || std::count(dir.begin(), dir.end(), '\\') < 2;
}

// The folders other listed programs live in: their install location and the folder of an existing
// DisplayIcon file.
std::vector<std::string> otherProgramFolders(std::string_view selfId) {
  std::vector<std::string> out;
  for (const App& a : List()) {
    if (a.id == selfId) continue;
    if (auto c = cleaner::canonicalPath(text::TrimSpace(a.location))) out.push_back(std::move(*c));
    auto icon = fs::Stat(a.iconPath);
    if (!a.iconPath.empty() && icon && !icon->IsDir())
      if (auto c = cleaner::canonicalPath(winpath::Dir(a.iconPath))) out.push_back(std::move(*c));
  }
  return out;
}

// A folder the judge allowed that still must not go whole: another installed program lies in it.
// The machine's protected places are the judge's (platform/place); what is left here are the facts
// of the installed programs.
bool holdsOtherPrograms(const platform::place::Answer& judged, std::string_view selfId) {
  auto others = otherProgramFolders(selfId);
  return std::any_of(others.begin(), others.end(), [&](const std::string& o) { return winpath::IsUnder(o, judged.real); });
}

std::string backupPath(const watchRec& rec, const regRef& ref) {
  Time now = clock::Now().Local();
  std::string stem = regFileSafe(ref.name + "_" + rec.name) + "_" + Format(now, "20060102_150405");
  std::string dir = paths::Join("leftover-backup");
  // Two leftovers of one name in one second must not share a backup: the first would be lost.
  std::string p = winpath::Join(dir, stem + ".reg");
  for (int n = 2; fs::Exists(p) && n < 1000; ++n) p = winpath::Join(dir, fmt::format("{}_{}.reg", stem, n));
  return p;
}

}  // namespace

// ---- regRef ----

std::optional<regRef> regRefOf(std::string_view id) {
  size_t bar = id.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 >= id.size()) return std::nullopt;
  std::string_view scope = id.substr(0, bar);
  for (const regScope& sc : scopes) {
    if (sc.name != scope) continue;
    regRef r;
    r.root = sc.root;
    r.hive = sc.root == reg::HKCU ? "HKCU" : "HKLM";
    r.wow = sc.view;
    r.path = std::string(kUninstallKey) + "\\" + std::string(id.substr(bar + 1));
    r.name = std::string(sc.name);
    return r;
  }
  return std::nullopt;
}

std::string regRef::Display() const { return hive + "\\" + path + (name == "HKLM32" ? "（32 位视图）" : ""); }

bool regRef::Exists() const { return reg::OpenKey(root, path, reg::QueryValue | wow).has_value(); }

bool regRef::Ghost() const {
  auto k = reg::OpenKey(root, path, reg::QueryValue | wow);
  if (!k) return false;
  if (!text::TrimSpace(k->GetStringValue("UninstallString").value_or("")).empty()) return false;
  if (!text::TrimSpace(k->GetStringValue("QuietUninstallString").value_or("")).empty()) return false;
  auto wi = k->GetIntegerValue("WindowsInstaller");
  return !(wi && *wi == 1);
}

Status regRef::Export(std::string_view backup) const {
  if (auto st = fs::MkdirAll(winpath::Dir(backup), 0755); !st) return st;
  if (auto st = cleaner::exportReg(name, path, backup); !st) return Fail("导出注册表备份失败：" + st.error().text());
  return Ok();
}

Status regRef::Delete() const {
  size_t cut = path.rfind('\\');
  if (cut == std::string::npos || cut == 0) return Fail("注册表路径不对，不敢删");
  std::string_view parent = std::string_view(path).substr(0, cut), sub = std::string_view(path).substr(cut + 1);
  if (text::TrimSpace(sub).empty() || text::EqualFold(sub, "Uninstall")) return Fail(std::string(errCritical));
  auto p = reg::OpenKey(root, parent, regDelete | wow);
  if (!p) return Fail("打不开上级键：" + p.error().text());
  if (auto st = reg::DeleteKey(*p, sub); !st) return Fail("删不掉：" + st.error().text());
  return Ok();
}

std::pair<double, int64_t> dirSize(std::string_view dir, int64_t limit) {
  int64_t bytes = 0, files = 0;
  (void)fs::Walk(dir, [&](const std::string&, const fs::Info& info) {
    if (info.mount || info.foreign) return fs::WalkAction::kSkip;  // never removed with it
    if (info.IsDir()) return fs::WalkAction::kContinue;
    bytes += info.size;
    return ++files >= limit ? fs::WalkAction::kStop : fs::WalkAction::kContinue;
  });
  return {num::Round1(static_cast<double>(bytes) / 1048576), files};
}

// ---- the watch and the leftovers ----

void WatchUninstall(std::string_view id) {
  auto a = Find(id);
  if (!a) return;
  std::string loc(text::TrimSpace(a->location));
  // Only an executable the entry itself points at: the install-root guess may take another
  // program's folder ("Google" for "Go").
  if (loc.empty())
    if (auto exe = mainExeOfEntry(*a)) loc = winpath::Dir(*exe);
  loc = isFolder(loc) ? winpath::Clean(loc) : "";
  MutexLock lk(watchMu);
  bool damaged = false;
  auto list = loadWatch(damaged);
  dropID(list, a->id);
  list.push_back({a->id, a->name, loc, clock::Now().Unix()});
  saveWatch(list, damaged);
}

std::vector<Leftover> CheckLeftovers() {
  std::vector<watchRec> list;
  {
    MutexLock lk(watchMu);
    bool damaged = false;
    list = loadWatch(damaged);
  }
  std::vector<Leftover> out;
  if (list.empty()) return out;
  auto installed = installedIDs(List());
  for (const watchRec& rec : list) {
    auto ref = regRefOf(rec.id);
    bool keyExists = ref && ref->Exists();
    bool ghost = keyExists && ref->Ghost();
    if (installed.contains(rec.id) && !ghost) continue;
    Leftover l{rec.id, rec.name, std::string(text::TrimSpace(rec.location))};
    l.dirExists = isFolder(l.location);
    if (l.dirExists) std::tie(l.sizeMB, l.files) = dirSize(l.location, leftoverFileLimit);
    if (!keyExists && l.files == 0) continue;
    l.kind = !keyExists ? "dir" : l.files > 0 ? "both" : "registry";
    if (ref) l.registry = ref->Display();
    l.keyExists = keyExists;
    l.ghost = ghost;
    l.at = rec.at;
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) {
    if (a.sizeMB != b.sizeMB) return a.sizeMB > b.sizeMB;
    return a.dirExists && !b.dirExists;
  });
  return out;
}

Result<std::string> RemoveLeftover(std::string_view id) {
  // Held throughout: a second removal of the same record waits for the first and finds it gone.
  MutexLock lk(watchMu);
  bool damaged = false;
  auto list = loadWatch(damaged);
  auto it = std::find_if(list.begin(), list.end(), [&](const watchRec& r) { return r.id == id; });
  if (it == list.end()) {
    // Only the kept copy holds it, unreadable: its place is not known, so nothing is removed.
    if (paths::UnreadableHas<watchRec>(watchPath(), "id", id)) return Fail("这条记录已损坏，缺少残留位置，没有清理", Errc::kInvalid);
    return Fail("找不到这条残留记录", Errc::kNotFound);
  }
  const watchRec rec = *it;
  auto ref = regRefOf(rec.id);
  if (ref && installedIDs(List()).contains(rec.id) && !ref->Ghost())
    return Fail(fmt::format("「{}」最近又被装回来了，先别再删", rec.name));

  std::vector<std::string> parts, stayed;
  if (ref && ref->Exists()) {
    std::string backup = backupPath(rec, *ref);
    if (auto st = ref->Export(backup); !st) return Fail(st.error());
    if (auto st = ref->Delete(); !st) return Fail(st.error());
    parts.push_back("删掉了残留注册表键（备份在 " + backup + "）");
  }
  std::string loc(text::TrimSpace(rec.location));
  if (!loc.empty()) {
    loc = winpath::Clean(loc);
    if (shallow(loc)) return Fail(std::string(errShallow));
    if (isFolder(loc)) {
      // Judged once more where it lies, and removed as that same folder.
      auto judged = platform::place::Ask(loc, platform::place::Purpose::kLeftover);
      if (!judged.allowed || holdsOtherPrograms(judged, rec.id)) return Fail(std::string(errCritical));
      // Links inside go as links: what they point at is not the program's.
      // A junction at the location goes alone, as before; the judge's answer holds where it leads.
      auto self = fs::Lstat(loc);
      // A socket or FIFO left there may be a running program's, a mount point or another user's
      // file is not the program's: they stay, and the answer says so.
      int64_t bytes = 0, files = 0;
      fs::RemoveOptions opt;
      opt.removed = [&](const std::string&, const fs::Info& e) { bytes += e.size, ++files; };
      opt.skipped = [&](const std::string& path, const fs::Info& e, std::string_view why) {
        if (e.type != fs::Type::kOther) stayed.push_back(fmt::format("{}（{}）", path, why));
      };
      auto st = self && self->IsLink() ? fs::Remove(loc) : platform::place::RemoveAll(judged, opt);
      if (!st) return Fail("删不掉：" + st.error().text());
      parts.push_back(fmt::format("删掉了残留目录，释放 {:.1f} MB（{} 个文件）", num::Round1(static_cast<double>(bytes) / 1048576), files));
      if (!stayed.empty()) {
        parts.push_back(fmt::format("{} 项没有删除：{}", stayed.size(), stayed.front()));
      }
    }
  }
  if (parts.empty()) return Fail("这条残留已经不在了，刷新一下再看看", Errc::kNotFound);
  // What stayed keeps its record: the folder is still there to be seen.
  if (stayed.empty()) dropID(list, rec.id);
  saveWatch(list, damaged);
  return fmt::format("已清掉「{}」留下的残留：{}", rec.name, text::Join(parts, "；"));
}

std::optional<std::string> WatchDamage() {
  MutexLock lk(watchMu);
  bool damaged = false;
  (void)loadWatch(damaged);
  return paths::ListDamagedNotice<watchRec>(watchPath(), "name");
}

void ForgetLeftover(std::string_view id) {
  MutexLock lk(watchMu);
  bool damaged = false;
  auto list = loadWatch(damaged);
  dropID(list, id);
  saveWatch(list, damaged);
}

}  // namespace veltrane::software
