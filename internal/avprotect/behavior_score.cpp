// The behaviour monitor's scores for a process launch and an autorun entry.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/winpath.h"
#include "internal/avengine/rules.h"
#include "internal/avprotect/behavior.h"

namespace veltrane::av::protect {

namespace {

// oneOf compares whole strings against lower-cased names, so entries must be complete file names
// in lower case.
constexpr std::array<std::string_view, 10> kDocumentHosts = {"winword.exe", "excel.exe",   "powerpnt.exe", "outlook.exe",
                                                             "acrord32.exe", "acrobat.exe", "chrome.exe",  "msedge.exe",
                                                             "firefox.exe", "wps.exe"};
constexpr std::array<std::string_view, 8> kScriptHosts = {"powershell.exe", "pwsh.exe",     "wscript.exe",  "cscript.exe",
                                                          "mshta.exe",      "cmd.exe",      "rundll32.exe", "regsvr32.exe"};
// Searched for anywhere in the lower-cased value, so an entry may include arguments.
constexpr std::array<std::string_view, 8> kAutorunHosts = {"powershell", "wscript",  "cscript",    "mshta",
                                                           "rundll32",   "regsvr32", "cmd.exe /c", "-encodedcommand"};

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool has(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

}  // namespace

std::string lowerName(std::string_view path) { return text::ToLower(winpath::Base(path)); }

// Adds fixed points to what the rule engine finds. With no rule matched, powershell.exe in
// Downloads started by winword.exe gets 20 + 35 = 55, named after the folder.
behaviorScore scoreProcessLaunch(std::string_view name, std::string_view exe, std::string_view commandLine,
                                 std::string_view parentName) {
  behaviorScore s;
  std::string line = text::ToLower(std::string(name) + " " + std::string(exe) + " " + std::string(commandLine));
  engine::ruleMatch m = engine::matchRules(line, "", false);
  s.score = m.score;
  s.reasons = std::move(m.reasons);
  s.rule = std::move(m.best);
  // The first rule name stays. An empty one adds points and a reason but leaves the place open for
  // a later name.
  auto add = [&](int points, std::string reason, std::string_view rule) {
    s.score += points;
    s.reasons.push_back(std::move(reason));
    if (s.rule.empty()) s.rule = rule;
  };
  std::string img = text::ToLower(exe);
  if (has(img, "\\temp\\") || has(img, "\\downloads\\")) add(20, "程序位于临时或下载目录(+20)", "进程从临时目录启动");
  if (oneOf(text::ToLower(parentName), kDocumentHosts) && oneOf(lowerName(name), kScriptHosts)) {
    add(35, "办公/浏览器进程拉起脚本宿主(+35)", "办公进程拉起脚本宿主");
  }
  // With no command line either, nothing is added.
  if (exe.empty() && !commandLine.empty()) add(10, "进程没有可执行文件路径(+10)", "");
  if (has(img, "\\startup\\")) add(15, "程序位于启动目录(+15)", "");
  // Taken after the last addition, so level and score agree.
  s.level = engine::levelOf(s.score);
  return s;
}

// Each entry begins with 25 points, whatever its value.
behaviorScore scoreStartupEntry(std::string_view key, std::string_view value) {
  behaviorScore s;
  std::string v = text::ToLower(value);
  // Here the last addition names the rule, unlike in scoreProcessLaunch: address, script host and
  // IFEO together give 25 + 40 + 25 + 35 = 125 under bx-ifeo.
  auto add = [&](int points, std::string reason, std::string_view name, std::string_view id) {
    s.score += points;
    s.reasons.push_back(std::move(reason));
    s.rule = std::string(name) + "|" + std::string(id);
  };
  add(25, "新增自启项(+25)", "新增自启项", "bx-autorun");
  if (has(v, "http://") || has(v, "https://")) {
    add(40, "启动项直接指向网络地址(+40)", "启动项指向网络地址", "bx-autorun-url");
  } else if (has(v, "\\temp\\") || has(v, "\\downloads\\")) {
    add(30, "启动项指向临时或下载目录(+30)", "启动项指向临时目录", "bx-autorun-temp");
  }
  if (std::any_of(kAutorunHosts.begin(), kAutorunHosts.end(), [&](std::string_view w) { return has(v, w); })) {
    add(25, "启动项借脚本宿主执行(+25)", "启动项借脚本宿主执行", "bx-autorun-script");
  }
  // The key is upper-cased first, so "ifeo\a\Debugger" counts as well.
  if (text::ToUpper(key).starts_with("IFEO")) add(35, "IFEO 调试器劫持(+35)", "IFEO 调试器劫持", "bx-ifeo");
  s.level = engine::levelOf(s.score);
  return s;
}

}  // namespace veltrane::av::protect
