/*
 * A task checks the receiver's adapter, sleeps opt_.period and checks again until Stop. Each check
 * reads the adapter rows, picks the one whose description holds kAdapterText, and turns its status
 * into a status text and, when something is wrong, a code on qomoCheckC. m_ guards only stopped_;
 * the checks run without it.
 */
#include "biz/networkCardSet/qomoNCSet.h"

#include "base/log.h"
#include "biz/status.h"
#include "config/config.h"
#include "os/launch.h"
#include "os/paths.h"

namespace networkCardSet {

namespace log = base::log;

namespace {
constexpr const char* kScript = "changeIp";
}  // namespace

QomoNCSet::QomoNCSet(QomoOptions opt) : opt_(std::move(opt)) {}

QomoNCSet::~QomoNCSet() { Stop(); }

void QomoNCSet::Start(base::Chan<int> qomoCheckC) {
    task_ = std::thread([this, qomoCheckC] { runnin(qomoCheckC); });
}

void QomoNCSet::runnin(base::Chan<int> qomoCheckC) {
    log::line("开始检测科盟答题器");
    std::unique_lock lk(m_);
    while (!stopped_) {
        // Unlocked during the check, since the queries, a waiting send or the script can take
        // long, and Stop needs m_ to set the flag.
        lk.unlock();
        auto wait = checking(qomoCheckC);
        lk.lock();
        // Stop cuts this wait short; the predicate also catches a stop set while the check ran.
        cv_.wait_for(lk, wait, [this] { return stopped_; });
    }
}

std::chrono::milliseconds QomoNCSet::checking(base::Chan<int>& qomoCheckC) {
    int status = queryStatus();
    auto& last = ::status::agent().receiver;
    if (status == 2) {
        const bool wrongIp = needChangeIp() == 2;
        last.set(std::string(wrongIp ? "wrong address" : "connected"));
        // The loop has taken the code before the address changes.
        if (wrongIp && qomoCheckC.send(kWrongIp)) changeNetworkCard();
    } else if (status == 7) {
        last.set(std::string("switched off"));
        qomoCheckC.send(kSwitchedOff);
    } else {
        last.set(std::string("not plugged in"));
        qomoCheckC.send(kNotPlugged);
    }
    return opt_.period;
}

int QomoNCSet::statusOf(const std::vector<os::NetworkAdapter>& rows) {
    for (const auto& r : rows)
        if (r.Description.find(kAdapterText) != std::string::npos) return int(r.NetConnectionStatus);
    // No matching row gives -1, which checking reports as not plugged in, like every status but 2
    // and 7.
    return -1;
}

int QomoNCSet::ipAnswerOf(const std::vector<os::NetworkAdapterConfiguration>& rows) {
    // 1 stays when no matching adapter has an address, and then nothing is changed. The right
    // address wins wherever it stands: a wrong one followed by kReceiverIp gives 0.
    int answer = 1;
    for (const auto& r : rows) {
        if (r.Description.find(kAdapterText) == std::string::npos) continue;
        for (const auto& ip : r.IPAddress) {
            if (ip == kReceiverIp) return 0;
            answer = 2;
        }
    }
    return answer;
}

int QomoNCSet::queryStatus() {
    // A failed query reads as no adapter.
    auto rows = os::connectedAdapters(opt_.sysRoot);
    return statusOf(rows ? *rows : std::vector<os::NetworkAdapter>{});
}

int QomoNCSet::needChangeIp() {
    auto rows = os::adapterConfigurations(opt_.sysRoot);
    return ipAnswerOf(rows ? *rows : std::vector<os::NetworkAdapterConfiguration>{});
}

std::string QomoNCSet::ScriptPath() const {
    return (opt_.folder.empty() ? config::Storage.RunPath : opt_.folder) + os::kSep + kScript + os::kScriptSuffix;
}

void QomoNCSet::changeNetworkCard() {
    // A failure is only logged; if the next check finds the address still wrong, it runs the
    // script again.
    auto r = os::runScript(ScriptPath());
    if (!r) log::println("重设接收器ip异常：", r.error());
    else if (*r != 0) log::println("重设接收器ip异常：", "exit status " + std::to_string(*r));
}

void QomoNCSet::Stop() {
    {
        std::lock_guard lk(m_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (task_.joinable()) task_.join();
}

}  // namespace networkCardSet
