// libFuzzer target for the uninstall watch file and the backup name rule: any bytes give either no
// list or records that encode and read back the same, and a name part Windows accepts.
// fuzz-sources: internal/software/watch_text.cpp base/json.cpp base/text.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/software/leftovers.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto list = software::parseWatch(in)) {
    auto body = json::EncodeIndent(*list);
    check(body.has_value());
    auto again = software::parseWatch(*body);
    check(again.has_value() && json::Encode(*again).value() == json::Encode(*list).value());
  }

  std::string name = software::regFileSafe(in);
  check(!name.empty() && name.size() <= 60);
  check(name.find_first_of(" \"*/:<>?\\|") == std::string::npos);
  check(name.front() != '_');
  if (text::ValidUTF8(in)) check(text::ValidUTF8(name));
  return 0;
}
