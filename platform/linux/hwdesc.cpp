/*
 * Gathers the hardware facts by reading small text files below a root prefix. ReadFrom takes each
 * source in turn, hands longer texts to parsers such as CpuModelName and OsProductName, and leaves
 * a field empty when its source cannot be read. Host keeps one ReadFrom("") result for the life of
 * the process, so later hardware changes do not show in it.
 */
#include "platform/linux/hwdesc.h"

#include <dirent.h>

#include <algorithm>

#include "base/file.h"
#include "base/text.h"

namespace veltrane::platform::hwdesc {

namespace {

// An unreadable file and a blank one both give "". Trimming drops the newline sysfs puts after a
// value, which Hex16 would refuse as a digit.
std::string readTrim(const std::string& path) {
  auto t = file::ReadRegular(path, 1 << 16);
  return t ? std::string(text::TrimSpace(*t)) : std::string();
}

std::vector<std::string> displayAdapters(const std::string& root) {
  std::string bus = root + "/sys/bus/pci/devices";
  std::vector<std::string> slots;
  if (DIR* d = ::opendir(bus.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') slots.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir gives no useful order; sorting the slot names keeps the adapter list the same from run
  // to run.
  std::sort(slots.begin(), slots.end());
  std::optional<std::string> ids;
  std::vector<std::string> out;
  for (const auto& s : slots) {
    std::string dir = bus + "/" + s;
    // Base class 0x03: display controllers.
    if (!readTrim(dir + "/class").starts_with("0x03")) continue;
    auto vendor = Hex16(readTrim(dir + "/vendor"));
    auto device = Hex16(readTrim(dir + "/device"));
    if (!vendor || !device) continue;
    // The list is loaded for the first display device with readable ids and then reused. ids is
    // set even when neither file can be read, so the files are not tried again for the next
    // adapter.
    if (!ids) {
      ids.emplace();
      for (const char* p : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        if (auto t = file::ReadRegular(root + p, 64 << 20)) {
          ids = std::move(*t);
          break;
        }
      }
    }
    out.push_back(AdapterName(PciLookup(*ids, *vendor, *device), *vendor, *device));
  }
  return out;
}

}  // namespace

Facts ReadFrom(const std::string& root) {
  Facts f;
  if (auto t = file::ReadRegular(root + "/proc/cpuinfo", 4 << 20)) f.cpuName = CpuModelName(*t);
  std::string dmi = root + "/sys/class/dmi/id/";
  f.boardVendor = readTrim(dmi + "board_vendor");
  f.boardName = readTrim(dmi + "board_name");
  f.biosVendor = readTrim(dmi + "bios_vendor");
  f.biosVersion = readTrim(dmi + "bios_version");
  f.biosDate = readTrim(dmi + "bios_date");
  f.gpus = displayAdapters(root);
  auto os = file::ReadRegular(root + "/etc/os-release", 1 << 16);
  if (!os) os = file::ReadRegular(root + "/usr/lib/os-release", 1 << 16);
  if (os) f.productName = OsProductName(*os);
  return f;
}

const Facts& Host() {
  static const Facts facts = ReadFrom("");
  return facts;
}

}  // namespace veltrane::platform::hwdesc
