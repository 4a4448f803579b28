// Package secure: the store of the login token.
//
// The login token, kept in "token.dat" of the data directory protected for the current user.
// Whether LoadToken gives a non-empty text is the one test of being logged in; nothing is cached,
// so a removed file logs every consumer out at its next call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::secure {

// Stores the trimmed token, replacing any previous one; a blank token is refused ("内容不能为空")
// and the stored one left alone.
Status SaveToken(std::string_view token);

// The stored token, or "" when there is none that this user can read; one that cannot be read is
// kept aside as "token.dat.damaged-<time>".
std::string LoadToken();
// The notice while such a kept copy lies beside token.dat.
std::optional<std::string> TokenDamage();

// Removes the stored token; none stored is success.
Status ClearToken();

}  // namespace veltrane::secure
