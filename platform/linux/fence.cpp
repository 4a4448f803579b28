// The fence, from the live /proc: a test's fake process table (proc::ScopedRoot) never decides
// which real process a signal reaches.
#include "platform/fence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "platform/linux/procfs.h"
#include "platform/machine.h"

namespace veltrane::platform::fence {

namespace {

// Deep enough for any real tree; a loop in a racing read ends here.
constexpr int kMaxDepth = 4096;

constexpr std::string_view kProtected = "不能操作系统初始进程、本程序自身或启动本程序的进程";
constexpr std::string_view kOutside = "测试隔离：只能操作本次测试启动的进程";

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

std::optional<int32_t> parentOf(int32_t pid) {
  auto text = file::Read("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  auto st = procfs::ParseStat(*text);
  if (!st) return std::nullopt;
  return st->ppid;
}

// Whether anc is a proper ancestor of pid.
bool descends(int32_t pid, int32_t anc) {
  for (int i = 0; i < kMaxDepth && pid > 1; i++) {
    auto p = parentOf(pid);
    if (!p) return false;
    if (*p == anc) return true;
    pid = *p;
  }
  return false;
}

}  // namespace

bool On() { return set("VELTRANE_FENCE") || set("VELTRANE_NET_FENCE"); }

int32_t Root() {
  if (!On()) return 0;
  std::string_view v = std::getenv("VELTRANE_FENCE") ? std::getenv("VELTRANE_FENCE") : "";
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  // "1" is the switch, not init: the root is then this process.
  if (ec == std::errc() && end == v.data() + v.size() && pid > 1) return pid;
  return static_cast<int32_t>(::getpid());
}

Status CheckProcess(int32_t pid) {
  auto self = static_cast<int32_t>(::getpid());
  if (pid <= 1 || pid == self || descends(self, pid)) return Fail(std::string(kProtected), Errc::kAccessDenied);
  if (On() && !descends(pid, Root())) return Fail(std::string(kOutside), Errc::kAccessDenied);
  return Ok();
}

Status CheckHostChange(std::string_view what) {
  if (!On()) return Ok();
  return Fail(fmt::format("测试隔离：不更改本机的系统设置（{}）", what), Errc::kAccessDenied);
}

std::string Redirected(const std::string& path) {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return Current().stateDir + "/fence/" + std::string(rel);
}

Status WriteHostFile(const std::string& path, std::string_view content) {
  if (On()) {
    if (Current().stateDir.empty() || path.find("/../") != std::string::npos) return CheckHostChange(path);
    std::string to = Redirected(path);
    if (auto st = file::MkdirAll(to.substr(0, to.rfind('/'))); !st) return st;
    return file::WriteAtomic(to, content);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(file::ErrnoError("写入", path, errno));
  bool ok = file::WriteAll(fd, content);
  int err = errno;
  ::close(fd);
  if (!ok) return Fail(file::ErrnoError("写入", path, err));
  return Ok();
}

}  // namespace veltrane::platform::fence
