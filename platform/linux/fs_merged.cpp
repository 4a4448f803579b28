// Merged folders: which member holds an entry and where new entries go.

#include "platform/linux/fs_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>

#include "base/text.h"
#include "platform/linux/hostname_map.h"
#include "platform/linux/mapping.h"

namespace veltrane::platform::fs {

namespace {

thread_local std::optional<dev_t> tNewEntryDevice;

}  // namespace

// An entry of a merged folder lives in the member holding it. A new one goes to the member on the
// file system asked for (a rename's source, the thread's NewEntriesBeside), else to the first.
void placeInMember(Mapped& m, std::optional<dev_t> dev) {
  if (m.members.empty() || m.elems.empty()) return;
  std::vector<std::string> roots{m.root};
  roots.insert(roots.end(), m.members.begin(), m.members.end());
  struct stat st;
  for (const auto& r : roots) {
    if (::lstat(joinHost(r, m.hosts[0]).c_str(), &st) == 0) {
      m.root = r;
      return;
    }
  }
  for (const auto& r : roots) {
    DIR* d = ::opendir(r.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* de = ::readdir(d)) {
      if (text::EqualFold(detail::WindowsName(de->d_name), m.elems[0])) found = true;
    }
    ::closedir(d);
    if (found) {
      m.root = r;
      return;
    }
  }
  if (!dev) dev = tNewEntryDevice;
  if (!dev) return;
  for (const auto& r : roots) {
    if (::stat(r.c_str(), &st) == 0 && st.st_dev == *dev) {
      m.root = r;
      return;
    }
  }
}

}  // namespace veltrane::platform::fs

namespace veltrane::platform::detail {

NewEntriesBeside::NewEntriesBeside(const std::string& hostPath) : previous_(fs::tNewEntryDevice) {
  struct stat st;
  if (::lstat(hostPath.c_str(), &st) == 0) fs::tNewEntryDevice = st.st_dev;
}

NewEntriesBeside::~NewEntriesBeside() { fs::tNewEntryDevice = previous_; }

}  // namespace veltrane::platform::detail
