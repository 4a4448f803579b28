// A process as the monitors tell processes apart: by pid and start time, since a pid comes back for
// a new process and its start time does not. Internal to the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "platform/proc.h"

namespace veltrane::av::protect {

struct procKey {
  int32_t pid;
  int64_t start;
  bool operator==(const procKey&) const = default;
};
struct procKeyHash {
  size_t operator()(const procKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.start) * 31 + static_cast<uint32_t>(k.pid));
  }
};
using procSet = std::unordered_set<procKey, procKeyHash>;

inline procKey keyOf(const platform::proc::Process& p) { return {p.pid, p.start.IsZero() ? 0 : p.start.UnixNano()}; }

}  // namespace veltrane::av::protect
