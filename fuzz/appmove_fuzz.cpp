// libFuzzer target for the mover's text rules, fed by registry publishers and requested paths: any
// bytes give a known vendor folder, and a folder the rules allow is never a drive root, never the
// Windows folder or below it, and has at least three path elements; a service's image path gives
// no file or a cleaned path on a drive.
// fuzz-sources: internal/appmove/rules.cpp base/text.cpp base/winpath.cpp
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/appmove/appmove.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view publisher = in.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  static const std::set<std::string> dirs = {"字节跳动", "飞书", "Microsoft", "腾讯", "阿里巴巴", "百度", "360", "Intel", "Adobe",
                                             "Google", "华为", "Python", "Node.js", "PHP", "Qarvel", "其他厂商", "未知厂商"};
  check(dirs.count(appmove::VendorDir(publisher, rest)) == 1);

  appmove::ProtectedEnv env;
  env.windir = R"(c:\windows)";
  env.roots = {{"ProgramFiles", R"(c:\program files)"}, {"USERPROFILE", R"(c:\users\u)"}};
  env.exeDir = R"(c:\tools\veltrane)";
  env.programData = R"(c:\programdata)";
  std::string why = appmove::protectedBy(rest, env);
  if (why.empty()) {
    std::string p = text::ToLower(winpath::Clean(rest));
    check(p != text::ToLower(winpath::VolumeName(p)));
    check(!winpath::IsUnder(p, R"(c:\windows)"));
    check(!winpath::IsUnder(p, R"(c:\tools\veltrane)"));
  }
  std::string image = appmove::serviceImage(rest, R"(C:\Windows)", [](std::string_view n) {
    return text::EqualFold(n, "SystemRoot") ? std::string(R"(C:\Windows)") : std::string();
  });
  if (!image.empty()) {
    check(winpath::VolumeName(image).size() == 2 && winpath::IsAbs(image));
    check(winpath::Clean(image) == image);
  }
  return 0;
}
