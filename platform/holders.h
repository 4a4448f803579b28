// Who holds a folder's files. Windows refuses to rename or remove a folder while any process has a
// file inside it open; here the kernel does not, so the platform looks for the holders itself: a
// file or folder below it open in a process, locked, or mapped into a process's memory, or a
// process whose current folder, root or program lies there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::platform::fs {

struct Holder {
  int32_t pid = 0;
  std::string name;  // the process's short name; "pid N" when it cannot be read
  std::string how;   // "当前目录", "根目录", "运行", "打开", "加锁" or "映射": the first way found
};

// The other processes (never this one) that hold the folder dir itself or anything below it, one
// row per process, by pid. Processes whose tables cannot be read are passed over. Fails only when
// dir cannot be resolved.
Result<std::vector<Holder>> HoldersOf(std::string_view dir);

// "name (pid N)、…" of the first few holders, for a refusal.
std::string HolderNames(const std::vector<Holder>& holders, size_t max = 3);

}  // namespace veltrane::platform::fs
