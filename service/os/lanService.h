#pragma once
// The service of a program that faces the LAN (halden-peer on Windows): it runs under the
// system's least account with a service identity of its own and a token that may write only where
// that identity is granted, starts only when asked, and the firewall opens its port to the local
// subnet for that program and service alone, on the domain and private networks. Linux has no
// such service: the agent starts the program itself as an unprivileged user.
#include <string>
#include <vector>

#include "base/error.h"
#include "os/serviceHost.h"

namespace os {

// Whether the LAN program is a service of its own on this system, which the agent registers,
// starts and stops by name, rather than a program it starts itself under another account.
#ifdef _WIN32
inline constexpr bool kLanProgramIsService = true;
#else
inline constexpr bool kLanProgramIsService = false;
#endif

struct LanServiceDefinition {
    std::string name;
    std::string program;  // the program's path; empty: this program
    std::string displayName;
    std::string description;
    std::vector<std::string> args;  // after the program's own path, each quoted as one word
    int port = 0;                   // TCP and UDP, opened to the local subnet
    ServiceRecovery recovery{};     // what the service manager does when it crashes
};

// What the install did where a system gives less than asked.
struct LanServiceInstalled {
    bool serviceSid = false;       // the service has a SID of its own
    bool restrictedToken = false;  // and runs with a write-restricted token
    bool changed = false;          // the command line differs from the one registered before
    // Why the service manager would not restart it after a crash; empty when it will. Not a
    // reason to leave the service unregistered: the agent starts it again at its next start.
    std::string recoveryFault;
};

// Creates the service of the program, or updates the one there (a changed program, port or
// argument list), its recovery and its firewall rules.
base::Result<LanServiceInstalled> installLanService(const LanServiceDefinition& def);

// Stops the service, waits for it, removes it and its firewall rules. A service that is not
// there is no error.
base::Result<> uninstallLanService(const std::string& name);

enum class LanServiceRun { started, restarted, running };

// Starts the service and waits until it runs, with startArgs as the start arguments that reach its
// service main (neither on its command line nor kept by the service manager). One that runs
// already is left running, or stopped and started again when restart (it runs an older command
// line, or holds other start arguments).
base::Result<LanServiceRun> startLanService(const std::string& name, bool restart, const std::vector<std::string>& startArgs = {});

enum class LanServiceStop { stopped, notRunning, notInstalled, otherProgram };

// Stops the service and waits for it. A service that is not there or not running is no error;
// one whose program is not program (when given) is left alone.
base::Result<LanServiceStop> stopLanService(const std::string& name, const std::string& program = {});

}  // namespace os
