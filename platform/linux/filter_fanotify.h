// The fanotify stand-in for the minifilter (platform/filter.h). Internal to platform/linux.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/filter.h"

namespace veltrane::platform::filter {

// Asks about opens of the files directly inside folders (Windows paths).
std::shared_ptr<Backend> MakeFanotifyBackend(std::vector<std::string> folders);

}  // namespace veltrane::platform::filter
