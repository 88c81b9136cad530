// The management-service queries of the receiver check run on this Windows (or wine) and answer
// with rows or with none; a query the service refuses would show as an error here.
#include <gtest/gtest.h>

#include "os/netAdapters.h"

TEST(NetAdapters, AdapterQueryRuns) {
    auto rows = os::connectedAdapters();
    ASSERT_TRUE(rows) << rows.error().text;
    for (const auto& r : *rows) EXPECT_TRUE(r.NetConnectionStatus == 2 || r.NetConnectionStatus == 7) << r.Description;
}

TEST(NetAdapters, ConfigurationQueryRuns) {
    auto rows = os::adapterConfigurations();
    ASSERT_TRUE(rows) << rows.error().text;
    for (const auto& r : *rows) std::printf("%s: %zu addresses\n", r.Description.c_str(), r.IPAddress.size());
}
