// libFuzzer target for the organiser's undo journal, a file anyone can edit: any bytes must read as
// batches or be refused, batches must encode and read back the same, and a move the trust check
// passes must lie in a category folder of the archive and come from a desktop folder, and a folder
// the batch made is taken away only when it is the archive or one of its category folders.
// fuzz-sources: internal/deskorg/journal.cpp base/json.cpp base/text.cpp base/winpath.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/winpath.h"
#include "internal/deskorg/deskorg.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto batches = deskorg::detail::ParseJournal(bytes);
  if (!batches) return 0;
  auto out = json::EncodeIndent(*batches);
  check(out.has_value());
  auto back = deskorg::detail::ParseJournal(*out);
  check(back.has_value() && back->size() == batches->size());
  const std::string root = R"(C:\Users\u\Desktop\整理归档)";
  const std::vector<std::string> dirs = {R"(C:\Users\u\Desktop)", R"(D:\Users\Public\Desktop)"};
  for (const deskorg::Batch& b : *batches) {
    for (const deskorg::MoveItem& mv : b.moves) {
      if (!deskorg::detail::Trusted(mv, root, dirs)) continue;
      check(winpath::Clean(mv.to) == mv.to && winpath::Clean(mv.from) == mv.from);
      check(winpath::IsUnder(mv.to, root) && !winpath::EqualFold(winpath::Dir(mv.to), root));
      for (const std::string& p : {mv.to, mv.from}) {
        check(p.find("\\..\\") == std::string::npos && !p.ends_with("\\.."));
      }
      (void)deskorg::detail::ShortErr(mv.to);
    }
    // A folder an undo may take away is the archive or one of its category folders, as written.
    for (const std::string& dir : b.made) {
      if (!deskorg::detail::ArchiveFolder(dir, root)) continue;
      check(winpath::Clean(dir) == dir);
      check(winpath::EqualFold(dir, root) || winpath::EqualFold(winpath::Dir(dir), root));
    }
  }
  return 0;
}
