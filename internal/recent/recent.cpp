/*
 * Walks the user's document folders, keeps the newest matching files and remembers them as the
 * only paths that may be opened or revealed. Scan swaps the allowed paths, the cached list and its
 * time together under one mutex, so readers see one scan's result. Open and Reveal look the
 * caller's path up through check and pass on the stored path, never the caller's text. Without an
 * earlier Scan they refuse whatever path they get.
 */
#include "internal/recent/recent.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::recent {

VELTRANE_JSON(File, name, path, dir, ext, size, modTime, modText)

namespace fs = platform::fs;

namespace {

constexpr auto kFresh = std::chrono::seconds(600);
constexpr int kMaxDepth = 4;  // backslashes in a folder's path below its root that stop the walk

bool docExt(std::string_view lowerExt) {
  static const std::set<std::string, std::less<>> exts = {
      ".doc", ".docx", ".docm", ".xls", ".xlsx", ".xlsm", ".ppt", ".pptx", ".pptm", ".pdf", ".txt",
      ".md",  ".csv",  ".rtf",  ".wps", ".et",   ".dps",  ".odt", ".ods",  ".odp",  ".epub"};
  return exts.contains(lowerExt);
}

// The comparison is case-sensitive: "vendor" is skipped, "Vendor" is walked. It applies at any
// depth below a root, but not to the root itself.
bool skipDir(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {
      "node_modules", ".git", ".svn", "vendor", "AppData", "Windows", "Program Files", "Program Files (x86)",
      "$RECYCLE.BIN", "System Volume Information"};
  return names.contains(name);
}

// Serves both storing and lookup, so that spellings differing in case or in doubled backslashes
// meet on one key. A change here must hold for both sides.
std::string pathKey(std::string_view path) { return text::ToLower(winpath::Clean(path)); }

struct state {
  Mutex mu;
  std::map<std::string, std::string> allowed GUARDED_BY(mu);  // path key -> the path as listed
  std::optional<std::vector<File>> cache GUARDED_BY(mu);
  Time cacheAt GUARDED_BY(mu);
};

// The one state of the process, built on first use. Callers take mu before they touch the other
// fields.
state& pkg() {
  static state s;
  return s;
}

void walk(const std::string& root, Time cutoff, std::vector<File>& out) {
  (void)fs::Walk(root, [&](const std::string& path, const fs::Info& info) {
    if (info.IsDir()) {
      // Besides keeping the root from being skipped by name, this guards the substr below, which
      // would throw for a path no longer than the root.
      if (path.size() <= root.size()) return fs::WalkAction::kContinue;  // the root itself
      if (skipDir(info.name)) return fs::WalkAction::kSkip;
      std::string_view rel = std::string_view(path).substr(root.size() + 1);
      // Below the root, a\b\c\d has 3 backslashes and is entered, while a\b\c\d\e has 4 and is
      // skipped. Files can thus lie up to four folders down.
      if (std::count(rel.begin(), rel.end(), '\\') >= kMaxDepth) return fs::WalkAction::kSkip;
      return fs::WalkAction::kContinue;
    }
    if (!info.IsFile()) return fs::WalkAction::kContinue;  // links are not followed
    std::string ext = text::ToLower(winpath::Ext(info.name));
    if (!docExt(ext)) return fs::WalkAction::kContinue;
    Time mod = Time::FromSys(info.mtime);
    if (mod.Before(cutoff)) return fs::WalkAction::kContinue;
    // ext has passed docExt, so it starts with a dot and substr(1) stays in range.
    out.push_back(File{.name = info.name,
                       .path = path,
                       .dir = winpath::Dir(path),
                       .ext = ext.substr(1),
                       .size = info.size,
                       .modTime = mod.Unix(),
                       .modText = Format(mod.Local(), "2006-01-02 15:04")});
    return fs::WalkAction::kContinue;
  });
}

veltrane::Result<std::string> check(std::string_view path) {
  std::string_view p = text::TrimSpace(path);
  if (p.empty()) return Fail("路径为空", Errc::kInvalid);
  // Copied out so that the lock can be released before the disk is touched; a Scan on another
  // thread may replace the map meanwhile.
  std::string listed;
  {
    MutexLock lk(pkg().mu);
    auto it = pkg().allowed.find(pathKey(p));
    if (it == pkg().allowed.end()) return Fail("这个文件不在最近扫描结果里，先刷新列表", Errc::kInvalid);
    listed = it->second;
  }
  // The list may be older than the disk, so a file removed or moved since the scan is caught here.
  auto info = fs::Stat(listed);
  if (!info || info->IsDir()) {
    return Fail(fmt::format("文件不存在或已被移走：{}", winpath::Base(listed)), Errc::kNotFound);
  }
  if (!docExt(text::ToLower(winpath::Ext(listed)))) return Fail("只允许打开最近文档列表里的文档", Errc::kInvalid);
  return listed;
}

// Success means only that the process was started; its exit code is not awaited.
Status start(std::string program, std::vector<std::string> args) {
  auto proc = platform::exec::Start({.program = std::move(program),
                                     .args = std::move(args),
                                     .hidden = true,
                                     .creationFlags = platform::exec::kCreateNoWindow});
  if (!proc) return Fail(proc.error());
  return Ok();
}

}  // namespace

