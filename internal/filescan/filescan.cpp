/*
 * Scans folders for big files, space used by folder and groups of duplicates, and answers
 * questions about the latest scan. Start installs a new record and runs scan in the background,
 * which walks in parallel, merges what the walkers gathered and fills the record stage by stage,
 * while Progress hands out copies. One mutex guards the current record, the fields of records
 * already shared and the drill-down paths, so slow work runs outside it and only results are
 * stored under it. A new Start does not stop a scan under way; that one goes on filling its own
 * record.
 */
#include "internal/filescan/filescan.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/filescan/scan_internal.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/sys.h"

namespace veltrane::filescan {

VELTRANE_JSON(BigFile, path, sizeMB, modTime, dir)
VELTRANE_JSON(DirRank, path, sizeMB, files)
VELTRANE_JSON(DupGroup, hash, sizeMB, count, wasteMB, keep, files, modTimes)
VELTRANE_JSON(Result, id, running, done, root, stage, current, scanned, totalMB, bigCount, big, rank, dups,
              dupWasteMB, elapsedMs, (error, ",omitempty"))
VELTRANE_JSON(RootChoice, key, label, path)

namespace fs = platform::fs;

// Tells whether a name looks like one given to a copy, its extension aside. "copy of a.txt", "a
// (2).txt", "a copy.txt" and "a副本.txt" do; "a (b).txt" does not.
bool copyNamed(std::string_view path) {
  std::string name = winpath::Base(path);
  std::string_view s(name);
  s = text::TrimRightSpace(s.substr(0, s.size() - winpath::Ext(name).size()));
  std::string lower = text::ToLower(s);
  if (lower.starts_with("复件 ") || lower.starts_with("copy of ")) return true;
  bool marked = false;
  // A trailing number in brackets, as a second download or a second paste gets it.
  if (s.ends_with(')')) {
    size_t open = s.rfind('(');
    // For "a (12)" the bracket is at 2 and the length is 6 - 2 - 2 = 2, which takes just the
    // digits.
    std::string_view digits = open == std::string_view::npos ? "" : s.substr(open + 1, s.size() - open - 2);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A name that is nothing but a number in brackets, such as "(2).txt", is not a copy's name.
    // Empty brackets need their own test, because all_of is true for an empty range.
    if (open > 0 && !digits.empty() && std::all_of(digits.begin(), digits.end(), digit)) {
      marked = true;
      s = text::TrimRightSpace(s.substr(0, open));
    }
  }
  for (std::string_view tail : {"副本", " copy"}) {
    if (text::HasSuffixFold(s, tail)) return true;
  }
  return marked;
}

namespace {

constexpr int64_t progEvery = 300;
constexpr std::chrono::milliseconds publishEvery{400};
// Smaller files count in the totals but are not remembered one by one. minDupBytes and minBigBytes
// must not drop below this, or their lists would miss files.
constexpr int64_t keepFileBytes = kMiB;
constexpr int64_t minDupBytes = kMiB;
constexpr int64_t minRankBytes = 50 * kMiB;
constexpr size_t maxRankShow = 40;
constexpr int64_t minBigBytes = 100 * kMiB;
constexpr size_t maxBigShow = 60;
constexpr int hashers = 6;
constexpr int64_t hashProgressEvery = 20;
// A set outside these bounds is left out whole, not cut down to 200.
constexpr size_t minGroup = 2, maxGroup = 200;
// Equal to headBytes plus tailBytes, 64 + 1 = 65 MiB, so in a bigger file the two pieces never
// overlap.
constexpr int64_t wholeHashMax = 65 * kMiB;
constexpr int64_t headBytes = 64 * kMiB, tailBytes = kMiB;

constexpr std::string_view kNothingToScan = "没有可扫描的目录";
constexpr std::string_view kNotListed = "只能定位扫描结果里的文件或目录";

struct candidate {
  std::string path;
  int64_t size = 0;
  std::string minute;  // modification time as the minute text
  // Together these tell files apart, so two hard-linked paths of one file carry the same pair.
  uint64_t volume = 0, fileIndex = 0;
};

struct dirAgg {
  int64_t size = 0;
  int64_t files = 0;
};
using buckets = std::unordered_map<std::string, dirAgg>;

struct pkgState {
  Mutex mu;  // current, every field of every record after creation, revealable
  std::shared_ptr<Result> current GUARDED_BY(mu);
  std::set<std::string> drilled GUARDED_BY(mu);  // rows of drill-downs since the current record was made
};

// Made on first use; C++ runs the initialiser once even when several threads arrive together.
pkgState& pkg() {
  static pkgState s;
  return s;
}

double mb(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// Year first and padded with zeros, so comparing two texts as strings orders them by time. Files
// changed within the same minute count as equally old.
std::string minuteText(std::chrono::system_clock::time_point t) {
  return Format(Time::FromSys(t).Local(), "2006-01-02 15:04");
}

// The path or counter shown belongs to the stage before, so it is cleared in the same step.
void setStage(Result& rec, std::string_view stage) {
  MutexLock lk(pkg().mu);
  rec.stage = stage;
  rec.current.clear();
}

// C:\d\a.txt has depth 2 and C:\d\sub\b.txt depth 3.
int64_t depthOf(std::string_view path) { return std::count(path.begin(), path.end(), '\\'); }

// The display key: among copies as deep and as old, the one without a copy's name comes first, so
// it is the one kept; the path text last, so that equal keys still give one answer.
auto rankOf(const std::string& path, const std::string& minute) {
  // Tuples compare from left to right, so a shallower path wins whatever its age, and the older
  // file wins at equal depth. False sorts before true, which puts copy names later.
  return std::tuple(depthOf(path), minute, copyNamed(path), path);
}

int walkerCount() {
  int n = 2 * platform::sys::UsableProcessors();
  // One processor gives 4 walkers, 6 give 12, and 12 or more give 16.
  return std::clamp(n, 4, 16);
}

// What one walker keeps while it walks, merged once the walk is over: no lock is taken per file.
struct walkerState {
  buckets priv;
  std::vector<candidate> cands;
  Time clk = clock::Now();
  // The folder of the last file counted and its bucket: files of one folder share it.
  std::string lastFolder;
  // Points into priv. An unordered_map keeps its elements in place when it grows, so adding
  // buckets does not break the pointer.
  dirAgg* lastAgg = nullptr;
};

// The shared state of one scan.
struct scanState {
  // Only references, so the roots and the record must outlive this object.
  const std::vector<std::string>& roots;
  Result& rec;
  std::atomic<int64_t> files{0}, bytes{0};
  // One entry for each worker number. A worker touches only its own, which is why count writes to
  // it without a lock.
  std::vector<walkerState> walkers;
  buckets shared;
  std::vector<candidate> cands;

  // Counts a regular file; into w's bucket of it when inBucket and it lies in a root, with the
  // progress published now and then.
  void count(const std::string& path, const fs::Info& info, walkerState& w, bool inBucket) {
    // fetch_add returns the old value, so n is this file's own number and only one walker sees
    // 300, 600 and so on.
    int64_t n = files.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t total = bytes.fetch_add(info.size, std::memory_order_relaxed) + info.size;
    if (inBucket) {
      std::string_view folder = std::string_view(path).substr(0, path.rfind('\\'));
      if (!w.lastAgg || folder != w.lastFolder) {
        const std::string* r = rootOf(path, roots);
        w.lastFolder = folder;
        w.lastAgg = r ? &w.priv[bucketOf(path, *r)] : nullptr;
      }
      if (w.lastAgg) {
        w.lastAgg->size += info.size;
        w.lastAgg->files++;
      }
    }
    // Done with or without a bucket, so files lying straight in a root can still be listed as big
    // or as duplicates.
    if (info.size >= keepFileBytes) w.cands.push_back({path, info.size, minuteText(info.mtime), info.volume, info.fileIndex});
    if (!inBucket) return;
    Time now = clock::Now();
    // Every 300th file publishes, and so does a walker silent for more than 400 ms; for other
    // files the shared lock is not taken.
    if (n % progEvery == 0 || now.Sub(w.clk) > publishEvery) {
      w.clk = now;
      MutexLock lk(pkg().mu);
      rec.scanned = n;
      rec.totalMB = mb(total);
      rec.current = winpath::Dir(path);
    }
  }

  // Walks the folders on the pool, the folders skipDir names below them left out.
  void walkFolders(const std::vector<std::string>& folders) {
    int64_t cap = maxFiles.load(std::memory_order_relaxed);
    (void)fs::WalkParallel(folders, static_cast<int>(walkers.size()), [&](int worker, const std::string& p, const fs::Info& info) {
      // Tested before the file is counted and by several walkers at once, so the count can end
      // somewhat above the cap.
      if (files.load(std::memory_order_relaxed) > cap) return fs::WalkAction::kStop;
      // A folder given was not one skipDir names.
      if (info.IsDir()) return skipDir(p) ? fs::WalkAction::kSkip : fs::WalkAction::kContinue;
      if (info.IsFile()) count(p, info, walkers[static_cast<size_t>(worker)], true);
      return fs::WalkAction::kContinue;
    });
  }

  // Two walkers may each have counted part of one bucket, so sums are added by key. It takes no
  // lock and must therefore run after the walk has returned.
  void merge() {
    for (walkerState& w : walkers) {
      for (auto& [k, v] : w.priv) {
        dirAgg& a = shared[k];
        a.size += v.size;
        a.files += v.files;
      }
      std::move(w.cands.begin(), w.cands.end(), std::back_inserter(cands));
    }
    walkers.clear();
  }
};

// Repeated paths go (the first stays), then repeated files: of the paths of one file the first in
// display order stays, so that one file never stands as its own copy.
void dedupe(std::vector<candidate>& cands) {
  std::set<std::string_view> seen;
  std::map<std::pair<uint64_t, uint64_t>, const candidate*> first;
  for (const candidate& c : cands) {
    if (!seen.insert(c.path).second) continue;
    auto [it, fresh] = first.try_emplace({c.volume, c.fileIndex}, &c);
    // Uses the display order of the groups, so the path that stays does not depend on which walker
    // met the file first.
    if (!fresh && rankOf(c.path, c.minute) < rankOf(it->second->path, it->second->minute)) it->second = &c;
  }
  // The pointers into cands serve as identity here, so cands must not change until out is
  // complete.
  std::set<const candidate*> keep;
  for (auto& [id, c] : first) keep.insert(c);
  std::vector<candidate> out;
  for (const candidate& c : cands) {
    if (keep.count(&c)) out.push_back(c);
  }
  cands = std::move(out);
}

// The map has no order of its own, so the path settles equal sizes and makes the table repeatable.
// Sorting comes before the cut, so the largest rows are the ones that stay.
std::vector<DirRank> rankRows(const buckets& b, int64_t minBytes) {
  std::vector<DirRank> rows;
  for (auto& [path, a] : b) {
    if (a.size >= minBytes) rows.push_back({path, mb(a.size), a.files});
  }
  std::sort(rows.begin(), rows.end(), [](const DirRank& x, const DirRank& y) {
    return x.sizeMB != y.sizeMB ? x.sizeMB > y.sizeMB : x.path < y.path;
  });
  if (rows.size() > maxRankShow) rows.resize(maxRankShow);
  return rows;
}

// Sorts pointers and builds full rows only for those that are shown, 60 at most.
std::vector<BigFile> bigFiles(const std::vector<candidate>& cands) {
  std::vector<const candidate*> big;
  for (const candidate& c : cands) {
    if (c.size >= minBigBytes) big.push_back(&c);
  }
  std::sort(big.begin(), big.end(),
            [](auto* x, auto* y) { return x->size != y->size ? x->size > y->size : x->path < y->path; });
  if (big.size() > maxBigShow) big.resize(maxBigShow);
  std::vector<BigFile> out;
  for (auto* c : big) out.push_back({c->path, mb(c->size), c->minute, winpath::Dir(c->path)});
  return out;
}

// Groups of identical files among the candidates, most waste first, with the waste in bytes.
std::pair<std::vector<DupGroup>, int64_t> duplicates(const std::vector<candidate>& cands, Result& rec) {
  // Files of different sizes cannot be identical, so a size met only once costs no reading at all.
  std::map<int64_t, std::vector<const candidate*>> bySize;
  for (const candidate& c : cands) {
    if (c.size >= minDupBytes && !isJunkPath(c.path)) bySize[c.size].push_back(&c);
  }
  std::vector<const candidate*> tasks;
  for (auto& [size, group] : bySize) {
    if (group.size() >= 2) tasks.insert(tasks.end(), group.begin(), group.end());
  }
  // Biggest first, so that no hasher starts a big file when the others are nearly done.
  std::stable_sort(tasks.begin(), tasks.end(), [](const candidate* a, const candidate* b) { return a->size > b->size; });
  std::vector<std::string> hashes(tasks.size());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> received{0};
  int64_t published = 0;  // under mu: a slower hasher never moves the text back
  const int64_t total = static_cast<int64_t>(tasks.size());
  // Each hasher draws the next index and writes only that slot. The vector has its full size
  // before the threads start, so the slots need no lock.
  auto hasher = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
      auto h = hashFile(tasks[i]->path, tasks[i]->size);
      // A file that could not be read or has changed leaves its slot empty and drops out of the
      // comparison below.
      if (h) hashes[i] = std::move(*h);
      int64_t n = received.fetch_add(1) + 1;
      // With 45 files the text can change at 20, 40 and 45; the last number is let through so that
      // the count reaches its total.
      if (n % hashProgressEvery != 0 && n != total) continue;
      MutexLock lk(pkg().mu);
      if (n <= published) continue;
      published = n;
      rec.current = fmt::format("已比对 {}/{} 个同尺寸文件", n, total);
    }
  };
  std::vector<std::jthread> pool;
  for (int i = 0; i < hashers; ++i) pool.push_back(task::Spawn("filescan-hash", [&](std::stop_token) { hasher(); }));
  // Destroying a jthread joins it, so each hash is written before the loop below reads it.
  pool.clear();

