// A filter driver in the test's hands, installed as the filter port's backend for the life of the
// object:
//
//   testing::FakeFilter f;                         // the library loads, Connect succeeds
//   f.Send(filter::MakeMessage(7, 64, u"\\Device\\HarddiskVolume3\\a.exe"));
//   auto r = f.WaitReply();                        // the client's 20 bytes
//
// connectResult makes Connect fail with that HRESULT; loads = false makes the library missing.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/filter.h"

namespace veltrane::testing {

class FakeFilter {
 public:
  FakeFilter();
  ~FakeFilter();
  FakeFilter(const FakeFilter&) = delete;
  FakeFilter& operator=(const FakeFilter&) = delete;

  void SetLoads(bool on);
  void SetConnectResult(uint32_t hr);
  // Queued for the next receive on the open port.
  void Send(const std::array<uint8_t, platform::filter::kMessageSize>& msg);
  // Makes the waiting receive (or the next one) fail with hr.
  void FailReceive(uint32_t hr);
  // The next reply not taken yet; waits up to 10 s of real time (nullopt then).
  std::optional<std::vector<uint8_t>> WaitReply();
  // Waits (real time, up to 10 s) until n connects were made and a receive is waiting.
  bool WaitServing(int connects);
  int Connects() const;
  int Closes() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::optional<platform::filter::ScopedBackend> backend_;
};

}  // namespace veltrane::testing
