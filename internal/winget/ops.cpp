// The write side: one install, upgrade or uninstall at a time as a background task, its running
// text turned into a stage, a message and a percentage, one retry after a network failure, and
// the result checked against the installed list.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/downloads/downloads.h"
#include "internal/winget/runner.h"
#include "internal/winget/state.h"
#include "internal/winget/winget.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::winget {

namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;

// The timeout text in body spells out these 25 minutes, so the two must change together.
constexpr auto kOpLimit = 25min;
constexpr auto kMetaLimit = 35s;
constexpr auto kDOLimit = 4s;
constexpr auto kWatchEvery = 900ms;
constexpr auto kRetryAfter = 4s;
constexpr size_t kMaxLine = 1u << 20;

// Two locks with separate jobs: taskMu guards the map and the progress fields that setTask
// changes, busyMu guards only the slot. No code here holds both at once. Entries stay in tasks
// after an operation ends, so Progress still answers for a finished id until resetOps clears the
// map.
struct Ops {
  Mutex taskMu;
  std::map<std::string, std::shared_ptr<Task>> tasks GUARDED_BY(taskMu);
  std::atomic<uint64_t> taskSeq{0};
  Mutex busyMu;
  std::string busy GUARDED_BY(busyMu);  // the package id of the running operation; empty = free
};
Ops& ops() {
  static Ops s;
  return s;
}

// The change runs with taskMu held, the same lock Progress copies under, so a reader sees all of
// one change or none of it. Keep slow work such as running a tool outside the callback.
template <class F>
void setTask(Task& t, F change) {
  MutexLock lk(ops().taskMu);
  change(t);
}

std::string lastMessage(Task& t) {
  MutexLock lk(ops().taskMu);
  return t.message;
}

// An empty message keeps the text already shown, so a failed task still carries its last progress
// line while error holds the reason. Once done is set, reader and watcher updates are dropped.
void finish(Task& t, std::string stage, std::string message, std::string error = "") {
  setTask(t, [&](Task& x) {
    x.done = true;
    x.stage = std::move(stage);
    if (!message.empty()) x.message = std::move(message);
    x.error = std::move(error);
  });
}

// Lines end at "\n" or "\r": winget draws each frame of its bars and spinner after a carriage
// return and writes no line feed until the bar ends, so the frame a piece of output leaves open is
// what the screen shows until the next one. A line past 1 MiB loses its excess, so winget never
// blocks on a full pipe.
class LineReader {
 public:
  explicit LineReader(Task& t) : t_(t) {}
  // "\r 45%\r 80%" applies an empty line, then " 45%", then " 80%" while that one is still open.
  // The open line stays in cur_ so the next chunk can continue it, which means apply may see the
  // same line several times, each time longer.
  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find_first_of("\r\n");
      auto piece = chunk.substr(0, nl);
      // With 1,048,000 bytes held, only 576 more are kept. The rest of the piece is dropped, but
      // the loop still consumes it and finds the line end.
      if (cur_.size() < kMaxLine) cur_.append(piece.substr(0, kMaxLine - cur_.size()));
      if (nl == std::string_view::npos) break;
      apply(cur_);
      cur_.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (!cur_.empty()) apply(cur_);
  }
  // body calls this after the run, so an unended last line is applied once more before lastMessage
  // is read as the cause of a failure.
  void Flush() {
    if (!cur_.empty()) apply(cur_);
    cur_.clear();
  }

 private:
  // A line readerLine rejects leaves the task as it was. The stage never goes back from install to
  // download here, however late a download line arrives.
  void apply(std::string_view line) {
    auto u = readerLine(line);
    if (!u) return;
    setTask(t_, [&](Task& x) {
      if (x.done) return;
      x.message = u->message;
      if (u->download) {
        if (x.stage != "install") x.stage = "download";
      } else if (u->install) {
        x.stage = "install";
      }
      // A bare percentage counts only while none is set: 45% followed by 80% leaves 45. Lines with
      // sizes replace the figure each time.
      if (u->pct > 0 && u->pct <= 100 && x.stage == "download" && x.pct <= 0) x.pct = u->pct;
      // Sizes measure the download as the watcher's bytes do: each bar moves the figure.
      if (u->bytesTotal > 0 && x.stage == "download") {
        // 10 MB of 40 MB gives 25. The clamp keeps the result within 0 to 100 when the done count
        // exceeds the total.
        x.pct = std::clamp(double(u->bytesDone) / double(u->bytesTotal) * 100, 0.0, 100.0);
        x.bytesDone = u->bytesDone;
        x.bytesTotal = u->bytesTotal;
      }
    });
  }
  Task& t_;
  std::string cur_;
};

