/*
 * Gathers a snapshot of the machine from the registry and system calls, and turns each physical
 * drive's ATA replies into a health record. Get fills one Info through small helpers, and a failed
 * read leaves a fallback text, zero or an empty list instead of ending the call. Health first
 * counts the drives by opening them in order, then healthOf opens each one again, asks for its
 * identity and SMART data through ioctlSmart, and passes the data to fromSmartData for the picks
 * and the verdict. Nothing is kept between calls.
 */
#include "internal/hardware/hardware.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "platform/machine.h"
#include "platform/physdrive.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sys.h"

namespace veltrane::hardware {

// The order of the names is the order of the keys in the encoded text, and the tests compare that
// text literally.
VELTRANE_JSON(Disk, drive, totalGB, freeGB, usedPercent)
VELTRANE_JSON(Info, computerName, cpu, cores, arch, os, board, bios, memTotalMB, memUsedMB, memPercent, gpu, disks)
VELTRANE_JSON(DiskHealth, index, model, serial, ok, reason, tempC, powerOnHours, powerCycles, lifeLeft, reallocated,
              pending, wear, verdict, notes)

namespace reg = platform::reg;
namespace physdrive = platform::physdrive;

namespace {

constexpr std::string_view kCpuKey = R"(HARDWARE\DESCRIPTION\System\CentralProcessor\0)";
constexpr std::string_view kBiosKey = R"(HARDWARE\DESCRIPTION\System\BIOS)";
constexpr std::string_view kVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
constexpr std::string_view kDisplayClassKey = R"(SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318})";
constexpr std::string_view kUnknown = "未识别";
// The highest index tried is 15; drives beyond it are not reported.
constexpr int kMaxDrives = 16;

constexpr uint8_t kSmartCmd = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kIdentifyCmd = 0xEC;

// A missing key, a missing value and a blank value all come back as "", so callers only have to
// test for empty.
std::string regString(std::string_view path, std::string_view name) {
  auto k = reg::OpenKey(reg::HKLM, path, reg::QueryValue);
  if (!k) return "";
  auto v = k->GetStringValue(name);
  return v ? std::string(text::TrimSpace(*v)) : std::string();
}

std::string joinNonEmpty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::vector<std::string> keep;
  for (const auto& p : parts) {
    if (!p.empty()) keep.push_back(p);
  }
  return text::Join(keep, sep);
}

// Unlike the board and the BIOS, a processor with no name stays empty and does not become
// kUnknown.
std::string cpuName() {
  std::string n = regString(kCpuKey, "ProcessorNameString");
  if (n.empty()) n = std::string(text::TrimSpace(platform::Getenv("PROCESSOR_IDENTIFIER")));
  return n;
}

// The outer trim removes the joining space when one half is missing; with both missing only that
// space is left, and it trims to empty.
std::string boardName() {
  std::string s(text::TrimSpace(regString(kBiosKey, "BaseBoardManufacturer") + " " + regString(kBiosKey, "BaseBoardProduct")));
  return s.empty() ? std::string(kUnknown) : s;
}

std::string biosName() {
  std::string s = joinNonEmpty({regString(kBiosKey, "BIOSVendor"), regString(kBiosKey, "BIOSVersion"),
                                regString(kBiosKey, "BIOSReleaseDate")},
                               " · ");
  return s.empty() ? std::string(kUnknown) : s;
}

// On failure the three fields keep their zeros. The percentage is taken from bytes, not from the
// rounded megabytes: 8 GiB with 2 GiB available gives 8192, 6144 and 75.
void memory(Info& i) {
  auto m = platform::sys::Memory();
  if (!m) return;
  uint64_t used = m->totalPhys - m->availPhys;
  i.memTotalMB = m->totalPhys >> 20;
  i.memUsedMB = used >> 20;
  i.memPercent = m->totalPhys ? static_cast<double>(used) / static_cast<double>(m->totalPhys) * 100 : 0;
}

std::vector<Disk> disks() {
  std::vector<Disk> out;
  uint32_t mask = platform::shell::LogicalDrives();
  // Bit 0 of the mask is A:, bit 25 is Z:.
  for (int b = 0; b < 26; b++) {
    if (!(mask & (1u << b))) continue;
    char letter = static_cast<char>('A' + b);
    std::string root = fmt::format("{}:\\", letter);
    if (platform::shell::GetDriveType(root) != platform::shell::kDriveFixed) continue;
    auto s = platform::sys::FreeSpace(letter);
    // A drive without a size is dropped here, because usedPercent divides by the total.
    if (!s || s->total == 0) continue;
    double total = static_cast<double>(s->total), free = static_cast<double>(s->totalFree);
    constexpr double kGB = 1073741824.0;
    out.push_back({root, total / kGB, free / kGB, 100 * (1 - free / total)});
  }
  return out;
}

// DeviceIoControl(SMART_RCV_DRIVE_DATA) with the given registers; the 512 data bytes.
Result<std::string> ioctlSmart(const physdrive::Drive& d, std::array<uint8_t, 8> regs) {
  std::string in(physdrive::kInParamsSize, '\0');
  in[1] = 0x02;  // BufferSize 512
  // The registers start at offset 4, so the command, regs[6], lands in in[10].
  for (size_t i = 0; i < regs.size(); i++) in[4 + i] = static_cast<char>(regs[i]);
  auto out = physdrive::IoControl(d, physdrive::kSmartRcvDriveData, in, physdrive::kOutParamsSize);
  if (!out) return Fail(out.error());
  std::string_view o = *out;
  // A reply too short to hold a status byte counts as 0 for it, and one of 16 bytes or fewer
  // yields empty data, which parseAttrs turns into no attributes.
  uint8_t driverError = o.size() > 4 ? static_cast<uint8_t>(o[4]) : 0;
  uint8_t ideError = o.size() > 5 ? static_cast<uint8_t>(o[5]) : 0;
  if (driverError != 0 || ideError != 0) return Failf("SMART 返回错误 {}/{}", driverError, ideError);
  // Copied out because o only views the reply, which ends with this function.
  return std::string(o.size() > 16 ? o.substr(16, 512) : std::string_view());
}

// Registers in order: Features, SectorCount, SectorNumber, CylLow, CylHigh, DriveHead, Command, Reserved.
Result<std::string> identify(const physdrive::Drive& d) { return ioctlSmart(d, {0, 1, 0, 0, 0, 0xA0, kIdentifyCmd, 0}); }
// CylLow 0x4F and CylHigh 0xC2 are the signature ATA requires with SMART commands; Features picks
// which SMART operation runs.
Result<std::string> readSmart(const physdrive::Drive& d) {
  return ioctlSmart(d, {kSmartReadData, 1, 1, 0x4F, 0xC2, 0xA0, kSmartCmd, 0});
}

// The drives that open in a row from 0; stop gets why the next one did not.
int physicalDriveCount(std::optional<Error>* stop = nullptr) {
  // Counting ends at the first index that does not open, so drives after a gap are not seen. If
  // all kMaxDrives open, stop is left untouched.
  int n = 0;
  for (; n < kMaxDrives; n++) {
    auto d = physdrive::Open(n);
    if (!d) {
      if (stop) *stop = d.error();
      break;
    }
  }
  return n;
}

// Rights are named only when they are what is missing; any other cause is said as it is.
std::string openFailure(std::string_view adminText, std::string_view causePrefix, const std::optional<Error>& e) {
  // Access denied in an elevated process falls through to the cause, since asking for
  // administrator rights would not help there.
  if (!e || (e->Is(Errc::kAccessDenied) && !platform::Current().elevated)) return std::string(adminText);
  return std::string(causePrefix) + e->text();
}

}  // namespace

