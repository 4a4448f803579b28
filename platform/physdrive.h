// The machine's physical drives, \\.\PhysicalDrive<n>, and the one device control the program
// sends them: SMART_RCV_DRIVE_DATA, for the two ATA reads IDENTIFY DEVICE (0xEC) and SMART READ
// DATA (0xB0 with feature 0xD0). This is the only way to a raw disk, and it can carry nothing else:
// every other control code or command is refused before the disk is touched, and what does go out
// is one of two fixed read commands built here, never the caller's registers.
//
// Here PhysicalDrive<n> is the host's n-th whole disk in /sys/block order (loop, ram, zram and
// device-mapper devices left out). A drive opens with the host's own rights (root or the disk
// group), as the open on Windows takes the token's: without them it fails with "拒绝访问。". The
// commands go through SG_IO ATA pass-through, else HDIO_DRIVE_CMD; a disk that takes neither (a
// virtio disk) fails with "函数不正确。", as a Windows storage driver answers an unknown control.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"

namespace veltrane::platform::physdrive {

// The device control code of SMART_RCV_DRIVE_DATA.
inline constexpr uint32_t kSmartRcvDriveData = 0x7C088;
// Byte sizes of SENDCMDINPARAMS as sent (with its 512-byte buffer) and of SENDCMDOUTPARAMS.
inline constexpr size_t kInParamsSize = 544;
inline constexpr size_t kOutParamsSize = 528;

// An open physical drive; closed when the object goes.
class Drive {
 public:
  Drive() = default;
  ~Drive();
  Drive(Drive&& o) noexcept : fd_(o.fd_), index_(o.index_) { o.fd_ = -1; }
  Drive& operator=(Drive&& o) noexcept;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  int index() const { return index_; }

 private:
  friend struct DriveAccess;
  int fd_ = -1;
  int index_ = -1;
};

// CreateFileW("\\.\PhysicalDrive<n>"): "系统找不到指定的文件。" (kNotFound) past the last drive,
// "拒绝访问。" (kAccessDenied) without the rights to the disk. A listed disk the host refuses to
// root (EPERM, EACCES) or whose device node is missing (ENOENT, kNotFound) fails with a text that
// names the device and that cause.
Result<Drive> Open(int n);

// DeviceIoControl on a drive: for kSmartRcvDriveData, in is a SENDCMDINPARAMS whose buffer size
// is 512 and whose registers name IDENTIFY or SMART READ DATA, and the answer is the
// kOutParamsSize bytes of SENDCMDOUTPARAMS (a device error shows in its driverStatus, as on
// Windows, not as a failure). Any other code fails with "函数不正确。", any other command or a
// short request with "参数错误。", outSize below kOutParamsSize with "传递给系统调用的数据区域太小。".
Result<std::string> IoControl(const Drive& d, uint32_t code, std::string_view in, size_t outSize);

// The host block devices behind PhysicalDrive0, 1, ... ("/dev/sda"), for judges in tests.
std::vector<std::string> HostDisks();

// Tests: stand-ins for the drives. Entry n answers the accepted requests to PhysicalDrive<n> with
// SENDCMDOUTPARAMS bytes or an error; an empty entry fails to open, as without rights, or, given
// openErrno, as the host's open failing with that errno. Requests the helper refuses never reach a
// stand-in. The host's drives come back at the end of the object's life.
using DriveFn = std::function<Result<std::string>(std::string_view inParams)>;
struct StandIns {
  std::vector<DriveFn> drives;
  int openErrno = 0;
};
class ScopedDrives : public Seam<std::optional<StandIns>>::Scoped {
 public:
  explicit ScopedDrives(std::vector<DriveFn> drives, int openErrno = 0);
};

}  // namespace veltrane::platform::physdrive
