// The catalogue's installed marks and the download-and-install tasks of its direct rows.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "base/url.h"
#include "base/winerr.h"
#include "base/winpath.h"
#include "internal/appstore/appstore.h"
#include "internal/executil/executil.h"
#include "internal/mirror/mirror.h"
#include "internal/downloads/downloads.h"
#include "internal/software/software.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::appstore {

VELTRANE_JSON(Task, id, appId, name, stage, message, pct, gotMB, totalMB, file, silent, exitCode, done, error)

namespace fs = platform::fs;
namespace ex = platform::exec;

namespace {

// Thirty minutes for the whole request.
constexpr std::chrono::seconds kDownloadLimit{1800};
constexpr size_t kPiece = 256u << 10;
// Exactly 102400 bytes is accepted and 102399 is not, even when the length matches the header.
constexpr int64_t kMinInstaller = 102400;
constexpr std::string_view kUserAgent = "Mozilla/5.0 Veltrane";

// One mutex guards all the fields. `running` counts background bodies, not unfinished rows: a task
// reads as done slightly before its body ends and the count drops. Finished tasks stay in the map
// until Reset.
struct State {
  Mutex taskMu;
  std::condition_variable idle;
  std::map<std::string, Task> tasks GUARDED_BY(taskMu);
  int taskSeq GUARDED_BY(taskMu) = 0;
  int running GUARDED_BY(taskMu) = 0;
};
State& st() {
  static State s;
  return s;
}

// The caller already holds the lock, so StartInstall can check and insert without letting go of it
// in between.
std::string runningTaskLocked(std::string_view id) REQUIRES(st().taskMu) {
  for (const auto& [tid, t] : st().tasks)
    if (t.appId == id && !t.done) return tid;
  return "";
}

std::string runningTask(std::string_view id) {
  MutexLock lk(st().taskMu);
  return runningTaskLocked(id);
}

template <class F>
void setTask(const std::string& id, F change) {
  // The change runs under the lock, so it must not call anything that takes taskMu again.
  MutexLock lk(st().taskMu);
  change(st().tasks[id]);
}

// Ends the task with stage "error"; the text goes to `error`, and to `message` too when asked.
void failTask(const std::string& id, const std::string& text, bool inMessage, std::optional<int> code = {}) {
  // All fields change under one lock, so a poller never sees done without its stage and error
  // text.
  setTask(id, [&](Task& t) {
    t.done = true;
    t.stage = "error";
    t.error = text;
    if (inMessage) t.message = text;
    if (code) t.exitCode = *code;
  });
}

void finishTask(const std::string& id, const std::string& message, std::optional<int> code = {}) {
  setTask(id, [&](Task& t) {
    t.done = true;
    t.stage = "done";
    t.message = message;
    if (code) t.exitCode = *code;
  });
}

// A nonzero exit code is still a value here; an error means the process could not be run at all.
// Without silent mode the switches are left out and the installer shows its own windows.
Result<int> launchInstaller(const std::string& path, const std::string& folder, bool silent,
                            const std::vector<std::string>& switches) {
  ex::Command c;
  c.program = path;
  if (silent) c.args = switches;
  c.dir = folder;
  executil::Hidden(c);
  auto r = ex::Run(c);
  if (!r) return Fail(r.error());
  return r->exitCode;
}

// -1 is not among the codes installSuccess accepts, so a failed start can't pass as an
// installation.
int installerExitCode(const Result<int>& r) { return r ? *r : -1; }

// ERROR_ELEVATION_REQUIRED (740): the start was refused until the user elevates.
bool needsElevation(const Error& e) { return e.text().find(winerr::kElevationRequired) != std::string::npos; }

// The shell's start raises the elevation prompt. Only the catalogue's own file name and switches
// reach the interpreter's command line, never a path of the data directory.
Status launchViaStart(const App& a, const std::string& folder, bool silent) {
  ex::Command c;
  c.program = "cmd";
  // start takes its first quoted argument as a window title, hence the empty one before the file
  // name. The bare name resolves through the working directory set below.
  c.args = {"/c", "start", "", a.fileName};
  if (silent) c.args.insert(c.args.end(), a.SilentArgs.begin(), a.SilentArgs.end());
  c.dir = folder;
  executil::Hidden(c);
  auto p = ex::Start(c);
  if (!p) return Fail(p.error());
  // The background task shares ownership, so the process object lives until Wait returns. Its exit
  // code is dropped: Ok means only that the shell was started.
  auto proc = std::make_shared<ex::Process>(std::move(*p));
  task::Go("store-start", [proc] { (void)proc->Wait(); });
  return Ok();
}

// Streams the installer into part; the values the caller judges come back in the out fields.
struct fetched {
  // Status 0 means no response headers came, and length -1 that none was announced. `got` counts
  // bytes written to the file, not bytes received.
  int status = 0;
  int64_t length = -1;
  int64_t got = 0;
  std::optional<Error> fileErr;
  std::optional<Error> netErr;
};

// Below 1 MB a size in MB would round to nothing: short bodies are told in KB.
std::string sizeText(int64_t bytes) {
  // 100000 bytes read "97.7 KB"; zero and negative sizes go on to mbText and read "0 MB".
  if (bytes > 0 && bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return mbText(round1(static_cast<double>(bytes) / 1048576.0));
}

fetched fetchInstaller(const std::string& tid, const App& a, const std::string& part) {
  fetched f;
  std::optional<fs::OutFile> out;
  std::string buf;
  int64_t received = 0;
  double total = -1;
  // On false the reason is already in fileErr, and onBody passes the false on to end the transfer.
  auto flush = [&]() -> bool {
    if (buf.empty()) return true;
    if (auto w = out->Write(buf.data(), buf.size()); !w) {
      f.fileErr = w.error();
      return false;
    }
    f.got += static_cast<int64_t>(buf.size());
    buf.clear();
    return true;
  };
  // From the bytes received, not the bytes written: writes wait for a whole piece, which a slow
  // or short body takes long to fill or never fills. Cheap enough for every chunk, so a slow
  // line never shows a figure older than its last chunk.
  auto progress = [&] {
    double gotMB = static_cast<double>(received) / 1048576.0;
    // An unknown length leaves total just below 0, so the percentage stays 0 instead of turning
    // negative. With 100000 of 1000000 bytes it is 10.
    double pct = total > 0 ? round1(gotMB / total * 100) : 0;
    setTask(tid, [&](Task& t) {
      t.gotMB = round1(gotMB);
      t.pct = pct;
      t.message = fmt::format("已下载 {} / {}", sizeText(received), f.length >= 0 ? sizeText(f.length) : mbText(total));
    });
  };
  http::Request req;
  req.url = a.download;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = kDownloadLimit;
  req.maxBody = SIZE_MAX;
  // The part file is opened only after a 200, so an error page is never written over it. Returning
  // false refuses the body.
  req.onHeaders = [&](int s, const http::Headers& h) {
    f.status = s;
    if (s != 200) return false;
    for (const auto& [k, v] : h)
      if (text::EqualFold(k, "Content-Length")) f.length = std::strtoll(v.c_str(), nullptr, 10);
    total = static_cast<double>(f.length) / 1048576.0;  // no length: -1 bytes, a total just below 0
    setTask(tid, [&](Task& t) {
      t.totalMB = round1(total);
      t.message = "正在下载…";
    });
    auto o = fs::OpenWrite(part, false, 0666);
    if (!o) {
      f.fileErr = o.error();
      return false;
    }
    out = std::move(*o);
    buf.reserve(kPiece);
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (chunk.empty()) return true;
    received += static_cast<int64_t>(chunk.size());
    progress();
    // A chunk may span pieces. With an empty buffer, 300000 bytes fill and write one piece of
    // 262144 and leave 37856 waiting.
    while (!chunk.empty()) {
      size_t n = std::min(chunk.size(), kPiece - buf.size());
      buf.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      if (buf.size() == kPiece && !flush()) return false;
    }
    return true;
  };
  auto r = http::Do(req);
  if (!r) f.netErr = r.error();
  if (out) {
    // Writes the tail that never filled a piece. Without it a complete body would come out short
    // and fail the length comparison in download.
    if (!f.netErr && !f.fileErr) flush();
    // Close can be the first to report a failed write, but it must not hide an earlier error.
    if (auto c = out->Close(); !c && !f.fileErr) f.fileErr = c.error();
  }
  return f;
}

// Each exit goes through failTask or finishTask. The steps run in a fixed order: fetch to ".part",
// judge, rename, hold, check the signature, launch, then clean up or keep the package.
void download(const std::string& tid, const App& a) {
  std::string dir = downloads::Dir();
  if (auto ok = fs::MkdirAll(dir, 0755); !ok) return failTask(tid, "建目录失败：" + ok.error().text(), false);
  std::string file = winpath::Join(dir, a.fileName);
  std::string part = file + ".part";
  if (auto u = url::Parse(a.download); !u) return failTask(tid, u.error().text(), false);

  // What the name held before is replaced by this download or by nothing.
  (void)fs::Remove(file);
  fetched f = fetchInstaller(tid, a, part);
  // Checked before the network error, because a failed write also stops the transfer and is the
  // real cause.
  if (f.fileErr) return failTask(tid, "写文件失败：" + f.fileErr->text(), false);
  // Status 0 is let through here: no server answered, and the network error below tells why.
  if (f.status != 0 && f.status != 200)
    return failTask(tid, fmt::format("官方服务器返回 {}，可能链接已更新，改用「去官网」", f.status), false);
  if (f.netErr) return failTask(tid, (f.status == 200 ? "下载中断：" : "下载失败：") + f.netErr->text(), false);
  // Only a whole installer takes its own name: a cut or short body stays a ".part".
  if (f.got < kMinInstaller || (f.length >= 0 && f.got != f.length))
    return failTask(tid, "下载到的文件不完整，建议改用「去官网」", false);
  if (auto ok = fs::Rename(part, file, true); !ok) return failTask(tid, "写文件失败：" + ok.error().text(), false);

  // In use from here until the task body ends, whatever becomes of the installer.
  downloads::Hold held(file);
  // A row without silent switches opens the installer's wizard instead.
  bool silent = !a.SilentArgs.empty();
  setTask(tid, [&](Task& t) {
    t.stage = "install";
    t.pct = 100;
    t.file = winpath::Clean(file);
    t.message = silent ? "下载完成，正在后台静默安装…" : "下载完成，正在拉起安装向导…";
  });
  // Only the exact value "1" stops here, before the signature check and the launch; the package
  // stays in place.
  if (platform::Getenv("VELTRANE_STORE_NOLAUNCH") == "1") return finishTask(tid, "下载完成（验证模式：未启动安装）");
  // Nothing is started unless this passes. On failure the package stays on disk and the text goes
  // to both error and message.
  if (auto ok = mirror::checkSignature(file, a.signer); !ok) return failTask(tid, ok.error().text(), true);

  auto run = launchInstaller(file, dir, silent, a.SilentArgs);
  int code = installerExitCode(run);
  // Applies only when the start itself was refused. An installer that ran and exited with 740 has
  // a value in `run` and ends as an unfinished installation below.
  if (!run && needsElevation(run.error())) {
    if (auto ok = launchViaStart(a, dir, silent); !ok)
      return failTask(tid, "启动安装器失败：" + ok.error().text() + "，安装包已保留", true, -1);
    // The elevated installer isn't waited for, so its result is unknown: the task ends as done
    // with -1, and the file stays because the installer may still be reading it.
    return finishTask(tid, "已提权启动安装，请在弹出的安装器里完成；安装包暂时保留，可手动清理", -1);
  }
  if (installSuccess(code)) {
    // A package that can't be deleted doesn't undo the installation, so the task still ends as
    // done.
    if (auto rm = fs::Remove(file); !rm)
      return finishTask(tid, "安装完成，但安装包删除失败，可手动清理：" + rm.error().text(), code);
    return finishTask(tid, "安装完成，已自动清理安装包", code);
  }
  if (!run) return failTask(tid, "启动安装器失败：" + run.error().text() + "，安装包已保留", true, -1);
  failTask(tid, fmt::format("安装未完成（退出码 {}），安装包已保留，可重新点安装重试", code), true, code);
}

}  // namespace

// The row's own fields come first and the installed state is added behind them, giving one flat
// object.
json::Value EntryValue(const Entry& e) {
  json::Value v = json::ToValue(e.app);
  v["installed"] = e.installed;
  v["installedName"] = e.installedName;
  v["installedVer"] = e.installedVer;
  v["task"] = e.task;
  return v;
}

// A match word may sit anywhere in the name, in any letter case: "git" also matches "Digital
// Photo". A row without match words never matches.
bool matchApp(std::string_view installedName, const App& a) {
  std::string name = text::ToLower(installedName);
  for (const auto& w : a.match)
    if (name.find(text::ToLower(w)) != std::string::npos) return true;
  return false;
}

std::string mbText(double mb) {
  if (mb >= 1024) return fmt::format("{:.1f} GB", mb / 1024);
  if (mb <= 0) return "0 MB";
  return fmt::format("{:.1f} MB", mb);
}

// Adds a half and cuts: 0.25 becomes 3.0, then 0.3. The tiny negative total of an unknown length
// becomes 0.
double round1(double v) { return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10; }

// 1641 and 3010 are Windows Installer successes that start or ask for a restart.
bool installSuccess(int code) { return code == 0 || code == 1641 || code == 3010; }

std::vector<Entry> List() {
  std::vector<software::App> installed = software::List();
  std::vector<Entry> out;
  for (const App& a : Catalog()) {
    Entry e{.app = a};
    // The first matching program wins, so the name and version always come from the same entry.
    for (const auto& p : installed) {
      if (!matchApp(p.name, a)) continue;
      e.installed = true;
      e.installedName = p.name;
      e.installedVer = p.version;
      break;
    }
    e.task = runningTask(a.id);
    out.push_back(std::move(e));
  }
  // Rows not yet installed come first, then category and name by plain string comparison.
  std::stable_sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) {
    if (x.installed != y.installed) return !x.installed;
    if (x.app.category != y.app.category) return x.app.category < y.app.category;
    return x.app.name < y.app.name;
  });
  return out;
}

