// The current machine: loaded once on first use from VELTRANE_MACHINE or the host, replaced by
// Install. Profiles handed out stay alive until the process ends.
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/linux/machine_internal.h"

#include "base/mutex.h"

namespace veltrane::platform {

namespace {

struct ProfileState {
  Mutex mu;  // guards loading and cur's replacement too
  std::atomic<const Profile*> cur{nullptr};
  // Replaced profiles stay alive: a reference handed out before an Install must not dangle.
  std::vector<std::unique_ptr<Profile>> retired GUARDED_BY(mu);
  std::optional<Error> loadErr GUARDED_BY(mu);
};

ProfileState& profileState() {
  static ProfileState* s = new ProfileState;  // never destroyed: tasks may read it while the process ends
  return *s;
}

void installLocked(ProfileState& s, Profile p) REQUIRES(s.mu) {
  auto owned = std::make_unique<Profile>(std::move(p));
  detail::installEnv(detail::dedupe(owned->env));
  s.cur.store(owned.get(), std::memory_order_release);
  s.retired.push_back(std::move(owned));
}

const Profile& loadLocked(ProfileState& s) REQUIRES(s.mu) {
  if (auto* p = s.cur.load(std::memory_order_acquire)) return *p;
  std::string folder = detail::processEnv("VELTRANE_MACHINE");
  if (folder.empty()) {
    installLocked(s, HostProfile());
  } else if (auto p = LoadProfile(folder)) {
    installLocked(s, std::move(*p));
  } else {
    s.loadErr = p.error();
    Profile none;  // no mounts: every path fails rather than touching the host
    none.env = detail::processEnviron();
    installLocked(s, std::move(none));
  }
  return *s.cur.load(std::memory_order_acquire);
}

}  // namespace

const Profile& Current() {
  ProfileState& s = profileState();
  if (auto* p = s.cur.load(std::memory_order_acquire)) return *p;
  MutexLock lk(s.mu);
  return loadLocked(s);
}

void Install(Profile p) {
  ProfileState& s = profileState();
  MutexLock lk(s.mu);
  s.loadErr.reset();
  installLocked(s, std::move(p));
}

std::optional<Error> LoadError() {
  ProfileState& s = profileState();
  MutexLock lk(s.mu);
  loadLocked(s);
  return s.loadErr;
}

std::optional<Drive> DriveOf(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& d : Current().drives) {
    if (d.letter == up) return d;
  }
  return std::nullopt;
}

}  // namespace veltrane::platform
