// The receiver check: its decisions on adapter rows, and whole checks on a fixture /sys tree with
// the machine's real addresses (a fixture adapter named "lo" has the loopback address, one with
// a name no interface has has none).
#include <gtest/gtest.h>

#include <future>

#include "biz/networkCardSet/qomoNCSet.h"
#include "support/helperPrograms.h"
#include "support/logCapture.h"
#include "support/sysfsFixture.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using networkCardSet::QomoNCSet;

namespace {

const std::string kReceiver = "LAN9500A USB 2.0 to Ethernet 10/100 Adapter";

}  // namespace

TEST(QomoRows, StatusOfTheFirstReceiverAdapter) {
    struct Case {
        std::vector<os::NetworkAdapter> rows;
        int status;
    } cases[] = {
        {{}, -1},
        {{{"Intel Ethernet", 2}}, -1},
        {{{"Intel Ethernet", 2}, {"SMSC " + kReceiver, 7}}, 7},
        {{{kReceiver, 2}, {kReceiver + " #2", 7}}, 2},  // two receivers: the first decides
        {{{"lan9500a usb 2.0 to ethernet 10/100 adapter", 2}}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(QomoNCSet::statusOf(c.rows), c.status);
}

TEST(QomoRows, AddressAnswer) {
    struct Case {
        std::vector<os::NetworkAdapterConfiguration> rows;
        int answer;
    } cases[] = {
        {{}, 1},
        {{{kReceiver, {}}}, 1},                                       // no address at all
        {{{kReceiver, {"169.254.10.20", "192.168.234.10"}}}, 0},
        {{{kReceiver, {"10.0.0.5"}}}, 2},
        {{{"Intel Ethernet", {"192.168.234.10"}}, {kReceiver, {"10.0.0.5"}}}, 2},  // only the receiver's count
        {{{kReceiver, {"10.0.0.5"}}, {kReceiver + " #2", {"192.168.234.10"}}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(QomoNCSet::ipAnswerOf(c.rows), c.answer);
}

namespace {

class Check : public ::testing::Test {
protected:
    Check() : sys(dir.path() / "sys") {
        fs::create_directories(dir.path() / "prog");
        std::ofstream(dir.path() / "prog" / "changeIp.sh") << "echo ran >> \"$(dirname \"$0\")/ran\"\n";
    }
    networkCardSet::QomoOptions opt(std::chrono::milliseconds period = 30'000ms) {
        return {period, os::fromPath(dir.path() / "sys"), os::fromPath(dir.path() / "prog")};
    }
    bool scriptRan() const { return fs::exists(dir.path() / "prog" / "ran"); }

    // One check on its own task; the code it sends, or nothing when it returns without sending.
    std::optional<int> check() {
        QomoNCSet q(opt());
        auto done = std::async(std::launch::async, [&] { return q.checking(qomoCheckC); });
        std::optional<int> code;
        while (done.wait_for(1ms) != std::future_status::ready) {
            if (qomoCheckC.pending() > 0) {
                beforeTaken = scriptRan();
                code = qomoCheckC.recv();
                break;
            }
        }
        EXPECT_EQ(done.get(), 30'000ms);
        return code;
    }

    LogCapture log;
    TempDir dir{"halden-qomo"};
    SysfsFixture sys;
    base::Chan<int> qomoCheckC;
    bool beforeTaken = false;
};

}  // namespace

TEST_F(Check, NoReceiverIsCodeOne) {
    sys.addAdapter("eth0", 2, "1", "", "");
    EXPECT_EQ(check(), 1);
}

TEST_F(Check, ReceiverWithMediumDisconnectedIsCodeTwo) {
    sys.addAdapter("enx0", 3, "0", "Microchip", kReceiver);
    EXPECT_EQ(check(), 2);
}

TEST_F(Check, ReceiverWithAnotherAddressIsCodeThreeAndTheScriptRunsAfter) {
    sys.addAdapter("lo", 1, "1", "Microchip", kReceiver);  // carries 127.0.0.1
    EXPECT_EQ(check(), 3);
    EXPECT_FALSE(beforeTaken);  // the code was waiting to be taken, the script had not run
    EXPECT_TRUE(scriptRan());   // checking returns after the script ended
}

TEST_F(Check, ConnectedReceiverWithoutAddressSendsNothing) {
    sys.addAdapter("halden-none0", 3, "1", "Microchip", kReceiver);
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_FALSE(scriptRan());
}

TEST_F(Check, FailingScriptIsLogged) {
    std::ofstream(dir.path() / "prog" / "changeIp.sh") << "exit 4\n";
    sys.addAdapter("lo", 1, "1", "Microchip", kReceiver);
    EXPECT_EQ(check(), 3);
    EXPECT_TRUE(log.has("重设接收器ip异常： exit status 4\n"));
}

TEST_F(Check, TaskChecksOncePerPeriodFromItsStart) {
    QomoNCSet q(opt(20ms));
    q.Start(qomoCheckC);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qomoCheckC.recv(), 1);  // an empty tree: no receiver
    EXPECT_TRUE(log.has("开始检测科盟答题器\n"));
    qomoCheckC.close();
    q.Stop();
}
