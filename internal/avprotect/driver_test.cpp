#include "internal/avprotect/driver.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "internal/avengine/allow.h"
#include "internal/avengine/rules.h"
#include "internal/avprotect/driver_msg.h"
#include "internal/avprotect/test_protect.h"
#include "platform/filter.h"
#include "testing/fake_filter.h"

namespace veltrane::av::protect {
namespace {

using namespace std::chrono_literals;
namespace filter = platform::filter;

std::array<uint8_t, filter::kMessageSize> msgFor(uint64_t id, std::string_view path, uint32_t body = 64) {
  return filter::MakeMessage(id, body, text::ToUTF16(path));
}

uint64_t idOf(const std::vector<uint8_t>& r) {
  uint64_t v = 0;
  for (int i = 15; i >= 8; i--) v = v << 8 | r[static_cast<size_t>(i)];
  return v;
}
uint32_t verdictOf(const std::vector<uint8_t>& r) { return r[16] | r[17] << 8 | r[18] << 16 | uint32_t(r[19]) << 24; }

TEST(DriverWire, DecodeAndReply) {
  struct Case {
    std::array<uint8_t, filter::kMessageSize> msg;
    std::optional<std::string> path;
  } cases[] = {
      {msgFor(7, R"(\Device\HarddiskVolume3\a.exe)", 11), std::nullopt},  // below 12: no path
      {msgFor(7, R"(\Device\HarddiskVolume3\文件\a.exe)", 12), R"(\Device\HarddiskVolume3\文件\a.exe)"},
      {msgFor(7, "", 40), ""},
      // A path that fills the buffer has no zero unit: it ends with the buffer.
      {msgFor(7, std::string(600, 'x'), 40), std::string(filter::kPathUnits, 'x')},
  };
  for (const auto& c : cases) {
    driverMessage m = decodeDriverMessage(c.msg);
    EXPECT_EQ(m.id, 7u);
    EXPECT_EQ(m.path, c.path);
  }
  // A surrogate pair is one character; a lone one is replaced.
  auto pair = filter::MakeMessage(1, 40, u"a\U0001F600b");
  EXPECT_EQ(decodeDriverMessage(pair).path, "a\U0001F600b");
  char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(decodeDriverMessage(filter::MakeMessage(1, 40, std::u16string_view(lone, 3))).path, "a\uFFFDb");
  // Short buffers read as zero-filled.
  EXPECT_EQ(decodeDriverMessage(std::span<const uint8_t>()).path, std::nullopt);

  auto r = driverReply(0x1122334455667788u, 1);
  std::vector<uint8_t> rv(r.begin(), r.end());
  EXPECT_EQ(idOf(rv), 0x1122334455667788u);
  EXPECT_EQ(verdictOf(rv), 1u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8), std::vector<uint8_t>(8, 0));
}

TEST(DriverWire, DeviceToDosAndErrorTexts) {
  auto query = [](std::string_view n) -> std::string {
    if (n == "C:") return R"(\Device\HarddiskVolume3)";
    if (n == "D:") return R"(\Device\HarddiskVolume30)";
    return "";
  };
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\Device\HarddiskVolume3\Users\a\x.exe)", R"(C:\Users\a\x.exe)"},
      {R"(\DEVICE\harddiskvolume3\Users\a\x.exe)", R"(C:\Users\a\x.exe)"},
      {R"(\Device\HarddiskVolume30\x.exe)", R"(D:\x.exe)"},
      {R"(\Device\HarddiskVolume3)", ""},  // the device alone
      {R"(\Device\HarddiskVolume3\)", R"(C:\)"},
      {R"(\Device\HarddiskVolume9\x.exe)", ""},
      {R"(\Device\)", ""},
      {R"(C:\already\dos.exe)", R"(C:\already\dos.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceToDos(c.in, query), c.out) << c.in;

  EXPECT_EQ(hresultText(0), "");
  EXPECT_EQ(hresultText(0x80070005), "win32 错误 5");
  EXPECT_EQ(hresultText(0x800703E3), "win32 错误 995");
  EXPECT_EQ(hresultText(0xC0000022), "HRESULT 0xC0000022");
  EXPECT_EQ(hresultText(0x8007ABCD), "win32 错误 43981");
  EXPECT_EQ(hresultText(0x1), "HRESULT 0x00000001");
}

// The engine on a fake machine whose C: is \Device\HarddiskVolume3, a fake driver on the port.
class DriverTest : public ProtectTest {
 protected:
  DriverTest() {
    m_.mutableProfile().drives[0].device = R"(\Device\HarddiskVolume3)";
    m_.Apply();
    m_.Write(R"(C:\Users\a\x.exe)", engine::eicarText());
  }
  ~DriverTest() override { resetDriverForTest(); }

