/*
 * Turns the uninstall keys of the registry into App records and acts on them: looks one up, finds
 * its folder, executable or icon, opens it or starts its uninstaller. forEachEntry walks the
 * scopes, readApp filters and fills one record, and List drops duplicates and sorts. ListCached
 * keeps one List result behind a mutex, shared by FindCached and MatchName, while Find, and so
 * Uninstall, reads the registry afresh. The path guesses go from the entry's own values outward to
 * the usual install roots, with exeCandidates ranking the programs of each folder scanned.
 */
#include "internal/software/software.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/software/scopes.h"
#include "internal/winicon/winicon.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace veltrane::software {

VELTRANE_JSON(App, id, name, version, publisher, location, sizeMB, installDate, scope, uninstallString)
VELTRANE_JSON(Detail, id, name, version, publisher, location, sizeMB, installDate, scope, uninstallString,
              mainExe, installDir, dirExists)

namespace fs = platform::fs;
namespace reg = platform::reg;
namespace exec = platform::exec;

namespace {

constexpr std::string_view errNoPath = "这个软件没登记安装位置，也不在常见安装目录里，找不到它的目录";
constexpr auto kCacheAge = std::chrono::seconds(60);

// The lazy first group leaves the blanks before the comma to \s*, and the end anchor makes the
// last comma count: "C:\a,b.exe , 2" gives "C:\a,b.exe" and "2".
const RE2& iconIdxRe() {
  static const RE2 re(R"(^(.+?)\s*,\s*(-?\d+)\s*$)");
  return re;
}
const RE2& envVarRe() {
  static const RE2 re("%([^%]+)%");
  return re;
}

// filled tells an empty but valid list from none read yet; iconCacheT means nothing until it is
// true.
struct cacheState {
  Mutex iconCacheM;
  bool filled GUARDED_BY(iconCacheM) = false;
  std::vector<App> iconCache GUARDED_BY(iconCacheM);
  Time iconCacheT GUARDED_BY(iconCacheM);
};
cacheState& state() {
  static cacheState s;
  return s;
}

// Missing values and values of another type read as empty.
std::string strVal(const reg::Key& k, std::string_view name) {
  auto v = k.GetStringValue(name);
  return v ? *v : std::string();
}

// Keeps a missing value apart from a stored 0. Comparing the result with 1u is false for a missing
// value, so callers need no separate check.
std::optional<uint64_t> intVal(const reg::Key& k, std::string_view name) {
  auto v = k.GetIntegerValue(name);
  if (!v) return std::nullopt;
  return *v;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool fileExists(std::string_view p) {
  if (p.empty()) return false;
  auto st = fs::Stat(p);
  return st && !st->IsDir();
}
bool isDir(std::string_view p) { return !p.empty() && fs::IsDir(p); }

// Copies the text between matches and puts each variable's value in place of its reference.
// FindAndConsume moves in past the closing sign, so last marks where the uncopied text starts.
std::string expandVars(std::string_view s) {
  std::string out;
  re2::StringPiece in(s.data(), s.size()), name;
  const char* last = s.data();
  while (RE2::FindAndConsume(&in, envVarRe(), &name)) {
    // name points into s and covers only the text between the signs, so one byte back is the
    // opening "%".
    const char* start = name.data() - 1;
    out.append(last, start);
    out += platform::Getenv(std::string_view(name.data(), name.size()));
    last = in.data();
  }
  out.append(last, s.data() + s.size());
  return out;
}

// Returns nothing for an entry that is no row of the list: a blank name, SystemComponent 1, a
// parent entry or an update release type. The name is kept as stored, while the other text values
// are trimmed.
std::optional<App> readApp(const reg::Key& k, const regScope& sc, const std::string& sub) {
  std::string name = strVal(k, "DisplayName");
  if (text::TrimSpace(name).empty()) return std::nullopt;
  if (intVal(k, "SystemComponent") == 1u) return std::nullopt;
  if (!strVal(k, "ParentKeyName").empty()) return std::nullopt;
  std::string rt = strVal(k, "ReleaseType");
  if (rt == "Update" || rt == "Hotfix" || rt == "ServicePack") return std::nullopt;
  App a;
  // The scope in front keeps equal subkeys of two scopes apart. Find compares this whole text, and
  // keyIsPackage cuts it at the first "|".
  a.id = std::string(sc.name) + "|" + sub;
  a.name = name;
  a.scope = std::string(sc.name);
  a.version = trimmed(strVal(k, "DisplayVersion"));
  a.publisher = trimmed(strVal(k, "Publisher"));
  a.location = trimmed(strVal(k, "InstallLocation"));
  a.installDate = normalizeDate(trimmed(strVal(k, "InstallDate")));
  a.uninstallString = trimmed(strVal(k, "UninstallString"));
  // location must be filled by now, since a relative icon path is joined to it.
  auto [path, idx] = iconRef(strVal(k, "DisplayIcon"), a.location);
  a.iconPath = path;
  a.iconIndex = idx;
  // EstimatedSize is in KB and is rounded to one decimal of a MB: 1536 gives 1.5, and 100 gives
  // 0.0977, then 0.1. A missing or zero size leaves 0, which List sorts last.
  if (auto sz = intVal(k, "EstimatedSize"); sz && *sz != 0)
    a.sizeMB = std::floor(static_cast<double>(*sz) / 1024 * 10 + 0.5) / 10;
  return a;
}

// Takes the best-ranked candidate that has an icon, or the best-ranked one when none has. The
// result is empty only for a folder without candidates, and only then does scanWithBin go on to
// "bin".
std::optional<std::string> scanIconExe(std::string_view dir, std::string_view want, std::string_view dirName) {
  auto c = exeCandidates(dir, want, dirName);
  if (c.empty()) return std::nullopt;
  for (auto& p : c)
    if (winicon::HasIcon(p)) return p;
  return c.front();
}

std::optional<std::string> scanWithBin(std::string_view dir, std::string_view want, std::string_view dirName = "") {
  if (auto p = scanIconExe(dir, want, dirName)) return p;
  return scanIconExe(winpath::Join(dir, "bin"), want, dirName);
}

std::vector<std::string> installRoots() {
  std::vector<std::string> roots;
  for (auto v : {"ProgramFiles", "ProgramFiles(x86)"}) {
    if (auto s = platform::Getenv(v); !s.empty()) roots.push_back(s);
  }
  if (auto s = platform::Getenv("LOCALAPPDATA"); !s.empty()) roots.push_back(winpath::Join(s, "Programs"));
  return roots;
}

// want must already have gone through normName, as the folder names do here. Either name may start
// with the other: "fooproedition" fits the folder "Foo Pro". A fitting folder without an
// executable does not end the search.
std::optional<std::string> guessInRoots(const std::string& want) {
  if (want.empty()) return std::nullopt;
  for (auto& root : installRoots()) {
    auto entries = fs::List(root);
    if (!entries) continue;
    for (auto& e : *entries) {
      if (!e.IsDir()) continue;
      std::string nd = normName(e.name);
      if (nd.empty()) continue;
      if (nd == want || text::HasPrefix(want, nd) || text::HasPrefix(nd, want)) {
        // The folder's name goes along as dirName, so an executable named after its folder ranks
        // with the exact matches even where the program's name differs.
        if (auto p = scanWithBin(winpath::Join(root, e.name), want, nd)) return p;
      }
    }
  }
  return std::nullopt;
}

bool isExeName(std::string_view p) { return text::EqualFold(winpath::Ext(p), ".exe"); }

// CreateProcess on an unquoted program path with blanks: each blank in turn may end the name,
// shortest first, with ".exe" added when the candidate has no extension.
std::pair<std::string, std::string_view> splitProgram(std::string_view line) {
  // A quoted program ends at the next quote; without one, the whole remainder is the program. The
  // second part returned is a view into line, so line must outlive it.
  if (!line.empty() && line[0] == '"') {
    size_t end = line.find('"', 1);
    if (end == std::string_view::npos) return {std::string(line.substr(1)), {}};
    return {std::string(line.substr(1, end - 1)), line.substr(end + 1)};
  }
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && !isBlank(line[i])) continue;
    std::string cand(line.substr(0, i));
    bool last = i == line.size();
    if (last || fileExists(cand) || (winpath::Ext(cand).empty() && fileExists(cand + ".exe"))) {
      size_t first = line.find_first_of(" \t");
      if (!last || first == std::string_view::npos) return {cand, line.substr(i)};
      // Nothing on disk matched: the first word is the program, as CreateProcess would try last.
      return {std::string(line.substr(0, first)), line.substr(first)};
    }
  }
  return {std::string(line), {}};
}

}  // namespace

