/*
 * Tests Scan with a fake clock, scripted interface counters and a made-up process tree with a TCP
 * table. Each test installs its counters, adds processes through addProc and then scans, moving
 * the clock forward when it needs a new reading or a rate. The module's state is shared by the
 * whole process, so the fixture resets it before and after every test.
 */
#include "internal/netflow/netflow.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "testing/fake_machine.h"
#include "testing/fake_proc.h"

namespace veltrane::netflow {
namespace {

using platform::net::IfCounter;

class Flow : public ::testing::Test {
 protected:
  testing::FakeMachine m;
  testing::FakeProc t;
  clock::FakeClock fake{Time::FromUnix(1700000000)};
  // Declared after `fake`, so it is destroyed first, while the clock it refers to still exists.
  std::optional<clock::ScopedClock> useClock_;
  std::string tcp = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  int rows = 0;
  void SetUp() override {
    useClock_.emplace(fake);
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
  }
  // A process holding one socket per state ("01" established, "0A" listening) to IPv4 remotes.
  void addProc(int32_t pid, const std::vector<std::pair<std::string, uint32_t>>& conns) {
    t.Add({.pid = pid, .exe = "/bin/p" + std::to_string(pid), .comm = "p"});
    std::filesystem::create_directories(t.Root() + fmt::format("/{}/fd", pid));
    int fd = 3;
    for (const auto& [st, remote] : conns) {
      // The row number makes each inode unique. The same inode appears in the table row and in the
      // fd link below, which is what ties a connection to its process.
      uint64_t ino = 1000 + rows;
      tcp += fmt::format("{:4}: 0100007F:{:04X} {:08X}:01BB {} 0:0 0:0 0 0 0 {} 1\n", rows, 20000 + rows, remote, st, ino);
      std::filesystem::create_symlink(fmt::format("socket:[{}]", ino), t.Root() + fmt::format("/{}/fd/{}", pid, fd++));
      ++rows;
    }
    // The text grows with each call and is written out whole, so the table holds the rows of every
    // process added so far.
    t.Write("net/tcp", tcp);
  }
};

// The kernel's word order: a.b.c.d prints as the little-endian word.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return a | b << 8 | c << 16 | uint32_t(d) << 24; }

TEST_F(Flow, ReadingsWithinTwoSecondsAreOneReading) {
  std::atomic<int> calls{0};
  platform::net::ScopedCounters counters([&]() -> Result<std::vector<IfCounter>> {
    ++calls;
    return std::vector<IfCounter>{{"eth0", 1000, 1000, 1000}};
  });
  addProc(10, {{"0A", 0}});
  auto first = Scan();
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) pollers.emplace_back([] { Scan(); });
  for (auto& p : pollers) p.join();
  fake.Advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(Scan().time, first.time);
  EXPECT_EQ(calls, 1);
  // This brings the age of the reading to 2100 ms, just past the 2 s limit, after 1900 ms was
  // still answered from the cache.
  fake.Advance(std::chrono::milliseconds(200));
  auto later = Scan();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(later.time, first.time);
}

TEST_F(Flow, RatesAgainstThePreviousSampleWithoutVirtualInterfaces) {
  uint64_t rx = 0;
  platform::net::ScopedCounters counters([&]() -> Result<std::vector<IfCounter>> {
    return std::vector<IfCounter>{{"eth0", rx, rx / 2, 1000}, {"Bluetooth PAN", rx, rx, 3},
                                  {"teredo", rx, rx, 100}, {"wlan0", 0, 0, 0}};
  });
  auto s = Scan();
  ASSERT_TRUE(s.ifaces);
  ASSERT_EQ(s.ifaces->size(), 1u);  // the first reading has no rates; wlan0 has no speed either
  EXPECT_EQ((*s.ifaces)[0].name, "eth0");
  EXPECT_EQ((*s.ifaces)[0].recvKBps, 0);
  // The counter lambda captures `rx` by reference, so the next scan sees the new value. 2,048,000
  // bytes over 2 s are 1000 KB/s received, and half of that sent. The load is 8 × 1,536,000 bit/s
  // on 1 Gbit/s, or 1.2288 %, which rounds to 1.2.
  rx = 2 * 1024 * 1000;
  fake.Advance(std::chrono::seconds(2));
  s = Scan();
  ASSERT_EQ(s.ifaces->size(), 1u);
  EXPECT_EQ((*s.ifaces)[0].recvKBps, 1000);
  EXPECT_EQ((*s.ifaces)[0].sentKBps, 500);
  EXPECT_EQ((*s.ifaces)[0].linkMbps, 1000);
  EXPECT_EQ((*s.ifaces)[0].util, 1.2);  // 8 × 1.5 MiB/s of 1 Gbit/s
  EXPECT_EQ(s.totalDn, 1000);
  EXPECT_EQ(s.totalUp, 500);
  EXPECT_TRUE(s.note.empty());
}

// A failed read must leave the list absent rather than empty, so that a reader can tell it from a
// machine without interfaces.
TEST_F(Flow, FailedCountersLeaveANote) {
  platform::net::ScopedCounters counters([]() -> Result<std::vector<IfCounter>> { return Fail("x"); });
  auto s = Scan();
  EXPECT_FALSE(s.ifaces);
  EXPECT_EQ(s.note, "性能计数器读取失败，网卡速率暂不可用");
}

TEST_F(Flow, RemotesAreTheFourThatSortFirstAsText) {
  platform::net::ScopedCounters counters([]() -> Result<std::vector<IfCounter>> { return std::vector<IfCounter>{}; });
  addProc(20, {{"01", ip(9, 0, 0, 1)}, {"01", ip(10, 0, 0, 2)}, {"01", ip(10, 0, 0, 1)}, {"01", ip(9, 0, 0, 1)},
               {"01", ip(192, 168, 0, 1)}, {"01", ip(100, 0, 0, 1)}, {"0A", 0}});
  addProc(21, {{"0A", 0}});
  auto s = Scan();
  ASSERT_TRUE(s.procs);
  ASSERT_EQ(s.procs->size(), 2u);
  const auto& p = (*s.procs)[0];
  EXPECT_EQ(p.pid, 20u);
  EXPECT_EQ(p.conns, 7);
  EXPECT_EQ(p.estab, 6);
  EXPECT_EQ(p.listen, 1);
  EXPECT_EQ(p.remotes, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "100.0.0.1", "192.168.0.1"}));
  const auto& q = (*s.procs)[1];
  EXPECT_EQ(q.conns, 1);
  EXPECT_EQ(q.listen, 1);
  EXPECT_EQ(q.estab, 0);
  EXPECT_TRUE(q.remotes.empty());
  EXPECT_EQ(s.totalConns, 8);
}