  // Starts the loop and waits for its first receive.
  void serve() {
    StartDriver();
    ASSERT_TRUE(drv_.WaitServing(1));
  }
  uint32_t ask(uint64_t id, std::string_view path, uint32_t body = 64) {
    drv_.Send(msgFor(id, path, body));
    auto r = drv_.WaitReply();
    if (!r) {
      ADD_FAILURE() << "no reply";
      return 99;
    }
    EXPECT_EQ(r->size(), driverReplyLen);
    EXPECT_EQ(idOf(*r), id);
    return verdictOf(*r);
  }

  testing::FakeFilter drv_;
};

TEST_F(DriverTest, JudgesTheDrivePathOfWhatTheDriverAsksAbout) {
  serve();
  EXPECT_EQ(ask(0xA1B2C3D4E5F60718u, R"(\Device\HarddiskVolume3\Users\a\x.exe)"), 1u);
  DriverInfo st = DriverStatus();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.lastBlock, R"(C:\Users\a\x.exe)");
  ASSERT_EQ(st.events.size(), 1u);
  EXPECT_EQ(st.events[0].path, R"(C:\Users\a\x.exe)");
  EXPECT_EQ(st.events[0].name, "EICAR 测试文件");
  EXPECT_EQ(st.events[0].time, "12:00:00");
  EXPECT_EQ(st.events[0].action, "block");
  EXPECT_EQ(st.note, "内核驱动已连接，文件打开事件由引擎实时判定");
  EXPECT_EQ(driverState(), "已连接（内核实时拦截）");

  // Allowed without a look at the file: no path by the body field, the device alone, a drive this
  // machine does not have, a harmless extension, an empty program, the allow list.
  m_.Write(R"(C:\Users\a\x.txt)", engine::eicarText());
  m_.Write(R"(C:\Users\a\empty.exe)", "");
  m_.Write(R"(C:\Users\a\ok\y.exe)", engine::eicarText());
  ASSERT_TRUE(engine::AllowAdd(R"(C:\Users\a\ok)", ""));
  int64_t before = detail::DriverInspections();
  EXPECT_EQ(ask(2, R"(\Device\HarddiskVolume3\Users\a\x.exe)", 11), 0u);
  EXPECT_EQ(ask(3, R"(\Device\HarddiskVolume3)"), 0u);
  EXPECT_EQ(ask(4, R"(\Device\HarddiskVolume7\Users\a\x.exe)"), 0u);
  EXPECT_EQ(ask(5, R"(\Device\HarddiskVolume3\Users\a\x.txt)"), 0u);
  EXPECT_EQ(ask(6, R"(\Device\HarddiskVolume3\Users\a\empty.exe)"), 0u);
  EXPECT_EQ(ask(7, R"(\Device\HarddiskVolume3\Users\a\ok\y.exe)"), 0u);
  EXPECT_EQ(ask(8, R"(\Device\HarddiskVolume3\Users\a\missing.exe)"), 0u);
  EXPECT_EQ(detail::DriverInspections(), before);
  EXPECT_EQ(DriverStatus().blocks, 1);
}

TEST_F(DriverTest, OneInspectionPerVersionOfAFileWithinTwoMinutes) {
  serve();
  const std::string dev = R"(\Device\HarddiskVolume3\Users\a\x.exe)";
  EXPECT_EQ(ask(1, dev), 1u);
  clk_.Advance(60s);
  EXPECT_EQ(ask(2, dev), 1u);
  EXPECT_EQ(detail::DriverInspections(), 1);
  DriverInfo st = DriverStatus();
  EXPECT_EQ(st.blocks, 2);
  EXPECT_EQ(st.events.size(), 1u);

  // Swapped for a clean file under the same name: judged again, and let through.
  m_.Write(R"(C:\Users\a\x.exe)", "just text now");
  EXPECT_EQ(ask(3, dev), 0u);
  EXPECT_EQ(detail::DriverInspections(), 2);
  // And back to the malware, within the two minutes of the clean verdict.
  m_.Write(R"(C:\Users\a\x.exe)", engine::eicarText() + " ");
  EXPECT_EQ(ask(4, dev), 1u);
  EXPECT_EQ(detail::DriverInspections(), 3);
  // An entry of exactly two minutes still counts; past that the file is inspected again.
  clk_.Advance(120s);
  EXPECT_EQ(ask(5, dev), 1u);
  EXPECT_EQ(detail::DriverInspections(), 3);
  clk_.Advance(1s);
  EXPECT_EQ(ask(6, dev), 1u);
  EXPECT_EQ(detail::DriverInspections(), 4);
}

