// Which places a PC-care program protects, for which acts, and the sentence each refusal says: one
// table, plain C++, read by each system's resolver (which finds where a path really lies and what
// the places are called on that machine). Nothing here touches the file system.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform::place {

// What the act is for decides which protected places it may enter. kClean removes what a clean
// found (the protected folders below it stay); kCleanRoot is a folder the cleaner empties whole (a
// catalogue item's root, the temp folder), so nothing protected may lie below it. kMoveAway is the
// app mover's; kQuarantine moves a detected file into the quarantine; kOrganise moves a desktop file
// into the archive (and judges the archive as its destination).
enum class Purpose { kClean, kCleanRoot, kShred, kDedup, kLeftover, kRestoreInto, kMoveAway, kQuarantine, kOrganise };
inline constexpr Purpose kPurposes[] = {Purpose::kClean,       Purpose::kCleanRoot, Purpose::kShred,
                                        Purpose::kDedup,       Purpose::kLeftover,  Purpose::kRestoreInto,
                                        Purpose::kMoveAway,    Purpose::kQuarantine, Purpose::kOrganise};

enum class Kind {
  kRoot, kUsers, kOwnProfile, kOtherProfile, kPublic, kWindows, kProgramFiles, kProgramData, kData, kProgram,
  kSystemArea,  // the bin, volume information, boot and recovery folders of a drive
  kSystemData,  // ProgramData\Microsoft: the system's shared data, where common start-up items live
  kAppData,     // %APPDATA% and %LOCALAPPDATA% themselves
  kUserData,    // the user's documents, desktop and the like, browser profiles, chat archives
};

// What a kind of place refuses to an act.
struct Rule {
  bool at = false;      // the place itself, and every folder holding it
  bool inside = false;  // anything inside it
  bool keep = false;    // below a folder the act takes, it stays where it is instead of refusing
  bool child = false;   // a folder straight inside it
};
Rule RuleFor(Kind k, Purpose p);

std::string_view KindName(Kind k);
std::string_view Verb(Purpose p);

// The refusals, without the path they refuse in front. at: the place is a protected one; above: a
// protected place lies below it; inside: it lies inside one (or straight inside, for Rule::child).
std::string RefusedAt(Kind k, Purpose p);
std::string RefusedAbove(std::string_view place, Kind k, Purpose p);
std::string RefusedInside(std::string_view place, Kind k, Purpose p);
// A path one letter below a volume's root, or the root ("C:\", "C:\a"): never a folder a clean or an
// uninstaller left, whatever the places around it are. canon is canonical.
bool Shallow(std::string_view canon);
bool ShallowRefused(Purpose p);
std::string RefusedShallow(Purpose p);
// Whether the folders OpenInside (and an Ask's allowInside) leave open inside a protected place
// are open to p only for a path written inside that place: a root emptied whole that arrives there
// through a link is another folder pointed at it, refused as lying inside the place.
bool OpenOnlyAsWritten(Purpose p);
// The purpose's own sentence, which replaces every refusal of the judge whole (the path not in
// front), or none: the cleaner's removal roots say one thing whatever refused them.
std::optional<std::string_view> Said(Purpose p);

// What a machine names its places by. Each system's resolver fills it; the callbacks are its own.
struct Machine {
  std::function<std::string(std::string_view)> env;                      // trimmed, "" when unset
  std::function<std::optional<std::string>(std::string_view)> canon;     // canonical Windows path
  std::function<std::vector<std::string>(std::string_view)> folders;     // names of the folders in one
  std::vector<std::string> roots;  // the volumes ("C:"), as the machine lists them
  std::string exePath;
  // Where the profiles of a host user lie when the profile is the host's (else beside the own one).
  std::optional<std::string> hostProfiles;
};

struct Place {
  std::string path;  // canonical
  Kind kind;
};
// The protected places of m, in the order they are judged (the first a path meets names the refusal).
std::vector<Place> Places(const Machine& m);

// The folders inside a never-inside place that stay open for p, as written (a resolver keeps only
// those that name where they really lie).
std::vector<std::string> OpenInside(Purpose p, const std::function<std::string(std::string_view)>& env);

// Every variable Places and OpenInside read: what a reading of the places is keyed by.
std::span<const std::string_view> PlaceVariables();

}  // namespace veltrane::platform::place
