#pragma once
// Runs the program under the system's service manager or in a console, and installs or removes
// it as a service. Windows: the Service Control Manager and an event-log source. Linux: signals
// and a systemd unit.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

// What the service manager does when the service ends without being asked to: it starts it again
// after restartDelay, up to restarts times, then leaves it stopped; the count starts over after
// resetAfter without a failure.
struct ServiceRecovery {
    std::chrono::seconds restartDelay{60};
    int restarts = 2;
    std::chrono::seconds resetAfter{std::chrono::hours(24)};
};

struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string description;
    ServiceRecovery recovery{};
};

// The lifecycle calls the host makes, from its own control task.
class ServiceProgram {
public:
    virtual ~ServiceProgram() = default;
    // Before Start, when the service manager started the program: the start arguments it was
    // given after the service's name (Windows), which are neither on its command line nor kept by
    // the service manager. A program that takes none ignores them.
    virtual void StartArguments(std::vector<std::string> args) { (void)args; }
    virtual base::Result<> Start() = 0;
    virtual base::Result<> Stop() = 0;
};

class ServiceHost {
public:
    static base::Result<std::unique_ptr<ServiceHost>> Create(const ServiceDefinition& def, ServiceProgram& program);
    virtual ~ServiceHost() = default;

    // Started by the service manager: report, Start, serve stop/shutdown, Stop.
    // Started by hand: Start, wait for Ctrl+C (or a termination signal), Stop.
    virtual base::Result<> Run() = 0;
    virtual base::Result<> Install() = 0;
    virtual base::Result<> Uninstall() = 0;
    // Asks the service manager to stop the service and waits until it has stopped.
    virtual base::Result<> StopService() = 0;
};

}  // namespace os
