/*
 * Lists the current user's recycle bin from its "$I" index files and moves chosen items back to
 * where they came from. Listing and restoring share the index decoder and the rule that finds the
 * content beside an index. List keeps damaged entries and marks them broken, whereas Restore
 * records the first failed check of an entry and goes on with the next. Restore takes the ids that
 * List gives out but reads each index afresh, and works in a fixed order: check, create the
 * folder, check again, move, remove the index.
 */
#include "internal/recover/recover.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/recover/recover_internal.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"
#include "platform/place.h"
#include "platform/shell.h"

namespace veltrane::recover {

VELTRANE_JSON(Item, id, name, origPath, dir, sizeMB, isDir, deletedAt, drive, broken)
VELTRANE_JSON(FailItem, path, err)
VELTRANE_JSON(RestoreResult, restored, failed)

namespace fs = platform::fs;
namespace shell = platform::shell;

namespace {

constexpr double kMiB = 1048576.0;
constexpr std::string_view kBinFolder = "\\$Recycle.Bin\\";

// "$R" + what follows "$I" in the index name, beside the index.
std::string contentPath(const std::string& bin, const std::string& indexName) {
  // "$IAB12.txt" gives "$RAB12.txt". The min keeps substr in range for names shorter than two
  // characters.
  return winpath::Join(bin, "$R" + indexName.substr(std::min<size_t>(2, indexName.size())));
}

// An original path the move may go to: absolute, as cleaning leaves it, on the bin's own drive. The
// index is a file anyone with write access to the bin can make; it must not steer the move elsewhere.
bool fitOrigPath(const std::string& orig, std::string_view drive) {
  // Cleaning turns C:\a\..\b into C:\b, so a path with such a detour differs from its cleaned form
  // and is refused. An empty path fails the first test.
  return winpath::IsAbs(orig) && winpath::Clean(orig) == orig && text::EqualFold(winpath::VolumeName(orig), drive);
}

}  // namespace

// The walk's error is dropped, so a folder that can be read only in part gives the sum of what was
// reached.
double dirSizeMB(const std::string& folder) {
  int64_t sum = 0;
  (void)fs::Walk(folder, [&](const std::string&, const fs::Info& i) {
    if (!i.IsDir()) sum += i.size;
    return fs::WalkAction::kContinue;
  });
  return static_cast<double>(sum) / kMiB;
}

Item parseIndex(const std::string& bin, const std::string& indexName, const std::string& drive) {
  Item it;
  it.id = winpath::Join(bin, indexName);
  it.drive = drive;
  // Looks at the entry itself, so a recycled link counts as present even when its target is gone.
  auto content = fs::Lstat(contentPath(bin, indexName));
  if (!content) it.broken = true;
  auto bytes = fs::ReadBounded(it.id, fs::kIndexReadMax);
  // A failed read is decoded as empty input, which comes back as not readable.
  indexFields f = decodeIndex(bytes ? *bytes : std::string_view());
  if (!bytes || !f.readable || f.version != 2) {
    it.broken = true;
    // Only id, drive and the broken mark are filled in by now; the name, paths and time stay
    // empty.
    return it;
  }
  it.origPath = f.path;
  it.name = winpath::Base(f.path);
  it.dir = winpath::Dir(f.path);
  it.deletedAt = deletedAtText(f.filetime);
  if (!content) {
    // With the content gone, the size noted in the index is the only one left: 2097152 bytes give
    // 2.0.
    it.sizeMB = static_cast<double>(f.size) / kMiB;
  } else if (content->IsDir()) {
    it.isDir = true;
    it.sizeMB = dirSizeMB(contentPath(bin, indexName));
  } else {
    it.sizeMB = static_cast<double>(content->size) / kMiB;
  }
  return it;
}

// The path is cleaned before the comparison, so ".." cannot lead out of the SID folder behind a
// matching prefix. The prefix ends in a backslash, so a folder whose name merely starts with the
// SID does not match. The sid must not be empty; Restore checks that first.
bool isSafeIndexPath(std::string_view path, std::string_view sid) {
  std::string p = winpath::Clean(text::TrimSpace(path));
  std::string vol = winpath::VolumeName(p);
  // Accepts only a drive letter with a colon, which rules out network shares and relative paths.
  if (vol.size() != 2 || vol[1] != ':') return false;
  std::string prefix = vol + std::string(kBinFolder) + std::string(sid) + "\\";
  if (!p.starts_with(prefix)) return false;
  // Only an index directly in the SID folder: one further down belongs to an item's content.
  std::string_view name = std::string_view(p).substr(prefix.size());
  return name.starts_with("$I") && name.find('\\') == std::string_view::npos;
}

std::string currentSID() {
  std::string sid = shell::CurrentSID();
  // The value becomes a folder name in the bin paths. Any other form turns into an empty string,
  // on which List returns nothing and Restore reports a failure.
  return sid.starts_with("S-1-5-") ? sid : "";
}

std::vector<std::string> logicalDrives() {
  uint32_t mask = shell::LogicalDrives();
  // No drive bits at all: tries three usual letters instead. List passes over those whose bin
  // cannot be read.
  if (mask == 0) return {"C:", "D:", "E:"};
  std::vector<std::string> out;
  for (int i = 0; i < 26; i++) {
    // Bit 0 stands for A:, so a mask of 12 (bits 2 and 3) gives C: and D:, provided both are fixed
    // drives.
    if (!(mask & (1u << i))) continue;
    std::string drive(1, static_cast<char>('A' + i));
    drive += ":";
    if (shell::GetDriveType(drive + "\\") == shell::kDriveFixed) out.push_back(drive);
  }
  return out;
}

std::vector<Item> List() {
  std::vector<Item> out;
  std::string sid = currentSID();
  if (sid.empty()) return out;
  for (const auto& drive : logicalDrives()) {
    std::string bin = drive + std::string(kBinFolder) + sid;
    auto entries = fs::List(bin);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.name.starts_with("$I")) out.push_back(parseIndex(bin, e.name, drive));
    }
  }
  // Newest first; an empty time sorts last by itself.
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.deletedAt > b.deletedAt; });
  return out;
}

