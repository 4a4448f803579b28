// Child processes as a Windows program starts them: an argv vector (never a shell string), a hidden
// window, a time-out that kills the whole tree, joined or separate output and an exit code.
//
// Programs resolve only on the profile's Windows search path (PATHEXT order) or through a Windows
// path; a Linux binary that happens to share a tool's name is never taken for it. reg and schtasks
// are served in-process against the emulated registry and task store and robocopy against fs;
// explorer and rundll32's URL handler open through the desktop's opener (see platform/shell.h).
// PowerShell does not exist on this machine: starting it fails with a clear error. Tests install a
// ScopedHook that sees every Command and may answer it with canned output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veltrane::platform::exec {

inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kDetachedProcess = 0x00000008;
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;

struct Command {
  std::string program;            // Windows path or bare name ("powershell", "reg.exe")
  std::vector<std::string> args;  // passed one by one, never through a shell
  std::string dir;                // Windows working folder; empty = inherit
  // Added to, or replacing, the profile's block; names compare without regard to case and a
  // replaced variable keeps the block's spelling. The child, a host program, also gets the host's
  // PATH (a Windows Path means nothing to its loader) and a few host variables the block lacks
  // (HOME, LANG, TZ, VELTRANE_MACHINE, the display's).
  std::vector<std::pair<std::string, std::string>> env;
  bool hidden = false;          // hidden window (recorded only; there is no window here)
  uint32_t creationFlags = 0;   // e.g. kCreateNoWindow (recorded only)
  std::chrono::milliseconds timeout{0};  // 0 = none; on expiry the whole process tree is killed
  bool combineOutput = false;   // stdout and stderr into Output::out, in the order written
  std::string stdinData;        // the child's whole standard input; empty = an empty input
};

struct Output {
  // The child's exit code. A child killed by the time-out, by Kill or by a signal reports 1, the
  // code TerminateProcess gives on Windows.
  int exitCode = 0;
  std::string out;  // standard output (and error output when combineOutput is set)
  std::string err;  // standard error output when combineOutput is not set
  bool timedOut = false;
};

// Go's text for a finished process that did not succeed ("exit status 1"), for the callers'
// "%v %s" messages; an exit code of 0 gives "".
std::string ExitText(const Output& o);

// Called for each piece of output as it arrives, from the process's own reader thread.
using OutputFn = std::function<void(std::string_view chunk, bool isErr)>;

// A started child. Moving is allowed; dropping a Process that was not waited for leaves the child
// running (it is reaped in the background), as a Windows handle closed early would.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // The host pid of the child (its process group has the same id); 0 for a hook's or an in-process
  // tool's answer.
  int Pid() const;
  bool Valid() const;

  // Waits for the child's exit and the end of its output. The output that did not go to the
  // callback given to Start is in out/err. The time-out of the Command applies from the start;
  // a stop request kills the tree as the time-out does, and then fails with kCanceled.
  Result<Output> Wait(std::stop_token stop = {});

  // Kills the whole process tree (SIGKILL to the child's group). Harmless after the exit.
  void Kill();

  struct State;  // the implementation's
  explicit Process(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> s_;
};

// Starts the child. Fails only when it cannot start: program not found (kNotFound, "启动 <program>
// 失败：系统找不到指定的文件。"), PowerShell asked for (kNotFound), not a program (kInvalid),
// working folder missing (kNotFound), or the hook's start error.
// With onOutput set, every chunk goes to it and Wait's Output carries no text.
Result<Process> Start(const Command& cmd, OutputFn onOutput = {});

// Start and Wait. A time-out is not an error: the Output has timedOut set and exit code 1.
// A stop request kills the tree and fails with kCanceled.
Result<Output> Run(const Command& cmd, std::stop_token stop = {});

// The Windows path of a program found on the profile's search path, trying the name as given
// (when it has an extension) and then each PATHEXT extension (.COM;.EXE;.BAT;.CMD by default).
// A name holding a path separator or a drive is checked as that path only. nullopt when none.
std::optional<std::string> LookPath(std::string_view name);

// The Windows command line of the Command: the program and each argument quoted by the standard
// rules (the inverse of CommandLineToArgvW, as Go's syscall.EscapeArg writes it).
std::string CommandLine(const Command& cmd);
// One argument quoted by those rules ("" for an empty argument).
std::string EscapeArg(std::string_view arg);
// The arguments of a Windows command line as CommandLineToArgvW splits what follows the program.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Test hook: sees every Command before it starts (the in-process tools included); answering a
// value short-circuits the real start. The reply's delay is slept through base/clock and obeys the
// Command's time-out (a longer delay gives timedOut and exit code 1, no text).
struct HookReply {
  Output out;
  std::chrono::milliseconds delay{0};
  std::optional<Error> startError;  // Start fails with this error
};
using Hook = std::function<std::optional<HookReply>(const Command&)>;

// Installs a hook for its life; the hook installed before comes back at its end, so scopes nest.
// An empty hook lets every Command start for real.
class ScopedHook {
 public:
  explicit ScopedHook(Hook h = {});
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

  // Answers with h from now on, until the end of this scope.
  void Set(Hook h);

 private:
  Hook previous_;
};

// Records every Command that reaches Start (hook or not) while alive; one recorder at a time.
// Its hook answers nothing unless `answer` is given, so real starts still happen.
class Recorder {
 public:
  explicit Recorder(Hook answer = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<Command> Commands() const;
  // Each recorded command as its argv: program first, then the arguments.
  std::vector<std::vector<std::string>> Argvs() const;
  void Reset();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace veltrane::platform::exec
