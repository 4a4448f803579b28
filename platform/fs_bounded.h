// Reading files that outside data named (an icon a registry value points at, a link's target, an
// index file in the bin, an upload, a manifest, a skin picture): such a name may lead to a FIFO, a
// device or a file of any size. Only a regular file opens (judged on the open descriptor), the
// open never waits on a FIFO or device, and no read goes past the cap of its purpose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace veltrane::platform::fs {

// Caps by purpose.
inline constexpr size_t kIconReadMax = 4u << 20;
inline constexpr size_t kIndexReadMax = 128u << 10;  // a $I index: 28 bytes and a path of up to 32,767 UTF-16 units

// The file open for reading when it is a regular file, links followed; anything else fails with
// "拒绝访问。" (kAccessDenied). Never blocks on opening.
Result<File> OpenBounded(std::string_view path);
// The whole file when it holds at most cap bytes; a larger one fails (kInvalid) before a byte of
// it is read, and one that grows past cap while being read fails the same way.
Result<std::string> ReadBounded(std::string_view path, size_t cap);

}  // namespace veltrane::platform::fs
