// The desktop's opener. It is a host program, so it is found on the host PATH, not on the machine
// profile's Windows search path.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/shell.h"

extern char** environ;

namespace veltrane::platform::shell {

namespace {
Seam<OpenHook> openHook;
}  // namespace

ScopedOpenHook::ScopedOpenHook(OpenHook hook) : Scoped(openHook, std::move(hook)) {}

Status DesktopOpen(const std::string& target) {
  if (OpenHook hook = openHook.Get()) return hook(target);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  // The opener may start a browser or file manager that outlives us: it gets none of our descriptors.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    return Fail("启动 xdg-open 失败：" + std::string(std::strerror(rc)), Errc::kNotFound);
  }
  // Reaped on a thread of its own so no zombie stays behind; nobody waits for the opener.
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
  return Ok();
}

}  // namespace veltrane::platform::shell
