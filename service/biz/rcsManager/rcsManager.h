#pragma once
// The student station's material cache: the chapter's course materials are downloaded into a
// key folder per chapter and course under the cache root, served to the classroom client on the
// local HTTP service, and key folders older than ten days are removed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/ticker.h"
#include "net/localServer.h"

namespace status {
struct Transfer;
}

namespace rcsManager {

inline constexpr const char* kStartClassPath = "/win-server/vexo/start-class";
inline constexpr const char* kGetResourcePath = "/win-server/vexo/getResource";
inline constexpr const char* kMaterialPattern = "/material/*";
// The registry key that names the classroom client's temp folder, the parent of the cache.
inline constexpr const char* kRegistryKey = "SOFTWARE\\skivclient\\skivroom\\HALDEN";

// Age limit of a key folder, in seconds (ten days).
inline constexpr int64_t overdueTime = 864000;

// One file to download.
struct DataEntity {
    std::string FileURL;
    std::string KeyPathID;  // chapter id "-" course id
};

struct RcsOptions {
    std::chrono::steady_clock::duration scanPeriod = std::chrono::seconds(60);
};

class RcsMng {
public:
    explicit RcsMng(RcsOptions opt = {});
    ~RcsMng();
    RcsMng(const RcsMng&) = delete;
    RcsMng& operator=(const RcsMng&) = delete;

    // Finds the cache root in the registry and starts the save workers, the HTTP service on port
    // (decimal text), one expiry scan and the periodic expiry. Returns at once; failures are logged.
    void Init(const std::string& port);
    // What Init does once it has the cache root (tests give the root directly).
    void Start(const std::string& root, const std::string& port);

    void StartClass(const net::LocalRequest& req, net::LocalResponse& res);
    void GetResource(const net::LocalRequest& req, net::LocalResponse& res);
    // Asks the business server for the chapter's materials and queues one job per file.
    void DownLoad(const std::string& chapterId, const std::string& courseId);
    // Scans the cache every scan period; returns when the ticker is stopped (tests).
    void onScanOverdue();

    // The port the HTTP service listens on once bound, 0 when it could not (tests).
    int WaitBound();
    // Ends every task of the cache and waits for them, downloads in progress included (tests).
    void Stop();

    std::string insPaht;  // the cache root; set once before any task starts

private:
    void saveWork(int i, const std::string& path);
    void spawn(std::function<void()> fn);

    RcsOptions opt_;
    base::Chan<DataEntity> dataEntity;  // rendezvous: DownLoad waits for a free worker
    std::unique_ptr<net::LocalServer> server_;
    std::unique_ptr<base::Ticker> ticker_;
    std::vector<std::thread> tasks_;
    // Download tasks run detached; Stop waits until none is left.
    std::mutex m_;
    std::condition_variable cv_;
    int downloads_ = 0;
};

// Downloads one job into path/KeyPathID/<last segment of the address>: the body goes to a ".part"
// file beside it, which replaces the old file only once the body is complete. The folders and the
// ".part" are made once the server has answered. progress, when given, follows the bytes received.
base::Result<> saveFile(const DataEntity& entityData, const std::string& path, status::Transfer* progress = nullptr);

// The name a download is shown under: the last segment of its address, without query or fragment.
std::string shownName(const std::string& url);

// path exists and is a folder.
bool isDirExists(const std::string& path);

// Removes the key folders under path that are older than overdueTime at now (seconds since 1970).
void scanOverdueRcs(const std::string& path);
void scanOverdueRcs(const std::string& path, int64_t now);

// A name from outside that may become one component of a path in the cache: not empty, not "."
// or "..", no separator, no drive or stream colon, no NUL.
bool isSafeName(const std::string& name);

}  // namespace rcsManager
