/*
 * Checks the SMART decoding, the machine summary and the drive report, from pure functions up to
 * the real host. The Smart tests build attribute tables with smartData and feed them to
 * fromSmartData; the Summary tests seed a fake machine and registry before calling Get. The Health
 * tests install scripted drives through Drives, which answer the two ATA reads and record the
 * requests. The host tests compare against command line tools and skip themselves, or take another
 * branch, where the process lacks root or the disk refuses to open.
 */
#include "internal/hardware/hardware.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "base/json_record.h"
#include "base/text.h"
#include "platform/linux/ata.h"
#include "platform/physdrive.h"
#include "platform/registry.h"
#include "testing/fake_machine.h"
#include "testing/host_tool.h"

namespace veltrane::hardware {
namespace {

namespace physdrive = platform::physdrive;

// Only the low 48 bits of raw reach the table, since an entry has six raw bytes.
struct Attr {
  uint8_t id;
  uint8_t value;
  uint64_t raw;
};

// SMART READ DATA: revision, then the 30 attribute entries of 12 bytes.
std::string smartData(std::initializer_list<Attr> attrs, size_t size = 512) {
  // The buffer is built with room for the full table and cut to size at the end, so a size of 361
  // gives a table exactly one byte short.
  std::string d(std::max<size_t>(size, 362), '\0');
  size_t o = 2;
  for (const auto& a : attrs) {
    d[o] = static_cast<char>(a.id);
    d[o + 3] = static_cast<char>(a.value);
    // Raw bytes go in lowest first, as rawUint reads them back; flags and worst stay 0 because no
    // pick uses them.
    for (int k = 0; k < 6; k++) d[o + 5 + k] = static_cast<char>(a.raw >> (8 * k));
    o += 12;
  }
  d.resize(size);
  return d;
}

// An ATA text field as a drive stores it: padded with spaces, then each word's bytes swapped.
std::string ataField(std::string_view s, size_t len, char pad = ' ') {
  std::string f(s);
  // This also cuts a text longer than the field, so expected values must fit in len.
  f.resize(len, pad);
  for (size_t i = 0; i + 1 < len; i += 2) std::swap(f[i], f[i + 1]);
  return f;
}

// The temperature rows show that presence decides, not plausibility: 194 with raw 0 or 200 is
// outside 1 to 199, yet 190 with its 35 is not consulted and tempC stays -1.
TEST(Smart, Picks) {
  const std::string pendingNote = "有 1 个待重映射扇区，疑似坏道，建议尽快备份";
  const std::string hotNote = "温度 61℃，偏高，检查一下机箱风道";
  const std::string fine = "读写指标都正常";
  // The life rows cover both sources: raw 87 lies within 1 to 100 and is used, while raw 0 and 300
  // do not and give way to the normalized 95. Rows 9, 29 and 30 sit on either side of the verdict
  // limits.
  struct Case {
    const char* what;
    std::string data;
    int tempC;
    int lifeLeft;
    int64_t powerOnHours;
    std::string verdict;
    std::vector<std::string> notes;
  };
  // In the last row the raw value has bits above 32; they are masked off, which leaves 5 hours.
  const Case cases[] = {
      {"194 raw 0x28", smartData({{194, 100, 0x28}}), 40, -1, 0, "良好", {fine}},
      {"194 raw 0, 190 plausible", smartData({{194, 100, 0}, {190, 65, 35}}), -1, -1, 0, "良好", {fine}},
      {"194 raw 200, 190 plausible", smartData({{194, 100, 200}, {190, 65, 35}}), -1, -1, 0, "良好", {fine}},
      {"231 raw 0", smartData({{194, 100, 30}, {231, 95, 0}}), 30, 95, 0, "良好", {fine}},
      {"231 raw 87", smartData({{194, 100, 30}, {231, 95, 87}}), 30, 87, 0, "良好", {fine}},
      {"231 raw 300", smartData({{194, 100, 30}, {231, 95, 300}}), 30, 95, 0, "良好", {fine}},
      {"life 9", smartData({{233, 9, 0}}), -1, 9, 0, "警告", {"剩余寿命只剩 9%，该准备换盘了"}},
      {"life 29", smartData({{233, 29, 0}}), -1, 29, 0, "注意", {"剩余寿命 29%，还可以用，但别存唯一一份数据"}},
      {"life 30", smartData({{233, 30, 0}}), -1, 30, 0, "良好", {fine}},
      {"pending and hot", smartData({{194, 100, 61}, {197, 100, 1}}), 61, -1, 0, "警告", {pendingNote, hotNote}},
      {"hours past 32 bits", smartData({{9, 100, 0x0102'0000'0005}}), -1, -1, 5, "良好", {fine}},
  };
  for (const auto& c : cases) {
    // A fresh record per case matters, because fromSmartData writes only the picks it finds and
    // would leave older values standing.
    DiskHealth d;
    fromSmartData(d, c.data);
    EXPECT_TRUE(d.ok) << c.what;
    EXPECT_EQ(d.tempC, c.tempC) << c.what;
    EXPECT_EQ(d.lifeLeft, c.lifeLeft) << c.what;
    EXPECT_EQ(d.powerOnHours, c.powerOnHours) << c.what;
    EXPECT_EQ(d.verdict, c.verdict) << c.what;
    EXPECT_EQ(d.notes, c.notes) << c.what;
  }
  // A table too short for its 30 entries, or one with no entry at all.
  for (const auto& data : {smartData({{194, 100, 40}}, 361), smartData({})}) {
    DiskHealth d;
    fromSmartData(d, data);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, "SMART 属性表是空的");
    EXPECT_EQ(d.verdict, "无数据");
    // judge is not reached for an empty table, so notes stays unset, which is different from an
    // empty list and encodes as null.
    EXPECT_FALSE(d.notes);
  }
}

// Power cycles 0xff'0000'0010 keep only their low 32 bits, 16. With 197 absent, pending comes from
// 198.
TEST(Smart, CountersAndWear) {
  DiskHealth d;
  fromSmartData(d, smartData({{12, 100, 0xff'0000'0010}, {5, 100, 3}, {198, 100, 2}, {241, 100, 0x100000}, {242, 100, 7}}));
  EXPECT_EQ(d.powerCycles, 16);
  EXPECT_EQ(d.reallocated, 3);
  EXPECT_EQ(d.pending, 2);
  EXPECT_EQ(d.wear, -1);  // 241 is taken first, and is too large to be a wear count
  // Pending sectors raise the level to 2, and the later note on reallocated sectors must not lower
  // it. Notes keep the order in which judge checks them.
  EXPECT_EQ(d.verdict, "警告");
  EXPECT_EQ(d.notes, (std::vector<std::string>{"有 2 个待重映射扇区，疑似坏道，建议尽快备份",
                                               "已用备用区替换 3 个扇区，盘开始老化，重要数据多留一份"}));
}

TEST(Smart, AtaString) {
  std::string model = ataField("WDC WD10EZEX-08WN4A0", 32) + std::string(8, '\0');
  for (size_t i = 0; i + 1 < model.size(); i += 2) {
    if (model[i] == '\0') std::swap(model[i], model[i + 1]);
  }
  // The padding spaces come before the NULs and are at the end only once the NULs are removed, so
  // this needs the second trim in ataString.
  EXPECT_EQ(ataString(model), "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(ataString(ataField("  WD-WCC6Y0", 20)), "WD-WCC6Y0");
  EXPECT_EQ(ataString("BA" "DC" "E"), "ABCD");  // a trailing odd byte is dropped
  // Swapped, the bytes are space, NUL, space, NUL; without the NULs only blanks remain, and they
  // trim to nothing.
  EXPECT_EQ(ataString(std::string("\0 \0 ", 4)), "");
}

// Build 22000 is the first that renames the product, and only the first "Windows 10" in the name
// changes. "x22000" is not a number, so the name stays, yet the build text is still shown as
// given.
TEST(Summary, OsName) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"Windows 10 Pro", "23H2", "22000", "Windows 11 Pro · 23H2 · Build 22000"},
      {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro · 22H2 · Build 19045"},
      {"Windows 10 Pro for Windows 10", "", "22631", "Windows 11 Pro for Windows 10 · Build 22631"},
      {"Windows 10 Pro", "", "x22000", "Windows 10 Pro · Build x22000"},
      {"", "", "", "windows"},
      {"", "23H2", "", "23H2"},
  };
  for (auto [p, d, b, want] : cases) EXPECT_EQ(osName(p, d, b), want) << p << "|" << b;
}

