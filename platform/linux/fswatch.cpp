// The change hints of platform/fswatch.h over inotify: one descriptor per hint, one watch per folder,
// drained without blocking whenever a folder is asked about.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/fswatch.h"

#include "base/mutex.h"

namespace veltrane::platform::fs {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct watched {
  std::string host;  // the folder's host path when the watch was set
  int wd = -1;
  bool dirty = false;
};

}  // namespace

struct ChangeHint::Impl {
  Mutex mu;
  int fd = -1;
  std::vector<watched> dirs GUARDED_BY(mu);

  // Reads what the kernel queued and marks the folders it names.
  void drain() REQUIRES(mu) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          for (auto& d : dirs) d.dirty = true;
          continue;
        }
        bool lost = ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF);
        for (auto it = dirs.begin(); it != dirs.end();) {
          if (it->wd != ev->wd) {
            ++it;
            continue;
          }
          if (!lost) {
            it->dirty = true;
            ++it;
            continue;
          }
          // The watch no longer follows the path: drop it, the next ask sets a new one.
          if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(fd, it->wd);
          it = dirs.erase(it);
        }
      }
    }
  }
};

ChangeHint::ChangeHint() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

ChangeHint::~ChangeHint() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool ChangeHint::Changed(std::string_view dir) {
  auto host = Resolve(dir);
  Impl& m = *impl_;
  MutexLock lk(m.mu);
  if (m.fd < 0 || !host) return true;
  m.drain();
  for (auto& d : m.dirs) {
    if (d.host == *host) return std::exchange(d.dirty, false);
  }
  int wd = ::inotify_add_watch(m.fd, host->c_str(), kMask);
  if (wd >= 0) m.dirs.push_back({*host, wd, false});
  return true;
}

void ChangeHint::Reset() {
  Impl& m = *impl_;
  MutexLock lk(m.mu);
  if (m.fd < 0) return;
  m.drain();
  for (const auto& d : m.dirs) {
    // Two paths of one folder share a watch: remove it once.
    bool first = true;
    for (const auto& e : m.dirs) {
      if (&e == &d) break;
      if (e.wd == d.wd) first = false;
    }
    if (first) ::inotify_rm_watch(m.fd, d.wd);
  }
  m.dirs.clear();
}

}  // namespace veltrane::platform::fs
