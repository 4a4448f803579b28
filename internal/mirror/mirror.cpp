// Resolution of the three runtimes' installers, the local version probes and the install tasks.
#include "internal/mirror/mirror.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/executil/executil.h"
#include "internal/downloads/downloads.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::mirror {

// Pkg's sha256 is not among these fields, so the expected hash takes no part in the JSON form.
VELTRANE_JSON(Pkg, (ID, "id"), (Name, "name"), (Version, "version"), (URL, "url"), (Kind, "kind"),
              (Source, "source"), (Size, "size"), (Pub, "pub"))
VELTRANE_JSON(Task, (ID, "id"), (Pkg, "pkg"), (Stage, "stage"), (Percent, "percent"), (Version, "version"),
              (Source, "source"), (Done, "done"), (Error, "error,omitempty"))

namespace {

namespace fs = platform::fs;
namespace ex = platform::exec;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds kListLimit = 30s;
// Covers the whole transfer of one installer, hence far longer than the limit for a list.
constexpr milliseconds kDownloadLimit = 15min;
constexpr milliseconds kProbeLimit = 10s;
// The timeout message in install spells out these 30 minutes, so the two must change together.
constexpr milliseconds kInstallLimit = 30min;
constexpr milliseconds kSignatureLimit = 2min;
// Upper bound for a list or folder page, which is held in memory as a whole; installers are
// streamed to disk instead and are not bound by it.
constexpr size_t kListCap = 32u << 20;
constexpr std::string_view kUserAgent = "Veltrane/1.0";

// Process-wide state under two separate locks: cfgMu for the configured origins and publishers,
// taskMu for everything about tasks. The code here does not hold both at once, so there is no lock
// order to observe; keep it that way when adding calls.
struct State {
  Mutex cfgMu;
  Sources sources GUARDED_BY(cfgMu);
  Signers signers GUARDED_BY(cfgMu);

  Mutex taskMu;
  // Notified by ended whenever running drops; WaitIdle sleeps on it under taskMu.
  std::condition_variable idle;
  std::map<std::string, Task> tasks GUARDED_BY(taskMu);
  // Source of the task ids: raised before use, so the first task is "mir1".
  uint64_t seq GUARDED_BY(taskMu) = 0;
  // Counts started task bodies that have not reached ended. It can still be above zero for a
  // moment after a task shows Done.
  int running GUARDED_BY(taskMu) = 0;
  std::function<void(const std::string&, int)> observer GUARDED_BY(taskMu);
};

State& st() {
  static State s;
  return s;
}

// Returns a copy, so the slow network work that follows runs without the lock and sees one
// consistent set of origins even if SetSources is called meanwhile.
Sources sources() {
  MutexLock lk(st().cfgMu);
  return st().sources;
}
Signers signers() {
  MutexLock lk(st().cfgMu);
  return st().signers;
}

std::string displayName(std::string_view id) {
  if (id == "node") return "Node.js";
  if (id == "go") return "Go";
  if (id == "python") return "Python";
  return std::string(id);
}

// Start asks this before it creates a task. A new runtime has to be added here as well as in
// Resolve, currentVersion, displayName and List.
bool known(std::string_view id) { return id == "node" || id == "go" || id == "python"; }

Error unsupported(std::string_view id) { return Error(fmt::format("不支持直装的包: {}", id), Errc::kInvalid); }

// Removes the prefix once and only from the start: "v20.1.0" with "v" gives "20.1.0", "go1.22.0"
// with "go" gives "1.22.0", and a version without the prefix is returned as it is.
std::string trimV(std::string_view v, std::string_view prefix) {
  if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
  return std::string(v);
}

Result<std::string> get(const std::string& url) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = kListLimit;
  req.maxBody = kListCap;
  auto r = http::Do(req);
  if (!r) return Fail(r.error());
  // Anything but 200 is an error, so callers don't parse an error page as a list.
  if (r->status != 200) return Failf("HTTP {}: {}", r->status, url);
  return std::move(r->body);
}

Status needOrigin(const std::string& origin) {
  if (origin.empty()) return Fail("源地址未配置");
  return Ok();
}

