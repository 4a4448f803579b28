// The icon folder shared by the local and the site icons. Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/winicon/winicon.h"

namespace veltrane::appstore {

// The folder, created (errors ignored), and the stem of key's files in it ("…\icons\<key>.").
std::string cacheStem(std::string_view key);
// The first stored image of a stem, extensions in the order png, ico, svg, webp, gif.
std::optional<winicon::Icon> readCached(const std::string& stem);

}  // namespace veltrane::appstore
