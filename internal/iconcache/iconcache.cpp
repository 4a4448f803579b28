/*
 * Returns the icon stored on disk under a key, or extracts it, stores it and returns it. Program,
 * ProgramNamed and Process choose a key and a source, and Local does the rest: it takes the key's
 * mutex, looks for a stored file and calls the loader on a miss. The mutexes and the loader
 * pointer are shared by the whole process.
 */
#include "internal/iconcache/iconcache.h"

#include <map>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/mutex.h"
#include "base/text.h"
#include "internal/paths/paths.h"
#include "internal/software/software.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"

namespace veltrane::iconcache {

namespace fs = platform::fs;

namespace {

struct cacheExt {
  std::string_view ext;
  std::string_view mime;
};
constexpr cacheExt kExts[] = {
    {"png", "image/png"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"gif", "image/gif"}};

// Guards the map only and is held briefly; the slow extraction runs under the key's own mutex, so
// different keys don't wait for each other. Entries are never erased, so a key keeps one mutex.
Mutex flightMu;
std::map<std::string, std::shared_ptr<std::mutex>>& flights() REQUIRES(flightMu) {
  static std::map<std::string, std::shared_ptr<std::mutex>> m;
  return m;
}
// Read without a lock, so swap it before threads that call Local start and put it back after they
// end.
LoadFn loader = winicon::Load;

}  // namespace

ScopedLoader::ScopedLoader(LoadFn fn) : previous_(std::exchange(loader, fn ? fn : winicon::Load)) {}
ScopedLoader::~ScopedLoader() { loader = previous_; }

std::shared_ptr<std::mutex> Flight(const std::string& key) {
  MutexLock lk(flightMu);
  auto& m = flights()[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::string SniffType(std::string_view b, std::string_view fallback) {
  if (b.size() > 8 && b.starts_with("\x89PNG")) return "image/png";
  // The explicit length 4 matters: without it the literal would end at its first NUL, and the
  // empty prefix would match any bytes.
  if (b.size() > 4 && b.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (b.size() > 6 && b.starts_with("GIF")) return "image/gif";
  if (b.size() > 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() > 5 && b.substr(0, 256).find("<svg") != std::string_view::npos) return "image/svg+xml";
  return fallback.empty() ? "application/octet-stream" : std::string(fallback);
}

std::string Stem(std::string_view key) {
  std::string dir = paths::Join("icons");
  (void)fs::MkdirAll(dir, 0755);
  return dir + "\\" + std::string(key) + ".";
}

std::optional<winicon::Icon> Cached(const std::string& stem) {
  for (auto& e : kExts) {
    std::string p = stem + std::string(e.ext);
    auto st = fs::Stat(p);
    if (!st || !st->IsFile() || st->size <= 0) continue;
    auto b = fs::ReadBounded(p, fs::kIconReadMax);
    if (!b) continue;
    std::string mime = SniffType(*b, e.mime);
    return winicon::Icon{std::move(*b), std::move(mime)};
  }
  return std::nullopt;
}

Result<winicon::Icon> Local(std::string_view key, std::string_view path, int index) {
  std::string base = Stem(key);
  auto mu = Flight(std::string(key));
  std::lock_guard lk(*mu);
  // Looked up under the lock, so a caller that waited finds the file the first one wrote instead
  // of extracting again.
  if (auto hit = Cached(base)) return std::move(*hit);
  auto icon = loader(path, index, 256);
  if (!icon) return Fail("本机图标取不出来：" + icon.error().text(), icon.error().code());
  // Anything but an .ico goes under ".png"; the sniffer tells it apart again on the next read.
  (void)fs::WriteFileAtomic(base + (icon->mime == "image/x-icon" ? "ico" : "png"), icon->bytes, 0644);
  // A failed write is ignored: the caller still gets its icon, and the next call extracts it anew.
  return icon;
}

std::string ProgramKey(const software::App& a) {
  // A change in any of the four fields gives a new key, and so a new file.
  std::string d = SHA1Hex(fmt::format("{}|{}|{}|{}", a.iconPath, a.iconIndex, a.name, a.location));
  return "sw-" + d.substr(0, 12);
}

Result<winicon::Icon> Program(const software::App& a) {
  auto src = software::IconFile(a);
  if (!src) return Fail("这个软件没找到图标来源", Errc::kNotFound);
  return Local(ProgramKey(a), src->first, src->second);
}

std::optional<winicon::Icon> ProgramNamed(std::string_view displayName) {
  if (text::TrimSpace(displayName).empty()) return std::nullopt;
  auto a = software::MatchName(displayName);
  if (!a) return std::nullopt;
  auto icon = Program(*a);
  if (!icon) return std::nullopt;
  return std::move(*icon);
}

Result<winicon::Icon> Process(int32_t pid, std::string_view imagePath) {
  return Local(fmt::format("proc-{}", pid), imagePath, 0);
}

}  // namespace veltrane::iconcache