  std::map<std::pair<int64_t, std::string>, std::vector<const candidate*>> sets;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!hashes[i].empty()) sets[{tasks[i]->size, hashes[i]}].push_back(tasks[i]);
  }
  std::vector<DupGroup> groups;
  int64_t waste = 0;
  for (auto& [key, members] : sets) {
    if (members.size() < minGroup || members.size() > maxGroup) continue;
    DupGroup g;
    // The record carries only these 12 characters, and GroupFor compares against exactly them.
    g.hash = key.second.substr(0, 12);
    g.sizeMB = mb(key.first);
    g.count = static_cast<int64_t>(members.size());
    // One copy has to stay, so 3 files of 10 MB waste 20.
    g.wasteMB = static_cast<double>(g.count - 1) * g.sizeMB;
    for (auto* c : members) {
      g.files.push_back(c->path);
      g.modTimes.push_back(c->minute);
    }
    // Needs files and modTimes filled in step, entry by entry, as the loop above does.
    sortAndMark(g);
    waste += key.first * (g.count - 1);
    groups.push_back(std::move(g));
  }
  std::sort(groups.begin(), groups.end(), [](const DupGroup& x, const DupGroup& y) {
    return x.wasteMB != y.wasteMB ? x.wasteMB > y.wasteMB : x.hash < y.hash;
  });
  return {std::move(groups), waste};
}

