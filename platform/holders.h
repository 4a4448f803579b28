// Who holds a folder's files. Windows refuses to rename or remove a folder while any process has a
// file inside it open; here the kernel does not, so the platform looks for the holders itself: a
// file or folder below it open in a process, locked, or mapped into a process's memory, or a
// process whose current folder, root or program lies there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::platform::fs {

struct Holder {
  int32_t pid = 0;
  std::string name;  // the process's short name; "pid N" when it cannot be read
  std::string how;   // "当前目录", "根目录", "运行", "打开", "加锁", "映射" or "写入": the first way found
};

// The other processes (never this one) that hold the folder dir itself or anything below it, one
// row per process, by pid. Processes whose tables cannot be read are passed over. Fails only when
// dir cannot be resolved.
Result<std::vector<Holder>> HoldersOf(std::string_view dir);

// The processes that can write the regular file that is device dev, inode ino now: those with it
// open for writing (O_WRONLY or O_RDWR, how "写入") or mapped shared and writable (how "映射").
// Readers and private mappings are not among them. This process counts too, except through the
// descriptors in own (an act's own). One row per process, by pid; processes whose tables cannot be
// read are passed over.
std::vector<Holder> WritersOf(uint64_t dev, uint64_t ino, std::span<const int> own = {});
// The same for the file at path (a link at its end not followed); fails when path cannot be resolved
// or names no regular file.
Result<std::vector<Holder>> WritersOf(std::string_view path);

// "name (pid N)、…" of the first few holders, for a refusal.
std::string HolderNames(const std::vector<Holder>& holders, size_t max = 3);

}  // namespace veltrane::platform::fs