// The seed text needs the root key's name in the path, while gpuNames opens the same path relative
// to HKLM. The two must stay in step, or no adapter is found.
constexpr std::string_view kClass = R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318})";

// Covers the whole of Get on controlled input, with gaps left on purpose: no processor name, no
// board product, no BIOS version.
TEST(Summary, FromTheSeededRegistry) {
  testing::FakeMachine m;
  m.AddDrive('D');
  m.AddDrive('E', "removable");
  // The ull suffix keeps the shift in 64 bits; 100 << 30 would overflow an int.
  m.SetDriveSpace('C', 100ull << 30, 25ull << 30);
  m.SetDriveSpace('D', 0, 0);
  m.SetMemory({.total = 8ull << 30, .avail = 2ull << 30});
  m.SetComputerName("DESK-1");
  // Used because no ProcessorNameString is seeded; the blanks around it check the trimming.
  m.SetEnv("PROCESSOR_IDENTIFIER", " Intel64 Family 6 Model 158 ");
  // The adapter subkeys cover a duplicate that differs only in case, both software adapters that
  // are filtered out, an empty name, and a subkey without DriverDesc.
  ASSERT_TRUE(platform::reg::Seed(fmt::format(R"([HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\BIOS]
"BaseBoardManufacturer"="  ASUSTeK "
"BIOSVendor"="American Megatrends"
"BIOSReleaseDate"="03/08/2023"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion]
"ProductName"="Windows 10 Pro"
"DisplayVersion"="23H2"
"CurrentBuildNumber"="22000"
[{0}\0000]
"DriverDesc"="NVIDIA GeForce RTX 3060"
[{0}\0001]
"DriverDesc"="nvidia geforce rtx 3060"
[{0}\0002]
"DriverDesc"="Microsoft Basic Render Driver"
[{0}\0003]
"DriverDesc"="Microsoft Remote Display Adapter"
[{0}\0004]
"DriverDesc"=""
[{0}\0005]
"DriverDesc"="Intel(R) UHD Graphics 630"
[{0}\Properties]
)",
                                              kClass)));
  Info i = Get();
  EXPECT_EQ(i.computerName, "DESK-1");
  EXPECT_EQ(i.cpu, "Intel64 Family 6 Model 158");
  EXPECT_EQ(i.arch, "amd64");
  EXPECT_EQ(i.os, "Windows 11 Pro · 23H2 · Build 22000");
  EXPECT_EQ(i.board, "ASUSTeK");
  EXPECT_EQ(i.bios, "American Megatrends · 03/08/2023");
  // 8 GiB shifted right by 20 is 8192, and the used part, 8 - 2 = 6 GiB, is 6144.
  EXPECT_EQ(i.memTotalMB, 8192u);
  EXPECT_EQ(i.memUsedMB, 6144u);
  EXPECT_EQ(i.memPercent, 75);
  EXPECT_EQ(i.gpu, (std::vector<std::string>{"NVIDIA GeForce RTX 3060", "Intel(R) UHD Graphics 630"}));
  ASSERT_EQ(i.disks.size(), 1u);  // D: has no size, E: is removable
  EXPECT_EQ(i.disks[0].drive, "C:\\");
  EXPECT_EQ(i.disks[0].totalGB, 100);
  EXPECT_EQ(i.disks[0].freeGB, 25);
  // 100 * (1 - 25/100); a quarter is exact in binary, so comparing doubles for equality holds
  // here.
  EXPECT_EQ(i.disks[0].usedPercent, 75);
  auto text = json::Encode(i);
  ASSERT_TRUE(text);
  // Only the start of the text is compared, up to the core count, which this test does not set.
  EXPECT_TRUE(text->starts_with(R"({"computerName":"DESK-1","cpu":"Intel64 Family 6 Model 158","cores":)")) << *text;
}

