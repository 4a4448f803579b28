// The antivirus engine's home and start: the data directory every engine file lives in, and Init,
// which loads the engine's rules, switches, stores and settings and starts its monitors.
#pragma once

#include <functional>
#include <string>

#include "base/seam.h"

namespace veltrane::av {

// VELTRANE_AV_DIR when not empty, else "av" under the data directory. Created with its parents on
// every call (a creation error is ignored, the path returned anyway), so a folder removed while the
// process runs comes back with the next file the engine touches.
std::string DataDir();

// Once per process. Never fails: each step falls back to its defaults and the engine starts with
// what it could load. Returns when everything is loaded.
void Init();

// The same, returning once the settings are read (rules, switches, mode): the signature stores
// load on a task of their own, then the monitors start (internal/av/load.h).
void StartInit();

// At shutdown: writes what the engine keeps in memory (the shadow statistics).
void Close();

// The data directory as Init found it; empty before Init.
std::string LoadedDir();

// Tests: back to the state before Init.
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
