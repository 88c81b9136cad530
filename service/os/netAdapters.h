#pragma once
// Network adapters as the receiver check sees them: the adapters' connection status and the
// addresses of their configurations, with the field names of the Windows management classes.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

struct NetworkAdapter {
    std::string Description;
    int64_t NetConnectionStatus = 0;  // 2 connected, 7 medium disconnected
};

struct NetworkAdapterConfiguration {
    std::string Description;
    std::vector<std::string> IPAddress;
};

// Where the Linux side reads the adapters (<root>/class/net); tests pass a fixture tree. Windows
// asks its management service and ignores the root.
inline constexpr const char* kSysRoot = "/sys";

// The adapters that are connected (2) or have their medium disconnected (7), in the system's order.
base::Result<std::vector<NetworkAdapter>> connectedAdapters(const std::string& sysRoot = kSysRoot);

// Every adapter's configuration with its addresses (none when it has none).
base::Result<std::vector<NetworkAdapterConfiguration>> adapterConfigurations(const std::string& sysRoot = kSysRoot);

}  // namespace os
