#pragma once
// UdpMonitor: the classroom client's datagrams in, a plain copy of each in webInfo.log, commands
// out on MasterOrder, and the client log entries collected into batches for the business server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/ticker.h"
#include "biz/monitor/senderCheck.h"
#include "entity/commandEntity.h"
#include "os/udp.h"

namespace monitor {

// One client log entry.
struct logger {
    std::string Time, Level, Context, Info;
};

inline constexpr int kPort = 25506;
inline constexpr size_t kDatagramMax = 20480;
inline constexpr const char* kLogPath = "/api/v1/client/log";

struct MonitorOptions {
    std::chrono::milliseconds uploadPeriod{50'000};
    std::chrono::milliseconds listenRetry{5'000};  // pause before opening the socket again
    std::string folder;                            // where webInfo.log lies; the program folder when empty
    std::chrono::milliseconds refusalLogGap{60'000};  // the least time between two lines of refused commands
    // Upload ticks from the test instead of the timer.
    base::Chan<base::Ticker::Clock::time_point>* ticks = nullptr;
};

class UdpMonitor {
public:
    explicit UdpMonitor(MonitorOptions opt = {});
    ~UdpMonitor();

    // Creates the queues, starts the upload timer and creates webInfo.log anew. A file that cannot
    // be created ends the process with 1.
    base::Result<> Init(int64_t port);
    // Starts the parse task and the reading task.
    bool Start();

    // Log entries of level info, warning, error. f: post at once on the caller's task; otherwise
    // the entry joins the batch (waiting while 10 entries are queued).
    void PostInfo(const std::string& context, const std::string& info, bool f);
    void PostWarning(const std::string& context, const std::string& info, bool f);
    void PostError(const std::string& context, const std::string& info, bool f);

    // Posts entries to the business server as one JSON array.
    base::Result<> postLogs(const std::vector<logger>& ls);

    // The port the reading task has bound; waits until it has.
    int BoundPort();
    // Ends both tasks (tests only; production never stops them).
    void Stop();
    // Entries queued for the batch and not yet taken by the parse task.
    size_t queuedEntries() const { return luC.pending(); }

    // One datagram as the reading task hands it on: its bytes, its sender and when it was read (on
    // the clock of os::ownerClock).
    struct Datagram {
        std::string bytes;
        os::UdpSource from;
        int64_t arrivedAt = 0;
    };
    // The parse step for one datagram, guard included, as the parse task runs it; the command it
    // decodes comes back instead of being handed over. Entries it makes join the batch.
    std::optional<entity::CmdEntity> parseDatagram(const Datagram& d);
    // Takes the pending batch away, as a tick does before it posts it (parse task only).
    std::vector<logger> takeBatch();

    base::Chan<entity::CmdEntity> MasterOrder;

private:
    void startUpload();
    void postLog(const char* level, const std::string& context, const std::string& info, bool f);
    void recv();
    void logPorc();
    void parseData(const Datagram& d);
    std::optional<entity::CmdEntity> parseStep(const Datagram& d);
    void handOver(entity::CmdEntity cmd);
    // Appends to the batch (parse task only).
    void addEntry(logger l);
    void saveLocalLog(const char* data, size_t n);
    void localLogFailed();
    void uploadBatch();

    MonitorOptions opt_;
    int64_t port = 0;
    base::Chan<Datagram> recvC{10};
    base::Chan<logger> luC{10};
    std::unique_ptr<base::Ticker> timer;
    std::vector<logger> logs;  // parse task only
    SenderCheck senders_;      // parse task only
    std::FILE* localf = nullptr;
    bool localFailing_ = false;  // reading task only
    bool localPending_ = false;  // lines taken by the stream since the last flush; reading task only

    std::atomic<bool> stopping_{false};
    std::mutex sockMu_;
    std::unique_ptr<os::UdpSocket> sock_;
    base::Chan<int> bound_{1};
    base::Chan<int> stopC_;  // closed by Stop
    int boundPort_ = 0;
    std::thread recvTask_, parseTask_;
};

}  // namespace monitor
