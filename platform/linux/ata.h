// The pure pieces of the physical-drive helper: which block devices are drives, which requests it
// lets through, the fixed read commands it sends and what a device's sense data says. Internal to
// platform/linux; pure functions so that tests and the fuzz target feed them anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform::ata {

// Whether a /sys/block name is a whole disk that counts as a physical drive.
bool WholeDisk(std::string_view name);

// The only two commands the helper sends.
enum class Read { kIdentify, kSmartData };

// The read a SENDCMDINPARAMS asks for: buffer size 512 and command IDENTIFY (0xEC), or SMART
// (0xB0) with feature READ DATA (0xD0) and the SMART signature 0x4F/0xC2; nullopt for anything else.
std::optional<Read> ReadOf(std::string_view inParams);

// ATA PASS-THROUGH (16) for the read: PIO data-in, one 512-byte block from the device.
std::array<uint8_t, 16> Ata16Cdb(Read r);
// HDIO_DRIVE_CMD's four argument bytes for the read (command, sector, feature, sector count).
std::array<uint8_t, 4> DriveCmdArgs(Read r);

// The device's answer in SCSI sense data (descriptor or fixed format).
struct Sense {
  uint8_t key = 0;              // sense key
  std::optional<uint8_t> ataStatus;  // from the ATA status return, when the sense carries one
  uint8_t ataError = 0;
};
std::optional<Sense> ParseSense(std::string_view sense);

// SENDCMDOUTPARAMS: buffer size 512, driverStatus (DriverError, IDEError), the 512 data bytes
// (data shorter than that is padded with zeros, longer is cut).
std::string OutParams(uint8_t driverError, uint8_t ideError, std::string_view data);

}  // namespace veltrane::platform::ata
