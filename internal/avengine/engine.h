// The antivirus engine's home and its own part of the start: the data directory every engine file
// lives in, the settings (rules, regression samples, store mode) and the signature stores.
// internal/av/start.h runs the whole start, with the other packages' steps between these.
#pragma once

#include <string>

namespace veltrane::av::engine {

// VELTRANE_AV_DIR when not empty, else "av" under the data directory. Created with its parents on
// every call (a creation error is ignored, the path returned anyway), so a folder removed while the
// process runs comes back with the next file the engine touches.
std::string DataDir();

// The data directory as the start found it; empty before.
std::string LoadedDir();

// The quick half, files of a few lines each: records the data directory, loads the rules, writes
// the default regression samples and reads the store mode. Never fails: each step falls back to
// its defaults.
void LoadEngineSettings();

// The slow half: the own store, the bootstrap store and its version, then the shadow statistics,
// which need both. Lookups wait meanwhile when the caller opened the load gate (load.h).
void LoadEngineStores();

// Tests: the rules, the last scan, the stores and the allow list as before the start.
void ResetEngineForTest();

}  // namespace veltrane::av::engine