// Sets the closing fields under one lock, so a reader who sees done also sees the elapsed time.
void finish(Result& rec) {
  MutexLock lk(pkg().mu);
  rec.running = false;
  rec.done = true;
  rec.stage = "已完成";
  rec.current.clear();
  rec.finished = clock::Now();
  rec.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(rec.finished.Sub(rec.started)).count();
}

bool hasControlOrQuote(std::string_view s) {
  // Without the cast a byte of Chinese UTF-8 text is negative where char is signed, and would pass
  // for a control character.
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether the path is one the current record or a drill-down since listed. Called under mu.
bool listed(const std::string& p) REQUIRES(pkg().mu) {
  // An exact match, letter case included. Drill-down rows are looked up first because they count
  // even when no scan has been made.
  if (pkg().drilled.count(p)) return true;
  if (!pkg().current) return false;
  const Result& r = *pkg().current;
  auto is = [&](const std::string& q) { return q == p; };
  return std::any_of(r.big.begin(), r.big.end(), [&](const BigFile& b) { return is(b.path); }) ||
         std::any_of(r.rank.begin(), r.rank.end(), [&](const DirRank& d) { return is(d.path); }) ||
         std::any_of(r.dups.begin(), r.dups.end(),
                     [&](const DupGroup& g) { return std::any_of(g.files.begin(), g.files.end(), is); });
}

}  // namespace

