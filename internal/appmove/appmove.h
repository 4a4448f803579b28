// The program mover: an installed program's folder is copied to another drive (target root \ vendor
// \ folder name), the source is moved aside and checked against the copy (nothing written since),
// a directory junction takes its place pointing to the copy, and the moved-aside source is deleted
// once the old path opens the copy. A folder any process holds (a file open, its current folder,
// its program) is not moved. The last successful move can be undone, also after a restart; the undo
// copies back, checks, then switches, and a restart finishes or rolls back an interrupted one. One
// job or undo at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/seam.h"
#include "base/time.h"
#include "platform/proc.h"

namespace veltrane::appmove {

inline constexpr int minDepth = 3;

struct Disk {
  std::string drive;
  double freeMB = 0;
  double totalMB = 0;
};
VELTRANE_JSON_DECLARE(Disk);

struct Candidate {
  std::string name;
  std::string path;
  std::string drive;
  double sizeMB = 0;
  bool running = false;
  bool canMove = false;
  std::string why;
  std::string mainExe;
  std::string version;
  std::string publisher;
  std::string vendor;
};
VELTRANE_JSON_DECLARE(Candidate);

struct CheckResult {
  std::string path;
  std::string name;
  std::string target;
  double sizeMB = 0;
  int64_t files = 0;
  double freeMB = 0;
  bool canMove = false;
  std::optional<std::vector<std::string>> blockers;
  std::optional<std::vector<std::string>> warnings;
};
VELTRANE_JSON_DECLARE(CheckResult);

struct Job {
  std::string id;
  std::string name;
  std::string src;
  std::string dst;
  std::string phase;
  double totalMB = 0;
  double copiedMB = 0;
  double percent = 0;
  bool done = false;
  bool failed = false;
  std::string error;
  std::string startAt;
  double elapsedS = 0;
  Time started;  // not serialised
};
VELTRANE_JSON_DECLARE(Job);

// Installed programs' folders with whether each may be moved: movable ones first, then by size.
// Answers without walking any folder; it hands the folders to the background measuring (Sizes).
std::vector<Candidate> List();

// A listed folder's measured size.
struct FolderSize {
  std::string path;
  double sizeMB = 0;
  int64_t files = 0;
};
VELTRANE_JSON_DECLARE(FolderSize);
struct SizeReport {
  std::vector<FolderSize> sizes;  // the folders of the last List measured so far
  int pending = 0;                // those still to be measured
};
VELTRANE_JSON_DECLARE(SizeReport);
// The sizes of the last List's folders, measured by a small pool of background walks; a folder is
// walked again only when its identity or its own change time differs from the one measured.
SizeReport Sizes();
// Drives C: to Z: that report a size.
std::vector<Disk> Drives();
// The pre-flight of one folder against a target root such as D:\AppMove. Creates the vendor folder
// under the target root.
CheckResult Check(std::string_view path, std::string_view targetRoot);
// Starts the move job; fails with the pre-flight's blockers or while a job runs.
Result<Job> Run(std::string_view path, std::string_view targetRoot);
// A copy of the current or last job (with the bytes copied so far while copying; the finished
// record carries the totals); none before any.
std::optional<Job> Progress();
// Moves the last successful job back; the message for the user. Refused while anything holds the
// moved folder.
Result<std::string> Undo();
// At start-up: the job record kept in the data folder (appmove\job.json, written before each
// phase) becomes the current record again, so the list and the undo survive a restart. A job a
// crash cut short is finished (in cleanup) or rolled back: the source back at its path, the
// partial copy removed.
void Recover();

// Internal, exposed for tests.
std::string VendorDir(std::string_view publisher, std::string_view name);
std::string protectedDir(std::string_view path);
// protectedDir's rules over given folders: each cleaned, lower-cased, without a trailing "\".
struct ProtectedEnv {
  std::string windir;
  std::vector<std::pair<std::string, std::string>> roots;  // variable name, folder
  std::string exeDir;
  std::string programData;
};
std::string protectedBy(std::string_view path, const ProtectedEnv& env);
// The file a service's ImagePath names, as a cleaned Windows path, or "" when it names none: quotes
// and arguments dropped, %variables% expanded through env, the kernel's prefixes ("\??\" and
// "\SystemRoot\") resolved, a relative name taken below systemRoot.
std::string serviceImage(std::string_view imagePath, std::string_view systemRoot,
                         const std::function<std::string(std::string_view)>& env);
double freeMB(std::string_view dir);
std::vector<std::string> runningIn(std::string_view dir);
// The same over a process snapshot taken once for many folders.
std::vector<std::string> runningIn(std::string_view dir, const std::vector<platform::proc::Process>& procs);
std::pair<double, int64_t> measure(std::string_view dir);
std::string uniqueDst(std::string_view root, std::string_view name);

namespace detail {
// Tests: stands in for making the junction for the life of the object.
using LinkFn = std::function<Status(const std::string& src, const std::string& dst)>;
class ScopedLink : public Seam<LinkFn>::Scoped {
 public:
  explicit ScopedLink(LinkFn fn);
};
// Tests: called with the name of each step of the move and the undo just before it is taken
// ("copy" (its first bytes copied), "rename", "compare", "link", "cleanup"; the undo's "undo-copy"
// (its first bytes copied), "undo-swap", "undo-compare", "undo-cleanup"), and of the list's costly
// reads ("processes" for each process snapshot, "measure" before each folder walk of the sizes).
using StepFn = std::function<void(std::string_view step)>;
class ScopedStep : public Seam<StepFn>::Scoped {
 public:
  explicit ScopedStep(StepFn fn);
};
// Tests: forgets the job record and the measured sizes.
void ResetForTest();
}  // namespace detail

}  // namespace veltrane::appmove
