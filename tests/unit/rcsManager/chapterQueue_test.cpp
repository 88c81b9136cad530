// The chapters that start-class requests ask for: a chapter waiting or downloading is asked for
// once, a few download side by side, a bounded number wait and the oldest gives way to a newer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "biz/rcsManager/chapterQueue.h"

using rcsManager::Chapter;
using rcsManager::ChapterQueue;
using Added = ChapterQueue::Added;

namespace {

// Downloads that hold until the test lets them go, recording their order.
class HeldDownloads {
public:
    void operator()(const Chapter& c) {
        std::unique_lock lk(m_);
        started_.push_back(c.chapterId);
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
    }
    void waitStarted(size_t n) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return started_.size() >= n; });
    }
    void release() {
        std::lock_guard lk(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> started() {
        std::lock_guard lk(m_);
        return started_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> started_;
    bool released_ = false;
};

}  // namespace

TEST(ChapterQueue, AChapterIsDownloadedOnceAndTheOldestWaitingGivesWayWhenFull) {
    ChapterQueue q(1, 2);
    HeldDownloads held;
    std::vector<std::thread> runners;
    auto add = [&](const char* chapter) {
        auto out = q.Add({chapter, "c1"});
        if (out.startRunner) runners.emplace_back([&] { q.Run(std::ref(held)); });
        return out;
    };
    auto a = add("A");
    EXPECT_EQ(a.added, Added::queued);
    EXPECT_TRUE(a.startRunner);
    held.waitStarted(1);
    struct Step {
        const char* chapter;
        Added added;
        const char* displaced;
    } steps[] = {
        {"A", Added::joined, ""},  // downloading
        {"B", Added::queued, ""},
        {"B", Added::joined, ""},  // waiting
        {"C", Added::queued, ""},
        {"D", Added::displaced, "B"},
        {"B", Added::displaced, "C"},  // B was dropped: it counts as new
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.chapter);
        auto out = add(s.chapter);
        EXPECT_EQ(out.added, s.added);
        EXPECT_FALSE(out.startRunner) << "a second runner past the limit";
        EXPECT_EQ(out.displaced.chapterId, s.displaced);
    }
    // A chapter of the same id in another course is another chapter.
    EXPECT_EQ(q.Add({"A", "c2"}).added, Added::displaced);
    held.release();
    for (auto& t : runners) t.join();
    EXPECT_EQ(held.started(), (std::vector<std::string>{"A", "B", "A"}));
    // Done and gone: asked for again, it downloads again, in a runner of its own.
    auto again = q.Add({"A", "c1"});
    EXPECT_EQ(again.added, Added::queued);
    EXPECT_TRUE(again.startRunner);
    q.RunnerNotStarted();
}

TEST(ChapterQueue, DifferentChaptersDownloadSideBySideUpToTheRunnerLimit) {
    ChapterQueue q(2, 16);
    HeldDownloads held;
    std::vector<std::thread> runners;
    for (const char* ch : {"A", "B", "C"}) {
        auto out = q.Add({ch, "c"});
        EXPECT_EQ(out.added, Added::queued);
        EXPECT_EQ(out.startRunner, runners.size() < 2) << ch;
        if (out.startRunner) runners.emplace_back([&] { q.Run(std::ref(held)); });
    }
    held.waitStarted(2);
    held.release();
    for (auto& t : runners) t.join();
    EXPECT_EQ(held.started().size(), 3u);
}
