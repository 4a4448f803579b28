// Removal of surplus copies of a duplicate group through the recycle bin, and the per-drive state
// of the bin that decides whether such a removal would be permanent.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/filescan/filescan.h"
#include "internal/filescan/scan_internal.h"
#include "platform/fs.h"
#include "platform/place.h"
#include "platform/shell.h"

namespace veltrane::filescan {

VELTRANE_JSON(DupFail, path, err)
VELTRANE_JSON(DupRemoveResult, removed, failed, freedMB, keptPath)
VELTRANE_JSON(DriveRecycle, drive, enabled)

namespace fs = platform::fs;
namespace shell = platform::shell;

namespace {

// FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI and the component's fofNoConfirmUI.
constexpr uint32_t kRecycleFlags = 0x0456;

constexpr std::string_view kNoGroup = "没找到这一组重复文件，请重新扫描后再清理";
constexpr std::string_view kGone = "文件已不存在";
constexpr std::string_view kNotFile = "不是文件";
constexpr std::string_view kUnreadable = "读不出内容，跳过";
constexpr std::string_view kMismatch = "内容和保留的那份对不上，跳过";

// The form in which requested paths are compared: trimmed and in lower case, so " C:\D\A.txt " and
// "c:\d\a.txt" are one path.
std::string keyOf(std::string_view path) { return text::ToLower(text::TrimSpace(path)); }

bool recycleDisabled(std::string_view path) {
  std::string drive = filepathVolumeName(path);
  return !drive.empty() && shell::RecycleDisabled(drive[0]);
}

// A copy that passed the checks, with the object that was judged, so that the recycling step acts
// on what was hashed.
struct verified {
  std::string path;
  platform::place::Answer judged;
  platform::place::Claim claim;  // no other act on the copy until it is in the bin
};

}  // namespace

// A finished group is already stored in display order, so its first file is the usual one to keep.
std::vector<std::string> orderedGroup(const DupGroup& g) { return g.files; }

// "d:\e" gives "D:"; a share such as \\srv\s or a relative path gives an empty string. The cast is
// needed because toupper is undefined for negative values, which bytes of non-ASCII text can be.
std::string filepathVolumeName(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return "";
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (c < 'A' || c > 'Z') return "";
  return std::string(1, c) + ":";
}

// Hands the list over in one call, so a refusal or an abort is one failure for all of it and does
// not tell which paths had gone by then. An empty list succeeds without a call.
Status shRecycle(const std::vector<std::string>& paths) {
  if (paths.empty()) return Ok();
  for (const auto& p : paths) {
    // A Windows path ends at its first NUL, so an embedded one would name a shorter, different
    // path.
    if (p.find('\0') != std::string::npos) return Fail("路径里有 NUL 字符，转不成 UTF-16：" + p, Errc::kInvalid);
  }
  auto r = shell::RecycleFiles(paths, kRecycleFlags);
  if (r.code != 0) return Fail(fmt::format("shell 拒绝删除（返回码 0x{:X}）", static_cast<uint32_t>(r.code)));
  if (r.aborted) return Fail("shell 中止了删除");
  return Ok();
}

// The bin setting is asked once for each drive letter, through the first path that has it; later
// paths on that drive add nothing.
std::vector<DriveRecycle> RecycleStatus(const std::vector<std::string>& paths) {
  std::vector<DriveRecycle> out;
  for (const auto& p : paths) {
    std::string drive = filepathVolumeName(p);
    if (drive.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const DriveRecycle& d) { return d.drive == drive; })) continue;
    out.push_back({drive, !recycleDisabled(p)});
  }
  return out;
}

std::vector<std::string> DisabledDrives(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& d : RecycleStatus(paths)) {
    if (!d.enabled) out.push_back(d.drive);
  }
  return out;
}

