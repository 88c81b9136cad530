#pragma once
// The upload module of the student role: scans of the five category folders under the temp path,
// on a timer and on scan orders, and two workers that store each found file and remove it once it
// is safely stored.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "os/beneath.h"

namespace storage {

// Milliseconds the scanner waits after handing each found file to the uploaders.
inline std::atomic<int> loopWait{10};

inline void SetLoopWait(int lw) { loopWait.store(lw); }

// One file to upload.
struct fileUplaod {
    std::string Name;  // without folder
    std::string Type;  // the category
    std::string Path;  // the category folder, without a closing separator
    // The category folder as the scan found and held it; the file is opened in it and nowhere
    // else. Without it (a file handed over by other means) the folder is held when the upload
    // begins.
    std::optional<os::BeneathRoot> Folder{};
};

// The categories in the order a scan starts their folders: folder under the temp path, category.
struct Category {
    const char* folder;
    const char* type;
};
inline constexpr Category kCategories[] = {
    {"stuAudios", "audios"}, {"screenShot", "imgs"}, {"ZarvoLivePlatform", "dumps"},
    {"systemInfo", "classInfo"}, {"sciScreenShot", "sciimgs"},
};

struct UploadOptions {
    // Between two timed scans; zero takes the jobTime setting.
    std::chrono::milliseconds period{0};
    // Age a file of the ordinary categories must pass before it is queued.
    std::chrono::seconds minAge{600};
    // Pause after each queued science snapshot.
    std::chrono::milliseconds sciPause{500};
    // Root of the category folders; empty: the registry's temp path.
    std::optional<std::string> root;
    // What a worker does with a taken file; upload() unless a test watches the queue instead.
    std::function<void(const fileUplaod&, int)> handle;
    // Each scan first aborts the multipart uploads abandoned for a week; off in tests that watch
    // the queue only.
    bool sweepUploads = true;
    // Called after each scan, timed or ordered; for tests.
    std::function<void()> onScanDone{};
    // Called when a worker has finished a file and let it go, so a later scan may offer it again;
    // for tests.
    std::function<void(const fileUplaod&)> onFileDone{};
};

class UploadModule {
public:
    explicit UploadModule(UploadOptions opt = {});
    ~UploadModule();
    UploadModule(const UploadModule&) = delete;
    UploadModule& operator=(const UploadModule&) = delete;

    // Starts the scan loop and the two upload workers.
    void work();
    // Asks for a scan without waiting, so the command dispatch is never held by a scan: one scan
    // runs and at most one waits behind it, and an order that finds one waiting joins it.
    void RecvScanOrder();
    // One scan of the five folders; returns when all five are done.
    void execScanDirectory();
    // Ends every task; for tests, production never stops.
    void stop();

private:
    void scanDirctory();
    // Asks the scan task for a scan, unless one already waits.
    void askScan();
    // Runs the scans that ticks and orders ask for, one after the other.
    void scans();
    void randomPath(const std::string& root, const std::string& path, const std::string& ftype);
    void uploadWork(int i);
    // Waits ms milliseconds or until stop; false once stopped.
    bool pause(std::chrono::milliseconds ms);
    // Marks a file as handed to a worker; false when it already is.
    bool claim(const std::string& file);
    void release(const std::string& file);

    UploadOptions opt_;
    base::Chan<fileUplaod> fileObj{0};
    base::Chan<int> quit_{0};  // closed by stop: ends the scan loop
    std::mutex scanMutex;

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopped_ = false;
    // Scans asked for by ticks and orders and not started yet, and whether the scan task is in one.
    int scansAsked_ = 0;
    bool scanRunning_ = false;
    std::vector<std::thread> tasks_;

    // Files handed to a worker and not finished: a later scan leaves them to that worker, so no
    // file is stored or reported twice.
    std::mutex inFlightMu_;
    std::set<std::string> inFlight_;
};

// The module of the student role: true when it runs; logs "Storage panic" and false otherwise.
bool Start();

// A scan order for the running module; without one (teacher role) the order is logged and dropped.
void RecvScanOrder();

// ---- the upload of one file

// Object key in the upload bucket of a file of an ordinary category.
std::string objectKey(const std::string& objectPath, const std::string& type, const std::string& name);
// "online/<local date YYYY-MM-DD>/" of the moment now.
std::string sciDayPrefix(std::time_t now = std::time(nullptr));

void upload(const fileUplaod& fupload, int i);
void uploadSciImg(const fileUplaod& fupload);
bool filterSuffix(const std::string& filename, const std::string& needSuffix);
bool filterFileSize(const std::string& filepath, int64_t size);

}  // namespace storage
