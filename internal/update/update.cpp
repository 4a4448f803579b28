/*
 * Runs the update from manifest to installer: Check fetches and validates the manifest, Download
 * streams the installer on a thread of its own, and Install checks the file again and starts it
 * with raised rights. The steps share one process-wide record whose phase decides which may run
 * next: "available" or "error" allows a download, "ready" an installation. Transfers work on
 * values copied out under the lock, so State answers while one runs. Failures go into that record
 * as well, where State shows them. Init is to be called first, as it sets the version and edition
 * the others use.
 */
#include "internal/update/update.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/digest.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/url.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/shell.h"

namespace veltrane::update {

VELTRANE_JSON(Status, phase, currentVersion, channel, edition, enabled, autoCheck, (remoteVersion, ",omitempty"),
              (notes, ",omitempty"), (publishedAt, ",omitempty"), (size, ",omitempty"), (downloaded, ",omitempty"),
              percent, mandatory, (error, ",omitempty"))

namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;

constexpr auto kCheckLimit = 20s;
constexpr auto kDownloadLimit = 30min;
constexpr size_t kManifestCap = 2u << 20;
constexpr int kMaxRequests = 5;
constexpr auto kProgressEvery = 400ms;
constexpr auto kFirstCheck = 20s;
constexpr auto kCheckPeriod = 6h;
constexpr size_t kBlock = 64u << 10;
constexpr std::string_view kManifestPath = "/download/veltrane/stable.json";
constexpr std::string_view kInstallArgs = "/SILENT /NORESTART /CLOSEAPPLICATIONS";

struct prefs {
  bool auto_check = false;
};
VELTRANE_JSON(prefs, auto_check)

// What a verified installer was checked against, so Install can check it again.
struct Setup {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

// The two locks are never held together. Download, WaitDownload and Reset wait for the thread
// under taskMu, and that thread needs mu to record its outcome, so waiting with mu held would
// deadlock.
struct Pkg {
  Mutex mu;
  std::string currentVersion GUARDED_BY(mu) = "1.0.0.0";
  std::string edition GUARDED_BY(mu) = "release";
  std::string channel GUARDED_BY(mu) = "stable";
  bool autoCheck GUARDED_BY(mu) = true;
  Status state GUARDED_BY(mu);
  std::optional<Manifest> manifest GUARDED_BY(mu);
  Setup setup GUARDED_BY(mu);
  std::string origin GUARDED_BY(mu);
  std::string publicKey GUARDED_BY(mu);