// Tries the origins in the order of the table and takes the first one that yields a version. An
// unset origin is skipped, and a failed one only replaces the remembered error, so the final
// message names the last cause, or the missing configuration if no origin was set.
Result<Pkg> resolveNode() {
  Sources s = sources();
  // The emptiness test comes before the path is appended; otherwise an unset origin would turn
  // into a bare "/nodejs/" and no longer look empty.
  const std::pair<std::string, std::string> list[] = {
      {s.nodeHuawei.empty() ? "" : s.nodeHuawei + "/nodejs/", "华为云"},
      {s.nodeAliyun.empty() ? "" : s.nodeAliyun + "/mirrors/node/", "阿里云"},
      {s.nodeOfficial.empty() ? "" : s.nodeOfficial + "/dist/", "官方"},
  };
  Error last("源地址未配置");
  for (const auto& [base, label] : list) {
    if (base.empty()) continue;
    auto body = get(base + "index.json");
    if (!body) {
      last = body.error();
      continue;
    }
    auto item = detail::pickNode(*body);
    if (!item) {
      last = item.error();
      continue;
    }
    // The list was readable but holds no matching version, which is kept apart from a list that
    // could not be parsed.
    if (!*item) {
      last = Error("镜像里没有 LTS 的 win-x64-msi");
      continue;
    }
    const std::string& v = **item;
    // The folder and the file name keep the leading "v" while Version drops it: "v20.1.0" gives
    // ".../v20.1.0/node-v20.1.0-x64.msi" and Version "20.1.0". Size and sha256 stay unset, so
    // verify has to find its evidence elsewhere.
    Pkg p{.ID = "node", .Name = "Node.js", .Version = trimV(v, "v"), .URL = base + v + "/node-" + v + "-x64.msi",
          .Kind = "msi", .Source = label, .Pub = signers().node};
    return p;
  }
  return Failf("Node.js 没找到可用安装包: {}", last.text());
}

// There is a single origin and no fallback. Its list also supplies size and hash, so verify can
// check a Go installer without another request.
Result<Pkg> resolveGo() {
  Sources s = sources();
  if (auto ok = needOrigin(s.goChina); !ok) return Fail(ok.error());
  auto body = get(s.goChina + "/dl/?mode=json");
  if (!body) return Fail(body.error());
  auto pick = detail::pickGo(*body);
  if (!pick) return Fail(pick.error());
  if (!*pick) return Fail("Go 官方清单里没有 windows/amd64 installer");
  const auto& [rel, file] = **pick;
  Pkg p{.ID = "go", .Name = "Go", .Version = trimV(rel.version, "go"), .URL = s.goChina + "/dl/" + file.filename,
        .Kind = "msi", .Source = "官方中国站", .Size = file.size, .Pub = signers().go,
        .sha256 = text::ToLower(file.sha256)};
  return p;
}

// Looks through version folders on the first mirror, then through one flat folder on the second.
// Errors of single requests are dropped so that the search goes on, and only the closing message
// reports that nothing was found.
Result<Pkg> resolvePython() {
  Sources s = sources();
  // Neither mirror set: nothing was looked in, so nothing can be said to be missing there.
  if (s.pyHuawei.empty() && s.pyAliyun.empty()) return Fail("源地址未配置");
  std::string pub = signers().python;
  if (!s.pyHuawei.empty()) {
    std::string base = s.pyHuawei + "/python/";
    if (auto listing = get(base)) {
      // Folders are tried in the order pyVersionDirs returns them. One that cannot be read or has
      // no matching installer is passed over, so the result may come from a later folder than the
      // first.
      for (const auto& dir : detail::pyVersionDirs(*listing)) {
        auto folder = get(base + dir + "/");
        if (!folder) continue;
        auto exe = detail::pyExe(*folder);
        if (!exe) continue;
        return Pkg{.ID = "python", .Name = "Python", .Version = dir, .URL = base + dir + "/" + *exe, .Kind = "exe",
                   .Source = "华为云", .Pub = pub};
      }
    }
  }
  if (!s.pyAliyun.empty()) {
    std::string base = s.pyAliyun + "/python-release/windows/";
    if (auto listing = get(base)) {
      // In the flat layout there is no folder to name the version, so pyFlat returns the file name
      // together with it.
      if (auto flat = detail::pyFlat(*listing))
        return Pkg{.ID = "python", .Name = "Python", .Version = flat->second, .URL = base + flat->first,
                   .Kind = "exe", .Source = "阿里云", .Pub = pub};
    }
  }
  return Fail("Python 镜像里没找到 amd64 安装包");
}

