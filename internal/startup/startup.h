// What starts with Windows: the three Run keys, the two Startup folders and the log-on or boot
// tasks, plus the items the user switched off here. Switching off keeps what it removed (the Run
// value's command and type, the moved shortcut, the disabled task) in "startup-backup.json", so
// switching on restores exactly that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::startup {

struct Item {
  std::string id;       // scope|key
  std::string name;
  std::string command;  // as stored: environment references not expanded
  std::string scope;
  std::string source;   // the scope's label
  bool exists = false;  // the target program is there
  bool enabled = false;
};
VELTRANE_JSON_DECLARE(Item);

// One switched-off item.
struct Backup {
  std::string scope;
  std::string name;
  std::string command;    // the deleted Run value
  std::string filePath;   // where the shortcut went
  std::string disabledAt; // local "2006-01-02 15:04:05"
  // "REG_EXPAND_SZ" for an expandable value; empty (left out) for a plain string.
  std::string valueType;
};
VELTRANE_JSON_DECLARE(Backup);

// One row of the task query.
struct taskRaw {
  std::string name;
  std::string path;
  std::string cmd;
};
VELTRANE_JSON_DECLARE(taskRaw);

// Never fails: a source that cannot be read adds nothing. Enabled items first, then by name.
std::vector<Item> List();

// At start-up: drops the records of switches a crash cut short (the record is written before the
// change and dropped after its undoing), so an item in its place again is not listed twice.
// Returns how many went.
int Recover();

// The text to show above the list while a kept copy of a damaged backups file lies beside it:
// where it lies and the items only it still names (the records still readable were saved afresh
// and are listed). None when no copy lies there.
std::optional<std::string> BackupDamage();

// name is the item's key, the part of its id after the first "|".
Status Disable(std::string_view scope, std::string_view name);
Status Enable(std::string_view scope, std::string_view name);

// Internal, exposed for tests.
// The target program of a command and whether it is an existing file.
std::pair<std::string, bool> resolveExe(std::string_view command);
// Steps that need no machine: the target text of a command before expansion.
std::string exeTarget(std::string_view command);
// $NAME and ${NAME} replaced as a POSIX shell reads them (unset names give what value returns).
std::string expandDollar(std::string_view s, const std::function<std::string(std::string_view)>& value);
// "\Vendor\Updater" → ("\Vendor\", "Updater").
std::pair<std::string, std::string> splitTask(std::string_view fullName);
// A PowerShell single-quoted literal, every quote character doubled.
std::string psLit(std::string_view s);
// The task query's output: an array, one object, or nothing usable.
std::vector<taskRaw> parseTasks(std::string_view out);
// "schtasks /Query /XML" of every task: one row per task, the same folders and switched-off tasks
// left out as in the PowerShell query.
std::vector<taskRaw> parseTaskStore(std::string_view out);
std::string scopeSource(std::string_view scope);
std::string backupPath();
std::string stashDir();
std::string userStartupDir();
std::string commonStartupDir();

}  // namespace veltrane::startup
