// Whether the direct entries of a folder may have changed since the folder was last asked about,
// as ReadDirectoryChangesW tells a poller; here inotify. Paths are Windows paths as in platform/fs.h.
#pragma once

#include <memory>
#include <string_view>

namespace veltrane::platform::fs {

// A hint only saves a listing: it answers true the first time a folder is asked about, after it
// lost track (its queue overflowed, the folder went or moved) and wherever no watch can be set, so
// a caller that lists on true misses nothing. Thread-safe.
class ChangeHint {
 public:
  ChangeHint();
  ~ChangeHint();
  ChangeHint(const ChangeHint&) = delete;
  ChangeHint& operator=(const ChangeHint&) = delete;

  bool Changed(std::string_view dir);
  // Forgets every folder: each answers true when next asked.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::platform::fs
