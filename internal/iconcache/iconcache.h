// The local icon cache: "icons" under the data directory, one file per key, never expired. This
// package owns the folder: installed programs are kept under keys "sw-…", processes under
// "proc-<pid>", and the store's site icons (a row id or "pkg-…") through Stem, Cached and Flight.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/winicon/winicon.h"

namespace veltrane::software {
struct App;
}

namespace veltrane::iconcache {

// The icon stored under key, else the icon of path (and index) stored under key and returned.
// Errors read "本机图标取不出来：" and the cause.
Result<winicon::Icon> Local(std::string_view key, std::string_view path, int index);

// An installed program's key: "sw-" and 12 hex digits of its icon source, name and location.
std::string ProgramKey(const software::App& a);
// An installed program's icon; "这个软件没找到图标来源" when it names none.
Result<winicon::Icon> Program(const software::App& a);
// The icon of the installed program matching a display name; none when no program matches or its
// icon cannot be had.
std::optional<winicon::Icon> ProgramNamed(std::string_view displayName);
// A running process's icon from its image path, kept under "proc-<pid>".
Result<winicon::Icon> Process(int32_t pid, std::string_view imagePath);

// The folder, created (errors ignored), and the stem of key's files in it ("…\icons\<key>.").
std::string Stem(std::string_view key);
// The first stored image of a stem, extensions in the order png, ico, svg, webp, gif.
std::optional<winicon::Icon> Cached(const std::string& stem);
// The key's own mutex, shared by every cache filler of that key.
std::shared_ptr<std::mutex> Flight(const std::string& key);

// The MIME type of image bytes; fallback (else "application/octet-stream") when none matches.
std::string SniffType(std::string_view b, std::string_view fallback);

// Replaces winicon::Load for the life of the object (tests count extractions with it).
using LoadFn = Result<winicon::Icon> (*)(std::string_view path, int index, int size);
class ScopedLoader {
 public:
  explicit ScopedLoader(LoadFn fn);
  ~ScopedLoader();
  ScopedLoader(const ScopedLoader&) = delete;
  ScopedLoader& operator=(const ScopedLoader&) = delete;

 private:
  LoadFn previous_;
};

}  // namespace veltrane::iconcache
