/*
 * Builds a process table as files and symlinks in a temp folder. The constructor writes the first
 * stat before root_ points the platform's readers at the folder. Text goes out through Write,
 * which replaces whole files, while the socket descriptors and the exe are links.
 */
#include "testing/fake_proc.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/proc.h"

namespace veltrane::testing {

FakeProc::FakeProc() {
  writeStat();
  root_.emplace(tmp_.path());
}

FakeProc::~FakeProc() = default;

void FakeProc::Write(const std::string& rel, const std::string& text) {
  std::filesystem::path p = tmp_.Join(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void FakeProc::Add(const FakeProcess& p) {
  std::string dir = std::to_string(p.pid);
  // Fields 3 to 24 of the kernel's line; the rest is never read.
  Write(dir + "/stat", fmt::format("{} ({}) {} {} 1 {} 0 -1 {} 0 0 0 0 {} {} 0 0 20 0 1 0 {} 1000 {} 0 0 0\n", p.pid,
                                   p.comm, p.state, p.ppid, p.session, p.kernelThread ? 0x00200040 : 0x00400000,
                                   p.utime, p.stime, p.starttime, p.rssPages));
  // The same number fills all four Uid columns: real, effective, saved and file system.
  int64_t uid = p.uid < 0 ? static_cast<int64_t>(::getuid()) : p.uid;
  Write(dir + "/status", fmt::format("Name:\t{}\nState:\t{}\nUid:\t{}\t{}\t{}\t{}\n", p.comm, p.state, uid, uid, uid, uid));
  for (size_t i = 0; i < p.sockets.size(); ++i) {
    std::filesystem::create_directories(tmp_.Join(dir + "/fd"));
    std::error_code ec;
    // Descriptors count from 3, after the standard three: sockets {70, 71} give fd/3 ->
    // socket:[70] and fd/4 -> socket:[71]. A symlink may dangle, so the target need not exist. An
    // existing link is an error, so Remove a pid before adding it again.
    std::filesystem::create_symlink(fmt::format("socket:[{}]", p.sockets[i]), tmp_.Join(fmt::format("{}/fd/{}", dir, i + 3)), ec);
    if (ec) ADD_FAILURE() << "fd link: " << ec.message();
  }
  std::string cmd;
  // Each argument ends in a NUL, as in the kernel's file, so blanks inside one survive: {"a", "b
  // c"} becomes a, NUL, b c, NUL.
  for (const auto& a : p.argv) cmd += a + '\0';
  Write(dir + "/cmdline", cmd);
  if (p.io) Write(dir + "/io", fmt::format("rchar: {}\nwchar: {}\nsyscr: 1\nsyscw: 1\n", p.rchar, p.wchar));
  if (!p.exe.empty()) {
    std::error_code ec;
    std::filesystem::create_symlink(p.exe, tmp_.Join(dir + "/exe"), ec);
    if (ec) ADD_FAILURE() << "exe link: " << ec.message();
  }
}

void FakeProc::Remove(int32_t pid) { std::filesystem::remove_all(tmp_.Join(std::to_string(pid))); }

void FakeProc::SetCpu(uint64_t totalTicks, uint64_t idleTicks) {
  total_ = totalTicks;
  idle_ = idleTicks;
  writeStat();
}

void FakeProc::SetBootTime(int64_t unixSec) {
  btime_ = unixSec;
  writeStat();
}

void FakeProc::writeStat() {
  // SetCpu(1000, 800) writes user 200 and idle 800. The total must not be below idle, since the
  // unsigned difference would wrap.
  Write("stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\nintr 0\nbtime {}\nprocesses 1\n",
                            total_ - idle_, idle_, btime_));
}

}  // namespace veltrane::testing
