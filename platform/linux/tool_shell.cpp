// explorer.exe and rundll32's URL handler, served in-process: a path goes to the desktop's opener as
// one host path argument, a web address to the default browser. Exit codes: 0 opened, 1 not.
#include <cctype>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/linux/tools.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace veltrane::platform::exec::tools {
namespace {

constexpr std::string_view kSelect = "/select,";
constexpr std::string_view kUrlHandler = "url.dll,FileProtocolHandler";

int failed(Console& con, const Error& e) {
  con.Err(e.text() + "\r\n");
  return 1;
}

// Opens the host form of an existing Windows path.
int openPath(const Command& cmd, std::string_view winPath, Console& con) {
  std::string p = ToolPath(cmd, winPath);
  if (auto st = fs::Lstat(p); !st) return failed(con, st.error());
  auto host = fs::Resolve(p);
  if (!host) return failed(con, host.error());
  if (auto st = shell::DesktopOpen(*host); !st) return failed(con, st.error());
  return 0;
}

// RFC 3986's scheme followed by ':'; a single letter is a drive, not a scheme.
bool hasScheme(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

int RunExplorer(const Command& cmd, Console& con) {
  if (cmd.args.size() != 1 || cmd.args[0].empty()) {
    con.Err("explorer: 需要一个文件夹，或 /select, 加一个路径\r\n");
    return 1;
  }
  const std::string& a = cmd.args[0];
  if (text::HasPrefixFold(a, kSelect)) {
    // Revealing an item shows the folder that holds it.
    std::string item = ToolPath(cmd, std::string_view(a).substr(kSelect.size()));
    if (auto st = fs::Lstat(item); !st) return failed(con, st.error());
    std::string dir = winpath::Dir(item);
    return openPath(cmd, dir.empty() ? item : dir, con);
  }
  return openPath(cmd, a, con);
}

int RunRundll32(const Command& cmd, Console& con) {
  if (cmd.args.size() < 2 || !text::EqualFold(cmd.args[0], kUrlHandler)) {
    con.Err("rundll32: 只支持 url.dll,FileProtocolHandler\r\n");
    return 1;
  }
  // rundll32 hands the rest of its command line to the handler as one text.
  std::string target = cmd.args[1];
  for (size_t i = 2; i < cmd.args.size(); ++i) target += " " + cmd.args[i];
  if (hasScheme(target)) {
    // Only web addresses: any other scheme would hand the text to whatever handler claims it.
    if (!text::HasPrefixFold(target, "http://") && !text::HasPrefixFold(target, "https://")) {
      con.Err("rundll32: 只打开 http 和 https 地址\r\n");
      return 1;
    }
    window::OpenURL(target);
    return 0;
  }
  return openPath(cmd, target, con);
}

}  // namespace veltrane::platform::exec::tools
