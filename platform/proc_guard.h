// Which processes the program may act on, judged from facts about the host rather than names: only
// the user's own, and of those never one the session stands on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/proc.h"

namespace veltrane::platform::proc {

// One of the user's own: its real and effective uid are the real uid this program runs for,
// whatever rights the program has. Needs a row read with kOwner.
bool OwnProcess(const Process& p);

// The processes the host cannot lose, with the reason shown: pid 1 and kernel threads, this
// program, its ancestors and its session leader, and the holders of the session's sockets (the
// display server and compositor, the session bus, the user's service manager, the sound server)
// as the environment names them. table is the whole process list.
std::map<int32_t, std::string> HostCritical(const std::vector<Process>& table);

}  // namespace veltrane::platform::proc
