// A fresh host folder for one test, removed with everything in it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::testing {

class TempDir {
 public:
  // Under $TMPDIR (or /tmp), named "<prefix>-XXXXXX".
  explicit TempDir(std::string_view prefix = "veltrane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace veltrane::testing
