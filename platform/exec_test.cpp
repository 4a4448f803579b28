/*
 * Starts real children through exec and checks what reaches them and what comes back. The fixture
 * puts shell scripts at Windows paths of a fake machine, so a command goes through the search
 * path, the environment block and the folder mapping before /bin/sh runs it. The tests that end a
 * process tree have the script write its grandchild's pid to a file, then watch /proc until that
 * process is gone. Hook tests answer with canned output instead, and the last two tests check
 * command-line quoting on strings alone.
 */
#include "platform/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/linux/tools.h"
#include "platform/machine.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::platform::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fake machine with tools under C:\Windows\System32 and C:\Tools, played by shell scripts.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetSearchPath({"C:\\Windows\\System32", "C:\\Tools"});
    // Upper case here, so that a test can override it under a lower-case name.
    m_.SetEnv("VELTRANE_EDITION", "release");
    m_.Mkdir("C:\\Work");
    m_.Mkdir("C:\\Tools");
  }
  // The kernel goes by the #! line and the execute bit, so the same kind of script can play an
  // .exe, .bat or .cmd. Without the chmod the start would fail.
  void script(const std::string& winPath, const std::string& body) {
    m_.Write(winPath, "#!/bin/sh\n" + body);
    chmod(m_.Host(winPath).c_str(), 0755);
  }

  // gtest builds a new fixture for each test, so scripts and settings don't carry over.
  veltrane::testing::FakeMachine m_;
};

TEST_F(ExecTest, RunsAChildWithArgvStdinEnvAndFolder) {
  script("C:\\Tools\\probe.cmd",
         "printf '%s|' \"$@\"; echo\n"
         "echo to-err >&2\n"
         "cat\n"
         "echo \"ed=$VELTRANE_EDITION x=$EXTRA\"\n"
         "pwd\n"
         "exit 3\n");
  Command c;
  c.program = "probe";
  // Each argument would suffer if a shell or a joined command line came between: a space, an empty
  // string, a quote, and a variable followed by a separator.
  c.args = {"a b", "", "c\"d", "$HOME;ls"};
  // The script's cat returns only at the end of its input, so the later lines also show that stdin
  // was closed after this text.
  c.stdinData = "line from stdin\n";
  c.env = {{"veltrane_edition", "dev"}, {"EXTRA", "1"}};
  c.dir = "C:\\work";
  auto r = exec::Run(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
  std::istringstream lines(r->out);
  std::string l;
  std::getline(lines, l);
  EXPECT_EQ(l, "a b||c\"d|$HOME;ls|");  // each argument arrives whole, nothing expanded
  std::getline(lines, l);
  EXPECT_EQ(l, "line from stdin");
  std::getline(lines, l);
  EXPECT_EQ(l, "ed=dev x=1");  // the override replaced the block's variable despite the case
  std::getline(lines, l);
  // The folder was asked for as C:\work, yet the child sees the spelling it was created with.
  EXPECT_EQ(l, m_.Host("C:\\Work"));
  EXPECT_EQ(r->err, "to-err\n");
  EXPECT_EQ(ExitText(*r), "exit status 3");
}

TEST_F(ExecTest, CombinedOutputKeepsOrderAndStreamingDeliversChunks) {
  script("C:\\Tools\\mix.exe", "echo one; echo two >&2; echo three\n");
  Command c{.program = "mix.exe", .combineOutput = true};
  auto r = exec::Run(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");

  std::string out, err;
  // The callback runs on the process's reader thread, so both strings are guarded here and again
  // when they are read. Chunks need not match lines, hence the append.
  std::mutex mu;
  auto p = Start({.program = "mix"}, [&](std::string_view chunk, bool isErr) {
    std::lock_guard lk(mu);
    (isErr ? err : out).append(chunk);
  });
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(p->Pid(), 0);
  auto w = p->Wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->out, "");  // it all went to the callback
  std::lock_guard lk(mu);
  EXPECT_EQ(out, "one\nthree\n");
  EXPECT_EQ(err, "two\n");
}

// True once the pid is gone or only a zombie waiting for its new parent.
bool gone(pid_t pid) {
  return testing::WaitUntil(
      [pid] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        if (!st) return true;
        std::string all((std::istreambuf_iterator<char>(st)), {});
        // The line reads like "42 (sleep) Z 1". The name may itself hold a parenthesis, so the
        // last one is taken; here it is at index 9 and the state letter at 11.
        auto close = all.rfind(')');
        return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
      },
      std::chrono::seconds(10));
}

pid_t readPid(const std::string& path) {
  pid_t pid = 0;
  // The script writes the file in its own time, so a missing or still empty file means try again.
  // After ten seconds the result is 0, which callers must check.
  testing::WaitUntil(
      [&] {
        std::ifstream f(path);
        return f >> pid && pid > 0;
      },
      std::chrono::seconds(10));
  return pid > 0 ? pid : 0;
}

