/*
 * Tests how drive letters turn into device names, how the profile carries the filter settings, and
 * how a port asks about opens and takes the answers. Forked children do the opens that are asked
 * about, because this process's own are not held; each waits inside open for a reply or the time
 * limit and brings its errno back as its exit code. The fanotify test is one sequence on one port,
 * so each message must be dealt with before the next step.
 */
#include "platform/filter.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/file.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "testing/fake_machine.h"
#include "testing/temp_dir.h"

namespace veltrane::platform::filter {
namespace {

TEST(Filter, DosDevicesOfTheDrives) {
  testing::FakeMachine m;
  m.AddDrive('D');
  m.AddDrive('E');
  // D is at index 1 and names its own device. E at index 2 still gets 2 + 1 = 3, since n counts
  // places in the list, not the drives without a device text.
  m.mutableProfile().drives[1].device = R"(\Device\HarddiskVolume7)";
  m.Apply();
  struct Case {
    std::string name;
    std::optional<std::string> dev;
  } cases[] = {
      {"C:", R"(\Device\HarddiskVolume1)"}, {"c:", R"(\Device\HarddiskVolume1)"}, {"D:", R"(\Device\HarddiskVolume7)"},
      {"E:", R"(\Device\HarddiskVolume3)"}, {"F:", std::nullopt},                 {"C", std::nullopt},
      {"C:\\", std::nullopt},               {"", std::nullopt},
  };
  // Only a letter with its colon is a drive name, in either case: "C", "C:\" and the empty name
  // give nullopt.
  for (const auto& c : cases) EXPECT_EQ(QueryDosDevice(c.name), c.dev) << c.name;
}

TEST(Filter, TheMachineProfileCarriesTheFilterAndDevices) {
  testing::FakeMachine m;
  m.mutableProfile().drives[0].device = R"(\Device\HarddiskVolume3)";
  m.mutableProfile().fanotifyFolders = {R"(C:\Users\u\Downloads)"};
  m.Apply();
  auto p = LoadProfile(m.Dir());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->drives[0].device, R"(\Device\HarddiskVolume3)");
  EXPECT_EQ(p->fanotifyFolders, std::vector<std::string>{R"(C:\Users\u\Downloads)"});

  // The three wrong shapes are a text instead of an object, a text instead of a list, and a number
  // inside the list.
  for (std::string bad : {R"("fanotify")", R"({"fanotify": "C:\\x"})", R"({"fanotify": [1]})"}) {
    testing::TempDir d{"veltrane-filter"};
    std::string json = R"({"mounts": {"C:\\": "c"}, "filter": )" + bad + "}";
    ASSERT_TRUE(file::WriteAtomic(d.Join("machine.json"), json, 0644));
    auto r = LoadProfile(d.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("“filter”"), std::string::npos) << r.error().text();
  }
}

TEST(Filter, NoBackendMeansNoLibrary) {
  testing::FakeMachine m;
  EXPECT_FALSE(Load());
  std::shared_ptr<Port> port;
  EXPECT_NE(Connect("\\AnyPort", port), kOK);
  EXPECT_EQ(port, nullptr);
}

// Opens host in a child; its errno, or 0 when the open succeeded.
pid_t openInChild(const std::string& host) {
  pid_t pid = ::fork();
  // The child leaves through _exit, so the test program's exit handlers and buffered output do not
  // run a second time in it.
  if (pid == 0) {
    int fd = ::open(host.c_str(), O_RDONLY);
    ::_exit(fd < 0 ? errno : 0);
  }
  return pid;
}
int exitOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no errno or success can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Filter, FanotifyAsksAboutOtherProcessesOpens) {
  testing::FakeMachine m;
  m.mutableProfile().drives[0].device = R"(\Device\HarddiskVolume3)";
  m.mutableProfile().fanotifyFolders = {R"(C:\dl)"};
  m.Apply();
  m.Write(R"(C:\dl\a.exe)", "a");
  m.Write(R"(C:\dl\sub\b.exe)", "b");
  ASSERT_TRUE(Load());
  std::shared_ptr<Port> port;
  uint32_t hr = Connect("\\VeltraneFltPort", port);
  if (hr != kOK) GTEST_SKIP() << "fanotify unavailable here: " << std::hex << hr;

  // This process's opens and those below the folder's own files are not held.
  EXPECT_EQ(fs::ReadFile(R"(C:\dl\a.exe)").value_or(""), "a");
  EXPECT_EQ(exitOf(openInChild(m.Host(R"(C:\dl\sub\b.exe)"))), 0);

  std::string host = m.Host(R"(C:\dl\a.exe)");
  pid_t child = openInChild(host);
  std::array<uint8_t, kMessageSize> buf{};
  ASSERT_EQ(port->GetMessage(buf), kOK);
  // The body starts at byte 16, after the 4 + 4 + 8 bytes of the header. This joins the low two
  // bytes of its field, lowest first; 12 or more says that a path follows.
  EXPECT_GE(buf[16] | buf[17] << 8, 12);
  std::u16string path;
  for (size_t i = kPathOffset; i + 1 < buf.size() && (buf[i] | buf[i + 1]); i += 2) path += char16_t(buf[i] | buf[i + 1] << 8);
  EXPECT_EQ(text::FromUTF16(path), R"(\Device\HarddiskVolume3\dl\a.exe)");
  std::array<uint8_t, kReplySize> reply{};
  std::copy(buf.begin() + 8, buf.begin() + 16, reply.begin() + 8);
  // A 1 in this byte refuses the open, which the child sees as EPERM. The id copied above ties the
  // answer to its question.
  reply[16] = 1;
  EXPECT_EQ(port->ReplyMessage(reply), kOK);
  EXPECT_EQ(exitOf(child), EPERM);
  EXPECT_NE(port->ReplyMessage(reply), kOK) << "answered once only";

  // A name Windows cannot spell is asked about under its one Windows spelling.
  std::string odd = m.Host(R"(C:\dl)") + "/x:y\xff.exe";
  { std::ofstream(odd) << "odd"; }
  child = openInChild(odd);
  ASSERT_EQ(port->GetMessage(buf), kOK);
  path.clear();
  for (size_t i = kPathOffset; i + 1 < buf.size() && (buf[i] | buf[i + 1]); i += 2) path += char16_t(buf[i] | buf[i + 1] << 8);
  // The colon is byte 0x3A and becomes U+F03A; 0xFF is not valid UTF-8 and becomes U+F0FF.
  EXPECT_EQ(text::FromUTF16(path), "\\Device\\HarddiskVolume3\\dl\\x\uF03Ay\uF0FF.exe");
  // Only the id is renewed. Byte 16 still holds the 1, so this open is refused too.
  std::copy(buf.begin() + 8, buf.begin() + 16, reply.begin() + 8);
  EXPECT_EQ(port->ReplyMessage(reply), kOK);
  EXPECT_EQ(exitOf(child), EPERM);

  // Nobody answers: let through after a while, so the opener is not held for good.
  child = openInChild(host);
  EXPECT_EQ(exitOf(child), 0);

  // A waiting receive is woken without closing the port.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port->Cancel();
  });
  // The question nobody answered must be gone by now, or this would return it with kOK instead of
  // waiting for Cancel.
  EXPECT_EQ(port->GetMessage(buf), kOperationAborted);
  // Joined before Close, so that Cancel has finished with the port.
  waker.join();
  port->Close();
  EXPECT_EQ(exitOf(openInChild(host)), 0);
}

}  // namespace
}  // namespace veltrane::platform::filter
