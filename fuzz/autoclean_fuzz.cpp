// libFuzzer target for what the auto-clean reads from outside: its log (shared with the scheduled
// run in another process), the scheduler's output and the time the page sends. Never a crash; a
// time that passes is always "HH:MM" in range and passes again unchanged; a run line found in the
// log encodes and decodes back.
// fuzz-sources: internal/autoclean/parse.cpp base/json.cpp base/num.cpp base/text.cpp base/xml.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/autoclean/autoclean.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto t = autoclean::validTime(bytes)) {
    const std::string& s = *t;
    if (s.size() != 5 || s[2] != ':' || s.substr(0, 2) > "23" || s.substr(3) > "59") __builtin_trap();
    auto again = autoclean::validTime(s);
    if (!again || *again != s) __builtin_trap();
  }
  if (auto e = autoclean::lastRunIn(bytes)) {
    if (e->kind != "run" || e->time.empty()) __builtin_trap();
    auto line = json::Encode(*e);
    autoclean::LogEntry back;
    if (!line || !json::Decode(*line, back) || back.note != e->note) __builtin_trap();
  }
  auto task = autoclean::parseTaskXML(bytes);
  if (!task.found && (!task.time.empty() || !task.program.empty())) __builtin_trap();
  (void)autoclean::missingTask(bytes);
  return 0;
}