Result<std::string> StartInstall(std::string_view id) {
  auto a = Find(id);
  if (!a) return Fail("清单里没有这个软件", Errc::kNotFound);
  if (a->download.empty()) return Fail("这个软件没有直连安装包，请用「去官网」下载", Errc::kInvalid);
  std::string tid;
  {
    // The check and the insert share one lock, so two quick clicks on the same row can't both
    // start a download.
    MutexLock lk(st().taskMu);
    if (!runningTaskLocked(a->id).empty()) return Fail("这个软件正在下载/安装中，等它结束再点", Errc::kInUse);
    tid = fmt::format("st{}", ++st().taskSeq);
    st().tasks[tid] = Task{.id = tid, .appId = a->id, .name = a->name, .stage = "download",
                           .message = "连接官方服务器…", .silent = !a->SilentArgs.empty()};
    // Counted before the thread of work is handed off, so a WaitIdle right after StartInstall
    // already waits for it.
    st().running++;
  }
  // The body outlives this call, so it takes its own copies of the id and the row.
  task::Go("store-install", [tid, row = *a] {
    task::Guard("store-install", [&] { download(tid, row); });
    MutexLock lk(st().taskMu);
    auto& t = st().tasks[tid];
    if (!t.done) {  // only an escaped exception gets here
      t.done = true;
      t.stage = "error";
    }
    st().running--;
    st().idle.notify_all();
  });
  return tid;
}

