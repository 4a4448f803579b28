/*
 * Checks the line splitter alone and the repairs through their public calls, with a process hook
 * in place of PowerShell and a fake machine for files and environment. Deep repairs run as
 * background tasks, so a test starts one, waits with waitDone for the record to end and only then
 * compares. The recorder has to stay alive until then, as its hook answers the task's command.
 * Task records live in the process and not in the fake machine, so tests find theirs by the id
 * StartDeep returned.
 */
#include "internal/repair/repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/json.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "testing/fake_machine.h"
#include "testing/wait.h"

namespace veltrane::repair {
namespace {

namespace ex = platform::exec;

// Deep commands answered by the runner hook with the given output.
ex::Hook answer(std::string out, std::string err = "", int code = 0) {
  // Captures by value, since the hook runs after the arguments of answer are gone. Each command
  // gets the same reply, whatever it is.
  return [=](const ex::Command&) -> std::optional<ex::HookReply> {
    ex::HookReply r;
    r.out.out = out;
    r.out.err = err;
    r.out.exitCode = code;
    return r;
  };
}

TaskStatus waitDone(const std::string& id) {
  TaskStatus done;
  if (testing::WaitUntil(
          [&] {
            auto t = GetTask(id);
            // Keeps the very snapshot that was seen as done, so no second lookup is needed.
            if (t && t->done) done = *t;
            return t && t->done;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(5)))
    return done;
  // ADD_FAILURE is used because the fatal ASSERT macros work only in functions returning void. The
  // caller goes on with an empty record.
  ADD_FAILURE() << "task " << id << " never ended";
  return {};
}

TEST(LineSplitter, TrimsSkipsEmptyAndDropsOverlongLines) {
  // With a limit of 8 bytes, bb and b join across chunks to bbb, while the 13 bytes of
  // 0123456789abc go over it. The skip lasts into the next chunk, so def goes as well, and after
  // is kept. The word last has no line feed and comes only from Finish.
  LineSplitter s(8);
  std::vector<std::string> out;
  s.Feed("  a \r\n\n\t\nbb", out);
  s.Feed("b\n0123456789abc", out);  // over the limit, with the rest of it in the next chunk
  s.Feed("def\nafter\nlast", out);
  s.Finish(out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "bbb", "after", "last"}));
}

TEST(Deep, KeepsFiveHundredLinesAndTheFinalOne) {
  testing::FakeMachine m;
  std::string many;
  // 800 lines against a cap of 500: the first 500 stay, and the closing line makes 501.
  for (int i = 1; i <= 800; i++) many += "line " + std::to_string(i) + "\n";
  ex::Recorder rec(answer(many));
  auto t = StartDeep("sfc");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE(t->id.starts_with("sfc-")) << t->id;
  EXPECT_EQ(t->name, "SFC 系统文件检查修复");
  auto done = waitDone(t->id);
  ASSERT_EQ(done.output.size(), 501u);
  EXPECT_EQ(done.output[499], "line 500");
  EXPECT_EQ(done.output.back(), "[完成] 命令正常结束");
  EXPECT_TRUE(done.success);
  EXPECT_FALSE(done.running);
  EXPECT_FALSE(done.finished.IsZero());
  auto argv = rec.Argvs().at(0);
  EXPECT_TRUE(argv.back().ends_with("sfc /scannow")) << argv.back();
}

TEST(Deep, ErrorLinesExitCodeOverlongLineAndRawBytes) {
  testing::FakeMachine m;
  // 2 MiB against the splitter's default limit of 1 MiB, so this line vanishes whole while its
  // neighbours stay.
  std::string huge(2u << 20, 'x');
  ex::Recorder rec(answer("ok\n" + huge + "\nbad \xff byte\n", "denied\n", 3));
  auto t = StartDeep("chkdsk");
  ASSERT_TRUE(t);
  auto done = waitDone(t->id);
  EXPECT_EQ(done.output, (std::vector<std::string>{"ok", "bad \xff byte", "[err] denied", "[退出] exit status 3"}));
  EXPECT_FALSE(done.success);
  // Stored as read; the reply replaces the bad byte instead of failing.
  auto body = json::Encode(done);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("bad \\ufffd byte"), std::string::npos) << *body;
}

TEST(Deep, RunningTaskHasZeroFinishedAndPowerShellMissingFails) {
  testing::FakeMachine m;
  std::promise<void> release;
  // A shared future can be copied into the hook, and holding the reply back until set_value keeps
  // the task running while its record is looked at.
  auto gate = release.get_future().share();
  auto rec = std::make_unique<ex::Recorder>([gate](const ex::Command&) -> std::optional<ex::HookReply> {
    gate.wait();
    return ex::HookReply{};
  });
  auto t = StartDeep("dism");
  ASSERT_TRUE(t);
  auto now = GetTask(t->id);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->running);
  EXPECT_FALSE(now->done);
  EXPECT_TRUE(now->finished.IsZero());
  EXPECT_TRUE(now->output.empty());
  auto body = json::Encode(*now);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("finished":"0001-01-01T00:00:00Z")"), std::string::npos) << *body;
  EXPECT_NE(body->find(R"("output":[])"), std::string::npos) << *body;
  release.set_value();
  EXPECT_TRUE(waitDone(t->id).success);

  // Without the hook the machine has no PowerShell to start. StartDeep still succeeds, as the
  // start is tried on the task, and the failure shows up as the record's one closing line.
  rec.reset();
  auto failed = StartDeep("netsock");
  ASSERT_TRUE(failed);
  auto d = waitDone(failed->id);
  EXPECT_FALSE(d.success);
  ASSERT_EQ(d.output.size(), 1u);
  EXPECT_TRUE(d.output[0].starts_with("[退出] ")) << d.output[0];

  // An unknown action fails at once, before a record is made.
  auto bad = StartDeep("format");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "未知的深度修复项: format");
}

