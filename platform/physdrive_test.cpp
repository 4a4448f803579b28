#include "platform/physdrive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/linux/ata.h"
#include "testing/host_tool.h"

namespace veltrane::platform::physdrive {
namespace {

// A SENDCMDINPARAMS with the registers Features, SectorCount, SectorNumber, CylLow, CylHigh,
// DriveHead, Command, Reserved.
std::string request(std::array<uint8_t, 8> regs, uint32_t bufferSize = 512, size_t size = kInParamsSize) {
  std::string in(size, '\0');
  for (size_t i = 0; i < 4 && i < size; i++) in[i] = static_cast<char>(bufferSize >> (8 * i));
  for (size_t i = 0; i < regs.size() && 4 + i < size; i++) in[4 + i] = static_cast<char>(regs[i]);
  return in;
}

const std::array<uint8_t, 8> kIdentify = {0, 1, 0, 0, 0, 0xA0, 0xEC, 0};
const std::array<uint8_t, 8> kSmartRead = {0xD0, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0, 0};

struct Stub {
  std::vector<std::string> seen;
  Stub(size_t drives = 1) {
    std::vector<DriveFn> fns;
    for (size_t i = 0; i < drives; i++) {
      fns.push_back([this](std::string_view in) -> Result<std::string> {
        seen.emplace_back(in);
        return ata::OutParams(0, 0, "data");
      });
    }
    scope.emplace(std::move(fns));
  }
  std::optional<ScopedDrives> scope;
};

// Only the two reads get through; everything else is refused before any drive sees it.
TEST(PhysDrive, OnlyTheTwoReadsReachADrive) {
  Stub stub;
  auto d = Open(0);
  ASSERT_TRUE(d);
  struct Case {
    const char* what;
    uint32_t code;
    std::string in;
    size_t outSize;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"identify", kSmartRcvDriveData, request(kIdentify), kOutParamsSize, nullptr},
      {"smart read data", kSmartRcvDriveData, request(kSmartRead), kOutParamsSize, nullptr},
      {"write sectors", kSmartRcvDriveData, request({0, 1, 0, 0, 0, 0xA0, 0x30, 0}), kOutParamsSize, "参数错误。"},
      {"smart write log", kSmartRcvDriveData, request({0xD6, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0, 0}), kOutParamsSize, "参数错误。"},
      {"smart enable", kSmartRcvDriveData, request({0xD8, 0, 0, 0x4F, 0xC2, 0xA0, 0xB0, 0}), kOutParamsSize, "参数错误。"},
      {"smart without signature", kSmartRcvDriveData, request({0xD0, 1, 1, 0, 0, 0xA0, 0xB0, 0}), kOutParamsSize, "参数错误。"},
      {"security erase", kSmartRcvDriveData, request({0, 0, 0, 0, 0, 0xA0, 0xF4, 0}), kOutParamsSize, "参数错误。"},
      {"buffer size 0", kSmartRcvDriveData, request(kIdentify, 0), kOutParamsSize, "参数错误。"},
      {"truncated request", kSmartRcvDriveData, request(kIdentify, 512, 12), kOutParamsSize, "参数错误。"},
      {"send drive command", 0x7C084, request(kSmartRead), kOutParamsSize, "函数不正确。"},
      {"short reply buffer", kSmartRcvDriveData, request(kIdentify), kOutParamsSize - 1, "传递给系统调用的数据区域太小。"},
  };
  for (const auto& c : cases) {
    stub.seen.clear();
    auto r = IoControl(*d, c.code, c.in, c.outSize);
    if (!c.error) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(r->size(), kOutParamsSize) << c.what;
      EXPECT_EQ(stub.seen, std::vector<std::string>{c.in}) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
      EXPECT_TRUE(stub.seen.empty()) << c.what << " reached the drive";
    }
  }
}

// What goes out to a real disk is a fixed read from the device, whatever the request held.
TEST(PhysDrive, CommandsSentAreReads) {
  for (auto r : {ata::Read::kIdentify, ata::Read::kSmartData}) {
    auto c = ata::Ata16Cdb(r);
    EXPECT_EQ(c[0], 0x85);
    EXPECT_EQ(c[1], 4 << 1);       // PIO data-in
    EXPECT_EQ(c[2] & 0x08, 0x08);  // transfer from the device
    EXPECT_EQ(c[6], 1);            // one block
    auto a = ata::DriveCmdArgs(r);
    EXPECT_EQ(a[0], c[14]);
    EXPECT_EQ(a[2], c[4]);
    EXPECT_EQ(a[3], 1);
  }
  EXPECT_EQ(ata::Ata16Cdb(ata::Read::kIdentify)[14], 0xEC);
  auto s = ata::Ata16Cdb(ata::Read::kSmartData);
  EXPECT_EQ(s[14], 0xB0);
  EXPECT_EQ(s[4], 0xD0);
  EXPECT_EQ(s[10], 0x4F);
  EXPECT_EQ(s[12], 0xC2);
}