// Hands out a copy, so the caller can read it without the lock while the task goes on.
std::optional<Task> Progress(std::string_view id) {
  MutexLock lk(st().taskMu);
  auto it = st().tasks.find(std::string(id));
  if (it == st().tasks.end()) return std::nullopt;
  return it->second;
}

Result<std::string> OpenOfficial(std::string_view id) {
  auto a = Find(id);
  if (!a) return Fail("清单里没有这个软件", Errc::kNotFound);
  if (a->official.empty()) return Fail("这个软件没有配置官网地址", Errc::kInvalid);
  ex::Command c;
  c.program = "rundll32";
  // The address travels as one argument to rundll32, which opens it with the default handler; no
  // command interpreter parses it.
  c.args = {"url.dll,FileProtocolHandler", a->official};
  executil::Hidden(c);
  auto p = ex::Start(c);
  if (!p) return Fail("打开浏览器失败：" + p.error().text());
  return "已用浏览器打开「" + a->name + "」官网";
}

namespace detail {

void WaitIdle() {
  MutexLock lk(st().taskMu);
  st().idle.wait(lk.Native(), []() REQUIRES(st().taskMu) { return st().running == 0; });
}

void Reset() {
  // Must come before the clear: a body still running would put its row back through tasks[tid].
  WaitIdle();
  MutexLock lk(st().taskMu);
  st().tasks.clear();
  st().taskSeq = 0;
}

}  // namespace detail

}  // namespace veltrane::appstore