// ---- pieces ----

std::vector<std::string> commonRoots(const std::string& home) {
  std::vector<std::string> out;
  // Without a home folder the names would be taken relative to the working folder.
  if (!winpath::IsAbs(home)) return out;
  for (const char* name : {"Downloads", "Desktop", "Documents", "Pictures", "Videos", "Music"}) {
    std::string p = winpath::Join(home, name);
    // Folders that are missing are left out, so the result can be empty.
    if (fs::Exists(p)) out.push_back(std::move(p));
  }
  return out;
}

// Gives the folders to scan and their label. The key is trimmed and its case ignored, so " D "
// means D:\; an unknown or empty key means the common folders.
std::pair<std::vector<std::string>, std::string> resolveRoots(std::string_view key) {
  std::string k = text::ToLower(text::TrimSpace(key));
  std::string home = platform::Getenv("USERPROFILE");
  if (k == "user") return {winpath::IsAbs(home) ? std::vector<std::string>{home} : std::vector<std::string>{}, "用户目录"};
  if (k == "c" || k == "d" || k == "e") {
    std::string drive = text::ToUpper(k) + ":";
    return {{drive + "\\"}, drive + " 盘"};
  }
  return {commonRoots(home), "常用目录"};
}

// The first root whose text begins the path wins, letter case aside. The result points into roots
// and lasts no longer than that vector.
const std::string* rootOf(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    if (text::HasPrefixFold(path, r)) return &r;
  }
  return nullptr;
}