// Cuts by length alone and checks no digits: "20240115" becomes "2024-01-15", while text of
// another length, such as a date already dashed, comes back unchanged.
std::string normalizeDate(std::string_view s) {
  if (s.size() != 8) return std::string(s);
  return std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" + std::string(s.substr(6, 2));
}

// The order of steps matters. The index goes first because quotes may surround the path alone, and
// variables are expanded before the test for an absolute path, since "%ProgramFiles%\a.exe" shows
// its drive only afterwards.
std::pair<std::string, int> iconRef(std::string_view displayIcon, std::string_view location) {
  std::string_view s = text::TrimSpace(displayIcon);
  if (s.empty()) return {"", 0};
  std::string path(s);
  int idx = 0;
  std::string p, n;
  if (RE2::FullMatch(re2::StringPiece(s.data(), s.size()), iconIdxRe(), &p, &n)) {
    int v = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // A number too large for int fails here, and the whole text then stays the path with index 0.
    if (ec == std::errc() && end == n.data() + n.size()) {
      path = p;
      idx = v;
    }
  }
  std::string_view t = text::TrimSpace(path);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  path = expandVars(t);
  if (path.empty()) return {"", 0};
  if (!winpath::IsAbs(path) && !text::TrimSpace(location).empty()) path = winpath::Join(location, path);
  return {path, std::max(idx, 0)};
}

