// The user-bound protection of small secrets (the login token): what a copy of the blob is worth
// to another user or on another machine is nothing. Here it is AES-256-GCM under a random per-user
// key file (0600, in the emulated state folder), the key bound to the user's SID and name and to the
// machine's id, so a blob moved to another account or host no longer opens. No key is built in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::platform::secret {

// The sealed bytes of plain. Makes the user's key file on first use.
Result<std::string> Protect(std::string_view plain);

// The plain bytes of a blob Protect made for this user on this machine; an error for anything else
// (damaged, another user's or machine's, no key file).
Result<std::string> Unprotect(std::string_view blob);

}  // namespace veltrane::platform::secret
