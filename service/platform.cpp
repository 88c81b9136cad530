#include "platform.h"

#include <thread>

#include "base/log.h"
#include "config/config.h"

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
    return {};
}
