/*
 * Fills a folder with one entry of each kind and checks that only the plain file opens. A link is
 * refused here even when it leads to a regular file.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::fs {
namespace {

TEST(OpenRegularNoFollow, OpensOnlyRegularFilesAndNeverWaits) {
  testing::FakeMachine m;
  m.Write(R"(C:\s\plain.exe)", "MZ");
  m.Mkdir(R"(C:\s\dir.exe)");
  std::string s = m.Host(R"(C:\s)");
  ASSERT_EQ(::mkfifo((s + "/fifo.exe").c_str(), 0644), 0);  // no writer: a plain open would wait
  ASSERT_EQ(::symlink("/dev/zero", (s + "/zero.exe").c_str()), 0);
  ASSERT_EQ(::symlink((s + "/plain.exe").c_str(), (s + "/link.exe").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = s + "/sock.exe";
  // The strict bound leaves room for the terminating NUL, which the copy below includes through
  // size() + 1.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // Binding is what creates the socket's entry in the folder; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"dir.exe", "fifo.exe", "zero.exe", "link.exe", "sock.exe"}) {
    auto f = OpenRegularNoFollow(std::string(R"(C:\s\)") + name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().code(), Errc::kAccessDenied) << name;
  }
  ::close(sock);
  auto missing = OpenRegularNoFollow(R"(C:\s\missing.exe)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Errc::kNotFound);

  // Other letter case still finds plain.exe. The read returns 2 of the 8 bytes asked for, and buf
  // has no terminator, so the string is built from the count.
  auto f = OpenRegularNoFollow(R"(C:\S\PLAIN.exe)");
  ASSERT_TRUE(f) << f.error().text();
  char buf[8];
  auto n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "MZ");

  // The same file opened a moment ago, so this failure comes from the fault alone.
  FaultScope faults(R"(C:\s\plain.exe)", Fault::kAccessDenied);
  EXPECT_FALSE(OpenRegularNoFollow(R"(C:\s\plain.exe)"));
}

}  // namespace
}  // namespace veltrane::platform::fs
