/*
 * Decodes raw driver messages into an id and optional path, and packs that id with a verdict into
 * the reply. Integers are handled bytewise as little-endian, so host byte order and alignment do
 * not matter. The other helpers map device paths to drive letters and word error codes.
 */
#include "internal/avprotect/driver_msg.h"

#include <fmt/format.h>

#include "base/text.h"

namespace veltrane::av::protect {

namespace {

constexpr size_t kBodyField = 16;
constexpr size_t kPathAt = 28;
constexpr uint32_t kNoPathBelow = 12;

// Bytes past the end count as zero, so a short buffer still decodes.
uint64_t le(std::span<const uint8_t> buf, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) {
    size_t k = at + static_cast<size_t>(i);
    v = v << 8 | (k < buf.size() ? buf[k] : 0);
  }
  return v;
}

}  // namespace

driverMessage decodeDriverMessage(std::span<const uint8_t> buf) {
  if (buf.size() > driverMsgBuf) buf = buf.first(driverMsgBuf);
  driverMessage m;
  m.id = le(buf, 8, 8);
  // The id is already set, so a message without a path can still be answered.
  if (le(buf, kBodyField, 4) < kNoPathBelow) return m;
  std::u16string units;
  // Stops at a NUL or the end; an odd last byte is dropped.
  for (size_t i = kPathAt; i + 1 < buf.size(); i += 2) {
    char16_t u = static_cast<char16_t>(buf[i] | buf[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  m.path = text::FromUTF16(units);
  return m;
}

std::array<uint8_t, driverReplyLen> driverReply(uint64_t id, uint32_t verdict) {
  std::array<uint8_t, driverReplyLen> r{};
  for (int i = 0; i < 8; i++) r[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  for (int i = 0; i < 4; i++) r[16 + i] = static_cast<uint8_t>(verdict >> (8 * i));
  return r;
}

std::string deviceToDos(std::string_view path, const std::function<std::string(std::string_view)>& query) {
  if (!text::HasPrefixFold(path, "\\device\\")) return std::string(path);
  std::string_view p = path.substr(1);
  size_t a = p.find('\\');
  // For \Device\HarddiskVolume3\x, a is 6 and b is 22, giving prefix \Device\HarddiskVolume3 and
  // rest x.
  size_t b = p.find('\\', a + 1);
  if (b == std::string_view::npos) return "";
  std::string prefix = "\\" + std::string(p.substr(0, b));
  std::string_view rest = p.substr(b + 1);
  for (char l = 'A'; l <= 'Z'; l++) {
    const char drive[3] = {l, ':', '\0'};
    if (text::EqualFold(query(drive), prefix)) return std::string(drive) + "\\" + std::string(rest);
  }
  return "";
}

std::string hresultText(uint32_t code) {
  if (code == 0) return "";
  // 0x80070005 prints as code 5.
  if ((code >> 16) == 0x8007) return fmt::format("win32 错误 {}", code & 0xFFFF);
  return fmt::format("HRESULT 0x{:08X}", code);
}

}  // namespace veltrane::av::protect
