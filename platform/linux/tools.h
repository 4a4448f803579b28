// The Windows tools served inside this process (reg, schtasks, explorer, rundll32, netstat, ping, robocopy). Internal to platform/linux.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/exec.h"
#include "platform/net.h"

namespace veltrane::platform::exec::tools {

// What a tool writes, in order, so joined output keeps the order a console would show.
struct Console {
  std::vector<std::pair<std::string, bool>> chunks;  // text, isErr
  void Out(std::string s) { chunks.emplace_back(std::move(s), false); }
  void Err(std::string s) { chunks.emplace_back(std::move(s), true); }
};

// Each returns the tool's exit code. The tools read cmd.args, cmd.stdinData (answers to their
// Yes/No questions) and cmd.dir (for relative file names).
int RunReg(const Command& cmd, Console& con);
int RunSchtasks(const Command& cmd, Console& con);
// explorer <path> opens it, explorer "/select,<path>" the folder holding it; rundll32
// url.dll,FileProtocolHandler <path or URL> opens it. Both through shell::DesktopOpen.
int RunExplorer(const Command& cmd, Console& con);
int RunRundll32(const Command& cmd, Console& con);

// netstat (-a -n -o, -p TCP|TCPv6) from the TCP table; ping (-n count, -w ms) of an IPv4 address.
int RunNetstat(const Command& cmd, Console& con);
int RunPing(const Command& cmd, Console& con);
// robocopy <src> <dst> with /E, /R:n, /W:n and the logging switches /NFL /NDL /NJH /NJS /NC /NS.
int RunRobocopy(const Command& cmd, Console& con);
// The netstat listing of rows (tests and the bench).
std::string NetstatText(const std::vector<net::TcpRow>& rows, std::string_view proto);
// netsh "interface ip set dns <name> dhcp|static <addr> [primary]" and "interface ip add dns
// <name> <addr> [index=N]": the emulated adapter's static servers only, never the host's network.
int RunNetsh(const Command& cmd, Console& con);

// A file name given to a tool, taken relative to the command's working folder when it is relative.
std::string ToolPath(const Command& cmd, std::string_view name);

// The answer to a console Yes/No question, read from the command's input.
bool AnswersYes(std::string_view stdinData);

// Starts a program on its own, output thrown away, never waited for (schtasks /Run).
Status StartDetached(const Command& cmd);

// Windows command-line splitting (CommandLineToArgvW rules), for a task's stored arguments.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace veltrane::platform::exec::tools
