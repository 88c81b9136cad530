#include "platform.h"

#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "os/lanService.h"

base::Result<> Platform::Init(const std::string& root, std::span<const std::string> args, const std::string& program) {
    std::string role = config::Init(root, args, program);
    return B.Init(role);
}

base::Result<> Platform::Start() {
    base::log::line(kStartRun);
    // The host must report the service running at once, so the business start gets a task of its own.
    std::thread([this] { B.Start(); }).detach();
    base::log::line(kStartDone);
    return {};
}

base::Result<> Platform::Stop() {
    base::log::line(kStopRun);
    // The rest of the business ends with the process. The LAN program's service outlives it, so
    // it is stopped here; on Linux the program gets its end signal when the agent ends.
    if (os::kLanProgramIsService) B.RcsMng.EndLanProgram();
    return {};
}