// Names the folder a file is counted under, at most two levels below its root. With root C:\d,
// C:\d\a.txt counts under C:\d, C:\d\x\a.txt under C:\d\x, and C:\d\x\y\z\a.txt under C:\d\x\y.
std::string bucketOf(std::string_view path, const std::string& root) {
  std::string_view rest = path.starts_with(root) ? path.substr(root.size()) : path;
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  auto parts = text::Split(rest, "\\");
  if (rest.empty() || parts.size() < 2) return root;
  if (parts.size() == 2) return winpath::Join(root, parts[0]);
  return winpath::Join(root, parts[0], parts[1]);
}

// A folder is left out by its exact last name or by a known tail. The tail also matches further up
// the path, with a backslash added so that \windows\installer does not catch \windows\installers.
bool skipDir(std::string_view path) {
  static constexpr std::string_view names[] = {
      ".git", ".npm", ".svn", ".cargo", "winsxs", ".gradle", "assembly", "packages", "installer", "servicing",
      "__pycache__", "$recycle.bin", "node_modules", "package cache", "system volume information"};
  static constexpr std::string_view tails[] = {
      "\\windows\\winsxs", "\\windows\\servicing", "\\windows\\assembly", "\\windows\\installer", "\\$recycle.bin",
      "\\system volume information", "\\appdata\\local\\temp", "\\appdata\\local\\microsoft\\windows\\inetcache"};
  std::string lower = text::ToLower(path);
  size_t sep = lower.find_last_of('\\');
  std::string_view base = sep == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(sep + 1);
  if (std::find(std::begin(names), std::end(names), base) != std::end(names)) return true;
  for (std::string_view t : tails) {
    if (lower.ends_with(t) || lower.find(std::string(t) + "\\") != std::string::npos) return true;
  }
  return false;
}

