// The test hooks: a hook or a recorder sees every command before a child would start and may
// answer it with canned output.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/exec.h"
#include "platform/linux/exec_internal.h"

namespace veltrane::platform::exec {

// Holds one process-wide hook and one recorder slot, which AskHooks consults for a command. The
// recorder stores the command first, then its own answer is tried, then the hook; nullopt lets the
// real start go on. ScopedHook puts back the hook it replaced, so nested ones must end in reverse
// order.
struct Recorder::State {
  mutable Mutex mu;
  std::vector<Command> commands GUARDED_BY(mu);
  Hook answer;
};

namespace {

struct Hooks {
  Mutex mu;
  Hook hook GUARDED_BY(mu);
  std::shared_ptr<Recorder::State> recorder GUARDED_BY(mu);
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

std::optional<HookReply> detail::AskHooks(const Command& cmd) {
  Hook hook, answer;
  std::shared_ptr<Recorder::State> rec;
  {
    // Copied out so that both run without a lock held; a hook may then start commands or call Set
    // without deadlock.
    MutexLock lk(hooks().mu);
    hook = hooks().hook;
    rec = hooks().recorder;
  }
  if (rec) {
    MutexLock lk(rec->mu);
    rec->commands.push_back(cmd);
    answer = rec->answer;
  }
  if (answer) {
    if (auto r = answer(cmd)) return r;
  }
  if (hook) return hook(cmd);
  return std::nullopt;
}

ScopedHook::ScopedHook(Hook h) {
  MutexLock lk(hooks().mu);
  previous_ = std::exchange(hooks().hook, std::move(h));
}

ScopedHook::~ScopedHook() {
  MutexLock lk(hooks().mu);
  hooks().hook = std::move(previous_);
}

void ScopedHook::Set(Hook h) {
  MutexLock lk(hooks().mu);
  hooks().hook = std::move(h);
}

Recorder::Recorder(Hook answer) : s_(std::make_shared<State>()) {
  // Set before the state is published below, as AskHooks may read it from then on.
  s_->answer = std::move(answer);
  MutexLock lk(hooks().mu);
  hooks().recorder = s_;
}

Recorder::~Recorder() {
  MutexLock lk(hooks().mu);
  // A newer recorder may have taken the slot, and it must stay.
  if (hooks().recorder == s_) hooks().recorder = nullptr;
}

std::vector<Command> Recorder::Commands() const {
  MutexLock lk(s_->mu);
  return s_->commands;
}

std::vector<std::vector<std::string>> Recorder::Argvs() const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : Commands()) {
    std::vector<std::string> a{c.program};
    a.insert(a.end(), c.args.begin(), c.args.end());
    out.push_back(std::move(a));
  }
  return out;
}

void Recorder::Reset() {
  MutexLock lk(s_->mu);
  s_->commands.clear();
}
}  // namespace veltrane::platform::exec
