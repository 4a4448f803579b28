// The mounts of this process's namespace, as /proc/self/mountinfo lists them, and where a mounted
// folder is also seen: a bind mount shows a folder of another place under a second name. Internal
// to platform/linux.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform::detail {

struct MountEntry {
  dev_t dev = 0;
  std::string root;        // the folder of the file system shown here
  std::string mountPoint;  // where it is shown
};

// The lines of a mountinfo text that parse; the rest are passed over.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The host paths where the folder (or file) mounted at mountPoint is also shown by other mounts of
// its file system (the source of a bind mount, and every other bind mount of it); empty when this
// is the only place it is shown.
std::vector<std::string> MountPlaces(const std::vector<MountEntry>& mounts, const std::string& mountPoint);

// This process's mounts now.
std::vector<MountEntry> CurrentMounts();

}  // namespace veltrane::platform::detail
