/*
 * Runs functions on their own threads, logs whatever they throw instead of letting it reach
 * std::terminate, and keeps one shared atomic count of tasks not yet ended.
 */
#include "base/task.h"

#include <atomic>
#include <exception>

#include "base/log.h"

namespace veltrane::task {

bool Guard(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log::Printf("panic in {}: {}", name, e.what());
  } catch (...) {
    log::Printf("panic in {}: unknown failure", name);
  }
  return false;
}

namespace {

std::atomic<size_t> running{0};

}  // namespace

size_t Running() { return running.load(); }

void Go(std::string name, std::function<void()> fn) {
  // Counted before the thread exists, so Running() can include the task from its very start.
  ++running;
  std::thread([name = std::move(name), fn = std::move(fn)] {
    Guard(name, fn);
    --running;
  }).detach();
}

std::jthread Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  ++running;
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
    Guard(name, [&] { fn(st); });
    --running;
  });
}

}  // namespace veltrane::task
