#include "internal/avprotect/sample.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/ti/ti.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av::protect {

namespace {

// Lower-cased clean path → Unix seconds of its last report, for the life of the process.
struct Reported {
  Mutex mu;
  std::unordered_map<std::string, int64_t> at GUARDED_BY(mu);
};
Reported& reported() {
  static Reported* r = new Reported;
  return *r;
}

// folder is dir itself or lies below it.
bool atOrUnder(std::string_view folder, std::string_view dir) {
  if (!text::HasPrefix(folder, dir)) return false;
  return folder.size() == dir.size() || folder[dir.size()] == '\\';
}

}  // namespace

bool isSystemHostExe(std::string_view path) {
  std::string name = text::ToLower(winpath::Base(path));
  if (std::find(systemHostExe.begin(), systemHostExe.end(), name) == systemHostExe.end()) return false;
  std::string root = text::ToLower(platform::Getenv("SystemRoot"));
  while (!root.empty() && root.back() == '\\') root.pop_back();
  if (root.empty()) root = "c:\\windows";
  std::string folder = text::ToLower(winpath::Dir(path));
  // Whole folders: a plain prefix would also take "System32Evil".
  return atOrUnder(folder, root + "\\system32") || atOrUnder(folder, root + "\\syswow64");
}

Result<FileHashes> fullFileHashes(std::string_view path) {
  // A FIFO named like an executable would block the monitor for good, a link to a device would
  // read without end: only a regular file, never through a link.
  auto f = platform::fs::OpenRegularNoFollow(path);
  if (!f) return Fail(f.error());
  Digest sha = Digest::SHA256(), md5 = Digest::MD5();
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (total <= engine::kWholeHashLimit) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), engine::kWholeHashLimit + 1 - total));
    auto n = f->Read(buf.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    std::string_view chunk(buf.data(), *n);
    sha.Update(chunk);
    md5.Update(chunk);
  }
  if (total > engine::kWholeHashLimit) return Failf("文件超过 {} 字节，只做头部哈希，不上报", engine::kWholeHashLimit);
  return FileHashes{sha.HexFinal(), md5.HexFinal()};
}

void reportFinding(const engine::Finding* f) {
  if (!f || f->level != "malware") return;
  if (text::TrimSpace(f->sha256).empty() || text::TrimSpace(f->md5).empty()) return;
  if (!ti::Enabled()) return;
  ti::ReportAsync({ti::Item{f->sha256, f->md5, "", winpath::Base(f->path), f->size}});
}

void reportSamplePath(std::string_view path, std::string_view level) {
  if (level != "malware") return;
  std::string_view trimmed = text::TrimSpace(path);
  if (trimmed.empty() || !ti::Enabled()) return;
  std::string clean = winpath::Clean(trimmed);
  if (isSystemHostExe(clean)) return;
  std::string key = text::ToLower(clean);
  Reported& r = reported();
  {
    MutexLock lk(r.mu);
    auto it = r.at.find(key);
    if (it != r.at.end() && clock::Now().Unix() - it->second < sampleReportTTL) return;
  }
  auto info = platform::fs::Lstat(clean);
  if (!info || !info->IsFile() || info->size <= 0 || info->size > engine::kWholeHashLimit) return;
  auto h = fullFileHashes(clean);
  if (!h) return;
  // Recorded only after hashing, so a file that could not be read is tried again next time.
  {
    MutexLock lk(r.mu);
    r.at[key] = clock::Now().Unix();
  }
  ti::ReportAsync({ti::Item{h->sha256, h->md5, "", winpath::Base(clean), info->size}});
}

namespace detail {
void ResetSampleReports() {
  Reported& r = reported();
  MutexLock lk(r.mu);
  r.at.clear();
}
}  // namespace detail

}  // namespace veltrane::av::protect
