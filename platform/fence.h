// The fence between the program and the machine it runs on. Whatever changes more than the
// program's own files passes through here first: signals and other actions on processes, and
// machine-wide settings (/proc/sys, /etc).
//
// Always: no action reaches pid 1 (or below), this process or one of its ancestors.
// Fenced (tests, the browser and process harnesses): VELTRANE_FENCE names a root pid whose
// descendants alone may be acted on (any other non-empty value but "0" makes this process the
// root); VELTRANE_NET_FENCE turns the fence on as well, rooted here. Machine-wide files are then
// written below the state folder instead, and other machine-wide changes are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::platform::fence {

bool On();

// The pid whose descendants may be acted on under the fence; 0 when the fence is off.
int32_t Root();

// Whether an action may reach pid. A refusal (kAccessDenied) says why in a sentence for the user.
Status CheckProcess(int32_t pid);

// A machine-wide change other than a file write, described by what: refused under the fence
// before anything happens.
Status CheckHostChange(std::string_view what);

// Writes content to a machine-wide host file such as /proc/sys/vm/drop_caches. Under the fence it
// goes to Redirected(path) instead and the host file is not touched. A refused write fails with
// kAccessDenied.
Status WriteHostFile(const std::string& path, std::string_view content);

// Where WriteHostFile puts path under the fence: "fence" below the machine's state folder, then
// the host path without its leading "/" ("<state>/fence/proc/sys/vm/drop_caches").
std::string Redirected(const std::string& path);

}  // namespace veltrane::platform::fence
