// The desktop organiser: lists the loose files at the top level of the user's and the public
// desktop, sorts them into categories by extension and moves the chosen ones into one folder per
// category under "整理归档" on the user's desktop. Nothing is overwritten (a clashing name gets a
// number) and every batch of moves goes into an undo journal, so the newest batch can be put back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "base/json.h"

namespace veltrane::deskorg {

inline constexpr int kMaxFiles = 5000;        // items per plan and files per apply
inline constexpr size_t kMaxBatches = 50;     // batches the journal keeps
inline constexpr std::string_view kArchiveName = "整理归档";

struct Item {
  std::string name;
  std::string path;
  std::string ext;       // lower case, no dot; empty when the name has none
  std::string category;
  double sizeMB = 0;     // rounded half up to one decimal
  std::string modified;  // "2006-01-02 15:04", local time
  std::string from;      // "公共桌面" or "用户桌面"
};
VELTRANE_JSON_DECLARE(Item);

struct MoveItem {
  std::string from;
  std::string to;
};
VELTRANE_JSON_DECLARE(MoveItem);

struct Batch {
  std::string id;    // "20060102150405", local time of the run
  std::string time;  // "2006-01-02 15:04:05"
  int64_t count = 0;
  double bytesMB = 0;
  std::vector<MoveItem> moves;
  bool undone = false;
  std::vector<std::string> made;  // archive folders the batch created, in order; left out when none
};
VELTRANE_JSON_DECLARE(Batch);

struct Plan {
  std::vector<std::string> sources;
  std::string root;  // empty when there is no desktop folder
  std::vector<Item> items;
  int64_t count = 0;
  int64_t folders = 0;
  double bytesMB = 0;
  std::optional<Batch> lastBatch;  // left out when there is none
  std::vector<std::string> refused;  // desktop folders named by a setting and not organised, with why
};
VELTRANE_JSON_DECLARE(Plan);

struct Result {
  int64_t moved = 0;
  int64_t failed = 0;
  double bytesMB = 0;
  std::vector<std::string> errors;  // left out when empty
};
VELTRANE_JSON_DECLARE(Result);

Plan Scan();
// Whole-call failures are kInvalid; per-file failures are listed in errors.
veltrane::Result<Result> Apply(const std::vector<std::string>& paths);
veltrane::Result<Result> Undo();

// The desktop folders: the user's and the common desktop from Shell Folders (values as stored),
// then %USERPROFILE%\Desktop and %PUBLIC%\Desktop; cleaned, without repeats, existing folders only.
// refused, when given, gets one sentence per existing folder the judge would not let be organised.
std::vector<std::string> DesktopDirs(std::vector<std::string>* refused = nullptr);

// Tests: called with each destination just before a move into it is tried, for the life of the
// object.
using BeforeMoveFn = std::function<void(const std::string& dst)>;
class ScopedBeforeMoveHook : public Seam<BeforeMoveFn>::Scoped {
 public:
  explicit ScopedBeforeMoveHook(BeforeMoveFn hook);
};

namespace detail {

// The category of a file name by its last extension ("其他" when unknown or none).
std::string Category(std::string_view name);
bool SkipName(std::string_view name);
// The eight category folder names.
const std::vector<std::string>& Categories();
// The error text shortened for a list row: after the first ": " of a long text, or its first 80
// bytes (never splitting a character).
std::string ShortErr(std::string_view text);
// The journal's bytes as batches; anything but an array of batches fails.
veltrane::Result<std::vector<Batch>> ParseJournal(std::string_view bytes);
// Whether dir is root or one of its category folders, as written (absolute and clean).
bool ArchiveFolder(std::string_view dir, std::string_view root);
// Whether a journal move may be undone: to lies in a category folder of root, the folder of from is
// one of dirs, both absolute and already clean.
bool Trusted(const MoveItem& mv, std::string_view root, const std::vector<std::string>& dirs);
// Tests: forgets what this run knows only in memory, as a restart does.
void RestartForTest();

}  // namespace detail

}  // namespace veltrane::deskorg
