#include "internal/shred/shred.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "internal/shred/shred_internal.h"
#include "platform/machine.h"
#include "platform/place.h"

namespace veltrane::shred {

VELTRANE_JSON(CheckResult, files, count, bytesMB, dirs, skipped, (error, ",omitempty"))
VELTRANE_JSON(Result, id, running, done, total, current, bytesMB, failed, skipped, failedAt, elapsedMs, passes)

namespace fs = platform::fs;

namespace {

constexpr std::string_view kSep = " · ";
constexpr std::string_view kTooMany = "文件数超过上限";
constexpr std::string_view kNothing = "没有可粉碎的文件";
constexpr std::string_view kInvalid = "路径无效";
constexpr std::string_view kMissing = "不存在";
constexpr std::string_view kLink = "符号链接不跟";
constexpr std::string_view kUnreadable = "读不了目录";
constexpr std::string_view kHardLinked = "有多个硬链接，不粉碎";
constexpr std::string_view kSwapped = "文件在检查之后被更换，未粉碎";

constexpr double kMiB = 1048576.0;

struct pkgState {
  Mutex mu;  // current and every change to any job record after its creation
  std::shared_ptr<Result> current GUARDED_BY(mu);
  Seam<BeforeShredFn> beforeShred;  // read on the job's thread
};

pkgState& pkg() {
  static pkgState s;
  return s;
}

struct walker {
  const WalkFS& wfs;
  Checked& out;
  const platform::place::Zones& zones;
  int64_t bytes = 0;

  void skip(const std::string& p, std::string_view why) { out.result.skipped.push_back(fmt::format("{}{}{}", p, kSep, why)); }
  bool full() const { return out.result.files.size() >= maxFiles; }

  // false: the file cap was reached.
  bool one(const std::string& p) {
    auto info = wfs.lstat(p);
    if (!info) {
      skip(p, kMissing);
      return true;
    }
    if (info->IsLink()) {
      skip(p, kLink);
      return true;
    }
    // The typed text proves nothing: a link in any component may lead somewhere protected.
    auto top = platform::place::Ask(p, platform::place::Purpose::kShred, {.zones = &zones});
    if (!top.allowed) {
      skip(p, top.rule.empty() ? top.reason : top.rule);
      return true;
    }
    if (std::string_view why = fs::BeyondText(*info); !why.empty()) {
      skip(p, why);
      return true;
    }
    if (!info->IsDir()) return take(p, *info);
    bool more = true;
    platform::place::Below judge(top, platform::place::Purpose::kShred);
    wfs.walk(
        p,
        [&](const std::string& path, const fs::Info& e) {
          if (path.size() == p.size()) return addDir(path, e) ? fs::WalkAction::kContinue : fs::WalkAction::kSkip;
          fs::WalkAction act = below(judge, top.real, path.substr(p.size()), path, e);
          if (act != fs::WalkAction::kStop && full()) act = fs::WalkAction::kStop;
          if (act == fs::WalkAction::kStop) more = false;
          return act;
        },
        [&](const std::string& path, const Error&) {
          // A folder that cannot be listed was collected just before: nothing of it is known.
          if (!out.result.dirs.empty() && out.result.dirs.back() == path) {
            out.result.dirs.pop_back();
            out.dirIds.pop_back();
          }
          skip(path, kUnreadable);
        });
    return more;
  }

  // An entry the walk found below the judged folder top, rest its path below top as typed.
  // It lies where top lies: a folder is judged there, by name and identity, without resolving its
  // path again, so any depth costs the same.
  fs::WalkAction below(const platform::place::Below& judge, const std::string& topReal, std::string_view rest,
                       const std::string& path, const fs::Info& e) {
    if (e.IsLink()) {
      skip(path, kLink);
      return fs::WalkAction::kContinue;
    }
    if (std::string_view why = fs::BeyondText(e); !why.empty()) {
      skip(path, why);
      return fs::WalkAction::kSkip;
    }
    if (e.IsDir()) {
      std::string real = topReal;
      real += rest;
      if (std::string why = judge.Judge(real, e); !why.empty()) {
        skip(path, why);
        return fs::WalkAction::kSkip;
      }
    }
    if (e.IsDir()) return addDir(path, e) ? fs::WalkAction::kContinue : fs::WalkAction::kSkip;
    return take(path, e) ? fs::WalkAction::kContinue : fs::WalkAction::kStop;
  }