// Runs a version command and reads x.y.z from its standard output; any failure gives "".
std::string runVer(std::string_view exe, std::string_view arg) {
  ex::Command c;
  c.program = std::string(exe);
  c.args = {std::string(arg)};
  c.timeout = kProbeLimit;
  executil::Hidden(c);
  auto r = ex::Run(c);
  // A timed-out or failed command may still have printed something, so its output is not read at
  // all.
  if (!r || r->timedOut || r->exitCode != 0) return "";
  return detail::versionIn(r->out);
}

// Only the profile's Windows search path is looked at, so a host runtime never counts.
std::string currentVersion(std::string_view id) {
  if (id == "node") {
    // The default install folder is asked first; the bare command name is tried only if that gives
    // no version.
    std::string v = runVer(R"(C:\Program Files\nodejs\node.exe)", "-v");
    return v.empty() ? runVer("node", "-v") : v;
  }
  if (id == "go") {
    std::string v = runVer(R"(C:\Program Files\Go\bin\go.exe)", "version");
    return v.empty() ? runVer("go", "version") : v;
  }
  if (id == "python") return runVer("python", "--version");
  return "";
}

// ---- tasks ----

void set(const std::string& id, std::string stage, int percent) {
  MutexLock lk(st().taskMu);
  auto& t = st().tasks[id];
  t.Stage = std::move(stage);
  t.Percent = percent;
  // Runs with taskMu held: an observer that calls GetTask, Start or anything else taking this lock
  // would deadlock.
  if (st().observer) st().observer(t.Stage, t.Percent);
}

// Creates and stores a task; the caller holds taskMu.
Task& newTask(std::string_view pkg) REQUIRES(st().taskMu) {
  // The number is raised and the entry stored under the caller's lock, so two starts cannot get
  // the same id.
  std::string id = "mir" + std::to_string(++st().seq);
  Task& t = st().tasks[id];
  t = Task{.ID = id, .Pkg = std::string(pkg), .Stage = "准备中"};
  return t;
}

// Stage and Percent are left as they were, so a failed task still shows the step it stopped at.
void fail(const std::string& id, const Error& e) {
  MutexLock lk(st().taskMu);
  auto& t = st().tasks[id];
  t.Error = e.text();
  t.Done = true;
}

void succeed(const std::string& id) {
  MutexLock lk(st().taskMu);
  auto& t = st().tasks[id];
  t.Done = true;
  t.Stage = "完成";
  t.Percent = 100;
  if (st().observer) st().observer(t.Stage, t.Percent);
}

// Must come after succeed or fail: whoever waits for running to reach 0 then finds the outcome
// already stored.
void ended() {
  MutexLock lk(st().taskMu);
  st().running--;
  st().idle.notify_all();
}

std::string mb(int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); }

// Streams the body into file, which is emptied first; the stage shows the share of a known length.
Status download(const std::string& task, const std::string& url, const std::string& file) {
  (void)fs::Remove(file);  // never resumed
  // Opened in onHeaders after a 200, so an error reply creates no file and onBody can rely on it
  // being set.
  std::optional<fs::OutFile> out;
  std::optional<Error> openErr, writeErr;
  int status = 0;
  // A length of 0 means unknown. The body is then still stored, but the stage keeps the text and
  // percent set before the download.
  int64_t length = 0, received = 0;
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = kDownloadLimit;
  // Lifts the body limit, as the chunks go to disk and are not collected in memory.
  req.maxBody = SIZE_MAX;
  req.onHeaders = [&](int s, const http::Headers& h) {
    status = s;
    // Returning false ends the transfer, so the body of an error reply is not written.
    if (s != 200) return false;
    for (const auto& [k, v] : h)
      if (text::ToLower(k) == "content-length") length = std::strtoll(v.c_str(), nullptr, 10);
    auto f = fs::OpenWrite(file, false, 0644);
    if (!f) {
      openErr = f.error();
      return false;
    }
    out = std::move(*f);
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (auto w = out->Write(chunk.data(), chunk.size()); !w) {
      writeErr = w.error();
      return false;
    }
    received += static_cast<int64_t>(chunk.size());
    if (length > 0) {
      // The download owns the range up to 88 and run continues with 90: 50 MB of 100 MB gives 50 *
      // 88 / 100 = 44. The clamp holds the value at 88 if more arrives than was announced.
      int pct = static_cast<int>(std::min<int64_t>(received * 88 / length, 88));
      set(task, fmt::format("下载 {}%（{}/{}）", pct, mb(received), mb(length)), pct);
    }
    return true;
  };
  auto r = http::Do(req);
  // A callback that stops the transfer may also make the request itself fail, so the specific
  // causes are looked at first: file errors, then the HTTP status, then the transport error. A
  // status of 0 means that no headers arrived.
  if (openErr) return Fail(*openErr);
  if (writeErr) return Fail(*writeErr);
  if (status != 0 && status != 200) return Failf("下载失败 HTTP {}", status);
  if (!r) return Fail(r.error());
  if (out)
    if (auto c = out->Close(); !c) return Fail(c.error());
  return Ok();
}