// A child that outlives us (an uninstaller) must not hold our port or files: only 0, 1 and 2 pass.
TEST_F(ExecTest, ChildGetsNoDescriptorOfOurs) {
  int held = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a library might open a socket
  ASSERT_GE(held, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 77 would reach the child unless the
  // start closes it. A fixed number lets the script look for it by name.
  ASSERT_EQ(::dup2(held, 77), 77);
  script("C:\\Tools\\fds.exe", "for n in 0 1 2 77; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done\n");
  auto r = exec::Run(Command{.program = "fds.exe"});
  ::close(77);
  ::close(held);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "0 1 2 ");
}

TEST_F(ExecTest, TimeOutKillsTheWholeTree) {
  std::string pidFile = m_.Root() + "/grandchild.pid";
  // The shell's background sleep is the grandchild, and wait keeps the shell alive beside it.
  // Killing only the shell would leave the sleep running.
  script("C:\\Tools\\hang.bat", "sleep 30 &\necho $! > \"$1\"\necho started\nwait\n");
  Command c{.program = "hang", .args = {pidFile}, .timeout = std::chrono::milliseconds(1500)};
  auto r = exec::Run(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->out, "started\n");  // output written before the kill is kept
  pid_t grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  // The sleep can't pass by ending on its own: the time-out and both polls take at most 1.5 + 10 +
  // 10 seconds, less than its 30.
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(ExecTest, StopAndKillEndTheTree) {
  std::string pidFile = m_.Root() + "/gc.pid";
  script("C:\\Tools\\hang.bat", "sleep 30 &\necho $! > \"$1\"\necho ready\nwait\n");

  // A stop request: the tree dies and Run reports the cancellation.
  std::promise<void> ready;
  // Output may come in several chunks, and a second set_value would throw, hence the flag. The
  // script prints only after writing the pid file, so the stop can't come before the pid is
  // recorded.
  auto p = Start({.program = "hang", .args = {pidFile}}, [&, once = false](std::string_view, bool) mutable {
    if (!once) ready.set_value();
    once = true;
  });
  ASSERT_TRUE(p) << p.error().text();
  std::stop_source stop;
  // Wait blocks this thread, so the stop has to come from another one.
  std::jthread stopper([&] {
    ready.get_future().wait();
    stop.request_stop();
  });
  auto r = p->Wait(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kCanceled));
  pid_t gc = readPid(pidFile);
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(gone(gc));

  // Kill from another thread.
  std::string pidFile2 = m_.Root() + "/gc2.pid";
  auto q = Start({.program = "hang", .args = {pidFile2}});
  ASSERT_TRUE(q);
  // Reading the pid first makes sure the grandchild exists before the kill.
  pid_t gc2 = readPid(pidFile2);
  ASSERT_GT(gc2, 0);
  q->Kill();
  // Unlike a stop request, Kill leaves Wait a normal result, with exit code 1.
  auto w = q->Wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->exitCode, 1);
  EXPECT_TRUE(gone(gc2));
  q->Kill();  // after the exit: nothing happens
}

