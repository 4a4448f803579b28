// The parts of the analysis that read text only: the rule report and the model reply's fence.
#include <fmt/format.h>

#include "base/text.h"
#include "internal/anomaly/anomaly.h"
#include "internal/diagnose/diagnose.h"

namespace veltrane::diagnose {

namespace {

// An absent list and an empty one both count as 0, so the report lines need no check of their own.
template <class T>
size_t count(const std::optional<std::vector<T>>& v) {
  return v ? v->size() : 0;
}

}  // namespace

// The order matters: trimming first exposes the fence at both ends. "```json\n{}\n```" loses its
// 7-byte opening, then the closing three backticks, and the last trim removes the line break left
// before them, giving "{}". Plain words are merely trimmed.
std::string cleanReply(std::string_view reply) {
  std::string_view t = text::TrimSpace(reply);
  if (t.starts_with("```json")) t.remove_prefix(7);
  t = text::TrimSpace(t);
  if (t.ends_with("```")) t.remove_suffix(3);
  return std::string(text::TrimSpace(t));
}

Result<std::string> ruleReport(std::string_view body) {
  anomaly::Report r;
  if (auto st = json::Decode(body, r); !st) return Fail(st.error());
  size_t missing = 0;
  if (r.startup) {
    // Adds one for each entry whose target no longer exists; two entries with one gone give 2 in
    // total and 1 missing.
    for (const auto& s : *r.startup) missing += s.exists ? 0 : 1;
  }
  std::string out = fmt::format("【系统概况】{}，Build {}，已开机 {:.1f} 小时。\n", r.system.caption, r.system.build,
                                r.system.uptimeHours);
  out += fmt::format("【启动项】共 {} 项", count(r.startup));
  // The clause appears only above zero, which is why the full stop is appended separately.
  if (missing) out += fmt::format("，其中 {} 项目标文件已不存在（建议清理这些孤儿启动项）", missing);
  out += "。\n";
  out += fmt::format("【非系统服务】{} 个正在运行，建议逐个核对来源，非自己安装的可考虑停用。\n", count(r.services));
  out += fmt::format("【计划任务】{} 个自定义任务，留意路径含临时目录或来源不明的项。\n", count(r.tasks));
  out += fmt::format("【hosts】{} 条有效记录", count(r.hosts));
  if (count(r.hosts)) out += "，非必要建议保持为空（被篡改会影响域名解析）";
  out += "。\n";
  out += fmt::format("【外联连接】{} 条，陌生进程外联需要重点排查。\n", count(r.conns));
  out += fmt::format("【近期下载】{} 个可执行文件，下载目录里的安装包用完建议删除。\n", count(r.recentExe));
  return out;
}

}  // namespace veltrane::diagnose