TEST(Quick, UnknownActionAndMissingPowerShell) {
  testing::FakeMachine m;
  // The leftover text shows that output is cleared even when the action is refused.
  std::string out = "stale";
  auto st = QuickAction("reboot", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "未知的修复项: reboot");
  EXPECT_EQ(out, "");
  st = QuickAction("flushdns", out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("失败"), std::string::npos) << st.error().text();
  // The role script cannot run here, so the answer is false and not an error.
  EXPECT_FALSE(IsAdmin());
}

TEST(Quick, TempRefusesUnsafeFoldersAndQuotesTheSafeOne) {
  testing::FakeMachine m;
  m.SetEnv("USERPROFILE", R"(C:\Users\u)");
  m.SetEnv("SystemRoot", R"(C:\Windows)");
  m.SetEnv("VELTRANE_HOME", R"(C:\Users\u\AppData\Local\Veltrane)");
  // This would answer a script with the success text, so the empty Commands() below is what shows
  // that no process was asked for.
  ex::Recorder rec(answer("临时目录已清理\n"));
  // The empty, relative and root values are refused by tempTarget; the other folders get past it
  // and are turned down by cleaner::EmptyTempFolder.
  for (std::string bad : {"", "temp", R"(C:\)", R"(C:\Users\u)", R"(c:\windows\)", R"(C:\Users\u\AppData\Local)",
                          R"(C:\Users\u\AppData\Local\Veltrane)", R"(\\srv\share)", R"(\\srv\share\)"}) {
    m.SetEnv("TEMP", bad);
    std::string out;
    EXPECT_FALSE(QuickAction("temp", out)) << bad;
  }
  m.UnsetEnv("TEMP");
  std::string out;
  EXPECT_FALSE(QuickAction("temp", out));

  // Places no temp clean may empty, in the spellings that once passed a text test: refused as
  // the caller's request (4xx), nothing removed, nothing started.
  m.Write(R"(C:\Windows\System32\kernel32.dll)", "k");
  m.Write(R"(C:\ProgramData\Microsoft\Crypto\key.bin)", "key");
  m.Write(R"(C:\Program Files\X\app.exe)", "app");
  m.Write(R"(C:\Users\Public\p.txt)", "p");
  m.Write(R"(C:\Users\other\o.txt)", "o");
  m.Write(R"(C:\Users\u\AppData\Roaming\r.dat)", "r");
  m.Write(R"(C:\Users\u\Desktop\d.txt)", "d");
  m.AddDrive('D');
  m.Write(R"(D:\data\x.dat)", "x");
  // Several of these are the profile folder written another way, such as with a trailing dot or
  // blank, which Windows ignores in names. tempTarget does not trim the value, so the blank
  // reaches the judge.
  for (std::string bad : {R"(C:\Windows\System32)", R"(C:\ProgramData)", R"(C:\ProgramData\Microsoft)", R"(C:\Program Files\X)",
                          R"(C:\Users\u\AppData\Roaming)", R"(C:\Users\Public)", R"(C:\Users\other)", R"(D:\data)",
                          R"(\\?\UNC\localhost\C$\Users\u)", R"(\\?\c:\users\U\.)", R"(\??\C:\Users\u)",
                          R"(\\localhost\C$\Users\u)", R"(\\127.0.0.1\c$\Users\u)", R"(C:\Users\u.)", "C:\\Users\\u ",
                          R"(C:\Users\u\Desktop)", R"(C:\Users\u\Documents\..\Desktop)"}) {
    m.SetEnv("TEMP", bad);
    auto st = QuickAction("temp", out);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(Errc::kAccessDenied) || st.error().Is(Errc::kInvalid)) << bad << ": " << st.error().text();
  }
  for (const char* keep : {R"(C:\Windows\System32\kernel32.dll)", R"(C:\ProgramData\Microsoft\Crypto\key.bin)",
                           R"(C:\Program Files\X\app.exe)", R"(C:\Users\Public\p.txt)", R"(C:\Users\other\o.txt)",
                           R"(C:\Users\u\AppData\Roaming\r.dat)", R"(C:\Users\u\Desktop\d.txt)", R"(D:\data\x.dat)"}) {
    EXPECT_TRUE(platform::fs::Exists(keep)) << keep;
  }
  EXPECT_TRUE(rec.Commands().empty());

  // The real temp folder is emptied in-process, what is inside only.
  const std::string temp = R"(C:\Users\u\AppData\Local\Temp\it's [1])";
  m.SetEnv("TEMP", temp);
  m.Write(temp + R"(\sub\junk.tmp)", "j");
  ASSERT_TRUE(QuickAction("temp", out));
  EXPECT_EQ(out, "临时目录已清理");
  EXPECT_FALSE(platform::fs::Exists(temp + R"(\sub)"));
  // The folder itself has to stay, since programs go on using %TEMP% after the clean.
  EXPECT_TRUE(platform::fs::IsDir(temp));
  EXPECT_TRUE(rec.Commands().empty());
}

}  // namespace
}  // namespace veltrane::repair
