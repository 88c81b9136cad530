#pragma once
// Jobs that store the same file take turns, so two bodies never mix in one ".part" file and the
// job that finishes last leaves its body. "The same file" is the file system's view: on Windows
// "Same.bin", "same.bin" and "same.bin." are one file and share one turn.
#include <chrono>
#include <memory>
#include <string>

namespace rcsManager {

class FileTurn {
public:
    // Waits until no other job holds the turn of path, then holds it.
    explicit FileTurn(const std::string& path);
    ~FileTurn();
    FileTurn(const FileTurn&) = delete;
    FileTurn& operator=(const FileTurn&) = delete;

    // Holds the turn of path when nobody holds it now; nothing when somebody does.
    static std::unique_ptr<FileTurn> TryTake(const std::string& path);

    // Waits up to limit until n jobs are waiting for a turn (tests).
    static bool waitForWaiting(size_t n, std::chrono::milliseconds limit);

private:
    struct Free {};
    FileTurn(std::string key, Free) : key_(std::move(key)) {}
    std::string key_;
};

}  // namespace rcsManager
