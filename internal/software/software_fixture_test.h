// The shared uninstall fixture for the package's tests: UTF-16LE with a BOM, as the registry editor
// exports it, read back as the UTF-8 script reg::Seed takes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"

namespace veltrane::software::testdata {

inline std::string uninstallFixture() {
  std::ifstream f(std::string(VELTRANE_SOURCE_DIR) + "/testing/testdata/uninstall.reg", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string b = ss.str();
  std::u16string u;
  for (size_t i = 2; i + 1 < b.size(); i += 2)
    u.push_back(static_cast<char16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8));
  return text::FromUTF16(u);
}

}  // namespace veltrane::software::testdata
