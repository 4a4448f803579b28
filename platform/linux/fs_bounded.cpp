#include "platform/fs_bounded.h"

#include <fmt/format.h>

namespace veltrane::platform::fs {

Result<File> OpenBounded(std::string_view path) {
  auto f = OpenRegularNoFollow(path);
  if (f || f.error().code() != Errc::kAccessDenied) return f;
  // A link at the last element: open what it leads to, as a path of its own, the same way; a link
  // put there meanwhile is refused, and a target with no Windows path (a device) fails.
  auto lst = Lstat(path);
  if (!lst || !lst->IsLink()) return f;
  auto real = Canonical(path);
  if (!real) return Fail(real.error());
  return OpenRegularNoFollow(*real);
}

Result<std::string> ReadBounded(std::string_view path, size_t cap) {
  auto f = OpenBounded(path);
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  auto tooBig = [&] { return Fail(fmt::format("{}：文件超过 {} 字节", path, cap), Errc::kInvalid); };
  if (static_cast<uint64_t>(*size) > cap) return tooBig();
  std::string out(static_cast<size_t>(*size) + 1, '\0');
  size_t got = 0;
  // One byte more than the cap would allow tells a file that grew.
  while (got < out.size()) {
    auto n = f->Read(out.data() + got, out.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
    if (got > cap) return tooBig();
    if (got == out.size() && out.size() <= cap) out.resize(std::min(cap + 1, out.size() * 2));
  }
  out.resize(got);
  return out;
}

}  // namespace veltrane::platform::fs