TEST(Summary, NothingSeeded) {
  testing::FakeMachine m;
  // Emptied explicitly, since cpuName would otherwise fall back to whatever the environment holds.
  m.SetEnv("PROCESSOR_IDENTIFIER", "");
  Info i = Get();
  EXPECT_EQ(i.cpu, "");
  EXPECT_EQ(i.os, "windows");
  EXPECT_EQ(i.board, "未识别");
  EXPECT_EQ(i.bios, "未识别");
  EXPECT_TRUE(i.gpu.empty());
}

// On the host itself, the figures agree with the host's own tools.
TEST(Summary, HostFigures) {
  // No FakeMachine is created here, so the figures come from the real host.
  Info i = Get();
  EXPECT_EQ(i.cores, std::stoi(testing::HostOutput("getconf _NPROCESSORS_ONLN")));
  // Takes the first number of the Mem row, the total. Used memory is left out because it can
  // change between the two readings.
  std::regex mem(R"(Mem:\s+(\d+))");
  std::smatch sm;
  std::string free = testing::HostOutput("free -b");
  ASSERT_TRUE(std::regex_search(free, sm, mem)) << free;
  EXPECT_EQ(i.memTotalMB, std::stoull(sm[1]) >> 20);
  EXPECT_FALSE(i.os.empty());
}

