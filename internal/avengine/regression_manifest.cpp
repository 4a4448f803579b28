// The manifest's text format, apart from the files so that the fuzz target builds it alone.
#include <fmt/core.h>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/avengine/regression.h"

namespace veltrane::av::engine {
namespace {

// The row's path cleaned, or none when it would leave samples: absolute, rooted, on a drive
// ("C:x" is relative to that drive's working folder, not to samples), or climbing out.
std::optional<std::string> samplePath(std::string_view field) {
  std::string c = winpath::Clean(field);
  if (winpath::IsAbs(c) || !winpath::VolumeName(c).empty() || winpath::IsSeparator(c[0])) return std::nullopt;
  if (c == ".." || c.starts_with("..\\")) return std::nullopt;
  return c;
}

}  // namespace

manifestRows parseRegressionManifest(std::string_view body) {
  manifestRows out;
  size_t lineNo = 0;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    ++lineNo;
    if (line.size() > kManifestMaxLine) {
      out.error = Error(fmt::format("读回归清单失败：第 {} 行超过 1 MiB", lineNo));
      return out;
    }
    line = text::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = text::Split(line, "\t");
    if (f.size() < 2) continue;
    RegressionSample row;
    row.expected = text::ToLower(text::TrimSpace(f[0]));
    if (row.expected != "malware" && row.expected != "clean") {
      return {{}, Error("回归清单期望值非法：" + row.expected)};
    }
    std::string_view path = text::TrimSpace(f[1]);
    if (path.starts_with(kVirtualPrefix)) {
      row.path = std::string(path);
    } else if (auto p = samplePath(path)) {
      row.path = std::move(*p);
    } else {
      return {{}, Error("回归样本路径必须是 samples 下的相对路径：" + std::string(path))};
    }
    if (f.size() > 2) row.note = std::string(text::TrimSpace(f[2]));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace veltrane::av::engine