bool isJunkPath(std::string_view path) {
  static constexpr std::string_view parts[] = {
      "\\cache\\",   "\\cache_data\\",     "\\cached_data\\",    "\\code cache\\", "\\gpucache\\",
      "\\shadercache\\", "\\service worker\\", "\\grshadercache\\", "\\temp\\",       "\\tmp\\",
      "\\incomplete\\",  "\\_udd\\",           "\\edgeprof\\"};
  std::string lower = text::ToLower(path);
  return std::any_of(std::begin(parts), std::end(parts), [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// Reads the entire content whatever the size, unlike hashFile, because a removal needs files that
// are equal throughout.
veltrane::Result<std::string> hashWholeFile(const std::string& path) {
  // Only the regular file at that name: a link is not followed, and a FIFO or a device (one never
  // ends, the other waits for a writer) is never read.
  auto f = fs::OpenRegularNoFollow(path);
  if (!f) return Fail(f.error());
  return hashOpenFile(*f);
}

// Reads on from where the handle stands until a read gives zero bytes, so it expects a file just
// opened. Memory stays at one 1 MiB buffer however large the file is.
veltrane::Result<std::string> hashOpenFile(fs::File& file) {
  fs::File* f = &file;
  Digest d = Digest::SHA256();
  std::vector<char> buf(kMiB);
  while (true) {
    auto got = f->Read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    d.Update(std::string_view(buf.data(), *got));
  }
  return d.HexFinal();
}

// The digest by which a scan groups files. Up to 65 MiB it covers everything; above that only the
// first 64 MiB, the last 1 MiB and the size. In a file of 70 MiB the bytes from 64 to 69 MiB are
// not read, so a match is only likely, and RemoveDups hashes in full before it acts.
veltrane::Result<std::string> hashFile(const std::string& path, int64_t size) {
  auto f = fs::OpenRegularNoFollow(path);
  if (!f) return Fail(f.error());
  Digest d = Digest::SHA256();
  std::vector<char> buf(kMiB);
  // Exactly n bytes from offset into the digest; a short read is an error.
  auto piece = [&](int64_t offset, int64_t n) -> Status {
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(n, kMiB));
      auto got = f->ReadAt(buf.data(), want, offset);
      if (!got) return Fail(got.error());
      if (*got != want) return Fail("读取文件不完整：" + path);
      d.Update(std::string_view(buf.data(), want));
      offset += static_cast<int64_t>(want);
      n -= static_cast<int64_t>(want);
    }
    return Ok();
  };
  if (size <= wholeHashMax) {
    if (auto st = piece(0, size); !st) return Fail(st.error());
  } else {
    if (auto st = piece(0, headBytes); !st) return Fail(st.error());
    // For 70 MiB the tail starts at 69 MiB.
    if (auto st = piece(size - tailBytes, tailBytes); !st) return Fail(st.error());
    d.Update(fmt::format("|{}", size));
  }
  // A file grown or cut since the walk is not the one listed: its digest would stand for a size it
  // no longer has. Reads stop at the size listed, so a file still growing is not read without end.
  auto now = f->Size();
  if (!now) return Fail(now.error());
  if (*now != size) return Fail("文件在比对时变了：" + path);
  return d.HexFinal();
}

// Sorts a list of indexes and then applies it to both vectors, so entry i of modTimes still
// belongs to entry i of files. Both must have the same length on entry.
void sortAndMark(DupGroup& g) {
  std::vector<size_t> order(g.files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return rankOf(g.files[a], g.modTimes[a]) < rankOf(g.files[b], g.modTimes[b]); });
  std::vector<std::string> files, times;
  for (size_t i : order) {
    // Each index occurs once and the sort is over, so the strings can be moved out.
    files.push_back(std::move(g.files[i]));
    times.push_back(std::move(g.modTimes[i]));
  }
  g.files = std::move(files);
  g.modTimes = std::move(times);
  g.keep = g.files.empty() ? "" : g.files.front();
}

