/*
 * Scores a text, and a file digest when there is one, against a list of rules, and sorts paths by
 * extension and folder. The built-in table is made once on first use, while rows from outside go
 * through parseExtraRules, which drops the unusable ones. matchRules takes the active list from
 * Rules() and adds up the points of the rules that hit; levelOf puts a total into words. Texts are
 * expected in lower case, while the path helpers fold case themselves. Apart from the table built
 * once, the functions here keep no state between calls.
 */
#include "internal/avengine/rules.h"

#include <algorithm>

#include "base/filetext.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/paths/stored.h"
#include "platform/machine.h"

namespace veltrane::av::engine {

VELTRANE_JSON(Rule, id, name, type, value, score, level)

const std::array<std::string_view, 4> eicarParts = {
    "X5O!P%@", "AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-ANTIVIRUS-", "TEST-FILE!$H+H*"};

namespace {

constexpr std::string_view kRiskyExts[] = {".exe", ".dll", ".sys", ".scr", ".com", ".pif", ".bat", ".cmd",
                                           ".ps1", ".psm1", ".vbs", ".vbe", ".js", ".jse", ".hta", ".jar",
                                           ".msi", ".msp", ".cpl", ".lnk", ".reg", ".wsf", ".wsh", ".chm"};
// Includes .psd1, which kRiskyExts does not list: such a file can be a module script without being
// a risky file.
constexpr std::string_view kPsmExts[] = {".ps1", ".psm1", ".psd1"};
constexpr std::string_view kModuleDirs[] = {R"(\windowspowershell\modules\)", R"(\powershell\modules\)"};
// With one of these present, dynamic execution is fetching or unpacking something.
constexpr std::string_view kFetchMarkers[] = {"downloadstring(",    "downloadfile(",       "invoke-webrequest",
                                              "frombase64string(",  "-encodedcommand",     "certutil -urlcache",
                                              "bitsadmin /transfer", "mshta http",         "start-bitstransfer",
                                              "new-object net.webclient"};

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

template <size_t N>
bool containsAny(std::string_view s, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return contains(s, w); });
}

// Compares whole strings, unlike containsAny, so ".json" does not pass for ".js".
template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Scores are meant to add up: a text with both "invoke-expression" (30) and "downloadstring(" (35)
// reaches 65, suspicious by levelOf, though neither gets there alone.
std::vector<Rule> makeBuiltins() {
  std::vector<Rule> r = {
      {"eicar", "EICAR 测试文件", "text", "", 100, "malware"},
      {"shadow-del", "删除卷影副本", "text", "vssadmin delete shadows", 95, "malware"},
      {"wmic-shadow", "WMIC 删卷影", "text", "wmic shadowcopy delete", 95, "malware"},
      {"bcd-recovery", "关闭系统恢复", "text", "recoveryenabled no", 80, "malware"},
      {"wbadmin-del", "删除备份目录", "text", "wbadmin delete catalog", 85, "malware"},
      {"ps-encoded", "PowerShell 编码命令", "text", "-encodedcommand", 45, "suspicious"},
      {"ps-iex", "Invoke-Expression 动态执行", "text", "invoke-expression", 30, "suspicious"},
      {"ps-iex2", "IEX 动态执行", "text", "iex(", 25, "suspicious"},
      {"ps-downloadstring", "从网络拉脚本", "text", "downloadstring(", 35, "suspicious"},
      {"ps-frombase64", "Base64 解码载荷", "text", "frombase64string(", 25, "suspicious"},
      {"certutil-dl", "certutil 下载文件", "text", "certutil -urlcache", 45, "suspicious"},
      {"bitsadmin-dl", "bitsadmin 下载文件", "text", "bitsadmin /transfer", 45, "suspicious"},
      {"mshta-run", "mshta 远程执行", "text", "mshta http", 40, "suspicious"},
      {"schtasks-run", "创建计划任务自启", "text", "schtasks /create", 25, "suspicious"},
      {"reg-run-add", "写启动项", "text", R"(\currentversion\run)", 20, "suspicious"},
      {"sc-create", "注册服务持久化", "text", "sc create", 20, "suspicious"},
      {"defender-off", "关闭 Defender 实时防护", "text", "disablerealtimemonitoring", 85, "malware"},
      {"fw-off", "关闭防火墙", "text", "netsh advfirewall set allprofiles state off", 60, "malware"},
  };
  for (Rule& x : r) {
    // The row must not keep its empty value: an empty pattern is found in any text, so every
    // sample would gain 100 points.
    if (x.id == "eicar") x.value = eicarText();
  }
  return r;
}

}  // namespace

