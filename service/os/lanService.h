#pragma once
// The service of a program that faces the LAN (halden-peer on Windows): it runs under the
// system's least account with a service identity of its own and a token that may write only where
// that identity is granted, starts only when asked, and the firewall opens its port to the local
// subnet for that program and service alone, on the domain and private networks. Linux has no
// such service: the agent starts the program itself as an unprivileged user.
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

struct LanServiceDefinition {
    std::string name;
    std::string displayName;
    std::string description;
    std::vector<std::string> args;  // after the program's own path, each quoted as one word
    int port = 0;                   // TCP and UDP, opened to the local subnet
};

// What the install did where a system gives less than asked.
struct LanServiceInstalled {
    bool serviceSid = false;       // the service has a SID of its own
    bool restrictedToken = false;  // and runs with a write-restricted token
};

// Creates the service of this program, or updates the one there (a changed port or argument
// list), and its firewall rules.
base::Result<LanServiceInstalled> installLanService(const LanServiceDefinition& def);

// Stops the service, waits for it, removes it and its firewall rules. A service that is not
// there is no error.
base::Result<> uninstallLanService(const std::string& name);

}  // namespace os