TEST_F(ExecTest, ResolvesOnlyOnTheWindowsSearchPath) {
  // The host has python3 (and maybe python) on its own PATH; neither is a Windows tool here.
  for (std::string name : {"python", "python3", "sh", "/usr/bin/python3", "C:\\usr\\bin\\env"}) {
    EXPECT_EQ(LookPath(name), std::nullopt) << name;
    auto r = exec::Run({.program = name});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(Errc::kNotFound));
    EXPECT_EQ(r.error().text(), "启动 " + name + " 失败：系统找不到指定的文件。");
  }

  script("C:\\Tools\\both.BAT", "echo bat\n");
  script("C:\\Tools\\both.exe", "echo exe\n");
  script("C:\\Tools\\plain", "echo plain\n");
  script("C:\\Windows\\System32\\where.exe", "echo where\n");
  EXPECT_EQ(LookPath("both"), "C:\\Tools\\both.exe");  // PATHEXT order: .EXE before .BAT
  // A name found by search comes back in the file's own spelling, while the full path below keeps
  // the caller's spelling and only gains the extension.
  EXPECT_EQ(LookPath("BOTH.bat"), "C:\\Tools\\both.BAT");
  EXPECT_EQ(LookPath("WHERE"), "C:\\Windows\\System32\\where.exe");
  EXPECT_EQ(LookPath("plain"), std::nullopt);  // no extension: not a program on Windows
  EXPECT_EQ(LookPath("c:\\tools\\both"), "c:\\tools\\both.exe");
  auto r = exec::Run({.program = "both"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "exe\n");

  // A working folder that does not exist fails the start.
  auto bad = exec::Run({.program = "both", .dir = "C:\\Nowhere"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("目录名称无效"));
}

TEST_F(ExecTest, PowerShellDoesNotExistUnlessTheHookAnswers) {
  // Even a file at the standard place does not make it run.
  script("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "echo ran\n");
  for (std::string name : {"powershell", "PowerShell.exe", "pwsh",
                           "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}) {
    auto r = exec::Run({.program = name, .args = {"-Command", "1"}});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(Errc::kNotFound));
    EXPECT_EQ(r.error().text(), "启动 " + name + " 失败：本机没有 Windows PowerShell");
  }
  // The hook is asked before PowerShell is refused. Returning nullopt lets any other command go on
  // to its real start.
  ScopedHook hook([](const Command& c) -> std::optional<HookReply> {
    if (c.program != "powershell") return std::nullopt;
    return HookReply{.out = {.exitCode = 0, .out = "{\"a\":1}\r\n"}};
  });
  auto r = exec::Run({.program = "powershell"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "{\"a\":1}\r\n");
}

TEST_F(ExecTest, HookSeesTheCommandAsBuiltAndAnswersForIt) {
  Recorder rec([](const Command& c) -> std::optional<HookReply> {
    if (c.program == "fail") return HookReply{.startError = Error("拒绝访问。", Errc::kAccessDenied)};
    if (c.program == "slow") return HookReply{.out = {.out = "late"}, .delay = std::chrono::hours(1)};
    return HookReply{.out = {.exitCode = 5, .out = "o", .err = "e"}};
  });
  Command c{.program = "C:\\Tools\\x.exe",
            .args = {"/a", "two words", ""},
            .dir = "C:\\Work",
            .env = {{"K", "V"}},
            .hidden = true,
            .creationFlags = kCreateNoWindow,
            .combineOutput = true};
  auto r = exec::Run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 5);
  // Joining applies to a hook's answer too: "o" and "e" become "oe", and err stays empty.
  EXPECT_EQ(r->out, "oe");
  EXPECT_EQ(r->err, "");

  auto f = exec::Run({.program = "fail"});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(Errc::kAccessDenied));

  // A delay beyond the time-out ends as a time-out, slept on the installed clock.
  clock::FakeClock fake(Time::FromUnix(1700000000));
  // Sleeping moves the fake time forward, so the hour's delay costs no real time.
  fake.SetAutoAdvance(true);
  clock::ScopedClock use(fake);
  // The delay of one hour exceeds the two minutes, so the canned text is dropped. The next call
  // has no time-out, sleeps the full hour and gets the text.
  auto s = exec::Run({.program = "slow", .timeout = std::chrono::minutes(2)});
  auto s2 = exec::Run({.program = "slow"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->timedOut);
  EXPECT_EQ(s->exitCode, 1);
  EXPECT_EQ(s->out, "");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->out, "late");

  auto cmds = rec.Commands();
  // The start that failed is recorded as well, next to the canned answer and the two slow ones.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_THAT(rec.Argvs()[0], ElementsAre("C:\\Tools\\x.exe", "/a", "two words", ""));
  EXPECT_EQ(cmds[0].dir, "C:\\Work");
  EXPECT_TRUE(cmds[0].hidden);
  EXPECT_EQ(cmds[0].creationFlags, kCreateNoWindow);
  EXPECT_EQ(cmds[0].env, (std::vector<std::pair<std::string, std::string>>{{"K", "V"}}));
  rec.Reset();
  EXPECT_TRUE(rec.Commands().empty());
}

// Surrounding quotes appear only for an empty argument or one with a space or tab. A quote
// character alone is escaped without them.
TEST(CommandLine, QuotesByTheWindowsRules) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "a\\b"},                      // backslashes not before a quote stay single
      {"a\\\"b", "a\\\\\\\"b"},              // before a quote they double, and the quote is escaped
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // before the closing quote they double
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (auto& c : cases) EXPECT_EQ(EscapeArg(c.arg), c.want) << c.arg;

  // In the script text a single backslash stands before the second quote. It doubles, and one more
  // escapes the quote, which gives three in a row.
  Command ps{.program = "powershell",
             .args = {"-NoProfile", "-Command", "Get-Item \"C:\\a b\\\"; echo ok"}};
  EXPECT_EQ(CommandLine(ps), "powershell -NoProfile -Command \"Get-Item \\\"C:\\a b\\\\\\\"; echo ok\"");
}

TEST(CommandLine, SplittingUndoesQuoting) {
  std::vector<std::string> args = {"", "a b", "a\\\\b\\", "\"", "\\\"", "x\\\\\"y z", "tab\tx", "\\\\", "中文 参数"};
  std::string line;
  // The first argument is empty but is written as two quote characters, so line is no longer empty
  // and the separator before the second argument is kept.
  for (auto& a : args) line += (line.empty() ? "" : " ") + EscapeArg(a);
  EXPECT_EQ(tools::SplitCommandLine(line), args);
  // Runs of spaces count as one separator, and a doubled quote inside a quoted part gives one
  // literal quote without ending that part.
  EXPECT_THAT(tools::SplitCommandLine("  --auto-clean   \"a \"\" b\" c"), ElementsAre("--auto-clean", "a \" b", "c"));
}

}  // namespace
}  // namespace veltrane::platform::exec
