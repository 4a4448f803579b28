/*
 * Runs Wine commands for tests inside one prefix kept in a temporary folder. The first Get finds
 * the binaries, creates the prefix with wineboot and caches the result, failure included. Each run
 * spawns a child process and blocks until it exits. A global googletest environment calls Stop
 * after the last test.
 */
#include "testing/wine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "base/text.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace veltrane::testing {

namespace {

std::optional<std::string> findOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  for (auto& dir : text::Split(path ? path : "/usr/bin:/bin", ":")) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

}  // namespace

struct Wine::Impl {
  TempDir dir{"veltrane-wine"};
  std::string bin, server, prefix;
};

namespace {

// Kept apart from Get's cached result, so that Stop can also clean up after a failed wineboot,
// when Get returns null.
Wine*& made() {
  static Wine* m = nullptr;
  return m;
}

class WineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Wine::Stop(); }
};
[[maybe_unused]] const auto* const kWineEnv = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

}  // namespace

void Wine::Stop() {
  if (Wine* w = made()) {
    // The server must end before deleting impl_, whose TempDir removes the prefix it works in.
    w->run({"wineserver", "-k"});
    delete w->impl_;
    delete w;
    made() = nullptr;
  }
}

Wine* Wine::Get() {
  static Wine* w = []() -> Wine* {
    auto bin = findOnPath("wine");
    if (!bin) return nullptr;
    auto* impl = new Impl;
    impl->bin = *bin;
    impl->prefix = impl->dir.Join("prefix");
    auto srv = findOnPath("wineserver");
    impl->server = srv ? *srv : "/usr/lib/wine/wineserver";
    auto* x = new Wine(impl);
    made() = x;
    if (x->run({"wine", "wineboot", "--init"}) != 0) return nullptr;
    return x;
  }();
  return w;
}

int Wine::run(std::vector<std::string> argv) {
  // argv must not be empty; any first word but "wineserver" runs the wine binary.
  std::string prog = argv[0] == "wineserver" ? impl_->server : impl_->bin;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("WINEPREFIX=") || kv.starts_with("WINEDEBUG=") || kv.starts_with("DISPLAY=") ||
        kv.starts_with("WAYLAND_DISPLAY="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("WINEPREFIX=" + impl_->prefix);
  env.push_back("WINEDEBUG=-all");
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");  // no Mono or Gecko install prompts
  std::vector<char*> av, ev;
  // These pointers borrow from argv and env, so neither may change before the spawn.
  for (auto& a : argv) av.push_back(a.data());
  av[0] = prog.data();
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 covers both a failed spawn and a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "/tmp/a" becomes "Z:\tmp\a".
std::string Wine::Z(const std::string& host) { return "Z:" + text::ReplaceAll(host, "/", "\\"); }

const std::string& Wine::dir() const { return impl_->dir.path(); }

}  // namespace veltrane::testing
