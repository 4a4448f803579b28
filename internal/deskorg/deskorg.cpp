#include "internal/deskorg/deskorg.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/num.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "internal/deskorg/pending.h"
#include "internal/paths/paths.h"
#include "internal/paths/stored.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/place.h"
#include "platform/registry.h"

namespace veltrane::deskorg {

namespace fs = platform::fs;
namespace reg = platform::reg;
namespace place = platform::place;

namespace {

constexpr std::string_view kShellFolders = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders)";
constexpr double kMiB = 1048576.0;

struct state {
  Mutex mu;  // serialises Apply and Undo
  Seam<BeforeMoveFn> beforeMove;
  Mutex doneMu;
  std::set<std::string> undoneUnsaved GUARDED_BY(doneMu);  // batches undone this run whose record could not be updated
};

state& pkg() {
  static state s;
  return s;
}

std::string shellFolder(reg::Root root, std::string_view path, std::string_view name) {
  auto k = reg::OpenKey(root, path, reg::QueryValue);
  if (!k) return "";
  return k->GetStringValue(name).value_or("");
}

std::string logPath() { return paths::Join("deskorg", "undo.json"); }

std::string minuteText(std::chrono::system_clock::time_point t) {
  return Format(Time::FromSys(t).Local(), "2006-01-02 15:04");
}

std::string batchKey(const Batch& b) { return b.id + "\n" + (b.moves.empty() ? "" : b.moves[0].to); }

bool allBack(const Batch& b) {
  return std::all_of(b.moves.begin(), b.moves.end(),
                     [](const MoveItem& mv) { return !fs::Exists(mv.to) && fs::Exists(mv.from); });
}

// A batch whose undo ran but could not be written down is done: this run knows it, a later one sees
// every file back where it came from and gone from the archive. Only the newest are looked at, up to
// the first batch still out.
void markUndone(std::vector<Batch>& all) {
  MutexLock lk(pkg().doneMu);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->undone) continue;
    if (!pkg().undoneUnsaved.contains(batchKey(*it)) && !allBack(*it)) break;
    it->undone = true;
  }
}

// The journal, with a batch a crash left pending as its newest. A damaged journal is kept aside and
// reported, never read as empty.
veltrane::Result<std::vector<Batch>> loadBatches() {
  std::vector<Batch> all;
  auto found = paths::ReadStored(logPath(), "桌面整理撤销日志", [&](std::string_view bytes) -> Status {
    auto b = detail::ParseJournal(bytes);
    if (!b) return Fail(b.error());
    all = std::move(*b);
    return Ok();
  });
  if (!found) return Fail(found.error());
  if (auto p = detail::ReadPending()) {
    // Already folded in when only the journal's removal was lost.
    bool known = std::any_of(all.begin(), all.end(), [&](const Batch& b) {
      return b.id == p->id && !b.moves.empty() && !p->moves.empty() && b.moves[0].to == p->moves[0].to;
    });
    if (!known) all.push_back(std::move(*p));
  }
  markUndone(all);
  return all;
}

Status saveBatches(const std::vector<Batch>& batches) {
  if (auto st = fs::MkdirAll(paths::Join("deskorg"), 0755); !st) return st;
  auto data = json::EncodeIndent(batches);
  if (!data) return Fail(data.error());
  if (auto st = fs::WriteFileAtomic(logPath(), *data, 0644); !st) return st;
  // What this run knew only in memory is written down now (the batches came through loadBatches).
  MutexLock lk(pkg().doneMu);
  pkg().undoneUnsaved.clear();
  return Ok();
}

std::optional<Batch> lastBatch(const std::vector<Batch>& batches) {
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    if (!it->undone) return *it;
  }
  return std::nullopt;
}

std::string uniquePath(const std::string& folder, const std::string& name) {
  std::string p = winpath::Join(folder, name);
  if (!fs::Exists(p)) return p;
  std::string ext = winpath::Ext(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 2; n <= 999; ++n) {
    p = winpath::Join(folder, fmt::format("{} ({}){}", stem, n, ext));
    if (!fs::Exists(p)) return p;
  }
  return winpath::Join(folder, fmt::format("{} ({}){}", stem, clock::Now().UnixNano(), ext));
}