std::vector<std::string> Roots() {
  std::vector<std::string> cands;
  if (std::string home = platform::Getenv("USERPROFILE"); !home.empty()) {
    for (const char* sub : {"Desktop", "Documents", "Downloads"}) cands.push_back(winpath::Join(home, sub));
    cands.push_back(winpath::Join(home, "OneDrive", "Desktop"));
    cands.push_back(winpath::Join(home, "OneDrive", "Documents"));
  }
  if (std::string od = platform::Getenv("OneDrive"); !od.empty()) {
    cands.push_back(winpath::Join(od, "Desktop"));
    cands.push_back(winpath::Join(od, "Documents"));
  }
  // The OneDrive variable usually names the OneDrive folder in the home folder: walk each once.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& c : cands) {
    // Of candidates with the same key the first spelling stays, which keeps the order of cands.
    if (seen.insert(pathKey(c)).second) out.push_back(std::move(c));
  }
  return out;
}

std::vector<File> Scan() {
  auto f = clock::Now().Local().Fields();
  // Counts calendar days in local time. The day often falls to zero or below, as in 10 - 60 = -50,
  // and the line relies on Time::Date to carry that into earlier months.
  Time cutoff = Time::Date(static_cast<int>(f.year), f.month, f.day - kDays, f.hour, f.min, f.sec, f.nsec,
                           Time::Zone::kLocal);
  std::vector<File> files;
  for (const std::string& root : Roots()) {
    if (fs::IsDir(root)) walk(root, cutoff, files);
  }
  // Must precede the cut: files stand in root order until now, so cutting first would drop whole
  // folders instead of the oldest files.
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.modTime > b.modTime; });
  if (files.size() > kMaxFiles) files.resize(kMaxFiles);

  std::map<std::string, std::string> allowed;
  // Built from the shortened list, so a document beyond the limit cannot be opened either. It is
  // done before locking to keep the lock brief.
  for (const File& x : files) allowed.emplace(pathKey(x.path), x.path);
  MutexLock lk(pkg().mu);
  pkg().allowed = std::move(allowed);
  // An empty result also replaces the earlier one, so what an older scan listed is no longer
  // served or openable.
  pkg().cache = files.empty() ? std::nullopt : std::optional(files);
  pkg().cacheAt = clock::Now();
  return files;
}

std::optional<std::vector<File>> Cached() {
  MutexLock lk(pkg().mu);
  if (!pkg().cache || pkg().cache->empty()) return std::nullopt;
  if (clock::Now().Sub(pkg().cacheAt) > kFresh) return std::nullopt;
  return pkg().cache;
}

Status Open(std::string_view path) {
  auto p = check(path);
  if (!p) return Fail(p.error());
  return start("rundll32.exe", {"url.dll,FileProtocolHandler", *p});
}

Status Reveal(std::string_view path) {
  auto p = check(path);
  if (!p) return Fail(p.error());
  // The switch and the path form a single argument, comma included.
  return start("explorer.exe", {"/select," + *p});
}

}  // namespace veltrane::recent
