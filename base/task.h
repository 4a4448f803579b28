// Background tasks. What escapes a task's function is caught and written to the process log, so a
// fault in one loop never ends the process.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace veltrane::task {

// Runs fn on a detached thread of its own.
void Go(std::string name, std::function<void()> fn);

// Runs fn on a thread the caller owns; destroying the jthread asks it to stop and joins it.
std::jthread Spawn(std::string name, std::function<void(std::stop_token)> fn);

// Tasks started by Go or Spawn that have not ended yet.
size_t Running();

// Calls fn, logging "panic in <name>: <what>" for anything it throws. Returns false then.
bool Guard(const std::string& name, const std::function<void()>& fn);

}  // namespace veltrane::task
