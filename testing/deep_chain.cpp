/*
 * Makes and removes folder chains relative to open descriptors, so no path it uses grows with the
 * depth. The constructor walks down, closing each parent once the child is open; the destructor
 * works from the top, hoisting the rest of the chain before each removal. Both open the parent by
 * its path, so that folder must still be there when the object goes. DescriptorBudget is separate:
 * it changes the limit of the whole process.
 */
#include "testing/deep_chain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace veltrane::testing {

namespace {

constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes every entry of the folder fd but its sub folder name.
void emptyBut(int fd, const std::string& name) {
  // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
  // and fd stays open for the caller.
  int copy = ::dup(fd);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  while (dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == ".." || n == name) continue;
    // Without the flag unlinkat refuses a folder, so the second try removes an empty one; a folder
    // with entries stays.
    if (::unlinkat(fd, de->d_name, 0) != 0) ::unlinkat(fd, de->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace

ChainHome::ChainHome() : dir_("veltrane-chain", SecondFileSystem().value_or(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")) {}

DeepChain::DeepChain(std::string parent, std::string dir, size_t levels, std::string name,
                     const std::function<void(int, size_t)>& each)
    : parent_(std::move(parent)), dir_(std::move(dir)), name_(std::move(name)), path_(parent_ + "/" + dir_) {
  int fd = ::open(parent_.c_str(), kDir);
  if (fd < 0) {
    ADD_FAILURE() << parent_;
    return;
  }
  std::string next = dir_;
  for (size_t level = 1; level <= levels; ++level) {
    if (::mkdirat(fd, next.c_str(), 0755) != 0 && errno != EEXIST) break;
    int child = ::openat(fd, next.c_str(), kDir);
    ::close(fd);
    fd = child;
    if (fd < 0) break;
    if (each) each(fd, level);
    next = name_;
  }
  EXPECT_GE(fd, 0) << "the chain below " << path_ << " could not be made";
  if (fd >= 0) ::close(fd);
}

DeepChain::~DeepChain() {
  // Each level's folder is moved up beside the top before the top goes: two descriptors at a time.
  int parent = ::open(parent_.c_str(), kDir);
  if (parent < 0) return;
  std::string top = dir_, spare = dir_ + ".next";
  for (;;) {
    int fd = ::openat(parent, top.c_str(), kDir);
    if (fd < 0) break;
    emptyBut(fd, name_);
    // The rename comes first because only an empty folder can be removed. With dir_ "x" and name_
    // "d", x/d becomes x.next and x goes; after the swap x.next/d becomes x and x.next goes.
    bool more = ::renameat(fd, name_.c_str(), parent, spare.c_str()) == 0;
    ::close(fd);
    ::unlinkat(parent, top.c_str(), AT_REMOVEDIR);
    if (!more) break;
    std::swap(top, spare);
  }
  ::close(parent);
}

bool DeepChain::Exists() const {
  struct stat st;
  return ::lstat(path_.c_str(), &st) == 0;
}

DescriptorBudget::DescriptorBudget(int room) {
  int high = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* de = ::readdir(d)) high = std::max(high, std::atoi(de->d_name));
    ::closedir(d);
  }
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  old_ = lim.rlim_cur;
  // The limit is one above the highest number allowed, not a count: with 7 the highest open and
  // room 3 it is 11, leaving 8, 9 and 10.
  lim.rlim_cur = static_cast<rlim_t>(high + 1 + room);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

DescriptorBudget::~DescriptorBudget() {
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(old_);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace veltrane::testing
