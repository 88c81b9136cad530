#pragma once
// The service program object: loads the settings, prepares the business manager and carries
// the two lifecycle calls of the service host.
#include <span>
#include <string>

#include "os/serviceHost.h"
#include "sBizMain.h"

class Platform final : public os::ServiceProgram {
public:
    base::Result<> Init(const std::string& root, std::span<const std::string> args, const std::string& program);
    base::Result<> Start() override;
    base::Result<> Stop() override;

    BizMng B;
};

inline constexpr std::string_view kStartRun = "Start run platfomr";
inline constexpr std::string_view kStartDone = "业务启动完毕";
inline constexpr std::string_view kStopRun = "Start stop platfomr";