// The exit state is not looked at: whatever hash the output holds is used, and an empty result
// means body starts no watcher.
std::string installerMeta(const std::string& pkgID) {
  auto r = detail::runWinget({"show", "--id", pkgID, "-e", "--source", "winget", "--accept-source-agreements",
                              "--disable-interactivity"},
                             kMetaLimit);
  return parseSha256(r.out);
}

// The doubled braces come out of fmt as single ones, leaving PowerShell its own '{0}|{1}|{2}'
// format. A reply such as "10485760|5242880|Downloading" gives size, bytes downloaded and status,
// in that order.
DOStatus doProgress(const std::string& sha) {
  if (sha.empty()) return {};
  // sha is 64 hexadecimal digits by construction: nothing else reaches the script.
  std::string script = fmt::format(
      "$ErrorActionPreference='SilentlyContinue';$j=Get-DeliveryOptimizationStatus | Where-Object {{ $_.FileId -eq "
      "'{}' }} | Select-Object -First 1;if($j){{ '{{0}}|{{1}}|{{2}}' -f $j.FileSize,$j.TotalBytesDownloaded,$j.Status }}",
      sha);
  auto r = detail::runTool("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script}, kDOLimit, false);
  if (r.Failed()) return {};
  return parseDO(r.out);
}

// Runs on its own thread until body asks it to stop. The query is made outside the lock, so the
// task may have moved on by the time its answer is stored.
void watchDownload(Task& t, const std::string& sha, std::stop_token stop) {
  clock::Ticker tick(kWatchEvery);
  while (tick.Wait(stop)) {
    auto d = doProgress(sha);
    if (d.size <= 0) continue;
    double pct = std::clamp(double(d.downloaded) / double(d.size) * 100, 0.0, 100.0);
    setTask(t, [&](Task& x) {
      // Checked under the lock because the reader may have seen the install begin during the
      // query; a late figure must not pull the stage back to download.
      if (x.done || x.stage == "install" || x.stage == "verify") return;
      x.stage = "download";
      x.pct = pct;
      x.bytesDone = d.downloaded;
      x.bytesTotal = d.size;
      // Either sign ends the download. Only the message speaks of installing: the stage stays
      // "download" until the reader sees an install line.
      if (d.status == "Caching" || d.downloaded >= d.size) {
        x.message = "下载完成，正在安装…";
        x.pct = 100;
      } else {
        x.message = fmt::format("正在下载 {:.1f} / {:.1f} MB", double(d.downloaded) / 1048576, double(d.size) / 1048576);
      }
    });
  }
}

// The dry check comes first, so a dry run turns each operation, uninstall included, into a
// download. Install is the fallthrough, which is sound because StartOp admits just three names.
std::vector<std::string> argsFor(const std::string& op, const std::string& id, bool dry, const std::string& dir) {
  if (dry)
    return {"download", "--id", id, "-e", "--source", "winget", "--accept-package-agreements",
            "--accept-source-agreements", "--disable-interactivity", "--download-directory", dir};
  if (op == "upgrade")
    return {"upgrade", "--id", id, "-e", "--silent", "--source", "winget", "--accept-package-agreements",
            "--accept-source-agreements", "--disable-interactivity"};
  if (op == "uninstall") return {"uninstall", "--id", id, "-e", "--silent", "--disable-interactivity"};
  return {"install", "--id", id, "-e", "--silent", "--source", "winget", "--accept-package-agreements",
          "--accept-source-agreements", "--disable-interactivity"};
}

// One pass of an operation; true when the one network retry is due.
bool body(Task& t) {
  bool dry = platform::Getenv("VELTRANE_WINGET_DRYRUN") == "1";
  std::string op = t.op.empty() ? "install" : t.op;
  std::string dir;
  if (dry) {
    dir = downloads::Path("winget-verify");
    (void)fs::MkdirAll(dir, 0755);
  }
  auto args = argsFor(op, t.pkgId, dry, dir);

  // The real proxy address goes only into the arguments; the message gets the masked form. If
  // winget's setting cannot be turned on, the run continues without a proxy.
  if (LoadNet()) {
    if (std::string proxy = SystemProxy(); !proxy.empty()) {
      if (ensureProxyFeature()) {
        args.push_back("--proxy");
        args.push_back(proxy);
        setTask(t, [&](Task& x) { x.message = "走系统代理 " + maskProxy(proxy) + " 下载…"; });
      } else {
        setTask(t, [](Task& x) { x.message = "代理开关要管理员权限才生效，这次改直连…"; });
      }
    }
  }

  // An uninstall has no installer to fetch, so sha stays empty, no watcher starts and a proxy
  // message set above remains visible.
  std::string sha;
  if (op != "uninstall") {
    setTask(t, [](Task& x) { x.message = "正在读取安装包信息…"; });
    sha = installerMeta(t.pkgId);
  }

  LineReader reader(t);
  std::jthread watcher;
  auto onOut = [&](std::string_view chunk, bool) { reader.Feed(chunk); };
  if (!sha.empty()) {
    watcher = task::Spawn("winget-watch", [&t, sha](std::stop_token st) { watchDownload(t, sha, st); });
  }
  auto r = detail::runWinget(std::move(args), kOpLimit, true, onOut);
  // Joined before the result is judged, so no watcher update can land on top of the outcome. The
  // thread uses t by reference and must not outlive this pass.
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  reader.Flush();

  // A cause that already has the prefix is used as it is, so the user does not read it twice.
  if (r.startErr) {
    std::string cause = r.startErr->text();
    std::string text = cause.starts_with("启动 winget 失败：") ? cause : "启动 winget 失败：" + cause;
    finish(t, "error", "", text);
    return false;
  }
  // Tested before the general failure, so a timeout is never taken for a network error and
  // retried.
  if (r.timedOut) {
    finish(t, "error", "", "安装超时（25 分钟），可能卡在下载");
    return false;
  }
  // The last message shown serves as the cause and decides whether this was a network error; the
  // exit status is used only when that message is empty.
  if (r.waitErr || r.exitCode != 0) {
    std::string m = lastMessage(t);
    if (m.empty()) m = r.waitErr ? r.waitErr->text() : fmt::format("exit status {}", r.exitCode);
    if (isNetErr(m) && !t.retried) {
      t.retried = true;
      setTask(t, [&](Task& x) {
        x.stage = op;
        x.pct = 0;
        x.message = "网络没通（" + m + "），正在重试一次…";
      });
      // The slot stays taken during this wait, so StartOp keeps refusing other operations.
      clock::Sleep(kRetryAfter);
      return true;
    }
    finish(t, "error", "", "winget 返回失败：" + m);
    return false;
  }

  if (op == "install" || op == "upgrade") InvalidateUpgrades();
  setTask(t, [&](Task& x) {
    x.stage = "verify";
    x.pct = 100;
    x.message = op == "upgrade" ? "升级完成，正在核对版本…"
                : op == "uninstall" ? "卸载命令已返回，正在核对清单…"
                                    : "安装完成，正在核对已装列表…";
  });
  if (dry) {
    finish(t, "done", "安装包已下载（验证模式，未真正安装）");
    return false;
  }
  // The list decides the wording, not the stage: once winget has returned 0, each branch below
  // ends as "done".
  auto [listed, ver] = Installed(t.pkgId);
  if (op == "uninstall") {
    finish(t, "done", listed ? "卸载命令已返回，但清单里还能看到它，稍后刷新再看" : "已卸载干净");
    return false;
  }
  if (!listed) {
    finish(t, "done", "安装程序已返回成功，但已装列表暂时没读到，稍后刷新再看");
    return false;
  }
  // Set before finish, so a caller that sees done also sees the version.
  setTask(t, [&](Task& x) { x.version = ver; });
  if (op == "upgrade")
    finish(t, "done", ver.empty() ? "已升到新版" : "已升到新版（版本 " + ver + "）");
  else
    finish(t, "done", ver.empty() ? "已装好" : "已装好（版本 " + ver + "）");
  return false;
}

// Holding the shared_ptr keeps the task alive even if resetOps clears the map. Since release is
// destroyed last, done becomes visible shortly before the slot is free.
void run(std::shared_ptr<Task> t) {
  struct Release {
    ~Release() {
      MutexLock lk(ops().busyMu);
      ops().busy.clear();
    }
  } release;  // the slot is freed on every way out, a throw included
  // body returns true at most once per task because of retried, so there are at most two passes.
  bool ok = task::Guard("winget-op", [&] {
    while (body(*t)) {
    }
  });
  if (!ok) finish(*t, "error", "", "winget 返回失败：内部错误");
}

}  // namespace

