#include "testing/temp_dir.h"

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
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev == tmp.st_dev) return std::nullopt;
  if (::access(dir.c_str(), W_OK) != 0) return std::nullopt;
  return dir;
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

}  // namespace veltrane::testing
