// A fresh host folder for one test, removed with everything in it when the object goes away.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::testing {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp), named "<prefix>-XXXXXX".
  explicit TempDir(std::string_view prefix = "veltrane-test");
  // Under base instead.
  TempDir(std::string_view prefix, const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// A writable folder on another host file system than $TMPDIR's: VELTRANE_TEST_SECOND_FS when set,
// else /dev/shm; nullopt when neither is one (tests of bins spanning file systems skip then).
std::optional<std::string> SecondFileSystem();

// A 200 MB file at host of which only the last 4 KB are written: a hole before them. Fails the
// test when the file system keeps no holes (a sparse copy could not be told from a full one).
void MakeSparse(const std::string& host);
inline constexpr long kSparseSize = 200L << 20;

}  // namespace veltrane::testing