std::string levelOf(int score) {
  // The higher threshold is tested first and both are inclusive: 80 is malware, 79 and 40 are
  // suspicious, 39 gives "".
  if (score >= kMalwareScore) return "malware";
  if (score >= kSuspiciousScore) return "suspicious";
  return "";
}

std::string eicarText() {
  std::string s;
  for (std::string_view p : eicarParts) s += p;
  return s;
}

const std::vector<Rule>& builtinRules() {
  // A function-local static is built by the first caller, even when several threads arrive
  // together, and the returned reference stays good while the program runs.
  static const std::vector<Rule> r = makeBuiltins();
  return r;
}

std::vector<Rule> parseExtraRules(std::string_view body, int* broken) {
  std::string text = text::FileText(body);
  std::vector<Rule> rows;
  if (!json::Decode(text, rows)) {
    // The rows a cut or mistyped edit left whole still count; the rest is said on the status.
    paths::ArrayParts parts = paths::SplitArray(text);
    // Drops whatever the failed decode may have left here, so no row is taken twice.
    rows.clear();
    for (const std::string& o : parts.objects) {
      Rule r;
      if (json::Decode(o, r)) {
        rows.push_back(std::move(r));
      } else if (broken) {
        // The count is added to and not set, so the caller starts it at zero.
        ++*broken;
      }
    }
    if (broken) *broken += static_cast<int>(parts.broken.size());
  }
  std::vector<Rule> out;
  for (Rule& r : rows) {
    // An empty value would match every text. Rows dropped here were readable, so they do not count
    // as broken.
    if (r.id.empty() || r.value.empty() || r.score <= 0) continue;
    if (r.type.empty()) r.type = "text";
    out.push_back(std::move(r));
  }
  return out;
}

ruleMatch matchRules(std::string_view text, std::string_view sum, bool hasHash) {
  ruleMatch m;
  for (const Rule& r : Rules()) {
    // A sha256 rule is never tried as text. The pattern is lower-cased here but the text is not,
    // so a capital letter in the text would hide a match.
    bool hit = r.type == "sha256" ? hasHash && text::EqualFold(r.value, sum) : contains(text, text::ToLower(r.value));
    if (!hit) continue;
    m.score += r.score;
    if (!r.name.empty()) m.reasons.push_back(r.name);
    // The test is on the name: a hit without one leaves best empty, and the next hit replaces its
    // bestID and level.
    if (m.best.empty()) {
      m.best = r.name;
      m.bestID = r.id;
      m.level = r.level;
    }
  }
  return m;
}

std::string extOf(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: C:\a.exe\readme gives "".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return text::ToLower(path.substr(dot));
}

bool riskyFile(std::string_view path) { return oneOf(extOf(path), kRiskyExts); }

bool isPSModuleScript(std::string_view path) {
  // The path is cleaned before the search because the folder list is spelled with backslashes and
  // callers may pass forward slashes.
  return oneOf(extOf(path), kPsmExts) && containsAny(text::ToLower(winpath::Clean(path)), kModuleDirs);
}

bool iexOnlySignal(std::string_view text) {
  if (!contains(text, "invoke-expression") && !contains(text, "iex(")) return false;
  return !containsAny(text, kFetchMarkers);
}

bool inSystemDir(std::string_view path) {
  std::string windir = platform::Getenv("WINDIR");
  if (windir.empty()) return false;
  // The added backslash keeps C:\WindowsApps out when the variable is C:\Windows, and the folder
  // itself does not count as inside.
  return text::ToLower(winpath::Clean(path)).starts_with(text::ToLower(windir) + "\\");
}

}  // namespace veltrane::av::engine