// Builds the key by which names are compared: "Foo Pro (x64)" and "foo-pro_x64" both give
// "fooprox64". Punctuation alone gives an empty key, which callers must sort out first, because an
// empty prefix fits every name.
std::string normName(std::string_view s) {
  static constexpr char32_t drop[] = {U' ', U'\'', U'(', U')', U'-', U'.', U'/', U':', U'\\', U'_',
                                      U'\u00b7', U'\uff08', U'\uff09', U'\uff1a'};
  std::string low = text::ToLower(text::TrimSpace(s));
  std::string out;
  for (size_t i = 0; i < low.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(low, i, n);
    if (std::find(std::begin(drop), std::end(drop), r) == std::end(drop)) out.append(low, i, n);
    i += n;
  }
  return out;
}

// Ranks the executables directly in dir: names equal to want or dirName, then those where one name
// starts with the other, then the rest, each group in listing order. An unreadable folder gives an
// empty result.
std::vector<std::string> exeCandidates(std::string_view dir, std::string_view want, std::string_view dirName) {
  static constexpr std::string_view skip[] = {"uninst", "setup", "update", "install", "crash", "helper"};
  std::vector<std::string> strong, weak, rest;
  auto entries = fs::List(dir);
  if (!entries) return {};
  for (auto& e : *entries) {
    if (e.IsDir() || !isExeName(e.name)) continue;
    std::string base = text::ToLower(e.name.substr(0, e.name.size() - 4));
    // The words count anywhere in the name, so "appupdate" is dropped for its "update".
    if (std::any_of(std::begin(skip), std::end(skip),
                    [&](std::string_view w) { return base.find(w) != std::string::npos; }))
      continue;
    std::string nb = normName(base);
    if (nb.empty()) continue;
    std::string full = winpath::Join(dir, e.name);
    // Names of one or two bytes can match exactly but not by prefix: with want "app", "ap" goes to
    // the rest.
    if ((!want.empty() && nb == want) || (!dirName.empty() && nb == dirName)) {
      strong.push_back(full);
    } else if (!want.empty() && nb.size() > 2 && (text::HasPrefix(nb, want) || text::HasPrefix(want, nb))) {
      weak.push_back(full);
    } else {
      rest.push_back(full);
    }
  }
  strong.insert(strong.end(), weak.begin(), weak.end());
  strong.insert(strong.end(), rest.begin(), rest.end());
  return strong;
}

