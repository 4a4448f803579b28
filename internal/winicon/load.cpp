// Icons of files on the machine: image files as they are, anything else through the resource walk.
#include <algorithm>

#include "base/pe.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/winicon/winicon.h"
#include "platform/fs.h"

namespace veltrane::winicon {

namespace fs = platform::fs;

namespace {

Result<std::string> readSmall(std::string_view path) {
  auto b = fs::ReadFile(path);
  if (!b || b->size() < 16) return Fail("图标文件读不出来");
  return b;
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
  auto f = fs::OpenRead(path);
  if (!f) return Fail("这个文件里没有可用的图标资源");
  auto fsize = f->Size();
  if (!fsize) return Fail("这个文件里没有可用的图标资源");
  pe::Input in{*fsize, [&f = *f](char* buf, size_t n, int64_t off) { return f.ReadAt(buf, n, off); }};
  auto img = extractFrom(in, index, size);
  if (!img) return Fail(img.error());
  auto png = toPNG(*img);
  if (!png) return Fail(png.error());
  return Icon{std::move(*png), "image/png"};
}

bool HasIcon(std::string_view path) {
  auto f = fs::OpenRead(path);
  if (!f) return false;
  auto fsize = f->Size();
  if (!fsize) return false;
  pe::Input in{*fsize, [&f = *f](char* buf, size_t n, int64_t off) { return f.ReadAt(buf, n, off); }};
  return hasIconIn(in);
}

}  // namespace veltrane::winicon
