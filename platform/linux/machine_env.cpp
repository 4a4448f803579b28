// The Windows environment block: its rules (names compare without regard to case and keep their
// case) and the live block of the process, which starts as the current profile's.
#include <algorithm>
#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/linux/machine_internal.h"

namespace veltrane::platform {

namespace detail {

Env::iterator findVar(Env& env, std::string_view name) {
  return std::find_if(env.begin(), env.end(), [&](const auto& kv) { return text::EqualFold(kv.first, name); });
}

void setVar(Env& env, std::string_view name, std::string_view value) {
  auto it = findVar(env, name);
  if (it != env.end()) {
    it->second = value;
  } else {
    env.emplace_back(std::string(name), std::string(value));
  }
}

void setDefault(Env& env, std::string_view name, std::string_view value) {
  if (findVar(env, name) == env.end()) env.emplace_back(std::string(name), std::string(value));
}

Env dedupe(const Env& in) {
  Env out;
  for (const auto& [k, v] : in) setVar(out, k, v);
  return out;
}

}  // namespace detail

namespace {

struct LiveEnv {
  Mutex mu;
  detail::Env env GUARDED_BY(mu);
};

LiveEnv& liveEnv() {
  static LiveEnv* e = new LiveEnv;  // never destroyed: tasks may read it while the process ends
  return *e;
}

}  // namespace

void detail::installEnv(Env env) {
  LiveEnv& e = liveEnv();
  MutexLock lk(e.mu);
  e.env = std::move(env);
}

std::optional<std::string> LookupEnv(std::string_view name) {
  Current();
  LiveEnv& e = liveEnv();
  MutexLock lk(e.mu);
  auto it = detail::findVar(e.env, name);
  if (it == e.env.end()) return std::nullopt;
  return it->second;
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

void Setenv(std::string_view name, std::string_view value) {
  Current();
  LiveEnv& e = liveEnv();
  MutexLock lk(e.mu);
  detail::setVar(e.env, name, value);
}

void Unsetenv(std::string_view name) {
  Current();
  LiveEnv& e = liveEnv();
  MutexLock lk(e.mu);
  auto it = detail::findVar(e.env, name);
  if (it != e.env.end()) e.env.erase(it);
}

std::vector<std::pair<std::string, std::string>> Environ() {
  Current();
  LiveEnv& e = liveEnv();
  MutexLock lk(e.mu);
  return e.env;
}

std::string ExpandEnvironmentStrings(std::string_view src) {
  Current();
  LiveEnv& e = liveEnv();
  MutexLock lk(e.mu);
  std::string out;
  size_t i = 0;
  while (i < src.size()) {
    size_t pct = src.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(src.substr(i));
      break;
    }
    out.append(src.substr(i, pct - i));
    size_t end = src.find('%', pct + 1);
    if (end == std::string_view::npos) {  // unterminated: the rest as it is
      out.append(src.substr(pct));
      break;
    }
    std::string_view name = src.substr(pct + 1, end - pct - 1);
    auto it = name.empty() ? e.env.end() : detail::findVar(e.env, name);
    if (it != e.env.end()) {
      out += it->second;
    } else {
      out.append(src.substr(pct, end - pct + 1));  // "%NAME%" kept whole, scanning goes on after it
    }
    i = end + 1;
  }
  return out;
}

}  // namespace veltrane::platform
