// The second opinion on one finding: readiness, the cache, the prompt, one chat call and the
// reply's verdict.
#include "internal/avreview/triage.h"

#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/actlog/actlog.h"
#include "internal/avengine/engine.h"
#include "internal/avengine/hashsig.h"
#include "internal/avengine/pe.h"
#include "internal/avengine/rules.h"
#include "internal/avreview/chat.h"
#include "internal/avreview/llm.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::av::review {

namespace {

// Only a label for results when the settings name no model; the request itself goes out with the
// settings unchanged.
constexpr std::string_view kDefaultModel = "qarvel-pro（网关默认）";
constexpr size_t kStringsRead = 1 << 20;

// The JSON shape and the verdict words asked for here are what parseTriage and triageAdvise work
// with, so change them together.
constexpr std::string_view kSystemPrompt =
    "你是恶意软件研判助手，只对杀毒引擎的一次命中给出第二意见，不替代引擎的判定。"
    "输入是文件的结构化元数据，不是文件内容，你看不到代码。"
    "按证据强弱判断：明确加壳、内存展开、联网下载、持久化等证据叠加，或是已知恶意家族，判 malware；"
    "只有可疑特征、没有决定性证据，判 suspicious；开发工具、安装程序、系统组件等正常用途，判 clean；"
    "证据矛盾或明显不足，判 unknown。"
    "只输出一个固定格式的 JSON 对象："
    R"({"verdict":"malware|suspicious|clean|unknown","confidence":"high|medium|low","family":"家族名，不知道就留空","reason":"一到两句中文理由"})"
    "。JSON 之外不要输出任何内容；不要编造哈希、家族名或不存在的证据。";

// Serialises appends to the cache file; loading does not take it.
Mutex triageMu;

std::string_view yesNo(bool b) { return b ? "是" : "否"; }

// Only a blank text becomes "--"; anything else is returned untrimmed.
std::string orDash(std::string_view s) { return text::TrimSpace(s).empty() ? "--" : std::string(s); }

std::string peBlock(const engine::peInfo& f) {
  std::string out = "PE 结构：\n";
  out += fmt::format("  节数 {}；节名 {}\n", f.Sections,
                     f.SectionNames.empty() ? "--" : text::Join(f.SectionNames, " "));
  out += fmt::format("  最高节熵 {:.2f}；可写可执行节 {}；入口点在高熵节 {}\n", f.MaxEntropy, yesNo(f.WritableExec),
                     yesNo(f.EntryHighEntropy));
  out += fmt::format("  明确加壳 {}；可疑壳指示 {}；附加数据 {} 字节\n", yesNo(f.ExplicitPacker),
                     f.SuspiciousSections.empty() ? "--" : text::Join(f.SuspiciousSections, ","), f.OverlaySize);
  // Reports an embedded signature table only. The "no" wording tells the model that system
  // programs are often signed through a catalog, so that it does not read this as unsigned.
  out += fmt::format("  要求管理员权限 {}；数字签名 {}\n", yesNo(f.RequiresAdmin),
                     f.Embedded ? "有内嵌签名表" : "无内嵌签名（系统程序多为目录签名，不代表没签）");
  out += fmt::format("  导入表含网络能力 {}；含内存展开能力 {}\n", yesNo(f.NetworkAPIs), yesNo(f.MemoryUnpackAPIs));
  out += "  导入摘要：" + orDash(engine::importSummary(f)) + "\n";
  return out;
}

}  // namespace

// The strongest identity at hand wins: SHA-256, then MD5, then path and size. The prefix keeps the
// three kinds apart, and lower case makes spellings equal: C:\A.exe with 10 bytes gives
// "p:c:\a.exe:10".
std::string triageKey(const TriageInput& in) {
  if (!in.sha256.empty()) return "s:" + text::ToLower(in.sha256);
  if (!in.md5.empty()) return "m:" + text::ToLower(in.md5);
  return "p:" + text::ToLower(in.path) + ":" + std::to_string(in.size);
}

std::string triageCachePath() { return winpath::Join(engine::DataDir(), "triage_cache.jsonl"); }

// Reads the whole file on each call. A read error is not reported; the map then holds the lines
// seen up to that point.
std::map<std::string, TriageResult> loadTriageCache() {
  std::map<std::string, TriageResult> out;
  (void)engine::ReadLines(triageCachePath(), [&](std::string_view line) {
    if (auto l = decodeTriageLine(line)) out.insert_or_assign(std::move(l->first), std::move(l->second));
  });
  return out;
}

Status appendTriageCache(const std::string& key, const TriageResult& r) {
  MutexLock lk(triageMu);
  auto line = encodeTriageLine(key, r);
  if (!line) return Fail(line.error());
  // One write per line: readers take the file without the lock.
  return platform::fs::AppendFile(triageCachePath(), *line + "\n", 0600);
}

