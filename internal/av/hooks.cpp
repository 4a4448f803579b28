/*
 * Storage for two hooks; calling either while empty throws std::bad_function_call.
 */
#include "internal/av/hooks.h"

namespace veltrane::av {

ChatFunc ChatHook;
std::function<bool()> ChatReadyHook;

}  // namespace veltrane::av
