// fanotify in the minifilter's place: FAN_OPEN_PERM on the chosen folders' files. A reader thread
// takes each open from the kernel, lets this process's own opens through at once (the client's
// inspection of a file opens it, and would otherwise wait for its own verdict), and queues the
// others as driver messages with the file's device path. An open nobody answers within
// kAnswerWithin is let through, so a stuck client never freezes other programs.
#include "platform/linux/filter_fanotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/linux/procfs.h"
#include "platform/machine.h"

namespace veltrane::platform::filter {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kAnswerWithin = std::chrono::seconds(5);
constexpr uint32_t kNoWaiterForReply = 0x801F0020u;  // ERROR_FLT_NO_WAITER_FOR_REPLY
constexpr uint32_t kFail = 0x80004005u;             // E_FAIL

// Lowest byte first, matching the two put32 halves with which MakeMessage writes the id.
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The device form of a Windows path ("C:\a" → "\Device\HarddiskVolume3\a"); empty when its drive
// has no device.
std::string devicePath(const std::string& win) {
  // A drive-relative path such as "C:a" is refused here. The cut at 2 below keeps the backslash,
  // which joins the device name to the rest.
  if (win.size() < 3 || win[1] != ':' || win[2] != '\\') return {};
  auto dev = QueryDosDevice(win.substr(0, 2));
  return dev ? *dev + win.substr(2) : std::string();
}

// The reader thread fills pending_ and queue_, and client threads drain them through GetMessage
// and ReplyMessage. An open put to the client stays in pending_ until a reply, its deadline or
// Close removes it under mu_, and whoever removes it answers it, so its descriptor is answered and
// closed once. queue_ holds only ids not yet handed out and may name opens that are already gone.
class FanotifyPort : public Port {
 public:
  FanotifyPort(int fan, int wake) : fan_(fan), wake_(wake), self_(::getpid()) {
    // Started in the constructor body, not the initialiser list: the thread uses mu_ and the maps,
    // which are declared after reader_ and would not be constructed yet.
    reader_ = std::thread([this] { readLoop(); });
  }
  ~FanotifyPort() override { Close(); }

