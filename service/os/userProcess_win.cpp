#include "os/userProcess.h"

namespace os {

namespace {
constexpr const char* kOwnService = "on Windows the LAN program runs as a service of its own";
}

base::Result<int64_t> startAsUser(const std::string&, const std::string&, const std::vector<std::string>&) {
    return base::fail(kOwnService);
}

base::Result<int> waitEnd(int64_t) { return base::fail(kOwnService); }

void askToEnd(int64_t) {}

base::Result<> reachableBy(const std::string&, const std::string&) { return {}; }

bool readableBy(const std::string&, const std::string&) { return false; }

}  // namespace os
