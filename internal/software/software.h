// Installed programs, read from the uninstall keys of the registry in three scopes (64-bit and
// 32-bit machine views, then the user), with guesses at each program's folder, main executable
// and icon source. Nothing is written: the registry and the file system are only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::software {

struct App {
  std::string id;  // scope|subkey
  std::string name;
  std::string version;
  std::string publisher;
  std::string location;
  double sizeMB = 0;
  std::string installDate;
  std::string scope;
  std::string uninstallString;
  std::string iconPath;  // not serialised
  int iconIndex = 0;     // not serialised, never negative
};
VELTRANE_JSON_DECLARE(App);

// The detail route's reply: every field of App, then the guesses.
struct Detail {
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;
  std::string location;
  double sizeMB = 0;
  std::string installDate;
  std::string scope;
  std::string uninstallString;
  std::string mainExe;
  std::string installDir;
  bool dirExists = false;
};
VELTRANE_JSON_DECLARE(Detail);
Detail DetailOf(const App& a);

// A fresh read; unreadable keys are skipped. Size descending, then lower-case name.
std::vector<App> List();
// The shared list, at most 60 s old.
std::vector<App> ListCached();
std::optional<App> Find(std::string_view id);
std::optional<App> FindCached(std::string_view id);
// The installed program for a display name, over the cached list.
std::optional<App> MatchName(std::string_view displayName);
// The entry an update belongs to when the package manager cut its name with "…": the one whose
// uninstall key is the package id, else the one whose name starts with what is left of the name.
// Empty for a whole name, and when none or more than one entry fits.
std::string RowOfCutName(std::string_view name, std::string_view pkgId, const std::vector<App>& apps);

// Part of the system rather than a program of the user's: runtimes, drivers, system features, as
// the software page marks them (系统组件).
bool IsSystemComponent(const App& a);
// The install folders of the entries the list leaves out as parts of the system (SystemComponent),
// as they are written.
std::vector<std::string> SystemComponentDirs();

std::optional<std::string> MainExe(const App& a);
std::optional<std::string> InstallDir(const App& a);
// Icon source file and index.
std::optional<std::pair<std::string, int>> IconFile(const App& a);
// Shows the install folder; returns it.
Result<std::string> OpenFolder(const App& a);
// Starts the main executable in its folder; returns its path.
Result<std::string> OpenApp(const App& a);
// Starts the program's own uninstaller and returns the message for the user.
Result<std::string> Uninstall(std::string_view id);

// Internal, exposed for tests.
std::pair<std::string, int> iconRef(std::string_view displayIcon, std::string_view location);
std::string normName(std::string_view s);
// The main executable found from the entry's own DisplayIcon and install location, without the
// guess over the install roots.
std::optional<std::string> mainExeOfEntry(const App& a);
std::vector<std::string> exeCandidates(std::string_view dir, std::string_view want, std::string_view dirName);
std::string normalizeDate(std::string_view s);
// The uninstall text as the argv CreateProcess would start: quoted or resolved program, then the
// arguments split the Windows way, environment references expanded.
std::vector<std::string> uninstallArgv(std::string_view command);

namespace detail {
// Tests: the next ListCached reads afresh.
void ForgetCachedListForTest();
}  // namespace detail

}  // namespace veltrane::software