RestoreResult Restore(const std::vector<std::string>& indexPaths) {
  RestoreResult res;
  std::string sid = currentSID();
  if (sid.empty()) {
    // One entry with an empty path stands for the whole request.
    res.failed.push_back({"", "拿不到当前用户身份"});
    return res;
  }
  for (const auto& id : indexPaths) {
    std::string trimmed(text::TrimSpace(id));
    if (!isSafeIndexPath(trimmed, sid)) {
      res.failed.push_back({trimmed, "不是当前用户回收站的索引文件"});
      continue;
    }
    // Repeats the cleaning done inside isSafeIndexPath, so the path used from here on is the one
    // that was judged.
    std::string index = winpath::Clean(trimmed);
    auto bytes = fs::ReadBounded(index, fs::kIndexReadMax);
    indexFields f = decodeIndex(bytes ? *bytes : std::string_view());
    if (!bytes || !f.readable) {
      res.failed.push_back({index, "索引读不出来"});
      continue;
    }
    // Must come before the path is used, because decodeIndex fills it in for version 2 only.
    if (f.version != 2) {
      res.failed.push_back({index, "旧版索引格式，不支持"});
      continue;
    }
    const std::string& orig = f.path;
    if (!fitOrigPath(orig, winpath::VolumeName(index))) {
      res.failed.push_back({orig, "索引里的原路径不对，没还原"});
      continue;
    }
    std::string content = contentPath(winpath::Dir(index), winpath::Base(index));
    // Checked before any folder is created, so an item without content leaves nothing behind at
    // the original place.
    if (!fs::Lstat(content)) {
      res.failed.push_back({orig, "实际内容已不在，回收站项损坏"});
      continue;
    }
    // The place the file would land in, every folder on the way resolved: a linked parent folder
    // must not carry it into a protected one.
    namespace place = platform::place;
    auto judged = place::Ask(orig, place::Purpose::kRestoreInto);
    if (!judged.allowed) {
      res.failed.push_back({orig, "原位置受保护，没还原：" + judged.reason});
      continue;
    }
    if (judged.exists) {
      res.failed.push_back({orig, "原位置已有同名文件，没覆盖"});
      continue;
    }
    // Creates the resolved folder, the one that was judged, not the path as the index spells it.
    if (auto st = fs::MkdirAll(winpath::Dir(judged.real), 0755); !st) {
      res.failed.push_back({orig, "原目录建不出来：" + st.error().text()});
      continue;
    }
    // The first answer predates the new folders, and a folder may have been swapped meanwhile. The
    // move goes ahead only if the path still resolves to the same place, and it uses this newer
    // answer.
    auto held = place::Ask(orig, place::Purpose::kRestoreInto);
    if (!held.allowed || !winpath::EqualFold(held.real, judged.real)) {
      res.failed.push_back({orig, "原位置在检查之后被更换，没还原"});
      continue;
    }
    // Never replaces: something that appeared since the check above stays as it is.
    if (auto st = place::MoveInto(content, held); !st) {
      // A name taken since the first check gives the same message as one found there.
      res.failed.push_back({orig, st.error().Is(Errc::kExists) ? std::string("原位置已有同名文件，没覆盖")
                                                                : "还原失败：" + st.error().text()});
      continue;
    }
    (void)fs::Remove(index);
    // Reached only after a successful move. The result of removing the index is ignored: if it
    // stays, the item still counts as restored, and List shows the leftover as broken because its
    // content is gone.
    res.restored.push_back(orig);
  }
  return res;
}

}  // namespace veltrane::recover