TEST_F(DriverTest, WithoutTheDriverTheLoopRetriesAndSaysWhy) {
  struct Case {
    bool loads;
    uint32_t hr;
    std::string err;
  } cases[] = {
      {false, 0, "fltlib.dll 加载失败"},
      {true, 0x80070005, "win32 错误 5"},
      {true, 0xC0000022, "HRESULT 0xC0000022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    resetDriverForTest();
    drv_.SetLoads(c.loads);
    drv_.SetConnectResult(c.hr);
    int connects = drv_.Connects();
    StartDriver();
    ASSERT_TRUE(engine::eventually([&] { return DriverStatus().lastError == c.err; }));
    ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
    DriverInfo st = DriverStatus();
    EXPECT_FALSE(st.file);
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.note, "驱动尚未安装，当前由用户态引擎兜底");
    EXPECT_EQ(driverState(), "offline");
    if (c.loads) {
      EXPECT_EQ(drv_.Connects(), connects + 1);
      clk_.Advance(2900ms);
      EXPECT_EQ(drv_.Connects(), connects + 1);
      clk_.Advance(100ms);
      EXPECT_TRUE(engine::eventually([&] { return drv_.Connects() == connects + 2; }));
    }
  }
  // The driver file in place, still no connection.
  m_.Write(std::string(kDriverFile), "sys");
  DriverInfo st = DriverStatus();
  EXPECT_TRUE(st.file);
  EXPECT_EQ(st.note,
            "驱动文件已就位但没连上：多半是 .sys 未签名被系统拒绝加载（错误 577），需要 attestation 签名或测试模式");
  EXPECT_EQ(driverState(), "驱动已安装未连接");
}

TEST_F(DriverTest, TheMachineWithoutAFilterHasNoLibrary) {
  platform::filter::ScopedBackend own(nullptr);  // the fake machine's own: no driver
  StartDriver();
  EXPECT_TRUE(engine::eventually([] { return DriverStatus().lastError == "fltlib.dll 加载失败"; }));
}

TEST_F(DriverTest, AFailedReceiveReconnectsAndAStopClosesThePortOnce) {
  serve();
  drv_.FailReceive(0x80070006);
  ASSERT_TRUE(engine::eventually([] { return DriverStatus().lastError == "收消息失败：win32 错误 6"; }));
  EXPECT_TRUE(engine::eventually([&] { return drv_.Closes() == 1; }));
  EXPECT_FALSE(DriverStatus().connected);
  ASSERT_TRUE(clk_.WaitForSleepers(1, 10s));
  clk_.Advance(2s);
  ASSERT_TRUE(drv_.WaitServing(2));
  EXPECT_TRUE(DriverStatus().connected);
  EXPECT_EQ(DriverStatus().lastError, "");

  StopDriver();
  EXPECT_FALSE(DriverStatus().connected);  // at once, while the loop winds down
  EXPECT_TRUE(engine::eventually([] { return !DriverRunning(); }));
  EXPECT_EQ(drv_.Closes(), 2);
}

TEST_F(DriverTest, StartingAgainWhileTheLoopWindsDownKeepsIt) {
  serve();
  StopDriver();
  StartDriver();
  // The woken receive ends the serving; the loop connects again after its pause, unless it had
  // seen the stop and ended before the start came, which then started a new one.
  ASSERT_TRUE(engine::eventually([&] { return drv_.Closes() == 1; }));
  ASSERT_TRUE(engine::eventually([&] { return drv_.Connects() == 2 || clk_.Sleepers() == 1; }));
  if (drv_.Connects() < 2) clk_.Advance(2s);
  ASSERT_TRUE(drv_.WaitServing(2));
  EXPECT_TRUE(DriverRunning());
  EXPECT_EQ(ask(9, R"(\Device\HarddiskVolume3\Users\a\x.exe)"), 1u);
}

// fanotify in the driver's place, as root: another process's open of a malware program in the
// marked folder is refused, a clean one goes through.
TEST_F(DriverTest, FanotifyRefusesAChildsOpenOfMalware) {
  platform::filter::ScopedBackend own(nullptr);
  m_.Write(R"(C:\Users\a\dl\bad.exe)", engine::eicarText());
  m_.Write(R"(C:\Users\a\dl\good.exe)", "hello");
  m_.mutableProfile().fanotifyFolders = {R"(C:\Users\a\dl)"};
  m_.Apply();
  StartDriver();
  if (!engine::eventually([] { return DriverStatus().connected || !DriverStatus().lastError.empty(); }) ||
      !DriverStatus().connected) {
    GTEST_SKIP() << "fanotify unavailable: " << DriverStatus().lastError;
  }
  auto openInChild = [](const std::string& host) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(host.c_str(), O_RDONLY);
      ::_exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int bad = openInChild(m_.Host(R"(C:\Users\a\dl\bad.exe)"));
  EXPECT_EQ(bad, EPERM) << std::strerror(bad);
  EXPECT_STREQ(std::strerror(bad), "Operation not permitted");
  EXPECT_EQ(openInChild(m_.Host(R"(C:\Users\a\dl\good.exe)")), 0);
  // This process's own opens are never held.
  EXPECT_EQ(read(R"(C:\Users\a\dl\bad.exe)"), engine::eicarText());
  DriverInfo st = DriverStatus();
  EXPECT_EQ(st.lastBlock, R"(C:\Users\a\dl\bad.exe)");
  EXPECT_EQ(st.blocks, 1);
}

}  // namespace
}  // namespace veltrane::av::protect
