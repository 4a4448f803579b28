// Removal on a folder descriptor, for callers that already hold the object they were allowed to
// remove (platform/place.h). Internal to platform/linux.
#pragma once

#include <string>

#include "platform/fs.h"

namespace veltrane::platform::fs {

// RemoveAll on the entry name inside the open folder parentFd, never resolving a path again; win is
// its Windows path, as reported to the callbacks and checked against the fault table.
Status RemoveAllAt(int parentFd, const std::string& name, const std::string& win, const RemoveOptions& opt);

// A File reading from fd (which it then owns), reporting winPath as its path.
File AdoptFile(int fd, std::string winPath);

}  // namespace veltrane::platform::fs
