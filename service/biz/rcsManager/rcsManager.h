#pragma once
// The student station's material cache: the chapter's course materials are downloaded into a
// key folder per chapter and course under the cache root, served to the classroom client on the
// local HTTP service, and key folders older than ten days are removed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/ticker.h"
#include "biz/rcsManager/chapterQueue.h"
#include "net/localServer.h"
#include "os/beneath.h"

namespace status {
struct Transfer;
}

namespace rcsManager {

namespace peers {
class PeerClient;
class LanProgram;
struct PeerOptions;
}  // namespace peers

inline constexpr const char* kStartClassPath = "/win-server/vexo/start-class";
inline constexpr const char* kGetResourcePath = "/win-server/vexo/getResource";
inline constexpr const char* kMaterialPattern = "/material/*";
// The registry key that names the classroom client's temp folder, the parent of the cache.
inline constexpr const char* kRegistryKey = "SOFTWARE\\skivclient\\skivroom\\HALDEN";

// Age limit of a key folder, in seconds (ten days).
inline constexpr int64_t overdueTime = 864000;

// Logged with the error when a material's folder or file cannot be made.
inline constexpr const char* kCreateFailed = "创建资源文件异常：";

// One file to download.
struct DataEntity {
    std::string FileURL;
    std::string KeyPathID;  // chapter id "-" course id
};

struct RcsOptions {
    std::chrono::steady_clock::duration scanPeriod = std::chrono::seconds(60);
    // Seconds since 1970 for the expiry scans; the system clock when empty (tests move it on).
    std::function<int64_t()> now;
    // Sharing with the classroom's PCs, whatever the settings say, without starting the LAN
    // program: tests give their own peers. Empty: as the settings' section peers says.
    std::shared_ptr<const peers::PeerOptions> sharing;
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
    // What Init does once it has the cache root (tests give the root directly). A root that
    // cannot be opened yet (its parent folder is missing, a link stands in its place) leaves the
    // routes up: the material routes answer 404, and each save job and each expiry scan tries to
    // open it again.
    void Start(const std::string& root, const std::string& port);
    // Sets insPaht and opens and holds the cache root, the first step of Start; false, and
    // logged, when the root cannot be opened now (tests call it alone to drive the handlers).
    bool OpenRoot(const std::string& root);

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
    // Starts the LAN program, or registers and starts its service (returning once it runs), with
    // sharing on; with sharing off, stops a service left running. Called by the business start,
    // not Init: on Windows the host has connected to the service manager by then.
    void StartLanProgram();
    // Ends the LAN program, or stops its service, for good: the end of the agent's run.
    void EndLanProgram();

    std::string insPaht;  // the cache root; set once before any task starts

private:
    void saveWork(int i);
    void startSharing();
    bool spawn(std::function<void()> fn);
    int64_t scanNow() const;
    void scan();
    // The held root, for serving: none while it cannot be opened.
    std::optional<os::BeneathRoot> servedRoot() const;
    // The held root, for writing and removing: opened (again) first when it is not held yet or
    // has been removed since.
    base::Result<os::BeneathRoot> workRoot();

    RcsOptions opt_;
    // The cache root as opened; every file operation goes from it, never from insPaht.
    mutable std::mutex rootM_;
    std::optional<os::BeneathRoot> root_;  // under rootM_
    base::Chan<DataEntity> dataEntity;  // rendezvous: DownLoad waits for a free worker
    std::unique_ptr<net::LocalServer> server_;
    std::unique_ptr<peers::PeerClient> peers_;     // while sharing is on
    std::mutex lanM_;
    bool lanEnded_ = false;                           // under lanM_
    std::unique_ptr<peers::LanProgram> lanProgram_;  // under lanM_
    std::unique_ptr<base::Ticker> ticker_;
    std::vector<std::thread> tasks_;
    // Chapters asked for by start-class requests; two download side by side, sixteen wait.
    ChapterQueue chapters_{2, 16};
    // Download tasks run detached; Stop waits until none is left.
    std::mutex m_;
    std::condition_variable cv_;
    int downloads_ = 0;
};

// Downloads one job into path/KeyPathID/<last segment of the address>: the body goes to a ".part"
// file beside it, which replaces the old file only once the body is complete. The folders and the
// ".part" are made once the server has answered. progress, when given, follows the bytes received.
// With shared, a material whose origin vouches for its MD5 and length comes by way of the
// classroom's verified copies instead (peers/peerClient.h).
base::Result<> saveFile(const DataEntity& entityData, const os::BeneathRoot& root, status::Transfer* progress = nullptr,
                        peers::PeerClient* shared = nullptr);

// The name a download is shown under: the last segment of its address, without query or fragment.
std::string shownName(const std::string& url);

// Removes the key folders under root that are older than overdueTime at now (seconds since 1970).
void scanOverdueRcs(const os::BeneathRoot& root);
void scanOverdueRcs(const os::BeneathRoot& root, int64_t now);

// A name from outside that may become one component of a path in the cache: a plain name
// (os/entryName.h), so it means one entry, the same one, on Windows and on Linux.
bool isSafeName(const std::string& name);

}  // namespace rcsManager