namespace {

// Every uninstall entry that opens, scope by scope.
void forEachEntry(const std::function<void(const reg::Key&, const regScope&, const std::string&)>& fn) {
  // sc.view goes into both opens, because a subkey listed in one registry view must be opened in
  // the same one. A scope or entry that fails to open is passed over and the walk goes on.
  for (const auto& sc : scopes) {
    auto k = reg::OpenKey(sc.root, kUninstallKey, reg::QueryValue | reg::EnumerateSubKeys | sc.view);
    if (!k) continue;
    auto names = k->ReadSubKeyNames();
    if (!names) continue;
    for (auto& sub : *names) {
      auto sk = reg::OpenKey(sc.root, std::string(kUninstallKey) + "\\" + sub, reg::QueryValue | sc.view);
      if (sk) fn(*sk, sc, sub);
    }
  }
}

}  // namespace

std::vector<App> List() {
  std::vector<App> out;
  out.reserve(200);
  std::set<std::string> seen;
  forEachEntry([&](const reg::Key& k, const regScope& sc, const std::string& sub) {
    auto a = readApp(k, sc, sub);
    // insert fails for a name and version already seen, so the first entry stays; with the machine
    // scopes walked first, a user's copy of a machine-wide entry is dropped. Case is ignored in
    // the name but not in the version.
    if (!a || !seen.insert(text::ToLower(a->name) + "|" + a->version).second) return;
    out.push_back(std::move(*a));
  });
  std::sort(out.begin(), out.end(), [](const App& a, const App& b) {
    if (a.sizeMB != b.sizeMB) return a.sizeMB > b.sizeMB;
    return text::ToLower(a.name) < text::ToLower(b.name);
  });
  return out;
}

// Judges by names, apart from the SystemComponent value that readApp checks. The last test takes
// "runtime" only together with a Microsoft publisher, so another maker's runtime is not marked for
// that word alone.
bool IsSystemComponent(const App& a) {
  static constexpr std::string_view kNames[] = {
      "microsoft visual c++", "visual c++ 20", ".net framework", "microsoft .net", "windows sdk", "directx",
      "vc_redist", "windows driver package", "realtek", "intel(r)", "nvidia", "amd chipset", "windows 更新",
      "update for", "windows app runtime", "microsoft edge", "microsoft store", "windows defender", "windows 组件",
      "windows feature"};
  std::string n = text::ToLower(a.name);
  if (std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view k) { return n.find(k) != std::string::npos; })) {
    return true;
  }
  return text::ToLower(a.publisher).find("microsoft") != std::string::npos &&
         (n.find("runtime") != std::string::npos || n.find("redistributable") != std::string::npos);
}

// Walks the raw keys because readApp keeps these entries out of List.
std::vector<std::string> SystemComponentDirs() {
  std::vector<std::string> out;
  forEachEntry([&](const reg::Key& k, const regScope&, const std::string&) {
    if (intVal(k, "SystemComponent") != 1u) return;
    if (std::string loc = trimmed(strVal(k, "InstallLocation")); !loc.empty()) out.push_back(std::move(loc));
  });
  return out;
}

std::vector<App> ListCached() {
  auto& s = state();
  // Held across List too, so callers arriving during a read wait for its result instead of
  // starting their own. The returned copy is made before the lock is released.
  MutexLock lk(s.iconCacheM);
  Time now = clock::Now();
  if (s.filled && now.Sub(s.iconCacheT) < kCacheAge) return s.iconCache;
  s.iconCache = List();
  // now was taken before the read, so the age counts from its start and a slow read does not make
  // the list look newer.
  s.iconCacheT = now;
  s.filled = true;
  return s.iconCache;
}

void detail::ForgetCachedListForTest() {
  auto& s = state();
  MutexLock lk(s.iconCacheM);
  s.filled = false;
}

