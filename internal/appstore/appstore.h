// The store: a fixed catalogue of programs with their installed state, download-and-install tasks
// for the rows that have a direct installer, and the site icons of the rows and of winget packages
// (kept in iconcache's folder under a row id or "pkg-…").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/winicon/winicon.h"

namespace veltrane::appstore {

// ---- catalogue ----

struct App {
  std::string id;
  std::string name;
  std::string category;
  std::string desc;
  std::vector<std::string> tags;
  std::string sizeHint;
  std::string official;
  std::string download;  // empty: no direct installer
  std::string fileName;  // the stored installer's name, never taken from the address
  std::vector<std::string> SilentArgs;  // not serialised
  std::vector<std::string> match;       // not serialised
  std::string signer;                   // not serialised: the O= the installer's signature must carry
};
VELTRANE_JSON_DECLARE(App);

// A row as the list gives it: the row, then its installed state and its unfinished task.
struct Entry {
  App app;
  bool installed = false;
  std::string installedName;
  std::string installedVer;
  std::string task;
};
json::Value EntryValue(const Entry& e);

struct Task {
  std::string id;
  std::string appId;
  std::string name;
  std::string stage;  // download, install, done, error
  std::string message;
  double pct = 0;
  double gotMB = 0;
  double totalMB = 0;
  std::string file;
  bool silent = false;
  int exitCode = 0;
  bool done = false;
  std::string error;
};
VELTRANE_JSON_DECLARE(Task);

// The rows in table order, with their build-set addresses.
const std::vector<App>& Catalog();
std::optional<App> Find(std::string_view id);

// Sorted: not installed first, then by category and name bytes.
std::vector<Entry> List();
Result<std::string> StartInstall(std::string_view id);
std::optional<Task> Progress(std::string_view id);
Result<std::string> OpenOfficial(std::string_view id);

// Test builds: every address of the catalogue moves to origin ("https://127.0.0.1:port"): the
// official page to /<id>/ and the installer to /<id>/<fileName>.
void SetOrigin(std::string_view origin);

// ---- site icons ----

Result<winicon::Icon> Icon(std::string_view id);
Result<winicon::Icon> IconFromPage(const std::string& key, const std::string& page);
Result<winicon::Icon> IconDirect(const std::string& key, const std::string& image);
// A winget package's icon: its page's best icon (a page that gave none is marked and not asked
// again), else its repository owner's avatar, else its direct image.
Result<winicon::Icon> PackageIcon(const std::string& pkg, const std::string& page, const std::string& avatar,
                                  const std::string& direct);
void MarkPageBad(const std::string& key);
bool PageIsBad(const std::string& key);
// "pkg-" and the package id with ".", "/", "\" and ":" made "_".
std::string PkgKey(std::string_view pkg);

// ---- internals, exposed for tests and the fuzz target ----

bool matchApp(std::string_view installedName, const App& a);
std::string mbText(double mb);
double round1(double v);
bool installSuccess(int code);
int iconScore(std::string_view b, std::string_view type);
// The icon addresses a page's link tags name, resolved against page: apple-touch ones first, at most 3.
std::vector<std::string> htmlIconURLs(std::string_view html, const std::string& page);
std::vector<std::string> candidates(const std::string& page);
// One icon request as every site-icon fetch makes it: the body and the header's type, or why not.
struct Fetched {
  std::string body;
  std::string type;
};
Result<Fetched> iconGet(const std::string& address, size_t limit);

namespace detail {
// Forgets every task and restarts the sequence; waits for running tasks first.
void Reset();
// Waits until no task body runs.
void WaitIdle();
// Ends the quiet a timed-out icon request started: each test starts with the network answering.
void ResetIconQuiet();
}  // namespace detail

}  // namespace veltrane::appstore