// Moves the judged file src into folder under name or the next free numbered form of it, each
// destination judged where it really lies (an archive folder that is a link into a system folder is
// refused); never replaces, and a name taken between the look and the move makes it try the next.
// journal, when given, records each try before it is made; when it cannot, nothing moves and
// journaled is set false.
veltrane::Result<std::string> moveUnique(const place::Answer& src, const std::string& folder, const std::string& name,
                                         detail::PendingJournal* journal = nullptr, int64_t size = 0,
                                         bool* journaled = nullptr) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string dst = uniquePath(folder, name);
    {
      if (BeforeMoveFn hook = pkg().beforeMove.Get()) hook(dst);
    }
    auto to = place::Ask(dst, place::Purpose::kOrganise);
    if (!to.allowed) return Fail(to.reason, Errc::kAccessDenied);
    if (to.exists) {
      last = Error(fmt::format("rename {} {}: 当文件已存在时，无法创建该文件。", src.real, dst), Errc::kExists);
      continue;
    }
    if (journal) {
      if (auto st = journal->Add(src.real, dst, size); !st) {
        *journaled = false;
        return Fail(st.error());
      }
    }
    auto st = place::Move(src, to);
    if (st) return dst;
    if (!st.error().Is(Errc::kExists)) return Fail(st.error());
    last = st.error();
  }
  return Fail(*last);
}

// The folder a move goes into, judged before it is made: made only where it really lies as written
// (no link on the way) and where organising may write. With made, a folder this call creates is
// written down first (in journal, when given) and added to made, so that an undo can take it away
// again; when the journal cannot take it, nothing is made and journaled is set false.
Status makeFolder(const std::string& folder, std::vector<std::string>* made = nullptr,
                  detail::PendingJournal* journal = nullptr, bool* journaled = nullptr) {
  auto judged = place::Ask(folder, place::Purpose::kOrganise);
  if (!judged.allowed) return Fail(judged.reason, Errc::kAccessDenied);
  if (!winpath::EqualFold(judged.real, winpath::Clean(folder))) {
    return Fail(fmt::format("{} 经过链接通往别处，不往那里放文件", folder), Errc::kAccessDenied);
  }
  if (!made || judged.exists) return fs::MkdirAll(judged.real, 0755);
  if (journal) {
    if (auto st = journal->AddMade(judged.real); !st) {
      *journaled = false;
      return st;
    }
  }
  if (auto st = fs::MkdirAll(judged.real, 0755); !st) return st;
  made->push_back(judged.real);
  return Ok();
}

// Takes away the archive folders a batch created, newest first, where its undo left them empty:
// each judged where it really lies and removed only as the empty folder judged, so a link put in
// its place, a folder someone filled or one the batch did not make stays.
void removeMade(const Batch& b, const std::string& root) {
  if (root.empty()) return;
  for (auto it = b.made.rbegin(); it != b.made.rend(); ++it) {
    if (!detail::ArchiveFolder(*it, root)) continue;
    auto judged = place::Ask(*it, place::Purpose::kOrganise, {.entry = true});
    if (!judged.allowed || !judged.exists || !judged.info.IsDir() || !winpath::EqualFold(judged.real, *it)) continue;
    if (auto st = place::RemoveEmpty(judged); !st && !st.error().Is(Errc::kNotEmpty)) {
      log::Printf("[deskorg] 归档目录没能删掉：{}", st.error().text());
    }
  }
}

