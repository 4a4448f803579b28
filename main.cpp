// Composition root: the order in which the program's packages start.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/log.h"
#include "base/winpath.h"
#include "internal/paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"

#ifndef VELTRANE_BUILD_EDITION
#define VELTRANE_BUILD_EDITION "release"
#endif

namespace {

constexpr std::string_view kVersion = "1.0.0.49";
constexpr std::string_view kEdition = VELTRANE_BUILD_EDITION;

using namespace veltrane;

// %TEMP%\Veltrane.log, or the bare name in the working folder when TEMP is unset.
std::string logPath() {
  std::string name = paths::DevEdition() ? "Veltrane-dev.log" : "Veltrane.log";
  std::string temp = platform::Getenv("TEMP");
  return temp.empty() ? name : winpath::Join(temp, name);
}

Status openLog() {
  std::string win = logPath();
  std::string dir = winpath::Dir(win);
  // The per-user temporary folder may not exist yet on this host; it is ours, so it is private.
  if (!platform::fs::IsDir(dir)) {
    if (auto st = platform::fs::MkdirAll(dir, 0700); !st) return st;
  }
  auto host = platform::fs::Resolve(win);
  if (!host) return std::unexpected(host.error());
  return log::Open(*host);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto err = platform::LoadError()) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  if (kEdition == "dev") platform::Setenv("VELTRANE_EDITION", "dev");
  if (argc > 1 && std::string_view(argv[1]) == "--auto-clean") {
    std::fprintf(stderr, "自动清理尚未实现\n");
    return 0;
  }
  if (auto st = openLog(); !st) std::fprintf(stderr, "打开日志失败：%s\n", st.error().text().c_str());
  log::Printf("Veltrane {} ({}) 启动，数据目录 {}", kVersion, kEdition, paths::Home());
  std::printf("Veltrane %s (%s)\n数据目录：%s\n进程日志：%s\n本地服务与窗口尚未实现，程序就此退出。\n",
              std::string(kVersion).c_str(), std::string(kEdition).c_str(), paths::Home().c_str(),
              logPath().c_str());
  log::Close();
  return 0;
}
