// Stored files that hold the user's data (the quarantine index and its intents, the allow list,
// start-up backups, the own signatures, the activity log, the scan history, the organiser's
// journal, the mover's job): missing is empty, damaged is never empty. A file that does not decode
// is kept aside as "<name>.damaged-<time>", logged and reported, so no later save can overwrite
// what it still holds; what can still be read of it is served, and the page names the kept copy
// for as long as it lies there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::paths {

// Reads path whole and hands its text to decode, read as what an editor saved (text::FileText: a
// BOM or UTF-16 is not damage). Missing: false, decode not called. A decode failure moves the
// file aside and fails with Errc::kCorrupt ("<name> 已损坏，已另存为 …"); when it cannot be moved
// aside it stays where it is and the failure says so. tag starts the log line ("av 列表文件").
// maxBytes caps the read (a longer file does not decode and counts as damaged).
Result<bool> ReadStored(const std::string& path, std::string_view tag,
                        const std::function<Status(std::string_view text)>& decode, size_t maxBytes = SIZE_MAX);

// Whether a list whose read failed with err may be saved afresh: only when the damage was moved
// aside, so the save overwrites nothing.
bool SaveAllowedAfter(const Error& err, const std::string& path);

// The elements of a JSON array text that are whole JSON objects, in order, and how many other
// stretches there were (cut, garbled, not objects). A text that opens no array is one broken part.
struct ArrayParts {
  std::vector<std::string> objects;
  std::vector<std::string> broken;  // the other stretches, as they are
};
ArrayParts SplitArray(std::string_view text);

// The texts of the kept copies of path (as text::FileText reads them), oldest first.
std::vector<std::string> KeptCopyTexts(const std::string& path);

// The string value of key in each stretch of a record, as far as it can be read: a stretch that
// does not parse is searched for `"key": "…"`. One that shows none gives "（名字也读不出）".
std::vector<std::string> FieldOfEach(const std::vector<std::string>& stretches, std::string_view key);

// "读不出、只在副本里的 N 条：a、b。", or "" for none.
std::string LostRecordsText(const std::vector<std::string>& names);

// A line-based stored file (JSON Lines, tab-separated): each non-blank line, without its CR, goes
// to take. A line take refuses makes the file damaged: it is kept aside and the lines taken are
// written afresh in its place (mode), so nothing good is lost and the bad lines stay in the copy.
// The status fails only when nothing may be written over the file (it could not be read, or the
// damage could not be moved aside).
struct StoredLines {
  bool found = false;
  std::vector<std::string> lines;  // the lines taken, in file order
  int bad = 0;
  Status state = Ok();
};
StoredLines ReadStoredLines(const std::string& path, std::string_view tag,
                            const std::function<bool(std::string_view line)>& take, int mode = 0644);

// The sentence the page shows above a list while kept copies of damaged files lie in dir: which
// file, where the copy lies, what to do. which picks the stored files by name (the part before
// ".damaged-"). None when no copy lies there.
std::optional<std::string> DamagedNotice(const std::string& dir, const std::function<bool(std::string_view name)>& which);
// The same for one stored file.
std::optional<std::string> DamagedNotice(const std::string& path);

}  // namespace veltrane::paths
