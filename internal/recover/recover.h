// Bringing deleted files and folders back from the current user's recycle bin without the shell:
// the bin's index files on the fixed drives are read directly, and a chosen entry's content is
// moved back to its original path, never over anything that is there.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace veltrane::recover {

struct Item {
  std::string id;        // X:\$Recycle.Bin\<SID>\$I…
  std::string name;      // empty when the index cannot be decoded, as are origPath, dir, deletedAt
  std::string origPath;
  std::string dir;
  double sizeMB = 0;     // the content's size, or the index's original size when the content is missing
  bool isDir = false;
  std::string deletedAt;  // "2006-01-02 15:04", local time
  std::string drive;      // "C:"
  bool broken = false;    // content missing, or an index that cannot be read or is of another version
};
VELTRANE_JSON_DECLARE(Item);

struct FailItem {
  std::string path;
  std::string err;
};
VELTRANE_JSON_DECLARE(FailItem);

struct RestoreResult {
  std::vector<std::string> restored;
  std::vector<FailItem> failed;
};
VELTRANE_JSON_DECLARE(RestoreResult);

// Every entry of the current user's bins on the fixed drives, newest deletion first; empty without
// a user SID. Never fails: what cannot be read is passed over or marked broken.
std::vector<Item> List();

// Moves the content of each listed index back to its original path. Each problem is one failure
// and the rest go on.
RestoreResult Restore(const std::vector<std::string>& indexPaths);

}  // namespace veltrane::recover
