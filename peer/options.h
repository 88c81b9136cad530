#pragma once
// The command line of halden-peer. Everything it needs comes from here: it never reads the
// agent's settings.
//   halden-peer --store DIR [--port N] [--hosts a,b,c] [--announce-ms N] [--forget-ms N] [--user NAME]
// On Windows also "install", "uninstall", and no arguments under the service manager.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace peer {

struct Options {
    std::string store;
    int port = 25507;
    std::vector<std::string> hosts;
    std::chrono::milliseconds announce{10000};
    std::chrono::milliseconds forget{45000};
    std::string user;  // the account to become when started by the superuser
    // Shared with the agent, never on the command line: proves the /peers answers (empty: none).
    std::string secret;
    // Hosts of --hosts that were left out.
    std::vector<std::string> leftOut;
};

// Reads the arguments after the program name. A host that is not a private or link-local IPv4
// address is left out (its datagrams would never be heard) and logged; the others are kept.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

inline constexpr const char* kUsage =
    "usage: halden-peer --store DIR [--port N] [--hosts a,b,c] [--announce-ms N] [--forget-ms N] [--user NAME]\n";

}  // namespace peer