Result<std::string> sha256File(const std::string& file) {
  auto f = fs::OpenRead(file);
  if (!f) return Fail(f.error());
  Digest d = Digest::SHA256();
  // Hashes in 256 KiB pieces, so memory use doesn't grow with the installer. A read of 0 bytes
  // marks the end of the file.
  std::string buf(256u << 10, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    d.Update(std::string_view(buf.data(), *n));
  }
  return d.HexFinal();
}

// The expected hash from the official release folder's list, never from the mirror that served the
// file: a mirror could serve a changed installer together with a matching list.
Result<std::string> nodeShasum(const std::string& url) {
  auto name = detail::fileNameOf(url);
  if (!name) return Fail(name.error());
  // Takes the version folder out of the URL: ".../node/v20.1.0/node-v20.1.0-x64.msi" loses the
  // file name, then the slash, and what follows the last remaining slash is "v20.1.0".
  std::string_view path = std::string_view(url).substr(0, url.size() - name->size());
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string_view release = path.substr(path.rfind('/') + 1);
  std::string official = sources().nodeOfficial;
  // Without the official origin there is no sum, even if the file came from a configured mirror.
  if (auto ok = needOrigin(official); !ok) return Fail(ok.error());
  auto body = get(official + "/dist/" + std::string(release) + "/SHASUMS256.txt");
  if (!body) return Fail(body.error());
  auto sum = detail::shasumFor(*body, *name);
  if (!sum) return Fail("SHASUMS256.txt 里没有这个文件");
  return *sum;
}

Status compareHash(const std::string& file, const std::string& want) {
  auto got = sha256File(file);
  if (!got) return Fail(got.error());
  // The expected sum is lowered before comparing, so its case does not matter; the message shows
  // it as it was given.
  if (*got != text::ToLower(want)) return Failf("哈希不符（{} ≠ {}），已中止", *got, want);
  return Ok();
}

// Checks the size first, if one is known, then takes the first evidence there is: the hash from
// the package list, the official sum for a Node.js file, or the signature. A hash that was
// obtained decides alone, so a mismatch does not fall through to the signature.
Status verify(const Pkg& p, const std::string& file) {
  if (p.Size > 0) {
    auto info = fs::Stat(file);
    if (!info) return Fail(info.error());
    if (info->size != p.Size) return Failf("安装包大小不符（{} ≠ {}），已中止", info->size, p.Size);
  }
  if (!p.sha256.empty()) return compareHash(file, p.sha256);
  if (p.URL.find("/node-") != std::string::npos) {
    // A sum that cannot be obtained does not end the check; the signature decides instead.
    if (auto sum = nodeShasum(p.URL); sum && !sum->empty()) return compareHash(file, *sum);
  }
  return checkSignature(file, p.Pub);
}

// At most n bytes, cut where a character begins.
std::string head(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n));
}

