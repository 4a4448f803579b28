// Developer runtimes (Node.js, Go, Python) brought up to date from cloud mirrors and the projects'
// own download sites: the newest Windows x64 installer of each, the local version beside it, and an
// install task that downloads, verifies (published SHA-256, else the signer) and installs silently,
// never over an equal or newer local version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::mirror {

struct Pkg {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string URL;
  std::string Kind;  // "msi" or "exe"
  std::string Source;
  int64_t Size = 0;
  std::string Pub;     // the organisation (O=) the signer's subject must name
  std::string sha256;  // lower-case hex when the source lists it; not sent to the page
};
VELTRANE_JSON_DECLARE(Pkg);

struct Task {
  std::string ID;
  std::string Pkg;
  std::string Stage;
  int Percent = 0;
  std::string Version;
  std::string Source;
  bool Done = false;
  std::string Error;
};
VELTRANE_JSON_DECLARE(Task);

// Build settings: the origin ("https://host[:port]") of each source; the paths are fixed. An empty
// origin makes that source fail with "源地址未配置".
struct Sources {
  std::string nodeHuawei;
  std::string nodeAliyun;
  std::string nodeOfficial;  // also the one trusted place of Node's SHASUMS256.txt
  std::string goChina;
  std::string pyHuawei;
  std::string pyAliyun;
};
void SetSources(Sources s);

// The organisations the installers are signed by, compared with the subject's O= exactly.
struct Signers {
  std::string node = "OpenJS Foundation";
  std::string go = "Google LLC";
  std::string python = "Python Software Foundation";
};
void SetSigners(Signers s);

Result<Pkg> Resolve(std::string_view id);
// One item per runtime, node, go, python.
std::vector<json::Value> List();
Result<std::string> Start(std::string_view id);
std::optional<Task> GetTask(std::string_view id);

// The Authenticode check of a downloaded file; an empty wantPub accepts any valid signer.
Status checkSignature(std::string_view file, std::string_view wantPub);

// ---- pure parts, also fed by the fuzz target ----

int compareVer(std::string_view a, std::string_view b);

struct goFile {
  std::string filename;
  std::string os;
  std::string arch;
  std::string kind;
  std::string sha256;
  int64_t size = 0;
};
VELTRANE_JSON_DECLARE(goFile);

struct goRelease {
  std::string version;
  bool stable = false;
  std::vector<goFile> files;
};
VELTRANE_JSON_DECLARE(goRelease);

namespace detail {
// The version, as listed, of the first LTS entry with a Windows x64 MSI; nullopt when none. Fails
// when the body is not a list.
Result<std::optional<std::string>> pickNode(std::string_view body);
// The first stable release with a windows/amd64 installer, and that file.
Result<std::optional<std::pair<goRelease, goFile>>> pickGo(std::string_view body);
// Version folders 3.minor.patch with minor below 14, newest first.
std::vector<std::string> pyVersionDirs(std::string_view listing);
// The first python-3.x.y-amd64.exe link of a folder listing.
std::optional<std::string> pyExe(std::string_view listing);
// The newest python-3.x.y-amd64.exe with minor below 14 anywhere in a flat listing: (file, version).
std::optional<std::pair<std::string, std::string>> pyFlat(std::string_view listing);
// The hash listed for file in a SHASUMS256.txt text.
std::optional<std::string> shasumFor(std::string_view list, std::string_view file);
// The first x.y.z in a program's output.
std::string versionIn(std::string_view out);
// The O= value of a certificate subject ("CN=a, O=\"b, c\", C=US"); "" when there is none.
std::string subjectOrg(std::string_view subject);
// The last element of a URL's path when it is a plain file name, else an error.
Result<std::string> fileNameOf(std::string_view url);

// Tests: sees every stage change of every task (under the task lock; keep it short).
void SetStageObserver(std::function<void(const std::string& stage, int percent)> fn);
void Reset();  // tests: forget every task
void WaitIdle();  // tests: wait until no install runs
}  // namespace detail

}  // namespace veltrane::mirror