  // A file or folder named twice (itself and through a folder holding it) is taken once.
  bool seenBefore(const fs::Info& info) {
    if (info.fileIndex == 0) return false;  // no identity to go by
    return !seen.insert({info.volume, info.fileIndex}).second;
  }
  std::set<std::pair<uint64_t, uint64_t>> seen;

  // Collects the folder p, whose contents follow; false when it was taken before.
  bool addDir(const std::string& p, const fs::Info& info) {
    if (seenBefore(info)) return false;
    out.result.dirs.push_back(p);
    out.dirIds.push_back({info.volume, info.fileIndex});
    return true;
  }

  // Collects the file p; false when the file cap was reached.
  bool take(const std::string& p, const fs::Info& info) {
    if (seenBefore(info)) return true;
    if (full()) return false;
    // Overwriting in place would destroy the content seen through every other link too.
    if (info.links > 1) {
      skip(p, kHardLinked);
      return true;
    }
    out.result.files.push_back(p);
    out.fileIds.push_back({info.volume, info.fileIndex});
    bytes += info.size;
    return true;
  }
};

void finish(Result& job) {
  MutexLock lk(pkg().mu);
  job.running = false;
  job.done = true;
  job.current.clear();
  job.finished = clock::Now();
  job.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(job.finished.Sub(job.started)).count();
}

// The collected folders that are still the folders the check saw and are empty now, innermost
// first. Each tree given is judged once at its top and gone down by descriptor, so any depth costs
// the same; a folder made since, and every file (one that could not be shredded), keep theirs.
void removeDirs(const Checked& c) {
  std::set<std::pair<uint64_t, uint64_t>> ids;
  for (const Identity& id : c.dirIds) ids.insert({id.volume, id.fileIndex});
  fs::RemoveOptions opt;
  opt.filter = [&](const std::string&, const fs::Info& e) { return e.IsDir() && ids.contains({e.volume, e.fileIndex}); };
  std::string top;
  for (size_t i = 0; i < c.result.dirs.size(); ++i) {
    const std::string& d = c.result.dirs[i];
    if (!top.empty() && winpath::IsUnder(d, top)) continue;
    top = d;
    auto judged = platform::place::Ask(d, platform::place::Purpose::kShred);
    if (!judged.allowed || !judged.exists || Identity{judged.info.volume, judged.info.fileIndex} != c.dirIds[i]) continue;
    (void)platform::place::RemoveAll(judged, opt);
  }
}

}  // namespace

// ---- pieces ----

WalkFS hostFS() {
  return {[](const std::string& p) { return fs::Lstat(p); },
          [](const std::string& root, const WalkFS::Visit& visit, const WalkFS::Unreadable& unreadable) {
            (void)fs::Walk(root, visit, unreadable);
          }};
}

Checked check(const std::vector<std::string>& paths, const WalkFS& wfs) {
  // One read of the protected places for the whole check.
  const auto zones = platform::place::Zones::Read();
  Checked out;
  walker w{wfs, out, zones};
  for (const std::string& given : paths) {
    std::string_view p = text::TrimSpace(given);
    if (p.empty()) continue;
    auto abs = absolutePath(p);
    if (!abs) {
      w.skip(std::string(p), kInvalid);
      continue;
    }
    if (!w.one(*abs)) {
      out.result.error = kTooMany;
      break;
    }
  }
  out.result.count = static_cast<int64_t>(out.result.files.size());
  out.result.bytesMB = static_cast<double>(w.bytes) / kMiB;
  return out;
}

veltrane::Result<int64_t> shredFile(const std::string& path, int passes, const Identity& want) {
  // Judged again where it lies now; the open file and the unlink are that same object.
  auto judged = platform::place::Ask(path, platform::place::Purpose::kShred);
  if (!judged.allowed) return Fail(judged.reason, Errc::kAccessDenied);
  if (!judged.exists || Identity{judged.info.volume, judged.info.fileIndex} != want) {
    return Fail(std::string(kSwapped), Errc::kInvalid);
  }
  // Nothing else (a quarantine of the same file) moves or reads it while it is overwritten, and it
  // is claimed before it is opened: a file moved away meanwhile is never written through an old
  // descriptor.
  auto claim = platform::place::ClaimObject(judged);
  if (!claim) return Fail(claim.error());
  auto f = fs::OpenInPlace(path);
  if (!f) return Fail(f.error());
  auto info = f->Identity();
  if (!info) return Fail(info.error());
  if (!info->IsFile() || Identity{info->volume, info->fileIndex} != want) return Fail(std::string(kSwapped), Errc::kInvalid);
  if (info->links > 1) return Fail(std::string(kHardLinked), Errc::kInvalid);
  const int64_t size = info->size;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), size)));
  for (int k = 0; k < passes && size > 0; ++k) {
    if (k % 3 != 2) std::memset(buf.data(), k % 3 == 0 ? 0x00 : 0xFF, buf.size());
    for (int64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
      if (k % 3 == 2 && RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
        return Fail("无法取得随机数", Errc::kOther);
      }
      if (auto st = f->WriteAt(buf.data(), n, off); !st) return Fail(st.error());
      off += static_cast<int64_t>(n);
    }
    (void)f->Sync();  // a flush failure does not undo the pass
  }
  if (auto st = f->Close(); !st) return Fail(st.error());
  if (auto st = platform::place::Unlink(judged); !st) return Fail(st.error());
  return size;
}

