/*
 * Makes uniquely named folders under TMPDIR, or /tmp when that is unset or empty, and deletes them
 * with the object. SecondFileSystem compares devices with that same base, and MakeSparse prepares
 * a file that is nearly all hole.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace veltrane::testing {

namespace {

std::string tmpBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, tmpBase()) {}

TempDir::TempDir(std::string_view prefix, const std::string& base) {
  std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable string. On failure path_ stays empty
  // and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // never follows links out of the folder
}

std::optional<std::string> SecondFileSystem() {
  struct stat tmp;
  if (::stat(tmpBase().c_str(), &tmp) != 0) return std::nullopt;
  const char* set = std::getenv("VELTRANE_TEST_SECOND_FS");
  std::string dir = set && *set ? set : "/dev/shm";
  struct stat st;
  // An equal st_dev means the folder is on the same file system as the temp base.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev == tmp.st_dev) return std::nullopt;
  if (::access(dir.c_str(), W_OK) != 0) return std::nullopt;
  return dir;
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void MakeSparse(const std::string& host) {
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << host;
  std::string tail(4096, 't');
  // ftruncate sets the size without writing data; only the last 4096 bytes are stored.
  bool written = ::ftruncate(fd, kSparseSize) == 0 &&
                 ::pwrite(fd, tail.data(), tail.size(), kSparseSize - 4096) == static_cast<ssize_t>(tail.size());
  ::close(fd);
  // Checked after close, because a failed ASSERT returns at once and would leave the descriptor
  // open.
  ASSERT_TRUE(written) << host;
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes: a 4096-byte tail takes about 8, far below the 1 MiB
  // limit.
  ASSERT_LT(st.st_blocks * 512, 1 << 20) << "the test's file system keeps no holes: a sparse copy cannot be told";
}

}  // namespace veltrane::testing
