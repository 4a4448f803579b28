#include "internal/cleaner/hooks.h"

namespace veltrane::cleaner {

ChatFunc ChatHook;
std::function<bool()> ChatReadyHook;

}  // namespace veltrane::cleaner
