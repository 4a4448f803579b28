// The filter driver's wire: what a message carries, the reply, device paths as drive-letter paths
// and the texts of HRESULTs. Pure functions, so the fuzz target feeds them anything.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::av::protect {

inline constexpr size_t driverMsgBuf = 1076;
inline constexpr size_t driverReplyLen = 20;

struct driverMessage {
  uint64_t id = 0;
  // The path in the message as UTF-8; nullopt when the body field says there is none.
  std::optional<std::string> path;
};
// Short buffers read as if zero-filled to driverMsgBuf.
driverMessage decodeDriverMessage(std::span<const uint8_t> buf);

// Status 0, the message id in bytes 8-15, the verdict (1 block, 0 allow) in 16-19.
std::array<uint8_t, driverReplyLen> driverReply(uint64_t id, uint32_t verdict);

// "\Device\HarddiskVolume3\Users\a\x.exe" → "C:\Users\a\x.exe" by asking query for "A:" to "Z:";
// a path not under "\device\" comes back unchanged; "" when no drive matches or nothing follows the
// device.
std::string deviceToDos(std::string_view path, const std::function<std::string(std::string_view)>& query);

// "" for 0; "win32 错误 %d" for a wrapped Win32 error; else "HRESULT 0x%08X".
std::string hresultText(uint32_t code);

}  // namespace veltrane::av::protect
