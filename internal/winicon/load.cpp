// Icons of files on the machine: image files as they are, anything else through the resource walk.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/pe.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/winicon/winicon.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"

namespace veltrane::winicon {

namespace fs = platform::fs;

namespace {

// The path comes from outside data (a DisplayIcon value, a link): a FIFO, a device or a huge file
// gives no icon rather than a hung or swollen process.
Result<std::string> readSmall(std::string_view path) {
  auto b = fs::ReadBounded(path, fs::kIconReadMax);
  if (!b || b->size() < 16) return Fail("图标文件读不出来");
  return b;
}

// Calls fn with a positional reader over the open file; nullopt when it does not open.
template <class Fn>
auto withInput(std::string_view path, Fn fn) -> std::optional<decltype(fn(std::declval<const pe::Input&>()))> {
  auto f = fs::OpenBounded(path);
  if (!f) return std::nullopt;
  auto size = f->Size();
  if (!size) return std::nullopt;
  pe::Input in{*size, [&f = *f](char* buf, size_t n, int64_t off) { return f.ReadAt(buf, n, off); }};
  return fn(in);
}

}  // namespace

Result<Icon> Load(std::string_view path, int index, int size) {
  auto st = fs::Stat(path);
  if (!st || st->IsDir()) return Fail("图标文件不存在", Errc::kNotFound);
  std::string ext = text::ToLower(winpath::Ext(path));
  if (ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".svg" || ext == ".webp") {
    auto b = readSmall(path);
    if (!b) return Fail(b.error());
    std::string mime = sniff(*b);
    return Icon{std::move(*b), std::move(mime)};
  }
  if (ext == ".ico") {
    auto b = readSmall(path);
    if (!b) return Fail(b.error());
    return Icon{std::move(*b), "image/x-icon"};
  }
  index = std::max(index, 0);
  if (size <= 0) size = 256;
  if (size > 1024) return Fail("图标尺寸异常");
  auto img = withInput(path, [&](const pe::Input& in) { return extractFrom(in, index, size); });
  if (!img) return Fail("这个文件里没有可用的图标资源");
  if (!*img) return Fail(img->error());
  auto png = toPNG(**img);
  if (!png) return Fail(png.error());
  return Icon{std::move(*png), "image/png"};
}

bool HasIcon(std::string_view path) { return withInput(path, hasIconIn).value_or(false); }

}  // namespace veltrane::winicon
