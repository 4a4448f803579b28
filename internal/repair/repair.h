// System repairs through hidden PowerShell processes: quick ones that return their output at once,
// and deep ones that run as background tasks whose output lines the page polls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::repair {

struct TaskStatus {
  std::string id;  // action-unixsec
  std::string name;
  bool running = false;
  bool done = false;
  bool success = false;
  std::vector<std::string> output;
  Time started;
  Time finished;  // zero while running
};
VELTRANE_JSON_DECLARE(TaskStatus);

// Runs one quick repair ("flushdns", "temp", "iconcache", "thumbcache") and waits for it. output
// gets the script's combined output; an unknown action fails with an empty output.
Status QuickAction(std::string_view action, std::string& output);

// Registers and starts a deep repair; a copy of the new record.
Result<TaskStatus> StartDeep(std::string_view action);
std::optional<TaskStatus> GetTask(std::string_view id);
std::vector<TaskStatus> ListTasks();

// Whether the current user is in the Administrators role; any failure answers false.
bool IsAdmin();

// Internal, exposed for tests.
// One script through PowerShell, both pipes into one buffer.
Status psRun(std::string_view script, std::string& output);
// The quick "temp" folder: %TEMP% when it is safe to empty.
Result<std::string> tempTarget();

// Splits one pipe's bytes into lines. Lines past maxLine bytes are dropped whole, and reading goes on
// past them so the child never blocks on a full pipe.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = size_t(1) << 20) : max_(maxLine) {}
  // Appends each complete line, trimmed, empty ones skipped, to out.
  void Feed(std::string_view chunk, std::vector<std::string>& out);
  // The last line when the pipe ends without a line feed.
  void Finish(std::vector<std::string>& out);

 private:
  void flush(std::vector<std::string>& out);
  size_t max_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace veltrane::repair
