// Bind mounts for a test, in a child process with a mount namespace of its own: nothing it mounts
// is seen outside it, and the mounts vanish with it.
#pragma once

#include <functional>
#include <string>

namespace veltrane::testing {

// Runs body in a forked child inside a new private mount namespace and returns what body returned
// (empty for a pass), or why the namespace could not be had: a test that needs one fails then.
std::string InMountNamespace(const std::function<std::string()>& body);

// mount --bind from to (a folder or a single file); empty, or the failure.
std::string BindMount(const std::string& from, const std::string& to);

}  // namespace veltrane::testing
