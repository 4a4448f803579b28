// The common network phrases of transport errors (the words base/http writes) and the short Chinese
// cause each stands for, in one place for every text the user sees.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::neterr {

// text (any case) names a transport failure: a time-out, a refused, reset or cut connection, a name
// that does not resolve, a failed handshake.
bool IsNetwork(std::string_view text);

// The short cause of a network error text; "网络连接异常" when no phrase names one.
std::string Cause(std::string_view text);

// e with its text replaced by its cause when it is a network error, else e as it is.
Error Plain(const Error& e);

}  // namespace veltrane::neterr
