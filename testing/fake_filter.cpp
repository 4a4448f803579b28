/*
 * Plays the filter driver through one State shared by the test, the backend and its ports. Send
 * and FailReceive feed GetMessage, and ReplyMessage feeds WaitReply. Waiters with different
 * conditions share one condition variable, so changes they look for wake all of them. Ports hold
 * the State by shared pointer, so one may outlive the FakeFilter.
 */
#include "testing/fake_filter.h"

#include <algorithm>
#include <chrono>

namespace veltrane::testing {

namespace filter = platform::filter;
using namespace std::chrono_literals;

// The mutex guards these fields and each port's cancelled_ and closed_ flags. connects counts
// failed attempts too.
struct FakeFilter::State {
  std::mutex mu;
  std::condition_variable cv;
  bool loads = true;
  uint32_t connectResult = 0;
  std::deque<std::array<uint8_t, filter::kMessageSize>> inbox;
  std::deque<std::vector<uint8_t>> replies;
  std::optional<uint32_t> failNext;
  int connects = 0, closes = 0, waiting = 0;
};

namespace {

class FakePort : public filter::Port {
 public:
  explicit FakePort(std::shared_ptr<FakeFilter::State> s) : s_(std::move(s)) {}
  uint32_t GetMessage(std::span<uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    // Counted under the lock, which only the wait below releases, so WaitServing sees a count
    // above zero only while a receive is inside that wait.
    s_->waiting++;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return cancelled_ || closed_ || s_->failNext || !s_->inbox.empty(); });
    s_->waiting--;
    // Cancel or Close wins over a set failure, and a failure over messages. With one failure and
    // two messages queued, the first receive fails and the next two deliver.
    if (cancelled_ || closed_) return filter::kOperationAborted;
    if (s_->failNext) {
      uint32_t hr = *s_->failNext;
      s_->failNext.reset();
      return hr;
    }
    auto m = s_->inbox.front();
    s_->inbox.pop_front();
    std::copy_n(m.begin(), std::min(buf.size(), m.size()), buf.begin());
    return 0;
  }
  uint32_t ReplyMessage(std::span<const uint8_t> reply) override {
    std::lock_guard lk(s_->mu);
    // Only Close refuses replies; after Cancel they are still taken.
    if (closed_) return filter::kInvalidHandle;
    s_->replies.emplace_back(reply.begin(), reply.end());
    s_->cv.notify_all();
    return 0;
  }
  void Cancel() override {
    std::lock_guard lk(s_->mu);
    // Never cleared, so later receives on this port abort as well; a new Connect gives a fresh
    // port.
    cancelled_ = true;
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    if (closed_) return;
    closed_ = true;
    s_->closes++;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeFilter::State> s_;
  bool cancelled_ = false;
  bool closed_ = false;
};

class FilterBackend : public filter::Backend {
 public:
  explicit FilterBackend(std::shared_ptr<FakeFilter::State> s) : s_(std::move(s)) {}
  bool Load() override {
    std::lock_guard lk(s_->mu);
    return s_->loads;
  }
  uint32_t Connect(std::string_view, std::shared_ptr<filter::Port>& out) override {
    std::lock_guard lk(s_->mu);
    s_->connects++;
    s_->cv.notify_all();
    if (s_->connectResult != 0) return s_->connectResult;
    // Ports share one inbox, so a message sent before the connect, or left unread by an earlier
    // port, goes to the next receive.
    out = std::make_shared<FakePort>(s_);
    return 0;
  }

 private:
  std::shared_ptr<FakeFilter::State> s_;
};

}  // namespace

FakeFilter::FakeFilter() : s_(std::make_shared<State>()) {
  backend_.emplace(std::make_shared<FilterBackend>(s_));
}

FakeFilter::~FakeFilter() = default;

void FakeFilter::SetLoads(bool on) {
  std::lock_guard lk(s_->mu);
  s_->loads = on;
}

void FakeFilter::SetConnectResult(uint32_t hr) {
  std::lock_guard lk(s_->mu);
  s_->connectResult = hr;
}

void FakeFilter::Send(const std::array<uint8_t, filter::kMessageSize>& msg) {
  std::lock_guard lk(s_->mu);
  s_->inbox.push_back(msg);
  s_->cv.notify_all();
}

void FakeFilter::FailReceive(uint32_t hr) {
  std::lock_guard lk(s_->mu);
  // There is one slot: a second call before a receive takes the first replaces its code.
  s_->failNext = hr;
  s_->cv.notify_all();
}

std::optional<std::vector<uint8_t>> FakeFilter::WaitReply() {
  std::unique_lock lk(s_->mu);
  if (!s_->cv.wait_for(lk, 10s, [&] { return !s_->replies.empty(); })) return std::nullopt;
  auto r = std::move(s_->replies.front());
  s_->replies.pop_front();
  return r;
}

bool FakeFilter::WaitServing(int connects) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, 10s, [&] { return s_->connects >= connects && s_->waiting > 0; });
}

int FakeFilter::Connects() const {
  std::lock_guard lk(s_->mu);
  return s_->connects;
}

int FakeFilter::Closes() const {
  std::lock_guard lk(s_->mu);
  return s_->closes;
}

}  // namespace veltrane::testing