std::vector<std::string> gpuNames() {
  std::vector<std::string> out;
  auto k = reg::OpenKey(reg::HKLM, kDisplayClassKey, reg::QueryValue | reg::EnumerateSubKeys);
  if (!k) return out;
  auto subs = k->ReadSubKeyNames();
  if (!subs) return out;
  // Holds lowercased names for comparison while out keeps the original spelling, so the first
  // spelling of a duplicate wins.
  std::vector<std::string> seen;
  for (const auto& s : *subs) {
    std::string name = regString(std::string(kDisplayClassKey) + "\\" + s, "DriverDesc");
    if (name.empty()) continue;
    std::string low = text::ToLower(name);
    if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
    if (low.find("remote display adapter") != std::string::npos || low.find("basic render driver") != std::string::npos) {
      continue;
    }
    seen.push_back(low);
    out.push_back(name);
  }
  return out;
}

Info Get() {
  Info i;
  i.computerName = platform::Current().computerName;
  i.cpu = cpuName();
  i.cores = platform::sys::OnlineProcessors();
  i.arch = "amd64";
  i.os = osName(regString(kVersionKey, "ProductName"), regString(kVersionKey, "DisplayVersion"),
                regString(kVersionKey, "CurrentBuildNumber"));
  i.board = boardName();
  i.bios = biosName();
  memory(i);
  i.gpu = gpuNames();
  i.disks = disks();
  return i;
}

DiskHealth healthOf(int index) {
  DiskHealth d;
  d.index = index;
  auto drive = physdrive::Open(index);
  if (!drive) {
    d.reason = openFailure(openReason, openCausePrefix, drive.error());
    return d;
  }
  // A failed identify is not fatal: model and serial stay empty and the SMART read is still tried.
  if (auto id = identify(*drive)) {
    std::string_view b = *id;
    // 94 is 54 + 40, the end of the model field, which lies beyond the serial.
    if (b.size() >= 94) {
      d.model = ataString(b.substr(54, 40));
      d.serial = ataString(b.substr(20, 20));
    }
  }
  auto data = readSmart(*drive);
  if (!data) {
    d.reason = std::string(noSmartReason) + data.error().text();
    return d;
  }
  fromSmartData(d, *data);
  return d;
}

std::vector<DiskHealth> Health() {
  std::optional<Error> stop;
  int n = physicalDriveCount(&stop);
  // With no drive the caller still gets one record, told apart by index -1. Its temperature, life
  // and wear are 0 here, not the -1 a real drive shows for "no value".
  if (n == 0) {
    DiskHealth none;
    none.index = -1;
    none.reason = openFailure(noDrivesReason, noDrivesCausePrefix, stop);
    none.tempC = 0;
    none.lifeLeft = 0;
    none.wear = 0;
    return {none};
  }
  std::vector<DiskHealth> out;
  // Each drive is opened anew, so one that went away since the count gets its own open failure as
  // the reason.
  for (int i = 0; i < n; i++) out.push_back(healthOf(i));
  return out;
}

}  // namespace veltrane::hardware