// Stand-in drives that answer IDENTIFY and SMART READ DATA with the given buffers.
struct Drives {
  // Each request buffer in the order received. The callables write here through this, so a Drives
  // object must stay where it was constructed.
  std::vector<std::string> requests;
  explicit Drives(std::vector<std::optional<std::pair<Result<std::string>, Result<std::string>>>> drives,
                  int openErrno = 0) {
    std::vector<physdrive::DriveFn> fns;
    for (auto& d : drives) {
      if (!d) {
        // An empty function keeps the slot's index but makes that drive fail to open.
        fns.emplace_back();
        continue;
      }
      // The pair is copied into the callable, because the drives parameter is gone once the
      // constructor returns.
      fns.push_back([this, d = *d](std::string_view in) -> Result<std::string> {
        requests.emplace_back(in);
        // Byte 10 is the command register: 0xEC gets the identify reply, and any other command
        // gets the SMART reply.
        return static_cast<uint8_t>(in[10]) == 0xEC ? d.first : d.second;
      });
    }
    scope.emplace(std::move(fns), openErrno);
  }
  // Declared after requests so that it is destroyed first, while the vector its callables write to
  // still exists.
  std::optional<physdrive::ScopedDrives> scope;
};

// Offsets 20 and 54 are where healthOf cuts out the serial and the model.
std::string identifyData(std::string_view model, std::string_view serial) {
  std::string d(512, '\0');
  d.replace(20, 20, ataField(serial, 20));
  d.replace(54, 40, ataField(model, 40));
  return d;
}

