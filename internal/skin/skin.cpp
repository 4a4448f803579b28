// The two files. Both are replaced whole through a temp file, mode 0600 even when they exist, so a
// failed write leaves the old settings and the old picture.
#include <fmt/format.h>

#include "internal/paths/paths.h"
#include "internal/skin/skin.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"

namespace veltrane::skin {

namespace fs = platform::fs;

namespace {

constexpr int kFileMode = 0600;

std::string configPath() { return paths::Join("skin.json"); }

Status write(const std::string& path, std::string_view data) {
  if (auto s = fs::MkdirAll(paths::Home(), 0755); !s) return s;
  return fs::WriteFileAtomic(path, data, kFileMode);
}

}  // namespace

std::string ImagePath() { return paths::Join("skin-image.bin"); }

bool HasImage() {
  auto st = fs::Stat(ImagePath());
  return st && st->IsFile() && st->size > 0;
}

Config Load() {
  auto data = fs::ReadFile(configPath());
  if (!data) return Default();
  return Parse(*data, HasImage());
}

Status Save(const Config& in) {
  if (!validMode(in.mode)) return Failf("不支持的背景类型: {}", in.mode);
  for (const std::string* c : {&in.color, &in.from, &in.to, &in.accent}) {
    if (!validColor(*c)) return Failf("颜色格式不对: {}", *c);
  }
  auto body = json::EncodeIndent(clamp(in, HasImage()));
  if (!body) return Fail(body.error());
  return write(configPath(), *body);
}

Status SaveImage(std::string_view bytes) {
  if (bytes.empty()) return Fail("图片为空", Errc::kInvalid);
  if (bytes.size() > kMaxImage) return Fail("图片太大（上限 12MB）", Errc::kInvalid);
  return write(ImagePath(), bytes);
}

Result<std::string> ReadImage() { return fs::ReadBounded(ImagePath(), kMaxImage); }

Status ClearImage() {
  if (auto s = fs::Remove(ImagePath()); !s && !s.error().Is(Errc::kNotFound)) return s;
  // The stored mode, not Load's repaired one: with the picture gone Load already says "default"
  // while the file may still hold "image".
  auto data = fs::ReadFile(configPath());
  if (!data) return Ok();
  Config raw = Default();
  (void)json::Decode(*data, raw);
  if (raw.mode != "image") return Ok();
  return Save(Load());
}

}  // namespace veltrane::skin
