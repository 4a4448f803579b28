// The gate of the engine's background load: the start's slow half (the signature stores and what
// needs them, internal/av/start.h) runs on a task of its own while the server already answers. Lookups wait for it, so a file is never
// judged clean against a store that is not there yet; the store jobs refuse until it is done.
#pragma once

#include <string_view>

#include "base/error.h"

namespace veltrane::av::engine {

inline constexpr std::string_view kLoadingText = "病毒库正在加载，请稍候再试";

// True from beginLoad (StartInit) until endLoad: the stores are in memory and the monitors started.
bool Loading();
// Returns once no load is running (at once when none is).
void WaitLoaded();
// kLoadingText while loading, else Ok: for the entry points that change the stores.
Status RefuseWhileLoading();

void beginLoad();
void endLoad();

}  // namespace veltrane::av::engine
