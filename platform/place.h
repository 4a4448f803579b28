// Where a path really lies, and whether it may be destroyed there. Every route that deletes,
// overwrites or writes user files asks here first, then acts on the object the answer holds (a
// descriptor of its folder, reached without passing a link), so nothing resolves the path again
// between the answer and the act. Typed spellings prove nothing: the answer is about the place
// every link and junction in every component leads to, in its canonical Windows spelling and by
// its identity (device + inode).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "platform/fs.h"
#include "platform/place_policy.h"

namespace veltrane::platform::place {

// The object the judge looked at: the folder holding it, open, and its name there.
class Held;

// The protected places as this machine names them, with their identities (which places and for
// which purposes: platform/place_policy.h). An act over many paths reads them once and passes the
// reading to each Ask. A reading is keyed by what named the places (the environment, the drives,
// the program's path, the profiles' folders and each place's identity): an Ask given a reading the
// machine no longer matches reads them again, so a reading never changes an answer.
class Zones {
 public:
  Zones() = default;  // none: each Ask reads them
  static Zones Read();
  // The canonical protected places whose inside p refuses.
  std::vector<std::string> Inside(Purpose p) const;

  struct Data;
  const Data* data() const { return d_.get(); }

 private:
  std::shared_ptr<const Data> d_;
  friend struct ZoneReader;
};

struct Answer {
  bool allowed = false;
  std::string reason;     // a finished Chinese sentence when refused
  std::string rule;       // the refusal of a protected place without that place's name in front,
                          // for a list that names the path already (empty for other refusals)
  std::string asked;      // as given
  std::string real;       // canonical Windows path (empty when it could not be resolved)
  bool exists = false;    // something lies at real (info is its lstat)
  fs::Info info;
  // Protected places strictly below real that the act must leave where they are (the data folder
  // and the program's folder below a folder being cleaned).
  std::vector<std::string> keep;
  std::shared_ptr<Held> held;  // set when allowed
  Zones zones;                 // the reading it was judged against
};

struct AskOptions {
  // Caches inside a never-inside place that the caller's own list names (the cleaner's catalogue):
  // allowed there, but only when written as they really lie (no link on the way). To a root emptied
  // whole (kCleanRoot) they, and the temp folders open inside Windows, are open only when the path
  // asked is written inside the protected place too.
  std::vector<std::string> allowInside;
  // The cleaner's own catalogue roots: allowed inside the user's data folders (a browser's cache in
  // its profile), never inside a system or program folder, and only when written as they really lie.
  std::vector<std::string> catalogue;
  // Judge the entry the path names itself: a link at its end is the object (moved as a link), not
  // the place it leads to. Every folder on the way is still resolved.
  bool entry = false;
  // The reading of the protected places to judge against (read now when none or no longer current).
  const Zones* zones = nullptr;
};

// Resolves path and judges it for purpose. A path that cannot be resolved is refused.
Answer Ask(std::string_view path, Purpose purpose, const AskOptions& opt = {});

// Judges the entries a walk finds below the folder top (an allowed answer) without resolving their
// paths again: the walk entered no link and no mount point, so an entry lies at real (top's real
// place and the names below it) and is judged there, by name and by identity, against the reading
// top was judged against while it is current. What top was judged against is not asked again, so an
// entry at any depth costs the same.
class Below {
 public:
  Below(const Answer& top, Purpose purpose);
  ~Below();
  Below(const Below&) = delete;
  Below& operator=(const Below&) = delete;
  // Empty when allowed, else the refusal without the path in front (as Answer::rule).
  std::string Judge(std::string_view real, const fs::Info& info) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Ask for the temp clean: allowed only when path resolves to (or into) the user's
// %LOCALAPPDATA%\Temp, %SystemRoot%\Temp or the host's per-user temp (host profile), or to a folder
// named Temp or Tmp, and the judge allows it as a folder the cleaner empties whole.
Answer AskTemp(std::string_view path, const Zones* zones = nullptr);

// Ask for a desktop folder the organiser works in: allowed only when path resolves into the user's
// own profile (the user's desktop) or to %PUBLIC%\Desktop (the common one), and the judge allows
// organising there. A Desktop value pointing anywhere else is refused.
Answer AskDesktop(std::string_view path);

// Holds the place a new entry of the program's own goes (a recycle-bin pair, a quarantine store
// file), reached without passing a link. No protection rule applies: only for places the program
// itself owns. The entry itself is held: a link at the end is not followed.
Answer HoldNew(std::string_view path);

// Removes what the answer holds (its contents only with keepRoot), descriptor-relative; refuses an
// answer that was not allowed and an object that is no longer the one judged.
Status RemoveAll(const Answer& a, const fs::RemoveOptions& opt = {});
// Unlinks the file or link the answer holds, when it is still the one judged.
Status Unlink(const Answer& a);
// Removes the empty folder the answer holds, when it is still the one judged (a folder that is no
// longer empty stays, kNotEmpty).
Status RemoveEmpty(const Answer& a);
// Moves a file into the place the answer holds (a restore destination that must not exist yet),
// never replacing, renamed at the held folder's descriptor; from is resolved as fs resolves it.
Status MoveInto(std::string_view from, const Answer& a);

// Opens the regular file the answer holds for reading, when it is still the object judged (never a
// link, FIFO or device).
Result<fs::File> OpenRead(const Answer& a);

// Moves the object from holds to the place to holds (which must not exist), never replacing, each
// checked to still be what was judged. Across host file systems a regular file is copied into a
// hidden name beside the destination (mode, owner and times kept, flushed), renamed into place and
// the source unlinked; anything else fails with kCrossDevice, as does every move across when
// copyAcross is off. What another process holds is not moved, as on Windows, unless evenIfHeld.
// Held that way is also a regular file another process (or this one, through a descriptor not the
// move's own) can write: open for writing or mapped shared and writable; a reader is no holder.
// It is looked for before the rename or copy and again just before a copied source is unlinked.
// A copied source whose identity, size, modification or change time is no longer what was copied
// stays, and its copy is removed again. Both fail with kInUse and a text starting with kWritten.
struct MoveOptions {
  bool copyAcross = true;  // off: a rename, never a copy (the recycle bin)
  // A move that puts back what one of ours set aside: its holder opened it in the moment between
  // our check and our rename, which Windows would have refused.
  bool evenIfHeld = false;
  // With copyAcross, a regular file with more than one name is copied on the same drive too and
  // only this name unlinked: the destination never shares the inode of a name left behind (a
  // quarantine store's mode would change the file those names show).
  bool ownInode = false;
};
Status Move(const Answer& from, const Answer& to, const MoveOptions& opt = {});

// How a move refused for a writer of its source begins (Errc::kInUse).
inline constexpr std::string_view kWritten = "文件正被其他程序写入";
// e is such a refusal.
bool WrittenByOther(const Error& e);

// One act per object at a time: while a claim lives, another claim on the same object (device +
// inode) fails with a finished sentence. Take it before the first byte of the act, keep it to the end.
class Claim {
 public:
  Claim() = default;
  Claim(Claim&& o) noexcept;
  Claim& operator=(Claim&& o) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

 private:
  friend Result<Claim> ClaimObject(const Answer& a);
  void release();
  uint64_t volume_ = 0, fileIndex_ = 0;
  bool held_ = false;
};
// Claims what an answer that found an object holds.
Result<Claim> ClaimObject(const Answer& a);

// Tests: called in every Ask after the path's links are read and before its folders are opened, to
// model a swap in that moment. Installed for the life of the object.
using ResolveHook = std::function<void()>;
class ScopedResolveHook : public Seam<ResolveHook>::Scoped {
 public:
  explicit ScopedResolveHook(ResolveHook hook);
};

// Tests: called in a Move that copies, once the copy is at its place and before the source is
// compared with what was copied and unlinked, to model a writer in that moment.
using CopiedHook = std::function<void()>;
class ScopedCopiedHook : public Seam<CopiedHook>::Scoped {
 public:
  explicit ScopedCopiedHook(CopiedHook hook);
};

}  // namespace veltrane::platform::place