void fail(Result& r, std::string text) {
  r.failed++;
  r.errors.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> DesktopDirs(std::vector<std::string>* refused) {
  std::vector<std::string> cands;
  cands.push_back(shellFolder(reg::HKCU, kShellFolders, "Desktop"));
  cands.push_back(shellFolder(reg::HKLM, kShellFolders, "Common Desktop"));
  if (std::string v = platform::Getenv("USERPROFILE"); !v.empty()) cands.push_back(winpath::Join(v, "Desktop"));
  if (std::string v = platform::Getenv("PUBLIC"); !v.empty()) cands.push_back(winpath::Join(v, "Desktop"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& c : cands) {
    std::string_view t = text::TrimSpace(c);
    if (t.empty()) continue;
    std::string p = winpath::Clean(t);
    if (!fs::IsDir(p)) continue;
    // A Desktop value anyone may set: only the user's own desktop (or the common one) is organised,
    // named where it really lies.
    auto judged = place::AskDesktop(p);
    if (!judged.allowed) {
      std::string why = "不整理这个桌面目录：" + judged.reason;
      log::Printf("[deskorg] {}", why);
      if (refused && std::find(refused->begin(), refused->end(), why) == refused->end()) refused->push_back(why);
      continue;
    }
    if (!seen.insert(text::ToLower(judged.real)).second) continue;
    out.push_back(judged.real);
  }
  return out;
}

Plan Scan() {
  Plan plan;
  plan.sources = DesktopDirs(&plan.refused);
  if (!plan.sources.empty()) plan.root = winpath::Join(plan.sources[0], kArchiveName);
  int64_t total = 0;
  for (const std::string& dir : plan.sources) {
    auto entries = fs::List(dir);
    if (!entries) continue;
    std::string from = text::ToLower(dir).find("\\public\\") != std::string::npos ? "公共桌面" : "用户桌面";
    for (const fs::Info& e : *entries) {
      if (plan.items.size() >= kMaxFiles) break;
      if (e.mount || e.foreign) continue;  // another place's file shown here, or another user's
      if (e.IsDir()) {
        if (!text::EqualFold(e.name, kArchiveName)) plan.folders++;
        continue;
      }
      if (detail::SkipName(e.name)) continue;
      std::string ext = winpath::Ext(e.name);
      plan.items.push_back(Item{.name = e.name,
                                .path = winpath::Join(dir, e.name),
                                .ext = ext.empty() ? "" : text::ToLower(std::string_view(ext).substr(1)),
                                .category = detail::Category(e.name),
                                .sizeMB = num::Round1(static_cast<double>(e.size) / kMiB),
                                .modified = minuteText(e.mtime),
                                .from = from});
      total += e.size;
    }
  }
  std::stable_sort(plan.items.begin(), plan.items.end(), [](const Item& a, const Item& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.sizeMB > b.sizeMB;
  });
  plan.count = static_cast<int64_t>(plan.items.size());
  plan.bytesMB = num::Round1(static_cast<double>(total) / kMiB);
  plan.lastBatch = lastBatch(loadBatches().value_or(std::vector<Batch>{}));
  return plan;
}

veltrane::Result<Result> Apply(const std::vector<std::string>& paths) {
  MutexLock lk(pkg().mu);
  if (paths.empty()) return Fail("没有选中任何文件", Errc::kInvalid);
  if (paths.size() > kMaxFiles) return Fail(fmt::format("一次最多整理 {} 个文件", kMaxFiles), Errc::kInvalid);
  std::vector<std::string> dirs = DesktopDirs();
  if (dirs.empty()) return Fail("找不到桌面目录", Errc::kInvalid);
  std::string root = winpath::Join(dirs[0], kArchiveName);
  std::set<std::string> parents;
  for (const std::string& d : dirs) parents.insert(text::ToLower(d));

  // The journal is sound and the batch's own is on disk before the first file moves.
  auto all = loadBatches();
  if (!all) return Fail(all.error().text(), Errc::kInvalid);
  Time now = clock::Now().Local();
  Batch batch{.id = Format(now, "20060102150405"), .time = Format(now, kDateTime)};
  detail::PendingJournal journal;
  if (auto st = journal.Open(batch); !st) {
    return Fail("撤销日志写入失败，没有移动任何文件：" + detail::ShortErr(st.error().text()), Errc::kInvalid);
  }
  Result res;
  int64_t total = 0;
  std::set<std::string> madeDirs;
  for (const std::string& raw : paths) {
    std::string p = winpath::Clean(raw);
    std::string base = winpath::Base(p);
    if (!parents.contains(text::ToLower(winpath::Dir(p)))) {
      fail(res, base + "：不在桌面顶层");
      continue;
    }
    // The entry on the desktop itself: a link there moves as a link.
    auto judged = place::Ask(p, place::Purpose::kOrganise, {.entry = true});
    if (!judged.allowed) {
      fail(res, base + "：" + detail::ShortErr(judged.reason));
      continue;
    }
    if (!judged.exists || judged.info.IsDir() || !parents.contains(text::ToLower(winpath::Dir(judged.real)))) {
      fail(res, base + (judged.exists && !judged.info.IsDir() ? "：不在桌面顶层" : "：文件已不存在"));
      continue;
    }
    auto claim = place::ClaimObject(judged);
    if (!claim) {
      fail(res, base + "：" + claim.error().text());
      continue;
    }
    std::string catDir = winpath::Join(root, detail::Category(base));
    // Each folder is judged and made once a batch; every destination is still judged on its own.
    Status made = Ok();
    bool journaled = true;
    if (!madeDirs.contains(catDir)) {
      made = makeFolder(root, &batch.made, &journal, &journaled);
      if (made) made = makeFolder(catDir, &batch.made, &journal, &journaled);
      if (made) madeDirs.insert(catDir);
    }
    if (!journaled) {
      res.errors.push_back("撤销日志写入失败，后面的文件没有移动：" + detail::ShortErr(made.error().text()));
      break;
    }
    if (auto st = made; !st) {
      fail(res, base + "：建目录失败：" + detail::ShortErr(st.error().text()));
      continue;
    }
    const fs::Info* info = &judged.info;
    auto dst = moveUnique(judged, catDir, base, &journal, info->size, &journaled);
    if (!journaled) {
      // A move the journal does not know could not be undone: none is made.
      res.errors.push_back("撤销日志写入失败，后面的文件没有移动：" + detail::ShortErr(dst.error().text()));
      break;
    }
    if (!dst) {
      fail(res, base + "：" + detail::ShortErr(dst.error().text()));
      continue;
    }
    batch.moves.push_back({judged.real, *dst});
    total += info->size;
    res.moved++;
  }
  if (res.moved > 0) {
    batch.count = res.moved;
    batch.bytesMB = num::Round1(static_cast<double>(total) / kMiB);
    all->push_back(batch);
    if (all->size() > kMaxBatches) all->erase(all->begin(), all->end() - kMaxBatches);
    if (auto st = saveBatches(*all); !st) {
      // The pending journal stays: the next load finds this batch there.
      res.errors.push_back("撤销日志写入失败：" + detail::ShortErr(st.error().text()));
    } else {
      journal.Drop();
    }
  } else {
    // Nothing moved, nothing to undo: the folders made for it go at once.
    removeMade(batch, root);
    journal.Drop();
  }
  res.bytesMB = batch.bytesMB;
  return res;
}

veltrane::Result<Result> Undo() {
  MutexLock lk(pkg().mu);
  auto loaded = loadBatches();
  if (!loaded) return Fail(loaded.error().text(), Errc::kInvalid);
  std::vector<Batch>& all = *loaded;
  auto it = std::find_if(all.rbegin(), all.rend(), [](const Batch& b) { return !b.undone; });
  if (it == all.rend()) return Fail("没有可撤销的整理记录", Errc::kInvalid);
  Batch& batch = *it;
  std::vector<std::string> dirs = DesktopDirs();
  std::string root = dirs.empty() ? "" : winpath::Join(dirs[0], kArchiveName);
  Result res;
  for (const MoveItem& mv : batch.moves) {
    std::string base = winpath::Base(mv.to);
    if (!detail::Trusted(mv, root, dirs)) {
      fail(res, base + "：撤销记录不对，跳过");
      continue;
    }
    if (!fs::Exists(mv.to)) {
      fail(res, base + "：原文件已不在归档里");
      continue;
    }
    std::string folder = winpath::Dir(mv.from);
    if (!makeFolder(folder)) {
      fail(res, base + "：桌面目录不可写");
      continue;
    }
    auto judged = place::Ask(mv.to, place::Purpose::kOrganise, {.entry = true});
    if (!judged.allowed || !judged.exists || judged.info.IsDir()) {
      fail(res, base + "：" + (judged.allowed ? std::string("原文件已不在归档里") : detail::ShortErr(judged.reason)));
      continue;
    }
    auto claim = place::ClaimObject(judged);
    if (!claim) {
      fail(res, base + "：" + claim.error().text());
      continue;
    }
    auto dst = moveUnique(judged, folder, winpath::Base(mv.from));
    if (!dst) {
      fail(res, base + "：" + detail::ShortErr(dst.error().text()));
      continue;
    }
    res.moved++;
  }
  removeMade(batch, root);
  batch.undone = true;
  if (auto st = saveBatches(all); !st) {
    res.errors.push_back("撤销日志写入失败：" + detail::ShortErr(st.error().text()));
    MutexLock dl(pkg().doneMu);
    pkg().undoneUnsaved.insert(batchKey(batch));
  } else {
    (void)fs::Remove(detail::PendingPath());  // folded in above, when it was there
  }
  res.bytesMB = batch.bytesMB;
  return res;
}

void detail::RestartForTest() {
  MutexLock lk(pkg().doneMu);
  pkg().undoneUnsaved.clear();
}

ScopedBeforeMoveHook::ScopedBeforeMoveHook(BeforeMoveFn hook) : Scoped(pkg().beforeMove, std::move(hook)) {}

}  // namespace veltrane::deskorg
