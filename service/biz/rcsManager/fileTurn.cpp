/*
 * Keeps one process-wide set of path keys in use: holding a FileTurn means its key is in the set,
 * and the destructor takes the key out. The constructor waits for the key, TryTake gives up at
 * once. A job that already holds a path and constructs a second turn for it waits for itself.
 */
#include "biz/rcsManager/fileTurn.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "os/paths.h"

namespace rcsManager {

namespace {
struct BusyFiles {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> keys;
    size_t waiting = 0;
};
// Save workers outlive main in production; never destroyed.
BusyFiles& busyFiles = *new BusyFiles;
}  // namespace

FileTurn::FileTurn(const std::string& path) : key_(os::samePathKey(path)) {
    std::unique_lock lk(busyFiles.m);
    if (busyFiles.keys.contains(key_)) {
        ++busyFiles.waiting;
        busyFiles.cv.notify_all();
        busyFiles.cv.wait(lk, [&] { return !busyFiles.keys.contains(key_); });
        --busyFiles.waiting;
    }
    busyFiles.keys.insert(key_);
}

FileTurn::~FileTurn() {
    std::lock_guard lk(busyFiles.m);
    busyFiles.keys.erase(key_);
    // All waiters share one condition variable, whatever their path, so waking just one could wake
    // the wrong one.
    busyFiles.cv.notify_all();
}

std::unique_ptr<FileTurn> FileTurn::TryTake(const std::string& path) {
    std::string key = os::samePathKey(path);
    std::lock_guard lk(busyFiles.m);
    if (busyFiles.keys.contains(key)) return nullptr;
    busyFiles.keys.insert(key);
    return std::unique_ptr<FileTurn>(new FileTurn(std::move(key), Free{}));
}

bool FileTurn::waitForWaiting(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(busyFiles.m);
    return busyFiles.cv.wait_for(lk, limit, [&] { return busyFiles.waiting == n; });
}

}  // namespace rcsManager
