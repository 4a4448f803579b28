// How a Windows path text lands on the host, shared by machine_map.cpp and the fs_*.cpp files. Internal to
// platform/linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/winerr.h"

namespace veltrane::platform::detail {

inline constexpr std::string_view kPathNotFound = winerr::kPathNotFound;
inline constexpr std::string_view kInvalidName = "文件名、目录名或卷标语法不正确。";

// A Windows path placed under its mount.
struct Mapped {
  std::string win;                 // absolute and cleaned ("C:\Users\u"), in the caller's case
  std::string prefix;              // the mount's Windows prefix ("C:\")
  std::string root;                // the mount's host folder
  std::vector<std::string> elems;  // the Windows elements below the prefix
  std::vector<std::string> hosts;  // the same elements as host names (hostname_map.h)
  bool hostProfile = false;        // the mount is the host root of the host profile
  bool ofItsDrive = false;         // the mount is no volume of its own (Mount::ofItsDrive)
  std::vector<std::string> members;  // further host folders merged into root (Mount::members)
  bool readOnly = false;             // Mount::readOnly

  // root + "/" + hosts, as given (no case resolution).
  std::string Host() const;
};

// Makes the path absolute (working folder, system drive, \\?\ form), cleans it and finds the
// longest mount. Fails with the Windows sentence alone: kInvalid for a name Windows refuses or
// that is not the one spelling of a host name (a trailing dot or blank included),
// kNotFound when no mount covers the path (pseudo file systems of the host profile included).
Result<Mapped> Map(std::string_view winPath);

// Pseudo file systems hidden from the host profile, by their name in the host root.
bool HiddenRootName(std::string_view name);

// While alive, new entries this thread makes in a merged folder go to the member on the host file
// system of hostPath (the shell files a deleted item's index beside its content).
class NewEntriesBeside {
 public:
  explicit NewEntriesBeside(const std::string& hostPath);
  ~NewEntriesBeside();
  NewEntriesBeside(const NewEntriesBeside&) = delete;
  NewEntriesBeside& operator=(const NewEntriesBeside&) = delete;

 private:
  std::optional<unsigned long> previous_;
};

}  // namespace veltrane::platform::detail
