// How a failed host call reads on Windows: the sentence and the Errc.

#include "platform/linux/fs_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/winerr.h"

namespace veltrane::platform::fs {

namespace {

// The Windows sentences of the errors a file operation can meet.
constexpr std::string_view kFileNotFound = winerr::kFileNotFound;
constexpr std::string_view kNotEmptyText = winerr::kDirNotEmpty;

}  // namespace

// Go's *PathError: "<op> <path>: <text>".
Error pathError(std::string_view op, std::string_view path, std::string_view text, Errc code) {
  return Error(fmt::format("{} {}: {}", op, path, text), code);
}

bool isDirAt(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& host) {
  size_t i = host.rfind('/');
  if (i == std::string::npos || i == 0) return "/";
  return host.substr(0, i);
}

// errno as Windows reports the same failure. host tells a missing file from a missing folder.
WinError winError(int err, const std::string& host) {
  switch (err) {
    case ENOENT:
      if (!host.empty() && isDirAt(parentOf(host))) return {std::string(kFileNotFound), Errc::kNotFound};
      return {std::string(kPathNotFound), Errc::kNotFound};
    case ENOTDIR:
      return {std::string(kPathNotFound), Errc::kNotFound};
    case EEXIST:
      return {std::string(kExistsText), Errc::kExists};
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // Windows refuses to open a folder as a file
      return {std::string(kAccessDeniedText), Errc::kAccessDenied};
    case EBUSY:
    case ETXTBSY:
      return {std::string(kInUseText), Errc::kInUse};
    case EXDEV:
      return {std::string(kCrossDeviceText), Errc::kCrossDevice};
    case ENOTEMPTY:
      return {std::string(kNotEmptyText), Errc::kNotEmpty};
    case ENOSPC:
    case EDQUOT:
      return {"磁盘空间不足。", Errc::kOther};
    case ENAMETOOLONG:
      return {std::string(winerr::kFilenameTooLong), Errc::kInvalid};
    case EINVAL:
      return {"参数错误。", Errc::kInvalid};
    case ELOOP:
      return {"无法解析文件名。", Errc::kOther};
    case EMFILE:
    case ENFILE:
      return {"系统无法打开文件。", Errc::kOther};
    case EIO:
      return {"由于 I/O 设备错误，无法运行此项请求。", Errc::kOther};
    default:
      return {fmt::format("系统错误（{}）。", std::strerror(err)), Errc::kOther};
  }
}

Error osError(std::string_view op, std::string_view path, int err, const std::string& host) {
  WinError w = winError(err, host);
  return pathError(op, path, w.text, w.code);
}

}  // namespace veltrane::platform::fs
