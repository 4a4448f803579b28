// Folder chains deeper than any path can spell, made and taken down by descriptor, and a limit on
// open descriptors that makes a walker holding one per level fail.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace veltrane::testing {

// A fresh folder for deep chains on a memory file system when there is one (else as TempDir): on a
// busy disk each of 100,000 folder removals can cost a millisecond.
class ChainHome {
 public:
  ChainHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

class DeepChain {
 public:
  // dir/<name>/<name>/... levels deep below the existing host folder parent; each(fd, level) may
  // add entries to each folder (level 1 is dir itself).
  DeepChain(std::string parent, std::string dir, size_t levels, std::string name = "d",
            const std::function<void(int fd, size_t level)>& each = {});
  // Whatever is left of it goes, one level at a time.
  ~DeepChain();
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  bool Exists() const;
  const std::string& Path() const { return path_; }

 private:
  std::string parent_, dir_, name_, path_;
};

// Lowers the soft limit on open descriptors to those open now plus room, for its lifetime.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(int room);
  ~DescriptorBudget();
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

 private:
  unsigned long old_ = 0;
};

}  // namespace veltrane::testing
