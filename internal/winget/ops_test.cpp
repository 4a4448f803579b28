/*
 * Drives whole operations through StartOp and checks what Progress reports and which commands were
 * run. The StartOp tests answer commands through the fake machine's hook, while the RealWinget
 * tests run a shell script as winget.exe and so also cover pipes, standard error and killing a
 * process. Operations run on their own threads, so states are polled rather than read once. Where
 * a ManualClock is used, the test first waits for the expected sleepers and then advances, because
 * a step taken earlier would pass before the thread had begun to sleep.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "internal/paths/paths.h"
#include "internal/winget/fake_winget_test.h"
#include "platform/fs.h"
#include "testing/wait.h"

namespace veltrane::winget {
namespace {

using namespace std::chrono_literals;
using testutil::FakeWinget;
using testutil::ManualClock;
using testutil::Reply;
namespace ex = platform::exec;

// Waits (in real time, bounded) for a state that the operation's own tasks reach.
bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
  return testing::WaitUntil(ok, limit, 2ms);
}

// The id must belong to a known task, since the result of Progress is dereferenced unchecked. On a
// timeout the last message is printed to show where the operation stopped.
Task waitDone(const std::string& id) {
  EXPECT_TRUE(eventually([&] { return Progress(id)->done; })) << Progress(id)->message;
  return *Progress(id);
}

// The only installed package is Some.App at 1.2.3, so any other id counts as not listed after a
// run.
const std::string kList = "Name Id Version Source\r\n----------------------------\r\nApp Some.App 1.2.3 winget\r\n";

// Index 1 is the verb because the program comes first. Every other command succeeds with no
// output, so show yields no hash and no download watcher starts.
std::optional<ex::HookReply> standard(const std::vector<std::string>& a) {
  if (a.at(1) == "list") return Reply(kList);
  return Reply("");
}

// winget is on the search path during the loop, so each refusal comes from the id or the operation
// itself. "Install" shows that operation names are case-sensitive, and the last id is 127 + 2 =
// 129 characters long.
TEST(StartOp, RefusalsStartNothing) {
  FakeWinget f;
  const struct {
    std::string id, op, err;
  } cases[] = {
      {"  ", "install", "包 ID 是空的"},
      {"Some.App", "Install", "不支持的操作：Install"},
      {"Some.App", "", "不支持的操作："},
      {";calc.x", "install", "包 ID 格式不对：;calc.x"},
      {"--source.x", "install", "包 ID 格式不对：--source.x"},
      {"a b.c", "install", "包 ID 格式不对：a b.c"},
      {"Ｘ.y", "install", "包 ID 格式不对：Ｘ.y"},
      {std::string(127, 'a') + ".x", "install", "包 ID 格式不对：" + std::string(127, 'a') + ".x"},
  };
  for (const auto& c : cases) {
    auto r = StartOp(c.id, "", c.op);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.err);
  }
  // Valid arguments now reach the check for winget, the last one before the slot is claimed. The
  // empty argv record and the unknown wg1 show that no refusal ran a command or created a task.
  f.m.SetSearchPath({R"(C:\none)"});
  EXPECT_EQ(StartOp("Some.App", "", "install").error().text(), kNoWinget);
  EXPECT_TRUE(f.Argvs().empty());
  EXPECT_FALSE(Progress("wg1"));
}

// Pins the exact arguments for each operation and the closing message for both answers of the
// installed list. Other.App and Gone.App are missing from the list, which means "not seen yet"
// after an install but "removed" after an uninstall.
TEST(StartOp, FixedArgvAndOutcomes) {
  const struct {
    std::string op, id;
    std::vector<std::string> argv;
    std::string message, version;
    bool show;
  } cases[] = {
      {"install", "Some.App",
       {"winget", "install", "--id", "Some.App", "-e", "--silent", "--source", "winget", "--accept-package-agreements",
        "--accept-source-agreements", "--disable-interactivity"},
       "已装好（版本 1.2.3）", "1.2.3", true},
      {"upgrade", "Some.App",
       {"winget", "upgrade", "--id", "Some.App", "-e", "--silent", "--source", "winget", "--accept-package-agreements",
        "--accept-source-agreements", "--disable-interactivity"},
       "已升到新版（版本 1.2.3）", "1.2.3", true},
      {"install", "Other.App",
       {"winget", "install", "--id", "Other.App", "-e", "--silent", "--source", "winget", "--accept-package-agreements",
        "--accept-source-agreements", "--disable-interactivity"},
       "安装程序已返回成功，但已装列表暂时没读到，稍后刷新再看", "", true},
      {"uninstall", "Some.App", {"winget", "uninstall", "--id", "Some.App", "-e", "--silent", "--disable-interactivity"},
       "卸载命令已返回，但清单里还能看到它，稍后刷新再看", "", false},
      {"uninstall", "Gone.App", {"winget", "uninstall", "--id", "Gone.App", "-e", "--silent", "--disable-interactivity"},
       "已卸载干净", "", false},
  };
  // A new FakeWinget per case resets the counter, which is why each id is wg1. The blank name
  // passed to StartOp falls back to the package id.
  for (const auto& c : cases) {
    FakeWinget f;
    f.Answer1(standard);
    auto id = StartOp(c.id, "  ", c.op);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, "wg1");
    Task t = waitDone(*id);
    EXPECT_EQ(t.stage, "done");
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(t.version, c.version);
    EXPECT_EQ(t.name, c.id);
    EXPECT_EQ(t.error, "");
    // winget printed no progress here; the 100 comes from the move to the verify stage.
    EXPECT_EQ(t.pct, 100);
    auto argvs = f.Argvs();
    std::vector<std::string> op;
    // show and list are recorded as well, so the operation is picked out by its verb.
    for (auto& a : argvs)
      if (a[1] == c.op) op = a;
    EXPECT_EQ(op, c.argv);
    EXPECT_EQ(f.Count("show"), c.show ? 1 : 0) << c.op;
    for (auto& a : argvs) EXPECT_NE(a[0], "powershell.exe");
  }
  FakeWinget f;
  f.Answer1(standard);
  auto id = StartOp("Some.App", "应用", "install");
  Task t = waitDone(*id);
  // The whole text is compared, so field names, their order and the number format are all fixed;
  // the retried flag is not part of the output.
  EXPECT_EQ(*json::Encode(t),
            R"({"id":"wg1","pkgId":"Some.App","name":"应用","op":"install","stage":"done","message":"已装好（版本 1.2.3）",)"
            R"("pct":100,"bytesDone":0,"bytesTotal":0,"done":true,"error":"","version":"1.2.3"})");
}

// The install blocks on a shared future inside the hook, which holds the slot for as long as the
// test needs. Only that verb waits; the others are answered at once.
TEST(StartOp, OneAtATimeNamingTheRunningPackage) {
  FakeWinget f;
  std::promise<void> release;
  auto gate = release.get_future().share();
  f.Answer1([gate](const auto& a) -> std::optional<ex::HookReply> {
    if (a.at(1) == "install") gate.wait();
    return standard(a);
  });
  auto first = StartOp("Block.Pkg", "", "install");
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return f.Count("install") == 1; }));
  // The running package itself is refused too, with the same text, even for a different operation.
  for (std::string other : {"Other.Pkg", "Block.Pkg"}) {
    auto r = StartOp(other, "", "uninstall");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "「Block.Pkg」正在处理中，等它结束再点");
  }
  release.set_value();
  waitDone(*first);
  // The task reports done just before its slot is released, so the next start is tried until it is
  // accepted.
  ASSERT_TRUE(eventually([] { return StartOp("Other.Pkg", "", "uninstall").has_value(); }));
}

// The first pass fails, the task waits 4 s on the manual clock, and the second pass fails the same
// way and ends the task.
TEST(StartOp, NetworkFailureRetriesOnceThenFails) {
  FakeWinget f;
  ManualClock mc;
  f.Answer1([](const auto& a) -> std::optional<ex::HookReply> {
    // The failure line comes last, so it is the message that body tests for a network error and
    // quotes in both texts below.
    if (a.at(1) == "install") return Reply("正在下载 https://dl.test/a.exe\r\n安装失败：0X80072EE2\r\n", 1);
    return standard(a);
  });
  auto id = StartOp("Some.App", "", "install");
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] { return Progress(*id)->message.starts_with("网络没通"); }));
  Task mid = *Progress(*id);
  EXPECT_EQ(mid.stage, "install");
  EXPECT_EQ(mid.pct, 0);
  EXPECT_EQ(mid.message, "网络没通（安装失败：0X80072EE2），正在重试一次…");
  EXPECT_FALSE(mid.done);
  EXPECT_EQ(f.Count("install"), 1);
  // The retry message is set before the sleep begins, so seeing it is not enough to advance the
  // clock.
  ASSERT_TRUE(mc.c.WaitForSleepers(1, 10s));
  mc.c.Advance(3s);
  // 3 s of the 4 s have passed, so there must be no second install yet; one more second releases
  // it.
  EXPECT_EQ(f.Count("install"), 1);
  mc.c.Advance(1s);
  Task t = waitDone(*id);
  EXPECT_EQ(t.stage, "error");
  EXPECT_EQ(t.error, "winget 返回失败：安装失败：0X80072EE2");
  EXPECT_EQ(f.Count("install"), 2);
  // Each pass reads the installer's details again, hence two show runs for two installs.
  EXPECT_EQ(f.Count("show"), 2);
  EXPECT_TRUE(StartOp("Some.App", "", "uninstall"));  // the slot was freed
}

// The start error already has the prefix that body would add, so the expected text contains it
// once.
TEST(StartOp, StartFailureEndsTheTaskAndFreesTheSlot) {
  FakeWinget f;
  f.Answer1([](const auto& a) -> std::optional<ex::HookReply> {
    if (a.at(1) != "install") return standard(a);
    ex::HookReply r;
    r.startError = Error("启动 winget 失败：系统找不到指定的文件。");
    return r;
  });
  auto id = StartOp("Some.App", "", "install");
  Task t = waitDone(*id);
  EXPECT_EQ(t.stage, "error");
  EXPECT_EQ(t.error, "启动 winget 失败：系统找不到指定的文件。");
  EXPECT_TRUE(eventually([] { return StartOp("Some.App", "", "uninstall").has_value(); }));
}

// The reply is delayed by 2 h, well past the 25 min limit, so only the limit can end the run.
TEST(StartOp, LimitKillsTheRun) {
  FakeWinget f;
  ManualClock mc;
  f.Answer1([](const auto& a) -> std::optional<ex::HookReply> {
    if (a.at(1) != "install") return standard(a);
    auto r = Reply("");
    r.delay = 2h;
    return r;
  });
  auto id = StartOp("Some.App", "", "install");
  ASSERT_TRUE(eventually([&] { return f.Count("install") == 1; }));
  // The two sleepers are the delayed reply and the limit on the run. Advancing before both are
  // waiting could miss one of them.
  ASSERT_TRUE(mc.c.WaitForSleepers(2, 10s));
  mc.c.Advance(25min);
  Task t = waitDone(*id);
  EXPECT_EQ(t.stage, "error");
  EXPECT_EQ(t.error, "安装超时（25 分钟），可能卡在下载");
  // A timed-out run ends without a look at the installed list.
  EXPECT_EQ(f.Count("list"), 0);
}

// show reports the hash in capitals, yet the query must contain it in lower case. The delayed
// install keeps the download open over two watcher ticks: the first sees 5 of 10 MB, the second
// the finished file.
TEST(StartOp, WatcherFollowsTheDownload) {
  FakeWinget f;
  ManualClock mc;
  std::string sha(64, 'a');
  // Atomic because the hook reads it on the watcher's thread while the test writes it.
  std::atomic<bool> caching{false};
  f.Answer1([&](const auto& a) -> std::optional<ex::HookReply> {
    if (a.at(0) == "powershell.exe") {
      // Index 4 is the script: the program and three switches come before it.
      EXPECT_NE(a.at(4).find("'" + sha + "'"), std::string::npos);
      return Reply(caching ? "10485760|10485760|Caching\r\n" : "10485760|5242880|Downloading\r\n");
    }
    if (a.at(1) == "show") return Reply("  安装程序 SHA256: " + std::string(64, 'A') + "\r\n");
    if (a.at(1) != "install") return standard(a);
    auto r = Reply("");
    // Long enough to outlast both ticks and still below the 25 min limit, so the run ends as a
    // success.
    r.delay = 10min;
    return r;
  });
  auto id = StartOp("Some.App", "", "install");
  ASSERT_TRUE(mc.c.WaitForSleepers(3, 10s));  // the run, its limit and the watcher's tick
  mc.c.Advance(900ms);
  ASSERT_TRUE(eventually([&] { return Progress(*id)->stage == "download"; }));
  Task t = *Progress(*id);
  EXPECT_EQ(t.pct, 50);
  EXPECT_EQ(t.bytesDone, 5242880);
  EXPECT_EQ(t.bytesTotal, 10485760);
  EXPECT_EQ(t.message, "正在下载 5.0 / 10.0 MB");
  // Switched between ticks, so only the second query can see it. The wait that follows makes sure
  // the watcher is asleep again before the clock moves.
  caching = true;
  ASSERT_TRUE(mc.c.WaitForSleepers(3, 10s));
  mc.c.Advance(900ms);
  ASSERT_TRUE(eventually([&] { return Progress(*id)->pct == 100; }));
  EXPECT_EQ(Progress(*id)->message, "下载完成，正在安装…");
  mc.c.Advance(10min);
  EXPECT_EQ(waitDone(*id).message, "已装好（版本 1.2.3）");
}

// Uses an uninstall because an install would soon replace the proxy message with the one about
// reading installer details. The gate keeps the run open while that message is checked.
TEST(StartOp, ProxyArgumentsAndMessages) {
  for (bool admin : {true, false}) {
    FakeWinget f;
    f.m.SetEnv("HTTPS_PROXY", "http://u:pw@h:8080");
    ASSERT_TRUE(SaveNet(true));
    std::promise<void> release;
    auto gate = release.get_future().share();
    f.Answer1([gate, admin](const auto& a) -> std::optional<ex::HookReply> {
      // Both replies exit with 0, so the refusal can be recognised only by its text, which asks
      // for administrator rights.
      if (a.at(1) == "settings") return Reply(admin ? "已启用设置\r\n" : "此命令需要管理员权限才能执行。\r\n");
      if (a.at(1) == "uninstall") gate.wait();
      return standard(a);
    });
    auto id = StartOp("Gone.App", "", "uninstall");
    ASSERT_TRUE(eventually([&] { return f.Count("uninstall") == 1; }));
    // The user name and password appear as *** in the message, while the argument checked below
    // carries the full address.
    EXPECT_EQ(Progress(*id)->message, admin ? "走系统代理 http://***@h:8080 下载…" : "代理开关要管理员权限才生效，这次改直连…");
    release.set_value();
    waitDone(*id);
    std::vector<std::string> op;
    for (auto& a : f.Argvs())
      if (a[1] == "uninstall") op = a;
    // The size test comes first because the index size - 2 would wrap on a shorter list.
    bool hasProxy = op.size() > 2 && op[op.size() - 2] == "--proxy" && op.back() == "http://u:pw@h:8080";
    EXPECT_EQ(hasProxy, admin);
    EXPECT_EQ(f.Count("settings"), 1);
  }
}

// A dry install runs winget's download verb into its own folder and ends before the installed list
// is read.
TEST(StartOp, DryRunDownloadsIntoTheVerifyFolder) {
  FakeWinget f;
  f.m.SetEnv("VELTRANE_WINGET_DRYRUN", "1");
  f.Answer1(standard);
  auto id = StartOp("Some.App", "", "install");
  Task t = waitDone(*id);
  EXPECT_EQ(t.stage, "done");
  EXPECT_EQ(t.message, "安装包已下载（验证模式，未真正安装）");
  std::string dir = paths::Join("downloads", "winget-verify");
  // The fake winget writes nothing, so the folder must have been made by the operation itself.
  EXPECT_TRUE(platform::fs::IsDir(dir));
  std::vector<std::string> op;
  for (auto& a : f.Argvs())
    if (a[1] == "download") op = a;
  EXPECT_EQ(op, (std::vector<std::string>{"winget", "download", "--id", "Some.App", "-e", "--source", "winget",
                                          "--accept-package-agreements", "--accept-source-agreements",
                                          "--disable-interactivity", "--download-directory", dir}));
  EXPECT_EQ(f.Count("list"), 0);
}

// ---- a real winget.exe (a script) on the fake machine's search path ----

struct Steps {
  // Marker files in this folder pace the script: the test creates one with Go, and the script's w
  // function polls until it exists.
  std::string dir;
  explicit Steps(const FakeWinget& f) : dir(f.m.Root() + "/steps") { std::filesystem::create_directories(dir); }
  void Go(const std::string& name) const { std::ofstream(dir + "/" + name).put('1'); }
  // "w s1" waits for the file s1. The folder is in single quotes and $1 in double quotes, so
  // spaces in either are kept.
  std::string WaitFn() const { return "w() { while [ ! -e '" + dir + "/'\"$1\" ]; do sleep 0.01; done; }\n"; }
};

// Each stage is held by a marker until the test has seen it: s0 releases show, s1 to s3 the parts
// of the install, and s4 the list.
TEST(RealWinget, StreamsStagesThroughTheReader) {
  FakeWinget f(false);
  Steps s(f);
  std::string x120(120, 'x');
  // The 120 characters must come back as 90 and an ellipsis. The lone dash and the row of blocks
  // printed after them must not replace that message.
  f.WriteScript(s.WaitFn() +
                "case \"$1\" in\n"
                "show) w s0; printf '已找到 App [Some.App]\\r\\n'; exit 0;;\n"
                "list) w s4; printf 'Name Id Version Source\\r\\n---------------------\\r\\nApp Some.App 1.2.3 winget\\r\\n';"
                " exit 0;;\n"
                "install)\n"
                "  printf '\\r   - \\r   \\\\ \\r   | \\r   / \\r        \\r正在下载 https://dl.test/app.exe\\r\\n'\n"
                "  printf '\\r  ██████          45%%\\r  ████████████    80%%'\n"
                "  w s1\n"
                "  printf '\\r\\n" + x120 + "\\r\\n-\\r\\n▀▀▀▀▀\\r\\n'\n"
                "  w s2\n"
                "  head -c 2097152 /dev/zero | tr '\\000' 'y'; printf '\\n'\n"
                "  printf '已成功验证安装程序哈希\\r\\n'\n"
                "  printf '正在启动程序包安装...\\r\\n' >&2\n"
                "  w s3\n"
                "  printf '已成功安装\\r\\n'; exit 0;;\n"
                "esac\n");
  auto id = StartOp("Some.App", "", "install");
  ASSERT_TRUE(id) << id.error().text();
  // A mismatch is reported without leaving the test, so the later markers are still created and
  // the script can go on.
  auto at = [&](std::string stage, std::string message) {
    bool ok = eventually([&] { return Progress(*id)->stage == stage && Progress(*id)->message == message; });
    EXPECT_TRUE(ok) << "want " << stage << " " << message << ", have " << Progress(*id)->stage << " "
                    << Progress(*id)->message;
  };
  at("queued", "正在读取安装包信息…");
  s.Go("s0");
  // The 80% frame has no line end yet, so it shows only because the reader also applies an open
  // line.
  at("download", "████████████    80%");
  EXPECT_EQ(Progress(*id)->pct, 45);  // the first percentage only
  s.Go("s1");
  at("download", std::string(90, 'x') + "…");
  s.Go("s2");
  // The script could not get this far if the 2,097,152 byte line, twice what the reader keeps, had
  // blocked the pipe.
  at("install", "正在启动程序包安装...");  // standard error, joined, after a 2 MiB line
  s.Go("s3");
  at("verify", "安装完成，正在核对已装列表…");
  s.Go("s4");
  Task t = waitDone(*id);
  EXPECT_EQ(t.stage, "done");
  EXPECT_EQ(t.message, "已装好（版本 1.2.3）");
}

// The sizes are read from open frames: 10 of 40 MB gives 25 with 10 * 1048576 = 10485760 bytes
// done, and 30 of 40 MB gives 75. Unlike a bare percentage, the second figure replaces the first.
TEST(RealWinget, SizeBarsMoveThePercentage) {
  FakeWinget f(false);
  Steps s(f);
  f.WriteScript(s.WaitFn() +
                "case \"$1\" in\n"
                "show) printf '已找到 App [Some.App]\\r\\n'; exit 0;;\n"
                "list) printf 'Name Id Version Source\\r\\n---------------------\\r\\nApp Some.App 1.2.3 winget\\r\\n';"
                " exit 0;;\n"
                "install)\n"
                "  printf 'Downloading https://dl.test/app.exe\\r\\n'\n"
                "  printf '\\r  ██▒▒▒▒▒▒▒▒  10.0 MB / 40.0 MB'\n"
                "  w s1\n"
                "  printf '\\r  █████▒▒▒▒▒  30.0 MB / 40.0 MB'\n"
                "  w s2\n"
                "  printf '\\r  ██████████  40.0 MB / 40.0 MB\\r\\n已成功安装\\r\\n'; exit 0;;\n"
                "esac\n");
  auto id = StartOp("Some.App", "", "install");
  ASSERT_TRUE(id) << id.error().text();
  auto at = [&](std::string message, double pct) {
    // 0.25 and 0.75 are exact in binary, so the percentages can be compared with ==.
    bool ok = eventually([&] { return Progress(*id)->message == message && Progress(*id)->pct == pct; });
    EXPECT_TRUE(ok) << "want " << message << " " << pct << ", have " << Progress(*id)->message << " "
                    << Progress(*id)->pct;
  };
  at("正在下载 10.0 MB / 40.0 MB", 25);
  EXPECT_EQ(Progress(*id)->stage, "download");
  EXPECT_EQ(Progress(*id)->bytesDone, 10485760);
  EXPECT_EQ(Progress(*id)->bytesTotal, 41943040);
  s.Go("s1");
  at("正在下载 30.0 MB / 40.0 MB", 75);
  EXPECT_EQ(Progress(*id)->bytesDone, 31457280);
  s.Go("s2");
  EXPECT_EQ(waitDone(*id).stage, "done");
}

// The process sleeps in real time while the limit runs on the manual clock, so the task can finish
// within the wait only if advancing the clock ends the run.
TEST(RealWinget, LimitKillsTheProcess) {
  FakeWinget f(false);
  Steps s(f);
  ManualClock mc;
  // exec turns the shell itself into sleep, so no child is left behind when it is killed. The
  // marker file tells the test that the process is really running.
  f.WriteScript("case \"$1\" in\ninstall) : > '" + s.dir + "/started'; exec sleep 600;;\nesac\nexit 0\n");
  auto id = StartOp("Some.App", "", "install");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(s.dir + "/started"); }));
  // Only the limit sleeps on this clock: show prints no hash, so there is no watcher.
  ASSERT_TRUE(mc.c.WaitForSleepers(1, 10s));
  mc.c.Advance(25min);
  Task t = waitDone(*id);
  EXPECT_EQ(t.error, "安装超时（25 分钟），可能卡在下载");
}

}  // namespace
}  // namespace veltrane::winget
