// The Linux adapter reader on a fixture tree shaped like /sys; addresses come from the machine's
// real interfaces, so an adapter of the fixture named "lo" carries the loopback address.
#include <gtest/gtest.h>

#include "os/netAdapters.h"
#include "support/helperPrograms.h"
#include "support/sysfsFixture.h"

using namespace testing_support;

TEST(NetAdapters, StatusFromCarrierDescriptionFromTheUsbDevice) {
    TempDir dir("halden-sysfs");
    SysfsFixture sys(dir.path());
    sys.addAdapter("enx0", 5, "1", "Microchip", "LAN9500A USB 2.0 to Ethernet 10/100 Adapter");
    sys.addAdapter("eth0", 2, "0", "", "");
    sys.addAdapter("wlan0", 3, "", "", "");          // down: carrier cannot be read
    sys.addAdapter("enx1", 4, "1", "", "USB Ethernet");  // no manufacturer string
    auto rows = os::connectedAdapters(dir.str());
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 3u);
    // In the order of the interface index.
    EXPECT_EQ((*rows)[0].Description, "eth0");
    EXPECT_EQ((*rows)[0].NetConnectionStatus, 7);
    EXPECT_EQ((*rows)[1].Description, "USB Ethernet");
    EXPECT_EQ((*rows)[1].NetConnectionStatus, 2);
    EXPECT_EQ((*rows)[2].Description, "Microchip LAN9500A USB 2.0 to Ethernet 10/100 Adapter");
    EXPECT_EQ((*rows)[2].NetConnectionStatus, 2);
}

TEST(NetAdapters, ConfigurationsOfEveryAdapterWithTheirAddresses) {
    TempDir dir("halden-sysfs");
    SysfsFixture sys(dir.path());
    sys.addAdapter("lo", 1, "", "", "");
    sys.addAdapter("halden-none0", 2, "1", "Microchip", "LAN9500A USB 2.0 to Ethernet 10/100 Adapter");
    auto rows = os::adapterConfigurations(dir.str());
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Description, "lo");
    ASSERT_FALSE((*rows)[0].IPAddress.empty());
    EXPECT_EQ((*rows)[0].IPAddress[0], "127.0.0.1");  // IPv4 first
    EXPECT_EQ((*rows)[1].Description, "Microchip LAN9500A USB 2.0 to Ethernet 10/100 Adapter");
    EXPECT_TRUE((*rows)[1].IPAddress.empty());
}

TEST(NetAdapters, MissingTreeIsAnError) {
    TempDir dir("halden-sysfs");
    EXPECT_FALSE(os::connectedAdapters(dir.str() + "/none"));
    EXPECT_FALSE(os::adapterConfigurations(dir.str() + "/none"));
}