// Works in phases: find the group, check the request, hash the kept copy, verify each chosen copy,
// ask about the bin, and only then recycle. A bad request fails as a whole before anything is
// removed; trouble with one copy only puts that copy into failed.
veltrane::Result<DupRemoveResult> RemoveDups(std::string_view hash, const std::vector<std::string>& paths,
                                             bool allowPermanent) {
  GroupLookup g = GroupFor(hash);
  if (!g.found) return Fail(std::string(kNoGroup), Errc::kInvalid);

  std::set<std::string> members;
  for (const auto& f : g.group.files) members.insert(text::ToLower(f));
  std::set<std::string> met;
  std::vector<std::string> chosen;
  for (const auto& p : paths) {
    std::string key = keyOf(p);
    // Blanks and repeats are dropped here, so they do not count towards the limit below.
    if (key.empty() || !met.insert(key).second) continue;
    if (!members.contains(key)) return Fail("路径不在这一组重复文件里，已中止：" + p, Errc::kInvalid);
    chosen.push_back(p);
  }
  if (chosen.empty()) return Fail("没有选中要删的副本", Errc::kInvalid);
  int64_t copies = g.group.count;
  if (static_cast<int64_t>(chosen.size()) > copies - 1) {
    return Fail(fmt::format("这一组共 {} 份，最多只能删 {} 份（必须留一份）", copies, copies - 1), Errc::kInvalid);
  }

  DupRemoveResult res;
  // The limit above leaves at least one file unchosen. If the usual keeper is itself chosen, the
  // next file in display order takes over its role.
  for (const auto& f : g.order) {
    if (!met.contains(text::ToLower(f))) {
      res.keptPath = f;
      break;
    }
  }
  // Stays empty when the kept copy is gone, is a folder or cannot be read; then no chosen copy can
  // pass the comparison.
  std::optional<std::string> keptHash;
  auto keptInfo = fs::Stat(res.keptPath);
  if (keptInfo && !keptInfo->IsDir()) {
    if (auto h = hashWholeFile(res.keptPath)) keptHash = *h;
  }

  std::vector<DupFail> failed;
  std::vector<verified> ok;
  // One read of the protected places for the whole group.
  const auto zones = platform::place::Zones::Read();
  for (const auto& p : chosen) {
    // Where the copy really lies decides, not the name the scan found it under; what is hashed and
    // recycled is the object judged, held open, never the path again.
    auto judged = platform::place::Ask(p, platform::place::Purpose::kDedup, {.zones = &zones});
    if (!judged.allowed) {
      failed.push_back({p, judged.reason});
      continue;
    }
    if (!judged.exists) {
      failed.push_back({p, std::string(kGone)});
      continue;
    }
    if (!judged.info.IsFile()) {
      failed.push_back({p, std::string(kNotFile)});
      continue;
    }
    // Claimed before it is read, so the claim covers the hashing as well as the recycling.
    auto claim = platform::place::ClaimObject(judged);
    if (!claim) {
      failed.push_back({p, claim.error().text()});
      continue;
    }
    auto file = platform::place::OpenRead(judged);
    auto h = file ? hashOpenFile(*file) : veltrane::Result<std::string>(Fail(file.error()));
    if (!h) {
      failed.push_back({p, std::string(kUnreadable)});
      continue;
    }
    // Equal content alone would let the kept file itself go under a second name (a link, another
    // mount of its folder): that would leave no copy at all.
    const fs::Info& info = judged.info;
    // Copies already verified are compared too, so one file chosen under two names is accepted
    // once.
    bool sameFile = (keptInfo && info.SameFile(*keptInfo)) ||
                    std::any_of(ok.begin(), ok.end(), [&](const verified& v) { return info.SameFile(v.judged.info); });
    if (!keptHash || *h != *keptHash || sameFile) {
      failed.push_back({p, std::string(kMismatch)});
      continue;
    }
    ok.push_back({p, std::move(judged), std::move(*claim)});
  }
  // Copied, not moved, because the recycling loop may still add to the list.
  if (!failed.empty()) res.failed = failed;
  if (ok.empty()) return res;

  std::vector<std::string> targets;
  for (const auto& v : ok) targets.push_back(v.path);
  // Asked after verification, so only drives of copies that would really go matter. One such drive
  // refuses the whole request, copies on other drives included.
  if (!allowPermanent) {
    auto off = DisabledDrives(targets);
    if (!off.empty()) {
      return Fail(fmt::format("{} 盘的回收站已关闭，删除会直接永久删除不可还原；确认要删再明确同意",
                              text::Join(off, "、")),
                  Errc::kInvalid);
    }
  }

  std::vector<std::string> removed;
  for (const auto& v : ok) {
    int32_t code = shell::RecycleHeld(v.judged);
    if (code == 0) {
      removed.push_back(v.path);
      // The files of a group have equal sizes, so two removed copies of 0.5 MB add up to 1.
      res.freedMB += g.group.sizeMB;
    } else {
      failed.push_back({v.path, fmt::format("shell 拒绝删除（返回码 0x{:X}）", static_cast<uint32_t>(code))});
    }
  }
  if (!removed.empty()) res.removed = std::move(removed);
  // Null stands for no failures, never an empty list; removed follows the same rule.
  res.failed = failed.empty() ? std::nullopt : std::optional(std::move(failed));
  return res;
}

}  // namespace veltrane::filescan
