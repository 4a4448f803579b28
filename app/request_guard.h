// The request guard: which requests reach a handler at all. The local API is only for this user's
// own page: the peer socket must be this user's, and Host, Origin and Sec-Fetch-Site, each sent at
// most once, must name this server or no other site.
#pragma once

#include <string_view>

#include "app/http.h"

namespace veltrane::app {

// The refusal text of a request the guard turns away (answered 403), nullptr for one it admits.
// peerOk: the connection's peer socket belongs to this user.
const char* RequestGuardRefusal(std::string_view allowedHost, bool peerOk, const Request& r);

}  // namespace veltrane::app