std::string dirCategory(std::string_view path) {
  std::string p = text::ToLower(winpath::Clean(path));
  // The first match wins, so the order matters: C:\Users\me\AppData\Local\Temp\a.exe also matches
  // the local folder but must be named temporary. Parts are in lower case like `p`. "\program
  // files" has no closing backslash, so it covers "Program Files (x86)" too.
  static const std::pair<std::string_view, std::string_view> kRows[] = {
      {"\\downloads\\", "下载目录"},          {"\\desktop\\", "桌面"},
      {"\\temp\\", "临时目录"},               {"\\startup\\", "启动目录"},
      {"\\appdata\\roaming\\", "用户漫游目录"}, {"\\appdata\\local\\", "用户本地目录"},
      {"\\program files", "程序安装目录"},
  };
  for (const auto& [part, label] : kRows) {
    if (p.find(part) != std::string::npos) return std::string(label);
  }
  std::string home = text::ToLower(platform::Getenv("USERPROFILE"));
  if (p.find("\\users\\") != std::string::npos || (!home.empty() && text::HasPrefix(p, home))) return "用户目录";
  return "其他目录";
}

// An unreadable or empty file gives an empty list, the same as a file without printable text.
std::vector<std::string> extractStrings(std::string_view path, size_t limit) {
  auto f = platform::fs::OpenRead(path);
  if (!f) return {};
  std::string buf(kStringsRead, '\0');
  auto n = f->Read(buf.data(), buf.size());
  if (!n || *n == 0) return {};
  // Cuts off the zero bytes left over when the file is shorter than the buffer.
  buf.resize(*n);
  return printableStrings(buf, limit);
}

// The folder goes in only as its category and the file only by its base name. Empty hashes are
// left out, while an empty rule, name or reason shows as "--".
std::pair<std::string, std::string> buildTriagePrompt(const TriageInput& in) {
  std::string u;
  u += "文件名：" + winpath::Base(in.path) + "\n";
  u += "目录类别：" + dirCategory(in.path) + "\n";
  u += "扩展名：" + engine::extOf(in.path) + "\n";
  u += fmt::format("大小：{} 字节\n", in.size);
  if (!in.sha256.empty()) u += "SHA-256：" + in.sha256 + "\n";
  if (!in.md5.empty()) u += "MD5：" + in.md5 + "\n";
  u += fmt::format("引擎判定：{}（{} 分）\n", in.level == "malware" ? "病毒级" : "可疑", in.score);
  u += "命中规则：" + orDash(in.name) + "（" + orDash(in.ruleId) + "）\n";
  u += "命中原因：" + orDash(in.reason) + "\n";
  // Strings of a script are its text: they go out only beside a PE image's structure.
  if (!in.path.empty()) {
    // A file that is gone or is not a PE image just adds no structure block; the metadata above is
    // still enough for a prompt.
    if (engine::peResult pe = engine::analyzePE(in.path); pe.ok) {
      u += peBlock(pe.info);
      if (auto s = extractStrings(in.path, kTriageStrings); !s.empty()) {
        u += "可打印字符串片段：" + text::Join(s, " | ") + "\n";
      }
    }
  }
  return {std::string(kSystemPrompt), std::move(u)};
}

namespace {

// A cached answer counts as an answer.
Result<TriageResult> ask(const TriageInput& in) {
  // A SHA-256 is enough without a path, for a file that is no longer there; an MD5 alone is not.
  if (text::TrimSpace(in.path).empty() && in.sha256.empty()) return Fail("缺少文件路径或哈希");
  LLMConfig cfg = LoadLLM();
  // Readiness is checked before the cache, so a disabled or unconfigured channel gives an error
  // even for a file already answered.
  if (cfg.channel == kInternal) {
    if (!cfg.enabled || !chatHook()) return Fail("大模型通道未就绪：内部通道要先登录Lisvo账号");
  } else if (!cfg.enabled || cfg.key.empty() || cfg.model.empty()) {
    return Fail("大模型通道未就绪：先在校验通道里填 Key 和模型名");
  }
  std::string model = cfg.model.empty() ? std::string(kDefaultModel) : cfg.model;
  std::string key = triageKey(in);
  auto cache = loadTriageCache();
  if (auto it = cache.find(key); it != cache.end()) {
    TriageResult hit = std::move(it->second);
    // Channel and model come from the current settings, not from the call that produced the
    // answer. The key holds neither, so switching the model does not ask again.
    hit.channel = cfg.channel;
    hit.model = model;
    return hit;
  }
  auto [system, user] = buildTriagePrompt(in);
  auto reply = chatOnce(system, user, cfg);
  if (!reply) return Fail(reply.error());
  auto r = parseTriage(*reply);
  if (!r) return r;
  r->at = clock::Now();
  r->channel = cfg.channel;
  r->model = std::move(model);
  r->advise = triageAdvise(r->verdict);
  // Moved only now, as chatOnce above still needed the text.
  r->preview = std::move(user);
  r->cached = false;
  (void)appendTriageCache(key, *r);  // a lost line only costs a model call next time
  return r;
}

}  // namespace

Result<TriageResult> Triage(const TriageInput& in) {
  auto r = ask(in);
  // Logs cached answers as well as new ones; failures go back to the caller without an entry.
  if (r) actlog::Add("杀毒", fmt::format("大模型二审：{} -> {}", in.name, r->verdict));
  return r;
}

}  // namespace veltrane::av::review