Status install(const Pkg& p, const std::string& file) {
  ex::Command c;
  // Windows Installer gets the package as an argument, without any interface (/qn) and without a
  // restart.
  if (p.Kind == "msi") {
    c.program = "msiexec.exe";
    c.args = {"/i", file, "/qn", "/norestart"};
  } else if (p.Kind == "exe" && p.ID == "python") {
    c.program = file;
    c.args = {"/quiet", "InstallAllUsers=1", "PrependPath=1", "Include_test=0"};
  } else {
    return Failf("不认识的安装包类型: {}", p.Kind);
  }
  // Error output is merged in, so the excerpt in the failure message covers both streams.
  c.combineOutput = true;
  c.timeout = kInstallLimit;
  executil::Hidden(c);
  auto r = ex::Run(c);
  std::string cause, output;
  // Timeout is tested before the exit code, since the code of a terminated process says nothing
  // about the installer.
  if (!r) {
    cause = r.error().text();
  } else if (r->timedOut) {
    cause = "超过 30 分钟没有结束，已终止";
  } else if (r->exitCode != 0) {
    cause = ex::ExitText(*r);
  } else {
    return Ok();
  }
  // Only a run that gave a result has output. The excerpt is held to 200 bytes.
  if (r) output = head(text::TrimSpace(r->out), 200);
  std::string msg = fmt::format("静默安装失败（{}）{}", cause, output);
  // Every one of these installs is per-machine.
  if (!platform::Current().elevated) msg += "（可能需要管理员权限）";
  return Fail(msg);
}

// Does one install on the task thread: resolve, compare with the local version, download to a
// .part file, verify, rename, install. Percent runs through 0, 1 to 88, 90 and 94; succeed sets
// 100. The first failing step returns its error, and the caller stores it in the task.
Status run(const std::string& task, const std::string& id) {
  set(task, "解析版本", 0);
  auto p = Resolve(id);
  if (!p) return Fail(p.error());
  {
    // Held only for the two assignments; the set calls around it take the same lock themselves.
    MutexLock lk(st().taskMu);
    auto& t = st().tasks[task];
    t.Version = p->Version;
    t.Source = p->Source;
  }
  std::string local = currentVersion(id);
  // An equal version is refused as well: 1.22.0 over 1.22.0 is not installed. An empty local
  // version means that none could be read, and the install goes on.
  if (!local.empty() && compareVer(local, p->Version) >= 0)
    return Failf("本机已经是 v{}，不低于镜像上的 v{}，不做覆盖安装", local, p->Version);
  auto name = detail::fileNameOf(p->URL);
  if (!name) return Fail(name.error());
  // The folder must exist before download opens the .part file in it.
  if (auto ok = fs::MkdirAll(downloads::Dir(), 0755); !ok) return Fail(ok.error());
  std::string file = downloads::Path(*name);
  std::string part = file + ".part";
  // Both stay until the installer has run: the sweeper spares what is held.
  downloads::Hold heldPart(part), heldFile(file);
  set(task, "下载（" + p->Source + "）", 1);
  if (auto ok = download(task, p->URL, part); !ok) return ok;
  set(task, "校验安装包", 90);
  if (auto ok = verify(*p, part); !ok) return ok;
  // Only a verified installer gets its own name.
  if (auto ok = fs::Rename(part, file, true); !ok) return Fail(ok.error());
  set(task, "静默安装", 94);
  return install(*p, file);
}

}  // namespace

void SetSources(Sources s) {
  MutexLock lk(st().cfgMu);
  st().sources = std::move(s);
}

void SetSigners(Signers s) {
  MutexLock lk(st().cfgMu);
  st().signers = std::move(s);
}

Result<Pkg> Resolve(std::string_view id) {
  if (id == "node") return resolveNode();
  if (id == "go") return resolveGo();
  if (id == "python") return resolvePython();
  return Fail(unsupported(id));
}