TEST(PhysDrive, SenseData) {
  // Descriptor format with the ATA status return: aborted command, error ABRT, status DRDY|ERR.
  std::string desc = {0x72, 0x0b, 0x00, 0x1d, 0, 0, 0, 14, 0x09, 12, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x51};
  auto s = ata::ParseSense(desc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, 0x0b);
  ASSERT_TRUE(s->ataStatus);
  EXPECT_EQ(*s->ataStatus, 0x51);
  EXPECT_EQ(s->ataError, 0x04);
  // Fixed format, information valid: error and status in the information field.
  s = ata::ParseSense(std::string{static_cast<char>(0xf0), 0, 0x0b, 0x04, 0x51, 0, 0, 0});
  ASSERT_TRUE(s && s->ataStatus);
  EXPECT_EQ(*s->ataStatus, 0x51);
  // Illegal request without ATA registers; a descriptor list that runs past the data.
  s = ata::ParseSense(std::string{0x70, 0, 0x05, 0, 0, 0, 0, 0});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, 0x05);
  EXPECT_FALSE(s->ataStatus);
  s = ata::ParseSense(std::string{0x72, 0x05, 0, 0, 0, 0, 0, 40, 0x09, 12, 0});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ataStatus);
  EXPECT_FALSE(ata::ParseSense(""));
  EXPECT_FALSE(ata::ParseSense(std::string{0x12, 0, 0}));
}

TEST(PhysDrive, WholeDisks) {
  const std::pair<const char*, bool> cases[] = {
      {"sda", true}, {"nvme0n1", true}, {"vda", true}, {"mmcblk0", true}, {"cciss!c0d0", true},
      {"loop0", false}, {"ram0", false}, {"zram0", false}, {"dm-0", false}, {"", false}, {"..", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ata::WholeDisk(name), want) << name;
  for (const auto& dev : HostDisks()) {
    EXPECT_TRUE(dev.starts_with("/dev/")) << dev;
    EXPECT_EQ(dev.find("loop"), std::string::npos) << dev;
  }
}

// The host's own disks: past the last one there is no drive; as root each opens, and a disk that
// takes no ATA command says so in the Windows words.
TEST(PhysDrive, HostDisks) {
  auto disks = HostDisks();
  auto past = Open(static_cast<int>(disks.size()));
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(Errc::kNotFound));
  EXPECT_FALSE(Open(-1));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (int n = 0; n < static_cast<int>(disks.size()); n++) {
    auto d = Open(n);
    // A container's device rules may refuse even root; the open then says so.
    int fd = ::open(disks[n].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      ASSERT_FALSE(d) << disks[n];
      EXPECT_NE(d.error().text(), "拒绝访问。") << disks[n] << ": root lacks no right";
      EXPECT_NE(d.error().text().find(disks[n]), std::string::npos) << d.error().text();
      if (err == EPERM) {
        EXPECT_NE(d.error().text().find("EPERM"), std::string::npos) << d.error().text();
      }
      continue;
    }
    ::close(fd);
    ASSERT_TRUE(d) << disks[n] << ": " << d.error().text();
    auto r = IoControl(*d, kSmartRcvDriveData, request(kIdentify), kOutParamsSize);
    if (r) EXPECT_EQ(r->size(), kOutParamsSize) << disks[n];
    else EXPECT_FALSE(r.error().text().empty()) << disks[n];
    if (disks[n].starts_with("/dev/vd")) {
      ASSERT_FALSE(r) << disks[n] << " is a virtio disk";
      EXPECT_EQ(r.error().text(), "函数不正确。");
    }
  }
}

TEST(PhysDrive, WithoutRightsNoDriveOpens) {
  if (HostDisks().empty()) GTEST_SKIP() << "no disk";
  auto out = testing::AsNobody([] {
    auto d = Open(0);
    return d ? std::string("opened") : d.error().text();
  });
  if (!out) GTEST_SKIP() << "needs root";
  EXPECT_EQ(*out, "拒绝访问。");
}

}  // namespace
}  // namespace veltrane::platform::physdrive
