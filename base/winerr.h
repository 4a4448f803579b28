// The Windows system messages (as a Chinese Windows prints them) that our errors carry, in one
// place so every layer words a failure the same way.
#pragma once

#include <string_view>

namespace veltrane::winerr {

inline constexpr std::string_view kFileNotFound = "系统找不到指定的文件。";
inline constexpr std::string_view kPathNotFound = "系统找不到指定的路径。";
inline constexpr std::string_view kAccessDenied = "拒绝访问。";
inline constexpr std::string_view kFileExists = "当文件已存在时，无法创建该文件。";
inline constexpr std::string_view kSharingViolation = "另一个程序正在使用此文件，进程无法访问。";
inline constexpr std::string_view kNotSameDevice = "系统无法将文件移到不同的磁盘驱动器。";
inline constexpr std::string_view kDirNotEmpty = "目录不是空的。";
inline constexpr std::string_view kDirNameInvalid = "目录名称无效。";
inline constexpr std::string_view kFilenameTooLong = "文件名或扩展名太长。";
inline constexpr std::string_view kDiskFull = "磁盘空间不足。";
inline constexpr std::string_view kInvalidParameter = "参数错误。";
inline constexpr std::string_view kNoAssociation = "没有应用程序与此操作的指定文件有关联。";
inline constexpr std::string_view kCancelled = "操作已被用户取消。";
inline constexpr std::string_view kElevationRequired = "请求的操作需要提升。";

}  // namespace veltrane::winerr
