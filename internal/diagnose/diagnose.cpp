/*
 * Turns a process name or a check-up body into Chinese text for the user. Explain tries the
 * built-in table first, then the model when a login token is stored, then a generic text;
 * AnalyzeHealth works the other way round, building the rule report and letting a model answer
 * replace it. Both model routes end in callModel, whose errors the two entry points absorb by
 * giving their local answer. The time limits are process-wide atomics that ScopedLimits swaps and
 * later puts back.
 */
#include "internal/diagnose/diagnose.h"

#include <atomic>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/anomaly/anomaly.h"
#include "internal/secure/secure.h"

namespace veltrane::diagnose {

VELTRANE_JSON(ExplainResult, name, summary, advice, risk, source)

namespace {

constexpr std::string_view kModel = "qarvel-pro";

// The views point at string literals, which live as long as the program, so a rule can be copied
// freely. A row built from a temporary string would leave them dangling.
struct rule {
  std::string_view summary, advice, risk;
};

// Keyed by the lower-cased executable name.
const std::unordered_map<std::string, rule>& ruleBase() {
  // Built once on first use and never freed, so references into the table stay valid even while
  // other statics are being destroyed at exit.
  static const auto* table = [] {
    const std::pair<std::string_view, rule> rows[] = {
        {"svchost.exe", {"Windows 系统服务的宿主进程，一个进程里可能跑着多个系统服务。", "系统进程，不建议结束。若占用异常高，可查看其下挂的服务。", "safe"}},
        {"explorer.exe", {"Windows 桌面和文件资源管理器，负责任务栏、桌面图标、文件窗口。", "系统进程，结束会导致桌面消失。卡顿时可重启它，但不要结束。", "safe"}},
        {"msmpeng.exe", {"Windows Defender 的杀毒扫描引擎主进程。", "安全软件核心进程，必须保留。", "safe"}},
        {"system", {"Windows 内核相关系统进程。", "系统进程，不可结束。", "safe"}},
        {"registry", {"Windows 注册表相关系统进程。", "系统进程，不可结束。", "safe"}},
        {"csrss.exe", {"Windows 客户端/服务端运行时子系统，负责控制台和线程管理。", "系统关键进程，结束会直接蓝屏。", "safe"}},
        {"winlogon.exe", {"Windows 登录管理进程，负责登录、锁屏、注销。", "系统关键进程，不可结束。", "safe"}},
        {"lsass.exe", {"本地安全认证服务，负责账户认证、密码策略。", "系统关键进程，结束会导致自动重启。", "safe"}},
        {"dwm.exe", {"桌面窗口管理器，负责窗口合成的视觉效果。", "系统进程，结束会导致桌面异常。", "safe"}},
        {"searchhost.exe", {"Windows 搜索索引服务，负责开始菜单搜索。", "可保留；若占用高可重启搜索服务。", "safe"}},
        {"runtimebroker.exe", {"为 UWP 应用（商店应用）提供权限代理。", "系统进程，通常多个，正常。", "safe"}},
        {"dllhost.exe", {"COM 组件宿主进程，供第三方组件调用。", "正常系统进程，但若来源异常需留意。", "caution"}},
        {"conhost.exe", {"控制台窗口宿主进程，命令行程序运行时出现。", "正常，随命令行程序存在。", "safe"}},
        {"doubaowork.exe", {"豆包办公客户端主进程。", "你自己的办公工具，保留。", "safe"}},
        {"feishu.exe", {"飞书客户端主进程。", "你自己的办公工具，保留。", "safe"}},
        {"qq.exe", {"QQ 客户端主进程。", "按需保留；不用时可退出省内存。", "safe"}},
        {"wechat.exe", {"微信客户端主进程。", "按需保留；不用时可退出省内存。", "safe"}},
        {"chrome.exe", {"Chrome 浏览器进程（多进程架构，每个标签页一个）。", "浏览器，按需；标签多会吃大量内存。", "safe"}},
        {"msedge.exe", {"Edge 浏览器进程。", "浏览器，按需。", "safe"}},
        {"code.exe", {"VS Code 编辑器进程。", "开发工具，按需。", "safe"}},
        {"node.exe", {"Node.js 运行时，通常是某个前端/脚本工具的子进程。", "看你是否在跑构建；可查父进程确认来源。", "caution"}},
        {"python.exe", {"Python 解释器进程。", "看你是否在跑脚本；来源不明时需留意。", "caution"}},
        {"toDesk.exe", {"ToDesk 远程控制客户端。", "远程工具，不用时可退出，减内存也减风险。", "caution"}},
        {"wps.exe", {"WPS Office 进程。", "办公软件，按需。", "safe"}},
        {"steam.exe", {"Steam 游戏平台客户端。", "按需，游戏时再开。", "safe"}},
    };
    auto* m = new std::unordered_map<std::string, rule>;
    // Lower-casing here lets a row be spelled in mixed case: "toDesk.exe" is stored as
    // "todesk.exe", the form Explain looks up. If two rows fold to the same key, emplace keeps the
    // earlier one.
    for (const auto& [k, r] : rows) m->emplace(text::ToLower(k), r);
    return m;
  }();
  return *table;
}

std::atomic<int64_t> explainLimitMs{25'000};
std::atomic<int64_t> healthLimitMs{45'000};

// The JSON keys asked for here must match the fields of modelAnswer, or askAI can no longer pick
// the reply apart.
constexpr std::string_view kExplainSystem =
    "你是 Windows 系统进程分析专家。回答必须简洁：判断这个进程是什么、是否安全、用户该不该结束它。"
    "输出严格 JSON：{\"summary\":\"...\",\"advice\":\"...\",\"risk\":\"safe|caution|unknown\"}";
constexpr std::string_view kHealthSystem =
    "你是 Windows 系统安全与运维专家。基于用户机器的体检数据，输出一份简洁的中文体检报告：1) 整体健康评级 "
    "2) 发现的风险点（按严重程度排序）3) 每条给出具体可执行的处置建议 4) 结尾一句总结。"
    "不要编造数据里没有的信息，不要建议关闭安全软件。";

struct modelAnswer {
  std::string summary, advice, risk;
};
VELTRANE_JSON_DECLARE(modelAnswer);
VELTRANE_JSON(modelAnswer, summary, advice, risk)

}  // namespace

// exchange installs the new limit and hands back the old one in a single step. Nested objects must
// end in reverse order of creation, or an outer limit is restored too early.
ScopedLimits::ScopedLimits(std::chrono::milliseconds explain, std::chrono::milliseconds health)
    : explainBefore_(explainLimitMs.exchange(explain.count())), healthBefore_(healthLimitMs.exchange(health.count())) {}

ScopedLimits::~ScopedLimits() {
  explainLimitMs = explainBefore_;
  healthLimitMs = healthBefore_;
}

// Leaves the saved values alone, so the destructor still restores the limits from before
// construction, however often this is called.
void ScopedLimits::Set(std::chrono::milliseconds explain, std::chrono::milliseconds health) {
  explainLimitMs = explain.count();
  healthLimitMs = health.count();
}

// An empty reply counts as a failure, so callers fall back to their own text instead of showing a
// blank one. The token is loaded before anything is sent; without one the call ends here.
Result<std::string> callModel(const std::vector<account::Message>& messages, std::chrono::milliseconds limit) {
  std::string token = secure::LoadToken();
  if (token.empty()) return Fail("未登录Lisvo账号");
  auto reply = account::ChatWithin(token, messages, kModel, limit);
  if (!reply) return reply;
  if (reply->empty()) return Fail("模型无返回");
  return reply;
}

Result<ExplainResult> askAI(std::string_view name, std::string_view path, double memMB) {
  std::vector<account::Message> msgs = {
      {"system", std::string(kExplainSystem)},
      {"user", fmt::format("进程名: {}；路径: {}；内存占用: {:.1f} MB", name, path, memMB)},
  };
  auto reply = callModel(msgs, std::chrono::milliseconds(explainLimitMs.load()));
  if (!reply) return Fail(reply.error());
  std::string cleaned = cleanReply(*reply);
  modelAnswer a;
  if (json::Decode(cleaned, a)) return ExplainResult{std::string(name), a.summary, a.advice, a.risk, "ai"};
  // A reply that does not decode is still a success: its cleaned text becomes the summary and the
  // risk is "unknown". Only a failed model call makes askAI return an error.
  return ExplainResult{std::string(name), cleaned, "（模型原始输出）", "unknown", "ai"};
}

ExplainResult Explain(std::string_view name, std::string_view path, double memMB) {
  std::string key = text::ToLower(text::TrimSpace(name));
  const auto& rules = ruleBase();
  auto it = rules.find(key);
  // The second lookup serves names given without their extension: " svchost " is trimmed to
  // "svchost", misses, then matches "svchost.exe". "system" matches at the first try, as its row
  // has no extension.
  if (it == rules.end() && !key.ends_with(".exe")) it = rules.find(key + ".exe");
  if (it != rules.end()) {
    const rule& r = it->second;
    return {std::string(name), std::string(r.summary), std::string(r.advice), std::string(r.risk), "rule"};
  }
  if (!secure::LoadToken().empty()) {
    // An error is dropped on purpose here, and control falls through to the generic text below.
    if (auto ai = askAI(name, path, memMB)) return *ai;
  }
  return {std::string(name), fmt::format("{} 不在本地知识库里，占用 {:.1f} MB。", name, memMB),
          "建议核对程序路径：若位于 Program Files 或你自己的工作目录，通常正常；若位于临时目录或陌生路径，需要警惕。"
          "登录Lisvo账号后可获得更详细解释。",
          "unknown", "rule"};
}

Result<std::string> askHealthAI(std::string_view body) {
  // Written again as a Go map would be: compact, keys sorted.
  std::map<std::string, json::Value> obj;
  // The decoded map is not read again; decoding into it tests that the body has the shape of a
  // JSON object before the generic value is parsed and sent.
  if (auto st = json::Decode(body, obj); !st) return Fail(st.error());
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  // Sorting reaches nested objects too: {"b":1,"a":{"z":1,"y":2}} is sent as
  // {"a":{"y":2,"z":1},"b":1}.
  json::SortKeys(*v);
  auto compact = json::Marshal(*v);
  if (!compact) return Fail(compact.error());
  return callModel({{"system", std::string(kHealthSystem)}, {"user", *compact}},
                   std::chrono::milliseconds(healthLimitMs.load()));
}

std::pair<std::string, std::string> AnalyzeHealth(std::string_view body) {
  // Runs before the model is considered, so a body that does not parse ends here without a
  // request, and the fallback is ready if the model fails.
  auto rules = ruleReport(body);
  if (!rules) return {"体检数据解析失败：" + rules.error().text(), "rule"};
  if (!secure::LoadToken().empty()) {
    if (auto ai = askHealthAI(body); ai && !ai->empty()) return {*ai, "ai"};
  }
  return {*rules, "rule"};
}

}  // namespace veltrane::diagnose
