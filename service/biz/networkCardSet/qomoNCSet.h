#pragma once
// QomoNCSet: the response receiver's USB network adapter. Once a period it reports a missing,
// switched-off or misaddressed receiver on qomoCheckC, and gives a misaddressed one its address
// with the script that ships beside the program.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "os/netAdapters.h"

namespace networkCardSet {

inline constexpr const char* kAdapterText = "LAN9500A USB 2.0 to Ethernet 10/100 Adapter";
inline constexpr const char* kReceiverIp = "192.168.234.10";

// Codes for the supervision loop.
inline constexpr int kNotPlugged = 1;
inline constexpr int kSwitchedOff = 2;
inline constexpr int kWrongIp = 3;

struct QomoOptions {
    std::chrono::milliseconds period{30'000};
    std::string sysRoot = os::kSysRoot;  // Linux: where the adapters are read
    std::string folder;                  // where the address script lies; the program folder when empty
};

class QomoNCSet {
public:
    explicit QomoNCSet(QomoOptions opt = {});
    ~QomoNCSet();
    QomoNCSet(const QomoNCSet&) = delete;
    QomoNCSet& operator=(const QomoNCSet&) = delete;

    // Starts the check task and returns.
    void Start(base::Chan<int> qomoCheckC);
    // One check; the time to wait before the next.
    std::chrono::milliseconds checking(base::Chan<int>& qomoCheckC);
    // The receiver adapter's connection status, or -1.
    int queryStatus();
    // 0 the address is right, 1 no configuration with addresses, 2 addresses but none right.
    int needChangeIp();
    void changeNetworkCard();
    std::string ScriptPath() const;

    // The decisions on rows already read.
    static int statusOf(const std::vector<os::NetworkAdapter>& rows);
    static int ipAnswerOf(const std::vector<os::NetworkAdapterConfiguration>& rows);

    // Ends the check task (tests only); the caller closes qomoCheckC first if a code may wait.
    void Stop();

private:
    void runnin(base::Chan<int> qomoCheckC);

    QomoOptions opt_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread task_;
};

}  // namespace networkCardSet
