// The source in use: a test's, else the system's that start-up set, else an empty desktop.
#include <atomic>

#include "platform/desktop.h"

namespace veltrane::platform::desktop {

namespace {

// Answers as a desktop without windows, so Current always has a Source to return and callers need
// no null check.
struct emptyDesktop final : Source {
  std::vector<Handle> TopLevel() override { return {}; }
  bool Visible(Handle) override { return false; }
  bool Iconic(Handle) override { return false; }
  uint64_t Style(Handle) override { return 0; }
  std::optional<std::u16string> Title(Handle) override { return std::nullopt; }
  std::optional<std::string> Class(Handle) override { return std::nullopt; }
  std::optional<Rect> Bounds(Handle) override { return std::nullopt; }
  std::optional<std::string> OwnerPath(Handle) override { return std::nullopt; }
  bool OwnedByUser(Handle) override { return false; }
  Handle Foreground() override { return 0; }
  bool Exists(Handle) override { return false; }
  bool PostClose(Handle) override { return false; }
};

// Both pointers are borrowed: nothing here deletes them, so a source must outlive its use by
// callers. The atomics protect the pointer, not the object.
std::atomic<Source*> installed{nullptr};
std::atomic<Source*> system{nullptr};

}  // namespace

// Chosen anew on each call, so a later Install does not affect a reference already handed out.
Source& Current() {
  if (Source* s = installed.load()) return *s;
  if (Source* s = system.load()) return *s;
  static emptyDesktop none;
  return none;
}

void SetSystem(Source* s) { system.store(s); }

// Passing null uninstalls the source and lets the system's show again.
void Install(Source* s) { installed.store(s); }

}  // namespace veltrane::platform::desktop
