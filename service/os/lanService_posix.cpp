#include "os/lanService.h"

namespace os {

base::Result<LanServiceInstalled> installLanService(const LanServiceDefinition& def) {
    return base::fail("service " + def.name + ": on Linux the agent starts it itself");
}

base::Result<> uninstallLanService(const std::string& name) {
    return base::fail("service " + name + ": on Linux the agent starts it itself");
}

}  // namespace os