TEST(Health, Drives) {
  using platform::ata::OutParams;
  // The pair's first reply is for identify, the second for the SMART read. The second drive
  // reports driver error 1 and IDE error 4, which must show up in its reason as 1/4.
  Drives drives({
      std::pair{Result<std::string>(OutParams(0, 0, identifyData("Samsung SSD 860 EVO 500GB", "S3Z1NB0K123456"))),
                Result<std::string>(OutParams(0, 0, smartData({{194, 100, 33}, {9, 99, 1234}, {177, 99, 12}})))},
      std::pair{Result<std::string>(Fail("函数不正确。")), Result<std::string>(OutParams(1, 4, ""))},
      std::pair{Result<std::string>(Fail("函数不正确。")), Result<std::string>(Fail("函数不正确。"))},
      std::nullopt,  // ends the count
      std::pair{Result<std::string>(OutParams(0, 0, "")), Result<std::string>(OutParams(0, 0, ""))},
  });
  auto h = Health();
  // Five slots are listed, but the count stops at the one that does not open, so the fifth is
  // never reported.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].index, 0);
  EXPECT_EQ(h[0].model, "Samsung SSD 860 EVO 500GB");
  EXPECT_EQ(h[0].serial, "S3Z1NB0K123456");
  EXPECT_TRUE(h[0].ok);
  EXPECT_EQ(h[0].tempC, 33);
  EXPECT_EQ(h[0].powerOnHours, 1234);
  EXPECT_EQ(h[0].lifeLeft, 12);  // 177's raw count in place of its value
  EXPECT_EQ(h[0].wear, 12);
  EXPECT_EQ(h[1].reason, "这块盘不支持 SMART 读取：SMART 返回错误 1/4");
  EXPECT_EQ(h[1].model, "");
  EXPECT_EQ(h[2].reason, "这块盘不支持 SMART 读取：函数不正确。");
  auto text = json::Encode(json::ToValue(h[2]));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"index":2,"model":"","serial":"","ok":false,"reason":"这块盘不支持 SMART 读取：函数不正确。","tempC":-1,)"
                   R"("powerOnHours":0,"powerCycles":0,"lifeLeft":-1,"reallocated":0,"pending":0,"wear":-1,"verdict":"无数据","notes":null})");
  // The registers of both reads, as sent to the drive.
  ASSERT_GE(drives.requests.size(), 2u);
  // The first two requests belong to drive 0, identify before SMART, as healthOf sends them.
  EXPECT_EQ(drives.requests[0].size(), physdrive::kInParamsSize);
  // The explicit length is needed because the literal contains NULs and would otherwise end at its
  // first byte.
  EXPECT_EQ(drives.requests[0].substr(0, 13), std::string("\x00\x02\x00\x00\x00\x01\x00\x00\x00\xA0\xEC\x00\x00", 13));
  EXPECT_EQ(drives.requests[1].substr(0, 13), std::string("\x00\x02\x00\x00\xD0\x01\x01\x4F\xC2\xA0\xB0\x00\x00", 13));
}

// Temperature, life and wear are 0 here, where a drive that failed its SMART read shows -1.
// WithoutRights expects the same text.
constexpr std::string_view kNoDrives =
    R"([{"index":-1,"model":"","serial":"","ok":false,"reason":"读不到物理盘列表，需要管理员权限","tempC":0,"powerOnHours":0,)"
    R"("powerCycles":0,"lifeLeft":0,"reallocated":0,"pending":0,"wear":0,"verdict":"无数据","notes":null}])";

TEST(Health, NoDrive) {
  Drives none({std::nullopt});
  auto text = json::Encode(json::ToValue(Health()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kNoDrives);
}

// A drive the host will not open is reported with its cause; rights are named only when they are
// what is missing, never to root.
TEST(Health, TheCauseOfAnOpenFailure) {
  // Empty when not running as root; the EACCES row then expects the plain administrator text
  // instead.
  const std::string root = ::geteuid() == 0 ? "宿主拒绝打开 /dev/stand-in0（EACCES），以 root 运行也不行" : "";
  const struct {
    int err;
    std::string reason;
  } cases[] = {
      {EPERM, "读不到物理盘列表：宿主不允许打开 /dev/stand-in0（EPERM），多半是容器或虚拟机的设备规则"},
      {ENOENT, "读不到物理盘列表：宿主上没有 /dev/stand-in0 这个设备文件（ENOENT）"},
      {EACCES, root.empty() ? std::string(noDrivesReason) : "读不到物理盘列表：" + root},
      {EIO, "读不到物理盘列表：打不开 /dev/stand-in0：由于 I/O 设备错误，无法运行此项请求。"},
      {0, std::string(noDrivesReason)},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so that every case installs its own open error.
    Drives none({std::nullopt}, c.err);
    auto h = Health();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].index, -1);
    EXPECT_EQ(h[0].reason, c.reason) << c.err;
  }
  testing::FakeMachine m;
  // Set only after the loop, whose last row expects the administrator text for the same failure
  // without elevation.
  m.SetElevated(true);
  Drives denied({std::nullopt});
  EXPECT_EQ(Health()[0].reason, "读不到物理盘列表：拒绝访问。") << "elevated, so rights are not what is missing";
}

