// The pieces of the shredder, for the package's tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/seam.h"
#include "internal/shred/shred.h"
#include "platform/fs.h"

namespace veltrane::shred {

// What the check reads of the disk; tests put a made-up tree in its place. walk goes down a folder
// as fs::Walk does: by descriptor, entering no link and no mount point, each entry marked.
struct WalkFS {
  using Visit = std::function<platform::fs::WalkAction(const std::string&, const platform::fs::Info&)>;
  using Unreadable = std::function<void(const std::string&, const Error&)>;
  std::function<veltrane::Result<platform::fs::Info>(const std::string&)> lstat;
  std::function<void(const std::string& root, const Visit&, const Unreadable&)> walk;
};
WalkFS hostFS();

// A file or folder as the check saw it, so that the run touches only that same object.
struct Identity {
  uint64_t volume = 0, fileIndex = 0;
  bool operator==(const Identity&) const = default;
};

struct Checked {
  CheckResult result;
  std::vector<Identity> fileIds;  // one per result.files
  std::vector<Identity> dirIds;   // one per result.dirs
};
Checked check(const std::vector<std::string>& paths, const WalkFS& wfs);

// The cleaned path when it starts with a drive letter and a separator; none for "\\?\", "\\.\" and
// UNC forms, which would slip past the prefix tests, and for a relative path, which would be taken
// against the working folder.
std::optional<std::string> absolutePath(std::string_view p);

// Runs the job on the calling thread, to its end (the record is always finished).
void shredAll(Result& job, const Checked& c, int passes);
// Overwrites and deletes one file, which must still be the regular file the check saw; its size.
veltrane::Result<int64_t> shredFile(const std::string& path, int passes, const Identity& want);

// Tests: called with each file's path before the record names it and it is shredded (to swap files
// or hold the job there), for the life of the object.
using BeforeShredFn = std::function<void(const std::string&)>;
class ScopedBeforeShred : public Seam<BeforeShredFn>::Scoped {
 public:
  explicit ScopedBeforeShred(BeforeShredFn fn);
};

}  // namespace veltrane::shred