  Mutex taskMu;  // the download task's thread
  std::jthread worker GUARDED_BY(taskMu);
};

// Never destroyed: a download in flight must not hold up the process's exit.
Pkg& pkg() {
  static Pkg* p = new Pkg;
  return *p;
}

// The values a transfer needs, copied out under mu.
struct Build {
  bool dev = false;
  std::string version;
  std::string origin;
  std::string publicKey;
};

Build buildLocked(const Pkg& p) REQUIRES(p.mu) { return {p.edition == "dev", p.currentVersion, p.origin, p.publicKey}; }

// Keeps only host and port of the origin; its scheme and path are dropped. An origin that does not
// parse gives "", which callers treat as no trusted host, so it matches nothing.
std::string trustedHost(std::string_view origin) {
  auto u = url::Parse(text::TrimSpace(origin));
  return u ? u->HostPort() : "";
}

Result<std::string> manifestEndpoint(const Build& b) {
  // Only the dev edition listens to the environment variable, and a blank value falls through to
  // the configured origin.
  if (b.dev) {
    std::string env(text::TrimSpace(platform::Getenv("VELTRANE_UPDATE_URL")));
    if (!env.empty()) return env;
  }
  std::string host = trustedHost(b.origin);
  if (host.empty()) return Fail("更新服务器地址未配置");
  return "https://" + host + std::string(kManifestPath);
}


std::string setupPathFor(std::string_view version) {
  return winpath::Join(Dir(), "QarvelVeltrane-" + detail::NormalizeVersion(version) + "-setup.exe");
}
std::string partPathFor(std::string_view version) { return setupPathFor(version) + ".part"; }

// At most four redirects; outside the dev edition each hop stays on https and on the trusted host.
http::Request newRequest(std::string url, std::chrono::milliseconds limit, const Build& b) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = limit;
  req.headers.emplace_back("User-Agent", "QarvelVeltrane/" + b.version);
  req.checkRedirect = [dev = b.dev, trusted = trustedHost(b.origin)](const std::string& next, int made) -> veltrane::Status {
    // `made` counts the requests already made, the first one included, so the fifth request is the
    // last.
    if (made >= kMaxRequests) return Fail("更新地址重定向次数过多");
    if (dev) return Ok();
    auto u = url::Parse(next);
    std::string host = u ? u->HostPort() : next;
    if (!u || u->scheme != "https") return Failf("更新地址重定向到非 https 地址：{}", next);
    if (trusted.empty() || !text::EqualFold(host, trusted)) return Failf("更新地址重定向到非受信域名：{}", host);
    return Ok();
  };
  return req;
}

Status snapshotLocked(const Pkg& p) REQUIRES(p.mu) {
  // The phase and the progress come from the stored state; version, channel, edition and the
  // switches are laid over it from their own fields, so a stale copy is never returned.
  Status s = p.state;
  s.currentVersion = p.currentVersion;
  s.channel = p.channel;
  s.edition = p.edition;
  s.enabled = p.edition != "dev";
  s.autoCheck = p.autoCheck;
  return s;
}

std::string prefsFile() { return paths::Join("update.json"); }

void loadPrefsLocked(Pkg& p) REQUIRES(p.mu) {
  auto content = fs::ReadFile(prefsFile(), 1u << 20);
  if (!content) {
    // No readable file means automatic checks are on. A file that is read but does not decode
    // leaves the value as it was.
    p.autoCheck = true;
    return;
  }
  prefs pr;
  if (json::Decode(*content, pr)) p.autoCheck = pr.auto_check;
}

veltrane::Status savePrefs() {
  prefs pr;
  {
    MutexLock lk(pkg().mu);
    // Only the copy is made under the lock; encoding and writing happen after it is released.
    pr.auto_check = pkg().autoCheck;
  }
  auto data = json::EncodeIndent(pr);
  if (!data) return Fail(data.error());
  if (auto st = fs::MkdirAll(paths::Home(), 0755); !st) return st;
  return fs::WriteFileAtomic(prefsFile(), *data, 0644);
}

// Records the text and returns the same one, so the caller and State agree. It takes mu and must
// be called without it. The stored manifest is left alone.
std::unexpected<Error> failCheck(std::string text) {
  Pkg& p = pkg();
  MutexLock lk(p.mu);
  p.state.phase = "error";
  p.state.error = text;
  return Fail(std::move(text));
}

// Records a failure only. Success is written at the end of downloadAndVerify.
void finishDownload(std::string text) {
  Pkg& p = pkg();
  MutexLock lk(p.mu);
  p.state.phase = "error";
  p.state.error = std::move(text);
}

void progress(int64_t count, int64_t size) {
  Pkg& p = pkg();
  MutexLock lk(p.mu);
  p.state.downloaded = count;
  // Stops at 99, because 100 is for a file that has passed its checks: 50 of 200 bytes give 25,
  // and 200 of 200 give 99. A size below 1 gives 0 instead of a division by zero.
  p.state.percent = size < 1 ? 0 : static_cast<int>(std::min<int64_t>(count * 100 / size, 99));
}

// Streams the installer into its ".part" file while hashing it; only a file whose size and digest
// match gets the installer's name.
void downloadAndVerify(const Manifest& m, const Build& b) {
  // Runs on the worker thread with its own copies of the manifest and the build values. It takes
  // mu only briefly, for progress and for the outcome.
  std::string part = partPathFor(m.version);
  std::string setup = setupPathFor(m.version);
  if (auto st = fs::MkdirAll(winpath::Dir(setup), 0755); !st) return finishDownload("建下载目录失败：" + st.error().text());
  (void)fs::Remove(part);  // never resumed: a download starts from the first byte

  std::optional<fs::OutFile> file;
  // The callbacks can only answer false to stop the transfer, so they leave the real cause in
  // these variables for the checks after http::Do.
  std::optional<std::string> openErr, writeErr;
  int status = 0;
  bool over = false;
  int64_t count = 0;
  Digest digest = Digest::SHA256();
  std::optional<Time> lastProgress;

  http::Request req = newRequest(m.url, kDownloadLimit, b);
  req.onHeaders = [&](int s, const http::Headers&) {
    status = s;
    // Refused before the file is opened, so an error page never lands in the ".part" file.
    if (s != 200) return false;
    auto f = fs::OpenWrite(part, /*append=*/false, 0644);
    if (!f) {
      openErr = f.error().text();
      return false;
    }
    file = std::move(*f);
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    // A body longer than the signed size is not the signed installer: stop reading it.
    if (count + static_cast<int64_t>(chunk.size()) > m.size) {
      // Counted although it is not written, so that the message shows the excess: 90 bytes held
      // and a chunk of 20 against a signed 100 read as 110 / 100.
      count += static_cast<int64_t>(chunk.size());
      over = true;
      return false;
    }
    for (size_t off = 0; off < chunk.size(); off += kBlock) {
      std::string_view block = chunk.substr(off, kBlock);
      if (auto st = file->Write(block.data(), block.size()); !st) {
        writeErr = st.error().text();
        return false;
      }
      // Follows the successful write, so the digest and the count cover just what the file holds.
      digest.Update(block);
      count += static_cast<int64_t>(block.size());
    }
    Time now = clock::Now();
    // The first chunk reports at once, later ones only when more than 400 ms have passed, which
    // spares the lock on fast transfers.
    if (!lastProgress || now.Sub(*lastProgress) > kProgressEvery) {
      lastProgress = now;
      progress(count, m.size);
    }
    return true;
  };
  auto r = http::Do(req);

  auto discard = [&](std::string text) {
    // Closed before it is removed, since Windows normally refuses to delete a file that is open
    // without delete sharing.
    if (file) (void)file->Close();
    file.reset();
    (void)fs::Remove(part);
    finishDownload(std::move(text));
  };
  // The order matters: a stopped callback can make the request itself fail too, so the specific
  // causes are tested before the general error of r.
  if (openErr) return discard("写下载文件失败：" + *openErr);
  if (writeErr) return discard("写下载文件失败：" + *writeErr);
  if (over) return discard(fmt::format("更新包大小不符（{} / {}）", count, m.size));
  if (status != 0 && status != 200) return discard(fmt::format("下载失败：HTTP {}", status));
  // A status of 200 means the headers had arrived, so the transfer broke off midway; otherwise it
  // never began.
  if (!r) return discard((status == 200 ? "下载中断：" : "下载失败：") + r.error().text());
  if (r->status != 200) return discard(fmt::format("下载失败：HTTP {}", r->status));
  if (file) {
    // Closing can still report a failed write, so its result counts, and the file must be closed
    // before it is renamed.
    auto closed = file->Close();
    file.reset();
    if (!closed) return discard("关闭下载文件失败：" + closed.error().text());
  }
  // Catches a body that ended early; one that was too long has been dealt with above.
  if (count != m.size) return discard(fmt::format("更新包大小不符（{} / {}）", count, m.size));
  std::string sha = text::ToLower(text::TrimSpace(m.sha256));
  if (digest.HexFinal() != sha) return discard("更新包 SHA256 校验失败，已丢弃");
  // The rename comes after both checks, so a file that failed one never gets the installer's name.
  if (auto st = fs::Rename(part, setup, true); !st) return discard("保存更新包失败：" + st.error().text());

  Pkg& p = pkg();
  MutexLock lk(p.mu);
  // Set under the same lock as the phase, so Install cannot see "ready" without the path, size and
  // digest that belong to it.
  p.setup = {setup, m.size, sha};
  p.state.phase = "ready";
  p.state.downloaded = count;
  p.state.percent = 100;
  p.state.error.clear();
}

// The installer as it lies now: its size and SHA-256 read again.
Result<std::pair<int64_t, std::string>> examine(const std::string& path) {
  auto f = fs::OpenRegularNoFollow(path);
  if (!f) return Fail(f.error());
  Digest d = Digest::SHA256();
  // Reads in blocks of 64 KiB, so memory use does not grow with the installer. A read of 0 bytes
  // is the end of the file.
  std::string buf(kBlock, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    d.Update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  return std::pair{total, d.HexFinal()};
}

}  // namespace

void SetOrigin(std::string_view origin) {
  MutexLock lk(pkg().mu);
  pkg().origin = std::string(origin);
}

void SetPublicKey(std::string_view base64Key) {
  MutexLock lk(pkg().mu);
  pkg().publicKey = std::string(base64Key);
}

void Init(std::string_view version, std::string_view edition) {
  Pkg& p = pkg();
  MutexLock lk(p.mu);
  p.currentVersion = detail::NormalizeVersion(version);
  p.edition = std::string(edition);
  // The channel follows from the edition and is not set separately.
  p.channel = p.edition == "dev" ? "beta" : "stable";
  p.state = Status{};
  loadPrefsLocked(p);
  p.state = snapshotLocked(p);
}

bool Enabled() {
  MutexLock lk(pkg().mu);
  return pkg().edition != "dev";
}

Status State() {
  MutexLock lk(pkg().mu);
  return snapshotLocked(pkg());
}

veltrane::Status SetAutoCheck(bool on) {
  {
    MutexLock lk(pkg().mu);
    pkg().autoCheck = on;
    // The change holds in memory even if saving fails; the returned status tells only about the
    // file. The lock ends before savePrefs, which takes it itself.
    pkg().state.autoCheck = on;
  }
  return savePrefs();
}

bool AutoCheckEnabled() {
  MutexLock lk(pkg().mu);
  return pkg().autoCheck;
}

Result<bool> Check() {
  Pkg& p = pkg();
  Build b;
  {
    MutexLock lk(p.mu);
    // A check would overwrite the phase that a running download or installation relies on, so it
    // is refused.
    if (p.state.phase == "downloading" || p.state.phase == "installing") return Fail("正在更新，先等当前任务结束");
    p.state.phase = "checking";
    p.state.error.clear();
    b = buildLocked(p);
  }
  auto endpoint = manifestEndpoint(b);
  if (!endpoint) return failCheck(endpoint.error().text());
  // Matters mainly for the dev edition, whose address is taken from the environment as it stands.
  if (auto u = url::Parse(*endpoint); !u) return failCheck(u.error().text());
  http::Request req = newRequest(*endpoint, kCheckLimit, b);
  req.headers.emplace_back("Cache-Control", "no-cache");
  req.headers.emplace_back("Pragma", "no-cache");
  req.maxBody = kManifestCap;
  auto r = http::Do(req);
  if (!r) return failCheck("连不上更新服务器：" + r.error().text());
  if (r->status != 200) return failCheck(fmt::format("更新服务器返回 {}", r->status));
  Manifest m;
  if (auto st = json::DecodeFirst(r->body, m); !st) return failCheck("更新清单格式不对：" + st.error().text());
  // May rewrite m.url to an absolute address; that form is stored below and is the one Download
  // requests.
  if (auto st = detail::ValidateManifest(m, *endpoint, {b.dev, trustedHost(b.origin), b.publicKey}); !st) {
    return failCheck(st.error().text());
  }
  bool newer = detail::Newer(m.version, b.version);
  MutexLock lk(p.mu);
  p.state.remoteVersion = m.version;
  p.state.notes = m.notes;
  p.state.publishedAt = m.published_at;
  p.state.size = m.size;
  p.state.mandatory = m.mandatory;
  p.state.error.clear();
  p.state.phase = newer ? "available" : "latest";
  // Moved last, as the lines above still read m. It is kept even when it is not newer; the phase
  // "latest" then stops Download.
  p.manifest = std::move(m);
  return newer;
}

veltrane::Status Download() {
  Pkg& p = pkg();
  Manifest m;
  Build b;
  {
    MutexLock lk(p.mu);
    // "error" is accepted so that a failed download can be tried again without a new check,
    // provided that a manifest is stored.
    if (p.state.phase != "available" && p.state.phase != "error") return Fail("当前没有可下载的更新");
    if (!p.manifest || p.manifest->url.empty()) return Fail("更新清单为空，请重新检查");
    // Claimed before the lock is released, so a second call made meanwhile is refused.
    p.state.phase = "downloading";
    p.state.downloaded = 0;
    p.state.percent = 0;
    p.state.error.clear();
    m = *p.manifest;
    b = buildLocked(p);
  }
  MutexLock tl(p.taskMu);
  // The previous task has recorded its outcome already (the phase allowed this one): it is ending.
  if (p.worker.joinable()) p.worker.join();
  // The task ignores its stop token, so joining it lasts until the transfer ends or fails.
  p.worker = task::Spawn("update-download", [m = std::move(m), b = std::move(b)](std::stop_token) { downloadAndVerify(m, b); });
  // Success means only that the download has started; its outcome shows in the phase.
  return Ok();
}

veltrane::Status Install() {
  Pkg& p = pkg();
  Setup setup;
  {
    MutexLock lk(p.mu);
    if (p.edition == "dev") return Fail("开发版不参与在线安装");
    if (p.state.phase != "ready" || p.setup.path.empty()) return Fail("更新包还没下载好");
    p.state.phase = "installing";
    p.state.error.clear();
    // A copy, because hashing the file takes time and runs without the lock.
    setup = p.setup;
  }
  // Checked again right before it runs: the file may have changed since it was verified.
  auto seen = examine(setup.path);
  if (!seen) {
    MutexLock lk(p.mu);
    p.state.phase = "error";
    // State gets a fixed text for the page, while the caller gets the actual read error.
    p.state.error = "更新包不见了，请重新检查更新";
    return Fail(seen.error());
  }
  if (seen->first != setup.size || seen->second != setup.sha256) {
    (void)fs::Remove(setup.path);
    std::string why = seen->first != setup.size ? fmt::format("更新包大小不符（{} / {}）", seen->first, setup.size)
                                                : std::string("更新包 SHA256 校验失败，已丢弃");
    MutexLock lk(p.mu);
    // Cleared so that the deleted file is no longer listed by ActiveFiles.
    p.setup = {};
    p.state.phase = "error";
    p.state.error = why;
    return Fail(why);
  }
  // The "runas" verb asks Windows to start the installer elevated.
  auto res = platform::shell::ShellExecute(
      {"runas", setup.path, std::string(kInstallArgs), winpath::Dir(setup.path), platform::shell::kSwShowNormal});
  // ShellExecute reports success by a value above 32. The phase stays "installing", which keeps
  // Check and Download out until the program is closed.
  if (res.result > 32) return Ok();  // the installer closes this program and starts it again
  std::string why = res.lastError != 0
                        ? fmt::format("{}（代码 {}）", platform::shell::ErrorText(res.lastError), res.result)
                        : fmt::format("ShellExecute 返回 {}", res.result);
  MutexLock lk(p.mu);
  // Back to "ready" rather than "error": the file has passed its checks, so the installation can
  // be tried again without another download.
  p.state.phase = "ready";
  p.state.error = "拉起安装包失败：" + why;
  return Fail(why);
}

void AutoLoop(std::stop_token stop) {
  // The edition is looked at once, at the start, so a dev build leaves the loop for good.
  if (!Enabled()) return;
  if (!clock::Sleep(kFirstCheck, stop)) return;
  for (;;) {
    // The switch is read again on each round, so turning it off or on takes effect without a
    // restart, at the next check six hours later at most.
    if (AutoCheckEnabled()) (void)Check();  // the outcome shows in the status only
    if (!clock::Sleep(kCheckPeriod, stop)) return;
  }
}

std::string Dir() { return paths::Join("updates"); }

std::map<std::string, bool> ActiveFiles() {
  Pkg& p = pkg();
  MutexLock lk(p.mu);
  std::map<std::string, bool> out;
  // Cleaned paths give each file one spelling, so callers should clean a path before they look it
  // up.
  if (!p.setup.path.empty()) out[winpath::Clean(p.setup.path)] = true;
  // Only while downloading: a ".part" file left in another phase is not in use and is not listed.
  if (p.state.phase == "downloading" && p.manifest && !p.manifest->version.empty()) {
    out[winpath::Clean(partPathFor(p.manifest->version))] = true;
  }
  return out;
}

namespace detail {

void WaitDownload() {
  Pkg& p = pkg();
  // Must be called without mu, which the thread needs to finish.
  MutexLock tl(p.taskMu);
  if (p.worker.joinable()) p.worker.join();
}

void Reset() {
  // Waits first, because a download still running would write its outcome into the cleared state.
  WaitDownload();
  Pkg& p = pkg();
  MutexLock lk(p.mu);
  p.currentVersion = "1.0.0.0";
  p.edition = "release";
  p.channel = "stable";
  p.autoCheck = true;
  p.state = Status{};
  p.manifest.reset();
  p.setup = {};
  p.origin.clear();
  p.publicKey.clear();
}

}  // namespace detail

}  // namespace veltrane::update
