// libFuzzer target for hash-signature lines (hashes.tsv and the own store's export): any lines give
// a table, and every key the table holds is found again by its own text.
// fuzz-sources: internal/avengine/hashsig.cpp base/text.cpp fuzz/fs_stub.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/avengine/hashsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::av::engine;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HashTableBuilder b;
  while (!in.empty()) {
    size_t eol = in.find('\n');
    std::string_view line = in.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    AddHashLine(b, line);
    in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
  }
  auto t = b.Build();
  std::vector<std::string> keys;
  t->ForEach([&](std::string_view key, const hashSigView&) { keys.emplace_back(key); });
  for (const auto& k : keys) {
    if (!t->FindKey(k)) __builtin_trap();
  }
  return 0;
}
