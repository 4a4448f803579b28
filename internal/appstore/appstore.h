// The local icon cache: "icons" under the data directory, one file per caller's key, filled once
// from winicon and never expired. Installed programs use keys "sw-…", processes "proc-<pid>".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/winicon/winicon.h"

namespace veltrane::appstore {

// The icon stored under key, else the icon of path (and index) stored under key and returned.
// Errors read "本机图标取不出来：" and the cause.
Result<winicon::Icon> LocalIcon(std::string_view key, std::string_view path, int index);

// The MIME type of image bytes; fallback (else "application/octet-stream") when none matches.
std::string sniffType(std::string_view b, std::string_view fallback);

// The key's own mutex, shared by every cache filler of that key.
std::shared_ptr<std::mutex> flightFor(const std::string& key);

// Replaces winicon::Load (tests count extractions with it).
using LoadFn = Result<winicon::Icon> (*)(std::string_view path, int index, int size);
void SetLoaderForTest(LoadFn fn);

}  // namespace veltrane::appstore