// Gives one entry per runtime, even when its lookup fails: such an entry has an error beside the
// name and any installed version. The probes and requests run one after another in the calling
// thread, so the call can take long.
std::vector<json::Value> List() {
  std::vector<json::Value> out;
  for (std::string_view id : {"node", "go", "python"}) {
    std::map<std::string, json::Value> item;  // sorted, as the page's other maps
    item["id"] = std::string(id);
    item["name"] = displayName(id);
    std::string local = currentVersion(id);
    if (!local.empty()) item["installed"] = local;
    auto p = Resolve(id);
    if (!p) {
      item["error"] = p.error().text();
    } else {
      item["name"] = p->Name;
      item["version"] = p->Version;
      item["source"] = p->Source;
      item["size"] = p->Size;
      // Uses the opposite of the test in run, so an offered install is not turned down there for
      // its version unless something changed in between.
      item["canInstall"] = local.empty() || compareVer(local, p->Version) < 0;
    }
    json::Value v = json::Value::object();
    for (auto& [k, x] : item) v[k] = std::move(x);
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::string> Start(std::string_view id) {
  // Checked before the lock, so an unknown id leaves no task behind.
  if (!known(id)) return Fail(unsupported(id));
  std::string tid;
  {
    MutexLock lk(st().taskMu);
    // One unfinished install per runtime: two would share one installer file.
    for (const auto& [k, t] : st().tasks)
      if (t.Pkg == id && !t.Done)
        return Fail(Error(fmt::format("{} 正在安装，等这一次结束再试", displayName(id)), Errc::kExists));
    // The search for an unfinished task, the new entry and the raised counter share one lock;
    // otherwise two calls at the same time could both find none.
    tid = newTask(id).ID;
    st().running++;
  }
  task::Go("mirror-install", [tid, id = std::string(id)] {
    // Stays in place if run ends without returning a status, so the task still finishes with an
    // error instead of blocking later installs of this runtime.
    Status result = Fail("安装任务意外中断");
    task::Guard("mirror-install", [&] { result = run(tid, id); });
    if (result)
      succeed(tid);
    else
      fail(tid, result.error());
    ended();
  });
  return tid;
}

std::optional<Task> GetTask(std::string_view id) {
  MutexLock lk(st().taskMu);
  auto it = st().tasks.find(std::string(id));
  if (it == st().tasks.end()) return std::nullopt;
  // A copy, so the caller reads a fixed snapshot while the task goes on.
  return it->second;
}

Status checkSignature(std::string_view file, std::string_view wantPub) {
  std::string quoted;
  // Within a single-quoted PowerShell string a quote is written twice: "it's.msi" becomes
  // "it''s.msi".
  for (char c : file) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // The script prints one line, "OK|" with the certificate subject or "BAD|" with the status,
  // which is taken apart below. The doubled braces are fmt's escape for single ones.
  auto cmd = executil::PowerShell(fmt::format(
      "$s = Get-AuthenticodeSignature -LiteralPath '{}'; if ($s.Status -eq 'Valid') {{ 'OK|' + "
      "$s.SignerCertificate.Subject }} else {{ 'BAD|' + $s.Status }}",
      quoted));
  cmd.timeout = kSignatureLimit;
  auto r = ex::Run(cmd);
  if (!r) return Failf("签名核对调用失败: {}", r.error().text());
  if (r->timedOut) return Fail("签名核对调用失败: 超时");
  if (r->exitCode != 0) return Failf("签名核对调用失败: {}", ex::ExitText(*r));
  std::string out(text::TrimSpace(r->out));
  if (out.starts_with("OK|")) {
    // Compares the organization taken from the subject, not the whole subject line. With no
    // expected publisher, a valid signature is enough.
    if (wantPub.empty() || detail::subjectOrg(std::string_view(out).substr(3)) == wantPub) return Ok();
    return Failf("签名主体不是预期的发布者（{}），已中止", out);
  }
  // Output with neither marker is treated as an invalid signature and quoted whole;
  // "BAD|NotSigned" is shortened to "NotSigned".
  std::string_view bad = out;
  if (bad.starts_with("BAD|")) bad.remove_prefix(4);
  return Failf("安装包签名无效（{}），已中止", bad);
}

namespace detail {

// Waits before clearing because a running task writes through tasks[id], which would create its
// entry anew. Ids start again at "mir1" afterwards.
void Reset() {
  WaitIdle();
  MutexLock lk(st().taskMu);
  st().tasks.clear();
  st().seq = 0;
}

void SetStageObserver(std::function<void(const std::string&, int)> fn) {
  MutexLock lk(st().taskMu);
  st().observer = std::move(fn);
}

// The wait releases taskMu while it sleeps, which the tasks need to report and to end. Calling it
// from a task body would block forever, as that task is itself counted.
void WaitIdle() {
  MutexLock lk(st().taskMu);
  st().idle.wait(lk.Native(), []() REQUIRES(st().taskMu) { return st().running == 0; });
}

}  // namespace detail
}  // namespace veltrane::mirror
