/*
 * Checks the hardware and system facts gathered from a host's proc, sys and etc files, and how
 * they appear in the registry. The first test lays out a small host tree in a temporary folder and
 * reads it with ReadFrom; the second gives the text parsers short inputs directly. The last
 * installs a profile of the running host and compares registry values with Host(), so what it can
 * check depends on the machine it runs on.
 */
#include "platform/linux/hwdesc.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

namespace veltrane::platform::hwdesc {
namespace {

// Creates the parent folders first, taking everything before the last '/' as the folder.
void put(const testing::TempDir& t, const std::string& rel, std::string_view data) {
  std::string p = t.Join(rel);
  ASSERT_TRUE(file::MkdirAll(p.substr(0, p.rfind('/'))));
  ASSERT_TRUE(file::WriteAtomic(p, data));
}

// The number of leading tabs gives the level: none for a vendor, one for its device, two for a
// subsystem. From "C 03" on, the same layout describes device classes, whose numbers must not be
// taken for vendors.
constexpr std::string_view kPciIds =
    "# comment\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "\t\t1028 0869  Vostro 3470\n"
    "10de  NVIDIA Corporation\n"
    "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

TEST(HwDesc, FactsFromAHostTree) {
  testing::TempDir t;
  // The second processor has another name to show that the first one is used; the blank before its
  // line end must be trimmed.
  put(t, "proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz \n\nprocessor\t: 1\nmodel name\t: other\n");
  for (auto [f, v] : {std::pair{"board_vendor", "Dell Inc.\n"}, {"board_name", "0P0PVH\n"}, {"bios_vendor", "Dell Inc.\n"},
                      {"bios_version", " 1.20.0\n"}, {"bios_date", "03/08/2023\n"}}) {
    put(t, std::string("sys/class/dmi/id/") + f, v);
  }
  // Two display controllers (one unknown to the list) and a network card, listed out of order.
  const std::tuple<const char*, const char*, const char*, const char*> devices[] = {
      {"0000:01:00.0", "0x030000", "0x10de", "0x2504"},
      {"0000:00:02.0", "0x030000", "0x8086", "0x3e92"},
      {"0000:00:1f.6", "0x020000", "0x8086", "0x15bb"},
      {"0000:02:00.0", "0x038000", "0x1af4", "0x1050"},
  };
  // Classes 0x030000 and 0x038000 both count as display controllers, while 0x020000, the network
  // card, is left out.
  for (auto [slot, cls, vendor, device] : devices) {
    std::string dir = std::string("sys/bus/pci/devices/") + slot + "/";
    put(t, dir + "class", cls);
    put(t, dir + "vendor", vendor);
    put(t, dir + "device", device);
  }
  put(t, "etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  Facts f = ReadFrom(t.path());
  EXPECT_EQ(f.cpuName, "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz");
  EXPECT_EQ(f.boardVendor, "Dell Inc.");
  EXPECT_EQ(f.biosVersion, "1.20.0");
  EXPECT_EQ(f.biosDate, "03/08/2023");
  EXPECT_EQ(f.productName, "Debian GNU/Linux 12 (bookworm)");
  // The adapters come in slot order, 00:02.0, 01:00.0, 02:00.0, not in the order they were
  // written. Without a name list each is shown by its vendor and device numbers.
  EXPECT_EQ(f.gpus, (std::vector<std::string>{"PCI 显示设备 8086:3e92", "PCI 显示设备 10de:2504", "PCI 显示设备 1af4:1050"}));
  // With pci.ids installed, the adapters carry the list's names.
  put(t, "usr/share/misc/pci.ids", kPciIds);
  f = ReadFrom(t.path());
  EXPECT_EQ(f.gpus, (std::vector<std::string>{"Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]",
                                              "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]",
                                              "PCI 显示设备 1af4:1050"}));
  // Nothing there: every fact empty.
  testing::TempDir empty;
  f = ReadFrom(empty.path());
  EXPECT_TRUE(f.cpuName.empty() && f.boardName.empty() && f.biosVendor.empty() && f.gpus.empty() && f.productName.empty());
}

TEST(HwDesc, Texts) {
  // PRETTY_NAME wins if it is not empty, else NAME with VERSION appended when there is one.
  // Single, double or no quotes are accepted, escaped quotes are unescaped, and ID alone gives no
  // name.
  const std::pair<std::string_view, std::string_view> os[] = {
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"NAME=Fedora\nVERSION=\"39 (Workstation \\\"Edition\\\")\"\n", "Fedora 39 (Workstation \"Edition\")"},
      {"PRETTY_NAME=\"\"\nNAME=Alpine\n", "Alpine"},
      {"ID=debian\n", ""},
  };
  for (auto [text, want] : os) EXPECT_EQ(OsProductName(text), want) << text;
  // Only the first processor's block counts: the name after the blank line is not picked up.
  EXPECT_EQ(CpuModelName("processor : 0\nvendor_id : x\n\nprocessor : 1\nmodel name : late\n"), "");
  auto n = PciLookup(kPciIds, 0x8086, 0x1028);  // a subsystem id is no device of the vendor
  EXPECT_EQ(n.vendor, "Intel Corporation");
  EXPECT_EQ(n.device, "");
  EXPECT_EQ(PciLookup(kPciIds, 0x0003, 0x0000).vendor, "");  // class lines are not vendors
  // With the vendor's name unknown, the device name stands alone and the numbers 1 and 2 are not
  // shown.
  EXPECT_EQ(AdapterName({"", "X"}, 1, 2), "X");
}

// The host profile's HKLM carries the live facts; they are never written to the hive file.
TEST(HwDesc, HostRegistryKeys) {
  testing::TempDir state;
  // A copy of the installed profile, put back below once the host profile has been checked.
  Profile before = Current();
  Profile p = HostProfile();
  // The hive file is written under this folder, where the test reads it back.
  p.stateDir = state.path();
  p.elevated = true;
  Install(p);
  const Facts& f = Host();
  // A missing key and a missing value give different texts, so a failed comparison tells which of
  // them was absent.
  auto value = [](std::string_view key, std::string_view name) -> std::string {
    auto k = reg::OpenKey(reg::HKLM, key, reg::QueryValue);
    if (!k) return "(no key)";
    auto v = k->GetStringValue(name);
    return v ? *v : "(no value)";
  };
  // A host may not offer every fact, so an empty one is not compared.
  if (!f.cpuName.empty()) EXPECT_EQ(value(R"(HARDWARE\DESCRIPTION\System\CentralProcessor\0)", "ProcessorNameString"), f.cpuName);
  if (!f.productName.empty()) EXPECT_EQ(value(R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", "ProductName"), f.productName);
  auto cls = reg::OpenKey(reg::HKLM, R"(SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318})",
                          reg::Read);
  // One subkey is expected per adapter; a missing class key counts as zero, which fits a host
  // without adapters.
  EXPECT_EQ(cls ? cls->ReadSubKeyNames()->size() : 0u, f.gpus.size());
  // Changes HKLM so that there is a saved hive to inspect for live facts.
  ASSERT_TRUE(reg::CreateKey(reg::HKLM, R"(SOFTWARE\Veltrane)", reg::Write));
  auto saved = file::Read(state.path() + "/registry/HKLM.reg");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("HARDWARE"), std::string::npos) << *saved;
  EXPECT_EQ(saved->find("ProductName"), std::string::npos) << *saved;
  Install(before);
  // A fake machine shows only what its test seeds.
  testing::FakeMachine m;
  EXPECT_EQ(value(R"(HARDWARE\DESCRIPTION\System\CentralProcessor\0)", "ProcessorNameString"), "(no key)");
}

}  // namespace
}  // namespace veltrane::platform::hwdesc