namespace {
std::optional<App> findIn(const std::vector<App>& list, std::string_view id) {
  for (auto& a : list)
    if (a.id == id) return a;
  return std::nullopt;
}
}  // namespace

std::optional<App> Find(std::string_view id) { return findIn(List(), id); }
std::optional<App> FindCached(std::string_view id) { return findIn(ListCached(), id); }

// An equal normalised name ends the search. Otherwise the shortest name wins among those where one
// starts with the other, and the first in list order on a tie: "foo" takes "foobar" over
// "foobarpro".
std::optional<App> MatchName(std::string_view displayName) {
  std::string n = normName(displayName);
  if (n.empty()) return std::nullopt;
  std::optional<App> best;
  size_t bestLen = 0;
  for (auto& a : ListCached()) {
    std::string an = normName(a.name);
    if (an.empty()) continue;
    if (an == n) return a;
    if ((text::HasPrefix(an, n) || text::HasPrefix(n, an)) && (!best || an.size() < bestLen)) {
      best = a;
      bestLen = an.size();
    }
  }
  return best;
}

namespace {
constexpr std::string_view kCut = "…";

// The name before its "…", without the bytes of a character the cut fell inside.
std::string_view cutPrefix(std::string_view name) {
  name = text::TrimSpace(name);
  if (!name.ends_with(kCut)) return {};
  name.remove_suffix(kCut.size());
  size_t end = 0;
  for (size_t i = 0; i < name.size();) {
    // n is 0 where no whole character decodes. Stepping one byte keeps the loop moving while end
    // stays behind the last whole character, which drops a broken tail.
    size_t n;
    text::DecodeRune(name, i, n);
    i += n ? n : 1;
    if (n) end = i;
  }
  return text::TrimSpace(name.substr(0, end));
}

// The uninstall key a portable package is registered under is its id, maybe with "_source".
bool keyIsPackage(std::string_view appId, std::string_view pkgId) {
  size_t bar = appId.find('|');
  std::string_view key = bar == std::string_view::npos ? appId : appId.substr(bar + 1);
  if (!text::HasPrefixFold(key, pkgId)) return false;
  // The key must end after the id or go on with "_": "Vendor.Tool_winget" fits "vendor.tool",
  // "Vendor.Toolbox" does not.
  return key.size() == pkgId.size() || key[pkgId.size()] == '_';
}

// The id of the only entry that fits; empty for none or several.
template <class Fits>
std::string onlyOne(const std::vector<App>& apps, Fits fits) {
  const App* hit = nullptr;
  for (auto& a : apps) {
    if (!fits(a)) continue;
    if (hit) return "";
    hit = &a;
  }
  return hit ? hit->id : "";
}
}  // namespace

std::string RowOfCutName(std::string_view name, std::string_view pkgId, const std::vector<App>& apps) {
  std::string_view prefix = cutPrefix(name);
  if (prefix.empty()) return "";
  pkgId = text::TrimSpace(pkgId);
  // onlyOne gives an empty text for several fits as for none, so in both cases the search falls
  // through to the name.
  if (!pkgId.empty())
    if (auto id = onlyOne(apps, [&](const App& a) { return keyIsPackage(a.id, pkgId); }); !id.empty()) return id;
  return onlyOne(apps, [&](const App& a) { return text::HasPrefixFold(text::TrimSpace(a.name), prefix); });
}

// Goes from the most direct hint to the vaguest. The icon's folder is still scanned when the icon
// file itself is gone.
std::optional<std::string> mainExeOfEntry(const App& a) {
  if (isExeName(a.iconPath) && fileExists(a.iconPath)) return a.iconPath;
  std::string want = normName(a.name);
  std::string loc = trimmed(a.location);
  if (!loc.empty())
    if (auto p = scanWithBin(loc, want)) return p;
  if (!a.iconPath.empty())
    if (auto p = scanWithBin(winpath::Dir(a.iconPath), want)) return p;
  return std::nullopt;
}

std::optional<std::string> MainExe(const App& a) {
  if (auto p = mainExeOfEntry(a)) return p;
  return guessInRoots(normName(a.name));
}

