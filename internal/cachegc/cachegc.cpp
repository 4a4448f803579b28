#include "internal/cachegc/cachegc.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "base/winpath.h"
#include "internal/downloads/downloads.h"
#include "internal/paths/paths.h"
#include "internal/update/update.h"
#include "platform/fs.h"

namespace veltrane::cachegc {

namespace fs = platform::fs;

namespace {

// Counted only when the deletion went through: a file held by someone else stays uncounted.
void removeFile(const std::string& path, Report& r) {
  auto info = fs::Lstat(path);
  if (!info || !fs::Remove(path)) return;
  r.freedBytes += info->size;
  ++r.files;
}

bool stale(const fs::Info& info, Time cutoff) { return Time::FromSys(info.mtime).Before(cutoff); }

}  // namespace

Report sweepInstallers(const std::string& folder, const std::map<std::string, bool>& active, Time cutoff,
                       bool anyAgePart) {
  Report r;
  auto entries = fs::List(folder);
  if (!entries) return r;
  for (const fs::Info& e : *entries) {
    if (e.IsDir()) continue;
    std::string path = winpath::Clean(winpath::Join(folder, e.name));
    if (active.contains(path)) {
      ++r.skippedActive;
      continue;
    }
    auto info = fs::Lstat(path);
    if (!info) continue;
    if (stale(*info, cutoff) || (anyAgePart && winpath::Ext(e.name) == ".part")) removeFile(path, r);
  }
  return r;
}

std::pair<int64_t, int64_t> sweepWebView2(Time cutoff) {
  Report r;
  std::string profile = paths::Join("WebView2", "EBWebView");
  for (std::string_view rel : wvCacheRelDirs) {
    std::string root = winpath::Join(profile, winpath::FromSlash(rel));
    (void)fs::Walk(root, [&](const std::string& path, const fs::Info& info) {
      // A socket or FIFO there is a live browser endpoint, not cache.
      if (!info.IsDir() && info.type != fs::Type::kOther && stale(info, cutoff)) removeFile(path, r);
      return fs::WalkAction::kContinue;
    });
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
