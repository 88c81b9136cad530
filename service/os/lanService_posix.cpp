/*
 * Each of the four operations fails here with an error that names the service and says the agent
 * starts it itself on Linux; nothing is registered, started or stopped, and the other parameters
 * go unused.
 */
#include "os/lanService.h"

namespace os {

base::Result<LanServiceInstalled> installLanService(const LanServiceDefinition& def) {
    return base::fail("service " + def.name + ": on Linux the agent starts it itself");
}

base::Result<> uninstallLanService(const std::string& name) {
    return base::fail("service " + name + ": on Linux the agent starts it itself");
}

base::Result<LanServiceRun> startLanService(const std::string& name, bool, const std::vector<std::string>&) {
    return base::fail("service " + name + ": on Linux the agent starts it itself");
}

base::Result<LanServiceStop> stopLanService(const std::string& name, const std::string&) {
    return base::fail("service " + name + ": on Linux the agent starts it itself");
}

}  // namespace os
