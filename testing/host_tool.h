// Host tools as judges of what the platform reads from the host (ps, free, df, vmstat), and a
// child that keeps one core busy while a test measures.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::testing {

// A word for a shell command line: paths may hold blanks, quotes and any other character.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The standard output of a shell command line; "" when it cannot start.
std::string HostOutput(const std::string& cmdline);

// Runs fn in a forked child that has dropped to the unprivileged user 65534 (no groups) and
// returns what fn returned; nullopt when the test does not run as root, so it cannot drop rights.
std::optional<std::string> AsNobody(const std::function<std::string()>& fn);

// A child of the test that spins on one core until the object goes.
class BusyChild {
 public:
  BusyChild();
  ~BusyChild();
  BusyChild(const BusyChild&) = delete;
  BusyChild& operator=(const BusyChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace veltrane::testing