// Whether this process may open the disk at all (0), else the errno: a container's device rules
// refuse even root.
int hostOpenErrno(const std::string& dev) {
  // errno is read straight after the failed call, before anything else can overwrite it.
  // O_NONBLOCK keeps the open from waiting on the device.
  int fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The host's disks: a disk that answers matches smartctl; a virtio disk says it takes no SMART
// command. Where the host refuses the disk, the one record stands for no drive.
TEST(Health, HostDisks) {
  auto disks = physdrive::HostDisks();
  if (::geteuid() != 0 || disks.empty()) GTEST_SKIP() << "needs root and a disk";
  auto h = Health();
  // The device is probed directly first, so the expected outcome does not depend on the code under
  // test.
  if (int err = hostOpenErrno(disks[0]); err != 0) {
    // If the first disk cannot be opened the drive count is 0, so Health gives its single record
    // with index -1.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].index, -1);
    EXPECT_TRUE(h[0].reason.starts_with(noDrivesCausePrefix)) << h[0].reason;
    EXPECT_NE(h[0].reason.find(disks[0]), std::string::npos) << h[0].reason;
    EXPECT_EQ(h[0].reason.find("管理员"), std::string::npos) << "root was told to get rights: " << h[0].reason;
    if (err == EPERM) {
      EXPECT_NE(h[0].reason.find("EPERM"), std::string::npos) << h[0].reason;
    }
    return;
  }
  for (size_t n = 0; n < h.size(); n++) {
    ASSERT_EQ(h[n].index, static_cast<int>(n));
    // Guards disks[n] below: the comparison assumes drive n is the nth host disk.
    ASSERT_LT(n, disks.size());
    if (!h[n].ok) {
      EXPECT_TRUE(h[n].reason.starts_with(noSmartReason) || h[n].reason == emptyTableReason) << h[n].reason;
      if (disks[n].starts_with("/dev/vd")) EXPECT_EQ(h[n].reason, "这块盘不支持 SMART 读取：函数不正确。");
      continue;
    }
    std::string out = testing::HostOutput("smartctl -i -A " + disks[n]);
    auto field = [&](const char* re) {
      std::smatch m;
      // A missing field gives "(none)", so it fails the comparison with the tool's output
      // attached.
      return std::regex_search(out, m, std::regex(re)) ? std::string(m[1]) : std::string("(none)");
    };
    EXPECT_EQ(h[n].model, field(R"(Device Model:\s+(.*\S))")) << out;
    EXPECT_EQ(h[n].serial, field(R"(Serial Number:\s+(.*\S))")) << out;
    // RAW_VALUE is the last column; the temperature may carry "(Min/Max ...)" after it.
    if (h[n].tempC >= 0) EXPECT_EQ(std::to_string(h[n].tempC), field(R"((?:^|\n)\s*194 Temperature_Celsius.*?\s(\d+)(?: \(.*\))?\n)")) << out;
    std::string hours = field(R"((?:^|\n)\s*9 Power_On_Hours.*?\s(\d+)\n)");
    // Hours are compared only when the last column is a plain number; a row in another format does
    // not match.
    if (hours != "(none)") EXPECT_EQ(std::to_string(h[n].powerOnHours), hours) << out;
  }
}

// Without rights the drive report shrinks to the single record, but the summary must still be
// filled. Both results are packed into one string, which is what comes back from AsNobody.
TEST(Health, WithoutRights) {
  auto asNobody = testing::AsNobody([] {
    auto text = json::Encode(json::ToValue(Health()));
    Info i = Get();
    return (text ? *text : "") + (i.cores > 0 && i.memTotalMB > 0 && !i.os.empty() ? "|full" : "|short");
  });
  if (!asNobody) GTEST_SKIP() << "needs root";
  EXPECT_EQ(*asNobody, std::string(kNoDrives) + "|full");
}

}  // namespace
}  // namespace veltrane::hardware
