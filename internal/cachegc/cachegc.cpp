#include "internal/cachegc/cachegc.h"

#include <set>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/downloads/downloads.h"
#include "internal/paths/paths.h"
#include "internal/update/update.h"
#include "platform/fs.h"
#include "platform/place.h"

namespace veltrane::cachegc {

namespace fs = platform::fs;

namespace {

bool stale(const fs::Info& info, Time cutoff) { return Time::FromSys(info.mtime).Before(cutoff); }

// Removes what keep leaves of the folder at root, the folder itself kept: judged where it lies and
// gone down by descriptor. A link at root (a user's junction to keep downloads elsewhere) is the
// folder judged, so nothing behind it is swept; below it links, mount points and other users'
// files are never entered or removed. Counted only when a deletion went through.
// take is asked of each entry, with whether it lies in root itself.
Report sweepFolder(const std::string& root, const std::function<bool(const fs::Info&, bool direct)>& take) {
  Report r;
  auto judged = platform::place::Ask(root, platform::place::Purpose::kClean, {.entry = true});
  if (!judged.allowed || !judged.exists || !judged.info.IsDir()) return r;
  fs::RemoveOptions opt;
  opt.keepRoot = true;
  opt.keepFolders = true;
  opt.filter = [&](const std::string& path, const fs::Info& e) {
    return !e.IsLink() && take(e, path.size() == judged.real.size() + 1 + e.name.size());
  };
  opt.removed = [&](const std::string&, const fs::Info& e) {
    r.freedBytes += e.size;
    ++r.files;
  };
  (void)platform::place::RemoveAll(judged, opt);
  return r;
}

}  // namespace

Report sweepInstallers(const std::string& folder, const std::map<std::string, bool>& active, Time cutoff,
                       bool anyAgePart) {
  // Its owner names the files in use by their path as it spells the folder.
  std::set<std::string, std::less<>> inUse;
  for (const auto& [path, on] : active) {
    if (winpath::EqualFold(winpath::Dir(path), winpath::Clean(folder))) inUse.insert(text::ToLower(winpath::Base(path)));
  }
  int64_t skippedActive = 0;
  Report r = sweepFolder(folder, [&](const fs::Info& e, bool direct) {
    if (e.IsDir() || !direct) return false;  // its own files only
    if (inUse.contains(text::ToLower(e.name))) {
      ++skippedActive;
      return false;
    }
    return stale(e, cutoff) || (anyAgePart && winpath::Ext(e.name) == ".part");
  });
  r.skippedActive = skippedActive;
  return r;
}

std::pair<int64_t, int64_t> sweepWebView2(Time cutoff) {
  Report r;
  std::string profile = paths::Join("WebView2", "EBWebView");
  for (std::string_view rel : wvCacheRelDirs) {
    // A socket or FIFO there is a live browser endpoint, not cache: the walker passes them over.
    Report one = sweepFolder(winpath::Join(profile, winpath::FromSlash(rel)),
                             [&](const fs::Info& e, bool) { return e.IsDir() || stale(e, cutoff); });
    r.freedBytes += one.freedBytes;
    r.files += one.files;
  }
  return {r.freedBytes, r.files};
}

Report Sweep() {
  Time cutoff = clock::Now().Add(-staleAfter);
  // Each folder's owner says what in it is in use.
  Report r = sweepInstallers(update::Dir(), update::ActiveFiles(), cutoff, true);
  Report d = sweepInstallers(downloads::Dir(), downloads::InUse(), cutoff, false);
  auto [bytes, files] = sweepWebView2(cutoff);
  r.freedBytes += d.freedBytes + bytes;
  r.files += d.files + files;
  r.skippedActive += d.skippedActive;
  return r;
}

std::pair<int64_t, int64_t> SweepWebView2() { return sweepWebView2(clock::Now().Add(-staleAfter)); }

Report sweepOnce() {
  Report r = Sweep();
  if (r.files > 0)
    log::Printf("[cachegc] 清扫回收 {:.1f} MB，删除 {} 个文件，跳过活动 {} 个",
                static_cast<double>(r.freedBytes) / 1048576, r.files, r.skippedActive);
  return r;
}

void runLoop(std::stop_token st) {
  if (!clock::Sleep(startupDelay, st)) return;
  (void)sweepOnce();
  clock::Ticker tick(sweepInterval);
  while (tick.Wait(st)) (void)sweepOnce();
}

void StartLoop() {
  task::Go("cachegc", [] { runLoop({}); });
}

}  // namespace veltrane::cachegc
