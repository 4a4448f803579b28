// The file layer as seen by a fuzz target that parses bytes in memory: every call fails, so a
// parser that also reads files links without the machine profile behind the real layer.
#include "platform/fs.h"
#include "platform/fs_bounded.h"

namespace veltrane::platform::fs {

namespace {
Error none() { return Error("fuzz: no files here", Errc::kNotFound); }
}  // namespace

Result<Info> Stat(std::string_view) { return std::unexpected(none()); }
Status WriteFile(std::string_view, std::string_view, int) { return std::unexpected(none()); }
Status AppendFile(std::string_view, std::string_view, int) { return std::unexpected(none()); }
Status Remove(std::string_view) { return std::unexpected(none()); }
Status Rename(std::string_view, std::string_view, bool) { return std::unexpected(none()); }
Result<File> OpenRead(std::string_view) { return std::unexpected(none()); }
Result<File> OpenBounded(std::string_view) { return std::unexpected(none()); }
Result<std::string> ReadBounded(std::string_view, size_t) { return std::unexpected(none()); }
File::~File() = default;
Result<size_t> File::Read(char*, size_t) { return std::unexpected(none()); }
Result<size_t> File::ReadAt(char*, size_t, int64_t) { return std::unexpected(none()); }

}  // namespace veltrane::platform::fs
