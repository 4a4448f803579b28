// The process table as the Windows process functions show it: one row per process with its parent,
// its image as a Windows path, its times, working set, state, I/O counters and command line.
// Here the rows come from /proc. The actions at the end (end, trim, suspend) open the process first
// and pass the fence of platform/fence.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace veltrane::platform::proc {

// What a read fills besides pid and parent pid. Each costs its own read per process, so a caller
// asks only for what it shows.
enum Field : uint32_t {
  kImage = 1u << 0,        // image and name
  kTimes = 1u << 1,        // start, userSec, systemSec
  kMemory = 1u << 2,       // workingSet
  kState = 1u << 3,        // stopped
  kIO = 1u << 4,           // ioReadable, readBytes, writeBytes
  kCommandLine = 1u << 5,  // commandLine
  kOwner = 1u << 6,        // uid, euid
  kAll = (1u << 7) - 1,
};

struct Process {
  int32_t pid = 0;
  int32_t ppid = 0;
  // The executable as a Windows path, " (deleted)" dropped; empty when it cannot be read (kernel
  // threads, exited processes, images no mount shows), and then name is empty too.
  std::string image;
  std::string name;  // image's last element
  // The kernel's short name of the process (at most 15 bytes), read with every row: what is left
  // to call a process by when its image cannot be read.
  std::string kernelName;
  int32_t session = 0;        // the session id, read with every row
  bool kernelThread = false;  // read with every row
  int64_t uid = -1;           // real and effective user; -1 when unread
  int64_t euid = -1;
  Time start;        // zero when unread
  double userSec = 0;
  double systemSec = 0;
  uint64_t workingSet = 0;  // resident bytes
  bool stopped = false;     // stopped by a signal or a tracer (suspended, in Windows terms)
  bool ioReadable = false;
  uint64_t readBytes = 0;   // bytes passed through read calls, as Windows' transfer counts
  uint64_t writeBytes = 0;
  // The Windows command line: each argument quoted by the Windows rules, the program's host path
  // seen as its Windows path. Empty for kernel threads.
  std::string commandLine;
};

// Every process that is still there when its row is read, in pid order. A process that exits
// while the table is read is left out. Fails only when the table itself cannot be read.
Result<std::vector<Process>> List(uint32_t fields);

// One process; kNotFound when no such pid runs.
Result<Process> Get(int32_t pid, uint32_t fields);

// GetCurrentProcessId.
int32_t CurrentPid();

// Tests: reads the table from a folder in the layout of /proc ("<pid>/stat", "<pid>/exe", "stat",
// "meminfo", "cpuinfo", ...) instead, for the life of the object; the system figures of
// platform/sys.h read it too.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::string folder);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::string previous_;
};

// ---- Acting on one process, as OpenProcess and the calls on its handle do ----

// An open process: a pidfd, so that a pid reused after Open is never the one acted on.
class Handle {
 public:
  Handle() = default;
  ~Handle();
  Handle(Handle&& o) noexcept;
  Handle& operator=(Handle&& o) noexcept;
  int32_t pid() const { return pid_; }
  int fd() const { return fd_; }  // the pidfd, -1 when not open

 private:
  friend Result<Handle> Open(int32_t pid, Time start);
  int fd_ = -1;
  int32_t pid_ = 0;
};

// Opens pid once the fence allows it; the refusal is kAccessDenied with the fence's reason. When
// start is not zero the process must still have that start time, read after the pidfd is open so
// that it is this process's: otherwise kNotFound with "进程已变化，请刷新列表". A pid that does not
// run is kNotFound with the system's message. Always reads the live /proc, whatever a test set.
Result<Handle> Open(int32_t pid, Time start);

// TerminateProcess: SIGKILL. Errors carry the system's message.
Status Terminate(const Handle& h);

// EmptyWorkingSet: every mapping but the kernel's special ones is paged out (process_madvise with
// MADV_PAGEOUT, IOV_MAX ranges a call). Ranges the kernel will not page out (locked, device
// memory, unmapped meanwhile) are passed over. Errors carry the system's message.
Status EmptyWorkingSet(const Handle& h);

// NtSuspendProcess and NtResumeProcess: SIGSTOP and SIGCONT. The NTSTATUS: 0 on success,
// 0xC0000022 when refused, 0xC000010A when the process has ended, 0xC0000001 otherwise.
uint32_t SuspendResume(const Handle& h, bool suspend);

}  // namespace veltrane::platform::proc
