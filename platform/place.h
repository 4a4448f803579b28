// Where a path really lies, and whether it may be destroyed there. Every route that deletes,
// overwrites or writes user files asks here first, then acts on the object the answer holds (a
// descriptor of its folder, reached without passing a link), so nothing resolves the path again
// between the answer and the act. Typed spellings prove nothing: the answer is about the place
// every link and junction in every component leads to, in its canonical Windows spelling and by
// its identity (device + inode).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace veltrane::platform::place {

enum class Purpose { kClean, kShred, kDedup, kLeftover, kRestoreInto, kMoveAway };

// The object the judge looked at: the folder holding it, open, and its name there.
class Held;

struct Answer {
  bool allowed = false;
  std::string reason;     // a finished Chinese sentence when refused
  std::string asked;      // as given
  std::string real;       // canonical Windows path (empty when it could not be resolved)
  bool exists = false;    // something lies at real (info is its lstat)
  fs::Info info;
  // Protected places strictly below real that the act must leave where they are (the data folder
  // and the program's folder below a folder being cleaned).
  std::vector<std::string> keep;
  std::shared_ptr<Held> held;  // set when allowed
};

struct AskOptions {
  // Caches inside a never-inside place that the caller's own list names (the cleaner's catalogue):
  // allowed there, but only when written as they really lie (no link on the way).
  std::vector<std::string> allowInside;
};

// Resolves path and judges it for purpose. A path that cannot be resolved is refused.
Answer Ask(std::string_view path, Purpose purpose, const AskOptions& opt = {});

// Ask for the temp clean: allowed only when path resolves to (or into) the user's
// %LOCALAPPDATA%\Temp, %SystemRoot%\Temp or the host's per-user temp (host profile), or to a folder
// named Temp or Tmp, and the judge allows it for cleaning.
Answer AskTemp(std::string_view path);

// Removes what the answer holds (its contents only with keepRoot), descriptor-relative; refuses an
// answer that was not allowed and an object that is no longer the one judged.
Status RemoveAll(const Answer& a, const fs::RemoveOptions& opt = {});
// Unlinks the file or link the answer holds, when it is still the one judged.
Status Unlink(const Answer& a);
// Moves a file into the place the answer holds (a restore destination that must not exist yet),
// never replacing, renamed at the held folder's descriptor; from is resolved as fs resolves it.
Status MoveInto(std::string_view from, const Answer& a);

// The protected places as this machine names them now, canonical: never at or above, and (for
// cleaning, shredding and restoring) never inside.
struct Zones {
  std::vector<std::string> atOrAbove;
  std::vector<std::string> inside;
};
Zones Protected();

}  // namespace veltrane::platform::place
