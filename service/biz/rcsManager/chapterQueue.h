#pragma once
// The chapters whose materials are to be downloaded, asked for by start-class requests: a few
// download side by side, a bounded number wait, and a chapter waiting or downloading is never
// queued twice. Start-class requests from the same machine cost no thread of their own, however
// many come.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace rcsManager {

struct Chapter {
    std::string chapterId, courseId;
    auto operator<=>(const Chapter&) const = default;
};

class ChapterQueue {
public:
    // At most runners chapters download at a time, and at most capacity wait.
    ChapterQueue(size_t runners, size_t capacity);

    enum class Added { queued, joined, displaced };
    struct Outcome {
        Added added;
        bool startRunner;  // the caller starts a task that calls Run
        Chapter displaced;  // with Added::displaced: the oldest waiting chapter, dropped for this one
    };
    // Queues c unless it waits or downloads already. When the queue is full the oldest waiting
    // chapter gives way: the newest request is the chapter being taught.
    Outcome Add(const Chapter& c);

    // Downloads the waiting chapters one after another with download, until none waits.
    void Run(const std::function<void(const Chapter&)>& download);
    // A runner asked for by Add could not be started.
    void RunnerNotStarted();
    // Drops the waiting chapters, and every later one: the runners end after their current
    // download (tests).
    void Close();

private:
    const size_t runners_, capacity_;
    std::mutex m_;
    std::deque<Chapter> waiting_;
    std::set<Chapter> known_;  // waiting or downloading
    size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace rcsManager