// Runs in the background from the first stage to the last. Each way out goes through finish; a
// return without it would leave the record running for ever.
void scan(const std::shared_ptr<Result>& recPtr, const std::vector<std::string>& roots) {
  Result& rec = *recPtr;
  scanState s{roots, rec};
  s.walkers.resize(static_cast<size_t>(walkerCount()));
  setStage(rec, "遍历文件…");
  std::vector<std::string> folders;
  for (const std::string& root : roots) {
    // The root is taken as it is, never through a link.
    auto self = fs::Lstat(root);
    // A root that is missing, is no folder or cannot be listed is passed over, and the others are
    // still scanned.
    if (!self || !self->IsDir()) continue;
    auto entries = fs::List(root);
    if (!entries) continue;
    for (const fs::Info& e : *entries) {
      std::string p = winpath::Join(root, e.name);
      if (e.IsDir()) {
        if (!skipDir(p)) folders.push_back(std::move(p));
      } else if (e.IsFile()) {
        // The walkers have not started, so entry 0 is free to take these files. They count in the
        // totals but get no folder row.
        s.count(p, e, s.walkers[0], false);
      }
    }
  }
  if (folders.empty()) {
    {
      MutexLock lk(pkg().mu);
      rec.error = kNothingToScan;
      rec.scanned = 0;
      rec.totalMB = 0;
    }
    finish(rec);
    return;
  }

  s.walkFolders(folders);
  // merge has to come first: two walkers may each hold one path of the same file, and dedupe sees
  // that only in the joined list.
  s.merge();
  dedupe(s.cands);
  {
    MutexLock lk(pkg().mu);
    // Walkers publish out of step, so the last number shown may be an older one; the exact totals
    // go in here.
    rec.scanned = s.files.load();
    rec.totalMB = mb(s.bytes.load());
  }

  setStage(rec, "汇总目录占用…");
  // Built from the buckets, which dedupe leaves alone, so a hard-linked file counts once for each
  // path walked.
  auto rank = rankRows(s.shared, minRankBytes);
  {
    MutexLock lk(pkg().mu);
    rec.rank = std::move(rank);
  }

  setStage(rec, "整理大文件…");
  auto big = bigFiles(s.cands);
  {
    MutexLock lk(pkg().mu);
    // Taken before the move below, which gives big's rows away. It counts the rows listed, not all
    // files above the limit.
    rec.bigCount = static_cast<int64_t>(big.size());
    rec.big = std::move(big);
  }

  setStage(rec, "比对重复文件…");
  auto [groups, waste] = duplicates(s.cands, rec);
  {
    MutexLock lk(pkg().mu);
    rec.dups = std::move(groups);
    rec.dupWasteMB = mb(waste);
  }
  finish(rec);
}

// ---- interface ----

std::vector<RootChoice> Roots() {
  std::string home = platform::Getenv("USERPROFILE");
  std::vector<RootChoice> out = {
      {"common", "常用目录（下载/桌面/文档/图片/视频）", "下载、桌面、文档、图片、视频、音乐"},
      {"user", "整个用户目录（较慢）", home},
  };
  for (char d : {'C', 'D', 'E'}) {
    std::string drive = std::string(1, d) + ":";
    // Only drives that answer are offered. For 'D' the sum 'D' - 'A' + 'a' gives "d", the key
    // resolveRoots understands.
    if (fs::Stat(drive + "\\")) out.push_back({std::string(1, char(d - 'A' + 'a')), drive + " 盘根目录", drive + "\\"});
  }
  return out;
}

