// A process table in the layout of /proc, in a temp folder, read by platform/proc.h and the
// system figures of platform/sys.h for the life of the object:
//
//   testing::FakeProc t;
//   t.Add({.pid = 42, .exe = m.Host(R"(C:\Tools\a.exe)"), .utime = 100});
//   t.SetCpu(1000, 800);  // /proc/stat's cpu line: total and idle ticks
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc.h"
#include "testing/temp_dir.h"

namespace veltrane::testing {

struct FakeProcess {
  int32_t pid = 0;
  int32_t ppid = 1;
  std::string exe;  // the exe link's target; empty: no link (a kernel thread)
  char state = 'S';
  uint64_t utime = 0;      // ticks
  uint64_t stime = 0;
  uint64_t starttime = 0;  // ticks after boot
  uint64_t rssPages = 0;
  std::vector<std::string> argv;
  bool io = false;
  uint64_t rchar = 0;
  uint64_t wchar = 0;
  std::string comm = "x";
  int64_t uid = -1;  // real and effective; -1: the test's own
  int32_t session = 1;
  bool kernelThread = false;
  std::vector<uint64_t> sockets;  // inodes of its socket descriptors (see net/unix)
};

class FakeProc {
 public:
  FakeProc();  // "stat" with btime 1700000000 and a cpu line of zeros
  ~FakeProc();
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  void Add(const FakeProcess& p);
  // The process has exited: its folder is gone (so its pid may be added again).
  void Remove(int32_t pid);
  // /proc/stat: the cpu line split as user = total - idle, idle = idle, and the boot time.
  void SetCpu(uint64_t totalTicks, uint64_t idleTicks);
  void SetBootTime(int64_t unixSec);
  // Any file below the root ("meminfo", "cpuinfo", "7/stat").
  void Write(const std::string& rel, const std::string& text);
  const std::string& Root() const { return tmp_.path(); }

 private:
  void writeStat();
  TempDir tmp_{"veltrane-proc"};
  std::optional<platform::proc::ScopedRoot> root_;
  uint64_t total_ = 0, idle_ = 0;
  int64_t btime_ = 1700000000;
};

}  // namespace veltrane::testing
