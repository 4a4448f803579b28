// The pure rules of the organiser: categories, skipped names, error shortening, and the reading and
// trust check of the undo journal, a file anyone can edit.
#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/deskorg/deskorg.h"

namespace veltrane::deskorg {

VELTRANE_JSON(Item, name, path, ext, category, sizeMB, modified, from)
VELTRANE_JSON(MoveItem, from, to)
VELTRANE_JSON(Batch, id, time, count, bytesMB, moves, undone, (made, ",omitempty"))
VELTRANE_JSON(Plan, sources, root, items, count, folders, bytesMB, (lastBatch, ",omitempty"), (refused, ",omitempty"))
VELTRANE_JSON(Result, moved, failed, bytesMB, (errors, ",omitempty"))

namespace detail {

namespace {

// Built on the first call and deliberately never freed, so it stays usable during program exit.
// Keys are lower case without a dot, and emplace keeps the first category should an extension be
// listed twice.
const std::map<std::string, std::string, std::less<>>& catByExt() {
  static const auto* m = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>;
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"文档", {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "txt", "md", "wps", "et", "dps", "csv",
                  "rtf", "ofd", "xmind", "epub"}},
        {"图片", {"jpg", "jpeg", "png", "gif", "bmp", "webp", "svg", "heic", "tif", "tiff", "ico", "psd"}},
        {"视频", {"mp4", "mkv", "avi", "mov", "wmv", "flv", "rmvb", "ts", "m4v"}},
        {"音频", {"mp3", "wav", "flac", "aac", "m4a", "wma", "ogg"}},
        {"压缩包", {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso"}},
        {"安装包", {"exe", "msi", "msix", "appx"}},
        {"快捷方式", {"lnk", "url"}},
    };
    for (const auto& [cat, exts] : rows) {
      for (const char* e : exts) t->emplace(e, cat);
    }
    return t;
  }();
  return *m;
}

}  // namespace

// Only the last extension counts: "b.tar.gz" gives ".gz", then "gz", which is 压缩包. Ext keeps the
// dot, so the empty case must return before substr(1).
std::string Category(std::string_view name) {
  std::string ext = winpath::Ext(name);
  if (ext.empty()) return "其他";
  auto it = catByExt().find(text::ToLower(std::string_view(ext).substr(1)));
  return it == catByExt().end() ? "其他" : it->second;
}

bool SkipName(std::string_view name) {
  std::string l = text::ToLower(name);
  return l == ".ds_store" || l == "thumbs.db" || l == "desktop.ini" || l.starts_with(".") || l.starts_with("~$");
}

// Has to contain each category used in catByExt and "其他" as well: Trusted accepts only these
// folders, so files in a folder missing here could not be put back.
const std::vector<std::string>& Categories() {
  static const std::vector<std::string> c = {"文档", "图片", "视频", "音频", "压缩包", "安装包", "快捷方式", "其他"};
  return c;
}

std::string ShortErr(std::string_view s) {
  // The separator after an operation and its paths; a drive letter's colon is never followed by a blank.
  size_t colon = s.find(": ");
  if (colon != std::string_view::npos && colon > 0) {
    // What follows the separator is returned whole, even when it is longer than 80 bytes.
    if (s.size() > 60) return std::string(s.substr(colon + 2));
    return std::string(s);
  }
  if (s.size() <= 80) return std::string(s);
  // For 78 letters followed by a three-byte character, byte 80 is that character's last one. The
  // loop steps back to 78, where it starts, and the cut drops it whole.
  size_t n = 80;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // back to a character start
  return std::string(s.substr(0, n));
}

veltrane::Result<std::vector<Batch>> ParseJournal(std::string_view bytes) {
  std::vector<Batch> out;
  if (auto st = json::Decode(bytes, out); !st) return Fail(st.error());
  return out;
}

namespace {

// Comparing with the cleaned form rejects ".." elements, which could otherwise lead out of a
// folder that the text seems to name.
bool cleanAbs(std::string_view p) { return winpath::IsAbs(p) && winpath::Clean(p) == p; }

// Matches direct children of root only, ignoring case.
bool categoryFolder(std::string_view dir, std::string_view root) {
  return std::any_of(Categories().begin(), Categories().end(),
                     [&](const std::string& c) { return winpath::EqualFold(dir, winpath::Join(root, c)); });
}

}  // namespace

bool ArchiveFolder(std::string_view dir, std::string_view root) {
  if (root.empty() || !cleanAbs(dir)) return false;
  return winpath::EqualFold(dir, root) || categoryFolder(dir, root);
}

// Compares the parent folders of both ends, so a file deeper inside a category folder or below a
// desktop's top level is refused. An empty root refuses everything.
bool Trusted(const MoveItem& mv, std::string_view root, const std::vector<std::string>& dirs) {
  if (root.empty() || !cleanAbs(mv.to) || !cleanAbs(mv.from)) return false;
  std::string toDir = winpath::Dir(mv.to);
  if (!categoryFolder(toDir, root)) return false;
  std::string fromDir = winpath::Dir(mv.from);
  for (const std::string& d : dirs) {
    if (winpath::EqualFold(fromDir, d)) return true;
  }
  return false;
}

}  // namespace detail

}  // namespace veltrane::deskorg