TEST_F(Flow, FortyOneProcessesKeepForty) {
  platform::net::ScopedCounters counters([]() -> Result<std::vector<IfCounter>> { return std::vector<IfCounter>{}; });
  // Process 140 alone has no established connection, so it sorts last and is the one dropped.
  // Process 107 ties with others at one established connection but holds two in total, which ranks
  // it above them, so the last row kept has one of each.
  for (int i = 0; i < 41; ++i) {
    std::vector<std::pair<std::string, uint32_t>> c;
    for (int k = 0; k <= i % 3; ++k) c.push_back({"01", ip(10, 0, 0, 1)});
    if (i == 7) c = {{"01", ip(10, 0, 0, 1)}, {"0A", 0}};  // ties on estab, more conns
    addProc(100 + i, i == 40 ? std::vector<std::pair<std::string, uint32_t>>{{"0A", 0}} : c);
  }
  auto s = Scan();
  ASSERT_EQ(s.procs->size(), 40u);
  for (const auto& p : *s.procs) EXPECT_NE(p.pid, 140u);
  EXPECT_EQ(s.procs->back().estab, 1);
  EXPECT_EQ(s.procs->back().conns, 1);
}

TEST(SkipIface, TunnelsAndBluetoothInAnyCase) {
  // The names mix upper and lower case and carry extra words, since the filter looks for a
  // fragment anywhere in the lower-cased name.
  for (std::string_view n : {"Teredo Tunneling", "ISATAP", "BLUETOOTH 网络连接", "Software Loopback", "6TO4 Adapter", "WAN Pseudo"})
    EXPECT_TRUE(skipIface(n)) << n;
  EXPECT_FALSE(skipIface("eth0"));
}

}  // namespace
}  // namespace veltrane::netflow
