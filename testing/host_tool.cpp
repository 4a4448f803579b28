#include "testing/host_tool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace veltrane::testing {

std::string HostOutput(const std::string& cmdline) {
  std::string out;
  FILE* f = ::popen(cmdline.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

BusyChild::BusyChild() : pid_(::fork()) {
  if (pid_ == 0) {
    for (;;) asm volatile("");
  }
}

BusyChild::~BusyChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace veltrane::testing
