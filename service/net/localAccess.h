#pragma once
// Who may call the local HTTP service. It listens on the loopback, which keeps the classroom
// network out but not the web pages open on this PC: a page can reach it through a host name
// rebound to 127.0.0.1, or send it a form from any site. Every request must name this machine in
// its Host; a request that changes state is refused when a browser says it comes from a site
// that is not allowed.
#include <string>
#include <string_view>
#include <vector>

namespace net {

// host is a Host header value. True when it names the loopback (127.0.0.1, localhost, [::1]) or
// listenAddress, without a port or with port.
bool HostAllowed(std::string_view host, std::string_view listenAddress, int port);

// origin is an Origin header value. True for the loopback origins (http or https, any port), the
// origins in allowed, and every origin but "null" when allowed holds "*"; "null" only when listed.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// Whether a state-changing request may go on: its Origin, when it has one, is allowed; without
// one, Sec-Fetch-Site does not say "cross-site" or "same-site". hasOrigin tells an empty Origin
// from none.
bool CallerAllowed(bool hasOrigin, std::string_view origin, std::string_view secFetchSite,
                   const std::vector<std::string>& allowed);

// The comma-separated origins of the allowedOrigins setting, trimmed, without empty ones and
// without a closing "/".
std::vector<std::string> ParseOrigins(std::string_view setting);

// Logs line unless a line for the same key was logged in the last minute; for refusals, whose
// keys come from outside (the number of keys kept is bounded).
void logRefusal(const std::string& key, const std::string& line);

}  // namespace net
