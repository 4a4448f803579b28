// What the machine_*.cpp files share: the host facts a profile is made of, the names derived from the
// machine id, the rules of an environment block and the host-to-Windows direction of the mapping.
// Internal to platform/linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace veltrane::platform::detail {

using Env = std::vector<std::pair<std::string, std::string>>;

// ---- host facts (machine_facts.cpp)

// A variable of the process environment, "" when unset.
std::string processEnv(const char* name);
// The process environment in its order, names as given.
Env processEnviron();
// The working folder, "" when it cannot be read.
std::string cwd();
// POSIX clean of an absolute path: no "//", ".", "..", no trailing "/" (except the root).
std::string cleanHost(std::string_view p);
// p made absolute against the working folder (or base) and cleaned.
std::string absHost(std::string_view p);
std::string absHost(std::string_view p, const std::string& base);
// The real path when the folder exists, so host paths met later (/proc/self/exe, getcwd) match.
std::string canonical(const std::string& p);
// This binary's host path, "" when it cannot be read.
std::string ownExe();

// ---- names derived from the machine (machine_ids.cpp)

// The machine id; private to the host: only salted digests of it leave platform/linux.
std::string machineSeed();
std::string guidFrom(std::string_view seed);
uint32_t serialFrom(std::string_view seed);
std::string sidFrom(std::string_view seed, uint32_t rid);

// The Windows folders searched for tools when a profile names none.
inline std::vector<std::string> defaultSearchPath() {
  return {R"(C:\Windows\System32)", R"(C:\Windows)", R"(C:\Windows\System32\WindowsPowerShell\v1.0)"};
}

// ---- environment blocks (machine_env.cpp)

Env::iterator findVar(Env& env, std::string_view name);
void setVar(Env& env, std::string_view name, std::string_view value);
// Sets the variable only when the block lacks it.
void setDefault(Env& env, std::string_view name, std::string_view value);
// One entry per name (case-insensitively, the later value wins), in the order of first appearance.
Env dedupe(const Env& in);
// Makes env the live environment block of the process (a profile's install).
void installEnv(Env env);

// ---- mapping (machine_map.cpp)

// The Windows path under which a host path appears on the profile p, nullopt when none does.
std::optional<std::string> windowsPathIn(const Profile& p, std::string_view hostPath);

}  // namespace veltrane::platform::detail
