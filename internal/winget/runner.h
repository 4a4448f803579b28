// One hidden child with a time limit on the program's clock, so that a test clock can reach it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/exec.h"

namespace veltrane::winget::detail {

struct RunOut {
  std::string out;
  int exitCode = 0;
  bool timedOut = false;          // the limit was reached and the child killed
  std::optional<Error> startErr;  // it never started
  std::optional<Error> waitErr;   // waiting for it failed
  bool Failed() const { return startErr || waitErr || timedOut || exitCode != 0; }
};

// Runs program with args (each one argument, never through a shell), hidden and without a
// console; joined puts standard error into the same text; onOutput, when set, gets the output as
// it comes instead of out.
RunOut runTool(std::string program, std::vector<std::string> args, std::chrono::nanoseconds limit,
               bool joined = true, platform::exec::OutputFn onOutput = {});

inline RunOut runWinget(std::vector<std::string> args, std::chrono::nanoseconds limit, bool joined = true,
                        platform::exec::OutputFn onOutput = {}) {
  return runTool("winget", std::move(args), limit, joined, std::move(onOutput));
}

}  // namespace veltrane::winget::detail