std::string Start(std::string_view rootKey) {
  auto [roots, label] = resolveRoots(rootKey);
  auto rec = std::make_shared<Result>();
  // The record is not shared yet, so its first fields are set without the lock.
  rec->started = clock::Now();
  rec->id = "scan-" + Format(rec->started.Local(), "20060102-150405");
  rec->root = label;
  rec->running = true;
  rec->stage = "准备中";
  {
    MutexLock lk(pkg().mu);
    // A scan still running holds its own pointer to the old record, so that record stays valid but
    // Progress no longer finds it.
    pkg().current = rec;
    pkg().drilled.clear();
  }
  // The task owns a reference to the record and its own copy of the roots, because scan only
  // borrows both and this call returns at once.
  task::Go("filescan", [rec, roots = std::move(roots)] { scan(rec, roots); });
  return rec->id;
}

void setCurrentForTest(std::shared_ptr<Result> rec) {
  MutexLock lk(pkg().mu);
  pkg().current = std::move(rec);
  pkg().drilled.clear();
}

// Copies the group under the lock, so the caller can work on it while a new scan replaces the
// record. The hash must match exactly; with no record or no match, found keeps its initial value.
GroupLookup GroupFor(std::string_view hash) {
  GroupLookup out;
  {
    pkgState& s = pkg();
    MutexLock lk(s.mu);
    if (!s.current) return out;
    for (const DupGroup& g : s.current->dups) {
      if (g.hash == hash) {
        out.group = g;
        out.found = true;
        break;
      }
    }
  }
  if (out.found) out.order = orderedGroup(out.group);
  return out;
}

// An empty id asks for the latest scan, and the id of a replaced one gives nothing. The answer is
// a copy, so the scan can go on writing to the record.
std::optional<Result> Progress(std::string_view id) {
  pkgState& s = pkg();
  MutexLock lk(s.mu);
  if (!s.current || (!id.empty() && id != s.current->id)) return std::nullopt;
  return *s.current;
}

veltrane::Result<std::vector<DirRank>> DirRankOne(std::string_view root) {
  std::string p = winpath::Clean(text::TrimSpace(root));
  auto st = fs::Stat(p);
  if (!st) return Fail("目录打不开：" + st.error().text(), st.error().code());
  if (!st->IsDir()) return Fail("不是目录：" + p, Errc::kInvalid);
  buckets b;
  b[p];
  (void)fs::Walk(p, [&](const std::string& path, const fs::Info& info) {
    if (info.IsDir()) return fs::WalkAction::kContinue;
    // substr throws when its start lies past the end, so the offset is capped at the length of the
    // path.
    std::string_view rel = std::string_view(path).substr(std::min(path.size(), p.size()));
    while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);
    size_t sep = rel.find('\\');
    dirAgg& a = b[sep == std::string_view::npos ? p : winpath::Join(p, rel.substr(0, sep))];
    a.size += info.size;
    a.files++;
    return fs::WalkAction::kContinue;
  });
  auto rows = rankRows(b, kMiB);
  // Taken only after the walk, so a long drill-down does not hold up a scan. The rows stored here
  // become paths that Reveal accepts.
  MutexLock lk(pkg().mu);
  for (const DirRank& r : rows) pkg().drilled.insert(r.path);
  return rows;
}

// Shows a path selected in Explorer. The text checks need no lock; the lookup takes it briefly,
// and the process starts after it is released.
veltrane::Status Reveal(std::string_view path) {
  if (path.empty()) return Fail("缺少路径", Errc::kInvalid);
  std::string p(path);
  if (!fs::Stat(p)) return Fail("文件已不存在", Errc::kNotFound);
  // Explorer parses commas and switches in what it is given: only what the scan listed, as listed.
  bool ok = winpath::IsAbs(p) && winpath::Clean(p) == p && !hasControlOrQuote(p);
  if (ok) {
    MutexLock lk(pkg().mu);
    ok = listed(p);
  }
  if (!ok) return Fail(std::string(kNotListed), Errc::kInvalid);
  auto proc = platform::exec::Start({.program = "explorer.exe",
                                     .args = {"/select," + p},
                                     .hidden = true,
                                     .creationFlags = platform::exec::kCreateNoWindow});
  if (!proc) return Fail(proc.error().text(), Errc::kOther);
  return Ok();
}

}  // namespace veltrane::filescan
