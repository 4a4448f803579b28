/*
 * Switches start at log-on by writing or deleting one registry value, and reads that value anew
 * whenever asked, keeping no state of its own. Set and Enabled build the text from the same path
 * and quoting, so what one writes the other accepts. The value's name follows the edition, so each
 * edition switches only its own.
 */
#include "internal/autostart/autostart.h"

#include <fmt/format.h>

#include "base/text.h"
#include "internal/paths/paths.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace veltrane::autostart {

namespace reg = platform::reg;

namespace {

std::string quotedPath(std::string_view path) { return fmt::format("\"{}\"", path); }

}  // namespace

Result<std::string> ExePath() {
  const auto& p = platform::Current().exePath;
  if (p.empty()) return Fail("找不到程序自身的路径", Errc::kNotFound);
  return p;
}

std::string valueName() { return paths::DevEdition() ? "VeltraneDev" : "Veltrane"; }

bool Enabled() {
  auto exe = ExePath();
  if (!exe) return false;
  auto k = reg::OpenKey(reg::HKCU, kRunKey, reg::QueryValue);
  if (!k) return false;
  auto v = k->GetStringValue(valueName());
  return v && text::EqualFold(text::TrimSpace(*v), quotedPath(*exe));
}

Status Set(bool on) {
  if (on) {
    auto exe = ExePath();
    if (!exe) return Fail(exe.error());
    auto k = reg::OpenKey(reg::HKCU, kRunKey, reg::SetValue);
    if (!k) return Fail(k.error().Wrap("写入开机自启失败"));
    if (auto s = k->SetStringValue(valueName(), quotedPath(*exe)); !s) return Fail(s.error().Wrap("写入开机自启失败"));
    return Ok();
  }
  auto k = reg::OpenKey(reg::HKCU, kRunKey, reg::SetValue);
  if (!k) return Fail(k.error());
  // An absent value is already off, so switching off twice succeeds; other errors are passed on.
  if (auto s = k->DeleteValue(valueName()); !s && !s.error().Is(Errc::kNotFound)) {
    return Fail(s.error().Wrap("关闭开机自启失败"));
  }
  return Ok();
}

}  // namespace veltrane::autostart
