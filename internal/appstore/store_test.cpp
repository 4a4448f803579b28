/*
 * Drives the catalogue, the download tasks and the installer launch against a fake machine and a
 * loopback server, so no real installer or outside site is touched. Each test sets the server's
 * reply and, where processes matter, a recorder that answers in their place. The run helper starts
 * a task, waits until the background work is idle and returns the final record; tests that look at
 * a download in progress hold the reply open with `release` instead. TearDown sets that flag
 * before it waits, or a held reply would stall it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "internal/appstore/appstore.h"
#include "internal/downloads/downloads.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "testing/fake_machine.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace veltrane::appstore {
namespace {

namespace ex = platform::exec;
namespace fs = platform::fs;
namespace reg = platform::reg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The downloads folder under the home that SetUp sets, joined with the row's own file name.
constexpr const char* kInstaller = R"(C:\h\downloads\WeChatSetup.exe)";

// Installers by path: "/wechat/WeChatSetup.exe" and the like, each reply set by the test.
struct StoreTest : ::testing::Test {
  void SetUp() override {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    // Points the catalogue's addresses at the loopback server.
    SetOrigin(srv.URL());
  }
  void TearDown() override {
    // A test that stopped early may have left a reply waiting; Reset waits for all tasks and would
    // hang on it until the reply's own time limit.
    release = true;
    detail::Reset();
  }
  // A refused start gives an empty id and so an empty Task, which lets the later expectations fail
  // without a crash.
  Task run(std::string_view id = "wechat") {
    auto tid = StartInstall(id);
    EXPECT_TRUE(tid) << (tid ? "" : tid.error().text());
    detail::WaitIdle();
    return Progress(tid.value_or("")).value_or(Task{});
  }
  testing::FakeMachine m;
  // The smallest body that still counts as an installer.
  std::function<void(testing::Conn&)> reply = [](testing::Conn& c) { c.Reply(200, std::string(102400, 'x')); };
  std::atomic<bool> release{false};
  // Declared last and so destroyed first: its handler uses `reply` and `release`, which must
  // outlive it.
  testing::LoopbackServer srv{[this](const testing::Received&, testing::Conn& c) { reply(c); }};
};

TEST_F(StoreTest, ListSortsAndMarksInstalledRowsByMatchWord) {
  auto nothing = List();
  ASSERT_EQ(nothing.size(), 22u);
  // Strings compare by their UTF-8 bytes, so 办 (U+529E) comes before 远 (U+8FDC).
  EXPECT_EQ(nothing.front().app.category, "办公");
  EXPECT_EQ(nothing.back().app.category, "远程");
  auto at = [&](const std::vector<Entry>& l, std::string_view id) {
    return std::find_if(l.begin(), l.end(), [&](const Entry& e) { return e.app.id == id; }) - l.begin();
  };
  EXPECT_LT(at(nothing, "7zip"), at(nothing, "bandizip"));
  EXPECT_LT(at(nothing, "bandizip"), at(nothing, "everything"));

  // The name holds "git" only inside "Digital", which shows that the match is a plain substring
  // search and not a word search.
  ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\DP]
"DisplayName"="Digital Photo"
"DisplayVersion"="4.2"
)"));
  auto marked = List();
  ASSERT_EQ(marked.size(), 22u);
  const Entry& git = marked.back();  // the one installed row sorts last
  EXPECT_EQ(git.app.id, "git");
  EXPECT_TRUE(git.installed);
  EXPECT_EQ(git.installedName, "Digital Photo");
  EXPECT_EQ(git.installedVer, "4.2");
  auto v = EntryValue(git);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  // The exact list also proves that signer, match words and silent switches stay out of the
  // output.
  EXPECT_THAT(keys, ElementsAre("id", "name", "category", "desc", "tags", "sizeHint", "official", "download",
                                "fileName", "installed", "installedName", "installedVer", "task"));
}

TEST(Store, TextsAndCodes) {
  EXPECT_EQ(mbText(1536), "1.5 GB");
  EXPECT_EQ(mbText(0), "0 MB");
  EXPECT_EQ(mbText(-0.5), "0 MB");
  EXPECT_EQ(mbText(3.5), "3.5 MB");
  EXPECT_EQ(round1(0.25), 0.3);
  // The total shown when no length is known: -1 byte in MB, times 10, plus 0.5, is just below 0.5
  // and cuts to 0.
  EXPECT_EQ(round1(-1.0 / 1048576), 0);
  for (int ok : {0, 1641, 3010}) EXPECT_TRUE(installSuccess(ok)) << ok;
  // 740 asks for elevation, 1602 is a cancelled installation and -1 stands for a start that
  // failed.
  for (int bad : {1, 740, 1602, -1}) EXPECT_FALSE(installSuccess(bad)) << bad;
  ASSERT_EQ(Catalog().size(), 22u);
  int direct = 0;
  for (const App& a : Catalog()) {
    if (a.download.empty()) continue;
    ++direct;
    EXPECT_FALSE(a.signer.empty()) << a.id;  // a direct row without its signer could install anything signed
    EXPECT_FALSE(a.SilentArgs.empty()) << a.id;
  }
  EXPECT_EQ(direct, 6);
  // Ids are compared with their case; "wechat" is the one that exists.
  EXPECT_FALSE(Find("WeChat"));
}

TEST_F(StoreTest, DownloadOutcomes) {
  // Stops each task after the rename, so no signature check or process is needed here.
  m.SetEnv("VELTRANE_STORE_NOLAUNCH", "1");
  struct Case {
    const char* what;
    std::function<void(testing::Conn&)> reply;
    const char* stage;
    const char* error;
    bool installer;  // a file under the installer's own name
  } cases[] = {
      {"short", [](testing::Conn& c) { c.Reply(200, std::string(102399, 'x')); }, "error",
       "下载到的文件不完整，建议改用「去官网」", false},
      {"enough", [](testing::Conn& c) { c.Reply(200, std::string(102400, 'x')); }, "done", "", true},
      {"cut",
       [](testing::Conn& c) {
         // Promises 300000 bytes, sends half and closes. 150000 is above the minimum size, so the
         // size test alone would let this through.
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + std::string(150000, 'x'));
       },
       "error", "下载中断：", false},
      {"404", [](testing::Conn& c) { c.Reply(404, "gone"); }, "error",
       "官方服务器返回 404，可能链接已更新，改用「去官网」", false},
  };
  // The order matters: "enough" leaves an installer behind, so its absence after "cut" and "404"
  // shows that each attempt removes the old file first.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    reply = c.reply;
    Task t = run();
    EXPECT_TRUE(t.done);
    EXPECT_EQ(t.stage, c.stage);
    // A prefix is enough, since the network error's own wording follows "下载中断：".
    EXPECT_THAT(t.error, ::testing::StartsWith(c.error));
    EXPECT_EQ(fs::Exists(kInstaller), c.installer);
    if (c.installer) {
      EXPECT_EQ(t.message, "下载完成（验证模式：未启动安装）");
      EXPECT_EQ(t.file, kInstaller);
      EXPECT_EQ(t.pct, 100);
    }
  }
}

// Progress follows the bytes as they arrive, long before a whole 256 KiB piece is in, and short
// sizes are told in KB rather than rounded to nothing.
TEST_F(StoreTest, ProgressFollowsTheBytesReceived) {
  m.SetEnv("VELTRANE_STORE_NOLAUNCH", "1");
  reply = [this](testing::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + std::string(100000, 'x'));
    // Holds the body at one tenth, so the test can read a stable progress record; the time limit
    // keeps a failed test from hanging.
    testing::WaitUntil([this] { return release.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
    c.Write(std::string(900000, 'x'));
  };
  auto tid = StartInstall("wechat");
  ASSERT_TRUE(tid);
  Task mid;
  // The first write may arrive in several reads: wait for all of it, not for the first piece.
  bool got = testing::WaitUntil([&] { return (mid = *Progress(*tid)).pct >= 10; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(1));
  EXPECT_TRUE(got) << "still " << mid.message;
  // 100000 of 1000000 bytes is 10 percent. In MB that is 0.095 of 0.954, shown as 0.1 and 1; in KB
  // it is 97.66 of 976.56, shown as 97.7 and 976.6.
  EXPECT_EQ(mid.pct, 10);
  EXPECT_EQ(mid.gotMB, 0.1);
  EXPECT_EQ(mid.totalMB, 1);
  EXPECT_EQ(mid.message, "已下载 97.7 KB / 976.6 KB");
  release = true;
  detail::WaitIdle();
  EXPECT_EQ(Progress(*tid)->stage, "done");

  // A whole body too short to be an installer: the last line tells its real size.
  reply = [](testing::Conn& c) { c.Reply(200, std::string(51200, 'x')); };
  Task t = run();
  EXPECT_EQ(t.stage, "error");
  EXPECT_EQ(t.error, "下载到的文件不完整，建议改用「去官网」");
  // The figures stay as the last chunk left them: this failure writes only the error field, so the
  // message still shows the progress line.
  EXPECT_EQ(t.pct, 100);
  EXPECT_EQ(t.message, "已下载 50.0 KB / 50.0 KB");
}

TEST_F(StoreTest, UnknownLengthShowsZeroTotalAndOneTaskPerRow) {
  m.SetEnv("VELTRANE_STORE_NOLAUNCH", "1");
  reply = [this](testing::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3670016, 'x'));  // 3.5 MB, no length
    // Without a length the body ends when the connection closes, so holding the reply keeps the
    // task in its download stage.
    testing::WaitUntil([this] { return release.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(1));
  };
  auto first = StartInstall("wechat");
  ASSERT_TRUE(first);
  // Numbering starts at 1 because the tasks of earlier tests were reset.
  EXPECT_EQ(*first, "st1");
  Task mid;
  bool got = testing::WaitUntil([&] { return (mid = *Progress(*first)).gotMB >= 3.5; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(1));
  EXPECT_TRUE(got) << "only " << mid.gotMB << " MB of 3.5 arrived";
  // The unknown length of -1 byte rounds to 0 and must not show as a negative size.
  EXPECT_EQ(mid.totalMB, 0);
  EXPECT_EQ(mid.pct, 0);
  EXPECT_EQ(mid.message, "已下载 3.5 MB / 0 MB");
  EXPECT_TRUE(downloads::InUse().empty());  // still downloading: not yet an installer in use
  EXPECT_FALSE(fs::Exists(kInstaller));  // the bytes so far sit under ".part" until the body is whole
  EXPECT_TRUE(fs::Exists(std::string(kInstaller) + ".part"));
  auto again = StartInstall("wechat");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "这个软件正在下载/安装中，等它结束再点");
  // While the task runs, its id appears on its own row and on no other.
  for (const Entry& e : List()) EXPECT_EQ(e.task, e.app.id == "wechat" ? "st1" : "") << e.app.id;
  release = true;
  detail::WaitIdle();
  // With no announced length to compare, reaching the minimum size is enough.
  EXPECT_EQ(Progress(*first)->stage, "done");
  EXPECT_TRUE(fs::Exists(kInstaller));
  EXPECT_FALSE(fs::Exists(std::string(kInstaller) + ".part"));
  reply = [](testing::Conn& c) { c.Reply(200, std::string(102400, 'x')); };
  // A finished task no longer blocks its row. The number is 2, so the refused attempt above used
  // none up.
  EXPECT_EQ(StartInstall("wechat").value_or(""), "st2");
  detail::WaitIdle();

  // Both refusals come before a task is made: one row has only an official page, the other id
  // differs in case.
  EXPECT_EQ(StartInstall("dingtalk").error().text(), "这个软件没有直连安装包，请用「去官网」下载");
  EXPECT_EQ(StartInstall("WeChat").error().text(), "清单里没有这个软件");
}

// The check and the installer, answered through the runner's hook.
TEST_F(StoreTest, SignatureThenInstallerThenJudgement) {
  // Taken from the catalogue, so the accepted answers stay in step with the row's signer.
  std::string wechat = Find("wechat")->signer;
  struct Case {
    const char* what;
    // "true" and "01" go on to the signature check, which shows that only "1" turns launching off.
    std::string nolaunch;
    std::string sig;  // PowerShell's answer
    std::optional<int> exit;  // the installer's exit code; nullopt: its start fails with 740
    const char* stage;
    const char* message;
    int exitCode;
    bool kept;
    std::vector<std::string> started;  // argv of what ran after the check
  } cases[] = {
      {"bad signature", "true", "BAD|HashMismatch", 0, "error", "安装包签名无效（HashMismatch），已中止", 0, true, {}},
      {"other signer", "01", "OK|CN=x, O=Someone Else", 0, "error", "签名主体不是预期的发布者", 0, true, {}},
      {"installed", "", "OK|CN=x, O=" + wechat, 0, "done", "安装完成，已自动清理安装包", 0, false,
       {kInstaller, "/S"}},
      {"reboot", "", "OK|CN=x, O=" + wechat, 3010, "done", "安装完成，已自动清理安装包", 3010, false,
       {kInstaller, "/S"}},
      {"cancelled", "", "OK|CN=x, O=" + wechat, 1602, "error",
       "安装未完成（退出码 1602），安装包已保留，可重新点安装重试", 1602, true, {kInstaller, "/S"}},
      {"exit 740", "", "OK|CN=x, O=" + wechat, 740, "error",
       "安装未完成（退出码 740），安装包已保留，可重新点安装重试", 740, true, {kInstaller, "/S"}},
      {"needs elevation", "", "OK|CN=x, O=" + wechat, std::nullopt, "done",
       "已提权启动安装，请在弹出的安装器里完成；安装包暂时保留，可手动清理", -1, true,
       {"cmd", "/c", "start", "", "WeChatSetup.exe", "/S"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    m.SetEnv("VELTRANE_STORE_NOLAUNCH", c.nolaunch);
    std::vector<std::vector<std::string>> started;
    std::vector<std::string> dirs;
    std::map<std::string, bool> activeDuringInstall;
    // Every process start lands here, so the signature check and the installer get scripted
    // answers and nothing really runs.
    ex::Recorder rec([&](const ex::Command& cmd) -> std::optional<ex::HookReply> {
      // Leaving out the first letter matches the program name with either a large or a small P.
      if (cmd.program.find("owershell") != std::string::npos) return ex::HookReply{.out = {.out = c.sig + "\r\n"}};
      std::vector<std::string> argv{cmd.program};
      argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
      started.push_back(argv);
      dirs.push_back(cmd.dir);
      // Sampled while the installer is supposedly running, the moment when the hold must be in
      // place.
      activeDuringInstall = downloads::InUse();
      // A refused start, unlike the "exit 740" case, has no exit code, and its text is what sends
      // the task to the elevated start.
      if (cmd.program == kInstaller && !c.exit)
        return ex::HookReply{.startError = Error("启动 WeChatSetup.exe 失败：请求的操作需要提升。")};
      return ex::HookReply{.out = {.exitCode = c.exit.value_or(0)}};
    });
    Task t = run();
    EXPECT_EQ(t.stage, c.stage);
    EXPECT_THAT(t.message, ::testing::StartsWith(c.message));
    if (t.stage == "error") {
      // Failures from the signature check onward fill both fields, unlike the download failures,
      // which set only the error.
      EXPECT_EQ(t.error, t.message);
    }
    EXPECT_EQ(t.exitCode, c.exitCode);
    EXPECT_EQ(fs::Exists(kInstaller), c.kept);
    // After a rejected signature neither the installer nor the shell may have been started.
    if (c.started.empty()) {
      EXPECT_TRUE(started.empty());
      continue;
    }
    ASSERT_FALSE(started.empty());
    // The last start counts: the elevation case first tries the installer directly and then goes
    // through cmd. The other cases start one process.
    EXPECT_EQ(started.back(), c.started);
    EXPECT_EQ(dirs.back(), R"(C:\h\downloads)");
    // Exactly one file is held, under the installer's final path.
    EXPECT_THAT(activeDuringInstall, ElementsAre(std::pair<const std::string, bool>(kInstaller, true)));
  }
  detail::WaitIdle();  // the hold ends with the task body, just after the task reads as done
  EXPECT_TRUE(downloads::InUse().empty());
}

TEST_F(StoreTest, OfficialPageOpensInTheBrowser) {
  std::vector<std::string> opened;
  // Optional, so the hook can be taken down before the first assertion that may leave the test.
  std::optional<platform::window::ScopedOpenHook> hook;
  hook.emplace([&](const std::string& u) { opened.push_back(u); });
  auto msg = OpenOfficial("vlc");
  hook.reset();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "已用浏览器打开「VLC 播放器」官网");
  // The official address was moved to the loopback origin as well, and the hook catches it before
  // a browser opens.
  EXPECT_THAT(opened, ElementsAre(srv.URL() + "/vlc/"));
  EXPECT_EQ(OpenOfficial("nope").error().text(), "清单里没有这个软件");
}

}  // namespace
}  // namespace veltrane::appstore
