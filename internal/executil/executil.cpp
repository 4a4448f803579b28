/*
 * Prepares child processes to run without a window: a script gets the UTF-8 prelude, fixed
 * switches and the path of PowerShell, and is then marked hidden by the same step that serves
 * other commands.
 */
#include "internal/executil/executil.h"

#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::executil {

// Sets both encodings first so that Chinese output reaches us as UTF-8 whatever the console's code
// page is.
constexpr std::string_view kUtf8Prelude =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;$OutputEncoding=[System.Text.Encoding]::UTF8;";

std::string windowsPowerShell() {
  std::string root = platform::Getenv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  std::string p = winpath::Join(root, "System32", "WindowsPowerShell", "v1.0", "powershell.exe");
  if (platform::fs::Exists(p)) return p;
  return "powershell";
}

void Hidden(platform::exec::Command& cmd) {
  cmd.hidden = true;
  // Or-ed in, so flags the caller has already set are kept.
  cmd.creationFlags |= createNoWindow;
}

platform::exec::Command PowerShell(std::string_view script) {
  platform::exec::Command cmd;
  cmd.program = windowsPowerShell();
  // The prelude ends in a semicolon, so the script follows as the next statement of one single
  // argument.
  std::string command(kUtf8Prelude);
  command.append(script);
  cmd.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(command)};
  Hidden(cmd);
  return cmd;
}

}  // namespace veltrane::executil