  // Blocks until a message arrives or the port is cancelled or closed. The id leaves the queue
  // before the copy, so a message cut short by a small buffer is not delivered again; its open
  // still waits for a reply or the deadline.
  uint32_t GetMessage(std::span<uint8_t> buf) override {
    MutexLock lk(mu_);
    for (;;) {
      cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return cancelled_ || closed_ || !queue_.empty(); });
      if (cancelled_ || closed_) return kOperationAborted;
      uint64_t id = queue_.front();
      queue_.pop_front();
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;  // let through by the deadline meanwhile
      size_t n = std::min(buf.size(), it->second.msg.size());
      std::copy_n(it->second.msg.begin(), n, buf.begin());
      return n < it->second.msg.size() ? kInsufficientBuffer : kOK;
    }
  }

  // The id sits at byte 8 and the verdict in the four bytes from 16, where any nonzero value
  // blocks. A reply that comes after the deadline finds no entry and gets kNoWaiterForReply.
  uint32_t ReplyMessage(std::span<const uint8_t> reply) override {
    if (reply.size() < kReplySize) return HResultFromWin32(87);
    uint64_t id = get64(reply.data() + 8);
    bool block = reply[16] | reply[17] << 8 | reply[18] << 16 | reply[19] << 24;
    MutexLock lk(mu_);
    if (closed_) return kInvalidHandle;
    auto it = pending_.find(id);
    if (it == pending_.end()) return kNoWaiterForReply;
    answer(it->second.fd, !block);
    pending_.erase(it);
    return kOK;
  }

  // Ends delivery for good, since cancelled_ is never reset. The reader keeps running, and opens
  // without a reply still go through at their deadline.
  void Cancel() override {
    MutexLock lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  void Close() override {
    {
      MutexLock lk(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Joined without mu_ held: the reader takes that lock in take, expire and timeoutMs, and would
    // otherwise never reach its exit.
    if (reader_.joinable()) reader_.join();
    MutexLock lk(mu_);
    // The reader is gone, so no entry can be added now. This has to precede closing fan_, because
    // answer writes to it.
    for (auto& [id, p] : pending_) answer(p.fd, true);
    pending_.clear();
    queue_.clear();
    ::close(fan_);  // the kernel lets through whatever is still unread
    ::close(wake_);
  }

 private:
  struct Pending {
    int fd = -1;
    SteadyClock::time_point deadline;
    std::array<uint8_t, kMessageSize> msg;
  };

  // Answers one open and closes its descriptor.
  void answer(int fd, bool allow) REQUIRES(mu_) {
    // The kernel matches the response to its event by descriptor number, so the descriptor is
    // closed only after the write.
    struct fanotify_response r{fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    while (::write(fan_, &r, sizeof r) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }

  // The time poll may sleep, -1 meaning without limit. Only the reader thread adds entries, so no
  // earlier deadline can appear while it sleeps.
  int timeoutMs() {
    MutexLock lk(mu_);
    if (pending_.empty()) return -1;
    auto first = SteadyClock::time_point::max();
    for (const auto& [id, p] : pending_) first = std::min(first, p.deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - SteadyClock::now()).count();
    // The cast drops fractions, so one is added to avoid waking just short of the deadline: 1.4 ms
    // left becomes 1, then 2. An overdue entry, say -3 ms, gives -2 and is clamped to 0.
    return static_cast<int>(std::clamp<int64_t>(ms + 1, 0, 60000));
  }

  void expire() {
    MutexLock lk(mu_);
    auto now = SteadyClock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      answer(it->second.fd, true);
      it = pending_.erase(it);
    }
  }

  // Takes over the event's descriptor: it is answered, closed or handed to pending_.
  void take(const struct fanotify_event_metadata* md) {
    if (md->fd < 0) return;  // an overflow: nothing to answer
    if (!(md->mask & FAN_OPEN_PERM) || md->pid == self_) {
      // Only permission events wait for a response; others just need their descriptor closed.
      if (md->mask & FAN_OPEN_PERM) {
        MutexLock lk(mu_);
        answer(md->fd, true);
      } else {
        ::close(md->fd);
      }
      return;
    }
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", md->fd);
    ssize_t n = ::readlink(link, target, sizeof target);
    std::string dev;
    // readlink cuts a long target silently, so a completely filled buffer may hold a partial path
    // and is treated as having none.
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      auto win = WindowsPath(procfs::StripDeleted(std::string_view(target, static_cast<size_t>(n))));
      if (win) dev = devicePath(*win);
    }
    MutexLock lk(mu_);
    if (dev.empty()) {
      answer(md->fd, true);  // outside every drive: the driver would not have asked
      return;
    }
    std::u16string path = text::ToUTF16(dev);
    uint64_t id = nextId_++;
    // The deadline runs from here, so time spent in the queue before GetMessage counts too.
    Pending p{md->fd, SteadyClock::now() + kAnswerWithin, {}};
    // Uses the same limit as MakeMessage, so the length covers only the units copied: 30 units
    // give 12 + 60 = 72.
    p.msg = MakeMessage(id, static_cast<uint32_t>(12 + 2 * std::min(path.size(), kPathUnits)), path);
    pending_.emplace(id, p);
    queue_.push_back(id);
    cv_.notify_all();
  }

  void readLoop() {
    alignas(struct fanotify_event_metadata) char buf[8192];
    for (;;) {
      struct pollfd fds[2] = {{fan_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, timeoutMs());
      if (r < 0 && errno != EINTR) return;
      // Looked at before the events, so a closing port takes no further opens.
      if (fds[1].revents) return;
      if (r > 0 && fds[0].revents & POLLIN) {
        ssize_t len = ::read(fan_, buf, sizeof buf);
        if (len < 0 && errno != EAGAIN && errno != EINTR) return;
        auto* md = reinterpret_cast<const struct fanotify_event_metadata*>(buf);
        // One read can return several records; the macro steps by each record's own length and
        // lowers len.
        for (; len > 0 && FAN_EVENT_OK(md, len); md = FAN_EVENT_NEXT(md, len)) {
          if (md->vers == FANOTIFY_METADATA_VERSION) take(md);
        }
      }
      // Runs on every pass, not only after a timeout, so a steady stream of opens cannot hold back
      // the deadlines.
      expire();
    }
  }

  int fan_;
  int wake_;
  pid_t self_;
  std::thread reader_;
  Mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Pending> pending_ GUARDED_BY(mu_);
  std::deque<uint64_t> queue_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

class FanotifyBackend : public Backend {
 public:
  explicit FanotifyBackend(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  bool Load() override { return true; }

  uint32_t Connect(std::string_view, std::shared_ptr<Port>& out) override {
    // Permission events need a content class, which the default notification class is not. The
    // second argument sets how the descriptors delivered with events are opened.
    int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0) return errno == EPERM ? kAccessDenied : kFail;
    for (const auto& f : folders_) {
      auto host = fs::Resolve(f);
      // One folder that cannot be marked fails the whole connection, and closing fan drops the
      // marks already set. FAN_EVENT_ON_CHILD covers direct children, not deeper folders.
      if (!host || ::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, host->c_str()) != 0) {
        ::close(fan);
        return kPortNotFound;
      }
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      ::close(fan);
      return kFail;
    }
    // From here the port owns both descriptors and closes them in Close.
    out = std::make_shared<FanotifyPort>(fan, wake);
    return kOK;
  }

 private:
  std::vector<std::string> folders_;
};

}  // namespace

std::shared_ptr<Backend> MakeFanotifyBackend(std::vector<std::string> folders) {
  return std::make_shared<FanotifyBackend>(std::move(folders));
}

}  // namespace veltrane::platform::filter
