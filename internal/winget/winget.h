// The front to winget, the Windows Package Manager client the system does not contain: it is found
// on the search path, run hidden with a fixed argument list and read from the text it prints.
// Queries (search, upgrades, the installed set, icon sources), one operation at a time (install,
// upgrade, uninstall) as a background task, and the download-network switch with the system proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace veltrane::winget {

inline constexpr std::string_view kNoWinget = "本机没有 winget，装一次 App Installer 就能用";

// ---- queries ----

struct Package {
  std::string id;
  std::string name;
  std::string version;
  std::string source;
  bool installed = false;
  std::string installedVer;
};
VELTRANE_JSON_DECLARE(Package);

struct Upgrade {
  std::string id;
  std::string name;
  std::string current;
  std::string available;
  std::string source;
};
VELTRANE_JSON_DECLARE(Upgrade);

// Cached icon sources of one package; also the value type of the cache file.
struct homeRec {
  std::string home;
  std::string pub;
  std::string repo;
};
VELTRANE_JSON_DECLARE(homeRec);

struct IconSrc {
  std::string page;    // a web page whose icons are to be fetched
  std::string direct;  // an image to fetch directly
  std::string repo;
};

// Whether "winget" is on the profile's search path, looked up anew.
bool Available();
Result<std::vector<Package>> Search(std::string_view q, int limit);
Result<std::vector<Upgrade>> Upgrades();

struct UpgradeCheck {
  std::vector<Upgrade> items;
  Time checkedAt;
  std::optional<Error> error;
};
// The stored list, re-read when older than maxAge (0: always). A failed check is remembered like a
// good one and comes back with the last good list.
UpgradeCheck CachedUpgrades(std::chrono::nanoseconds maxAge);
void InvalidateUpgrades();

using InstalledMap = std::map<std::string, std::string>;  // lower-cased id → version
// Installed packages, reused for 90 s; never changed once handed out.
std::shared_ptr<const InstalledMap> InstalledSet();
void invalidateList();
// A fresh read: whether the package is installed now, and its version.
std::pair<bool, std::string> Installed(std::string_view id);
void Annotate(std::vector<Package>& list);

// Icon sources of a package, cached in memory and in winget-icons-src2.json.
Result<IconSrc> IconSource(std::string_view id);
// The owner's avatar image on a supported code host, else "".
std::string OwnerAvatar(std::string_view url);
// Fills the icon-source cache for the first 12 results, three lookups at a time.
void WarmHomepages(const std::vector<Package>& list);

// The code-hosting sites' host names (settings; an empty name is no site).
void SetCodeHosts(std::string github, std::string gitee, std::string gitlab);

// ---- operations ----

struct Task {
  std::string id;
  std::string pkgId;
  std::string name;
  std::string op;
  std::string stage;
  std::string message;
  double pct = 0;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  bool done = false;
  std::string error;
  std::string version;
  bool retried = false;  // not serialised
};
VELTRANE_JSON_DECLARE(Task);

// Validates, claims the one operation slot and starts the operation; the task id.
Result<std::string> StartOp(std::string_view pkgID, std::string_view name, std::string_view op);
std::optional<Task> Progress(std::string_view id);

// ---- download network ----

struct NetCfg {
  bool proxy = false;
};
VELTRANE_JSON_DECLARE(NetCfg);

bool LoadNet();
Status SaveNet(bool proxy);
// The proxy in force for this user as http(s)://[user:password@]host[:port], or "".
std::string SystemProxy();
// The proxy for the user's eyes: a user and password become "***".
std::string maskProxy(std::string_view proxy);
bool ensureProxyFeature();
bool ProxyFeatureEnabled();

// ---- text parsers (parse.cpp; pure) ----

std::string clean(std::string_view line);
// What a console shows of a line: the text after its last carriage return.
std::string_view lastFrame(std::string_view line);
bool looksID(std::string_view f);
// An id the system hands to winget: id-shaped, starting with a letter or digit, at most 128 bytes.
bool validPkgID(std::string_view id);
std::optional<Package> parseRow(std::string_view line);
std::vector<Package> parseSearch(std::string_view out, int limit);
std::vector<Upgrade> parseUpgrades(std::string_view out);
InstalledMap parseList(std::string_view out);
// The display columns where the header's words start.
std::vector<size_t> headerStarts(std::string_view header);
// A row cut at those display columns, each cell trimmed.
std::vector<std::string> cutRow(std::string_view row, const std::vector<size_t>& starts);
std::optional<std::string> afterColon(std::string_view line, std::string_view key);
homeRec parseShow(std::string_view out);
IconSrc srcFrom(const homeRec& rec);
std::string parseSha256(std::string_view out);
bool isNetErr(std::string_view m);
std::string withScheme(std::string_view s);
std::string pickProxy(std::string_view srv);
// Whether a proxy has the shape http(s)://[userinfo@]host[:port][/] without blanks or controls.
bool proxyValid(std::string_view proxy);
bool settingsExportOn(std::string_view out);

// One line of a running operation's output: what it sets on the task.
struct LineUpdate {
  std::string message;
  int pct = 0;
  bool download = false;
  bool install = false;
  // A size bar ("██▒▒  10.0 MB / 94.2 MB"): the two sizes in bytes; bytesTotal 0 otherwise.
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
};
std::optional<LineUpdate> readerLine(std::string_view raw);

struct DOStatus {
  int64_t size = 0;
  int64_t downloaded = 0;
  std::string status;
};
DOStatus parseDO(std::string_view out);

namespace detail {
// Tests: forgets caches, tasks, the busy slot and the proxy latch.
void ResetForTest();
}  // namespace detail

}  // namespace veltrane::winget
