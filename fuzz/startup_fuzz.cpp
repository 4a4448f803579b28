// libFuzzer target for the start-up list's text readers: the task query's output (from a
// PowerShell run we do not control) and the command and task-name splitters never fail, and a
// PowerShell literal built from any name stays one literal.
// fuzz-sources: internal/startup/parse.cpp base/json.cpp base/text.cpp base/xml.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/startup/startup.h"

namespace {

// A literal ends at an odd run of quote characters; inside psLit's output every run is even.
bool oneLiteral(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '\'' || lit.back() != '\'') return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < body.size();) {
    size_t w = 0;
    if (body[i] == '\'') {
      w = 1;
    } else if (body.substr(i, 2) == "\xE2\x80" && i + 2 < body.size() &&
               static_cast<unsigned char>(body[i + 2]) >= 0x98 && static_cast<unsigned char>(body[i + 2]) <= 0x9B) {
      w = 3;
    }
    if (w == 0) {
      i++;
      continue;
    }
    if (body.substr(i + w, w) != body.substr(i, w)) return false;
    i += 2 * w;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::startup;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& t : parseTasks(in)) (void)splitTask(t.path + "\\" + t.name);
  std::string target = exeTarget(in);
  if (target.size() > in.size()) __builtin_trap();
  auto [path, name] = splitTask(in);
  if (path.empty() || path[0] != '\\') __builtin_trap();
  if (!oneLiteral(psLit(in))) __builtin_trap();
  (void)expandDollar(in, [](std::string_view n) { return std::string(n) + "!"; });
  return 0;
}
