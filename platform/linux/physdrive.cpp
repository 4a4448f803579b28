// Physical drives from /sys/block; the two ATA reads through SG_IO or HDIO_DRIVE_CMD.
#include "platform/physdrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/file.h"
#include "base/text.h"
#include "base/winerr.h"
#include "platform/linux/ata.h"

namespace veltrane::platform::physdrive {

struct DriveAccess {
  static Drive make(int fd, int index) {
    Drive d;
    d.fd_ = fd;
    d.index_ = index;
    return d;
  }
  static int fd(const Drive& d) { return d.fd_; }
};

namespace {

constexpr std::string_view kInvalidFunction = "函数不正确。";
constexpr std::string_view kInsufficientBuffer = "传递给系统调用的数据区域太小。";
constexpr std::string_view kIoDevice = "由于 I/O 设备错误，无法运行此项请求。";
constexpr uint8_t kSmartIdeError = 1;  // DriverError: the device answered with an error
constexpr uint8_t kAtaErr = 0x01;      // ERR bit of the ATA status
constexpr uint8_t kIllegalRequest = 0x05;

Seam<std::optional<StandIns>> standIns;

std::vector<std::string> blockNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/sys/block");
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    if (ata::WholeDisk(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order, and Open uses the position as the drive number. The order is plain
  // byte order: sda, sdb and sdaa become sda, sdaa, sdb, so sdb is number 2.
  std::sort(names.begin(), names.end());
  return names;
}

// "/dev/cciss/c0d0" for the sysfs name "cciss!c0d0".
std::string devPath(std::string name) {
  std::replace(name.begin(), name.end(), '!', '/');
  return "/dev/" + name;
}

// The kernel's own device number for the disk: "8:16" and a newline is trimmed, then becomes
// makedev(8, 16). An unreadable file or text without two numbers gives nullopt, which Open treats
// as not found.
std::optional<dev_t> sysfsDev(const std::string& name) {
  auto t = file::Read("/sys/block/" + name + "/dev", 64);
  if (!t) return std::nullopt;
  unsigned maj = 0, min = 0;
  if (std::sscanf(std::string(text::TrimSpace(*t)).c_str(), "%u:%u", &maj, &min) != 2) return std::nullopt;
  return makedev(maj, min);
}

// A listed disk that does not open. Only a missing right is "拒绝访问。" (what Windows says without
// elevation); root refused by the host's device rules, or a disk without its device node, is named
// as such, so no one is sent to look for rights the program already has.
std::unexpected<Error> openFail(int err, const std::string& dev) {
  switch (err) {
    case EACCES:
      if (::geteuid() != 0) return Fail(std::string(winerr::kAccessDenied), Errc::kAccessDenied);
      return Fail(fmt::format("宿主拒绝打开 {}（EACCES），以 root 运行也不行", dev));
    case EPERM:
      return Fail(fmt::format("宿主不允许打开 {}（EPERM），多半是容器或虚拟机的设备规则", dev));
    case ENOENT:
      return Fail(fmt::format("宿主上没有 {} 这个设备文件（ENOENT）", dev), Errc::kNotFound);
    default:
      return Fail(fmt::format("打不开 {}：{}", dev, err == EIO ? std::string(kIoDevice) : file::ErrnoText(err)));
  }
}

// For an ioctl on a disk already open, so it names no device path and, unlike openFail, gives root
// the same answer for a missing right.
std::unexpected<Error> errnoFail(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return Fail(std::string(winerr::kAccessDenied), Errc::kAccessDenied);
    case ENOTTY:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS:
    case ENXIO:
      return Fail(std::string(kInvalidFunction));
    case EIO:
      return Fail(std::string(kIoDevice));
    default:
      return Fail(file::ErrnoText(err));
  }
}

// kDone also covers a command the device rejected: the answer then carries the error register, and
// no second route is tried.
enum class Sent { kDone, kUnsupported };

// One read through ATA pass-through. kUnsupported when the disk takes no pass-through at all.
Result<Sent> viaSgIo(int fd, ata::Read r, std::string& out) {
  auto cdb = ata::Ata16Cdb(r);
  unsigned char data[512] = {};
  unsigned char sense[64] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.cmd_len = cdb.size();
  h.cmdp = cdb.data();
  h.dxfer_len = sizeof data;
  h.dxferp = data;
  h.mx_sb_len = sizeof sense;
  h.sbp = sense;
  // Milliseconds, so ten seconds.
  h.timeout = 10000;
  if (::ioctl(fd, SG_IO, &h) != 0) {
    if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP) return Sent::kUnsupported;
    return errnoFail(errno);
  }
  auto s = ata::ParseSense(std::string_view(reinterpret_cast<char*>(sense), std::min<size_t>(h.sb_len_wr, sizeof sense)));
  // Tested before the SG_INFO check, because a failed command also comes back as not OK and would
  // end as a plain I/O error. Status 0x51 has the ERR bit set and is reported as the device's
  // answer; 0x50 does not and goes on.
  if (s && s->ataStatus && (*s->ataStatus & kAtaErr)) {
    out = ata::OutParams(kSmartIdeError, s->ataError, {});
    return Sent::kDone;
  }
  if ((h.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
    if (s && s->key == kIllegalRequest) return Sent::kUnsupported;
    // A status that only reports the ATA registers back (check condition on a good read) is fine.
    if (!(s && s->ataStatus) || h.host_status != 0) return Fail(std::string(kIoDevice));
  }
  out = ata::OutParams(0, 0, std::string_view(reinterpret_cast<char*>(data), sizeof data));
  return Sent::kDone;
}

// The buffer serves both ways: the command goes in through its first bytes, and the status and
// error registers come back in bytes 0 and 1, with the sector from byte 4 on.
Status viaDriveCmd(int fd, ata::Read r, std::string& out) {
  unsigned char buf[4 + 512] = {};
  auto args = ata::DriveCmdArgs(r);
  std::memcpy(buf, args.data(), args.size());
  if (::ioctl(fd, HDIO_DRIVE_CMD, buf) != 0) {
    int err = errno;
    if (err == EIO && (buf[0] & kAtaErr)) {
      out = ata::OutParams(kSmartIdeError, buf[1], {});
      return Ok();
    }
    return errnoFail(err);
  }
  out = ata::OutParams(0, 0, std::string_view(reinterpret_cast<char*>(buf + 4), 512));
  return Ok();
}

}  // namespace

Drive::~Drive() {
  if (fd_ >= 0) ::close(fd_);
}

Drive& Drive::operator=(Drive&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    index_ = o.index_;
    // Ownership passes here; left in place, the descriptor would be closed twice.
    o.fd_ = -1;
  }
  return *this;
}