// Each refusal comes before a task exists, and nothing after the slot is claimed returns an error
// that would leave it taken.
Result<std::string> StartOp(std::string_view pkgIDIn, std::string_view name, std::string_view op) {
  std::string pkgID(text::TrimSpace(pkgIDIn));
  if (pkgID.empty()) return Fail("包 ID 是空的", Errc::kInvalid);
  if (op != "install" && op != "upgrade" && op != "uninstall")
    return Fail(fmt::format("不支持的操作：{}", op), Errc::kInvalid);
  // The id becomes one argument after --id: it must never read as a switch or anything but an id.
  if (!validPkgID(pkgID)) return Fail("包 ID 格式不对：" + pkgID, Errc::kInvalid);
  if (!Available()) return Fail(std::string(kNoWinget), Errc::kNotFound);
  auto& s = ops();
  {
    // Test and claim share one lock, so two callers cannot both find the slot free.
    MutexLock lk(s.busyMu);
    if (!s.busy.empty()) return Fail(fmt::format("「{}」正在处理中，等它结束再点", s.busy), Errc::kExists);
    s.busy = pkgID;
  }
  auto t = std::make_shared<Task>();
  t->id = "wg" + std::to_string(++s.taskSeq);
  t->pkgId = pkgID;
  t->name = text::TrimSpace(name).empty() ? pkgID : std::string(name);
  t->op = std::string(op);
  t->stage = "queued";
  t->message = op == "upgrade" ? "正在检查新版…" : op == "uninstall" ? "正在准备卸载…" : "正在连接微软官方源…";
  {
    // Registered before the thread starts, so the returned id is known to Progress at once.
    MutexLock lk(s.taskMu);
    s.tasks[t->id] = t;
  }
  std::string id = t->id;
  task::Go("winget-op", [t] { run(t); });
  return id;
}

// Returns a copy taken under the lock, which later updates do not change; an unknown id gives
// nullopt.
std::optional<Task> Progress(std::string_view id) {
  auto& s = ops();
  MutexLock lk(s.taskMu);
  auto it = s.tasks.find(std::string(id));
  if (it == s.tasks.end()) return std::nullopt;
  return *it->second;
}

namespace detail {
// Forgets tasks without stopping a running one. The counter restarts too, so the next id is wg1
// again.
void resetOps() {
  auto& s = ops();
  {
    MutexLock lk(s.taskMu);
    s.tasks.clear();
  }
  s.taskSeq = 0;
  MutexLock lk(s.busyMu);
  s.busy.clear();
}
}  // namespace detail

void detail::ResetForTest() {
  resetQueries();
  resetOps();
  resetNet();
}

}  // namespace veltrane::winget
