#include "platform/linux/ata.h"

namespace veltrane::platform::ata {

namespace {

constexpr uint8_t kIdentifyCmd = 0xEC;
constexpr uint8_t kSmartCmd = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartLbaMid = 0x4F;
constexpr uint8_t kSmartLbaHigh = 0xC2;

uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

bool WholeDisk(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::string_view skip : {"loop", "ram", "zram", "dm-"}) {
    if (name.starts_with(skip)) return false;
  }
  return true;
}

std::optional<Read> ReadOf(std::string_view in) {
  // cBufferSize (4), the eight registers, the drive number: what the request must hold at least.
  if (in.size() < 13) return std::nullopt;
  uint32_t size = at(in, 0) | at(in, 1) << 8 | at(in, 2) << 16 | static_cast<uint32_t>(at(in, 3)) << 24;
  if (size != 512) return std::nullopt;
  uint8_t features = at(in, 4), cylLow = at(in, 7), cylHigh = at(in, 8), command = at(in, 10);
  if (command == kIdentifyCmd) return Read::kIdentify;
  if (command == kSmartCmd && features == kSmartReadData && cylLow == kSmartLbaMid && cylHigh == kSmartLbaHigh) {
    return Read::kSmartData;
  }
  return std::nullopt;
}

std::array<uint8_t, 16> Ata16Cdb(Read r) {
  std::array<uint8_t, 16> c{};
  c[0] = 0x85;        // ATA PASS-THROUGH (16)
  c[1] = 4 << 1;      // protocol: PIO data-in
  c[2] = 0x0e;        // from the device, length in blocks, taken from the sector count
  c[6] = 1;           // sector count
  c[13] = 0xa0;       // device
  if (r == Read::kIdentify) {
    c[14] = kIdentifyCmd;
  } else {
    c[4] = kSmartReadData;
    c[8] = 1;         // sector number
    c[10] = kSmartLbaMid;
    c[12] = kSmartLbaHigh;
    c[14] = kSmartCmd;
  }
  return c;
}

std::array<uint8_t, 4> DriveCmdArgs(Read r) {
  // The kernel fills the SMART signature itself for command 0xB0.
  if (r == Read::kIdentify) return {kIdentifyCmd, 1, 0, 1};
  return {kSmartCmd, 1, kSmartReadData, 1};
}

std::optional<Sense> ParseSense(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint8_t code = at(s, 0) & 0x7f;
  Sense out;
  if (code == 0x72 || code == 0x73) {
    if (s.size() < 8) return std::nullopt;
    out.key = at(s, 1) & 0x0f;
    size_t end = std::min(s.size(), static_cast<size_t>(8) + at(s, 7));
    for (size_t i = 8; i + 1 < end;) {
      uint8_t type = at(s, i), len = at(s, i + 1);
      if (type == 0x09 && len >= 12 && i + 14 <= end) {  // ATA status return
        out.ataError = at(s, i + 3);
        out.ataStatus = at(s, i + 13);
        break;
      }
      i += 2 + static_cast<size_t>(len);
    }
    return out;
  }
  if (code == 0x70 || code == 0x71) {
    if (s.size() < 3) return std::nullopt;
    out.key = at(s, 2) & 0x0f;
    // ATA pass-through in fixed format: the information field holds error and status.
    if (s.size() >= 7 && (at(s, 0) & 0x80)) {
      out.ataError = at(s, 3);
      out.ataStatus = at(s, 4);
    }
    return out;
  }
  return std::nullopt;
}

std::string OutParams(uint8_t driverError, uint8_t ideError, std::string_view data) {
  std::string out(528, '\0');
  out[1] = 0x02;  // cBufferSize 512, little-endian
  out[4] = static_cast<char>(driverError);
  out[5] = static_cast<char>(ideError);
  out.replace(16, std::min<size_t>(data.size(), 512), data.substr(0, 512));
  return out;
}

}  // namespace veltrane::platform::ata
