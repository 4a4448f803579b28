// Command lines as Windows reads them: quoting an argument for CommandLineToArgvW and splitting a
// stored line back, and the small readings the in-process tools make of a command.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/exec.h"
#include "platform/linux/tools.h"

namespace veltrane::platform::exec {

std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(s);
  if (!needsBackslash) return "\"" + std::string(s) + "\"";
  std::string b;
  if (hasSpace) b += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      b.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    b += c;
  }
  if (hasSpace) {
    b.append(slashes, '\\');
    b += '"';
  }
  return b;
}

std::string CommandLine(const Command& cmd) {
  std::string line = EscapeArg(cmd.program);
  for (auto& a : cmd.args) {
    line += ' ';
    line += EscapeArg(a);
  }
  return line;
}

std::vector<std::string> tools::SplitCommandLine(std::string_view s) {
  // CommandLineToArgvW for the arguments after the program: 2n backslashes before a quote give n
  // and toggle quoting, 2n+1 give n and a literal quote; "" inside quotes is a literal quote.
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i >= s.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < s.size()) {
      char c = s[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') n++, i++;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            i++;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        i++;
        continue;
      }
      arg += c;
      i++;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) { return tools::SplitCommandLine(line); }

std::string tools::ToolPath(const Command& cmd, std::string_view name) {
  if (cmd.dir.empty() || name.empty() || !winpath::VolumeName(name).empty() || winpath::IsSeparator(name[0]))
    return std::string(name);
  return winpath::Join(cmd.dir, name);
}

bool tools::AnswersYes(std::string_view stdinData) {
  auto t = text::TrimSpace(stdinData);
  return !t.empty() && (t[0] == 'y' || t[0] == 'Y');
}
}  // namespace veltrane::platform::exec