void shredAll(Result& job, const Checked& c, int passes) {
  task::Guard("shred", [&] {
    const auto& files = c.result.files;
    int64_t bytes = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& path = files[i];
      if (BeforeShredFn hook = pkg().beforeShred.Get()) hook(path);
      {
        MutexLock lk(pkg().mu);
        job.current = path;
      }
      auto n = shredFile(path, passes, c.fileIds[i]);
      MutexLock lk(pkg().mu);
      if (!n) {
        job.failed++;
        job.failedAt.push_back(fmt::format("{}{}{}", path, kSep, n.error().text()));
        continue;
      }
      bytes += *n;
      job.bytesMB = static_cast<double>(bytes) / kMiB;
      job.current = fmt::format("{}/{}  {}", i + 1, files.size(), path);
    }
    removeDirs(c);
  });
  finish(job);
}

// ---- interface ----

CheckResult Check(const std::vector<std::string>& paths) { return check(paths, hostFS()).result; }

veltrane::Result<std::string> Start(const std::vector<std::string>& paths, int passes) {
  auto c = std::make_shared<Checked>(check(paths, hostFS()));
  if (c->result.files.empty()) {
    return Fail(c->result.error.empty() ? std::string(kNothing) : c->result.error, Errc::kInvalid);
  }
  passes = std::clamp(passes, passesMin, passesMax);
  auto job = std::make_shared<Result>();
  job->started = clock::Now();
  job->id = "shred-" + Format(job->started.Local(), "20060102-150405");
  job->running = true;
  job->total = c->result.count;
  job->passes = passes;
  job->skipped = c->result.skipped;
  {
    MutexLock lk(pkg().mu);
    pkg().current = job;
  }
  task::Go("shred", [job, c, passes] { shredAll(*job, *c, passes); });
  return job->id;
}

std::optional<Result> Progress(std::string_view id) {
  pkgState& s = pkg();
  MutexLock lk(s.mu);
  if (!s.current || (!id.empty() && id != s.current->id)) return std::nullopt;
  return *s.current;
}

ScopedBeforeShred::ScopedBeforeShred(BeforeShredFn fn) : Scoped(pkg().beforeShred, std::move(fn)) {}

}  // namespace veltrane::shred
