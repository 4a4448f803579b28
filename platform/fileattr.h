// What a file carries besides its bytes and name: its mode, owner and times. A file taken away and
// brought back (the quarantine) must come back with them, as a Windows file keeps its attributes,
// owner and times through a move.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace veltrane::platform::fs {

struct Attrs {
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtimeNs = 0;  // Unix nanoseconds
  int64_t atimeNs = 0;
};

// The entry itself, never through a link at the last element. Fails like Lstat.
Result<Attrs> GetAttrs(std::string_view path);
// Sets owner (where this user may) and mode on the entry itself, never through a link, then its
// times. The owner is best effort (only root may give a file away); the mode and times must succeed.
Status SetAttrs(std::string_view path, const Attrs& a);

}  // namespace veltrane::platform::fs
