// The drivers of the machine's present devices in 20 device classes, with unsigned and old ones
// flagged, and a self-contained HTML copy of the list on the desktop. It reads only: it neither
// downloads nor installs drivers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::driver {

struct Device {
  std::string name;
  std::string class_;  // JSON "class": the PnP class as Windows gives it
  std::string status;
  std::string version;
  std::string date;  // "2006-01-02"; "" when unknown or before 1990
  std::string provider;
  bool signed_ = false;  // JSON "signed"
  std::string inf;
  bool old = false;  // another provider's driver dated before the same day three years ago
};
VELTRANE_JSON_DECLARE(Device);

struct Report {
  int count = 0;
  std::vector<Device> items;
  int unsigned_ = 0;  // JSON "unsigned"
  int old = 0;
  std::string checked;  // local "2006-01-02 15:04:05"
  std::string note;
};
VELTRANE_JSON_DECLARE(Report);

struct ExportFile {
  std::string path;
  int count = 0;
  double kb = 0;
  bool ok = false;
  std::string note;
};
VELTRANE_JSON_DECLARE(ExportFile);

// The display name of an upper-case class key; "" for a class not listed.
std::string_view className(std::string_view upperClass);

Result<Report> List();
// Never fails: failures are ok false with a note.
ExportFile ExportReport();

// For the tests and the fuzz target: the listing script's output as a report checked at now.
// runErr: the run's own error, given when the output holds no JSON.
Result<Report> parseList(std::string_view out, const std::optional<Error>& runErr, Time now);
// The page of a report, every value escaped.
std::string reportHtml(const Report& r, std::string_view computerName);

}  // namespace veltrane::driver