// A recorded location counts only if the folder exists. Otherwise the executable's own folder is
// returned, which may be a "bin" below the program's root, and the icon's folder comes last.
std::optional<std::string> InstallDir(const App& a) {
  std::string loc = trimmed(a.location);
  if (!loc.empty() && isDir(loc)) return winpath::Clean(loc);
  if (auto exe = MainExe(a)) return winpath::Dir(*exe);
  if (fileExists(a.iconPath)) return winpath::Dir(a.iconPath);
  return std::nullopt;
}

std::optional<std::pair<std::string, int>> IconFile(const App& a) {
  if (fileExists(a.iconPath)) return std::pair{a.iconPath, a.iconIndex};
  std::string want = normName(a.name);
  std::string loc = trimmed(a.location);
  // A recorded location rules out the guess over the roots, even when its scan finds nothing. A
  // scanned executable gets index 0, since iconIndex belongs to iconPath.
  auto p = loc.empty() ? guessInRoots(want) : scanWithBin(loc, want);
  if (!p) return std::nullopt;
  return std::pair{*p, 0};
}

Detail DetailOf(const App& a) {
  // The values are positional and must follow the order of Detail's first nine fields; most are
  // strings, so a swap would still compile.
  Detail d{a.id, a.name, a.version, a.publisher, a.location, a.sizeMB, a.installDate, a.scope, a.uninstallString};
  d.mainExe = MainExe(a).value_or("");
  d.installDir = InstallDir(a).value_or("");
  d.dirExists = isDir(d.installDir);
  return d;
}

Result<std::string> OpenFolder(const App& a) {
  auto dir = InstallDir(a);
  if (!dir) return Fail(std::string(errNoPath), Errc::kNotFound);
  exec::Command c{.program = "explorer", .args = {*dir}, .hidden = true, .creationFlags = exec::kCreateNoWindow};
  auto p = exec::Start(c);
  if (!p) return Fail(p.error());
  return *dir;
}

Result<std::string> OpenApp(const App& a) {
  auto exe = MainExe(a);
  if (!exe) return Fail(std::string(errNoPath), Errc::kNotFound);
  // Shown: the user asked to start the program, so its first window must appear.
  exec::Command c{.program = *exe, .dir = winpath::Dir(*exe), .creationFlags = exec::kCreateNoWindow};
  auto p = exec::Start(c);
  if (!p) return Fail(p.error());
  return *exe;
}

// The result holds at least the program, which lets Uninstall take argv[0] unchecked. Variables
// are expanded first because splitProgram looks for the program on disk.
std::vector<std::string> uninstallArgv(std::string_view command) {
  std::string line = reg::ExpandString(text::TrimSpace(command));
  auto [program, rest] = splitProgram(line);
  std::vector<std::string> argv{program};
  for (auto& a : exec::SplitCommandLine(rest)) argv.push_back(std::move(a));
  return argv;
}

Result<std::string> Uninstall(std::string_view id) {
  // With the fresh read, the command started is the one registered now, and a program removed
  // since the last cached list is reported as not found.
  auto a = Find(id);
  if (!a) return Fail("没找到这个软件，列表可能已经变化，请刷新后再试", Errc::kNotFound);
  if (text::TrimSpace(a->uninstallString).empty())
    return Fail("这个软件没有提供卸载命令，建议到它的安装目录或用系统「设置 → 应用」处理", Errc::kInvalid);
  auto argv = uninstallArgv(a->uninstallString);
  // The installer's own command line, started as it stands: a command interpreter would strip
  // its quotes and read "&", "|" and "%" in it.
  exec::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .creationFlags = exec::kCreateNoWindow};
  auto p = exec::Start(c);
  if (!p) return Fail("启动卸载程序失败：" + p.error().text(), p.error().code());
  // The process moves into a task that waits for its exit, so this call returns while the
  // uninstaller is still running. Success means only that it started.
  task::Go("software-uninstall", [proc = std::make_shared<exec::Process>(std::move(*p))] { (void)proc->Wait(); });
  return "已启动「" + a->name + "」的卸载程序，请在弹出的窗口里按提示完成";
}

}  // namespace veltrane::software
