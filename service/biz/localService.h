#pragma once
// The local HTTP service of both roles as the settings shape it: the listen address, and the
// sites whose pages may call its routes that change state; and the routes both roles serve.
#include "net/localServer.h"

namespace biz {

inline constexpr const char* kStatusPath = "/status";

net::LocalServerOptions LocalServiceOptions();

// GET /status: the agent's status document as JSON, to callers on this machine only.
void AddStatusRoute(net::LocalServer& server);

// The numeric address names the loopback (127.0.0.0/8, ::1, or an IPv4 loopback mapped to IPv6).
bool isLoopbackAddress(const std::string& ip);

}  // namespace biz
