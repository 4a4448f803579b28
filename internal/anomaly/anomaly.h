// The read-only check-up: one hidden PowerShell run gathers the start-up commands, the services
// outside the Windows folders, the tasks outside Microsoft's folder, the hosts entries, the outside
// connections, recent downloaded executables and the system facts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::anomaly {

struct Startup {
  std::string name;
  std::string command;
  std::string location;
  std::string user;
  bool exists = false;  // false only when a target path was found and is not there
};
VELTRANE_JSON_DECLARE(Startup);

struct Service {
  std::string name;
  std::string displayName;
  std::string state;
  std::string startMode;
  std::string pathName;
};
VELTRANE_JSON_DECLARE(Service);

struct Task {
  std::string taskName;
  std::string taskPath;
  std::string state;
};
VELTRANE_JSON_DECLARE(Task);

struct Conn {
  std::string remoteAddr;
  int64_t remotePort = 0;
  int64_t pid = 0;
  std::string process;
};
VELTRANE_JSON_DECLARE(Conn);

struct File {
  std::string path;
  double sizeMB = 0;
  std::string modTime;
};
VELTRANE_JSON_DECLARE(File);

struct SysInfo {
  std::string caption;
  std::string version;
  std::string build;
  std::string installDate;
  std::string lastBoot;
  double uptimeHours = 0;
};
VELTRANE_JSON_DECLARE(SysInfo);

// A list the collection did not produce is null.
struct Report {
  std::optional<std::vector<Startup>> startup;
  std::optional<std::vector<Service>> services;
  std::optional<std::vector<Task>> tasks;
  std::optional<std::vector<std::string>> hosts;
  std::optional<std::vector<Conn>> conns;
  std::optional<std::vector<File>> recentExe;
  SysInfo system;
  std::string scanTime;
};
VELTRANE_JSON_DECLARE(Report);

Result<Report> Scan();

// The script's combined output and the run's error. With no output at all the result is the
// error alone ("PowerShell 无输出" when the run reported none).
struct psRun {
  std::string out;
  std::optional<Error> err;
};
psRun runPS(std::string_view script);

// The report between the first "{" and the last "}" of the output; scanTime is left to Scan.
Result<Report> parse(std::string_view out, const std::optional<Error>& runErr);

}  // namespace veltrane::anomaly
