// ShellExecute. No Windows program can start here, so the call answers for a file without a handler.
#include <mutex>

#include <fmt/core.h>

#include "base/winerr.h"
#include "platform/shell.h"

namespace veltrane::platform::shell {

namespace {

// Answers a request to open something through the shell, from an installed hook or else with a
// fixed no-association failure, and turns a few Windows error numbers into text.
constexpr int64_t kSeErrNoAssoc = 31;
constexpr uint32_t kErrorNoAssociation = 1155;

Seam<ExecuteHook> executeHook;

}  // namespace

ScopedExecuteHook::ScopedExecuteHook(ExecuteHook hook) : Scoped(executeHook, std::move(hook)) {}

ExecuteResult ShellExecute(const ExecuteCall& call) {
  // The hook is fetched once, so the object tested is the one called.
  if (ExecuteHook hook = executeHook.Get()) return hook(call);
  return {kSeErrNoAssoc, kErrorNoAssociation};
}

std::string ErrorText(uint32_t code) {
  switch (code) {
    case 2: return std::string(winerr::kFileNotFound);
    case 3: return std::string(winerr::kPathNotFound);
    case 5: return std::string(winerr::kAccessDenied);
    case 87: return std::string(winerr::kInvalidParameter);
    case 1155: return std::string(winerr::kNoAssociation);
    case 1223: return std::string(winerr::kCancelled);
    // A code with no case of its own keeps its number, so 31 reads "winapi error #31".
    default: return fmt::format("winapi error #{}", code);
  }
}

}  // namespace veltrane::platform::shell
