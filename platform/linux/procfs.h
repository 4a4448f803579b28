// Readers of the kernel's /proc texts, shared by proc.cpp and sys.cpp. Pure functions over the text
// so that tests and the fuzz target feed them anything. Internal to platform/linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc.h"

namespace veltrane::platform::procfs {

// The folder the tables are read from: "/proc", or a test's stand-in.
std::string Root();

// /proc/<pid>/stat. Times and memory in the kernel's units (clock ticks, pages).
struct Stat {
  std::string_view comm;  // the kernel's short name, inside the text given
  char state = '?';
  int32_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t starttime = 0;  // ticks after boot
  uint64_t rss = 0;        // pages
  int32_t session = 0;
  uint64_t flags = 0;      // PF_* of the task
};
// nullopt when the line is not one (the name in parentheses may hold anything, ")" included).
std::optional<Stat> ParseStat(std::string_view text);

// /proc/<pid>/io: rchar and wchar, the bytes of all read and write calls.
struct IO {
  uint64_t rchar = 0;
  uint64_t wchar = 0;
};
std::optional<IO> ParseIO(std::string_view text);

// The real and effective uid of /proc/<pid>/status; nullopt without a "Uid:" line.
std::optional<std::pair<uint32_t, uint32_t>> ParseUids(std::string_view status);

// The "cpu" line of /proc/stat, in ticks. Idle counts waiting for I/O too, as Windows does.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};
std::optional<CpuTimes> ParseCpuTimes(std::string_view stat);
// "btime" of /proc/stat: the boot time in Unix seconds.
std::optional<int64_t> ParseBootTime(std::string_view stat);

// /proc/meminfo, in bytes.
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t commitLimit = 0;
  uint64_t committed = 0;
};
std::optional<MemInfo> ParseMemInfo(std::string_view text);

// "siblings" of the first processor in /proc/cpuinfo; nullopt when missing.
std::optional<int> ParseSiblings(std::string_view cpuinfo);

// The "Key=value" lines of `systemctl show` for the start-up timestamps (microseconds): the boot
// time in milliseconds from the kernel's start to the end of start-up (kernel + initrd + userspace),
// the span the journal's entries of earlier boots give; firmware and loader stamps do not count.
// nullopt when start-up has not finished or the text lacks the figure.
std::optional<uint64_t> ParseSystemdBootMs(std::string_view show);

// One earlier boot from the journal: its start (Unix microseconds) and its start-up time.
struct BootSpan {
  std::string bootId;
  int64_t startUs = 0;
  uint64_t ms = 0;
};
// "journalctl -o json" lines of systemd's "Startup finished" entries: one span per boot but
// skipBootId (the running one; dashes ignored), newest first. A boot starts at its entry's wall-clock
// time less the entry's time since boot; it took kernel + initrd + userspace, as the current boot.
// The last entry of a boot counts; lines that are not such an entry are passed over.
std::vector<BootSpan> ParseStartupFinished(std::string_view jsonLines, std::string_view skipBootId);

// The address ranges of /proc/<pid>/maps worth paging out, as [start, end): every mapping but the
// kernel's special ones ("[vdso]", "[vvar]", "[vsyscall]", ...), which refuse it, and inaccessible
// guard regions ("---"), which hold nothing. Lines that do not parse are passed over.
std::vector<std::pair<uint64_t, uint64_t>> PageOutRanges(std::string_view maps);

// One row of the table below root ("/proc" for the live one); proc::Get on procfs::Root().
Result<proc::Process> GetFrom(const std::string& root, int32_t pid, uint32_t fields);

// A /proc/<pid>/exe link's target without the kernel's " (deleted)" mark.
std::string_view StripDeleted(std::string_view target);

// The open flags of a descriptor, the octal "flags:" line of /proc/<pid>/fdinfo/<fd>.
std::optional<unsigned> FdinfoFlags(std::string_view text);

// A line of /proc/<pid>/maps ("addr perms offset maj:min inode path") that maps a file shared and
// writable ("rw-s"): the device as shown (none when it does not read as one), the inode, and the
// path shown (empty when none).
struct SharedWrite {
  std::optional<std::pair<unsigned, unsigned>> device;
  uint64_t inode = 0;
  std::string_view path;
};
std::optional<SharedWrite> SharedWritableMapping(std::string_view line);

}  // namespace veltrane::platform::procfs
