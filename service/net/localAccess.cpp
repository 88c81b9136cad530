/*
 * Judges callers by the text of their Host, Origin and Sec-Fetch-Site values and keeps the log of
 * refusals short. The Host and Origin checks share one splitter and one list of loopback names, so
 * both read "name:port" the same way. CallerAllowed builds on OriginAllowed, which compares whole
 * texts and so expects its list in the form ParseOrigins returns. The checks keep no state;
 * logRefusal does, behind its own mutex.
 */
#include "net/localAccess.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"

namespace net {

namespace {

bool isLoopbackName(std::string_view name) {
    return base::iequals(name, "127.0.0.1") || base::iequals(name, "localhost") || base::iequals(name, "[::1]");
}

bool allDigits(std::string_view s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "name[:port]" where an IPv6 name comes in brackets. False when the text is not of that form.
bool splitHostPort(std::string_view text, std::string_view& name, std::string_view& port) {
    // Index of the port's colon; npos or the text's end means no port. "[::1]:80" gives 5, and
    // "[::1]" also gives 5, which is its size.
    size_t colon;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        colon = close + 1;
        if (colon < text.size() && text[colon] != ':') return false;
    } else {
        colon = text.rfind(':');
        // A second colon without brackets is refused: in "::1" the name and the port could not be
        // told apart.
        if (colon != std::string_view::npos && text.find(':') != colon) return false;
    }
    if (colon == std::string_view::npos || colon >= text.size()) {
        name = text;
        port = {};
        return !name.empty();
    }
    name = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "localhost:" fails here, so an empty port together with true means that none was given.
    return !name.empty() && allDigits(port);
}

}  // namespace

bool HostAllowed(std::string_view host, std::string_view listenAddress, int port) {
    std::string_view name, p;
    if (!splitHostPort(base::trim(host), name, p)) return false;
    // allDigits let through at most five digits, so stoi cannot throw; 99999 fits an int and
    // simply differs from port.
    if (!p.empty() && std::stoi(std::string(p)) != port) return false;
    if (isLoopbackName(name)) return true;
    if (listenAddress.empty()) return false;
    std::string_view bare = name;
    if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
    return base::iequals(bare, listenAddress);
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
    auto listed = [&](std::string_view o) {
        return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return base::iequals(a, o); });
    };
    if (origin == "null") return listed("null");
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && base::iequals(origin.substr(0, scheme.size()), scheme)) {
            std::string_view name, port;
            // The whole name must match: "localhost.test" is not a loopback name and falls through
            // to the list.
            if (splitHostPort(origin.substr(scheme.size()), name, port) && isLoopbackName(name)) return true;
        }
    }
    return listed("*") || listed(origin);
}

bool CallerAllowed(bool hasOrigin, std::string_view origin, std::string_view secFetchSite,
                   const std::vector<std::string>& allowed) {
    if (hasOrigin) return OriginAllowed(origin, allowed);
    // A caller that sends neither header, such as a plain HTTP client, passes.
    return !base::iequals(secFetchSite, "cross-site") && !base::iequals(secFetchSite, "same-site");
}

std::vector<std::string> ParseOrigins(std::string_view setting) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= setting.size()) {
        size_t comma = setting.find(',', pos);
        if (comma == std::string_view::npos) comma = setting.size();
        // Browsers send an Origin without a closing slash, so one left in the setting would never
        // match. "a/, ,b" gives "a" and "b".
        std::string_view one = base::trim(setting.substr(pos, comma - pos));
        while (one.ends_with('/')) one.remove_suffix(1);
        if (!one.empty()) out.emplace_back(one);
        pos = comma + 1;
    }
    return out;
}

void logRefusal(const std::string& key, const std::string& line) {
    using Clock = std::chrono::steady_clock;
    static std::mutex mu;
    // Never freed, so a thread still logging while the process exits finds the map alive.
    static auto& last = *new std::map<std::string, Clock::time_point>;
    constexpr size_t kMaxKeys = 256;
    const auto now = Clock::now();
    {
        std::lock_guard lk(mu);
        auto it = last.find(key);
        // A suppressed line does not renew the time, so a steady stream of refusals still logs
        // about once a minute.
        if (it != last.end() && now - it->second < std::chrono::minutes(1)) return;
        if (last.size() >= kMaxKeys) std::erase_if(last, [&](const auto& kv) { return now - kv.second >= std::chrono::minutes(1); });
        // With 256 keys all younger than a minute, a new key's line is dropped rather than letting
        // the map grow.
        if (last.size() >= kMaxKeys) return;
        last[key] = now;
    }
    base::log::line(line);
}

}  // namespace net
