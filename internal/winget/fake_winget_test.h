// A fake machine with winget.exe on its search path and a runner hook that answers winget's
// commands with canned console text, counting what ran.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/winget/winget.h"
#include "platform/exec.h"
#include "testing/fake_machine.h"

namespace veltrane::winget::testutil {

namespace ex = platform::exec;

struct FakeWinget {
  using Answer = std::function<std::optional<ex::HookReply>(const std::vector<std::string>& argv)>;

  testing::FakeMachine m;
  std::mutex mu;
  std::vector<std::vector<std::string>> argvs;  // program first
  Answer answer;

  explicit FakeWinget(bool hook = true) {
    m.SetEnv("VELTRANE_HOME", R"(C:\h)");
    m.SetSearchPath({R"(C:\wa)"});
    WriteScript("exit 0\n");
    detail::ResetForTest();
    if (hook) {
      execHook.Set([this](const ex::Command& c) -> std::optional<ex::HookReply> {
        std::vector<std::string> a{c.program};
        a.insert(a.end(), c.args.begin(), c.args.end());
        Answer fn;
        {
          std::lock_guard lk(mu);
          argvs.push_back(a);
          fn = answer;
        }
        if (fn) return fn(a);
        return ex::HookReply{};
      });
    }
  }
  ~FakeWinget() { detail::ResetForTest(); }

  // The fake winget.exe, a shell script that real starts run.
  void WriteScript(const std::string& body) {
    m.Write(R"(C:\wa\winget.exe)", "#!/bin/sh\n" + body);
    std::filesystem::permissions(m.Host(R"(C:\wa\winget.exe)"), std::filesystem::perms(0755));
  }
  void Answer1(Answer a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  int Count(std::string_view verb) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& a : argvs) n += a.size() > 1 && a[1] == verb;
    return n;
  }
  std::vector<std::vector<std::string>> Argvs() {
    std::lock_guard lk(mu);
    return argvs;
  }

  ex::ScopedHook execHook;  // last: gone before what it reads
};

// The program's clock, moved only by the test.
struct ManualClock {
  clock::FakeClock c{Time::FromUnix(1'800'000'000)};
  clock::ScopedClock use{c};
};

inline ex::HookReply Reply(std::string out, int code = 0) {
  ex::HookReply r;
  r.out.out = std::move(out);
  r.out.exitCode = code;
  return r;
}

}  // namespace veltrane::winget::testutil
