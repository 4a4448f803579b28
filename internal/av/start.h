// The antivirus start: the engine's settings and those of protection, then, on a task of its own
// or not, the signature stores and what needs them (the review counters, the monitors). Also the
// end, and the reset of every antivirus package for tests.
#pragma once

#include <functional>

#include "base/seam.h"

namespace veltrane::av {

// Once per process. Never fails: each step falls back to its defaults and the engine starts with
// what it could load. Returns when everything is loaded.
void Init();

// The same, returning once the settings are read (rules, switches, mode): the signature stores
// load on a task of their own, then the monitors start (internal/avengine/load.h).
void StartInit();

// At shutdown: writes what the engine keeps in memory (the shadow statistics).
void Close();

// Tests: every antivirus package back to the state before Init.
void ResetForTest();

namespace detail {
// Tests (and the test build's start): called on the loading task before the stores are read, for
// the life of the object.
class ScopedLoadHook : public Seam<std::function<void()>>::Scoped {
 public:
  explicit ScopedLoadHook(std::function<void()> fn);
};
}  // namespace detail

}  // namespace veltrane::av
