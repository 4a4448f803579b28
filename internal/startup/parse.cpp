// The parts of the start-up list that read text only: command targets, task names, the task
// query's output and PowerShell literals.
#include <algorithm>
#include <functional>

#include "base/json_record.h"
#include "base/text.h"
#include "base/xml.h"
#include "internal/startup/startup.h"

namespace veltrane::startup {

// Turns raw text from Run values, schtasks and PowerShell into the pieces the start-up list works
// with, and quotes text going the other way. Results depend on the arguments alone, apart from the
// callback that supplies variable values. A command is first cut down to its target, and its
// dollar references are replaced after that, by the caller. Both task readers yield the same row
// type, and the one for XML uses the path splitter to filter by folder.
VELTRANE_JSON(Item, id, name, command, scope, source, exists, enabled)
VELTRANE_JSON(Backup, scope, name, (command, ",omitempty"), (filePath, ",omitempty"), disabledAt,
              (valueType, ",omitempty"))
VELTRANE_JSON(taskRaw, name, path, cmd)

std::string scopeSource(std::string_view scope) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"HKLM64", "系统级 · 64 位"},
      {"HKLM32", "系统级 · 32 位"},
      {"HKCU", "当前用户"},
      {"UserStartup", "当前用户 · 启动文件夹"},
      {"CommonStartup", "所有用户 · 启动文件夹"},
      {"TaskScheduler", "计划任务 · 自启"},
  };
  for (const auto& [s, label] : kLabels) {
    if (s == scope) return std::string(label);
  }
  return std::string(scope);
}

std::string exeTarget(std::string_view command) {
  std::string_view c = text::TrimSpace(command);
  if (c.empty()) return "";
  if (c[0] == '"') {
    size_t close = c.find('"', 1);
    // An empty pair of quotes, or a quote that is not closed, falls through to the unquoted rules
    // below.
    if (close != std::string_view::npos && close > 1) return std::string(c.substr(1, close - 1));
  }
  std::string lower = text::ToLower(c);
  // Cutting at the first .exe keeps the spaces of an unquoted path: C:\Program Files\T\t.exe -q
  // gives C:\Program Files\T\t.exe. The space rule below serves commands without that extension.
  if (size_t exe = lower.find(".exe", 1); exe != std::string::npos) return std::string(c.substr(0, exe + 4));
  if (size_t sp = c.find(' ', 1); sp != std::string_view::npos) return std::string(c.substr(0, sp));
  return std::string(c);
}

namespace {

bool shellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}
bool alnum(char c) { return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The name after a "$" and how many bytes it takes; an empty name with a width is bad syntax.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && shellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') return i == 1 ? std::pair{std::string_view(), size_t{2}} : std::pair{s.substr(1, i - 1), i + 1};
    }
    // Without a closing brace just the opening one is consumed: in "${AB" the "${" goes and "AB"
    // stays as text.
    return {{}, 1};
  }
  if (shellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && alnum(s[i])) i++;
  return {s.substr(0, i), i};
}

}  // namespace

std::string expandDollar(std::string_view s, const std::function<std::string(std::string_view)>& value) {
  std::string out;
  size_t from = 0;
  for (size_t j = 0; j < s.size(); j++) {
    // A dollar sign at the very end is copied by the final append; skipping it here also keeps
    // shellName from indexing an empty view.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(from, j - from));
    auto [name, w] = shellName(s.substr(j + 1));
    if (!name.empty()) {
      out += value(name);
    } else if (w == 0) {
      out += '$';  // not followed by a name: kept
    }
    // In "a$X/b" j goes from 1 to 2 and from becomes 3, so copying resumes at the slash.
    j += w;
    from = j + 1;
  }
  out.append(s.substr(std::min(from, s.size())));
  return out;
}

std::pair<std::string, std::string> splitTask(std::string_view fullName) {
  std::string_view n = text::TrimSpace(fullName);
  size_t last = n.rfind('\\');
  if (last == std::string_view::npos) return {"\\", std::string(n)};
  std::string path(n.substr(0, last + 1));
  // The folder comes out with a backslash at both ends: "Vendor\Updater" gives "\Vendor\" and
  // "Updater".
  if (path[0] != '\\') path.insert(path.begin(), '\\');
  return {path, std::string(n.substr(last + 1))};
}

std::string psLit(std::string_view s) {
  // PowerShell ends a single-quoted string at any of the four single quotation marks, not only at
  // the ASCII one; each is escaped by doubling it.
  static constexpr std::string_view kQuotes[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    bool quote = false;
    for (auto q : kQuotes) {
      if (s.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size() - 1;
        quote = true;
        break;
      }
    }
    if (!quote) out += s[i];
  }
  return out + "'";
}

namespace {

// The trimmed text of the first <tag>…</tag>; "" when there is none.
std::string elementText(std::string_view doc, std::string_view tag) {
  return std::string(text::TrimSpace(xml::Element(doc, tag).value_or("")));
}

}  // namespace

std::vector<taskRaw> parseTaskStore(std::string_view out) {
  constexpr std::string_view kMark = "<!-- \\";
  std::vector<taskRaw> rows;
  for (size_t at = out.find(kMark); at != std::string_view::npos;) {
    size_t nameEnd = out.find(" -->", at);
    if (nameEnd == std::string_view::npos) break;
    // The mark is 6 bytes long and its backslash belongs to the name, hence the start at offset 5:
    // "<!-- \A\B -->" gives the 4 bytes "\A\B".
    std::string_view full = out.substr(at + kMark.size() - 1, nameEnd - at - kMark.size() + 1);
    size_t next = out.find(kMark, nameEnd);
    std::string_view body = out.substr(nameEnd, next == std::string_view::npos ? std::string_view::npos : next - nameEnd);
    // Advanced before the filters, so a skipped task cannot stall the loop.
    at = next;
    auto [path, name] = splitTask(full);
    // As the PowerShell query: the system's own folder and switched-off tasks stay out.
    if (text::HasPrefix(text::ToLower(path), "\\microsoft\\")) continue;
    // Triggers can carry an Enabled element of their own, so the search starts at the task's
    // settings. With none there, the task counts as switched on.
    size_t settings = body.find("<Settings>");
    if (settings != std::string_view::npos && elementText(body.substr(settings), "Enabled") == "false") continue;
    std::string cmd = elementText(body, "Command");
    std::string args = elementText(body, "Arguments");
    if (!args.empty()) cmd += " " + args;
    rows.push_back({std::move(name), std::move(path), std::string(text::TrimSpace(cmd))});
  }
  return rows;
}

std::vector<taskRaw> parseTasks(std::string_view out) {
  std::string_view t = text::TrimSpace(out);
  if (t.empty() || t == "[]") return {};
  std::vector<taskRaw> rows;
  if (json::Decode(t, rows)) return rows;
  taskRaw one;
  // ConvertTo-Json writes a single piped item as a bare object, not as an array of one.
  if (json::Decode(t, one)) return {one};
  return {};
}

}  // namespace veltrane::startup