std::vector<std::string> HostDisks() {
  std::vector<std::string> out;
  for (auto& n : blockNames()) out.push_back(devPath(n));
  return out;
}

Result<Drive> Open(int n) {
  auto notFound = [] { return Fail(std::string(winerr::kFileNotFound), Errc::kNotFound); };
  if (auto s = standIns.Get()) {
    const auto& t = s->drives;
    if (n < 0 || static_cast<size_t>(n) >= t.size()) return notFound();
    // An empty function stands for a disk that exists but does not open; openErrno selects the
    // refusal, with 0 meaning plain access denied.
    if (!t[n]) {
      if (s->openErrno == 0) return Fail(std::string(winerr::kAccessDenied), Errc::kAccessDenied);
      return openFail(s->openErrno, fmt::format("/dev/stand-in{}", n));
    }
    return DriveAccess::make(-1, n);
  }
  auto names = blockNames();
  if (n < 0 || static_cast<size_t>(n) >= names.size()) return notFound();
  // Read only: the two commands read, and nothing here may write to a disk.
  int fd = ::open(devPath(names[n]).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return openFail(errno, devPath(names[n]));
  struct stat st{};
  auto want = sysfsDev(names[n]);
  // The node in /dev must be the block device sysfs lists under that name. If sdb is 8:16 there
  // but the opened node is 8:0 or a regular file, the descriptor is closed and the drive counts as
  // not found.
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || !want || st.st_rdev != *want) {
    ::close(fd);
    return notFound();
  }
  return DriveAccess::make(fd, n);
}

Result<std::string> IoControl(const Drive& d, uint32_t code, std::string_view in, size_t outSize) {
  if (code != kSmartRcvDriveData) return Fail(std::string(kInvalidFunction));
  auto r = ata::ReadOf(in);
  if (!r) return Fail(std::string(winerr::kInvalidParameter), Errc::kInvalid);
  if (outSize < kOutParamsSize) return Fail(std::string(kInsufficientBuffer), Errc::kInvalid);
  if (auto s = standIns.Get()) {
    const auto& t = s->drives;
    if (d.index() < 0 || static_cast<size_t>(d.index()) >= t.size() || !t[d.index()]) {
      return Fail(std::string(kInvalidFunction));
    }
    return t[d.index()](in);
  }
  int fd = DriveAccess::fd(d);
  if (fd < 0) return Fail(std::string(kInvalidFunction));
  std::string out;
  auto sent = viaSgIo(fd, *r, out);
  if (!sent) return Fail(sent.error());
  if (*sent == Sent::kDone) return out;
  if (auto s = viaDriveCmd(fd, *r, out); !s) return Fail(s.error());
  return out;
}

ScopedDrives::ScopedDrives(std::vector<DriveFn> drives, int openErrno)
    : Scoped(standIns, StandIns{std::move(drives), openErrno}) {}

}  // namespace veltrane::platform::physdrive
